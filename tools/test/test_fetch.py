"""The fetch of the test hosts that are not installed (tools/older-jdks), against a local Debian
repository made from the Java 11 an earlier fetch unpacked, packed again: no network. In it the development suite
holds another upload of Java 11 than any before (a re-versioned package, which also needs a newer
C library than the machine's, the machine's own repackaged at a higher version) and Debian 11's
suite is gone, as after the archive's next moves. Also tools/debian-sources, which renames the
machine's suites, on a table of sources.

Where Java 11 was not fetched (JAVA_HOME_11_X64 named one), there is nothing to make the
repository of: the fetch cases print why on a line that begins with "Not run here:" and exit
with 77.

usage: test_fetch.py REPOSITORY OLDER_JDKS
"""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

NOT_RUN = "Not run here:"
SKIPPED = 77
JAVA11 = "openjdk-11-jre-headless"
# The upload that no suite of Debian's has held: the fetch must take it from what the suite holds.
MOVED_ON = "11.0.99+1-1"
# Above any C library's version: the package then needs the one of its suite.
NEWER_C_LIBRARY = "99"
RUNTIME = ("libc6", "libgcc-s1", "libstdc++6", "zlib1g")


def tool(name):
    return os.path.join(REPOSITORY, "tools", name)


def codename():
    return subprocess.run([tool("debian-release"), "CODENAME"], check=True, capture_output=True,
                          text=True).stdout.strip()


def fetched_root(name):
    """The root that the fetch of one older JDK unpacked its packages into, or None where the
    JDK is not a fetched one."""
    manifest = os.path.join(OLDER_JDKS, name, "manifest")
    if not os.path.isfile(manifest):
        return None
    with open(manifest) as file:
        if " fetched, " not in file.readline():
            return None
    # Its home links into it: root.<...>/usr/lib/jvm/<home>.
    root = os.path.join(OLDER_JDKS, name, os.readlink(os.path.join(OLDER_JDKS, name, "home")).split("/")[0])
    return root if os.path.isdir(os.path.join(root, "usr")) else None


def repackaged(package, version, into):
    """The machine's own installed package, as a .deb of another version, with its files where a
    release with merged /usr keeps them (under /usr), links followed."""
    raw = tempfile.mkdtemp(prefix="raw-", dir=os.path.dirname(into))
    listed = subprocess.run(["dpkg-query", "-L", f"{package}:amd64"], check=True,
                            capture_output=True, text=True).stdout.splitlines()
    for path in listed:
        if not os.path.isfile(path) or path.startswith("/usr/share/"):
            continue
        merged = path if path.startswith("/usr/") or path.startswith("/etc/") else "/usr" + path
        target = raw + merged
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(path, target)
        shutil.copymode(path, target)
    os.makedirs(os.path.join(raw, "DEBIAN"))
    with open(os.path.join(raw, "DEBIAN", "control"), "w") as file:
        file.write(f"Package: {package}\nVersion: {version}\nArchitecture: amd64\n"
                   "Multi-Arch: same\nMaintainer: the fetch's test\n"
                   f"Description: the machine's {package}, repackaged\n")
    made = os.path.join(into, f"{package}_{version}_amd64.deb")
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Zgzip", "-z1", "-b", raw, made],
                   check=True, stdout=subprocess.DEVNULL)
    shutil.rmtree(raw)
    return made


def control(deb):
    return subprocess.run(["dpkg-deb", "-f", deb], check=True, capture_output=True,
                          text=True).stdout


def reversioned(root, version, into):
    """Java 11 as a fetch unpacked it, packed again at another version, which needs a newer C
    library than any."""
    raw = tempfile.mkdtemp(prefix="raw-", dir=os.path.dirname(into))
    shutil.copytree(os.path.join(root, "usr"), os.path.join(raw, "usr"), symlinks=True)
    os.makedirs(os.path.join(raw, "DEBIAN"))
    with open(os.path.join(raw, "DEBIAN", "control"), "w") as file:
        file.write(f"Package: {JAVA11}\nVersion: {version}\nArchitecture: amd64\n"
                   f"Depends: libc6 (>= {NEWER_C_LIBRARY}), zlib1g (>= 1:1.1.4)\n"
                   "Maintainer: the fetch's test\nDescription: Java 11, packed again\n")
    made = os.path.join(into, f"{JAVA11}_{version}_amd64.deb")
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Zgzip", "-z1", "-b", raw, made],
                   check=True, stdout=subprocess.DEVNULL)
    shutil.rmtree(raw)
    return made


