"""Signed manifests: quorvin-pack's keys, signatures and checks against a
signer and a verifier written here, independently, from the format's
description, with Python's cryptography package."""

import base64
import datetime
import hashlib
import os
import re
import subprocess
import unittest

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import (Ed25519PrivateKey,
                                                               Ed25519PublicKey)
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

import support

PACK = support.build_file("tools", "quorvin-pack")
KEY = "mnopqrst"
BASE_URL = "https://127.0.0.1:8443/pc/Pellix/hot_update"


def run(*args):
    return subprocess.run([PACK, *args], capture_output=True, timeout=120)


# The format, from its description.

def split_string(text, separator):
    """The manifest reader's split: the non-empty pieces between separators,
    each search resuming one byte after the last separator's start."""
    pieces, pos = [], 0
    while (found := text.find(separator, pos)) >= 0:
        if found > pos:
            pieces.append(text[pos:found])
        pos = found + 1
    if pos < len(text):
        pieces.append(text[pos:])
    return pieces


def reader_lines(text):
    """Each line's fields, blanks removed, without lines of empty fields."""
    lines = []
    for line in split_string(text, b"\r\n"):
        fields = [re.sub(rb"[ \t\r\n]", b"", piece) for piece in split_string(line, b";")]
        if any(fields):
            lines.append(fields)
    return lines


def signed_text(body_lines, serial, expires):
    return b"".join(b";".join(fields) + b"\n" for fields in body_lines) + \
        b"SIGNATURE;" + serial + b";" + expires + b"\n"


def sign(body, key, serial=b"7", expires=b"2099-12-31T23:59:59Z"):
    signature = key.sign(signed_text(reader_lines(body), serial, expires))
    return body + b"SIGNATURE;%s;%s;%s\r\n" % (serial, expires, base64.b64encode(signature))


def check(text, public_key):
    """(serial, expiry, {key: (hex, size)}) of a manifest that public_key
    signed; raises otherwise."""
    lines = reader_lines(text)
    tag, serial, expires, signature = lines[-1]
    assert tag == b"SIGNATURE"
    public_key.verify(base64.b64decode(signature, validate=True),
                      signed_text(lines[:-1], serial, expires))
    digests = {f[1].decode(): (f[2].decode(), int(f[3])) for f in lines[:-1] if f[0] == b"SHA256"}
    expiry = datetime.datetime.strptime(expires.decode(), "%Y-%m-%dT%H:%M:%SZ")
    return int(serial), expiry.replace(tzinfo=datetime.timezone.utc), digests


def private_key(path):
    """The key of a key file that keygen wrote."""
    seed = base64.b64decode(support.read(path).splitlines()[1])
    return Ed25519PrivateKey.from_private_bytes(seed)


def raw_public_key(key):
    return key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def now():
    return datetime.datetime.now(datetime.timezone.utc)


