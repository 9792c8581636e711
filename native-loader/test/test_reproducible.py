"""Builds dist/ in two fresh clones of the repository's HEAD and compares them byte for byte.
The clones sit in different folders, one with a blank in its path, and build at different
times in different time zones; the second with SOURCE_DATE_EPOCH set but empty, as some CI
systems leave it, which counts as unset.

Where the repository's own dist/ is HEAD's exactly, as after `make dist` in a tree whose every
file the build read is tracked and unchanged (DIST_COMMIT then names HEAD), and its BUILDINFO
records this machine's build packages, that dist/ is the first build, built in its own folder and
time zone, and only the second clone is made. A file that git does not track and the build does
not read, such as a note at the top, leaves it so.
The builds' recorded environments are compared before their bytes: builds by different
packages fail naming the packages, not the bytes they made.

usage: test_reproducible.py REPOSITORY DIST DIST_COMMIT
"""

import filecmp
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

# folder, time zone, SOURCE_DATE_EPOCH (None: not set)
BUILDS = [("first", "UTC", None), ("second with a blank", "Pacific/Kiritimati", "")]


def buildinfo(repository, *args, **run):
    """Runs the repository's tools/buildinfo with the tests' own Python."""
    return subprocess.run([sys.executable, os.path.join(repository, "tools", "buildinfo"), *args],
                          **run)


def compare_environments(first, second=None):
    """The packages in which the BUILDINFO first differs from second, or from this machine."""
    compared = buildinfo(REPOSITORY, "environment", first, *([second] if second else []),
                         capture_output=True, text=True)
    if compared.returncode not in (0, 1):
        raise AssertionError(f"tools/buildinfo environment failed: {compared.stderr}")
    return compared.stdout.splitlines()


def git(repository, *args):
    """What a git command in the repository prints; it fails the test where git does."""
    return subprocess.run(["git", "-C", repository, *args], check=True, capture_output=True,
                          text=True).stdout


def why_not_first_build(dist, dist_commit):
    """Why a dist/ is not what HEAD builds on this machine, or None where it is: made from HEAD
    with every file it read tracked and unchanged (which `make dist` records in DIST_COMMIT),
    tracked files still unchanged, by this machine's build packages."""
    buildinfo = os.path.join(dist, "BUILDINFO")
    if not os.path.isfile(buildinfo):
        return f"{dist} has no BUILDINFO"
    other = compare_environments(buildinfo)
    if other:
        return f"{dist} was built by other packages than this machine's:\n  " + "\n  ".join(other)
    try:
        with open(dist_commit) as commit:
            built = commit.read().strip()
    except FileNotFoundError:
        return f"{dist} was not built at its commit's time from tracked, unchanged files alone"
    head = git(REPOSITORY, "rev-parse", "HEAD").strip()
    if built != head:
        return f"{dist} is {built}'s, not HEAD's"
    if git(REPOSITORY, "status", "--porcelain", "--untracked-files=no"):
        return "tracked files have changed since the tree built dist/"
    return None


def tree(dist):
    return sorted(os.path.relpath(os.path.join(folder, name), dist)
                  for folder, _, names in os.walk(dist) for name in names)


def recorded(buildinfo, package):
    """The version of a package that a BUILDINFO records."""
    with open(buildinfo) as file:
        found = re.search(rf"^ {re.escape(package)} \(= ([^)]*)\)", file.read(), re.MULTILINE)
    if found is None:
        raise AssertionError(f"{buildinfo} records no {package}")
    return found.group(1)


def with_package(buildinfo, package, version, into):
    """A copy of a BUILDINFO that records another version of one of its packages."""
    was = f" {package} (= {recorded(buildinfo, package)})"
    with open(buildinfo) as file:
        text = file.read()
    with open(into, "w") as file:
        file.write(text.replace(was, f" {package} (= {version})"))


class EnvironmentTest(unittest.TestCase):
    """A build is compared with another only where both ran on the same packages."""

    @classmethod
    def setUpClass(cls):
        tool = os.path.join(REPOSITORY, "tools", "debian-release")
        jdk = subprocess.run([tool, "JDK"], check=True, capture_output=True, text=True).stdout
        cls.JDK = f"openjdk-{jdk.strip()}-jdk-headless"

    def test_a_dist_of_another_jdk_is_not_taken_as_this_machines(self):
        with tempfile.TemporaryDirectory(prefix="kelvra-buildinfo-") as folder:
            other = os.path.join(folder, "dist")
            os.mkdir(other)
            with_package(os.path.join(DIST, "BUILDINFO"), self.JDK, "17.0.1+12-1",
                         os.path.join(other, "BUILDINFO"))
            why = why_not_first_build(other, DIST_COMMIT)
            self.assertIsNotNone(why)
            self.assertIn(f"{self.JDK}: 17.0.1+12-1 in {other}/BUILDINFO, ", why)

    def test_builds_on_other_packages_differ_by_those_packages(self):
        buildinfo = os.path.join(DIST, "BUILDINFO")
        self.assertEqual([], compare_environments(buildinfo, buildinfo))
        jdk, lld = recorded(buildinfo, self.JDK), recorded(buildinfo, "lld-19")
        with tempfile.TemporaryDirectory(prefix="kelvra-buildinfo-") as folder:
            older, newer = os.path.join(folder, "older"), os.path.join(folder, "newer")
            with_package(buildinfo, self.JDK, "17.0.1+12-1", older)
            with_package(buildinfo, "lld-19", "1:19.0.0-1", newer)
            self.assertEqual([f"lld-19: {lld} in {older}, 1:19.0.0-1 in {newer}",
                              f"{self.JDK}: 17.0.1+12-1 in {older}, {jdk} in {newer}"],
                             compare_environments(older, newer))