class Repository:
    """A Debian repository in a folder, with a suite of one component and architecture, which apt
    reads by a file: URI. tools/debian-sources takes a source for Debian's by "debian" in it: the
    folder's name."""

    def __init__(self, folder):
        self.folder = folder

    def pool(self):
        """The folder of the packages; one made there is not copied again."""
        pool = os.path.join(self.folder, "pool")
        os.makedirs(pool, exist_ok=True)
        return pool

    def suite(self, name, debs):
        pool = self.pool()
        stanzas = []
        for deb in debs:
            target = os.path.join(pool, os.path.basename(deb))
            if not os.path.exists(target):
                shutil.copyfile(deb, target)
            with open(target, "rb") as file:
                digest = hashlib.sha256(file.read()).hexdigest()
            stanzas.append(control(target).rstrip("\n") + f"\nFilename: pool/{os.path.basename(deb)}"
                           f"\nSize: {os.path.getsize(target)}\nSHA256: {digest}\n")
        index = os.path.join(self.folder, "dists", name, "main", "binary-amd64")
        os.makedirs(index, exist_ok=True)
        # apt finds an index by its uncompressed name in the Release file.
        packages = "\n".join(stanzas).encode()
        with open(os.path.join(index, "Packages"), "wb") as file:
            file.write(packages)
        with open(os.path.join(self.folder, "dists", name, "Release"), "w") as file:
            file.write(f"Suite: {name}\nCodename: {name}\nDate: Mon, 05 Jan 2026 00:00:00 UTC\n"
                       "Architectures: amd64\nComponents: main\nSHA256:\n"
                       f" {hashlib.sha256(packages).hexdigest()} {len(packages)}"
                       " main/binary-amd64/Packages\n")

    def sources(self, into):
        """A folder of apt sources, as /etc/apt, that reach only this repository, under this
        release's own suite name, which the tools rename."""
        os.makedirs(os.path.join(into, "sources.list.d"))
        here = codename()
        with open(os.path.join(into, "sources.list.d", "debian.sources"), "w") as file:
            file.write(f"Types: deb\nURIs: file://{self.folder}\nSuites: {here} {here}-updates"
                       f" {here}-security\nComponents: main\nTrusted: yes\n")
        return into


def fetch(folder, sources, **variables):
    env = {key: value for key, value in os.environ.items() if not key.startswith("JAVA_HOME_")}
    env.update(DEBIAN_SOURCES=sources, **variables)
    return subprocess.run([tool("older-jdks"), folder, "jdk11-amd64"], env=env, capture_output=True,
                          text=True, timeout=600)


def starts(home):
    """The version that a JVM home's java prints, once it has started."""
    done = subprocess.run([os.path.join(home, "bin", "java"), "-version"], capture_output=True,
                          text=True, timeout=120)
    if done.returncode != 0:
        raise AssertionError(f"{home}/bin/java does not start: {done.stderr}")
    return done.stderr.splitlines()[0]


def scratch_folder():
    """Where the test unpacks a JDK: in memory where the machine offers it."""
    base = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
    return tempfile.TemporaryDirectory(prefix="kelvra-fetch-", dir=base)


