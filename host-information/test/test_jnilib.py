"""Inspects a cross-built libvoskar.jnilib as a Mac's loader would see it.

usage: test_jnilib.py TARGET FILE
TARGET is a thin build (darwin-x86-64, darwin-aarch64) or the universal file (darwin),
whose slices are compared with the thin files beside it in the same dist folder.
"""

import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

LIBRARIES = [
    "/System/Library/Frameworks/IOKit.framework/Versions/A/IOKit",
    "/System/Library/Frameworks/CoreFoundation.framework/Versions/A/CoreFoundation",
    "/usr/lib/libSystem.B.dylib",
]

# The JNI entries and getDiskSerial unmangled, the two helpers as C++ routines.
EXPORTS = [
    "_Java_com_kelvra_voskar_Platform_sizeof",
    "_Java_com_kelvra_voskar_Quimbar_getQuimbar",
    "__Z11throwByNameP7JNIEnv_PKcS2_",
    "__Z16CopySerialNumberPPK10__CFString",
    "_getDiskSerial",
]

# What each thin file must be, down to its pages; the universal file holds exactly these
# slices. x86_64 binds by LC_DYLD_INFO's opcodes, which macOS 10.12 reads, and lazily; arm64
# by chained fixups, all at load, after which its data is read-only.
THIN = {
    "darwin-x86-64": {"arch": "x86_64", "cputype": "X86_64", "minos": "10.12", "signed": False,
                      "page": 0x1000, "most_bytes": 10 * 1024, "data": "__DATA",
                      "fixups": "LC_DYLD_INFO_ONLY"},
    "darwin-aarch64": {"arch": "arm64", "cputype": "ARM64", "minos": "11.0", "signed": True,
                       "page": 0x4000, "most_bytes": 36 * 1024, "data": "__DATA_CONST",
                       "fixups": "LC_DYLD_CHAINED_FIXUPS"},
}
UNIVERSAL = "darwin"
UNIVERSAL_MOST_BYTES = 52 * 1024
FIXUP_COMMANDS = {"LC_DYLD_INFO", "LC_DYLD_INFO_ONLY", "LC_DYLD_CHAINED_FIXUPS"}
SG_READ_ONLY = 0x10
# How a function links its frame record, which a Mac's unwinders follow where there is no
# unwind info: among the first instructions of each (its prologue), by architecture.
FRAME_LINKS = {
    "x86_64": [r"pushq\s+%rbp$", r"movq\s+%rsp, %rbp$"],
    "arm64": [r"stp\s+x29, x30, \[sp", r"(add\s+x29, sp, #0x[0-9a-f]+|mov\s+x29, sp)$"],
}
FRAME_LINK_WITHIN = 8
REPOSITORY = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def debian_release(key):
    """This Debian release's version of a tool, by tools/debian-release."""
    return subprocess.run([os.path.join(REPOSITORY, "tools", "debian-release"), key],
                          check=True, capture_output=True, text=True).stdout.strip()


LLVM = debian_release("LLVM")
OTOOL, OBJDUMP, NM, LIPO = (f"llvm-{tool}-{LLVM}" for tool in ("otool", "objdump", "nm", "lipo"))

LC_CODE_SIGNATURE = 0x1D
LC_CODE_SIGNATURE_SIZE = 16
MACH_HEADER_64_SIZE = 32
CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CSSLOT_CODEDIRECTORY = 0
CS_ADHOC = 0x2
CS_HASHTYPE_SHA256 = 2


def run(tool, *args):
    if shutil.which(tool) is None:
        raise AssertionError(f"{tool} is missing: apt-get install llvm-{LLVM}")
    return subprocess.run([tool, *args], check=True, capture_output=True, text=True).stdout