class SourceCommitTest(unittest.TestCase):
    """BUILDINFO's Source-Commit, by which `make dist` tells a dist/ that is HEAD's: modified by
    a changed tracked file, or by an untracked or ignored file in a folder the build reads
    whole, and by nothing else."""

    def source_commit(self):
        with tempfile.TemporaryDirectory(prefix="kelvra-dist-") as dist:
            shutil.copy(os.path.join(REPOSITORY, "VERSION"), dist)
            buildinfo(self.repository, "write", dist, "java", "other/java", check=True,
                      env={**os.environ, "SOURCE_DATE_EPOCH": "1"})
            with open(os.path.join(dist, "BUILDINFO")) as file:
                return re.search(r"^Source-Commit: (.*)$", file.read(), re.MULTILINE).group(1)

    def test_what_makes_the_source_modified(self):
        cases = [  # what is done to a fresh clone, modified
            ("nothing", lambda: None, False),
            ("an untracked note at the top", lambda: self.change("notes.txt"), False),
            ("an untracked file in another folder", lambda: self.change("docs/draft.md"), False),
            ("an untracked source in a folder read whole", lambda: self.change("java/a/New.java"),
             True),
            ("an untracked file in the second such folder", lambda: self.change("other/java/x.txt"),
             True),
            ("an ignored file in a folder read whole", lambda: self.change("java/a/Old.class"),
             True),
            ("a tracked file changed", lambda: self.change("VERSION"), True),
            ("a tracked file staged",
             lambda: (self.change("docs/a.md"), git(self.repository, "add", "docs/a.md")), True),
        ]
        with tempfile.TemporaryDirectory(prefix="kelvra-source-") as folder:
            origin = os.path.join(folder, "origin")
            shutil.copytree(os.path.join(REPOSITORY, "tools"), os.path.join(origin, "tools"))
            shutil.copy(os.path.join(REPOSITORY, "VERSION"), origin)
            for name, text in (("java/a/A.java", "class A {}\n"), ("other/java/B.java", ""),
                               ("docs/a.md", ""), (".gitignore", "*.class\n")):
                add(origin, name, text)
            git(origin, "init", "--quiet")
            git(origin, "add", ".")
            git(origin, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "--quiet", "-m", "t")
            head = git(origin, "rev-parse", "HEAD").strip()
            for number, (name, change, modified) in enumerate(cases):
                with self.subTest(name):
                    self.repository = os.path.join(folder, str(number))
                    subprocess.run(["git", "clone", "--quiet", origin, self.repository], check=True)
                    change()
                    self.assertEqual(head + ("+modified" if modified else ""), self.source_commit())

    def change(self, name):
        add(self.repository, name, "changed\n")


def add(folder, name, text):
    """Appends the text to a file below the folder, making the file and its folders as needed."""
    path = os.path.join(folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "a") as file:
        file.write(text)


def rebuild_check(release, dist):
    """What tools/buildinfo compare says of dist/ as a rebuild of a release, and its exit code."""
    done = buildinfo(REPOSITORY, "compare", release, dist, capture_output=True, text=True)
    if done.returncode not in (0, 1):
        raise AssertionError(f"tools/buildinfo compare failed: {done.stderr}")
    return done.returncode, done.stdout.splitlines()


