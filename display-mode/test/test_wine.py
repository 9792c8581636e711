"""Runs pixaron.dll on Wine, a real Win32 and Win64, with an X display whose mode really changes.

usage: test_wine.py TARGET PIXARON_DLL PIXARON_HOST_EXE XORG_CONF [WINE_ROOT] [--wrappers]
                   [--unprivileged] [--only CLASS.CASE ...] [--signed SIGNED_DLL]
                   [--keep-prefix FOLDER]
TARGET is win32-x86, win32-x86-64 or win32-aarch64; the test host is built for the same target.
The ARM64 DLL runs on Debian's arm64 Wine under qemu's user-mode emulation: WINE_ROOT is the
root file system, holding that Wine and what it loads, that tools/wine-arm64 packed.
--wrappers runs it the way of a kernel whose user namespaces get no binfmt_misc of their own.
--unprivileged runs the test as the user nobody where root starts it, as a normal user runs it:
a user whose namespace maps no other user than its own.
--only runs the named cases alone, such as DisplayTest.test_the_current_size_is_still_requested.
--signed also runs a vendor's signed copy of the DLL, in one case: a change of mode and the cookie.
--keep-prefix keeps the emulated Wine's prefix in FOLDER, packed, and a later run of the same Wine
by the same script unpacks it rather than make it again.

Where the kernel runs no 32-bit x86 program, 32-bit Wine cannot start: the win32-x86 test then
prints why, and what to do, on one line that begins with "Not run here:", and exits with 77,
which ctest reports as skipped.
"""

import concurrent.futures
import errno
import hashlib
import io
import os
import pwd
import re
import select
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import threading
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
    # The DLL ships the default stack cookie of its width, which the loader replaces; a 64-bit
    # cookie keeps its top 16 bits clear.
    "win32-x86": {"loader": "wine", "package": "wine32:i386", "prefix": "win32",
                  "forms": ("plain", "decorated"), "program32": "/usr/lib/wine/wine",
                  "cookie": (0xBB40E64E, 0xFFFFFFFF)},
    # The one target that checks the sessions' isolation, the test's own doing, which is the
    # same for every Wine.
    "win32-x86-64": {"loader": "/usr/lib/wine/wine64", "package": "wine64", "prefix": "win64",
                     "forms": ("plain",), "cookie": (0x00002B992DDFA232, 0x0000FFFFFFFFFFFF),
                     "isolation": True},
    # Loader and server are inside WINE_ROOT; qemu runs every arm64 program of it.
    "win32-aarch64": {"loader": "usr/lib/wine/wine64", "server": "usr/lib/wine/wineserver64",
                      "prefix": "win64",
                      "forms": ("plain",), "cookie": (0x00002B992DDFA232, 0x0000FFFFFFFFFFFF),
                      "qemu": "qemu-aarch64-static", "qemu_package": "qemu-user-static",
                      "libraries": "/usr/lib/aarch64-linux-gnu",
                      # What the kernel reads to hand an arm64 ELF program to qemu (binfmt_misc).
                      "elf": (r"\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00",
                              r"\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff")},
}
# The services that Wine starts with every session and that no case needs, each a process of
# its own (under emulation, seconds of work): they start only when a program asks for them.
# Wine 9 and later load MountMgr at boot, as a driver of the system itself: such a service stays.
ON_DEMAND = ("Eventlog", "MountMgr", "NDIS", "nsiproxy", "PlugPlay")
AUTO_START, DEMAND_START = '"Start"=dword:00000002', '"Start"=dword:00000003'
BOOT_START = '"Start"=dword:00000000'
# Where the prefix's registry keeps the services: Wine 8 writes the current set, later ones the
# first set, which the current one links to.
SERVICES_KEYS = ("System\\\\CurrentControlSet\\\\Services", "System\\\\ControlSet001\\\\Services")
# The exit code that ctest reads as "skipped" (SKIP_RETURN_CODE).
SKIPPED = 77
NOT_RUN = "Not run here:"
# Now and then Wine 8 cannot start a process at all, by chance: Debian's Wine has no preloader,
# so its 64-bit loader, a program at the fixed address 0x7d000000, gets its C heap where the
# kernel puts the program's break, anywhere in the 1 GiB above it; about one start in 3000, the
# heap covers 0x7ffe0000, where Windows keeps its shared user data, and Wine ends the process
# with exactly this line. That program never ran, so it is started again, counted and said,
# twice at most.
WINE_START_FAILED = ("err:virtual:virtual_alloc_first_teb wine: failed to map the shared user"
                     " data: c0000018")
STARTS = 3


class Restarts:
    """The starts that met the shared user data's address taken, across the run's threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.count = 0

    def again(self, what, exit_code, output, errors, attempt):
        """Whether to start a program again that Wine ended before it ran (exit_code None: still
        running). Fails past the last start."""
        if exit_code in (None, 0) or output or WINE_START_FAILED not in errors.splitlines():
            return False
        if attempt + 1 >= STARTS:
            raise AssertionError(f"Wine could not start {what} in {STARTS} starts:"
                                 f" {WINE_START_FAILED}")
        with self.lock:
            self.count += 1
        print(f"Wine started {what} again: its heap held the shared user data's address",
              flush=True)
        return True


RESTARTS = Restarts()

# Now and then, with the machine's cores busy, Wine 10 fails to read the display configuration
# again after a change of mode, in the process that made it, and says so with this line (after
# "Failed to find gpu with path" and "Failed to read display config.", each after the thread's
# id). The change took effect,
# but that process then finds no mode (EnumDisplaySettingsA fails) and takes no change
# (DISP_CHANGE_BADPARAM); a fresh process reads the display afresh. A case that failed with
# this line in the stderr of one of its runs is started again in a fresh session, twice at most.
DISPLAY_CACHE_LOST = ("err:system:display_mode_changed Failed to update display cache after mode"
                      " change.")
# A line of Wine's debug channels: Wine 10 begins each with the thread's id, as "0104:".
WINE_LINE = re.compile(r"(?:[0-9a-f]{4}:)?(.*)")
CASE_STARTS = 3


def lost_display_cache(errors):
    """Whether a run's stderr says that its Wine lost the display cache."""
    return any(WINE_LINE.fullmatch(line).group(1) == DISPLAY_CACHE_LOST
               for line in errors.splitlines())


class CacheLosses:
    """The cases started again after their Wine lost its display cache, across the run's threads."""

    def __init__(self, say=lambda line: print(line, flush=True)):
        self.lock = threading.Lock()
        self.count = 0
        self.say = say

    def again(self, what, failed, lost, attempt):
        """Whether to start again a case that failed, given the runs of it whose stderr held
        DISPLAY_CACHE_LOST; says why, and past the last start why not."""
        if not failed or not lost:
            return False
        if attempt + 1 >= CASE_STARTS:
            self.say(f"Wine lost its display cache in each of {CASE_STARTS} starts of {what}"
                     f" (last in: {lost[-1]}): its failure stands")
            return False
        with self.lock:
            self.count += 1
        self.say(f"{what} starts again in a fresh session: Wine lost its display cache after a"
                 f" change of mode (in: {', '.join(lost)})")
        return True


CACHE_LOSSES = CacheLosses()