class SigningTest(support.FolderTest):
    FOLDER_PREFIX = "quorvin-signing-"

    def setUp(self):
        super().setUp()
        self.outputs = []  # everything quorvin-pack printed, to search for secrets

    def pack(self, *args):
        result = run(*args)
        self.outputs += [result.stdout, result.stderr]
        return result

    def assert_fails(self, result, message, status=1):
        self.assertEqual(result.returncode, status, result)
        self.assertIn(message, result.stderr.decode())

    def keygen(self, name="secret.key"):
        result = self.pack("keygen", "--secret", self.path(name))
        self.assertEqual(result.returncode, 0, result.stderr)
        public = re.search(rb"-DQUORVIN_MANIFEST_PUBKEY=(\S+)", result.stdout).group(1)
        return self.path(name), public.decode()

    def descramble(self, stored):
        result = self.pack("descramble", "--key", KEY, stored, "-")
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def scramble(self, plain, name):
        self.write(name + ".plain", plain)
        result = self.pack("scramble", "--key", KEY, self.path(name + ".plain"), self.path(name))
        self.assertEqual(result.returncode, 0, result.stderr)
        return self.path(name)

    def release(self, out, *extra):
        for name, content in (("launcher/Quorvin.exe", b"launcher"),
                              ("game/Bin/Release.win32/Dunvel.exe", os.urandom(100_000))):
            os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
            if not os.path.exists(self.path(name)):
                self.write(name, content)
        return self.pack("release", "--launcher", self.path("launcher"), "--game",
                         self.path("game"), "--version", "3.1", "--base-url", BASE_URL, "--key",
                         KEY, "--out", self.path(out), *extra)

    def assert_no_secret_printed(self, secret_path):
        seed = self.read(secret_path).split(b"\n")[1]
        self.assertEqual(len(base64.b64decode(seed)), 32)
        for output in self.outputs:
            self.assertNotIn(seed, output)

    def test_a_release_signed_by_pack_verifies_here(self):
        secret, public = self.keygen()
        self.assertEqual(os.stat(secret).st_mode & 0o777, 0o600)
        public_key = Ed25519PublicKey.from_public_bytes(base64.b64decode(public, validate=True))
        # The key file holds the seed that the key pair comes from.
        seed = base64.b64decode(self.read(secret).split(b"\n")[1], validate=True)
        self.assertEqual(raw_public_key(Ed25519PrivateKey.from_private_bytes(seed)),
                         base64.b64decode(public))
        result = self.pack("public-key", "--secret", secret)
        self.assertEqual(result.stdout.decode(), public + "\n")

        self.assertEqual(self.release("unsigned").returncode, 0)
        started = now()
        result = self.release("signed", "--sign", secret)
        self.assertEqual(result.returncode, 0, result.stderr)
        unsigned = self.descramble(self.path("unsigned", "config.txt"))
        signed = self.descramble(self.path("signed", "config.txt"))
        self.assertTrue(signed.startswith(unsigned), signed)
        for name in ("launcher.zip", "game.zip", "launchup.dat"):
            self.assertEqual(self.read("unsigned", name), self.read("signed", name), name)

        serial, expires, digests = check(signed, public_key)
        made = datetime.datetime.strptime(str(serial), "%Y%m%d%H%M%S")
        made = made.replace(tzinfo=datetime.timezone.utc)
        self.assertLessEqual(abs(made - started), datetime.timedelta(minutes=5))
        self.assertLessEqual(abs(expires - started - datetime.timedelta(days=180)),
                             datetime.timedelta(minutes=5))
        expected = {}
        for key, name in (("LAUNCH_FILE", "launcher.zip"), ("GAME_FILE", "game.zip"),
                          ("LAUNCHUP_FILE", "launchup.dat")):
            content = self.read("signed", name)
            expected[key] = (hashlib.sha256(content).hexdigest(), len(content))
        self.assertEqual(digests, expected)

        result = self.pack("verify", "--key", KEY, "--pubkey", public,
                           self.path("signed", "config.txt"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("signature good, serial %d" % serial, result.stdout.decode())

        result = self.release("chosen", "--sign", secret, "--serial", "18446744073709551615",
                              "--expires-days", "3")
        self.assertEqual(result.returncode, 0, result.stderr)
        serial, expires, _ = check(self.descramble(self.path("chosen", "config.txt")), public_key)
        self.assertEqual(serial, 2**64 - 1)
        self.assertLessEqual(abs(expires - now() - datetime.timedelta(days=3)),
                             datetime.timedelta(minutes=5))
        self.assert_no_secret_printed(secret)

    def test_a_manifest_signed_here_verifies_with_pack(self):
        key = Ed25519PrivateKey.generate()
        public = base64.b64encode(raw_public_key(key)).decode()
        # What the reader forgives: blanks inside fields, empty pieces and
        # lines, a later line opening with ';', and high bytes, before some of
        # which the scrambler puts blanks.
        body = (b"\r\nVERSION_FILE;3.1;config.txt;config_tmp.txt;" + BASE_URL.encode() +
                b"/config.txt\r\n\r\n ; \r\n"
                b"GAME_FILE; 3.1 ;game.zip;;game.zip;\t" + BASE_URL.encode() + b"/game.zip\r\n"
                b";LAUNCH_FILE;" + bytes(range(0xA0, 0xBA)) + b";null;x;y\r\n"
                b"SHA256;GAME_FILE;" + b"ab" * 32 + b";123456789\r\n"
                b"SHA256; LAUNCH_FILE ;" + b"0f" * 32 + b";0\r\n")
        stored = self.scramble(sign(body, key), "config.txt")
        result = self.pack("verify", "--key", KEY, "--pubkey", public, stored)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"serial 7, expires 2099-12-31T23:59:59Z", result.stdout)
        self.assertIn(b"GAME_FILE: 123456789 bytes, SHA-256 " + b"ab" * 32, result.stdout)
        self.assertIn(b"LAUNCH_FILE: 0 bytes, SHA-256 " + b"0f" * 32, result.stdout)

        def flipped(text, line, at=0.5):
            start = 0
            for _ in range(line):
                start = text.index(b"\r\n", start) + 2
            end = text.index(b"\r\n", start)
            i = start + int((end - start - 1) * at)
            return text[:i] + bytes([text[i] ^ 0x01]) + text[i + 1:]

        signed = sign(body, key)
        other = Ed25519PrivateKey.generate()
        cases = [
            (sign(body, other), "does not match"),
            (sign(body, key, expires=b"2001-01-01T00:00:00Z"), "expired at 2001-01-01T00:00:00Z"),
            (sign(body, key) + b"A;1;l;t;u\r\n", "follows the SIGNATURE line"),
            (body, "not signed"),
            (sign(body, key, serial=b"7x"), "serial"),
        ]
        # A flipped byte in the entries, the digests, and each field of the
        # signature line.
        cases += [(flipped(signed, line), "does not") for line in (1, 4, 5, 6, 7)]
        cases += [(flipped(signed, 8, at), "does not") for at in (0.0, 0.085, 0.15, 0.5, 1.0)]
        for i, (text, message) in enumerate(cases):
            with self.subTest(case=i, message=message):
                stored = self.scramble(text, "case%d.txt" % i)
                self.assert_fails(self.pack("verify", "--key", KEY, "--pubkey", public, stored),
                                  message)

        # quorvin-pack re-signs what was signed here with its own key; only
        # the signature line changes (the scrambler's blanks aside).
        secret, pack_public = self.keygen()
        result = self.pack("sign", "--secret", secret, "--key", KEY, "--serial", "8",
                           self.write("plain.txt", signed), self.path("resigned.txt"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"serial 8", result.stdout)
        resigned = self.descramble(self.path("resigned.txt"))
        self.assertEqual(reader_lines(resigned)[:-1], reader_lines(body))
        self.assertEqual(check(resigned, Ed25519PublicKey.from_public_bytes(
            base64.b64decode(pack_public)))[0], 8)
        with self.assertRaises(InvalidSignature):
            check(resigned, key.public_key())
        self.assert_no_secret_printed(secret)

    def test_a_release_names_its_mirrors_in_its_signed_manifest(self):
        secret, public = self.keygen()
        mirrors = ["https://mirror.example.net/pellix/", "http://10.0.0.7:8080/copy"]
        args = [arg for mirror in mirrors for arg in ("--mirror", mirror)]
        result = self.release("mirrored", "--sign", secret, *args)
        self.assertEqual(result.returncode, 0, result.stderr)
        signed = self.descramble(self.path("mirrored", "config.txt"))
        # One line each, in the order given, from the release's folder to the
        # same folder on the mirror; the signature covers them.
        self.assertEqual([fields for fields in reader_lines(signed) if fields[0] == b"MIRROR"],
                         [[b"MIRROR", BASE_URL.encode() + b"/", b"https://mirror.example.net/pellix/"],
                          [b"MIRROR", BASE_URL.encode() + b"/", b"http://10.0.0.7:8080/copy/"]])
        check(signed, Ed25519PublicKey.from_public_bytes(base64.b64decode(public)))
        result = self.pack("verify", "--key", KEY, "--pubkey", public,
                           self.path("mirrored", "config.txt"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"also below http://10.0.0.7:8080/copy/", result.stdout)

        for given, message, status in (
                (["https://mirror.example.net/x"], "--mirror goes with --sign", 2),
                (["ftp://mirror.example.net/x"], "must start with https:// or http://", 1),
                (["https:///x"], "and a host", 1),
                (["https://m.example.net/a;b"], "holds a blank, a line break or ';'", 1),
                ([BASE_URL + "/"], "is given twice or is the base URL", 1),
                (mirrors[:1] * 2, "is given twice", 1)):
            with self.subTest(mirrors=given):
                sign_with = [] if status == 2 else ["--sign", secret]
                out = "refused-%d" % len(os.listdir(self.root))
                self.assert_fails(self.release(out, *sign_with, *[
                    arg for mirror in given for arg in ("--mirror", mirror)]), message, status)
                self.assertFalse(os.path.exists(self.path(out)))
        self.assert_no_secret_printed(secret)

    def test_key_and_signing_errors_change_nothing(self):
        secret, public = self.keygen()
        key_bytes = self.read(secret)
        plain = self.write("plain.txt", b"A;1;l;t;u\r\n")
        out = self.path("stored.txt")
        cases = [
            (("keygen", "--secret", secret), "already exists", 1),
            (("keygen", "--secret", self.path("missing", "k.key")), "cannot create", 1),
            (("keygen",), "keygen needs --secret", 2),
            (("sign", "--secret", plain, plain, out), "is not a key made by quorvin-pack", 1),
            (("sign", "--secret", self.path("nothing"), plain, out), "not a file", 1),
            (("sign", "--secret", secret, "--serial", "-1", plain, out), "serial", 2),
            (("sign", "--secret", secret, "--expires-days", "0", plain, out), "1 to 36500", 2),
            (("sign", "--secret", secret, plain), "usage", 2),
            (("sign", "--secret", secret, self.write("after.txt", sign(
                b"A;1;l;t;u\r\n", Ed25519PrivateKey.generate()) + b"B;2;l;t;u\r\n"), out),
             "follows the SIGNATURE line", 1),
            (("sign", "--secret", secret, self.write("bad.txt", b"SHA256;A;12;3\r\n"), out),
             "64 lowercase hex", 1),
            (("sign", "--secret", secret, self.write("unchecked.txt",
                                                     b"GAME_FILE;1;g;g.zip;https://h/g.zip\r\n"),
              out), 'entry "GAME_FILE" names a download but the manifest has no SHA256 line', 1),
            (("verify", "--pubkey", public, "--key", KEY, self.scramble(sign(
                b"GAME_FILE;1;g;g.zip;https://h/g.zip\r\n", private_key(secret)),
                "unchecked-stored.txt")), "no SHA256 line", 1),
            (("verify", "--pubkey", public[:-2] + "=", plain), "base64 of 32 bytes", 2),
            (("verify", "--pubkey", public, self.path("nothing")), "not a file", 1),
            (("verify", "--pubkey", public, "--key", KEY, plain), "not signed", 1),
            (("release", "--launcher", self.root, "--game", self.root, "--version", "1",
              "--out", out, "--serial", "5"), "go with --sign", 2),
        ]
        for args, message, status in cases:
            with self.subTest(args=args):
                self.assert_fails(self.pack(*args), message, status)
                self.assertFalse(os.path.exists(out))
        self.assertEqual(self.read(secret), key_bytes)
        self.assertFalse(os.path.exists(self.path("missing")))
        self.assert_no_secret_printed(secret)

        # --help explains every command.
        text = self.pack("--help").stdout.decode()
        for words in ("keygen --secret SECRET", "public-key --secret SECRET",
                      "sign --secret SECRET", "verify [--pubkey KEY64]", "--sign SECRET",
                      "QUORVIN_MANIFEST_PUBKEY", "180"):
            self.assertIn(words, text)

    def test_configuring_takes_only_a_public_key_as_keygen_prints_it(self):
        _, public = self.keygen()
        for i, (value, fails) in enumerate(((public, False),
                             (public[:-2] + chr(ord(public[-2]) + 1) + "=", True),
                             (base64.b64encode(bytes(33)).decode(), True))):
            with self.subTest(value=value):
                result = subprocess.run(
                    ["cmake", "-S", support.SOURCE_DIR, "-B", self.path("build%d" % i),
                     "-DQUORVIN_TESTS=OFF", "-DQUORVIN_MANIFEST_PUBKEY=" + value],
                    capture_output=True, timeout=300)
                self.assertEqual(result.returncode != 0, fails, result.stderr)
                if fails:
                    self.assertIn("QUORVIN_MANIFEST_PUBKEY must be empty or the base64",
                                  " ".join(result.stderr.decode().split()))


if __name__ == "__main__":
    unittest.main()
