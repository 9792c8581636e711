"""Builds dist/ in two fresh clones of the repository's HEAD and compares them byte for byte.
The clones sit in different folders, one with a blank in its path, and build at different
times in different time zones; the second with SOURCE_DATE_EPOCH set but empty, as some CI
systems leave it, which counts as unset.

Where the repository's own dist/ is HEAD's exactly, as after `make dist` in a clean tree (which
DIST_COMMIT then names), and its BUILDINFO records this machine's build packages, that dist/ is
the first build, built in its own folder and time zone, and only the second clone is made.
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


def compare_environments(first, second=None):
    """The packages in which the BUILDINFO first differs from second, or from this machine."""
    compared = subprocess.run([os.path.join(REPOSITORY, "tools", "buildinfo"), "compare", first]
                              + ([second] if second else []), capture_output=True, text=True)
    if compared.returncode not in (0, 1):
        raise AssertionError(f"tools/buildinfo compare failed: {compared.stderr}")
    return compared.stdout.splitlines()


def why_not_first_build(dist, dist_commit):
    """Why a dist/ is not what HEAD builds on this machine, or None where it is: made from HEAD
    in a clean tree that is still clean, by this machine's build packages."""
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
        return f"{dist} was not built in a clean tree at its commit's time"
    head = subprocess.run(["git", "-C", REPOSITORY, "rev-parse", "HEAD"], check=True,
                          capture_output=True, text=True).stdout.strip()
    if built != head:
        return f"{dist} is {built}'s, not HEAD's"
    if subprocess.run(["git", "-C", REPOSITORY, "status", "--porcelain"], check=True,
                      capture_output=True, text=True).stdout:
        return "the tree has changed since it built dist/"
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