DISP_CHANGE_SUCCESSFUL = 0
DISP_CHANGE_RESTART = 1
DISP_CHANGE_BADMODE = -2
START = (1024, 768)


def report(width, height):
    """The first line of a call, as the Windows C runtime writes "\\n" to a pipe."""
    return f"Screen resolution, in pixels: {width} x {height}\r\n"


def changed(code):
    return f"Changed  {code}"


class Display:
    """An X server of its own, with the dummy driver, on a display it picks itself."""

    def __init__(self, folder, xorg_conf):
        self.log = os.path.join(folder, "Xorg.log")
        empty = os.path.join(folder, "xorg.conf.d")
        os.mkdir(empty)
        # Xorg picks a free display itself and names it on the pipe once it is ready.
        ready, tell = os.pipe()
        self.xorg = subprocess.Popen(
            ["Xorg", "-displayfd", str(tell), "-config", os.path.abspath(xorg_conf),
             "-configdir", empty, "-noreset", "-nolisten", "tcp", "-logfile", self.log],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            pass_fds=(tell,))
        os.close(tell)
        self.name = self.wait_for_display(ready)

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
        self.xorg.terminate()
        try:
            self.xorg.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.xorg.kill()
            self.xorg.wait()


# Unpacks the zstd tar on stdin into a new folder "$1", its files owned by whoever unpacks it.
EXTRACT = 'mkdir "$1" && zstd -dcq | tar -x --no-same-owner -C "$1"'
# The user that a root run of --unprivileged becomes, and its Python: root's own may lie in a
# folder that user cannot read.
UNPRIVILEGED = "nobody"
UNPRIVILEGED_PYTHON = "/usr/bin/python3"


class Emulation:
    """How qemu's user-mode emulation runs a Wine of another architecture. Its root file system,
    which tools/wine-arm64 packs, is unpacked into the namespace's tmpfs. Where the kernel gives
    a user namespace a binfmt_misc of its own (Linux 6.7 and later), the namespace's hands qemu
    every arm64 program that Wine starts. Elsewhere wrapper scripts do, in the root's
    usr/lib/wine-wrappers, beside the root's libraries, where Wine's loader looks for them: the
    loader runs from there under qemu, and starts again, and starts each new process, through
    its preloader and its server there by name, which are wrappers too. Either way the
    machine's own arm64 libraries (of its arm64 JDK) are covered, so that qemu takes only the
    root's."""

    WRAPPERS = "usr/lib/wine-wrappers"

    def __init__(self, target, packed):
        self.qemu = shutil.which(target["qemu"])
        if self.qemu is None:
            raise AssertionError(f"{target['qemu']} is missing: apt-get install {target['qemu_package']}")
        if shutil.which("zstd") is None:
            raise AssertionError("zstd is missing: apt-get install zstd")
        if not os.path.isfile(packed):
            raise AssertionError(f"{packed} is missing: make it with tools/wine-arm64")
        self.target = target
        self.packed = packed
        self.root = None
        self.wrappers = False

    def setup(self):
        """Shell commands that set the emulation up as the namespace is made."""
        made = f'mount -t tmpfs -o mode=0755 tmpfs {self.target["libraries"]} && '
        if self.wrappers:
            return made
        magic, mask = self.target["elf"]
        # F: the kernel opens qemu now, so it runs whatever root a program sees.
        return (made + 'mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc && printf "%s"'
                f' ":arm64:M::{magic}:{mask}:{self.qemu}:F" > /proc/sys/fs/binfmt_misc/register && ')

    def unpack(self, namespace):
        """Unpacks the root into the namespace's folder, with what runs it there. The pack is
        read outside: the namespace has a /tmp of its own. The namespace maps no user but its
        root, so the files become its root's, whoever packed them."""
        self.root = os.path.join(namespace.folder, "root")
        # Wine's loader starts its server through the wineserver script beside it, which names
        # the server by its installed path.
        script = (EXTRACT + ' && sed -i'
                  f' "s|^wineserver64=.*|wineserver64=$1/{self.target["server"]}|"'
                  ' "$1/usr/lib/wine/wineserver"')
        for program in (self.target["loader"], self.target["server"]):
            script += (f' && {{ test -x "$1/{program}" || {{ echo "it holds no {program}: make it'
                       ' again with tools/wine-arm64" >&2; exit 1; }; }')
        if self.wrappers:
            wrappers = os.path.join(self.root, self.WRAPPERS)
            run = f'exec {self.qemu} -L {self.root}'
            scripts = {
                "wine64": f'{run} {wrappers}/wine64.elf "$@"',
                # The preloader is handed the loader to start, and its arguments.
                "wine-preloader": f'{run} "$@"',
                "wineserver": f'{run} {self.program(self.target["server"], real=True)} "$@"',
            }
            script += (f' && mkdir -p {wrappers} && cp'
                       f' {self.program(self.target["loader"], real=True)} {wrappers}/wine64.elf')
            for name, line in scripts.items():
                script += (f" && printf '#!/bin/sh\\n%s\\n' '{line}' > {wrappers}/{name}"
                           f" && chmod 755 {wrappers}/{name}")
        with open(self.packed, "rb") as packed:
            unpacked = subprocess.run(namespace.command("sh", "-c", script, "unpack", self.root),
                                      stdin=packed, capture_output=True, timeout=300)
        if unpacked.returncode != 0:
            raise AssertionError(f"cannot unpack {self.packed} into the namespace: "
                                 + unpacked.stderr.decode(errors="replace"))

    def program(self, program, real=False):
        """What to start for one of the root's programs."""
        if self.wrappers and not real:
            name = "wineserver" if program == self.target["server"] else os.path.basename(program)
            return os.path.join(self.root, self.WRAPPERS, name)
        return os.path.join(self.root, program)

    def env(self):
        # qemu finds the programs' libraries in the root, and Wine its own server.
        return {"QEMU_LD_PREFIX": self.root, "WINESERVER": self.program(self.target["server"])}


