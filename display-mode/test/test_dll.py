"""Inspects a cross-built pixaron.dll as a Windows JVM of its architecture would find it.

usage: test_dll.py TARGET FILE MAP [--signed]
TARGET is win32-x86, win32-x86-64 or win32-aarch64; MAP is the linker's map of FILE, kept
beside the build, which says what went into the stripped file and where. The release's DLLs
carry no signature; with --signed, FILE is one that a vendor signed, which must carry one, and
pass every other check as the file it signed.
"""

import os
import re
import shutil
import struct
import subprocess
import sys
import unittest

ENTRY = "Java_com_kelvra_tessaron_resolution_Pixaron_changePixaron"
OBJECT = "resolution.cpp.obj"
# What a C runtime would give the DLL for its mitigations: the load configuration, the stack
# cookie, the guard's defaults.
HARDENING = "hardening.S.obj"
MAX_SIZE = 4096
REPOSITORY = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def debian_release(key):
    """This Debian release's version of a tool, by tools/debian-release."""
    return subprocess.run([os.path.join(REPOSITORY, "tools", "debian-release"), key],
                          check=True, capture_output=True, text=True).stdout.strip()


LLVM = debian_release("LLVM")
OBJDUMP = f"llvm-objdump-{LLVM}"

IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002
IMAGE_FILE_LARGE_ADDRESS_AWARE = 0x0020
IMAGE_FILE_32BIT_MACHINE = 0x0100
IMAGE_FILE_DLL = 0x2000
DLL_CHARACTERISTICS = {0x0020: "HIGH_ENTROPY_VA", 0x0040: "DYNAMIC_BASE", 0x0080: "FORCE_INTEGRITY",
                       0x0100: "NX_COMPAT", 0x0200: "NO_ISOLATION", 0x0400: "NO_SEH",
                       0x0800: "NO_BIND", 0x1000: "APPCONTAINER", 0x2000: "WDM_DRIVER",
                       0x4000: "GUARD_CF", 0x8000: "TERMINAL_SERVER_AWARE"}
IMAGE_DLLCHARACTERISTICS_NO_SEH = 0x0400
IMAGE_DLLCHARACTERISTICS_GUARD_CF = 0x4000
IMAGE_SCN_MEM_EXECUTE = 0x20000000
IMAGE_SCN_MEM_WRITE = 0x80000000
IMAGE_GUARD_CF_INSTRUMENTED = 0x100
IMAGE_GUARD_CF_FUNCTION_TABLE_PRESENT = 0x400
IMAGE_DEBUG_TYPE_EX_DLLCHARACTERISTICS = 20
IMAGE_DLLCHARACTERISTICS_EX_CET_COMPAT = 0x1
DIRECTORIES = ["export", "import", "resource", "exception", "certificate", "base relocation",
               "debug", "architecture", "global pointer", "TLS", "load configuration",
               "bound import", "import address table", "delay import", "CLR runtime"]

# The load configuration as Windows 10 and 11 read it, and where its fields are, by width.
LOAD_CONFIG_SIZE = {4: 0xC0, 8: 0x140}
LOAD_CONFIG = {
    4: {"size": 0, "cookie": 0x3C, "handlers": 0x40, "check": 0x48, "dispatch": 0x4C,
        "table": 0x50, "count": 0x54, "flags": 0x58},
    8: {"size": 0, "cookie": 0x58, "handlers": 0x60, "check": 0x70, "dispatch": 0x78,
        "table": 0x80, "count": 0x88, "flags": 0x90},
}
# The stack cookie a DLL ships with, which the loader replaces.
DEFAULT_COOKIE = {4: 0xBB40E64E, 8: 0x00002B992DDFA232}

