"""Builds dist/ in two fresh clones of the repository's HEAD and compares them byte for byte.
The clones sit in different folders, one with a blank in its path, and build at different
times in different time zones; the second with SOURCE_DATE_EPOCH set but empty, as some CI
systems leave it, which counts as unset.

Where the repository's own dist/ is HEAD's exactly, as after `make dist` in a clean tree (which
DIST_COMMIT then names), that dist/ is the first build, built in its own folder and time zone,
and only the second clone is made.

usage: test_reproducible.py REPOSITORY DIST DIST_COMMIT
"""

import filecmp
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

# folder, time zone, SOURCE_DATE_EPOCH (None: not set)
BUILDS = [("first", "UTC", None), ("second with a blank", "Pacific/Kiritimati", "")]


def built_from_head():
    """Whether the repository's dist/ is what HEAD builds: made from HEAD in a clean tree that
    is still clean."""
    try:
        with open(DIST_COMMIT) as commit:
            built = commit.read().strip()
    except FileNotFoundError:
        return False
    head = subprocess.run(["git", "-C", REPOSITORY, "rev-parse", "HEAD"], check=True,
                          capture_output=True, text=True).stdout.strip()
    changed = subprocess.run(["git", "-C", REPOSITORY, "status", "--porcelain"], check=True,
                             capture_output=True, text=True).stdout
    return built == head and not changed


def tree(dist):
    return sorted(os.path.relpath(os.path.join(folder, name), dist)
                  for folder, _, names in os.walk(dist) for name in names)


class ReproducibleTest(unittest.TestCase):
    def test_two_builds_of_head_give_the_same_bytes(self):
        if shutil.which("git") is None:
            raise AssertionError("git is missing: apt-get install git")
        with tempfile.TemporaryDirectory(prefix="kelvra-reproducible-") as folder:
            dists, builds = [], BUILDS
            if built_from_head():
                print(f"{DIST} is HEAD's: it is the first build")
                dists, builds = [DIST], BUILDS[1:]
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
            self.assertEqual(tree(first), tree(second))
            self.assertIn("SHA256SUMS", tree(first))
            _, differ, errors = filecmp.cmpfiles(first, second, tree(first), shallow=False)
            self.assertEqual(([], []), (differ, errors))


if __name__ == "__main__":
    if len(sys.argv) != 4:
        raise SystemExit("usage: test_reproducible.py REPOSITORY DIST DIST_COMMIT")
    REPOSITORY, DIST, DIST_COMMIT = sys.argv[1:4]
    unittest.main(argv=sys.argv[:1], verbosity=2)