class Namespace:
    """A user and mount namespace of the test's own, in which every Wine process runs. Its
    tmpfs holds the prefix that Wine makes once and each case's overlay of it, so that a case
    starts at once, writes neither to the disk nor to the shared prefix, and sees no other
    case's writes. Its /tmp, where wineservers keep their sockets by user, is its own too: no
    other Wine of the machine meets ours, whatever user it runs as. The mounts go with the
    namespace, however the test ends."""

    def __init__(self, emulation=None):
        """emulation, for a Wine of another architecture: how qemu runs its programs."""
        if shutil.which("unshare") is None or shutil.which("nsenter") is None:
            raise AssertionError("unshare and nsenter are missing: apt-get install util-linux")
        self.emulation = emulation
        self.folder = tempfile.mkdtemp(prefix="pixaron-wine-")
        if any(c in self.folder for c in ",:\\"):
            shutil.rmtree(self.folder)
            raise AssertionError(f"{self.folder}: overlay options cannot name a folder with a comma,"
                                 " colon or backslash; set TMPDIR to another folder")
        self.errors = tempfile.TemporaryFile()
        setup = emulation.setup() if emulation else ""
        self.keeper = subprocess.Popen(
            ["unshare", "--user", "--map-root-user", "--mount", "--propagation", "private",
             "sh", "-c", 'mount -t tmpfs -o mode=1777 tmpfs /tmp && mkdir -p "$1" &&'
             ' mount -t tmpfs -o mode=0700 tmpfs "$1" && ' + setup +
             'echo ready && exec cat >/dev/null', "namespace", self.folder],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errors)
        ready = self.keeper.stdout.readline()
        self.keeper.stdout.close()
        if ready != b"ready\n":
            self.errors.seek(0)
            why = self.errors.read().decode(errors="replace")
            self.close()
            raise AssertionError("cannot make a user and mount namespace for Wine (unprivileged"
                                 " user namespaces, and overlay mounts in them, Linux 5.11 or"
                                 " later" + (", and a binfmt_misc of its own for qemu, Linux 6.7"
                                 " or later" if emulation else "") + "): " + why)
        if emulation is not None:
            try:
                emulation.unpack(self)
            except BaseException:
                self.close()
                raise

    def command(self, *args, cwd="/"):
        """The command line that runs args inside the namespace, in its folder cwd (which
        nsenter's own --wd would look for outside)."""
        return ["nsenter", f"--target={self.keeper.pid}", "--user", "--mount",
                "--preserve-credentials", "--", "sh", "-c", 'cd "$1" && shift && exec "$@"',
                "in", cwd, *args]

    def run(self, *args, cwd="/", timeout=120, **kwargs):
        return subprocess.run(self.command(*args, cwd=cwd), stdin=subprocess.DEVNULL,
                              timeout=timeout, **kwargs)

    def put(self, source, folder):
        """Copies a file of the machine into a folder inside the namespace, which sees another /tmp."""
        with open(source, "rb") as bytes_:
            self.write(os.path.join(folder, os.path.basename(source)), bytes_.read())

    def read(self, path):
        return self.run("cat", path, stdout=subprocess.PIPE, check=True).stdout

    def write(self, path, data):
        subprocess.run(self.command("sh", "-c", 'cat > "$1"', "write", path), input=data,
                       check=True, timeout=120)

    def holds(self, path, text=None):
        """Whether the file is there inside the namespace, and holds the text if one is given."""
        check = ["test", "-e", path] if text is None else ["grep", "-qF", text, path]
        return self.run(*check, stderr=subprocess.DEVNULL).returncode == 0

    def close(self):
        self.keeper.stdin.close()
        self.keeper.wait(timeout=60)
        self.errors.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def keep_packed(folder, name, write):
    """Puts the file that write(file) writes into the folder under the name, at once, in place
    of any other of the same stem, the name before its last "-"."""
    os.makedirs(folder, exist_ok=True)
    with tempfile.NamedTemporaryFile(dir=folder, prefix=".kept-", delete=False) as kept:
        try:
            write(kept)
        except BaseException:
            os.unlink(kept.name)
            raise
    os.chmod(kept.name, 0o644)
    os.replace(kept.name, os.path.join(folder, name))
    stem = name.rsplit("-", 1)[0]
    for other in os.listdir(folder):
        if other.rsplit("-", 1)[0] == stem and other != name:
            os.unlink(os.path.join(folder, other))


class KeptPrefix:
    """Where an emulated Wine's prefix is kept between runs (--keep-prefix FOLDER): a file named
    for what makes the prefix, this script and the Wine root, and how qemu runs it. Making it
    takes 8 s of CPU time under emulation, unpacking it a tenth of a second; a change to any
    of them makes it afresh."""

    def __init__(self, folder, target_name, emulation):
        digest = hashlib.sha256(b"wrappers" if emulation.wrappers else b"binfmt_misc")
        for path in (__file__, emulation.packed):
            with open(path, "rb") as read:
                for chunk in iter(lambda: read.read(1 << 20), b""):
                    digest.update(chunk)
        self.folder = folder
        self.name = f"prefix-{target_name}-{digest.hexdigest()[:16]}.tar.zst"
        self.path = os.path.join(folder, self.name)


class Prefix:
    """A Wine prefix made once in the namespace, which each session overlays; or, where one is
    kept, unpacked."""

    def __init__(self, namespace, target, xorg_conf, kept=None):
        emulation = namespace.emulation
        self.loader = emulation.program(target["loader"]) if emulation else target["loader"]
        self.server = emulation.program(target["server"]) if emulation else "wineserver"
        self.extra_env = emulation.env() if emulation else {}
        # What the machine must have; an emulated Wine is the namespace's.
        wanted = dict(PACKAGES, **({} if emulation else {self.loader: target["package"]}))
        for tool, package in wanted.items():
            if shutil.which(tool) is None:
                raise AssertionError(f"{tool} is missing: apt-get install {package}")
        self.namespace = namespace
        self.arch = target["prefix"]
        self.xorg_conf = xorg_conf
        self.path = os.path.join(namespace.folder, "prefix")
        if kept is not None and os.path.isfile(kept.path):
            self.unpack(kept.path)
            return
        self.make_afresh()
        if kept is not None:
            keep_packed(kept.folder, kept.name, self.pack)

    def make_afresh(self):
        namespace = self.namespace
        self.folder = tempfile.mkdtemp(prefix="pixaron-prefix-")
        display = Display(self.folder, self.xorg_conf)
        env = self.env(self.path, display.name)
        try:
            for attempt in range(STARTS):
                command, made, said = self.make(env)
                if not RESTARTS.again("wineboot --init", made.returncode, "", said, attempt):
                    break
                # What the ended start left of the prefix goes with it.
                namespace.run("sh", "-c", '"$1" -k; rm -rf "$2"', "again", self.server, self.path,
                              env=env, timeout=60)
            if made.returncode != 0:
                raise AssertionError(f"{' '.join(command)} failed with {made.returncode}:\n"
                                     + said[-3000:])
            self.start_on_demand(ON_DEMAND)
        finally:
            display.close()
            shutil.rmtree(self.folder, ignore_errors=True)

    def unpack(self, path):
        # Read outside: the namespace has a /tmp of its own.
        with open(path, "rb") as packed:
            unpacked = subprocess.run(self.namespace.command("sh", "-c", EXTRACT, "unpack", self.path),
                                      stdin=packed, capture_output=True, timeout=120)
        if unpacked.returncode != 0:
            raise AssertionError(f"cannot unpack the kept prefix {path} (remove it, and the next run"
                                 " makes one afresh): " + unpacked.stderr.decode(errors="replace"))

    def pack(self, into):
        packed = subprocess.run(self.namespace.command("tar", "--zstd", "-C", self.path, "-cf", "-", "."),
                                stdin=subprocess.DEVNULL, stdout=into, stderr=subprocess.PIPE,
                                timeout=120)
        if packed.returncode != 0:
            raise AssertionError(f"cannot pack the prefix {self.path}: "
                                 + packed.stderr.decode(errors="replace"))

    def make(self, env):
        """Makes the prefix and waits for its Wine to end; returns the first command that
        failed, or the last, how it ended and its stderr."""
        for command, timeout in (([self.loader, "wineboot", "--init"], 300),
                                 ([self.server, "-w"], 60)):
            # Into a file, not a pipe: Wine's own processes, which outlive it, inherit it.
            with tempfile.TemporaryFile() as errors:
                made = run_within(" ".join(command), self.path, lambda limit: self.namespace.run(
                    *command, env=env, timeout=limit, stdout=subprocess.DEVNULL,
                    stderr=errors), timeout)
                errors.seek(0)
                said = errors.read().decode(errors="replace")
            if made.returncode != 0:
                break
        return command, made, said

    def start_on_demand(self, services):
        """Has the prefix's Wine start these services only when a program asks for one."""
        registry = os.path.join(self.path, "system.reg")
        blocks = self.namespace.read(registry).decode().split("\n\n")
        for service in services:
            keys = [f"[{services_key}\\\\{service}]" for services_key in SERVICES_KEYS]
            found = [at for at, block in enumerate(blocks) if block.startswith(tuple(keys))]
            if len(found) == 1 and BOOT_START in blocks[found[0]]:
                continue
            if len(found) != 1 or AUTO_START not in blocks[found[0]]:
                raise AssertionError(f"{registry} does not start {service} with Wine")
            blocks[found[0]] = blocks[found[0]].replace(AUTO_START, DEMAND_START)
        self.namespace.write(registry, "\n\n".join(blocks).encode())

    def env(self, prefix, display):
        # Wine's error channel names what failed, on the stderr that a failure prints. No Mono,
        # no Gecko, and no menu builder, which each session's Wine starts to write the desktop's
        # menus and file types (under emulation, half a second each time).
        env = dict(os.environ, WINEDEBUG="-all,err+all", WINEARCH=self.arch, WINEPREFIX=prefix,
                   WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d", DISPLAY=display)
        env.update(self.extra_env)
        return env


def wine_processes(prefix):
    """The processes that run Wine in the given prefix, one line each, with their kernel stacks
    where the kernel shows them."""
    marker = b"\0WINEPREFIX=" + prefix.encode() + b"\0"
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as environ:
                if marker not in b"\0" + environ.read() + b"\0":
                    continue
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                command = cmdline.read().replace(b"\0", b" ").decode(errors="replace").strip()
            with open(f"/proc/{pid}/stat") as stat:
                state = stat.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue  # gone meanwhile, or not ours
        found.append(f"  {pid} {state} {command}")
        try:
            with open(f"/proc/{pid}/stack") as stack:
                found.extend(f"      {frame.strip()}" for frame in stack if frame.strip())
        except OSError:
            pass  # only root reads kernel stacks
    return "\n".join(found) or "  none"


def run_within(what, prefix, run, timeout):
    """run(timeout) for a step of a Wine session; one that does not end within the timeout
    fails, naming the step and the processes of its Wine."""
    try:
        return run(timeout)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"{what} did not end within {timeout} s; the Wine processes of"
                             f" {prefix} then:\n{wine_processes(prefix)}") from None


