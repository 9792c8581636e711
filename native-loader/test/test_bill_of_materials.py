"""Checks the release's bill of materials: valid by CycloneDX's own validator (node, and the npm
packages tools/cyclonedx-validator fetched into VALIDATOR) against the schema of the format
version it names, and true of dist/: every hash is its file's in dist/ and in the jar, each
platform key of the jar is a component once, the imports are those LLVM's tools read from
each file, the universal file's slices are the jar's files, and a rewrite gives the same bytes.

usage: test_bill_of_materials.py REPOSITORY DIST VERSION VALIDATOR LLVM
"""

import collections
import copy
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

ALGORITHMS = {"SHA-256": hashlib.sha256, "SHA-512": hashlib.sha512}
PROPERTY = "kelvra-native:"


def required(program, package):
    found = shutil.which(program)
    if found is None:
        raise AssertionError(f"{program} is missing: apt-get install {package}")
    return found


def validate(*files, folder=None):
    """CycloneDX's validator on the files: its exit status and what it printed."""
    node = required("node", "nodejs")
    done = subprocess.run([node, os.path.join(REPOSITORY, "tools", "cyclonedx", "validate.js"),
                           folder or VALIDATOR, *files], capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout + done.stderr


def values(component, name):
    return [p["value"] for p in component.get("properties", []) if p["name"] == PROPERTY + name]


def one_value(component, name):
    found = values(component, name)
    if len(found) != 1:
        raise AssertionError(f"{component['bom-ref']} has {len(found)} {name} properties, not one")
    return found[0]


def read(path):
    """A file's bytes, or None where there is no such file."""
    try:
        with open(path, "rb") as file:
            return file.read()
    except FileNotFoundError:
        return None


def problems(bill, dist, jar_path):
    """Each way in which the bill's hashes are not those of the files it names."""
    found = []
    with zipfile.ZipFile(jar_path) as jar:
        entries = set(jar.namelist())
        for component in [bill["metadata"]["component"], *bill["components"]]:
            listed = {h["alg"]: h["content"] for h in component.get("hashes", [])}
            if set(listed) != set(ALGORITHMS):
                found.append(f"{component['bom-ref']}: hashes {sorted(listed)}, not {sorted(ALGORITHMS)}")
            places = [(f"dist/{path}", os.path.join(dist, path)) for path in values(component, "dist-path")]
            places += [(f"the jar's {entry}", entry) for entry in values(component, "jar-entry")]
            if not places:
                found.append(f"{component['bom-ref']}: names no file")
            for where, name in places:
                data = read(name) if where.startswith("dist/") else jar.read(name) if name in entries else None
                if data is None:
                    found.append(f"{component['bom-ref']}: there is no {where}")
                    continue
                for algorithm, digest in listed.items():
                    actual = ALGORITHMS[algorithm](data).hexdigest() if algorithm in ALGORITHMS else None
                    if digest != actual:
                        found.append(f"{component['bom-ref']}: {algorithm} {digest}, but {where} has {actual}")
    return found


class ReleaseBillTest(unittest.TestCase):
    def setUp(self):
        self.path = os.path.join(DIST, f"kelvra-native-{VERSION}-cyclonedx.json")
        self.jar = os.path.join(DIST, f"kelvra-native-{VERSION}.jar")
        with open(self.path) as file:
            self.bill = json.load(file)
        self.work = tempfile.mkdtemp(prefix="kelvra-bom-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def altered(self, change):
        """A copy of the bill, changed."""
        bill = copy.deepcopy(self.bill)
        change(bill)
        path = os.path.join(self.work, f"{len(os.listdir(self.work))}-cyclonedx.json")
        with open(path, "w") as file:
            json.dump(bill, file, indent=2)
        return bill, path

    def component(self, path):
        found = [c for c in self.bill["components"] if path in values(c, "dist-path")]
        self.assertEqual(1, len(found), path)
        return found[0]

    def test_is_valid_cyclonedx_of_its_spec_version(self):
        self.assertGreaterEqual(tuple(map(int, self.bill["specVersion"].split("."))), (1, 6))
        status, printed = validate(self.path)
        self.assertEqual((0, f"{self.path}: valid CycloneDX {self.bill['specVersion']}\n"),
                         (status, printed))

    def test_a_broken_field_fails_the_validator_naming_it(self):
        def set_type(bill):
            bill["components"][0]["type"] = "dll"

        def set_algorithm(bill):
            bill["metadata"]["component"]["hashes"][0]["alg"] = "SHA256"

        def add_field(bill):
            bill["checksum"] = "none"

        def set_version(bill):
            bill["specVersion"] = "9.9"

        cases = [(set_type, "/components/0/type: must be equal to one of the allowed values"),
                 (set_algorithm, "/metadata/component/hashes/0/alg: must be equal to one of"),
                 (add_field, "/: must NOT have additional properties"),
                 (set_version, 'names format version "9.9", which this library has no schema of')]
        # One run of the validator on every broken file, which names each with its reason.
        paths = [self.altered(change)[1] for change, _ in cases]
        status, printed = validate(*paths)
        self.assertEqual(1, status, printed)
        for path, (_, reason) in zip(paths, cases):
            with self.subTest(reason):
                self.assertIn(f"{path}: invalid\n  {reason}", printed)

    def test_names_the_package_the_validator_lacks(self):
        empty = os.path.join(self.work, "nothing fetched")
        os.mkdir(empty)
        status, printed = validate(self.path, folder=empty)
        self.assertEqual(3, status, printed)
        self.assertIn(f"the npm package @cyclonedx/cyclonedx-library is missing from {empty}:"
                      f" run tools/cyclonedx-validator {empty}", printed)

    def test_every_hash_is_its_files_in_dist_and_in_the_jar(self):
        self.assertEqual([], problems(self.bill, DIST, self.jar))
        names = [p for c in self.bill["components"] for p in values(c, "dist-path")]
        natives = sorted(os.path.relpath(os.path.join(folder, name), DIST)
                         for folder, _, files in os.walk(DIST) if folder != DIST for name in files)
        self.assertEqual(natives, sorted(names), "every native file of dist/, once")

    def test_a_wrong_hash_fails_naming_the_file(self):
        def change(bill):
            component = next(c for c in bill["components"]
                             if values(c, "jar-entry") == ["win32-x86/pixaron.dll"])
            component["hashes"][0]["content"] = "0" * 64
        bill, _ = self.altered(change)
        found = problems(bill, DIST, self.jar)
        self.assertEqual(2, len(found), found)
        for where, line in zip(("dist/", "the jar's "), found):
            self.assertRegex(line, rf"^kelvra-native-{re.escape(VERSION)}/win32-x86/pixaron\.dll:"
                                   rf" SHA-256 0{{64}}, but {where}win32-x86/pixaron\.dll has [0-9a-f]{{64}}$")

    def test_each_platform_key_of_the_jar_is_one_component_of_its_file(self):
        with zipfile.ZipFile(self.jar) as jar:
            carried = {name[:-len(".sha256")] for name in jar.namelist() if name.endswith(".sha256")}
        keys = collections.Counter(p for c in self.bill["components"] for p in values(c, "platform"))
        self.assertEqual({entry.split("/")[0]: 1 for entry in carried}, dict(keys))
        for entry in carried:
            component = self.component(entry)
            self.assertEqual([entry.split("/")[0]], values(component, "platform"))
            self.assertEqual([entry], values(component, "jar-entry"))

    def test_the_jar_is_the_subject_and_nothing_outside_the_release_a_dependency(self):
        subject = self.bill["metadata"]["component"]
        purl = f"pkg:maven/com.kelvra/kelvra-native@{VERSION}?type=jar"
        self.assertEqual(("library", "com.kelvra", "kelvra-native", VERSION, purl, purl),
                         tuple(subject[k] for k in ("type", "group", "name", "version", "purl", "bom-ref")))
        self.assertNotIn("licenses", subject, "the project states no license yet")
        with open(os.path.join(DIST, "BUILDINFO")) as file:
            epoch = int(re.search(r'SOURCE_DATE_EPOCH="([0-9]+)"', file.read()).group(1))
        self.assertEqual(time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch)),
                         self.bill["metadata"]["timestamp"])
        self.assertRegex(self.bill["serialNumber"], r"^urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-")

        refs = [c["bom-ref"] for c in self.bill["components"]]
        self.assertEqual(len(refs) + 1, len(set(refs + [purl])), "every reference names one component")
        in_jar = sorted(c["bom-ref"] for c in self.bill["components"] if values(c, "jar-entry"))
        depends = {d["ref"]: d["dependsOn"] for d in self.bill["dependencies"]}
        self.assertEqual({purl: in_jar, **{ref: [] for ref in refs}},
                         {ref: sorted(on) for ref, on in depends.items()})
        self.assertEqual([{"aggregate": "complete", "assemblies": [purl, *refs],
                           "dependencies": [purl, *refs]}], self.bill["compositions"])

    def test_the_imports_and_machines_are_those_llvm_reads_from_each_file(self):
        machines = {"x86": "i386", "x86_64": "x86-64", "arm64": "ARM64"}
        for component in self.bill["components"]:
            path = os.path.join(DIST, one_value(component, "dist-path"))
            with self.subTest(path):
                if one_value(component, "os") == "windows":
                    read = self.llvm("readobj", "--file-headers", "--coff-imports", path)
                    imports = re.findall(r"^  Name: (\S+)$", read, re.M)
                    self.assertRegex(read, rf"Format: COFF-{machines[one_value(component, 'arch')]}\n")
                else:
                    read = self.llvm("otool", "-L", "-arch", "all", path)
                    imports = list(dict.fromkeys(re.findall(r"^\t(/\S+) \(", read, re.M)))
                self.assertEqual(imports, values(component, "imports"))
                self.assertTrue(imports)

    def test_the_universal_file_names_its_slices_the_jars_files(self):
        universal = self.component("darwin/libvoskar.jnilib")
        arches, slices = values(universal, "arch"), values(universal, "slice")
        self.assertEqual(["x86_64", "arm64"], arches)
        self.assertEqual([f"kelvra-native-{VERSION}/darwin-x86-64/libvoskar.jnilib",
                          f"kelvra-native-{VERSION}/darwin-aarch64/libvoskar.jnilib"], slices)
        for arch, ref in zip(arches, slices):
            with self.subTest(arch):
                thin = os.path.join(self.work, arch)
                self.llvm("lipo", os.path.join(DIST, "darwin/libvoskar.jnilib"), "-thin", arch,
                          "-output", thin)
                with open(thin, "rb") as file:
                    self.assertEqual(hashlib.sha256(file.read()).hexdigest(),
                                     next(h["content"] for c in self.bill["components"]
                                          if c["bom-ref"] == ref for h in c["hashes"]
                                          if h["alg"] == "SHA-256"))

    def test_a_rewrite_gives_the_same_bytes_and_another_release_another_serial(self):
        copied = os.path.join(self.work, "dist")
        shutil.copytree(DIST, copied)
        name = os.path.basename(self.path)
        with open(self.path, "rb") as file:
            shipped = file.read()
        self.rewrite(copied)
        with open(os.path.join(copied, name), "rb") as file:
            self.assertEqual(shipped, file.read())
        with open(os.path.join(copied, "win32-x86/pixaron.dll"), "ab") as file:
            file.write(b"\0")
        with zipfile.ZipFile(os.path.join(copied, f"kelvra-native-{VERSION}.jar"), "a") as jar:
            jar.writestr("extra", b"")
        self.assertNotEqual(0, self.rewrite(copied, check=False), "a dist/ file that is not the jar's")
        os.remove(os.path.join(copied, "win32-x86/pixaron.dll"))
        shutil.copy(os.path.join(DIST, "win32-x86/pixaron.dll"), os.path.join(copied, "win32-x86"))
        self.rewrite(copied)
        with open(os.path.join(copied, name)) as file:
            other = json.load(file)
        self.assertNotEqual(self.bill["serialNumber"], other["serialNumber"])
        self.assertEqual(self.bill["components"], other["components"])

    def rewrite(self, dist, check=True):
        with open(os.path.join(DIST, "BUILDINFO")) as file:
            epoch = re.search(r'SOURCE_DATE_EPOCH="([0-9]+)"', file.read()).group(1)
        done = subprocess.run([sys.executable, os.path.join(REPOSITORY, "tools", "bill-of-materials"),
                               dist, VERSION], env=dict(os.environ, SOURCE_DATE_EPOCH=epoch),
                              capture_output=True, text=True)
        if check:
            self.assertEqual(0, done.returncode, done.stderr)
        return done.returncode

    def llvm(self, tool, *args):
        program = required(f"llvm-{tool}-{LLVM}", f"llvm-{LLVM}")
        done = subprocess.run([program, *args], capture_output=True, text=True)
        self.assertEqual(0, done.returncode, done.stderr)
        return done.stdout


if __name__ == "__main__":
    if len(sys.argv) != 6:
        raise SystemExit("usage: test_bill_of_materials.py REPOSITORY DIST VERSION VALIDATOR LLVM")
    REPOSITORY, DIST, VERSION, VALIDATOR, LLVM = sys.argv[1:6]
    unittest.main(argv=sys.argv[:1], verbosity=2)