class FetchTest(unittest.TestCase):
    """After the archive moved on, the fetch takes what the suites hold, by feature version."""

    @classmethod
    def setUpClass(cls):
        # Java 11 of its own fetch, and the C library it then needs, of a newer version than any.
        cls.java11 = fetched_root("jdk11-amd64")
        cls.folder = scratch_folder()
        cls.work = cls.folder.name
        cls.repository = Repository(os.path.join(cls.work, "debian"))
        cls.moved_on = reversioned(cls.java11, MOVED_ON, cls.repository.pool())
        cls.runtime = [repackaged(package, f"{NEWER_C_LIBRARY}.0-1", cls.repository.pool())
                       for package in RUNTIME]
        # The development suite holds the new upload; Debian 11's suite is not on the mirror.
        cls.repository.suite("sid", [cls.moved_on, *cls.runtime])
        cls.sources = cls.repository.sources(os.path.join(cls.work, "etc"))
        cls.jdks = os.path.join(cls.work, "older-jdks")
        cls.first = fetch(cls.jdks, cls.sources)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def manifest(self):
        with open(os.path.join(self.jdks, "jdk11-amd64", "manifest")) as file:
            return file.read().splitlines()

    def test_takes_the_upload_the_next_suite_holds_with_its_own_c_library(self):
        self.assertEqual(0, self.first.returncode, self.first.stderr)
        lines = self.manifest()
        self.assertEqual(f"jdk11-amd64 {JAVA11} 11 fetched, bound in {self.jdks}/jdk11-amd64", lines[0])
        self.assertEqual("own C library: yes", lines[1])
        self.assertIn(f"{JAVA11}={MOVED_ON} sid (Mon, 05 Jan 2026 00:00:00 UTC)", lines)
        for package in RUNTIME:
            self.assertIn(f"{package}={NEWER_C_LIBRARY}.0-1 sid (Mon, 05 Jan 2026 00:00:00 UTC)", lines)
        self.assertEqual(len(RUNTIME) + 3, len(lines), lines)
        self.assertRegex(starts(os.path.join(self.jdks, "jdk11-amd64", "home")), r'^openjdk version "11\.')

    def test_a_failed_fetch_names_the_suites_and_the_variable_and_keeps_what_was_there(self):
        self.assertEqual(0, self.first.returncode, self.first.stderr)
        home = os.path.realpath(os.path.join(self.jdks, "jdk11-amd64", "home"))
        with tempfile.TemporaryDirectory(prefix="kelvra-fetch-empty-") as empty:
            bare = Repository(os.path.join(empty, "debian"))
            bare.suite("sid", self.runtime)
            sources = bare.sources(os.path.join(empty, "etc"))
            # What is there no longer counts as ready (its manifest names another folder).
            manifest = os.path.join(self.jdks, "jdk11-amd64", "manifest")
            with open(manifest) as file:
                kept_manifest = file.read()
            with open(manifest, "w") as file:
                file.write("jdk11-amd64 stale\n")
            try:
                failed = fetch(self.jdks, sources)
            finally:
                with open(manifest, "w") as file:
                    file.write(kept_manifest)
        self.assertEqual(1, failed.returncode, failed.stderr)
        self.assertRegex(failed.stderr, r"(?m)^  bullseye: .*(Release|not)")
        self.assertIn(f"  sid: holds no {JAVA11}", failed.stderr)
        self.assertIn("set JAVA_HOME_11_X64 to a Java 11 home", failed.stderr)
        self.assertEqual(home, os.path.realpath(os.path.join(self.jdks, "jdk11-amd64", "home")))
        self.assertRegex(starts(home), r'^openjdk version "11\.')

    def test_a_variable_names_the_jvm_and_nothing_is_fetched(self):
        self.assertEqual(0, self.first.returncode, self.first.stderr)
        given = os.path.realpath(os.path.join(self.jdks, "jdk11-amd64", "home"))
        with tempfile.TemporaryDirectory(prefix="kelvra-fetch-given-") as folder:
            nowhere = os.path.join(folder, "etc")  # no sources at all: a fetch would fail
            os.mkdir(nowhere)
            jdks = os.path.join(folder, "older-jdks")
            done = fetch(jdks, nowhere, JAVA_HOME_11_X64=given)
            self.assertEqual(0, done.returncode, done.stderr)
            self.assertEqual(given, os.path.realpath(os.path.join(jdks, "jdk11-amd64", "home")))
            with open(os.path.join(jdks, "jdk11-amd64", "manifest")) as file:
                self.assertEqual(f"jdk11-amd64 {JAVA11} 11 from JAVA_HOME_11_X64={given}",
                                 file.read().splitlines()[0])
            # Not a Java 11, or none at all: refused, naming the variable and what it holds.
            java8 = os.path.join(OLDER_JDKS, "jdk8-amd64", "home")
            for value, found in ((java8, "it is Java 1.8.0_"), (folder, "it has no bin/java")):
                with self.subTest(value=value):
                    refused = fetch(os.path.join(folder, "other"), nowhere, JAVA_HOME_11_X64=value)
                    self.assertEqual(1, refused.returncode, refused.stderr)
                    self.assertIn(f"JAVA_HOME_11_X64={value} is not a Java 11 home for amd64: {found}",
                                  refused.stderr)
                    self.assertFalse(os.path.exists(os.path.join(folder, "other", "jdk11-amd64")))


