"""Signs the release's DLLs as the README tells a Windows vendor to, with a certificate that the
test makes and throws away, and checks what that gives: signatures that verify against the
test's own certificate authority, files that signing changed only by their certificate table, a
jar that holds the signed bytes and their digests, and a loader that extracts exactly those
bytes where a Windows JVM would load them. The signed DLLs stay in OUT/<target>/pixaron.dll, for
the tests that run them.

usage: test_signing.py README DIST OUT VERSION JAVA
"""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

from test_dll import PeFile

TOOLS = {"osslsigncode": "osslsigncode", "openssl": "openssl", "unzip": "unzip", "zip": "zip",
         "sha256sum": "coreutils"}
# Each DLL, and the os.arch of a Windows JVM that loads it.
TARGETS = {"win32-x86": "x86", "win32-x86-64": "amd64", "win32-aarch64": "aarch64"}
# The JVMs live for a second: the client compiler alone and the serial collector cost less.
SHORT_JVM = ["-XX:TieredStopAtLevel=1", "-XX:+UseSerialGC"]


def run(*command, cwd=None, env=None):
    done = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(command)} failed with {done.returncode}:\n"
                             f"{done.stdout}{done.stderr}")
    return done.stdout


def make_authority(folder, name):
    """A certificate authority of the test's own: its certificate and key in folder."""
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
        f"/CN={name}", "-addext", "basicConstraints=critical,CA:true", "-addext",
        "keyUsage=critical,keyCertSign", "-keyout", os.path.join(folder, "ca.key"), "-out",
        os.path.join(folder, "ca.pem"))
    return os.path.join(folder, "ca.pem")


def make_vendor(folder, authority):
    """A code-signing certificate that the authority issued, with its key, as a vendor keeps
    them: a PKCS#12 file and a file that holds its password."""
    key, request = os.path.join(folder, "vendor.key"), os.path.join(folder, "vendor.csr")
    certificate, extensions = os.path.join(folder, "vendor.pem"), os.path.join(folder, "vendor.ext")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Example Corp", "-keyout",
        key, "-out", request)
    with open(extensions, "w") as ext:
        ext.write("extendedKeyUsage=codeSigning\nkeyUsage=critical,digitalSignature\n")
    authority_folder = os.path.dirname(authority)
    run("openssl", "x509", "-req", "-in", request, "-CA", authority, "-CAkey",
        os.path.join(authority_folder, "ca.key"), "-CAcreateserial", "-days", "2", "-extfile",
        extensions, "-out", certificate)
    password = os.path.join(folder, "vendor.pass")
    with open(password, "w") as file:
        file.write(os.urandom(12).hex() + "\n")
    pfx = os.path.join(folder, "vendor.pfx")
    run("openssl", "pkcs12", "-export", "-inkey", key, "-in", certificate, "-certfile", authority,
        "-passout", f"file:{password}", "-out", pfx)
    return pfx, password


def readme_steps(readme):
    found = [block for block in re.findall(r"^ *```sh\n(.*?)^ *```$", readme, re.S | re.M)
             if "osslsigncode sign" in block]
    if len(found) != 1:
        raise AssertionError(f"the README has {len(found)} ```sh blocks that sign the DLLs, not one")
    return "\n".join(line.strip() for line in found[0].splitlines())