class Session:
    """An X server, overlay of the Wine prefix and wineserver of a case's own, so that no case
    ever sees another's mode or writes, and cases run side by side; or of a group of cases that
    take turns in it (in_shared_session). A program of the session keeps its Wine up between
    runs, so that no run starts inside a Wine that is winding down."""

    def __init__(self, prefix, dll, host):
        self.loader = prefix.loader
        self.server = prefix.server
        self.namespace = prefix.namespace
        # The X server's log on the machine; all of Wine's in the namespace's tmpfs: the
        # programs, the case's writes and its view of the prefix.
        self.folder = tempfile.mkdtemp(prefix="pixaron-case-")
        self.layer = os.path.join(self.namespace.folder, os.path.basename(self.folder))
        self.prefix = os.path.join(self.layer, "prefix")
        self.host_program = host
        # Where, below the session's folder, the test host loads each DLL (load_from).
        self.folders = {dll: "."}
        self.holder = None
        self.fresh = False
        # The runs since the case began whose stderr held DISPLAY_CACHE_LOST.
        self.cache_lost_in = []
        # The mode that Wine and the X server last both reported, with no program run since.
        self.known = None
        self.display = None
        try:
            self.namespace.run(
                "sh", "-c", 'mkdir "$1" "$1/upper" "$1/work" "$3" && mount -t overlay overlay -o'
                ' "lowerdir=$2,upperdir=$1/upper,workdir=$1/work,userxattr" "$3"',
                "overlay", self.layer, prefix.path, self.prefix, check=True)
            for built in (dll, host):
                self.namespace.put(built, self.layer)
            self.display = Display(self.folder, prefix.xorg_conf)
            self.env = prefix.env(self.prefix, self.display.name)
            self.start_wine()
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.display is not None:
            self.stop_wine()
            self.display.close()
        self.namespace.run("sh", "-c", 'umount "$1"; rm -rf "$2"', "cleanup", self.prefix,
                           self.layer)
        shutil.rmtree(self.folder, ignore_errors=True)

    def start_wine(self):
        """Starts the case's Wine, and returns once a program of it runs."""
        for attempt in range(STARTS):
            # Its output into a file, not a pipe: Wine's own processes, which it starts, inherit it.
            self.holder_output = tempfile.TemporaryFile()
            self.holder = subprocess.Popen(
                self.namespace.command(self.loader, "pixaron_host.exe", "hold", cwd=self.layer),
                env=self.env, stdin=subprocess.PIPE, stdout=self.holder_output,
                stderr=subprocess.STDOUT)
            deadline = time.monotonic() + 120
            while self.holder.poll() is None and time.monotonic() < deadline:
                self.holder_output.seek(0)
                if b"holding" in (line.strip() for line in self.holder_output.read().splitlines()):
                    self.fresh = True
                    return
                time.sleep(0.05)
            self.holder_output.seek(0)
            said = self.holder_output.read().decode("latin-1")
            # Its stderr goes into the same file: "holding" is all it writes of its own.
            if not RESTARTS.again("the holding program", self.holder.poll(), "", said, attempt):
                break
            self.stop_wine()
        raise AssertionError(f"Wine did not start the case's first program: {said}")

    def stop_wine(self, graceful=False):
        """Stops the case's Wine; a graceful stop lets it end by itself, saving its registry."""
        self.fresh = False
        self.known = None
        if self.holder is not None:
            self.holder.stdin.close()
            run_within("the holding program", self.prefix, lambda limit: self.holder.wait(limit), 60)
            self.holder_output.close()
            self.holder = None
        for stop in ([] if graceful else [[self.server, "-k"]]) + [[self.server, "-w"]]:
            run_within(" ".join(stop), self.prefix, lambda limit: self.namespace.run(
                *stop, env=self.env, timeout=limit, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL), 60)

    def wine(self, *args, folder="."):
        """Runs a program in the case's Wine, in a folder below the session's; returns its exit
        code, its stdout bytes as text, and its stderr."""
        self.fresh = False
        self.known = None
        for attempt in range(STARTS):
            # Into files, not pipes: Wine's own processes, which outlive the program, inherit them.
            with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
                run = run_within(" ".join(map(str, args)), self.prefix, lambda limit: subprocess.run(
                    self.namespace.command(self.loader, *map(str, args),
                                           cwd=os.path.normpath(os.path.join(self.layer, folder))),
                    env=self.env, stdout=out, stderr=err, timeout=limit, stdin=subprocess.DEVNULL),
                    120)
                if run.returncode < 0:
                    processes = wine_processes(self.prefix)
                out.seek(0)
                err.seek(0)
                output, errors = out.read().decode("latin-1"), err.read().decode("latin-1")
            if not RESTARTS.again(" ".join(map(str, args)), run.returncode, output, errors, attempt):
                break
        if lost_display_cache(errors):
            self.cache_lost_in.append(" ".join(map(str, args)))
        if run.returncode < 0:
            raise AssertionError(
                f"{' '.join(map(str, args))} was ended by {signal.Signals(-run.returncode).name};"
                f" the case's Wine processes then:\n{processes}\nits stderr:\n{errors}")
        return run.returncode, output, errors

    def load_from(self, dll):
        """The folder below the session's where a copy of the test host loads dll, made as
        first asked; the session's own DLL is in the session's folder. The host runs in the
        folder it is in, so no other copy is on the DLL's search path."""
        if dll not in self.folders:
            folder = f"dll-{len(self.folders)}"
            self.namespace.run("mkdir", os.path.join(self.layer, folder), check=True)
            for built in (dll, self.host_program):
                self.namespace.put(built, os.path.join(self.layer, folder))
            self.folders[dll] = folder
        return self.folders[dll]

    def host(self, *args, dll=None):
        """Runs the test host, on the session's DLL or on dll; returns its exit code, its stdout
        bytes as text, and its stderr."""
        return self.wine("pixaron_host.exe", *args,
                         folder="." if dll is None else self.load_from(dll))

    def mode(self):
        """The mode as Wine reports it, which must be the X server's too."""
        code, out, err = self.host("mode")
        if code != 0:
            raise AssertionError(f"the test host cannot read Wine's mode: {err}")
        width, height = map(int, out.split())
        shown = self.screen()
        if shown != (width, height):
            raise AssertionError(f"Wine reports {width} x {height}, the X server {shown[0]} x {shown[1]};"
                                 f" its stderr:\n{err}")
        self.known = width, height
        return width, height

    def screen(self):
        """The mode as the X server has it."""
        screen = subprocess.run(["xrandr"], env=self.env, capture_output=True, text=True, check=True,
                                timeout=60)
        return tuple(map(int, re.search(r"current (\d+) x (\d+)", screen.stdout).groups()))

    def set_mode(self, width, height):
        """Sets the mode, and returns once Wine and the X server report it. A fresh Wine that
        has run no program yet is left as it is where the X server has the mode already (the
        case's first call reports Wine's), and so is a Wine that reports the mode already, or
        whose last run did (known). Where the two agree on another mode, Wine's own change sets
        it, as the DLL's does. Where they disagree, the mode is set while Wine is down, and a
        fresh Wine takes it: a running Wine takes in a change made behind its back only later,
        and may still act on news of earlier changes; a fresh one starts from what the X server
        has."""
        if self.fresh and self.screen() == (width, height):
            return
        agreed = self.known
        if agreed is None:
            try:
                agreed = self.mode()
            except AssertionError:
                pass
        if agreed == (width, height):
            return
        if agreed is not None:
            code, out, err = self.host("set", width, height)
            if code != 0:
                raise AssertionError(f"Wine does not set {width} x {height}: {err}")
        else:
            self.stop_wine()
            subprocess.run(["xrandr", "-s", f"{width}x{height}"], env=self.env, check=True,
                           timeout=60)
            self.start_wine()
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


