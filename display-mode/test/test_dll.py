"""Inspects a cross-built pixaron.dll as a Windows JVM of its width would find it.

usage: test_dll.py TARGET FILE MAP
TARGET is win32-x86 or win32-x86-64; MAP is the linker's map of FILE, kept beside the build,
which says where the entry's code lies in the stripped file.
"""

import os
import re
import shutil
import subprocess
import sys
import unittest

ENTRY = "Java_com_kelvra_tessaron_resolution_Pixaron_changePixaron"
MAX_SIZE = 48 * 1024
REPOSITORY = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TARGETS = {
    # 32-bit JVMs look the entry up by its plain and its __stdcall name.
    "win32-x86": {"triple": "i686-w64-mingw32", "format": "pei-i386", "word": "32 bit words",
                  "names": [ENTRY, ENTRY + "@16"], "symbol": f"_{ENTRY}@16",
                  "security": {"DYNAMIC_BASE", "NX_COMPAT"}},
    "win32-x86-64": {"triple": "x86_64-w64-mingw32", "format": "pei-x86-64", "word": "large address aware",
                     "names": [ENTRY], "symbol": ENTRY,
                     "security": {"DYNAMIC_BASE", "NX_COMPAT", "HIGH_ENTROPY_VA"}},
}
# What every Windows has; a user's machine has no mingw runtime DLLs.
SYSTEM_DLLS = {"KERNEL32.dll", "USER32.dll", "msvcrt.dll"}


def objdump(*args):
    tool = f"{DllTest.target['triple']}-objdump"
    if shutil.which(tool) is None:
        package = "binutils-mingw-w64-" + DllTest.target["triple"].split("-")[0].replace("_", "-")
        raise AssertionError(f"{tool} is missing: apt-get install {package}")
    return subprocess.run([tool, *args, DllTest.path], check=True, capture_output=True, text=True).stdout


def section(headers, title):
    """objdump's block under the title, up to the next one."""
    return headers.split(title, 1)[1].split("\n\n\n", 1)[0].split("\nThere is", 1)[0]


def imports(headers):
    """{dll name: [function names]} from objdump's import tables."""
    table, dll = {}, None
    for line in section(headers, "The Import Tables").splitlines():
        named = re.match(r"\s+DLL Name: (\S+)", line)
        function = re.match(r"\s+[0-9a-f]+\s+\d+\s+(\S+)$", line)
        if named:
            dll = named.group(1)
            table[dll] = []
        elif function and dll:
            table[dll].append(function.group(1))
    return table


class DllTest(unittest.TestCase):
    target = {}
    path = ""
    map = ""

    def test_is_an_intel_dll_of_its_width(self):
        headers = objdump("-p")
        self.assertIn(f"file format {self.target['format']}\n", headers)
        characteristics = headers.split("\nCharacteristics ", 1)[1].split("\n\n", 1)[0]
        self.assertIn("\tDLL", characteristics)
        self.assertIn(self.target["word"], characteristics)

    def test_loads_anywhere_and_keeps_data_from_running(self):
        headers = objdump("-p")
        flags = section(headers, "DllCharacteristics").split("\nSizeOfStackReserve", 1)[0].split()[1:]
        self.assertEqual(self.target["security"], set(flags))

    def test_exports_the_entry_under_each_name_at_one_address(self):
        headers = objdump("-p")
        addresses = re.findall(r"\[\s*\d+\] \+base\[\s*\d+\] ([0-9a-f]+) Export RVA", headers)
        names = re.findall(r"\[\s*\d+\] (\S+)$", section(headers, "[Ordinal/Name Pointer] Table"), re.M)
        self.assertEqual(self.target["names"], names)
        self.assertEqual(len(names), len(addresses))
        self.assertEqual(1, len(set(addresses)))

    def test_imports_only_windows_own_dlls(self):
        table = imports(objdump("-p"))
        self.assertLessEqual(set(table), SYSTEM_DLLS)
        self.assertEqual(["ChangeDisplaySettingsA"], table["USER32.dll"])
        for function in ("LoadLibraryA", "GetProcAddress", "FreeLibrary"):
            self.assertIn(function, table["KERNEL32.dll"])

    def test_ships_stripped(self):
        sections = re.findall(r"^\s*\d+ (\S+)", objdump("-h"), re.M)
        self.assertTrue(sections)
        self.assertEqual([], [name for name in sections if name.startswith(".debug") or name == ".stab"])
        self.assertIn("no symbols", objdump("-t"))
        self.assertLessEqual(os.path.getsize(self.path), MAX_SIZE)
        with open(self.path, "rb") as image:
            self.assertNotIn(REPOSITORY.encode(), image.read(), "a build path is inside")

    def entry_code(self):
        """The entry's own code in the file: where the map puts it, which must be the exported address."""
        with open(self.map) as linker_map:
            placed = re.search(r"^ \.text\s+0x([0-9a-f]+)\s+0x([0-9a-f]+) \S*\(resolution\.cpp\.obj\)\n"
                               r"\s+0x([0-9a-f]+)\s+(\S+)$", linker_map.read(), re.M)
        self.assertIsNotNone(placed, f"{self.map} does not place resolution.cpp.obj")
        start, size, entry = (int(placed.group(i), 16) for i in (1, 2, 3))
        self.assertEqual((start, self.target["symbol"].lstrip("_")), (entry, placed.group(4)))
        headers = objdump("-p")
        base = int(re.search(r"^ImageBase\s+([0-9a-f]+)$", headers, re.M).group(1), 16)
        exported = re.findall(r"\[\s*\d+\] \+base\[\s*\d+\] ([0-9a-f]+) Export RVA", headers)
        self.assertEqual({entry - base}, {int(rva, 16) for rva in exported})
        return objdump("-d", f"--start-address={start:#x}", f"--stop-address={start + size:#x}")

    def test_entry_returns_as_its_calling_convention_asks(self):
        code = self.entry_code()
        returns = re.findall(r"\t(ret\S*[ \t]*.*)$", code, re.M)
        self.assertTrue(returns, code)
        # __stdcall pops the 16 bytes of arguments; x64 callers own the stack.
        expected = "ret    $0x10" if self.target["symbol"].endswith("@16") else "ret"
        self.assertEqual([expected] * len(returns), [r.strip() for r in returns])


if __name__ == "__main__":
    name, DllTest.path, DllTest.map = sys.argv[1:4]
    if name not in TARGETS:
        raise SystemExit(f"test_dll.py: no target {name}; known: {', '.join(TARGETS)}")
    DllTest.target = TARGETS[name]
    unittest.main(argv=sys.argv[:1], verbosity=2)
