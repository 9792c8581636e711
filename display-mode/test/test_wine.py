"""Runs pixaron.dll on Wine, a real Win32 and Win64, with an X display whose mode really changes.

usage: test_wine.py TARGET PIXARON_DLL PIXARON_HOST_EXE XORG_CONF
TARGET is win32-x86 or win32-x86-64; the test host is built for the same target.
"""

import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

PACKAGES = {
    "wine": "wine and wine32:i386 (dpkg --add-architecture i386 first)",
    "wineserver": "wine",
    "Xorg": "xserver-xorg-core and xserver-xorg-video-dummy",
    "xrandr": "x11-xserver-utils",
}
TARGETS = {
    # A 32-bit JVM may look the entry up by either name; a 64-bit one has only the plain name.
    "win32-x86": {"loader": "wine", "package": "wine32:i386", "prefix": "win32",
                  "forms": ("plain", "decorated")},
    "win32-x86-64": {"loader": "/usr/lib/wine/wine64", "package": "wine64", "prefix": "win64",
                     "forms": ("plain",)},
}
DISP_CHANGE_SUCCESSFUL = 0
DISP_CHANGE_RESTART = 1
DISP_CHANGE_BADMODE = -2
START = (1024, 768)


def report(width, height):
    """The first line of a call, as the Windows C runtime writes "\\n" to a pipe."""
    return f"Screen resolution, in pixels: {width} x {height}\r\n"


def changed(code):
    return f"Changed  {code}"


