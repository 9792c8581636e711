"""Checks dist/ as a user downloads it: the checksums, and the jar against the files beside it.

usage: test_release.py DIST VERSION
"""

import os
import re
import struct
import subprocess
import sys
import unittest
import zipfile

NATIVES = [
    "darwin-x86-64/libvoskar.jnilib",
    "darwin-aarch64/libvoskar.jnilib",
    "win32-x86/pixaron.dll",
    "win32-x86-64/pixaron.dll",
    "win32-aarch64/pixaron.dll",
]
CLASSES = [
    "com/kelvra/natives/NativeLoader.class",
    "com/kelvra/tessaron/resolution/Pixaron.class",
    "com/kelvra/voskar/Platform.class",
    "com/kelvra/voskar/Quimbar.class",
]
JAVA_8 = 52


def dist_files(dist):
    return sorted(os.path.relpath(os.path.join(folder, name), dist)
                  for folder, _, names in os.walk(dist) for name in names)


class ChecksumTest(unittest.TestCase):
    def test_every_other_file_is_listed_once_and_matches(self):
        with open(os.path.join(DIST, "SHA256SUMS")) as sums:
            listed = [re.fullmatch(r"[0-9a-f]{64}  (\S+)", line.rstrip("\n")).group(1) for line in sums]
        self.assertEqual(sorted(set(dist_files(DIST)) - {"SHA256SUMS"}), listed)
        check = subprocess.run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=DIST,
                               capture_output=True, text=True)
        self.assertEqual(0, check.returncode, check.stdout + check.stderr)


class JarTest(unittest.TestCase):
    def setUp(self):
        self.jar = zipfile.ZipFile(os.path.join(DIST, f"kelvra-native-{VERSION}.jar"))
        self.addCleanup(self.jar.close)

    def test_holds_the_manifest_the_classes_and_every_platforms_library(self):
        self.assertEqual(sorted(["META-INF/MANIFEST.MF", *CLASSES, *NATIVES]), sorted(self.jar.namelist()))
        self.assertEqual("META-INF/MANIFEST.MF", self.jar.namelist()[0], "a manifest comes first")

    def test_libraries_are_the_files_in_dist(self):
        for entry in NATIVES:
            with self.subTest(entry), open(os.path.join(DIST, entry), "rb") as shipped:
                self.assertEqual(shipped.read(), self.jar.read(entry))

    def test_classes_run_on_java_8(self):
        for entry in CLASSES:
            with self.subTest(entry):
                magic, _, major = struct.unpack(">IHH", self.jar.read(entry)[:8])
                self.assertEqual((0xCAFEBABE, JAVA_8), (magic, major))

    def test_manifest_names_the_version_and_the_module(self):
        lines = self.jar.read("META-INF/MANIFEST.MF").decode().split("\r\n")
        attributes = dict(line.split(": ", 1) for line in lines if line)
        self.assertEqual("1.0", attributes["Manifest-Version"])
        self.assertEqual(VERSION, attributes["Implementation-Version"])
        self.assertRegex(attributes["Automatic-Module-Name"], r"^[a-z]+(\.[a-z]+)+$")


if __name__ == "__main__":
    DIST, VERSION = sys.argv[1:3]
    unittest.main(argv=sys.argv[:1], verbosity=2)
