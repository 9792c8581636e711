"""The fetch of the test hosts that are not installed (tools/older-jdks), against local Debian
repositories made from the Java 11 an earlier fetch unpacked, packed again: no network. In one
the development suite holds another upload of Java 11 than any before (a re-versioned package,
which also needs a newer C library than the machine's, the machine's own repackaged at a higher
version) and Debian 11's suite is gone, as after the archive's next moves; in others no suite
holds Java 11, or one holds a Java 11 that does not start. The packages are made once, and each
case fetches into a folder of its own, so that one failure reports one case. Also
tools/debian-pick, which takes a feature version by its number, on a table of decoys, and
tools/debian-sources, which renames the machine's suites, on a table of sources.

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
    return packed(raw, {"Package": package, "Version": version, "Architecture": "amd64",
                        "Multi-Arch": "same", "Maintainer": "the fetch's test",
                        "Description": f"the machine's {package}, repackaged"}, into)


def control(deb):
    return subprocess.run(["dpkg-deb", "-f", deb], check=True, capture_output=True,
                          text=True).stdout


def packed(raw, fields, into):
    """The folder raw as a .deb of the given control fields, in into."""
    os.makedirs(os.path.join(raw, "DEBIAN"))
    with open(os.path.join(raw, "DEBIAN", "control"), "w") as file:
        file.write("".join(f"{name}: {value}\n" for name, value in fields.items()))
    made = os.path.join(into, f"{fields['Package']}_{fields['Version']}_{fields['Architecture']}.deb")
    # zstd at its fastest packs and unpacks a JDK in a third of gzip's time, and dpkg-deb reads
    # it as it reads Debian's xz.
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Zzstd", "-z1", "-b", raw, made], check=True,
                   stdout=subprocess.DEVNULL)
    shutil.rmtree(raw)
    return made


def java11(version, **fields):
    return {"Package": JAVA11, "Version": version, "Architecture": "amd64", **fields,
            "Maintainer": "the fetch's test", "Description": "Java 11, packed again"}


def reversioned(root, version, into):
    """Java 11 as a fetch unpacked it, packed again at another version, which needs a newer C
    library than any."""
    raw = tempfile.mkdtemp(prefix="raw-", dir=os.path.dirname(into))
    shutil.copytree(os.path.join(root, "usr"), os.path.join(raw, "usr"), symlinks=True)
    return packed(raw, java11(version, Depends=f"libc6 (>= {NEWER_C_LIBRARY}), zlib1g (>= 1:1.1.4)"),
                  into)


def not_starting(version, into):
    """A Java 11 package whose java does not start: it exits with 1."""
    raw = tempfile.mkdtemp(prefix="raw-", dir=os.path.dirname(into))
    java = os.path.join(raw, "usr/lib/jvm/java-11-openjdk-amd64/bin/java")
    os.makedirs(os.path.dirname(java))
    with open(java, "w") as file:
        file.write("#!/bin/sh\nexit 1\n")
    os.chmod(java, 0o755)
    return packed(raw, java11(version), into)


class Repository:
    """A Debian repository in a folder, with suites of one component and architecture, which apt
    reads by a file: URI. tools/debian-sources takes a source for Debian's by "debian" in it: the
    folder's name."""

    def __init__(self, folder):
        self.folder = folder

    def pool(self):
        """The folder of the packages; one made there is not copied again."""
        pool = os.path.join(self.folder, "pool")
        os.makedirs(pool, exist_ok=True)
        return pool

    def suite(self, name, debs=(), listed=()):
        """A suite of the packages debs, which go into the pool (linked where they can be), and
        of listed, control fields of packages its index names but whose files it lacks: enough
        for what only reads the index."""
        pool = self.pool()
        stanzas = []
        for deb in debs:
            target = os.path.join(pool, os.path.basename(deb))
            if not os.path.exists(target):
                try:
                    os.link(deb, target)
                except OSError:
                    shutil.copyfile(deb, target)
            with open(target, "rb") as file:
                digest = hashlib.sha256(file.read()).hexdigest()
            stanzas.append(control(target).rstrip("\n") + f"\nFilename: pool/{os.path.basename(deb)}"
                           f"\nSize: {os.path.getsize(target)}\nSHA256: {digest}\n")
        for fields in listed:
            stanzas.append("".join(f"{key}: {value}\n" for key, value in fields.items())
                           + f"Filename: pool/{fields['Package']}_{fields['Version']}.deb\n"
                           f"Size: 1\nSHA256: {'0' * 64}\n")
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
        return self

    def sources(self):
        """A folder of apt sources, as /etc/apt, that reach only this repository, under this
        release's own suite name, which the tools rename."""
        into = os.path.join(self.folder, "etc")
        os.makedirs(os.path.join(into, "sources.list.d"))
        here = codename()
        with open(os.path.join(into, "sources.list.d", "debian.sources"), "w") as file:
            file.write(f"Types: deb\nURIs: file://{self.folder}\nSuites: {here} {here}-updates"
                       f" {here}-security\nComponents: main\nTrusted: yes\n")
        return into


