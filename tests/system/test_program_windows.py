"""The Windows program as a publisher ships it: without its debug information,
which lies beside it for the debugger, with the project's version in its
version resource, and signed with Authenticode by osslsigncode, after which
it still runs."""

import os
import re
import struct
import subprocess
import unittest
import zlib

import pe
import support


def project_version():
    """The VERSION of the project in CMakeLists.txt, as Windows' four numbers."""
    with open(os.path.join(support.SOURCE_DIR, "CMakeLists.txt")) as cmake:
        version = re.search(r"project\(Quorvin VERSION ([0-9.]+)", cmake.read()).group(1)
    numbers = [int(n) for n in version.split(".")]
    return tuple(numbers + [0] * (4 - len(numbers)))


def run(*command, **kwargs):
    return subprocess.run(list(command), capture_output=True, text=True, timeout=120, **kwargs)


@unittest.skipUnless(support.WINDOWS, "the Windows build")
class ShippedProgramTest(unittest.TestCase):
    def test_the_program_has_no_debug_information_and_the_debugger_finds_it_beside(self):
        sections = pe.Program(support.QUORVIN).sections
        self.assertEqual([name for name in sections if name.startswith(".debug")], [])
        debug = support.QUORVIN + ".debug"
        self.assertIn(".debug_info", pe.Program(debug).sections)
        # The link: the file's name, padded to four bytes, and its CRC-32.
        link = sections[".gnu_debuglink"][1]
        name, crc = link[:link.index(b"\0")], struct.unpack_from("<I", link, len(link) - 4)[0]
        self.assertEqual(name.decode(), os.path.basename(debug))
        with open(debug, "rb") as data:
            self.assertEqual(crc, zlib.crc32(data.read()))
        where = run("gdb", "-nx", "-batch", "-ex", "info line main", support.QUORVIN)
        self.assertRegex(where.stdout, r'Line \d+ of "[^"]*app/main\.cpp"', where.stderr)

    def test_the_version_resource_holds_the_projects_version(self):
        version = project_version()
        text = ".".join(map(str, version))
        self.assertEqual(pe.Program(support.QUORVIN).version(), (version, version, {
            "CompanyName": "PellixTarnwick", "FileDescription": "Quorvin",
            "FileVersion": text, "InternalName": "Quorvin",
            "OriginalFilename": "Quorvin.exe", "ProductName": "PellixTarnwick",
            "ProductVersion": text}))


@unittest.skipUnless(support.WINDOWS, "the Windows build under Wine")
class SignedProgramTest(support.SandboxTest):
    def setUp(self):
        super().setUp()
        # A publisher's certificate for code signing, made for the test.
        self.folder = os.path.join(self.sandbox.root, "publisher")
        os.makedirs(self.folder)
        self.certificate = self.file("publisher.pem")
        self.key = self.file("publisher.key")
        self.password = self.file("password.txt")
        with open(self.password, "w") as out:
            out.write("a password of the test")
        self.openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                     "-subj", "/CN=Quorvin test publisher", "-keyout", self.key,
                     "-out", self.certificate, "-addext", "extendedKeyUsage=codeSigning")
        self.pfx = self.file("publisher.pfx")
        self.openssl("pkcs12", "-export", "-inkey", self.key, "-in", self.certificate,
                     "-out", self.pfx, "-passout", "file:" + self.password)

    def file(self, name):
        return os.path.join(self.folder, name)

    def openssl(self, *args):
        made = run("openssl", *args)
        self.assertEqual(made.returncode, 0, made.stderr)

    def verify(self, program):
        return run("osslsigncode", "verify", "-CAfile", self.certificate, "-in", program)

    def test_a_program_signed_with_the_publishers_certificate_verifies_and_runs(self):
        unsigned = self.verify(support.QUORVIN)
        self.assertNotEqual(unsigned.returncode, 0, unsigned.stdout)
        credentials = {
            "a PEM key and certificate": ["-certs", self.certificate, "-key", self.key],
            "a PFX file and its password": ["-pkcs12", self.pfx, "-readpass", self.password],
        }
        for what, options in credentials.items():
            with self.subTest(what):
                signed = self.file(what.replace(" ", "-") + ".exe")
                made = run("osslsigncode", "sign", *options, "-n", "Quorvin", "-h", "sha256",
                           "-in", support.QUORVIN, "-out", signed)
                self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
                checked = self.verify(signed)
                self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
                self.assertIn("CN=Quorvin test publisher", checked.stdout)

        game = self.sandbox.game_folder(launcher=signed)
        process = self.sandbox.start(os.path.join(game, "Quorvin.exe"), self.x.display)
        self.addCleanup(support.stop, process)
        self.close_window(process.pid)


if __name__ == "__main__":
    unittest.main()