prefix = None
target = {}


def in_shared_session(group):
    """Marks a case that writes nothing to its session's prefix, and that changes no more of
    its Wine than the mode, which a case that reads it sets as it starts (as DisplayTest and
    SignedTest do): the cases of a group run in turn in one session, whose start costs more
    than such a case. The cases that change the mode are a group of their own: Wine takes a
    zero width and height as the current ones from what an earlier change may leave behind."""
    def mark(method):
        method.session_group = group
        return method
    return mark


class SharedSession:
    """The session of a group of cases, made by the first of them that asks for it."""

    def __init__(self):
        self.made = None

    def session(self, make):
        if self.made is None:
            self.made = make()
        return self.made

    def close(self):
        if self.made is not None:
            self.made.close()
            self.made = None


class Case(unittest.TestCase):
    """A case with a session of its own, or the one its group shares (shared), on the DLL, or
    on the one given as dll, which the session's test host loads from a folder of its own."""

    dll = None
    shared = None

    def setUp(self):
        if self.shared is not None:
            self.session = self.shared.session(self.make_session)
        else:
            self.session = self.make_session()
            self.addCleanup(self.session.close)
        self.session.cache_lost_in = []

    def make_session(self):
        return Session(prefix, sys.argv[2], sys.argv[3])

    def host(self, *args):
        """Runs the test host on the case's DLL."""
        return self.session.host(*args, dll=self.dll)

    def assert_ran(self, printed, run):
        """The run ended with 0 and printed exactly that; where not, the failure shows its stderr,
        Wine's own lines with it."""
        code, out, err = run
        self.assertEqual((0, printed), (code, out), f"its stderr:\n{err}")

    def assert_fresh_cookie(self):
        """Wine replaced the DLL's default stack cookie as it loaded it."""
        default, mask = target["cookie"]
        code, out, err = self.host("cookie")
        self.assertEqual(0, code, err)
        cookie = int(out, 16)
        self.assertNotEqual(default, cookie, f"the cookie is still the default; its stderr:\n{err}")
        self.assertEqual(cookie, cookie & mask, f"{cookie:#x} has bits beyond {mask:#x}; its"
                         f" stderr:\n{err}")


class DisplayTest(Case):
    """The entry on the real platform, called as a JVM calls it."""

    def setUp(self):
        super().setUp()
        self.session.set_mode(*START)

    def assert_call(self, printed, form, *sizes):
        self.assert_ran(printed, self.host("call", form, *sizes))

    @in_shared_session("mode changed")
    def test_a_supported_size_is_set_through_each_export_name(self):
        for form in target["forms"]:
            with self.subTest(form):
                self.session.set_mode(*START)
                self.assert_call(report(*START) + changed(DISP_CHANGE_SUCCESSFUL), form, 800, 600)
                self.assertEqual((800, 600), self.session.mode())

    @in_shared_session("mode kept")
    def test_an_unsupported_size_is_refused_and_the_mode_stays(self):
        self.assert_call(report(*START) + changed(DISP_CHANGE_BADMODE), "plain", 1234, 567)
        self.assertEqual(START, self.session.mode())

    @in_shared_session("mode kept")
    def test_the_current_size_is_still_requested(self):
        self.assert_call(report(*START) + changed(DISP_CHANGE_SUCCESSFUL), "plain", *START)
        self.assertEqual(START, self.session.mode())

    @in_shared_session("mode kept")
    def test_zero_and_negative_sizes_go_to_the_platform_as_they_are(self):
        # Wine reads a zero width and height as "keep the current ones".
        self.assert_call(report(*START) + changed(DISP_CHANGE_SUCCESSFUL), "plain", 0, 0)
        self.assert_call(report(*START) + changed(DISP_CHANGE_BADMODE), "plain", -1, -600)
        self.assertEqual(START, self.session.mode())

    @in_shared_session("mode changed")
    def test_each_call_reports_the_mode_then_in_force(self):
        self.assert_call(report(*START) + changed(DISP_CHANGE_SUCCESSFUL)
                         + report(800, 600) + changed(DISP_CHANGE_SUCCESSFUL),
                         "plain", 800, 600, 1280, 1024)
        self.assertEqual((1280, 1024), self.session.mode())


