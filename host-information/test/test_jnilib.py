"""Inspects the cross-built libvoskar.jnilib as a Mac's loader would see it."""

import shutil
import subprocess
import sys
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


def run(tool, *args):
    if shutil.which(tool) is None:
        raise AssertionError(f"{tool} is missing: apt-get install llvm-14")
    return subprocess.run([tool, *args], check=True, capture_output=True, text=True).stdout


class JnilibTest(unittest.TestCase):
    path = ""

    def lines(self, tool, *args):
        """The tool's output lines after the one that names the file."""
        return [line.strip() for line in run(tool, *args, self.path).splitlines()[1:]]

    def test_is_a_64_bit_intel_dylib(self):
        header = self.lines("llvm-otool-14", "-hv")[1].split()
        self.assertEqual(["MH_MAGIC_64", "X86_64", "ALL"], header[:3])
        self.assertEqual("DYLIB", header[4])

    def test_install_name_is_the_bare_file_name(self):
        self.assertEqual(["libvoskar.jnilib"], self.lines("llvm-otool-14", "-D"))

    def test_loads_only_the_system_libraries(self):
        loads = [line.split(" (")[0] for line in self.lines("llvm-otool-14", "-L")[1:]]
        self.assertEqual(LIBRARIES, loads)
        commands = [line.split()[1] for line in self.lines("llvm-otool-14", "-l") if line.startswith("cmd ")]
        self.assertEqual(3, commands.count("LC_LOAD_DYLIB"))
        self.assertEqual([], [c for c in commands if "DYLIB" in c and c not in ("LC_LOAD_DYLIB", "LC_ID_DYLIB")])
        self.assertNotIn("LC_RPATH", commands)

    def test_exports_exactly_the_library_symbols(self):
        exported = run("llvm-nm-14", "--extern-only", "--defined-only", "--just-symbol-name", self.path)
        self.assertEqual(EXPORTS, sorted(exported.split()))

    def test_needs_no_cpp_runtime(self):
        undefined = run("llvm-nm-14", "-m", "--undefined-only", self.path).splitlines()
        self.assertTrue(undefined)
        for line in undefined:
            name = line.split()[3]
            self.assertFalse(name.startswith(("__Z", "___cxa", "___gxx")), line)
            self.assertRegex(line, r"\(from (IOKit|CoreFoundation|libSystem)\)$")


if __name__ == "__main__":
    JnilibTest.path = sys.argv[1]
    unittest.main(argv=sys.argv[:1], verbosity=2)