class SourcesTest(unittest.TestCase):
    """tools/debian-sources renames the machine's suites to another's, keeping what that has."""

    def rename(self, files, suite):
        with tempfile.TemporaryDirectory(prefix="kelvra-sources-") as folder:
            etc = os.path.join(folder, "etc")
            os.makedirs(os.path.join(etc, "sources.list.d"))
            for name, text in files.items():
                with open(os.path.join(etc, name), "w") as file:
                    file.write(text)
            out = os.path.join(folder, "out")
            subprocess.run([tool("debian-sources"), out, suite, "amd64"], check=True,
                           env=dict(os.environ, DEBIAN_SOURCES=etc))
            result = {}
            for name in files:
                with open(os.path.join(out, os.path.basename(name))) as file:
                    result[name] = [line for line in file.read().splitlines() if line]
            return result

    def test_each_suite_is_renamed_and_the_development_suite_kept_whole(self):
        here = codename()
        deb822 = (f"Types: deb\nURIs: http://deb.debian.org/debian\n"
                  f"Suites: {here} {here}-updates {here}-proposed-updates\nComponents: main\n\n"
                  f"Types: deb\nURIs: http://deb.debian.org/debian-security\n"
                  f"Suites: {here}-security\nComponents: main\n")
        one_line = (f"deb http://deb.debian.org/debian {here} main\n"
                    f"deb http://deb.debian.org/debian {here}-proposed-updates main\n"
                    f"deb [signed-by=/k.gpg] http://deb.debian.org/debian {here}-backports main\n")
        files = {"sources.list.d/debian.sources": deb822, "sources.list": one_line}
        cases = {
            "sid": {
                "sources.list.d/debian.sources": [
                    "Types: deb", "Architectures: amd64", "URIs: http://deb.debian.org/debian",
                    "Suites: sid", "Components: main"],
                "sources.list": ["deb [arch=amd64] http://deb.debian.org/debian sid main"],
            },
            "bullseye": {
                "sources.list.d/debian.sources": [
                    "Types: deb", "Architectures: amd64", "URIs: http://deb.debian.org/debian",
                    "Suites: bullseye bullseye-updates bullseye-proposed-updates", "Components: main",
                    "Types: deb", "Architectures: amd64", "URIs: http://deb.debian.org/debian-security",
                    "Suites: bullseye-security", "Components: main"],
                "sources.list": [
                    "deb [arch=amd64] http://deb.debian.org/debian bullseye main",
                    "deb [arch=amd64] http://deb.debian.org/debian bullseye-proposed-updates main",
                    "deb [arch=amd64 signed-by=/k.gpg] http://deb.debian.org/debian bullseye-backports main"],
            },
        }
        for suite, expected in cases.items():
            with self.subTest(suite=suite):
                self.assertEqual(expected, self.rename(files, suite))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit("usage: test_fetch.py REPOSITORY OLDER_JDKS")
    REPOSITORY, OLDER_JDKS = sys.argv[1:3]
    if fetched_root("jdk11-amd64") is None:
        print(f"{NOT_RUN} fetch-older-jdks: {OLDER_JDKS}/jdk11-amd64 is no fetched {JAVA11}"
              " (JAVA_HOME_11_X64 names your own?): the fetch's own cases need what a fetch"
              " unpacked; the sources cases ran", flush=True)
        result = unittest.main(argv=sys.argv[:1] + ["SourcesTest"], verbosity=2, exit=False).result
        sys.exit(SKIPPED if result.wasSuccessful() else 1)
    unittest.main(argv=sys.argv[:1], verbosity=2)