def fetch(folder, sources, name="jdk11-amd64", **variables):
    env = {key: value for key, value in os.environ.items() if not key.startswith("JAVA_HOME_")}
    env.update(DEBIAN_SOURCES=sources, **variables)
    return subprocess.run([tool("older-jdks"), folder, name], env=env, capture_output=True,
                          text=True, timeout=600)


def starts(home):
    """The version that a JVM home's java prints, once it has started."""
    done = subprocess.run([os.path.join(home, "bin", "java"), "-version"], capture_output=True,
                          text=True, timeout=120)
    if done.returncode != 0:
        raise AssertionError(f"{home}/bin/java does not start: {done.stderr}")
    return done.stderr.splitlines()[0]


def scratch_folder(base=None):
    """Where the test unpacks a JDK: in memory where the machine offers it."""
    if base is None and os.access("/dev/shm", os.W_OK):
        base = "/dev/shm"
    return tempfile.TemporaryDirectory(prefix="kelvra-fetch-", dir=base)


class FetchTest(unittest.TestCase):
    """After the archive moved on, the fetch takes what the suites hold, by feature version. The
    packages are made once; each case fetches into a folder of its own."""

    @classmethod
    def setUpClass(cls):
        # Java 11 of its own fetch, and the C library it then needs, of a newer version than any.
        cls.folder = scratch_folder()
        made = os.path.join(cls.folder.name, "made")
        os.mkdir(made)
        cls.moved_on = reversioned(fetched_root("jdk11-amd64"), MOVED_ON, made)
        cls.runtime = [repackaged(package, f"{NEWER_C_LIBRARY}.0-1", made) for package in RUNTIME]

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def setUp(self):
        work = tempfile.mkdtemp(prefix="case-", dir=self.folder.name)
        self.addCleanup(shutil.rmtree, work, True)
        self.work = work
        self.jdks = os.path.join(work, "older-jdks")

    def repository(self, name):
        return Repository(os.path.join(self.work, name))

    def manifest(self, jdks=None):
        with open(os.path.join(jdks or self.jdks, "jdk11-amd64", "manifest")) as file:
            return file.read().splitlines()

    def fetched_before(self):
        """The older JDKs' folder with Java 11 as an earlier fetch left it, its root and all (a
        copy of the build's, so that nothing a fetch does reaches the build's), which no longer
        counts as ready: its manifest names another folder. Returns the folder and the JVM home
        it links to."""
        kept = os.path.join(self.work, "kept")
        os.mkdir(kept)
        subprocess.run(["cp", "-a", os.path.join(OLDER_JDKS, "jdk11-amd64"), kept], check=True)
        with open(os.path.join(kept, "jdk11-amd64", "manifest"), "w") as file:
            file.write("jdk11-amd64 stale\n")
        return kept, os.path.realpath(os.path.join(kept, "jdk11-amd64", "home"))

    def assert_kept(self, jdks, home):
        """The home is the one that was there, still starts, and is all that is there."""
        self.assertEqual(home, os.path.realpath(os.path.join(jdks, "jdk11-amd64", "home")))
        self.assertRegex(starts(home), r'^openjdk version "11\.')
        roots = [n for n in os.listdir(os.path.join(jdks, "jdk11-amd64")) if n.startswith("root")]
        self.assertEqual([os.path.relpath(home, os.path.join(jdks, "jdk11-amd64")).split("/")[0]], roots)

    def test_takes_the_upload_the_next_suite_holds_with_its_own_c_library(self):
        # The development suite holds the new upload; Debian 11's suite is not on the mirror.
        sources = self.repository("debian").suite("sid", [self.moved_on, *self.runtime]).sources()
        done = fetch(self.jdks, sources)
        self.assertEqual(0, done.returncode, done.stderr)
        lines = self.manifest()
        self.assertEqual(f"jdk11-amd64 {JAVA11} 11 fetched, bound in {self.jdks}/jdk11-amd64", lines[0])
        self.assertEqual("own C library: yes", lines[1])
        self.assertIn(f"{JAVA11}={MOVED_ON} sid (Mon, 05 Jan 2026 00:00:00 UTC)", lines)
        for package in RUNTIME:
            self.assertIn(f"{package}={NEWER_C_LIBRARY}.0-1 sid (Mon, 05 Jan 2026 00:00:00 UTC)", lines)
        self.assertEqual(len(RUNTIME) + 3, len(lines), lines)
        self.assertRegex(starts(os.path.join(self.jdks, "jdk11-amd64", "home")), r'^openjdk version "11\.')

    def test_a_fetch_that_finds_none_names_the_suites_and_the_variable_and_keeps_what_was_there(self):
        jdks, home = self.fetched_before()
        sources = self.repository("debian").suite("sid", self.runtime).sources()
        failed = fetch(jdks, sources)
        self.assertEqual(1, failed.returncode, failed.stderr)
        self.assertRegex(failed.stderr, r"(?m)^  bullseye: .*(Release|not)")
        self.assertIn(f"  sid: holds no {JAVA11}", failed.stderr)
        self.assertIn("set JAVA_HOME_11_X64 to a Java 11 home", failed.stderr)
        self.assert_kept(jdks, home)

    def test_a_fetch_that_fails_after_its_download_keeps_what_was_there(self):
        jdks, home = self.fetched_before()
        broken = "11.0.98+1-1"
        made = os.path.join(self.work, "made")
        os.mkdir(made)
        sources = self.repository("debian").suite("sid", [not_starting(broken, made)]).sources()
        failed = fetch(jdks, sources)
        self.assertEqual(1, failed.returncode, failed.stderr)
        self.assertIn(f"Fetching {JAVA11} {broken}", failed.stderr)
        self.assertIn(f"{JAVA11} {broken}'s bin/java does not start", failed.stderr)
        self.assert_kept(jdks, home)

    def test_a_variable_names_the_jvm_and_nothing_is_fetched(self):
        given = os.path.realpath(os.path.join(OLDER_JDKS, "jdk11-amd64", "home"))
        nowhere = os.path.join(self.work, "etc")  # no sources at all: a fetch would fail
        os.mkdir(nowhere)
        done = fetch(self.jdks, nowhere, JAVA_HOME_11_X64=given)
        self.assertEqual(0, done.returncode, done.stderr)
        self.assertEqual(given, os.path.realpath(os.path.join(self.jdks, "jdk11-amd64", "home")))
        self.assertEqual(f"jdk11-amd64 {JAVA11} 11 from JAVA_HOME_11_X64={given}", self.manifest()[0])

    def test_a_variable_of_another_version_or_architecture_is_refused_naming_what_it_holds(self):
        nowhere = os.path.join(self.work, "etc")
        os.mkdir(nowhere)
        java8 = {arch: os.path.realpath(os.path.join(OLDER_JDKS, f"jdk8-{arch}", "home"))
                 for arch in ("amd64", "i386")}
        #        name          variable            value           refused as
        cases = [("jdk11-amd64", "JAVA_HOME_11_X64", java8["amd64"], "Java 11 home for amd64: it is Java 1.8.0_"),
                 ("jdk11-amd64", "JAVA_HOME_11_X64", self.work, "Java 11 home for amd64: it has no bin/java"),
                 ("jdk8-amd64", "JAVA_HOME_8_X64", java8["i386"],
                  "Java 8 home for amd64: its bin/java is a program for ELF machine 3 (amd64 is 62, i386 3)"),
                 ("jdk8-i386", "JAVA_HOME_8_X86", java8["amd64"],
                  "Java 8 home for i386: its bin/java is a program for ELF machine 62 (amd64 is 62, i386 3)")]
        for name, variable, value, refused in cases:
            with self.subTest(variable=variable, value=value):
                jdks = os.path.join(self.work, f"other-{name}-{len(os.listdir(self.work))}")
                done = fetch(jdks, nowhere, name, **{variable: value})
                self.assertEqual(1, done.returncode, done.stderr)
                self.assertIn(f"{variable}={value} is not a {refused}", done.stderr)
                self.assertFalse(os.path.exists(os.path.join(jdks, name)))


