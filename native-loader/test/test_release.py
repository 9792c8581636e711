"""Checks dist/ as a user downloads it: the checksums, and the jar against the files beside it.

usage: test_release.py DIST VERSION
"""

import hashlib
import os
import re
import struct
import subprocess
import sys
import unittest
import zipfile
from xml.etree import ElementTree

REPOSITORY = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def debian_release(key):
    """This Debian release's version of a tool, by tools/debian-release."""
    return subprocess.run([os.path.join(REPOSITORY, "tools", "debian-release"), key],
                          check=True, capture_output=True, text=True).stdout.strip()


LLVM, JDK, RELEASE, CODENAME = (
    debian_release(key) for key in ("LLVM", "JDK", "RELEASE", "CODENAME"))
NATIVES = [
    "darwin-x86-64/libvoskar.jnilib",
    "darwin-aarch64/libvoskar.jnilib",
    "win32-x86/pixaron.dll",
    "win32-x86-64/pixaron.dll",
    "win32-aarch64/pixaron.dll",
]
DIGESTS = [native + ".sha256" for native in NATIVES]
CLASSES = [
    "com/kelvra/natives/Bytes.class",
    "com/kelvra/natives/CacheFolder.class",
    "com/kelvra/natives/Copies.class",
    "com/kelvra/natives/Failures.class",
    "com/kelvra/natives/FolderPath.class",
    "com/kelvra/natives/HeldFile.class",
    "com/kelvra/natives/JarContents.class",
    "com/kelvra/natives/LibraryPath.class",
    "com/kelvra/natives/NativeLoader.class",
    "com/kelvra/natives/OwnerOnly.class",
    "com/kelvra/natives/Placement.class",
    "com/kelvra/natives/Platforms.class",
    "com/kelvra/natives/Seams.class",
    "com/kelvra/natives/Self.class",
    "com/kelvra/natives/SelfCheck.class",
    "com/kelvra/natives/Trace.class",
    "com/kelvra/tessaron/resolution/Pixaron.class",
    "com/kelvra/voskar/Platform.class",
    "com/kelvra/voskar/Quimbar.class",
]
# The classes' own small types, of no source file of their own.
NESTED = [
    "com/kelvra/natives/Copies$Attempt.class",
    "com/kelvra/natives/Placement$Fresh.class",
]
MODULE_INFO = "META-INF/versions/9/module-info.class"
# Where Maven puts a jar's POM and coordinates, and scanners read them.
MAVEN_ENTRIES = ["META-INF/maven/com.kelvra/kelvra-native/pom.properties",
                 "META-INF/maven/com.kelvra/kelvra-native/pom.xml"]
JAVA_8 = 52
JAVA_9 = 53
PUBLIC_CLASSES = ["com/kelvra/voskar/Platform", "com/kelvra/voskar/Quimbar",
                  "com/kelvra/tessaron/resolution/Pixaron"]


def dist_files(dist):
    return sorted(os.path.relpath(os.path.join(folder, name), dist)
                  for folder, _, names in os.walk(dist) for name in names)


class ChecksumTest(unittest.TestCase):
    def test_every_built_file_is_listed_once_and_matches(self):
        with open(os.path.join(DIST, "SHA256SUMS")) as sums:
            listed = [re.fullmatch(r"[0-9a-f]{64}  (\S+)", line.rstrip("\n")).group(1) for line in sums]
        self.assertEqual(sorted(set(dist_files(DIST)) - {"SHA256SUMS", "BUILDINFO"}), listed)
        check = subprocess.run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=DIST,
                               capture_output=True, text=True)
        self.assertEqual(0, check.returncode, check.stdout + check.stderr)