class RequestTest(Case):
    """The entry on a platform of the test host's own, which checks every argument it gets."""

    CASES = [
        # scenario, width, height, what the change returns, the mode the first line shows
        ("normal", 800, 600, DISP_CHANGE_SUCCESSFUL, START),
        ("normal", 0, 0, DISP_CHANGE_RESTART, START),
        ("normal", -1, -2147483648, DISP_CHANGE_BADMODE, START),
        ("no-user32", 800, 600, DISP_CHANGE_SUCCESSFUL, (0, 0)),
        ("no-query", 800, 600, DISP_CHANGE_SUCCESSFUL, (0, 0)),
    ]

    @in_shared_session("mode kept")
    def test_wine_replaces_the_stack_cookie_at_load(self):
        self.assert_fresh_cookie()

    @in_shared_session("mode kept")
    def test_requests_exactly_width_and_height(self):
        # One run of the test host takes each case in turn, afresh.
        self.assert_ran("".join(report(*shown) + changed(result)
                                for scenario, width, height, result, shown in self.CASES),
                        self.host("record", *(word for case in self.CASES for word in case[:4])))


class SignedTest(Case):
    """A vendor's signed copy of the DLL (dll), loaded from a folder of its own: what touches
    the file as Wine loads it, a change of mode through each export name in turn, and the
    cookie."""

    SIZES = ((800, 600), (1280, 1024))

    @in_shared_session("mode changed")
    def test_the_signed_copy_changes_the_mode_and_gets_a_fresh_cookie(self):
        self.session.set_mode(*START)
        shown = START
        for form, size in zip(target["forms"], self.SIZES):
            self.assert_ran(report(*shown) + changed(DISP_CHANGE_SUCCESSFUL),
                            self.host("call", form, *size))
            shown = size
        self.assertEqual(shown, self.session.mode())
        self.assert_fresh_cookie()


class PackTest(unittest.TestCase):
    """The emulated Wine's root unpacks whoever packed it: the namespace maps one user only."""

    OWNER = 4321

    def test_a_pack_of_another_user_unpacks(self):
        with tempfile.TemporaryDirectory(prefix="pixaron-pack-") as folder:
            tar = os.path.join(folder, "root.tar")
            with tarfile.open(tar, "w") as packing:
                entry = tarfile.TarInfo("usr/lib/wine/wine64")
                entry.uid = entry.gid = self.OWNER
                entry.size = len(b"loader\n")
                entry.mode = 0o755
                packing.addfile(entry, io.BytesIO(b"loader\n"))
            subprocess.run(["zstd", "-q", tar], check=True, timeout=60)
            root = os.path.join(prefix.namespace.folder, "pack-of-another-user")
            with open(tar + ".zst", "rb") as packed:
                unpacked = subprocess.run(prefix.namespace.command(
                    "sh", "-c", EXTRACT + ' && stat -c "%u %a" "$1/usr/lib/wine/wine64"', "unpack",
                    root), stdin=packed, capture_output=True, text=True, timeout=60)
        self.assertEqual((0, "0 755\n"), (unpacked.returncode, unpacked.stdout), unpacked.stderr)


class KeptPrefixTest(unittest.TestCase):
    """A kept prefix is found only by a run of the same Wine, script and way of emulating it;
    keeping one replaces the target's earlier one, and no other target's."""

    def test_the_name_follows_what_makes_the_prefix_and_a_new_one_replaces_the_old(self):
        with tempfile.TemporaryDirectory(prefix="pixaron-kept-") as folder:
            pack, kept = os.path.join(folder, "root.tar.zst"), os.path.join(folder, "kept")
            with open(pack, "wb") as writing:
                writing.write(b"a Wine")

            def name(target="win32-x86", wrappers=False):
                emulated = type("Emulated", (), {"packed": pack, "wrappers": wrappers})
                return KeptPrefix(kept, target, emulated).name
            first, longer_target = name(), name("win32-x86-64")
            self.assertEqual(first, name())
            self.assertNotEqual(first, name(wrappers=True))
            with open(pack, "ab") as writing:
                writing.write(b", another")
            second = name()
            self.assertNotEqual(first, second)
            for kept_name in (first, longer_target, second):
                keep_packed(kept, kept_name, lambda into: into.write(kept_name.encode()))
            self.assertEqual(sorted([longer_target, second]), sorted(os.listdir(kept)))
            with open(os.path.join(kept, second)) as reading:
                self.assertEqual(second, reading.read())


class IsolationTest(unittest.TestCase):
    """What Wine writes in one case reaches neither the shared prefix nor another case."""

    KEY = r"HKCU\Software\Kelvra\Isolation"
    KEY_IN_FILE = r"[Software\\Kelvra\\Isolation]"
    FILE = "kelvra-isolation.txt"

    def test_a_key_and_a_file_stay_in_the_case_that_wrote_them(self):
        writer = Session(prefix, *sys.argv[2:4])
        self.addCleanup(writer.close)
        reader = Session(prefix, *sys.argv[2:4])
        self.addCleanup(reader.close)
        for command in (["reg", "add", self.KEY, "/v", "Case", "/d", "writer", "/f"],
                        ["cmd", "/c", f"echo writer>C:\\{self.FILE}"]):
            code, _, err = writer.wine(*command)
            self.assertEqual(0, code, err)
        writer.stop_wine(graceful=True)

        def holds(folder):
            return (prefix.namespace.holds(f"{folder}/user.reg", self.KEY_IN_FILE),
                    prefix.namespace.holds(f"{folder}/drive_c/{self.FILE}"))
        self.assertEqual((True, True), holds(writer.prefix))
        self.assertEqual((False, False), holds(prefix.path))
        self.assertEqual((False, False), holds(reader.prefix))
        code, _, _ = reader.wine("reg", "query", self.KEY)
        self.assertEqual(1, code, "the reader's Wine finds the writer's key")


class RestartTest(unittest.TestCase):
    """Only a program that Wine ended with exactly that line, having printed nothing, starts again,
    and the last start fails."""

    def test_only_that_line_restarts_and_the_bound_holds(self):
        other = "err:virtual:map_view failed to map the shared user data: c0000018"
        cases = [
            # exit code, stdout, stderr, start, whether it starts again
            (1, "", WINE_START_FAILED + "\n", 0, True),
            (1, "", "wine: something\n" + WINE_START_FAILED + "\n", 1, True),
            (0, "", WINE_START_FAILED + "\n", 0, False),
            (None, "", WINE_START_FAILED + "\n", 0, False),
            (1, "Screen resolution", WINE_START_FAILED + "\n", 0, False),
            (1, "", other + "\n", 0, False),
            (1, "", "x" + WINE_START_FAILED + "\n", 0, False),
        ]
        restarts = Restarts()
        for exit_code, output, errors, attempt, again in cases:
            with self.subTest(exit_code=exit_code, output=output, errors=errors):
                self.assertEqual(again, restarts.again("RestartTest's example", exit_code, output,
                                                       errors, attempt))
        self.assertEqual(2, restarts.count)
        with self.assertRaises(AssertionError):
            restarts.again("RestartTest's example", 1, "", WINE_START_FAILED + "\n", STARTS - 1)