TARGETS = {
    # 32-bit JVMs look the entry up by its plain and its __stdcall name; __stdcall pops
    # the 16 bytes of arguments. The DLL has no exception handlers: NO_SEH, not SafeSEH.
    "win32-x86": {"machine": 0x014C, "magic": 0x10B, "word": IMAGE_FILE_32BIT_MACHINE,
                  "names": [ENTRY, ENTRY + "@16"], "symbol": f"_{ENTRY}@16",
                  "security": {"DYNAMIC_BASE", "NX_COMPAT", "GUARD_CF", "NO_SEH"},
                  "return": r"retl\s+\$0x10", "guarded": ["check", "computed"]},
    # x64 calls its targets through the guard's dispatch, which calls them itself.
    "win32-x86-64": {"machine": 0x8664, "magic": 0x20B, "word": IMAGE_FILE_LARGE_ADDRESS_AWARE,
                     "names": [ENTRY], "symbol": ENTRY,
                     "security": {"DYNAMIC_BASE", "NX_COMPAT", "HIGH_ENTROPY_VA", "GUARD_CF"},
                     "return": r"retq", "guarded": ["dispatch"], "cet": True},
    "win32-aarch64": {"machine": 0xAA64, "magic": 0x20B, "word": IMAGE_FILE_LARGE_ADDRESS_AWARE,
                      "names": [ENTRY], "symbol": ENTRY,
                      "security": {"DYNAMIC_BASE", "NX_COMPAT", "HIGH_ENTROPY_VA", "GUARD_CF"},
                      "return": r"ret", "guarded": ["check", "computed"]},
}
# What every Windows has, and exactly what the entry calls from it; memset only where the
# compiler zeroes the mode record with a call.
IMPORTS = {"KERNEL32.dll": {"LoadLibraryA", "GetProcAddress", "FreeLibrary"},
           "USER32.dll": {"ChangeDisplaySettingsA"},
           "msvcrt.dll": {"printf"}}
OPTIONAL_IMPORTS = {"msvcrt.dll": {"memset"}}


