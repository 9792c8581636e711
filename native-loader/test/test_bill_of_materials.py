"""Checks the release's bill of materials: valid by CycloneDX's own validator (node, and the npm
packages tools/cyclonedx-validator fetched into VALIDATOR) against the schema of the format
version it names, and true of dist/ as a consumer reads it: every identity is one component's,
every file of the jar and of dist/ is one component with its hashes, the composition says what
the components are, the jar's own coordinates are the subject's (and CycloneDX's scanner,
cdxgen, names the jar so), the makers are the POM's, the imports are those LLVM's tools read
from each file, the universal file's slices are the jar's files, and a rewrite gives the same
bytes.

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
from xml.etree import ElementTree

ALGORITHMS = {"SHA-256": hashlib.sha256, "SHA-512": hashlib.sha512}
PROPERTY = "kelvra-native:"
POM_NAMESPACE = {"m": "http://maven.apache.org/POM/4.0.0"}
# dist/'s files that are no component: the release's metadata, sources and documentation.
NOT_COMPONENTS = ("{name}.pom", "{name}-sources.jar", "{name}-javadoc.jar", "{name}-cyclonedx.json",
                  "SHA256SUMS", "BUILDINFO")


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


def everything(bill):
    """The subject and every component, nested ones with them, in document order."""
    found, waiting = [], [bill["metadata"]["component"], *bill.get("components", [])]
    while waiting:
        component = waiting.pop(0)
        found.append(component)
        waiting[:0] = component.get("components", [])
    return found


def problems(bill, dist, jar_path):
    """Each way in which the bill's hashes are not those of the files it names."""
    found = []
    with zipfile.ZipFile(jar_path) as jar:
        entries = set(jar.namelist())
        for component in everything(bill):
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


def identity_problems(bill):
    """Each way in which a consumer could take two components for one: a bom-ref or purl
    twice, a component without a purl, or a native's purl without its platform."""
    found = []
    components = everything(bill)
    for key in ("bom-ref", "purl"):
        seen = collections.Counter(c.get(key) for c in components)
        found += [f"{count} components have the {key} {value}" for value, count in seen.items()
                  if value is not None and count > 1]
    for component in components:
        purl = component.get("purl")
        if purl is None:
            found.append(f"{component['bom-ref']}: no purl")
            continue
        if component["bom-ref"] != purl:
            found.append(f"{component['bom-ref']}: another bom-ref than its purl {purl}")
        base, _, query = purl.partition("?")
        qualifiers = dict(pair.split("=", 1) for pair in query.split("&")) if query else {}
        if sorted(qualifiers) != list(qualifiers):
            found.append(f"{purl}: qualifiers out of key order")
        kind = "maven" if component is components[0] else "generic"
        if base != f"pkg:{kind}/{component['group']}/{component['name']}@{component['version']}":
            found.append(f"{purl}: not the purl of {component['group']} {component['name']}"
                         f" {component['version']}")
        if component is not components[0]:
            platform = {"os": one_value(component, "os"), "arch": one_value(component, "arch")}
            if {key: qualifiers.get(key) for key in platform} != platform:
                found.append(f"{purl}: not of its platform {platform}")
    return found


def file_problems(bill, dist, jar_path):
    """Each file of the jar's libraries and of dist/ that is not exactly one component: the
    jar's nested in the subject, dist/'s others beside it, the jar itself the subject."""
    found = []
    subject = bill["metadata"]["component"]
    with zipfile.ZipFile(jar_path) as jar:
        held = sorted(n[:-len(".sha256")] for n in jar.namelist() if n.endswith(".sha256"))
    nested = sorted(e for c in subject.get("components", []) for e in values(c, "jar-entry"))
    if nested != held:
        found.append(f"the jar holds {held}, its nested components name {nested}")
    if any(values(c, "jar-entry") for c in bill.get("components", [])):
        found.append("a component beside the jar names an entry of the jar")
    named = collections.Counter(p for c in everything(bill) for p in values(c, "dist-path"))
    name = os.path.splitext(os.path.basename(jar_path))[0]
    files = sorted(os.path.relpath(os.path.join(folder, file), dist)
                   for folder, _, names in os.walk(dist) for file in names)
    others = {pattern.format(name=name) for pattern in NOT_COMPONENTS}
    for path in files:
        if path not in others and named[path] != 1:
            found.append(f"dist/{path} is {named[path]} components, not one")
    found += [f"no dist/{path}" for path in named if path not in files]
    return found