class BuildinfoTest(unittest.TestCase):
    """dist/BUILDINFO: what built the release, in the form of Debian's .buildinfo."""

    # The packages whose files make dist/'s bytes, which a third party must have to reproduce it.
    MAKERS = [f"clang-{LLVM}", f"libllvm{LLVM}", f"lld-{LLVM}", f"llvm-{LLVM}",
              "mingw-w64-common", f"openjdk-{JDK}-jdk-headless", f"openjdk-{JDK}-jre-headless",
              "zlib1g"]

    def setUp(self):
        self.fields = {}
        with open(os.path.join(DIST, "BUILDINFO")) as buildinfo:
            for line in buildinfo.read().splitlines():
                if line.startswith(" "):
                    self.fields[name].append(line[1:])
                else:
                    name, value = re.fullmatch(r"([A-Za-z0-9-]+): ?(.*)", line).groups()
                    self.fields[name] = [value] if value else []

    def test_names_the_source_and_its_time(self):
        self.assertEqual(["1.0"], self.fields["Format"])
        self.assertEqual(["kelvra-native"], self.fields["Source"])
        self.assertEqual([VERSION], self.fields["Version"])
        self.assertRegex(self.fields["Source-Commit"][0], r"^[0-9a-f]{40}(\+modified)?$")
        self.assertEqual(["Debian"], self.fields["Build-Origin"])
        self.assertEqual([f"{RELEASE} ({CODENAME})"], self.fields["Build-Release"])
        self.assertEqual(1, len(self.fields["Build-Architecture"]))
        self.assertRegex(self.fields["Environment"][0], r'^SOURCE_DATE_EPOCH="[0-9]+"$')

    def test_sums_every_built_file(self):
        listed = {}
        for line in self.fields["Checksums-Sha256"]:
            digest, size, name = line.split(" ")
            listed[name] = (digest, int(size))
        self.assertEqual(sorted(set(dist_files(DIST)) - {"SHA256SUMS", "BUILDINFO"}), sorted(listed))
        for name, (digest, size) in listed.items():
            with self.subTest(name), open(os.path.join(DIST, name), "rb") as built:
                data = built.read()
                self.assertEqual((digest, size), (hashlib.sha256(data).hexdigest(), len(data)))

    def test_names_each_package_that_makes_the_bytes_with_its_version(self):
        depends = self.fields["Installed-Build-Depends"]
        self.assertTrue(all(line.endswith(",") for line in depends[:-1]), depends)
        packages = dict(re.fullmatch(r"(\S+) \(= (\S+)\),?", line).groups() for line in depends)
        self.assertEqual(sorted(packages), list(packages), "one order for every build")
        for package in self.MAKERS:
            self.assertIn(package, packages)


class JarTest(unittest.TestCase):
    def setUp(self):
        self.jar = zipfile.ZipFile(os.path.join(DIST, f"kelvra-native-{VERSION}.jar"))
        self.addCleanup(self.jar.close)

    def test_holds_the_manifest_the_classes_and_every_platforms_library(self):
        self.assertEqual(sorted(["META-INF/MANIFEST.MF", MODULE_INFO, *MAVEN_ENTRIES, *CLASSES, *NESTED,
                                 *NATIVES, *DIGESTS]), sorted(self.jar.namelist()))
        self.assertEqual("META-INF/MANIFEST.MF", self.jar.namelist()[0], "a manifest comes first")

    def test_libraries_are_the_files_in_dist_stored_uncompressed(self):
        for entry in NATIVES:
            with self.subTest(entry), open(os.path.join(DIST, entry), "rb") as shipped:
                self.assertEqual(shipped.read(), self.jar.read(entry))
                # A first load reads them without inflating.
                for name in entry, entry + ".sha256":
                    self.assertEqual(zipfile.ZIP_STORED, self.jar.getinfo(name).compress_type, name)
        # The classes too; the manifest, read once, is deflated.
        self.assertEqual({zipfile.ZIP_STORED},
                         {self.jar.getinfo(name).compress_type for name in CLASSES + NESTED + [MODULE_INFO]})
        self.assertEqual(zipfile.ZIP_DEFLATED, self.jar.getinfo("META-INF/MANIFEST.MF").compress_type)

    def test_each_library_has_its_folder_name_beside_it(self):
        for entry in NATIVES:
            with self.subTest(entry):
                self.assertEqual(hashlib.sha256(self.jar.read(entry)).hexdigest() + "\n",
                                 self.jar.read(entry + ".sha256").decode("ascii"))

    def test_classes_run_on_java_8_and_the_module_on_java_9(self):
        for entry, version in [(entry, JAVA_8) for entry in CLASSES + NESTED] + [(MODULE_INFO, JAVA_9)]:
            with self.subTest(entry):
                magic, _, major = struct.unpack(">IHH", self.jar.read(entry)[:8])
                self.assertEqual((0xCAFEBABE, version), (magic, major))

    def test_manifest_names_the_version_the_self_check_native_access_and_the_bundle(self):
        text = self.jar.read("META-INF/MANIFEST.MF").decode("ascii")
        self.assertTrue(text.endswith("\r\n\r\n"), "the main section ends in a blank line")
        lines = text[:-4].split("\r\n")
        for line in lines:
            self.assertLessEqual(len(line), 72, line)
        # A line that begins with a blank goes on with the header before it.
        attributes = dict(line.split(": ", 1) for line in "".join(
            ("\n" if not line.startswith(" ") else "") + line[line.startswith(" "):]
            for line in lines).lstrip("\n").split("\n"))
        exports = f'com.kelvra.voskar;version="{VERSION}",com.kelvra.tessaron.resolution;version="{VERSION}"'
        self.assertEqual({"Manifest-Version": "1.0", "Implementation-Title": "kelvra-native",
                          "Implementation-Version": VERSION, "Multi-Release": "true",
                          "Main-Class": "com.kelvra.natives.SelfCheck",
                          "Enable-Native-Access": "ALL-UNNAMED",
                          "Bundle-ManifestVersion": "2", "Bundle-SymbolicName": "com.kelvra.natives",
                          "Bundle-Version": VERSION, "Bundle-Name": "kelvra-native",
                          "Export-Package": exports,
                          "Require-Capability": 'osgi.ee;filter:="(&(osgi.ee=JavaSE)(version>=1.8))"'
                                                ';resolution:=optional'}, attributes)