class FakeSession:
    def __init__(self):
        self.closed = False
        self.cache_lost_in = []

    def close(self):
        self.closed = True


class UnsteadyCase(Case):
    """A case, as Case sets one up, in a fake session, that meets, start by start, what plan
    says: None passes, "lost" fails with the cache lost in its session, "fault" fails with no
    such line."""

    def __init__(self, plan):
        super().__init__("test_a_call")
        self.plan = list(plan)
        self.sessions = []

    def make_session(self):
        return FakeSession()

    def setUp(self):
        super().setUp()
        self.sessions.append(self.session)

    def test_a_call(self):
        met = self.plan.pop(0)
        if met == "lost":
            self.session.cache_lost_in.append("pixaron_host.exe call plain 800 600")
        self.assertIsNone(met)


class CacheLossTest(unittest.TestCase):
    """Only a case that failed with Wine's lost display cache in a run's stderr starts again, and
    the last start's failure stands."""

    def test_only_a_failure_with_that_line_starts_again_and_the_bound_holds(self):
        call = "pixaron_host.exe call plain 800 600 1280 1024"
        cases = [
            # whether the case failed, the runs that lost the cache, start, whether it starts again
            (True, [call], 0, True),
            (True, ["pixaron_host.exe mode", call], 1, True),
            (True, [call], CASE_STARTS - 1, False),
            # The DLL's own fault: 0 x 0 printed, and Wine said nothing of its cache.
            (True, [], 0, False),
            (False, [call], 0, False),
        ]
        said = []
        losses = CacheLosses(said.append)
        for failed, lost, attempt, again in cases:
            with self.subTest(failed=failed, lost=lost, attempt=attempt):
                self.assertEqual(again, losses.again("the example", failed, lost, attempt))
        self.assertEqual(2, losses.count)
        cause = "Wine lost its display cache after a change of mode"
        self.assertEqual([f"the example starts again in a fresh session: {cause} (in: {call})",
                          f"the example starts again in a fresh session: {cause} (in:"
                          f" pixaron_host.exe mode, {call})",
                          f"Wine lost its display cache in each of {CASE_STARTS} starts of the"
                          f" example (last in: {call}): its failure stands"], said)

    def test_a_unit_starts_a_case_again_in_a_fresh_session_only_where_wine_lost_its_cache(self):
        cases = [
            # what each start of the case meets, whether it passes at last, its starts
            (["lost", None], True, 2),
            (["fault"], False, 1),
            (["lost", "fault"], False, 2),
            (["lost"] * CASE_STARTS, False, CASE_STARTS),
        ]
        for plan, passes, starts in cases:
            for shared in (False, True):
                with self.subTest(plan=plan, shared=shared):
                    case = UnsteadyCase(plan)
                    unit = [case] + ([UnsteadyCase([None])] if shared else [])
                    losses = CacheLosses(lambda line: None)
                    results = run_unit(unit, losses)
                    self.assertEqual(passes, results[0][1].wasSuccessful())
                    self.assertEqual((starts, starts - 1), (len(case.sessions), losses.count))
                    # Each start in a session of its own; the next case in the last of them.
                    self.assertEqual(starts, len(set(map(id, case.sessions))))
                    self.assertEqual([True] * (starts - 1), [made.closed for made in case.sessions[:-1]])
                    if shared:
                        self.assertIs(case.sessions[-1], unit[1].sessions[0])

    def test_the_line_is_told_by_itself_alone(self):
        lines = ['err:system:find_gpu_from_path Failed to find gpu with path "PCI\\\\VEN_0005"',
                 "err:system:lock_display_devices Failed to read display config.",
                 DISPLAY_CACHE_LOST, "warn:system:find_primary_source Failed to find primary source."]
        for errors, lost in (("\n".join(lines) + "\n", True), (DISPLAY_CACHE_LOST, True),
                             # As Wine 10 prints it, after the thread's id.
                             ("0104:" + "\n0104:".join(lines) + "\n", True),
                             ("0104:x" + DISPLAY_CACHE_LOST + "\n", False),
                             ("\n".join(lines[:2]) + "\n", False),
                             ("x" + DISPLAY_CACHE_LOST + "\n", False), ("", False)):
            with self.subTest(errors=errors):
                self.assertEqual(lost, lost_display_cache(errors))


def cannot_run_32_bit(program):
    """Why the kernel does not start the 32-bit x86 program, or None when it does. Decided by
    starting it: a kernel built or booted without its 32-bit emulation refuses it as a format
    it does not know."""
    try:
        subprocess.run([program, "--version"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)
    except OSError as refused:
        if refused.errno == errno.ENOEXEC:
            return f"{program}: {os.strerror(refused.errno)}"
        raise
    return None


def cannot_emulate():
    """Why a user namespace here gets no binfmt_misc of its own, or None when it does. Decided
    by mounting one: Linux 6.7 and later give a user namespace its own."""
    tried = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "mount", "-t",
                            "binfmt_misc", "binfmt_misc", "/proc/sys/fs/binfmt_misc"],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    return None if tried.returncode == 0 else tried.stderr.strip() or f"exit {tried.returncode}"


def run_unprivileged(args):
    """Runs this test with args as the user nobody, from a folder of its own that it may read,
    and returns its exit code. A prefix kept for it is copied into that folder, and the one it
    keeps there back."""
    user = pwd.getpwnam(UNPRIVILEGED)
    if shutil.which("setpriv") is None:
        raise AssertionError("setpriv is missing: apt-get install util-linux")
    if not os.path.isfile(UNPRIVILEGED_PYTHON):
        raise AssertionError(f"{UNPRIVILEGED_PYTHON} is missing: apt-get install python3")
    work = tempfile.mkdtemp(prefix="pixaron-wine-unprivileged-")
    os.chmod(work, 0o755)
    try:
        given = []
        kept = None
        for arg in [__file__, *args]:
            if given[-1:] == ["--keep-prefix"]:
                kept = (arg, os.path.join(work, "kept"))
                os.mkdir(kept[1])
                for name in os.listdir(arg) if os.path.isdir(arg) else ():
                    if name.startswith("prefix-"):
                        shutil.copyfile(os.path.join(arg, name), os.path.join(kept[1], name))
                os.chown(kept[1], user.pw_uid, user.pw_gid)
                given.append(kept[1])
                continue
            if not os.path.isfile(arg):
                given.append(arg)
                continue
            # A link where the file may be read by all, as the 88 MB pack is; a copy elsewhere.
            # Each in a folder of its own, under its own name, which Wine's cases look for.
            os.mkdir(os.path.join(work, str(len(given))))
            seen = os.path.join(work, str(len(given)), os.path.basename(arg))
            try:
                if not os.stat(arg).st_mode & 0o004:
                    raise PermissionError(arg)
                os.link(arg, seen)
            except OSError:
                shutil.copyfile(arg, seen)
                os.chmod(seen, 0o644)
            given.append(seen)
        for own in ("home", "tmp"):
            os.mkdir(os.path.join(work, own))
            os.chown(os.path.join(work, own), user.pw_uid, user.pw_gid)
        env = dict(os.environ, HOME=os.path.join(work, "home"), TMPDIR=os.path.join(work, "tmp"),
                   USER=UNPRIVILEGED, LOGNAME=UNPRIVILEGED)
        print(f"Runs as {UNPRIVILEGED}, as a normal user would", flush=True)
        code = subprocess.run(["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}",
                               "--clear-groups", UNPRIVILEGED_PYTHON, *given], env=env,
                              cwd=work).returncode
        if kept is not None:
            for name in os.listdir(kept[1]):
                if name.startswith("prefix-") and not os.path.isfile(os.path.join(kept[0], name)):
                    with open(os.path.join(kept[1], name), "rb") as made:
                        keep_packed(kept[0], name, lambda into: shutil.copyfileobj(made, into))
        return code
    finally:
        shutil.rmtree(work, ignore_errors=True)


