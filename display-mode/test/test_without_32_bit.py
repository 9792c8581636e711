"""Both Wine tests where 32-bit x86 programs cannot start, as on a kernel without its 32-bit
emulation: in a user namespace whose own binfmt_misc sends every 32-bit x86 program to an
interpreter that is no program either, so that starting one fails with ENOEXEC, as there.
The 32-bit test must report itself skipped, naming the cause and the fix; the 64-bit one pass
what differs there: its prefix, made without its 32-bit part, and a change of mode in it.

usage: test_without_32_bit.py TEST_WINE_PY DIST CROSS_BUILDS XORG_CONF
"""

import concurrent.futures
import errno
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

INSIDE = "--inside-the-namespace"
SKIPPED = 77
# Any 32-bit x86 ELF program or shared object: class 32, little-endian, type 2 or 3, machine 3.
I386_ELF = ("\\x7fELF\\x01\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\x03\\x00",
            "\\xff\\xff\\xff\\xff\\xff\\xfe\\xfe\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff")
BINFMT = "/proc/sys/fs/binfmt_misc"
PROGRAM32 = "/usr/lib/wine/wine"
# Every case runs on a kernel with 32-bit support; here one change of mode, beside the prefix.
ONE_CASE = "DisplayTest.test_a_supported_size_is_set_through_each_export_name"


def refuse_32_bit_programs(folder):
    """Registers this namespace's binfmt_misc entry for 32-bit x86 programs."""
    interpreter = os.path.join(folder, "no-program")
    with open(interpreter, "w") as text:
        text.write("not a program\n")
    os.chmod(interpreter, 0o755)
    subprocess.run(["mount", "-t", "binfmt_misc", "binfmt_misc", BINFMT], check=True)
    with open(os.path.join(BINFMT, "register"), "w") as register:
        register.write(f":i386-refused:M::{I386_ELF[0]}:{I386_ELF[1]}:{interpreter}:")


class WithoutThirtyTwoBitTest(unittest.TestCase):
    def test_wine(self):
        test_wine, dist, builds, xorg_conf = sys.argv[1:5]
        with self.assertRaises(OSError, msg="32-bit programs still start") as refused:
            subprocess.run([PROGRAM32, "--version"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=False)
        self.assertEqual(errno.ENOEXEC, refused.exception.errno)

        def run(target):
            return subprocess.run(
                [sys.executable, test_wine, target, f"{dist}/{target}/pixaron.dll",
                 f"{builds}/{target}/display-mode/pixaron_host.exe", xorg_conf, "--only", ONE_CASE],
                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)

        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            x86, x64 = pool.map(run, ["win32-x86", "win32-x86-64"])
        self.assertEqual(SKIPPED, x86.returncode, x86.stdout + x86.stderr)
        self.assertEqual(
            "Not run here: pixaron-wine-win32-x86: this kernel runs no 32-bit x86 program"
            f" ({PROGRAM32}: Exec format error), so 32-bit Wine cannot start. Boot it with"
            " ia32_emulation=on, or use a kernel with 32-bit support; pixaron-image-win32-x86"
            " still runs the DLL's bytes.\n", x86.stdout)
        self.assertEqual(0, x64.returncode, x64.stdout + x64.stderr)
        self.assertIn("Ran 1 cases", x64.stdout)
        print(x64.stdout, end="")


def main():
    if len(sys.argv) == 6 and sys.argv[5] == INSIDE:
        folder = tempfile.mkdtemp(prefix="without-32-bit-")
        try:
            refuse_32_bit_programs(folder)
            sys.argv = sys.argv[:5]
            unittest.main(argv=sys.argv[:1], verbosity=2)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    if len(sys.argv) != 5:
        raise SystemExit(__doc__)
    if shutil.which("unshare") is None:
        raise SystemExit("unshare is missing: apt-get install util-linux")
    probe = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "mount", "-t",
                            "binfmt_misc", "binfmt_misc", BINFMT], capture_output=True, text=True)
    if probe.returncode != 0:
        raise SystemExit("this test needs a user namespace with a binfmt_misc of its own"
                         " (unprivileged user namespaces, Linux 6.7 or later): " + probe.stderr)
    inside = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", sys.executable,
                             os.path.abspath(__file__), *sys.argv[1:], INSIDE])
    sys.exit(inside.returncode)


if __name__ == "__main__":
    main()