class MavenTest(unittest.TestCase):
    """The files a Maven repository takes beside the jar."""

    def test_the_pom_names_the_artifact_and_no_dependency(self):
        pom = ElementTree.parse(os.path.join(DIST, f"kelvra-native-{VERSION}.pom")).getroot()
        ns = {"m": "http://maven.apache.org/POM/4.0.0"}
        self.assertEqual(["com.kelvra", "kelvra-native", VERSION, "jar"],
                         [pom.findtext(f"m:{tag}", namespaces=ns)
                          for tag in ("groupId", "artifactId", "version", "packaging")])
        self.assertIsNone(pom.find("m:dependencies", ns))

    def test_the_jar_carries_the_pom_and_its_coordinates_as_maven_does(self):
        properties, carried = MAVEN_ENTRIES
        with zipfile.ZipFile(os.path.join(DIST, f"kelvra-native-{VERSION}.jar")) as jar, \
                open(os.path.join(DIST, f"kelvra-native-{VERSION}.pom"), "rb") as pom:
            self.assertEqual(f"artifactId=kelvra-native\ngroupId=com.kelvra\nversion={VERSION}\n",
                             jar.read(properties).decode("ascii"))
            self.assertEqual(pom.read(), jar.read(carried))

    def test_the_sources_jar_holds_the_main_sources(self):
        with zipfile.ZipFile(os.path.join(DIST, f"kelvra-native-{VERSION}-sources.jar")) as jar:
            sources = sorted(name for name in jar.namelist() if name.endswith(".java"))
        self.assertEqual(sorted(["module-info.java"] + [c[:-len(".class")] + ".java" for c in CLASSES]),
                         sources)

    def test_the_javadoc_jar_documents_the_public_classes_only(self):
        with zipfile.ZipFile(os.path.join(DIST, f"kelvra-native-{VERSION}-javadoc.jar")) as jar:
            names = jar.namelist()
        self.assertIn("index.html", names)
        for page in PUBLIC_CLASSES:
            self.assertIn(page + ".html", names)
        self.assertEqual([], [name for name in names if name.startswith("com/kelvra/natives/")])


if __name__ == "__main__":
    DIST, VERSION = sys.argv[1:3]
    unittest.main(argv=sys.argv[:1], verbosity=2)