class Session:
    """An X server of its own on a free display, and a Wine prefix in a temporary folder."""

    def __init__(self, target, dll, host, xorg_conf):
        self.loader = target["loader"]
        for tool, package in dict(PACKAGES, **{self.loader: target["package"]}).items():
            if shutil.which(tool) is None:
                raise AssertionError(f"{tool} is missing: apt-get install {package}")
        self.folder = tempfile.mkdtemp(prefix="pixaron-wine-")
        for built in (dll, host):
            shutil.copy(built, self.folder)
        self.log = os.path.join(self.folder, "Xorg.log")
        empty = os.path.join(self.folder, "xorg.conf.d")
        os.mkdir(empty)
        # Xorg picks a free display itself and names it on the pipe once it is ready.
        ready, tell = os.pipe()
        self.xorg = subprocess.Popen(
            ["Xorg", "-displayfd", str(tell), "-config", os.path.abspath(xorg_conf),
             "-configdir", empty, "-noreset", "-nolisten", "tcp", "-logfile", self.log],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            pass_fds=(tell,))
        os.close(tell)
        self.env = dict(os.environ, WINEDEBUG="-all", WINEARCH=target["prefix"],
                        WINEPREFIX=os.path.join(self.folder, "prefix"),
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        self.env["DISPLAY"] = self.wait_for_display(ready)
        try:
            subprocess.run([self.loader, "wineboot", "--init"], env=self.env, check=True, timeout=300,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        except (subprocess.CalledProcessError, subprocess.TimeoutExpired):
            # tearDownModule does not run after a failed setUpModule: stop Xorg here.
            self.close()
            raise

    def wait_for_display(self, ready):
        """The display Xorg names on the pipe, once it serves it."""
        named = b""
        deadline = time.monotonic() + 30
        while not named.endswith(b"\n") and time.monotonic() < deadline:
            if not select.select([ready], [], [], 0.2)[0]:
                continue
            chunk = os.read(ready, 16)
            if not chunk:
                break
            named += chunk
        os.close(ready)
        if named.endswith(b"\n"):
            return ":" + named.decode().strip()
        tail = ""
        if os.path.exists(self.log):
            with open(self.log, errors="replace") as log:
                tail = log.read()[-2000:]
        self.close()
        raise AssertionError(f"Xorg with the dummy driver did not start:\n{tail}")

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True, timeout=60)
        self.xorg.terminate()
        try:
            self.xorg.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.xorg.kill()
            self.xorg.wait()
        shutil.rmtree(self.folder, ignore_errors=True)

    def host(self, *args):
        """Runs the test host; returns its exit code, its stdout bytes as text, and its stderr."""
        run = subprocess.run([self.loader, "pixaron_host.exe", *map(str, args)], cwd=self.folder,
                             env=self.env, capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
        return run.returncode, run.stdout.decode("latin-1"), run.stderr.decode("latin-1")

    def mode(self):
        """The mode as Wine reports it, which must be the X server's too."""
        code, out, err = self.host("mode")
        if code != 0:
            raise AssertionError(f"the test host cannot read Wine's mode: {err}")
        width, height = map(int, out.split())
        screen = subprocess.run(["xrandr"], env=self.env, capture_output=True, text=True, check=True)
        shown = tuple(map(int, re.search(r"current (\d+) x (\d+)", screen.stdout).groups()))
        if shown != (width, height):
            raise AssertionError(f"Wine reports {width} x {height}, the X server {shown[0]} x {shown[1]}")
        return width, height

    def set_mode(self, width, height):
        """Sets the mode while Wine is down, and returns once a fresh Wine reports it. A running
        Wine takes in a change made behind its back only later, and may still act on news of
        earlier changes: a fresh one starts from what the X server has."""
        for stop in (["wineserver", "-k"], ["wineserver", "-w"]):
            subprocess.run(stop, env=self.env, capture_output=True, timeout=60)
        subprocess.run(["xrandr", "-s", f"{width}x{height}"], env=self.env, check=True)
        deadline = time.monotonic() + 60
        while True:
            try:
                seen = self.mode()
                if seen == (width, height):
                    return
            except AssertionError as disagreeing:
                seen = disagreeing
            if time.monotonic() > deadline:
                raise AssertionError(f"Wine does not report {width} x {height}: {seen}")
            time.sleep(0.5)


session = None
target = {}


def setUpModule():
    global session
    session = Session(target, *sys.argv[2:5])


def tearDownModule():
    session.close()


class DisplayTest(unittest.TestCase):
    """The entry on the real platform, called as a JVM calls it."""

    def setUp(self):
        session.set_mode(*START)
        self.assertEqual(START, session.mode())

    def call(self, form, *sizes):
        code, out, err = session.host("call", form, *sizes)
        self.assertEqual(0, code, err)
        return out

    def test_a_supported_size_is_set_through_each_export_name(self):
        for form in target["forms"]:
            with self.subTest(form):
                session.set_mode(*START)
                self.assertEqual(report(*START) + changed(DISP_CHANGE_SUCCESSFUL),
                                 self.call(form, 800, 600))
                self.assertEqual((800, 600), session.mode())

    def test_an_unsupported_size_is_refused_and_the_mode_stays(self):
        self.assertEqual(report(*START) + changed(DISP_CHANGE_BADMODE), self.call("plain", 1234, 567))
        self.assertEqual(START, session.mode())

    def test_the_current_size_is_still_requested(self):
        self.assertEqual(report(*START) + changed(DISP_CHANGE_SUCCESSFUL), self.call("plain", *START))
        self.assertEqual(START, session.mode())

    def test_zero_and_negative_sizes_go_to_the_platform_as_they_are(self):
        # Wine reads a zero width and height as "keep the current ones".
        self.assertEqual(report(*START) + changed(DISP_CHANGE_SUCCESSFUL), self.call("plain", 0, 0))
        self.assertEqual(report(*START) + changed(DISP_CHANGE_BADMODE), self.call("plain", -1, -600))
        self.assertEqual(START, session.mode())

    def test_each_call_reports_the_mode_then_in_force(self):
        out = self.call("plain", 800, 600, 1280, 1024)
        self.assertEqual(report(*START) + changed(DISP_CHANGE_SUCCESSFUL)
                         + report(800, 600) + changed(DISP_CHANGE_SUCCESSFUL), out)
        self.assertEqual((1280, 1024), session.mode())


class RequestTest(unittest.TestCase):
    """The entry on a platform of the test host's own, which checks every argument it gets."""

    CASES = [
        # scenario, width, height, what the change returns, the mode the first line shows
        ("normal", 800, 600, DISP_CHANGE_SUCCESSFUL, START),
        ("normal", 0, 0, DISP_CHANGE_RESTART, START),
        ("normal", -1, -2147483648, DISP_CHANGE_BADMODE, START),
        ("no-user32", 800, 600, DISP_CHANGE_SUCCESSFUL, (0, 0)),
        ("no-query", 800, 600, DISP_CHANGE_SUCCESSFUL, (0, 0)),
    ]

    def test_requests_exactly_width_and_height(self):
        for scenario, width, height, result, shown in self.CASES:
            with self.subTest(scenario=scenario, width=width, height=height):
                code, out, err = session.host("record", scenario, width, height, result)
                self.assertEqual(0, code, err)
                self.assertEqual(report(*shown) + changed(result), out)


if __name__ == "__main__":
    if len(sys.argv) != 5 or sys.argv[1] not in TARGETS:
        raise SystemExit(f"usage: test_wine.py {'|'.join(TARGETS)} PIXARON_DLL PIXARON_HOST_EXE XORG_CONF")
    target = TARGETS[sys.argv[1]]
    unittest.main(argv=sys.argv[:1], verbosity=2)
