"""Builds dist/ in two fresh clones of the repository's HEAD and compares them byte for byte.
The clones sit in different folders, one with a blank in its path, and build at different
times in different time zones; the second with SOURCE_DATE_EPOCH set but empty, as some CI
systems leave it, which counts as unset.

usage: test_reproducible.py REPOSITORY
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


def tree(dist):
    return sorted(os.path.relpath(os.path.join(folder, name), dist)
                  for folder, _, names in os.walk(dist) for name in names)


class ReproducibleTest(unittest.TestCase):
    def test_two_fresh_clones_build_the_same_bytes(self):
        if shutil.which("git") is None:
            raise AssertionError("git is missing: apt-get install git")
        with tempfile.TemporaryDirectory(prefix="kelvra-reproducible-") as folder:
            dists = []
            for name, zone, epoch in BUILDS:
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
    REPOSITORY = sys.argv[1]
    unittest.main(argv=sys.argv[:1], verbosity=2)