class SignedTest(unittest.TestCase):
    def test_each_signed_dll_verifies_against_the_vendors_authority_only(self):
        for target in TARGETS:
            with self.subTest(target):
                dll = os.path.join(NATIVES, target, "pixaron.dll")
                said = run("osslsigncode", "verify", "-CAfile", AUTHORITY, "-in", dll)
                self.assertIn("Succeeded", said)
                other = subprocess.run(["osslsigncode", "verify", "-CAfile", OTHER_AUTHORITY,
                                        "-in", dll], capture_output=True, text=True, timeout=120)
                self.assertNotEqual(0, other.returncode, "it verifies against any authority")

    def test_signing_appends_a_certificate_table_and_changes_no_other_byte(self):
        for target in TARGETS:
            with self.subTest(target):
                shipped = PeFile(os.path.join(DIST, target, "pixaron.dll"))
                signed = PeFile(os.path.join(NATIVES, target, "pixaron.dll"))
                offset, size = signed.certificate
                self.assertEqual((0, 0), shipped.certificate, "the release is signed")
                self.assertEqual((len(shipped.data), len(signed.data)), (offset, offset + size))
                # Beside the table, signing sets the checksum and the table's directory entry.
                changed = {*range(signed.checksum_at, signed.checksum_at + 4),
                           *range(signed.certificate_entry_at, signed.certificate_entry_at + 8)}
                self.assertEqual([], [at for at in range(len(shipped.data))
                                      if shipped.data[at] != signed.data[at] and at not in changed])

    def test_the_jar_holds_the_signed_bytes_their_digests_and_all_else_as_released(self):
        with zipfile.ZipFile(RELEASED_JAR) as released, zipfile.ZipFile(JAR) as jar:
            self.assertEqual(sorted(released.namelist()), sorted(jar.namelist()))
            refreshed = set()
            for target in TARGETS:
                entry = f"{target}/pixaron.dll"
                refreshed |= {entry, entry + ".sha256"}
                with self.subTest(target):
                    self.assertEqual(SIGNED[target], jar.read(entry))
                    self.assertEqual(hashlib.sha256(SIGNED[target]).hexdigest() + "\n",
                                     jar.read(entry + ".sha256").decode("ascii"))
                    for name in entry, entry + ".sha256":
                        self.assertEqual(zipfile.ZIP_STORED, jar.getinfo(name).compress_type, name)
            for name in set(released.namelist()) - refreshed:
                self.assertEqual(released.read(name), jar.read(name), name)

    def test_the_loader_extracts_exactly_the_signed_bytes_into_their_digests_folder(self):
        for target, arch in TARGETS.items():
            with self.subTest(target), tempfile.TemporaryDirectory(prefix="kelvra-signed-") as folder:
                # A JVM of this machine told it runs on Windows: it finds the Windows entry and
                # extracts it, and then cannot load a Windows DLL, where Windows would.
                check = subprocess.run(
                    [JAVA, *SHORT_JVM, "-Dos.name=Windows 10", f"-Dos.arch={arch}",
                     f"-Dkelvra.native.dir={folder}", "-jar", JAR],
                    capture_output=True, text=True, timeout=120)
                extracted = os.path.join(folder, hashlib.sha256(SIGNED[target]).hexdigest(),
                                         "pixaron.dll")
                self.assertIn(f"platform: {target}\n", check.stdout)
                self.assertIn(f"loads from the extracted file: {extracted}\n", check.stdout)
                self.assertIn(f"pixaron FAILED: java.lang.UnsatisfiedLinkError: cannot load"
                              f" {extracted}: ", check.stdout)
                with open(extracted, "rb") as file:
                    self.assertEqual(SIGNED[target], file.read())


def sign(readme_path, work, out):
    """Runs the README's steps in work on a copy of the release jar, with a fresh vendor of a
    fresh authority, and leaves the signed DLLs in out."""
    global AUTHORITY, OTHER_AUTHORITY, JAR, NATIVES, SIGNED
    for tool, package in TOOLS.items():
        if shutil.which(tool) is None:
            raise SystemExit(f"{tool} is missing: apt-get install {package}")
    for folder in ("authority", "other", "vendor"):
        os.mkdir(os.path.join(work, folder))
    AUTHORITY = make_authority(os.path.join(work, "authority"), "Kelvra Test Authority")
    OTHER_AUTHORITY = make_authority(os.path.join(work, "other"), "Another Authority")
    pfx, password = make_vendor(os.path.join(work, "vendor"), AUTHORITY)
    with open(readme_path) as readme:
        steps = readme_steps(readme.read())
    if f"kelvra-native-{VERSION}.jar" not in steps:
        raise SystemExit("the README's signing steps name another version")
    JAR = os.path.join(work, f"kelvra-native-{VERSION}.jar")
    shutil.copyfile(RELEASED_JAR, JAR)
    # The vendor's own values, as the README names them; no timestamp server here.
    run("sh", "-e", "-c", steps, cwd=work, env=dict(os.environ, PFX=pfx, PASS_FILE=password, TSA=""))
    NATIVES = os.path.join(work, "natives")
    SIGNED = {}
    shutil.rmtree(out, ignore_errors=True)
    for target in TARGETS:
        with open(os.path.join(NATIVES, target, "pixaron.dll"), "rb") as file:
            SIGNED[target] = file.read()
        os.makedirs(os.path.join(out, target))
        shutil.copyfile(os.path.join(NATIVES, target, "pixaron.dll"),
                        os.path.join(out, target, "pixaron.dll"))


if __name__ == "__main__":
    if len(sys.argv) != 6:
        raise SystemExit("usage: test_signing.py README DIST OUT VERSION JAVA")
    README, DIST, OUT, VERSION, JAVA = sys.argv[1:6]
    RELEASED_JAR = os.path.join(DIST, f"kelvra-native-{VERSION}.jar")
    with tempfile.TemporaryDirectory(prefix="kelvra-signing-") as scratch:
        sign(README, scratch, OUT)
        result = unittest.main(argv=sys.argv[:1], verbosity=2, exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)