class PeFile:
    """The headers, sections, imports and exports of a PE file, read by the format's layout."""

    def __init__(self, path):
        with open(path, "rb") as image:
            self.data = image.read()
        if self.data[:2] != b"MZ":
            raise AssertionError(f"{path} is not a PE file: no MZ header")
        header = struct.unpack_from("<I", self.data, 0x3C)[0]
        if self.data[header:header + 4] != b"PE\0\0":
            raise AssertionError(f"{path} is not a PE file: no PE signature at {header:#x}")
        (self.machine, sections, _, self.symbol_table, self.symbol_count, optional_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", self.data, header + 4)
        optional = header + 24
        self.magic = struct.unpack_from("<H", self.data, optional)[0]
        wide = self.magic == 0x20B
        self.entry_point = struct.unpack_from("<I", self.data, optional + 16)[0]
        self.image_base = struct.unpack_from("<Q", self.data, optional + 24)[0] if wide else \
            struct.unpack_from("<I", self.data, optional + 28)[0]
        self.dll_characteristics = struct.unpack_from("<H", self.data, optional + 70)[0]
        directories = optional + (112 if wide else 96)
        # Where the headers' fields that signing sets lie: the checksum, and the certificate
        # table's directory entry.
        self.checksum_at = optional + 64
        self.certificate_entry_at = directories + 8 * DIRECTORIES.index("certificate")
        count = struct.unpack_from("<I", self.data, directories - 4)[0]
        self.directories = {DIRECTORIES[i]: struct.unpack_from("<II", self.data, directories + 8 * i)
                            for i in range(min(count, len(DIRECTORIES)))}
        self.word = 8 if wide else 4
        self.headers_size = struct.unpack_from("<I", self.data, optional + 60)[0]
        # Authenticode's certificate table, by file offset: the file beyond what the image maps.
        self.certificate = self.directories.get("certificate", (0, 0))
        self.image_data = self.data[:self.certificate[0]] if self.certificate[1] else self.data
        self.sections = []
        for i in range(sections):
            name, virtual_size, address, raw_size, raw_offset = struct.unpack_from(
                "<8sIIII", self.data, optional + optional_size + 40 * i)
            flags = struct.unpack_from("<I", self.data, optional + optional_size + 40 * i + 36)[0]
            self.sections.append({"name": name.rstrip(b"\0").decode(), "address": address,
                                  "size": virtual_size, "raw": raw_offset, "raw_size": raw_size,
                                  "flags": flags})

    def offset(self, rva):
        for section in self.sections:
            if section["address"] <= rva < section["address"] + section["raw_size"]:
                return section["raw"] + rva - section["address"]
        raise AssertionError(f"RVA {rva:#x} is in no section's file data")

    def section(self, rva):
        for section in self.sections:
            if section["address"] <= rva < section["address"] + max(section["size"], section["raw_size"]):
                return section
        raise AssertionError(f"RVA {rva:#x} is in no section")

    def value(self, rva, size=None):
        """The little-endian word (or size bytes) of the file at an RVA."""
        size = size or self.word
        return int.from_bytes(self.data[self.offset(rva):self.offset(rva) + size], "little")

    def string(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode()

    def imports(self):
        """{dll name: [function names]}."""
        table = {}
        rva, _ = self.directories["import"]
        while True:
            names, _, _, name, slots = struct.unpack_from("<IIIII", self.data, self.offset(rva))
            if name == 0:
                break
            functions = table.setdefault(self.string(name), [])
            thunk = names or slots
            while True:
                value = struct.unpack_from("<Q" if self.word == 8 else "<I", self.data, self.offset(thunk))[0]
                if value == 0:
                    break
                if value >> (8 * self.word - 1):
                    functions.append(f"#{value & 0xFFFF}")
                else:
                    functions.append(self.string(value + 2))
                thunk += self.word
            rva += 20
        return table

    def exports(self):
        """[(name, RVA)] in the name table's order."""
        rva, _ = self.directories["export"]
        (_, _, _, _, _, _, _, count, functions, names, ordinals) = struct.unpack_from(
            "<IIHHIIIIIII", self.data, self.offset(rva))
        found = []
        for i in range(count):
            name = self.string(struct.unpack_from("<I", self.data, self.offset(names + 4 * i))[0])
            ordinal = struct.unpack_from("<H", self.data, self.offset(ordinals + 2 * i))[0]
            found.append((name, struct.unpack_from("<I", self.data, self.offset(functions + 4 * ordinal))[0]))
        return found


def load_configuration(pe):
    """{field: value} of the load configuration, its size field as "size" and the directory's as
    "directory"."""
    rva, size = pe.directories["load configuration"]
    if size == 0:
        raise AssertionError("the DLL has no load configuration")
    fields = {name: pe.value(rva + at, 4 if name in ("size", "flags") else None)
              for name, at in LOAD_CONFIG[pe.word].items()}
    fields["directory"] = size
    return fields


def code_paths(pe, lines):
    """What the code loads and calls, followed through registers in order: (reads, calls).
    reads holds every address it loads from; calls holds, for each indirect call, the address
    of the pointer it calls through, or None for a target computed at run time."""
    state, reads, calls = {}, [], []

    def load(register, address):
        reads.append(address)
        try:
            value = pe.value(address - pe.image_base)
        except AssertionError:
            value = None  # outside the file's data: nothing known of it
        state[register] = {"from": address, "value": value}

    for line in lines:
        if m := re.search(r"\bmov[lq]?\s+(0x[0-9a-f]+), %(\w+)$", line):
            load(m[2], int(m[1], 16))
        elif m := re.search(r"\bmov[lq]?\s+-?0x[0-9a-f]+\(%rip\), %(\w+)\s+# 0x([0-9a-f]+)", line):
            load(m[1], int(m[2], 16))
        elif m := re.search(r"\bmov[lq]?\s+\(%(\w+)\), %(\w+)$", line):
            load(m[2], (state.get(m[1]) or {}).get("value"))
        elif m := re.search(r"\bcall[lq]?\s+\*(0x[0-9a-f]+)$", line):
            calls.append(int(m[1], 16))
        elif m := re.search(r"\bcall[lq]?\s+\*-?0x[0-9a-f]+\(%rip\)\s+# 0x([0-9a-f]+)", line):
            calls.append(int(m[1], 16))
        elif m := re.search(r"\bcall[lq]?\s+\*\(%(\w+)\)$", line):
            calls.append((state.get(m[1]) or {}).get("value"))
        elif m := re.search(r"\bcall[lq]?\s+\*%(\w+)$", line):
            calls.append((state.get(m[1]) or {}).get("from"))
        elif m := re.search(r"\badrp\s+(x\d+), 0x([0-9a-f]+)", line):
            state[m[1]] = {"from": None, "value": int(m[2], 16)}
        elif m := re.search(r"\bldr\s+(x\d+), \[(x\d+)(?:, #(-?0x[0-9a-f]+))?\]$", line):
            base = (state.get(m[2]) or {}).get("value")
            load(m[1], None if base is None else base + int(m[3] or "0", 16))
        elif m := re.search(r"\bblr\s+(x\d+)$", line):
            calls.append((state.get(m[1]) or {}).get("from"))
        elif m := re.search(r"(?:%(\w+)$|^\s*[0-9a-f]+:\s+\w+\s+(x\d+|w\d+),)", line):
            # Any other write of a register leaves it holding what is not known here.
            state.pop(m[1] or "x" + m[2][1:], None)
    return reads, calls


def linker_map(path):
    """The map's input sections: [(output section, address, size, input)]."""
    placed, output = [], None
    with open(path) as lines:
        for line in lines:
            out = re.match(r"^[0-9a-f]+ [0-9a-f]+ +\d+ (\.\S+)$", line)
            if out:
                output = out.group(1)
                continue
            into = re.match(r"^([0-9a-f]+) ([0-9a-f]+) +\d+ {9}(\S.*)$", line)
            if into and output:
                placed.append((output, int(into.group(1), 16), int(into.group(2), 16), into.group(3)))
    return placed


class DllTest(unittest.TestCase):
    target = {}
    path = ""
    map = ""
    signed = False

    @classmethod
    def setUpClass(cls):
        cls.pe = PeFile(cls.path)

    def test_is_a_dll_of_its_architecture(self):
        self.assertEqual((self.target["machine"], self.target["magic"]), (self.pe.machine, self.pe.magic))
        for flag in (IMAGE_FILE_DLL, IMAGE_FILE_EXECUTABLE_IMAGE, self.target["word"]):
            self.assertTrue(self.pe.characteristics & flag, f"characteristics {self.pe.characteristics:#x}")

    def test_loads_anywhere_and_keeps_data_from_running(self):
        flags = {name for bit, name in DLL_CHARACTERISTICS.items() if self.pe.dll_characteristics & bit}
        self.assertEqual(self.target["security"], flags, f"{self.pe.dll_characteristics:#x}")

    def test_exports_the_entry_under_each_name_at_one_address(self):
        exports = self.pe.exports()
        self.assertEqual(self.target["names"], [name for name, _ in exports])
        self.assertEqual(1, len({rva for _, rva in exports}))

    def test_imports_exactly_what_the_entry_calls(self):
        table = {dll: set(functions) for dll, functions in self.pe.imports().items()}
        self.assertEqual(set(IMPORTS), set(table))
        for dll, functions in table.items():
            self.assertLessEqual(IMPORTS[dll], functions, dll)
            self.assertLessEqual(functions, IMPORTS[dll] | OPTIONAL_IMPORTS.get(dll, set()), dll)

    def test_holds_only_its_own_code(self):
        inputs = {name for _, _, _, name in linker_map(self.map)}
        self.assertTrue(inputs, f"{self.map} places nothing")
        self.assertEqual(set(), {name for name in inputs if OBJECT not in name and HARDENING not in name})
        # Nothing of ours runs when Windows loads the DLL, and it asks for no thread storage.
        self.assertEqual(0, self.pe.entry_point)
        for directory in ("TLS", "delay import", "resource"):
            self.assertEqual((0, 0), self.pe.directories[directory], directory)
        self.assertLessEqual(len(self.pe.image_data), MAX_SIZE)

    def test_carries_a_certificate_table_only_where_signed_and_beyond_the_image(self):
        offset, size = self.pe.certificate
        if not self.signed:
            self.assertEqual((0, 0), (offset, size), "the release's DLL is signed")
            return
        self.assertGreater(size, 0, "a signed DLL without a certificate table")
        self.assertEqual((0, len(self.pe.data)), (offset % 8, offset + size),
                         "the table is not 8-byte aligned at the end of the file")
        mapped = [(0, self.pe.headers_size)] + [(s["raw"], s["raw"] + s["raw_size"])
                                                 for s in self.pe.sections]
        self.assertEqual([], [(start, end) for start, end in mapped if start < offset + size and offset < end],
                         "the table covers bytes that the image maps")

    def test_ships_stripped(self):
        self.assertEqual((0, 0), (self.pe.symbol_table, self.pe.symbol_count))
        self.assertEqual([IMAGE_DEBUG_TYPE_EX_DLLCHARACTERISTICS] if self.target.get("cet") else [],
                         [kind for kind, _ in self.debug_entries()], "debug information")
        self.assertEqual([], [s["name"] for s in self.pe.sections if s["name"].startswith((".debug", "/"))])
        self.assertNotIn(REPOSITORY.encode(), self.pe.data, "a build path is inside")

    def debug_entries(self):
        """[(type, data)] of the debug directory."""
        rva, size = self.pe.directories["debug"]
        entries = []
        for at in range(rva, rva + size, 28):
            kind, data_size, data = self.pe.value(at + 12, 4), self.pe.value(at + 16, 4), self.pe.value(at + 20, 4)
            entries.append((kind, self.pe.value(data, data_size)))
        return entries

    def entry_code(self):
        """The entry's disassembly, a line an instruction."""
        code = [(address, size) for output, address, size, name in linker_map(self.map)
                if output == ".text" and OBJECT in name]
        self.assertEqual(1, len(code), f"{self.map} does not place {OBJECT}'s code once")
        start, size = code[0]
        self.assertEqual({start}, {rva for _, rva in self.pe.exports()})
        if shutil.which(OBJDUMP) is None:
            raise AssertionError(f"{OBJDUMP} is missing: apt-get install llvm-{LLVM}")
        start += self.pe.image_base
        return subprocess.run(
            [OBJDUMP, "-d", "--no-show-raw-insn", "--print-imm-hex", f"--start-address={start:#x}",
             f"--stop-address={start + size:#x}", self.path],
            check=True, capture_output=True, text=True).stdout

    def test_entry_returns_as_its_calling_convention_asks(self):
        code = self.entry_code()
        returns = re.findall(r"^\s*[0-9a-f]+:\s+(ret.*?)\s*$", code, re.M)
        self.assertTrue(returns, code)
        self.assertEqual([], [line for line in returns if not re.fullmatch(self.target["return"], line)])

    # The mitigations that Windows asks of shipped code, each as Microsoft's binary analyzer
    # reads it.
    def test_has_a_load_configuration_of_the_size_windows_reads(self):
        config = load_configuration(self.pe)
        self.assertEqual((LOAD_CONFIG_SIZE[self.pe.word],) * 2, (config["size"], config["directory"]))

    def test_has_a_default_stack_cookie_in_writable_data_that_the_entry_checks(self):
        cookie = load_configuration(self.pe)["cookie"]
        self.assertNotEqual(0, cookie, "no stack cookie")
        section = self.pe.section(cookie - self.pe.image_base)
        self.assertEqual(IMAGE_SCN_MEM_WRITE, section["flags"] & (IMAGE_SCN_MEM_WRITE | IMAGE_SCN_MEM_EXECUTE),
                         f"the cookie lies in {section['name']}")
        self.assertEqual(DEFAULT_COOKIE[self.pe.word], self.pe.value(cookie - self.pe.image_base))
        reads, _ = code_paths(self.pe, self.entry_code().splitlines())
        self.assertIn(cookie, reads, "the entry never reads the cookie")

    def test_guards_its_indirect_call_with_control_flow_guard(self):
        config = load_configuration(self.pe)
        self.assertTrue(self.pe.dll_characteristics & IMAGE_DLLCHARACTERISTICS_GUARD_CF, "not GUARD_CF")
        wanted = IMAGE_GUARD_CF_INSTRUMENTED | IMAGE_GUARD_CF_FUNCTION_TABLE_PRESENT
        self.assertEqual(wanted, config["flags"] & wanted, f"guard flags {config['flags']:#x}")
        stride = 4 + (config["flags"] >> 28)
        table = [self.pe.value(config["table"] - self.pe.image_base + stride * i, 4)
                 for i in range(config["count"])]
        self.assertLessEqual({rva for _, rva in self.pe.exports()}, set(table),
                             "the export is not in the guard's function table")
        # Every call of the entry but those of its imports goes through the guard's pointer.
        iat, iat_size = self.pe.directories["import address table"]
        iat += self.pe.image_base
        _, calls = code_paths(self.pe, self.entry_code().splitlines())
        pointers = {config["check"]: "check", config["dispatch"]: "dispatch", None: "computed"}
        guarded = [pointers[call] if call in pointers else hex(call) for call in calls
                   if call is None or not iat <= call < iat + iat_size]
        self.assertEqual(self.target["guarded"], guarded)
        for kind in ("check", "dispatch"):
            if kind in guarded:
                self.assertNotEqual(IMAGE_SCN_MEM_WRITE, self.pe.section(config[kind] - self.pe.image_base)["flags"]
                                    & IMAGE_SCN_MEM_WRITE, f"the guard's {kind} pointer is writable")

    def test_registers_no_exception_handlers_or_is_shadow_stack_compatible(self):
        config = load_configuration(self.pe)
        if self.pe.machine == 0x014C:
            self.assertTrue(self.pe.dll_characteristics & IMAGE_DLLCHARACTERISTICS_NO_SEH or config["handlers"],
                            "neither NO_SEH nor a SafeSEH table")
        if self.target.get("cet"):
            flags = dict(self.debug_entries()).get(IMAGE_DEBUG_TYPE_EX_DLLCHARACTERISTICS, 0)
            self.assertTrue(flags & IMAGE_DLLCHARACTERISTICS_EX_CET_COMPAT, "not CET compatible")

    def test_64_bit_unwinding_data_covers_the_entry(self):
        rva, size = self.pe.directories["exception"]
        if self.pe.word == 4:
            self.assertEqual((0, 0), (rva, size), "x86 unwinds by its frames' handlers, of which it has none")
            return
        self.assertTrue(size, "no unwinding data")
        self.assertFalse(self.pe.section(rva)["flags"] & (IMAGE_SCN_MEM_WRITE | IMAGE_SCN_MEM_EXECUTE))
        x64 = self.pe.machine == 0x8664
        width = 12 if x64 else 8
        # x64: begin, end and the RVA of its UNWIND_INFO; ARM64: begin, and packed unwinding data
        # or the RVA of its .xdata record.
        functions = {self.pe.value(at, 4): [self.pe.value(at + i, 4) for i in range(4, width, 4)]
                     for at in range(rva, rva + size, width)}
        (entry,) = {rva for _, rva in self.pe.exports()}
        self.assertIn(entry, functions, "the entry has no unwinding data")
        if x64:
            end, info = functions[entry]
            self.assertGreater(end, entry, "the entry's range ends before it begins")
        else:
            (data,) = functions[entry]
            info = None if data & 3 else data
        if info is not None:
            section = self.pe.section(info)
            self.assertFalse(section["flags"] & (IMAGE_SCN_MEM_WRITE | IMAGE_SCN_MEM_EXECUTE), section["name"])
            if x64:
                self.assertEqual(1, self.pe.value(info, 1) & 7, "UNWIND_INFO version")

    def test_nothing_is_writable_and_executable_and_64_bit_loads_above_4_gb(self):
        both = IMAGE_SCN_MEM_WRITE | IMAGE_SCN_MEM_EXECUTE
        self.assertEqual([], [s["name"] for s in self.pe.sections if s["flags"] & both == both])
        iat = self.pe.section(self.pe.directories["import address table"][0])
        self.assertFalse(iat["flags"] & IMAGE_SCN_MEM_WRITE, f"the imports lie in {iat['name']}, writable")
        if self.pe.word == 8:
            self.assertGreaterEqual(self.pe.image_base, 1 << 32)

if __name__ == "__main__":
    DllTest.signed = sys.argv[4:] == ["--signed"]
    if len(sys.argv) != 4 + DllTest.signed:
        raise SystemExit("usage: test_dll.py TARGET FILE MAP [--signed]")
    name, DllTest.path, DllTest.map = sys.argv[1:4]
    if name not in TARGETS:
        raise SystemExit(f"test_dll.py: no target {name}; known: {', '.join(TARGETS)}")
    DllTest.target = TARGETS[name]
    unittest.main(argv=sys.argv[:1], verbosity=2)