def segments(path):
    """Each segment's name, memory size and flags, in the file's order."""
    commands, fields = [], {}
    for line in run(OTOOL, "-l", path).splitlines():
        words = line.split()
        if line.startswith("Load command"):
            fields = {}
            commands.append(fields)
        elif words == ["Section"]:
            fields = {}  # a section's fields, not its segment's
        elif len(words) >= 2:
            fields.setdefault(words[0], words[1])
    return [(c["segname"], int(c["vmsize"], 16), int(c["flags"], 16))
            for c in commands if c.get("cmd") == "LC_SEGMENT_64"]


def functions(path):
    """Each function's instructions, as "mnemonic operands", by the file's function starts."""
    starts = [int(line, 16) for line in
              run(OBJDUMP, "--macho", "--function-starts", path).splitlines()[1:]]
    code = {}
    for line in run(OBJDUMP, "-d", "--no-show-raw-insn", "--print-imm-hex", path).splitlines():
        address, _, instruction = line.partition(":")
        if address.strip() and all(c in "0123456789abcdef" for c in address.strip()) and instruction:
            code[int(address, 16)] = " ".join(instruction.split())
    bounds = starts + [max(code) + 1]
    return {start: [code[a] for a in sorted(code) if start <= a < end]
            for start, end in zip(bounds, bounds[1:])}


def code_signature_problems(image):
    """What is wrong with a thin Mach-O's embedded signature, as a list of texts; [] when it holds."""
    magic, _, _, _, ncmds, _, _, _ = struct.unpack_from("<8I", image, 0)
    if magic != 0xFEEDFACF:
        return [f"not a 64-bit little-endian Mach-O: magic {magic:#x}"]
    offset, signature = 32, None
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<2I", image, offset)
        if cmd == LC_CODE_SIGNATURE:
            signature = struct.unpack_from("<2I", image, offset + 8)
        offset += size
    if signature is None:
        return ["no LC_CODE_SIGNATURE"]
    dataoff, datasize = signature
    if dataoff + datasize > len(image):
        return [f"the signature ({dataoff}+{datasize}) runs past the file's {len(image)} bytes"]
    blob = image[dataoff:dataoff + datasize]
    magic, _, count = struct.unpack_from(">3I", blob, 0)
    if magic != CSMAGIC_EMBEDDED_SIGNATURE:
        return [f"the signature's magic is {magic:#x}"]
    slots = dict(struct.unpack_from(">2I", blob, 12 + 8 * i) for i in range(count))
    if CSSLOT_CODEDIRECTORY not in slots:
        return ["the signature has no CodeDirectory"]
    cd = blob[slots[CSSLOT_CODEDIRECTORY]:]
    (magic, _, _, flags, hash_offset, _, _, n_code_slots, code_limit, hash_size, hash_type, _,
     page_shift) = struct.unpack_from(">9I4B", cd, 0)
    if magic != CSMAGIC_CODEDIRECTORY:
        return [f"the CodeDirectory's magic is {magic:#x}"]
    problems = []
    if not flags & CS_ADHOC:
        problems.append(f"not an ad-hoc signature: flags {flags:#x}")
    if hash_type != CS_HASHTYPE_SHA256 or hash_size != 32:
        problems.append(f"hash type {hash_type} of {hash_size} bytes, not SHA-256")
    if code_limit != dataoff:
        problems.append(f"the signature covers {code_limit} bytes, not the {dataoff} before it")
    page = 1 << page_shift
    if n_code_slots != (code_limit + page - 1) // page:
        problems.append(f"{n_code_slots} page hashes for {code_limit} bytes in pages of {page}")
    for index in range(n_code_slots):
        start = index * page
        actual = hashlib.sha256(image[start:min(start + page, code_limit)]).digest()
        expected = cd[hash_offset + index * hash_size:hash_offset + (index + 1) * hash_size]
        if actual != expected:
            problems.append(f"page {index} (bytes {start}..) does not match its hash")
    return problems


