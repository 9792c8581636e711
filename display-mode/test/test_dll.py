"""Inspects the cross-built pixaron.dll as a 32-bit Windows JVM would find it."""

import re
import shutil
import subprocess
import sys
import unittest

OBJDUMP = "i686-w64-mingw32-objdump"
ENTRY = "Java_com_kelvra_tessaron_resolution_Pixaron_changePixaron"
# What every Windows has; a user's machine has no mingw runtime DLLs.
SYSTEM_DLLS = {"KERNEL32.dll", "USER32.dll", "msvcrt.dll"}


def objdump(*args):
    if shutil.which(OBJDUMP) is None:
        raise AssertionError(f"{OBJDUMP} is missing: apt-get install binutils-mingw-w64-i686")
    return subprocess.run([OBJDUMP, *args, DllTest.path], check=True, capture_output=True, text=True).stdout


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
    path = ""

    def test_is_a_32_bit_intel_dll(self):
        headers = objdump("-p")
        self.assertIn("file format pei-i386", headers)
        characteristics = headers.split("\nCharacteristics ", 1)[1].split("\n\n", 1)[0]
        self.assertIn("\tDLL", characteristics)
        self.assertIn("32 bit words", characteristics)

    def test_exports_the_entry_under_both_names_at_one_address(self):
        headers = objdump("-p")
        addresses = re.findall(r"\[\s*\d+\] \+base\[\s*\d+\] ([0-9a-f]+) Export RVA", headers)
        names = re.findall(r"\[\s*\d+\] (\S+)$", section(headers, "[Ordinal/Name Pointer] Table"), re.M)
        self.assertEqual([ENTRY, ENTRY + "@16"], names)
        self.assertEqual(2, len(addresses))
        self.assertEqual(addresses[0], addresses[1])

    def test_imports_only_windows_own_dlls(self):
        table = imports(objdump("-p"))
        self.assertLessEqual(set(table), SYSTEM_DLLS)
        self.assertEqual(["ChangeDisplaySettingsA"], table["USER32.dll"])
        for function in ("LoadLibraryA", "GetProcAddress", "FreeLibrary"):
            self.assertIn(function, table["KERNEL32.dll"])

    def test_entry_pops_its_16_bytes_of_arguments(self):
        code = objdump("-d", f"--disassemble=_{ENTRY}@16")
        returns = re.findall(r"\t(ret\S*\s*.*)$", code, re.M)
        self.assertTrue(returns, code)
        self.assertEqual(["ret    $0x10"] * len(returns), [r.strip() for r in returns])


if __name__ == "__main__":
    DllTest.path = sys.argv[1]
    unittest.main(argv=sys.argv[:1], verbosity=2)
