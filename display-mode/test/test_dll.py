"""Inspects a cross-built pixaron.dll as a Windows JVM of its architecture would find it.

usage: test_dll.py TARGET FILE MAP
TARGET is win32-x86, win32-x86-64 or win32-aarch64; MAP is the linker's map of FILE, kept
beside the build, which says what went into the stripped file and where.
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
MAX_SIZE = 4096
REPOSITORY = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OBJDUMP = "llvm-objdump-14"

IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002
IMAGE_FILE_LARGE_ADDRESS_AWARE = 0x0020
IMAGE_FILE_32BIT_MACHINE = 0x0100
IMAGE_FILE_DLL = 0x2000
DLL_CHARACTERISTICS = {0x0020: "HIGH_ENTROPY_VA", 0x0040: "DYNAMIC_BASE", 0x0080: "FORCE_INTEGRITY",
                       0x0100: "NX_COMPAT", 0x0200: "NO_ISOLATION", 0x0400: "NO_SEH",
                       0x0800: "NO_BIND", 0x1000: "APPCONTAINER", 0x2000: "WDM_DRIVER",
                       0x4000: "GUARD_CF", 0x8000: "TERMINAL_SERVER_AWARE"}
DIRECTORIES = ["export", "import", "resource", "exception", "certificate", "base relocation",
               "debug", "architecture", "global pointer", "TLS", "load configuration",
               "bound import", "import address table", "delay import", "CLR runtime"]

TARGETS = {
    # 32-bit JVMs look the entry up by its plain and its __stdcall name; __stdcall pops
    # the 16 bytes of arguments.
    "win32-x86": {"machine": 0x014C, "magic": 0x10B, "word": IMAGE_FILE_32BIT_MACHINE,
                  "names": [ENTRY, ENTRY + "@16"], "symbol": f"_{ENTRY}@16",
                  "security": {"DYNAMIC_BASE", "NX_COMPAT"}, "return": r"retl\s+\$16"},
    "win32-x86-64": {"machine": 0x8664, "magic": 0x20B, "word": IMAGE_FILE_LARGE_ADDRESS_AWARE,
                     "names": [ENTRY], "symbol": ENTRY,
                     "security": {"DYNAMIC_BASE", "NX_COMPAT", "HIGH_ENTROPY_VA"}, "return": r"retq"},
    "win32-aarch64": {"machine": 0xAA64, "magic": 0x20B, "word": IMAGE_FILE_LARGE_ADDRESS_AWARE,
                      "names": [ENTRY], "symbol": ENTRY,
                      "security": {"DYNAMIC_BASE", "NX_COMPAT", "HIGH_ENTROPY_VA"}, "return": r"ret"},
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
        count = struct.unpack_from("<I", self.data, directories - 4)[0]
        self.directories = {DIRECTORIES[i]: struct.unpack_from("<II", self.data, directories + 8 * i)
                            for i in range(min(count, len(DIRECTORIES)))}
        self.word = 8 if wide else 4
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
        self.assertEqual(set(), {name for name in inputs if OBJECT not in name})
        # Nothing of ours runs when Windows loads the DLL, and it asks for no thread storage.
        self.assertEqual(0, self.pe.entry_point)
        for directory in ("TLS", "load configuration", "delay import", "resource"):
            self.assertEqual((0, 0), self.pe.directories[directory], directory)
        self.assertLessEqual(len(self.pe.data), MAX_SIZE)

    def test_ships_stripped(self):
        self.assertEqual((0, 0), (self.pe.symbol_table, self.pe.symbol_count))
        self.assertEqual((0, 0), self.pe.directories["debug"])
        self.assertEqual([], [s["name"] for s in self.pe.sections if s["name"].startswith((".debug", "/"))])
        self.assertNotIn(REPOSITORY.encode(), self.pe.data, "a build path is inside")

    def test_entry_returns_as_its_calling_convention_asks(self):
        code = [(address, size) for output, address, size, name in linker_map(self.map)
                if output == ".text" and OBJECT in name]
        self.assertEqual(1, len(code), f"{self.map} does not place {OBJECT}'s code once")
        start, size = code[0]
        self.assertEqual({start}, {rva for _, rva in self.pe.exports()})
        if shutil.which(OBJDUMP) is None:
            raise AssertionError(f"{OBJDUMP} is missing: apt-get install llvm-14")
        start += self.pe.image_base
        code = subprocess.run(
            [OBJDUMP, "-d", "--no-show-raw-insn", f"--start-address={start:#x}",
             f"--stop-address={start + size:#x}", self.path],
            check=True, capture_output=True, text=True).stdout
        returns = re.findall(r"^\s*[0-9a-f]+:\s+(ret.*?)\s*$", code, re.M)
        self.assertTrue(returns, code)
        self.assertEqual([], [line for line in returns if not re.fullmatch(self.target["return"], line)])

if __name__ == "__main__":
    name, DllTest.path, DllTest.map = sys.argv[1:4]
    if name not in TARGETS:
        raise SystemExit(f"test_dll.py: no target {name}; known: {', '.join(TARGETS)}")
    DllTest.target = TARGETS[name]
    unittest.main(argv=sys.argv[:1], verbosity=2)