class RebuildTest(unittest.TestCase):
    """A rebuild counts by its files and bytes, whatever Debian release built it."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="kelvra-rebuild-")
        self.addCleanup(folder.cleanup)
        self.release = os.path.join(DIST, "BUILDINFO")
        self.rebuild = os.path.join(folder.name, "dist")
        shutil.copytree(DIST, self.rebuild)
        jars = [name for name in tree(DIST) if name.endswith("-javadoc.jar")]
        self.assertEqual(1, len(jars), tree(DIST))
        self.javadoc = jars[0]

    def change(self, name):
        with open(os.path.join(self.rebuild, name), "ab") as file:
            file.write(b"\0")

    def built_by_jdk(self, feature):
        """The rebuild's BUILDINFO as a build by another JDK's feature version records it."""
        path = os.path.join(self.rebuild, "BUILDINFO")
        with open(path) as file:
            text = re.sub(r"openjdk-[0-9]+-(jdk|jre)-headless", rf"openjdk-{feature}-\1-headless",
                          file.read())
        with open(path, "w") as file:
            file.write(text)

    def test_the_same_bytes_are_a_rebuild(self):
        self.assertEqual((0, [f"{self.rebuild} holds the same files, with the same bytes, as"
                              f" {self.release} describes"]),
                         rebuild_check(self.release, self.rebuild))

    def test_each_file_that_differs_is_named(self):
        bill = [name for name in tree(DIST) if name.endswith("-cyclonedx.json")]
        self.assertEqual(1, len(bill), tree(DIST))
        for name in ("win32-x86/pixaron.dll", *bill):
            self.change(name)
        os.remove(os.path.join(self.rebuild, "darwin/libvoskar.jnilib"))
        status, lines = rebuild_check(self.release, self.rebuild)
        self.assertEqual(1, status)
        # The removed file's line, which SHA256SUMS still holds, is named there too.
        self.assertEqual(["darwin/libvoskar.jnilib", *bill, "win32-x86/pixaron.dll", "SHA256SUMS"],
                         [line.split(":")[0] for line in lines])
        self.assertIn(f"missing from {self.rebuild}", lines[0])

    def test_sha256sums_must_list_the_same(self):
        with open(os.path.join(self.rebuild, "SHA256SUMS"), "a") as sums:
            sums.write(f"{'0' * 64}  BUILDINFO\n")
        self.assertEqual((1, ["SHA256SUMS: does not list exactly the files that its BUILDINFO describes"]),
                         rebuild_check(self.release, self.rebuild))

    def test_the_javadoc_of_another_jdk_alone_may_differ(self):
        self.change(self.javadoc)
        sums = os.path.join(self.rebuild, "SHA256SUMS")
        listed = subprocess.run(["sha256sum", "--", self.javadoc], cwd=self.rebuild, check=True,
                                capture_output=True, text=True).stdout
        with open(sums) as file:
            text = "".join(listed if line.endswith(f"  {self.javadoc}\n") else line for line in file)
        with open(sums, "w") as file:
            file.write(text)
        # By the same JDK, it is a difference like any other.
        status, lines = rebuild_check(self.release, self.rebuild)
        self.assertEqual(1, status)
        self.assertEqual([self.javadoc, "SHA256SUMS"], [line.split(":")[0] for line in lines])
        self.built_by_jdk(99)
        status, lines = rebuild_check(self.release, self.rebuild)
        self.assertEqual(0, status)
        self.assertEqual([self.javadoc, "SHA256SUMS"], [line.split(":")[0] for line in lines[:2]])
        self.assertRegex(lines[2], r"^The javadoc alone differs, as JDK [0-9]+'s and JDK 99's")
        # Never where SHA256SUMS lists another file wrongly, nor where another file differs too.
        with open(sums) as file:
            good = file.read()
        with open(sums, "w") as file:
            file.write(re.sub(r"^[0-9a-f]{64}(  win32-x86/pixaron\.dll)$", "0" * 64 + r"\1", good,
                              flags=re.MULTILINE))
        self.assertEqual(1, rebuild_check(self.release, self.rebuild)[0])
        with open(sums, "w") as file:
            file.write(good)
        self.change("win32-x86-64/pixaron.dll")
        self.assertEqual(1, rebuild_check(self.release, self.rebuild)[0])


class ReproducibleTest(unittest.TestCase):
    def test_two_builds_of_head_give_the_same_bytes(self):
        if shutil.which("git") is None:
            raise AssertionError("git is missing: apt-get install git")
        with tempfile.TemporaryDirectory(prefix="kelvra-reproducible-") as folder:
            dists, builds = [], BUILDS
            why = why_not_first_build(DIST, DIST_COMMIT)
            if why is None:
                print(f"{DIST} is HEAD's, built by this machine's packages: it is the first build")
                dists, builds = [DIST], BUILDS[1:]
            else:
                print(f"Both builds are made here: {why}")
            for name, zone, epoch in builds:
                clone = os.path.join(folder, name)
                subprocess.run(["git", "clone", "--quiet", REPOSITORY, clone], check=True)
                env = {key: value for key, value in os.environ.items()
                       if key not in ("SOURCE_DATE_EPOCH", "MAKEFLAGS", "MAKELEVEL")}
                env["TZ"] = zone
                if epoch is not None:
                    env["SOURCE_DATE_EPOCH"] = epoch
                build = subprocess.run(["make", "dist"], cwd=clone, env=env, capture_output=True,
                                       text=True)
                self.assertEqual(0, build.returncode, build.stdout[-3000:] + build.stderr[-3000:])
                dists.append(os.path.join(clone, "dist"))
                time.sleep(2)
            first, second = dists
            differ = compare_environments(os.path.join(first, "BUILDINFO"),
                                          os.path.join(second, "BUILDINFO"))
            self.assertEqual([], differ, "the two builds ran on different packages")
            self.assertEqual(tree(first), tree(second))
            self.assertIn("SHA256SUMS", tree(first))
            _, differ, errors = filecmp.cmpfiles(first, second, tree(first), shallow=False)
            self.assertEqual(([], []), (differ, errors))


if __name__ == "__main__":
    if len(sys.argv) != 4:
        raise SystemExit("usage: test_reproducible.py REPOSITORY DIST DIST_COMMIT")
    REPOSITORY, DIST, DIST_COMMIT = sys.argv[1:4]
    unittest.main(argv=sys.argv[:1], verbosity=2)