def session_units(cases):
    """The cases as they run side by side: each alone, but those of a group of in_shared_session
    together, in turn."""
    units, groups = [], {}
    for case in cases:
        group = getattr(getattr(case, case._testMethodName), "session_group", None)
        if group is None:
            units.append([case])
        elif group in groups:
            groups[group].append(case)
        else:
            groups[group] = [case]
            units.append(groups[group])
    return units


def run_unit(unit, losses=CACHE_LOSSES):
    """Runs the cases of a unit (session_units) in turn, each started again in a fresh session
    where its Wine lost the display cache (losses.again); returns each case, its result and
    the seconds it took."""
    shared = SharedSession() if len(unit) > 1 else None
    results = []
    try:
        for case in unit:
            case.shared = shared
            begun = time.monotonic()
            for attempt in range(CASE_STARTS):
                result = unittest.TestResult()
                case(result)
                session = getattr(case, "session", None)
                lost = session.cache_lost_in if session is not None else []
                if not losses.again(case.id(), not result.wasSuccessful(), lost, attempt):
                    break
                if shared is not None:
                    shared.close()
            results.append((case, result, time.monotonic() - begun))
    finally:
        if shared is not None:
            shared.close()
    return results


def run_side_by_side(cases, at_most=None):
    """Runs the cases side by side, each unit (session_units) in a thread of its own, every unit
    at once or at_most at a time, and reports them in order."""
    started = time.monotonic()
    units = session_units(cases)
    at_once = len(units) if at_most is None else min(len(units), at_most)
    with concurrent.futures.ThreadPoolExecutor(max_workers=at_once) as pool:
        ran = {case: outcome for results in pool.map(run_unit, units) for case, *outcome in results}
    failed = 0
    for case, (result, took) in ((case, ran[case]) for case in cases):
        failed += not result.wasSuccessful()
        print(f"{case.id()} ... {'ok' if result.wasSuccessful() else 'FAIL'} ({took:.1f} s)")
        for test, trace in result.errors + result.failures:
            print(f"{'=' * 70}\n{test}\n{'-' * 70}\n{trace}")
    print(f"Ran {len(cases)} cases as {len(units)} runs side by side, {at_once} at a time, in"
          f" {time.monotonic() - started:.1f} s: "
          + (f"{failed} failed" if failed else "OK")
          + f"; Wine started {RESTARTS.count} program(s) again, and {CACHE_LOSSES.count} case(s)"
            " after it lost its display cache")
    return failed == 0


if __name__ == "__main__":
    # --wrappers: the wrappers' way, as where the namespace gets no binfmt_misc of its own.
    wrappers = "--wrappers" in sys.argv
    if "--unprivileged" in sys.argv and os.geteuid() == 0:
        sys.exit(run_unprivileged([arg for arg in sys.argv[1:] if arg != "--unprivileged"]))
    valued = {option: [value for at, value in enumerate(sys.argv) if at > 0 and sys.argv[at - 1] == option]
              for option in ("--only", "--signed", "--keep-prefix")}
    only, signed, keep = valued["--only"], valued["--signed"], valued["--keep-prefix"]
    sys.argv = [arg for at, arg in enumerate(sys.argv) if at == 0 or arg not in ("--wrappers",
                "--unprivileged", *valued) and sys.argv[at - 1] not in valued]
    if len(signed) > 1 or signed and not os.path.isfile(signed[0]):
        raise SystemExit(f"--signed names one signed DLL, not {signed}")
    if len(keep) > 1:
        raise SystemExit(f"--keep-prefix names one folder, not {keep}")
    if len(sys.argv) not in (5, 6) or sys.argv[1] not in TARGETS or (len(sys.argv) == 6) != ("qemu" in TARGETS[sys.argv[1]]):
        raise SystemExit(f"usage: test_wine.py {'|'.join(TARGETS)} PIXARON_DLL PIXARON_HOST_EXE XORG_CONF"
                         " [WINE_ROOT, for win32-aarch64]")
    target = TARGETS[sys.argv[1]]
    emulation = Emulation(target, os.path.abspath(sys.argv[5])) if len(sys.argv) == 6 else None
    if emulation is not None:
        refused = None if wrappers else cannot_emulate()
        if wrappers or refused:
            print("qemu runs arm64 Wine through wrappers" + (f": this kernel gives a user namespace"
                  f" no binfmt_misc of its own ({refused})" if refused else ""))
            emulation.wrappers = True
    if keep and emulation is None:
        # A native Wine makes its prefix in seconds, of 1.3 GB of DLLs copied.
        raise SystemExit("--keep-prefix keeps an emulated Wine's prefix only")
    kept = KeptPrefix(keep[0], sys.argv[1], emulation) if keep else None
    if "program32" in target:
        if not os.path.exists(target["program32"]):
            raise SystemExit(f"{target['program32']} is missing: apt-get install {target['package']}")
        refused = cannot_run_32_bit(target["program32"])
        if refused:
            print(f"{NOT_RUN} pixaron-wine-{sys.argv[1]}: this kernel runs no 32-bit x86 program"
                  f" ({refused}), so 32-bit Wine cannot start. Boot it with ia32_emulation=on, or"
                  f" use a kernel with 32-bit support; pixaron-image-{sys.argv[1]} still runs the"
                  f" DLL's bytes.")
            sys.exit(SKIPPED)
    kinds = ((RestartTest, CacheLossTest, DisplayTest, RequestTest)
             + ((IsolationTest,) if target.get("isolation") else ())
             + ((PackTest, KeptPrefixTest) if emulation else ()))
    cases = [case for kind in kinds for case in unittest.defaultTestLoader.loadTestsFromTestCase(kind)]
    if only:
        unknown = set(only) - {case.id().split(".", 1)[1] for case in cases}
        if unknown:
            raise SystemExit(f"no such case: {', '.join(sorted(unknown))}")
        cases = [case for case in cases if case.id().split(".", 1)[1] in only]
    if signed:
        case = SignedTest("test_the_signed_copy_changes_the_mode_and_gets_a_fresh_cookie")
        case.dll = signed[0]
        cases.append(case)
    if not cases:
        raise SystemExit("no cases found")
    namespace = Namespace(emulation)
    try:
        prefix = Prefix(namespace, target, sys.argv[4], kept)
        # Every case, or group of cases, at once, but under emulation no more than two for each
        # core: beyond that qemu's threads contend, costing more CPU time than the overlap saves.
        passed = run_side_by_side(cases, None if emulation is None else 2 * len(os.sched_getaffinity(0)))
    finally:
        namespace.close()
    sys.exit(0 if passed else 1)