class ThinTest(unittest.TestCase):
    target = ""
    path = ""

    @property
    def expected(self):
        return THIN[self.target]

    def lines(self, tool, *args):
        """The tool's output lines after the one that names the file."""
        return [line.strip() for line in run(tool, *args, self.path).splitlines()[1:]]

    def sections(self):
        return {line.split()[1] for line in self.lines(OTOOL, "-l")
                if line.startswith("sectname ")}

    def test_is_a_64_bit_dylib_of_its_architecture(self):
        header = self.lines(OTOOL, "-hv")[1].split()
        self.assertEqual(["MH_MAGIC_64", self.expected["cputype"], "ALL"], header[:3])
        self.assertEqual("DYLIB", header[4])

    def test_runs_from_its_oldest_macos(self):
        commands = self.lines(OTOOL, "-l")
        versions = [commands[i + 1:i + 5] for i, line in enumerate(commands)
                    if line in ("cmd LC_BUILD_VERSION", "cmd LC_VERSION_MIN_MACOSX")]
        self.assertEqual(1, len(versions), commands)
        minimum = next(line.split()[1] for line in versions[0] if line.split()[0] in ("minos", "version"))
        self.assertEqual(self.expected["minos"], minimum)

    def test_install_name_is_the_bare_file_name(self):
        self.assertEqual(["libvoskar.jnilib"], self.lines(OTOOL, "-D"))

    def test_loads_only_the_system_libraries(self):
        loads = [line.split(" (")[0] for line in self.lines(OTOOL, "-L")[1:]]
        self.assertEqual(sorted(LIBRARIES), sorted(loads))
        commands = [line.split()[1] for line in self.lines(OTOOL, "-l") if line.startswith("cmd ")]
        self.assertEqual(3, commands.count("LC_LOAD_DYLIB"))
        self.assertEqual([], [c for c in commands if "DYLIB" in c and c not in ("LC_LOAD_DYLIB", "LC_ID_DYLIB")])
        self.assertNotIn("LC_RPATH", commands)

    def test_exports_exactly_the_library_symbols(self):
        exported = run(NM, "--extern-only", "--defined-only", "--just-symbol-name", self.path)
        self.assertEqual(EXPORTS, sorted(exported.split()))

    def test_ships_stripped(self):
        symbols = run(NM, "-m", "--defined-only", self.path).splitlines()
        self.assertEqual([], [line for line in symbols if " non-external " in line])
        segments = [line.split()[1] for line in self.lines(OTOOL, "-l") if line.startswith("segname ")]
        self.assertNotIn("__DWARF", segments)
        with open(self.path, "rb") as image:
            self.assertNotIn(REPOSITORY.encode(), image.read(), "a build path is inside")

    def test_holds_one_page_of_code_one_of_data_and_its_link_edit(self):
        self.assertLessEqual(os.path.getsize(self.path), self.expected["most_bytes"])
        page = self.expected["page"]
        laid = [(name, size) for name, size, _ in segments(self.path)]
        self.assertEqual([("__TEXT", page), (self.expected["data"], page)], laid[:2])
        self.assertEqual(["__LINKEDIT"], [name for name, _ in laid[2:]])

    def test_leaves_room_for_a_signature(self):
        # codesign adds LC_CODE_SIGNATURE to an unsigned file, and replaces it in a signed one.
        sizeofcmds = int(self.lines(OTOOL, "-h")[1].split()[6])
        first = min(int(line.split()[1]) for line in self.lines(OTOOL, "-l")
                    if line.startswith("offset ") and int(line.split()[1]) > 0)
        needed = 0 if self.expected["signed"] else LC_CODE_SIGNATURE_SIZE
        self.assertGreaterEqual(first - MACH_HEADER_64_SIZE - sizeofcmds, needed)

    def test_binds_as_its_oldest_macos_reads(self):
        commands = {line.split()[1] for line in self.lines(OTOOL, "-l") if line.startswith("cmd ")}
        self.assertEqual({self.expected["fixups"]}, commands & FIXUP_COMMANDS)
        if self.expected["fixups"] == "LC_DYLD_CHAINED_FIXUPS":
            # Everything binds at load, and then no data of ours stays writable.
            self.assertEqual(set(), self.sections() & {"__la_symbol_ptr", "__stub_helper"})
            for name, _, flags in segments(self.path):
                if name.startswith("__DATA"):
                    self.assertTrue(flags & SG_READ_ONLY, f"{name} stays writable after load")

    def test_every_function_that_uses_the_stack_links_a_frame(self):
        self.assertEqual(set(), self.sections() & {"__unwind_info", "__eh_frame"})
        links = FRAME_LINKS[self.expected["arch"]]
        found = functions(self.path)
        self.assertGreaterEqual(len(found), len(EXPORTS))
        for start, code in found.items():
            if code[:1] in (["ret"], ["retq"]):
                continue  # a leaf that leaves the caller's frame and return address as they are
            linked = [any(re.search(link, instruction) for instruction in code[:FRAME_LINK_WITHIN])
                      for link in links]
            self.assertEqual([True] * len(links), linked, f"function at {start:#x}: {code[:6]}")

    def test_needs_no_cpp_runtime(self):
        undefined = run(NM, "-m", "--undefined-only", self.path).splitlines()
        self.assertTrue(undefined)
        for line in undefined:
            name = line.split()[3]
            self.assertFalse(name.startswith(("__Z", "___cxa", "___gxx")), line)
            self.assertRegex(line, r"\(from (IOKit|CoreFoundation|libSystem)\)$")