class PickTest(unittest.TestCase):
    """tools/debian-pick takes a feature version by its number, never by a prefix of another."""

    def test_a_version_that_only_begins_with_the_feature_is_passed_over(self):
        #         feature decoy in bullseye  the version sid holds
        cases = [("8", "80.1-1", "8u504-ga-1"),
                 ("8", "18.1-1", "8.0~repack-4"),
                 ("11", "110.0-1", "11.0.99+1-1"),
                 ("11", "2:110.1-1", "1:11.0.2-1")]
        for feature, decoy, real in cases:
            with self.subTest(feature=feature, decoy=decoy):
                package = f"openjdk-{feature}-jre-headless"
                with tempfile.TemporaryDirectory(prefix="kelvra-pick-") as folder:
                    stanza = {"Package": package, "Architecture": "amd64",
                              "Maintainer": "the pick's test", "Description": "listed only"}
                    sources = (Repository(os.path.join(folder, "debian"))
                               .suite("bullseye", listed=[{**stanza, "Version": decoy}])
                               .suite("sid", listed=[{**stanza, "Version": real}]).sources())
                    done = subprocess.run([tool("debian-pick"), os.path.join(folder, "apt"), "amd64",
                                           package, feature, "bullseye,sid"], capture_output=True,
                                          text=True, env=dict(os.environ, DEBIAN_SOURCES=sources))
                self.assertEqual(0, done.returncode, done.stderr)
                self.assertEqual(f"sid {real} sid (Mon, 05 Jan 2026 00:00:00 UTC)\n", done.stdout)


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
              " unpacked; the sources and pick cases ran", flush=True)
        result = unittest.main(argv=sys.argv[:1] + ["SourcesTest", "PickTest"], verbosity=2, exit=False).result
        sys.exit(SKIPPED if result.wasSuccessful() else 1)
    unittest.main(argv=sys.argv[:1], verbosity=2)