def composition_problems(bill):
    """Each way in which the dependencies and compositions do not say what the components are:
    a reference to no component, a component in no dependency entry or in two, and compositions
    other than the jar's nested parts complete and every component's dependencies first-party
    only."""
    found = []
    refs = [c["bom-ref"] for c in everything(bill)]
    subject = refs[0]
    entries = collections.Counter(d["ref"] for d in bill.get("dependencies", []))
    for ref in refs:
        if entries[ref] != 1:
            found.append(f"{ref} is in {entries[ref]} dependency entries, not one")
    mentioned = [d["ref"] for d in bill.get("dependencies", [])]
    mentioned += [on for d in bill.get("dependencies", []) for on in d.get("dependsOn", [])]
    mentioned += [ref for c in bill.get("compositions", [])
                  for key in ("assemblies", "dependencies") for ref in c.get(key, [])]
    found += [f"{ref} is referred to, but no component" for ref in dict.fromkeys(mentioned)
              if ref not in refs]
    expected = [{"aggregate": "complete", "assemblies": [subject]},
                {"aggregate": "incomplete_first_party_only", "dependencies": sorted(refs)}]
    stated = [{key: sorted(value) if key == "dependencies" else value for key, value in c.items()}
              for c in bill.get("compositions", [])]
    if stated != expected:
        found.append(f"the compositions are {stated}, not {expected}")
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

    def test_a_wrong_hash_fails_naming_the_file(self):
        def change(bill):
            component = next(c for c in everything(bill)
                             if values(c, "jar-entry") == ["win32-x86/pixaron.dll"])
            component["hashes"][0]["content"] = "0" * 64
        bill, _ = self.altered(change)
        found = problems(bill, DIST, self.jar)
        self.assertEqual(2, len(found), found)
        for where, line in zip(("dist/", "the jar's "), found):
            self.assertRegex(line, rf"^pkg:generic/com\.kelvra/pixaron@{re.escape(VERSION)}\?arch=x86&os=windows:"
                                   rf" SHA-256 0{{64}}, but {where}win32-x86/pixaron\.dll has [0-9a-f]{{64}}$")

    def planted(self, check, change, *args):
        """What check finds in a copy of the bill with change made."""
        return check(self.altered(change)[0], *args)

    def test_every_identity_is_one_components_and_names_its_platform(self):
        self.assertEqual([], identity_problems(self.bill))
        nested = self.bill["metadata"]["component"]["components"]
        universal = self.bill["components"][0]

        def same_purl(bill):
            bill["metadata"]["component"]["components"][1]["purl"] = nested[0]["purl"]

        def platform_out(bill):
            made = bill["metadata"]["component"]["components"][0]
            made["purl"] = made["bom-ref"] = made["purl"].split("?")[0]

        def as_thin(bill):
            bill["components"][0]["purl"] = bill["components"][0]["purl"].replace("universal", "x86_64")
        cases = [(same_purl, f"2 components have the purl {nested[0]['purl']}"),
                 (platform_out, f"{nested[0]['purl'].split('?')[0]}: not of its platform"),
                 (as_thin, f"2 components have the purl {universal['purl'].replace('universal', 'x86_64')}")]
        for change, problem in cases:
            with self.subTest(change.__name__):
                self.assertIn(problem, "\n".join(self.planted(identity_problems, change)))

    def test_every_file_of_the_jar_and_of_dist_is_one_component(self):
        self.assertEqual([], file_problems(self.bill, DIST, self.jar))
        jar_natives = [(values(c, "jar-entry")[0], c["purl"])
                       for c in self.bill["metadata"]["component"]["components"]]
        self.assertEqual(5, len(jar_natives))
        for entry, purl in jar_natives:
            system, machine = {"win32-x86": ("windows", "x86"), "win32-x86-64": ("windows", "x86_64"),
                               "win32-aarch64": ("windows", "arm64"), "darwin-x86-64": ("macos", "x86_64"),
                               "darwin-aarch64": ("macos", "arm64")}[entry.split("/")[0]]
            name = "pixaron" if entry.endswith(".dll") else "voskar"
            self.assertEqual(f"pkg:generic/com.kelvra/{name}@{VERSION}?arch={machine}&os={system}", purl)

        def twice(bill):
            bill["components"].append(copy.deepcopy(bill["metadata"]["component"]["components"][0]))

        def unnested(bill):
            bill["components"].append(bill["metadata"]["component"]["components"].pop())

        def universal_gone(bill):
            bill["components"].clear()
        cases = [(twice, "a component beside the jar names an entry of the jar"),
                 (unnested, "the jar holds"),
                 (universal_gone, "dist/darwin/libvoskar.jnilib is 0 components, not one")]
        for change, problem in cases:
            with self.subTest(change.__name__):
                self.assertIn(problem, "\n".join(self.planted(file_problems, change, DIST, self.jar)))
        # A file that dist/ gains is no component either.
        extra = os.path.join(self.work, "dist")
        shutil.copytree(DIST, extra)
        os.mkdir(os.path.join(extra, "linux-x86-64"))
        with open(os.path.join(extra, "linux-x86-64", "libvoskar.so"), "wb"):
            pass
        self.assertEqual(["dist/linux-x86-64/libvoskar.so is 0 components, not one"],
                         file_problems(self.bill, extra, self.jar))

    def test_the_composition_says_what_the_components_are(self):
        self.assertEqual([], composition_problems(self.bill))
        universal = self.bill["components"][0]["bom-ref"]

        def depends_outside(bill):
            bill["dependencies"][0]["dependsOn"] = ["pkg:generic/microsoft/kernel32"]

        def complete(bill):
            bill["compositions"][1]["aggregate"] = "complete"

        def entry_gone(bill):
            bill["dependencies"].pop()

        cases = [(depends_outside, "pkg:generic/microsoft/kernel32 is referred to, but no component"),
                 (complete, "the compositions are"),
                 (entry_gone, f"{universal} is in 0 dependency entries, not one")]
        for change, problem in cases:
            with self.subTest(change.__name__):
                self.assertIn(problem, "\n".join(self.planted(composition_problems, change)))
        # Containment is no dependency: the subject depends on nothing, and no native does.
        self.assertEqual([[]] * len(self.bill["dependencies"]),
                         [d["dependsOn"] for d in self.bill["dependencies"]])

    def test_the_jar_names_itself_as_the_subject_and_cdxgen_so_names_it(self):
        subject = self.bill["metadata"]["component"]
        folder = "META-INF/maven/com.kelvra/kelvra-native/"
        with zipfile.ZipFile(self.jar) as jar:
            coordinates = dict(line.split("=", 1) for line in
                               jar.read(folder + "pom.properties").decode("ascii").splitlines())
            carried = jar.read(folder + "pom.xml")
        self.assertEqual({"groupId": subject["group"], "artifactId": subject["name"],
                          "version": subject["version"]}, coordinates)
        self.assertEqual(f"pkg:maven/{coordinates['groupId']}/{coordinates['artifactId']}"
                         f"@{coordinates['version']}?type=jar", subject["purl"])
        with open(os.path.join(DIST, f"kelvra-native-{VERSION}.pom"), "rb") as file:
            self.assertEqual(file.read(), carried)
        self.assertEqual([subject["purl"]], self.scanned(self.jar))
        # A jar without them is named by its bundle's name, as it was before it carried them.
        bare = os.path.join(self.work, "bare", os.path.basename(self.jar))
        os.mkdir(os.path.dirname(bare))
        with zipfile.ZipFile(self.jar) as jar, zipfile.ZipFile(bare, "w") as copied:
            for info in jar.infolist():
                if not info.filename.startswith("META-INF/maven/"):
                    copied.writestr(info, jar.read(info))
        self.assertEqual([f"pkg:maven/com.kelvra.natives/kelvra-native@{VERSION}?type=jar"],
                         self.scanned(bare))

    def scanned(self, jar):
        """The purls that cdxgen gives what it finds in a folder that holds the jar alone."""
        node = required("node", "nodejs")
        major = int(subprocess.run([node, "--version"], capture_output=True, text=True,
                                   check=True).stdout.strip().lstrip("v").split(".")[0])
        if major < 20:
            raise AssertionError(f"cdxgen needs Node 20 or later, and node is {major}: install a"
                                 " nodejs of 20 or later (Debian 13's)")
        folder = os.path.join(self.work, f"scanned-{len(os.listdir(self.work))}")
        os.mkdir(folder)
        shutil.copy(jar, folder)
        out = os.path.join(self.work, os.path.basename(folder) + ".json")
        done = subprocess.run([node, os.path.join(VALIDATOR, "node_modules", "@cyclonedx", "cdxgen",
                                                  "bin", "cdxgen.js"), "-t", "jar", "-o", out, folder],
                              capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL,
                              env=dict(os.environ, FETCH_LICENSE="false", CDXGEN_DEBUG_MODE="",
                                       HOME=self.work))
        self.assertEqual(0, done.returncode, done.stdout + done.stderr)
        with open(out) as file:
            return [c.get("purl") for c in json.load(file).get("components", [])]

    def test_the_makers_and_source_are_the_poms(self):
        pom = ElementTree.parse(os.path.join(DIST, f"kelvra-native-{VERSION}.pom")).getroot()
        organization = pom.findtext("m:organization/m:name", namespaces=POM_NAMESPACE)
        developers = [d.findtext("m:name", namespaces=POM_NAMESPACE)
                      for d in pom.findall("m:developers/m:developer", POM_NAMESPACE)]
        repository = pom.findtext("m:scm/m:connection", namespaces=POM_NAMESPACE)[len("scm:git:"):]
        metadata = self.bill["metadata"]
        subject = metadata["component"]
        self.assertEqual([("bill-of-materials", VERSION)],
                         [(tool["name"], tool["version"]) for tool in metadata["tools"]["components"]])
        self.assertEqual([{"name": name} for name in developers], metadata["authors"])
        for where in [metadata, *everything(self.bill)]:
            self.assertEqual({"name": organization}, where["supplier"], where.get("bom-ref"))
        self.assertEqual({"name": organization}, metadata["manufacturer"])
        self.assertEqual(("Kelvra", ["The kelvra-native team"]), (organization, developers))
        with open(os.path.join(DIST, "BUILDINFO")) as file:
            buildinfo = file.read()
        commit = re.search(r"^Source-Commit: ([0-9a-f]{40})", buildinfo, re.M).group(1)
        self.assertEqual([repository, f"git+{repository}@{commit}"],
                         [ref["url"] for ref in subject["externalReferences"] if ref["type"] == "vcs"])
        self.assertEqual([], [c["bom-ref"] for c in everything(self.bill) if "licenses" in c],
                         "the project states no license yet")
        epoch = int(re.search(r'SOURCE_DATE_EPOCH="([0-9]+)"', buildinfo).group(1))
        self.assertEqual(time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch)), metadata["timestamp"])
        self.assertRegex(self.bill["serialNumber"], r"^urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-")

    def test_the_imports_and_machines_are_those_llvm_reads_from_each_file(self):
        machines = {"x86": "i386", "x86_64": "x86-64", "arm64": "ARM64"}
        for component in everything(self.bill)[1:]:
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
        arches, slices = values(universal, "slice-arch"), values(universal, "slice")
        self.assertEqual(["x86_64", "arm64"], arches)
        self.assertEqual([f"pkg:generic/com.kelvra/voskar@{VERSION}?arch={arch}&os=macos"
                          for arch in arches], slices)
        for arch, ref in zip(arches, slices):
            with self.subTest(arch):
                thin = os.path.join(self.work, arch)
                self.llvm("lipo", os.path.join(DIST, "darwin/libvoskar.jnilib"), "-thin", arch,
                          "-output", thin)
                with open(thin, "rb") as file:
                    self.assertEqual(hashlib.sha256(file.read()).hexdigest(),
                                     next(h["content"] for c in everything(self.bill)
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
        self.assertEqual(self.bill["metadata"]["component"]["components"],
                         other["metadata"]["component"]["components"])

    def rewrite(self, dist, check=True):
        with open(os.path.join(DIST, "BUILDINFO")) as file:
            buildinfo = file.read()
        epoch = re.search(r'SOURCE_DATE_EPOCH="([0-9]+)"', buildinfo).group(1)
        commit = re.search(r"^Source-Commit: (\S+)$", buildinfo, re.M).group(1)
        done = subprocess.run([sys.executable, os.path.join(REPOSITORY, "tools", "bill-of-materials"),
                               dist, VERSION, commit], env=dict(os.environ, SOURCE_DATE_EPOCH=epoch),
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