class SignatureTest(unittest.TestCase):
    """For the files a Mac loads only when signed: the signature must hold for the bytes that ship."""
    path = ""

    def image(self):
        with open(self.path, "rb") as image:
            return image.read()

    def test_signature_covers_the_file_and_matches_every_page(self):
        self.assertEqual([], code_signature_problems(self.image()))

    def test_a_byte_changed_after_signing_is_seen(self):
        changed = bytearray(self.image())
        changed[0x1000] ^= 0xFF
        problems = code_signature_problems(bytes(changed))
        self.assertEqual(1, len(problems), problems)
        self.assertIn("does not match its hash", problems[0])


class UniversalTest(unittest.TestCase):
    path = ""

    def thin(self, target):
        return os.path.join(os.path.dirname(os.path.dirname(self.path)), target, "libvoskar.jnilib")

    def test_stays_within_its_pages(self):
        self.assertLessEqual(os.path.getsize(self.path), UNIVERSAL_MOST_BYTES)

    def test_holds_one_slice_for_each_mac(self):
        self.assertEqual(sorted(t["arch"] for t in THIN.values()),
                         sorted(run(LIPO, "-archs", self.path).split()))

    def test_each_slice_is_its_thin_file_byte_for_byte(self):
        for target, expected in THIN.items():
            with self.subTest(target), tempfile.TemporaryDirectory() as folder:
                extracted = os.path.join(folder, "slice")
                run(LIPO, self.path, "-thin", expected["arch"], "-output", extracted)
                with open(extracted, "rb") as slice_, open(self.thin(target), "rb") as thin:
                    image = slice_.read()
                    self.assertEqual(thin.read(), image)
                if expected["signed"]:
                    self.assertEqual([], code_signature_problems(image))


if __name__ == "__main__":
    target, path = sys.argv[1:3]
    if target == UNIVERSAL:
        UniversalTest.path = path
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(UniversalTest)
    elif target in THIN:
        ThinTest.target, ThinTest.path = target, path
        SignatureTest.path = path
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(ThinTest)
        if THIN[target]["signed"]:
            suite.addTests(unittest.defaultTestLoader.loadTestsFromTestCase(SignatureTest))
    else:
        raise SystemExit(f"test_jnilib.py: no target {target}; known: {UNIVERSAL}, {', '.join(THIN)}")
    sys.exit(not unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful())
