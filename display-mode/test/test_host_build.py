"""A cross tree configured before the test packages were installed, as `make dist` leaves it on
a fresh machine, still builds the Wine test host once they are.

usage: test_host_build.py SOURCE_DIR TARGET
TARGET is a Windows target whose test host Wine runs: win32-x86 or win32-x86-64.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import test_dll

TARGETS = {
    "win32-x86": {"triple": "i686-w64-mingw32", "package": "g++-mingw-w64-i686"},
    "win32-x86-64": {"triple": "x86_64-w64-mingw32", "package": "g++-mingw-w64-x86-64"},
}
# Covers each program in $HIDDEN with /dev/null, which is not executable, in a mount namespace
# of its own: they are as good as uninstalled for the command, and for nothing else.
HIDE = 'for program in $HIDDEN; do mount --bind /dev/null "$program" || exit; done; exec "$@"'


class LateInstallTest(unittest.TestCase):
    def setUp(self):
        if shutil.which("unshare") is None:
            raise AssertionError("unshare is missing: apt-get install util-linux")
        self.compilers = []
        for tool in ("gcc", "g++"):
            program = shutil.which(f"{target['triple']}-{tool}")
            if program is None:
                raise AssertionError(f"{target['triple']}-{tool} is missing: apt-get install {target['package']}")
            self.compilers.append(program)
        scratch = tempfile.mkdtemp(prefix="late-install-")
        self.addCleanup(shutil.rmtree, scratch, True)
        self.tree = os.path.join(scratch, name)

    def without_compilers(self, *command):
        """Runs the command as if mingw-w64's compilers were not installed."""
        return subprocess.run(["unshare", "--map-root-user", "--mount", "sh", "-c", HIDE, "sh", *command],
                              env=dict(os.environ, HIDDEN=" ".join(self.compilers)),
                              capture_output=True, text=True, stdin=subprocess.DEVNULL)

    def test_the_test_host_builds_in_a_tree_configured_before_its_runtime_was_installed(self):
        hidden = self.without_compilers("sh", "-c", f"! command -v {target['triple']}-gcc")
        self.assertEqual(0, hidden.returncode, "the compilers are not hidden: " + hidden.stdout + hidden.stderr)

        configured = self.without_compilers("cmake", "--preset", name, "-B", self.tree, "-S", source)
        self.assertEqual(0, configured.returncode, configured.stderr)
        build = ["cmake", "--build", self.tree, "--target", "pixaron_host"]
        # Without the runtime the build names the package; it never lacks the target.
        refused = self.without_compilers(*build)
        self.assertNotEqual(0, refused.returncode)
        # CMake breaks its messages' lines.
        said = " ".join((refused.stdout + refused.stderr).split())
        self.assertIn(f"apt-get install {target['package']}", said)

        built = subprocess.run(build, capture_output=True, text=True, stdin=subprocess.DEVNULL)
        self.assertEqual(0, built.returncode, built.stdout + built.stderr)
        host = test_dll.PeFile(os.path.join(self.tree, "display-mode", "pixaron_host.exe"))
        self.assertEqual(test_dll.TARGETS[name]["machine"], host.machine)


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[2] not in TARGETS:
        raise SystemExit(f"usage: test_host_build.py SOURCE_DIR {'|'.join(TARGETS)}")
    source, name = sys.argv[1], sys.argv[2]
    target = TARGETS[name]
    unittest.main(argv=sys.argv[:1], verbosity=2)
