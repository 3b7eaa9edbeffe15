"""The whole update with a launcher built with a root key
(tests/Quorvin_rooted; the tests certify release keys with the secret root key
beside it): a manifest is used only under a current certificate of the key
that signed it, from the newest root the launcher walked to. Certificates and
chains are also made and checked here, independently, from the format's
description, with Python's cryptography package."""

import base64
import os
import shutil
import subprocess
import unittest

from cryptography.hazmat.primitives.asymmetric.ed25519 import (Ed25519PrivateKey,
                                                               Ed25519PublicKey)

import support
from support import read
from test_signed_update import SignedCase
from test_signing import private_key, raw_public_key, reader_lines, sign
from test_update import MANIFEST, PACKAGES

ROOT = support.build_file("tests", "signing", "root.key")
# The key of the launcher built the old way, with a public key alone.
SINGLE_KEY = support.build_file("tests", "signing", "secret.key")
LATER = b"2099-12-31T23:59:59Z"
# Above the serial of every release that quorvin-pack signs in these tests.
HIGH = b"90000000000000"
CERTIFICATE_TAGS = (b"CERT", b"CERTSIG", b"ROOT", b"ROOTSIG")


# The format, from its description.

def b64(data):
    return base64.b64encode(data)


def certificate_bytes(version, expires, key):
    return b"quorvin release certificate 1\0%d\0%s\0%s" % (version, expires, b64(key))


def root_bytes(version, threshold, keys):
    return b"quorvin root certificate 1\0%d\0%d\0%s" % (
        version, threshold, b",".join(b64(key) for key in keys))


def certificate_lines(release, version, signers, expires=LATER):
    """CERT and CERTSIG lines: `release` (a private key) certified as the
    key of `version` by each of `signers`."""
    key = raw_public_key(release)
    signed = certificate_bytes(version, expires, key)
    return b"CERT;%d;%s;%s\r\n" % (version, expires, b64(key)) + b"".join(
        b"CERTSIG;%s\r\n" % b64(signer.sign(signed)) for signer in signers)


def root_lines(version, keys, signers, threshold=1, signed=None):
    """ROOT and ROOTSIG lines: the root of `version` with `keys`, signed by
    each of `signers` (over `signed` when given)."""
    public = [raw_public_key(key) for key in keys]
    signed = signed or root_bytes(version, threshold, public)
    return b"ROOT;%d;%d;%s\r\n" % (version, threshold, b",".join(b64(k) for k in public)) + \
        b"".join(b"ROOTSIG;%d;%s\r\n" % (version, b64(signer.sign(signed))) for signer in signers)


def certificate_of(plain):
    """The fields of the CERT line and the signatures of its CERTSIG lines."""
    lines = reader_lines(plain)
    cert = next(fields for fields in lines if fields[0] == b"CERT")
    return cert, [base64.b64decode(f[1]) for f in lines if f[0] == b"CERTSIG"]


def key_file(path, key):
    """Writes `key` as a key file of quorvin-pack keygen."""
    seed = key.private_bytes_raw()
    support.write(path, b"quorvin-pack secret signing key: keep it private\n%s\n" % b64(seed))
    os.chmod(path, 0o600)
    return path


class CertifiedCase(SignedCase):
    LAUNCHER = support.build_file("tests", "Quorvin_rooted" + support.EXE)

    def setUp(self):
        super().setUp()
        self.root = private_key(ROOT)
        self.release_key = Ed25519PrivateKey.generate()
        self.release_file = key_file(os.path.join(self.sandbox.root, "release.key"),
                                     self.release_key)

    def kept_keys(self):
        return os.path.join(self.game_folder, ".quorvin", "keys.txt")

    def certify(self, name, *options, root=ROOT):
        """A certificate of the release key made by quorvin-pack certify."""
        path = os.path.join(self.sandbox.root, name)
        public = os.path.join(self.sandbox.root, "release.pub")
        support.write(public, support.pack("public-key", "--secret", self.release_file).stdout)
        support.pack("certify", "--root", root, "--release", public, "--out", path, *options)
        return path

    def make_certified_release(self, version="1.0.1", certificate=None):
        certificate = certificate or self.certify("release.cert", "--version", "1")
        self.make_release(version, options=("--sign", self.release_file, "--cert", certificate))

    def certified(self, certificates, key=None, serial=b"7"):
        """The served release's manifest with `certificates` for its
        certificate lines, signed by `key` (the release key by default)."""
        body = b"".join(line + b"\r\n" for line in self.unsigned_body().split(b"\r\n")
                        if line and line.split(b";")[0] not in CERTIFICATE_TAGS)
        return sign(body + certificates, key or self.release_key, serial=serial)

    def run_refused(self, served, installed=b""):
        """Serves `served` to a game folder whose manifest is `installed`;
        checks that the check stopped after the manifest with nothing
        changed, and returns what the launcher said on standard error."""
        self.serve_plain(served)
        before = self.install_plain(installed)
        kept = read(self.kept_keys()) if os.path.exists(self.kept_keys()) else None
        # A game that an earlier run started leaves its mark once it is up
        # (under Wine, a while after that launcher ended): it is waited for,
        # so that it cannot be taken for this run's.
        if self.game_processes():
            support.wait_until(self.game_ran)
        if self.game_ran():
            os.remove(self.game_path() + ".ran")
        self.forget_requests()
        process = self.start_launcher()
        self.addCleanup(support.stop, process)
        self.assertTrue(support.wait_until(lambda: len(self.requested()) >= 1, timeout=30))
        window = self.x.wait_for_window(self.launcher_pid())
        self.assertIsNotNone(window)
        self.assertTrue(support.wait_until(lambda: b"could not be verified" in self.peek(process)),
                        "the launcher did not refuse the manifest")
        self.assertIsNone(process.poll(), "the launcher ended")
        self.x.key(window, "Escape")
        self.assertEqual(process.wait(timeout=10), 0)
        self.peek(process)
        process.stdout.close()
        process.stderr.close()
        self.assertEqual(self.items_requested(), [MANIFEST])
        self.assertEqual(read(os.path.join(self.game_folder, "config.txt")), before)
        self.assertFalse(self.game_ran())
        self.assertEqual(self.in_game_folder("game.zip", "launcher.zip"), [])
        self.assertEqual(read(self.kept_keys()) if os.path.exists(self.kept_keys()) else None,
                         kept)
        return self.errors

    def peek(self, process):
        """What the launcher wrote to standard error so far."""
        os.set_blocking(process.stderr.fileno(), False)
        try:
            self.errors += os.read(process.stderr.fileno(), 1 << 16)
        except BlockingIOError:
            pass
        return self.errors

    def start_launcher(self, prefix=(), args=(), **env):
        self.errors = b""
        return super().start_launcher(prefix, args, **env)


class CertifiedUpdateTest(CertifiedCase):
    def test_a_release_signed_by_a_certified_key_installs_and_its_signatures_verify_here(self):
        self.make_certified_release(certificate=self.certify("v1.cert", "--version", "1",
                                                             "--expires-days", "30"))
        self.run_launcher()
        self.assertEqual(self.items_requested(), [MANIFEST] + PACKAGES)
        self.assertTrue(support.wait_until(self.game_ran))
        plain = self.plain_manifest()
        (_, version, expires, key), signatures = certificate_of(plain)
        self.assertEqual(base64.b64decode(key), raw_public_key(self.release_key))
        self.root.public_key().verify(signatures[0],
                                      certificate_bytes(int(version), expires, base64.b64decode(key)))
        # The launcher keeps the certificate it took.
        self.assertIn(b"CERT;1;" + expires, read(self.kept_keys()))
        self.assertEqual(read(os.path.join(self.game_folder, "config.txt")),
                         read(os.path.join(self.served, "release", "config.txt")))

    def test_manifests_without_a_current_certificate_of_their_key_stop_the_check(self):
        self.make_certified_release()
        other = Ed25519PrivateKey.generate()
        good = certificate_lines(self.release_key, 2, [self.root])
        raised = good.replace(b"CERT;2;", b"CERT;3;")
        cases = {
            "no certificate": (self.certified(b""), b"no certificate"),
            "a key its certificate does not name":
                (self.certified(good, key=other), b"does not match the certified key"),
            "a certificate signed by another key than the root":
                (self.certified(certificate_lines(self.release_key, 2, [other])),
                 b"not signed by 1 of the keys of the root of version 1"),
            "a certificate whose version was raised":
                (self.certified(raised), b"not signed by 1"),
            "an expired certificate":
                (self.certified(certificate_lines(self.release_key, 2, [self.root],
                                                  expires=b"2001-01-01T00:00:00Z")),
                 b"expired at 2001-01-01T00:00:00Z"),
            "a manifest signed the old way alone":
                (self.certified(b"", key=private_key(SINGLE_KEY)), b"no certificate"),
        }
        for name, (served, reason) in cases.items():
            with self.subTest(name):
                self.assertIn(reason, self.run_refused(served))
                self.assertFalse(os.path.exists(self.kept_keys()))

    def test_a_key_of_a_lower_version_is_refused_once_a_higher_one_was_seen(self):
        self.make_certified_release()
        leaked = Ed25519PrivateKey.generate()
        # The current release, under a certificate of version 2.
        current = self.certified(certificate_lines(self.release_key, 2, [self.root]), serial=b"8")
        self.serve_plain(current)
        self.install_game()
        self.run_launcher()
        self.assertTrue(support.wait_until(self.game_ran))
        self.assertEqual(read(os.path.join(self.game_folder, "config.txt")),
                         read(os.path.join(self.served, "release", "config.txt")))
        installed = self.plain_manifest(os.path.join(self.game_folder, "config.txt"))
        # Whoever holds the key of version 1 signs a higher serial.
        revoked = self.certified(certificate_lines(leaked, 1, [self.root]), key=leaked,
                                 serial=b"9")
        self.assertIn(b"lower than the 2", self.run_refused(revoked, installed))
        # Without what the launcher kept, the installed manifest still
        # carries the certificate; without that, what it kept still counts.
        shutil.rmtree(os.path.join(self.game_folder, ".quorvin"))
        self.assertIn(b"lower than the 2", self.run_refused(revoked, installed))
        self.assertFalse(os.path.exists(self.kept_keys()))
        support.write_files(os.path.join(self.game_folder, ".quorvin"), {
            "keys.txt": certificate_lines(self.release_key, 2, [self.root])})
        self.assertIn(b"lower than the 2", self.run_refused(revoked))
        # The same version, and a higher one, install.
        for version in (2, 3):
            with self.subTest(version=version):
                newer = Ed25519PrivateKey.generate()
                self.serve_plain(self.certified(certificate_lines(newer, version, [self.root]),
                                                key=newer, serial=b"10"))
                self.install_plain(installed)
                self.forget_requests()
                self.run_launcher()
                self.assertEqual(self.requested()[0], MANIFEST)
                self.assertIn(b"CERT;%d;" % max(version, 2), read(self.kept_keys()))

    def test_a_root_rotated_twice_is_walked_from_the_built_in_root(self):
        chain = os.path.join(self.sandbox.root, "roots.txt")
        second, third = (os.path.join(self.sandbox.root, name) for name in ("2.key", "3.key"))
        for secret in (second, third):
            support.pack("keygen", "--root", "--secret", secret)
        support.pack("rotate-root", "--root", ROOT, "--new-root", second, "--chain", chain)
        support.pack("rotate-root", "--root", second, "--new-root", third, "--chain", chain)
        # Each root certificate is signed by the root before it and by its own.
        keys = [self.root, private_key(second), private_key(third)]
        lines = reader_lines(read(chain))
        for version in (2, 3):
            new = keys[version - 1]
            signed = root_bytes(version, 1, [raw_public_key(new)])
            signatures = [base64.b64decode(f[2]) for f in lines
                          if f[0] == b"ROOTSIG" and f[1] == b"%d" % version]
            for signer, signature in zip((keys[version - 2], new), signatures):
                signer.public_key().verify(signature, signed)
        # certify takes the newest root's key.
        certificate = self.certify("v2.cert", "--version", "2", "--chain", chain, root=third)
        self.make_certified_release(certificate=certificate)
        self.run_launcher()
        self.assertEqual(self.items_requested(), [MANIFEST] + PACKAGES)
        self.assertTrue(support.wait_until(self.game_ran))
        self.assertEqual(reader_lines(read(self.kept_keys()))[:len(lines)], lines)
        # The built-in root's certificates count no more, with the chain or
        # without it, also once what the launcher kept is gone: the installed
        # manifest carries the chain.
        installed = self.plain_manifest(os.path.join(self.game_folder, "config.txt"))
        by_first = certificate_lines(self.release_key, 5, [self.root])
        for name, served in (("without the chain", self.certified(by_first, serial=HIGH)),
                             ("with the chain", self.certified(read(chain) + by_first,
                                                               serial=HIGH))):
            with self.subTest(name):
                self.assertIn(b"root of version 3", self.run_refused(served, installed))
        os.remove(self.kept_keys())
        self.assertIn(b"root of version 3",
                      self.run_refused(self.certified(by_first, serial=HIGH), installed))

    def test_a_chain_with_a_gap_or_a_wrong_signature_is_refused(self):
        self.make_certified_release()
        second, third, stranger = (Ed25519PrivateKey.generate() for _ in range(3))
        under_third = certificate_lines(self.release_key, 1, [third])
        under_second = certificate_lines(self.release_key, 1, [second])
        wrong_kind = certificate_bytes(2, LATER, raw_public_key(second))
        cases = {
            "a gap": root_lines(3, [third], [self.root, third]) + under_third,
            "signed by the new root alone": root_lines(2, [second], [second]) + under_second,
            "signed by the old root alone": root_lines(2, [second], [self.root]) + under_second,
            "signed by a stranger": root_lines(2, [second], [stranger, second]) + under_second,
            "a signature of another kind":
                root_lines(2, [second], [self.root, second], signed=wrong_kind) + under_second,
            "the third signed by the first root":
                root_lines(2, [second], [self.root, second]) +
                root_lines(3, [third], [self.root, third]) + under_third,
        }
        for name, certificates in cases.items():
            with self.subTest(name):
                errors = self.run_refused(self.certified(certificates))
                self.assertIn(b"root certificate of version", errors)
        # Signed as it must be, the same chain made here is walked.
        self.serve_plain(self.certified(root_lines(2, [second], [self.root, second]) +
                                        root_lines(3, [third], [second, third]) + under_third))
        self.install_plain(b"")
        self.install_game()
        self.forget_requests()
        self.run_launcher()
        self.assertEqual(self.items_requested(), [MANIFEST] + PACKAGES)
        self.assertIn(b"ROOT;3;1;", read(self.kept_keys()))


class CertifyingTest(support.FolderTest):
    """quorvin-pack's root keys, certificates and chains, and its check of
    them as a launcher would."""

    FOLDER_PREFIX = "quorvin-certify-"

    def pack(self, *args, status=0):
        result = subprocess.run([support.PACK, *args], capture_output=True, timeout=120)
        self.assertEqual(result.returncode, status, result)
        return result

    def keygen(self, name, *kind):
        self.pack("keygen", *kind, "--secret", self.path(name))
        return self.path(name), self.pack("public-key", "--secret", self.path(name)).stdout.strip()

    def test_verify_walks_the_chain_and_refuses_what_a_launcher_would(self):
        root, root_public = self.keygen("root.key", "--root")
        new_root, new_public = self.keygen("new-root.key", "--root")
        release, release_public = self.keygen("release.key")
        self.write("release.pub", release_public + b"\n")
        # Each key does its own work only.
        self.assertIn(b"is a root key", self.pack("sign", "--secret", root, self.path("x"),
                                                   self.path("y"), status=1).stderr)
        self.assertIn(b"not a root key", self.pack(
            "certify", "--root", release, "--release", self.path("release.pub"), "--version", "1",
            "--out", self.path("c"), status=1).stderr)
        self.pack("rotate-root", "--root", root, "--new-root", new_root, "--chain",
                  self.path("roots.txt"))
        self.pack("certify", "--root", new_root, "--release", self.path("release.pub"),
                  "--version", "4", "--chain", self.path("roots.txt"), "--out", self.path("r.cert"))
        # The old root no longer certifies once the chain goes past it.
        self.assertIn(b"launchers would refuse the certificate", self.pack(
            "certify", "--root", root, "--release", self.path("release.pub"), "--version", "5",
            "--chain", self.path("roots.txt"), "--out", self.path("old.cert"), status=1).stderr)
        body = b"VERSION_FILE;1;config.txt;config_tmp.txt;https://h/config.txt\r\n"
        self.write("plain.txt", body)
        self.pack("sign", "--secret", release, "--cert", self.path("r.cert"), self.path("plain.txt"),
                  self.path("config.txt"))
        printed = self.pack("verify", "--roots", root_public, self.path("config.txt")).stdout
        self.assertIn(b"root of version 2: 1 of 1 keys must sign: " + new_public, printed)
        self.assertIn(b"signed by 1 keys of the root before it and 1 of its own", printed)
        self.assertIn(b"release key " + release_public + b", certificate of version 4", printed)
        # What quorvin-pack signed verifies here.
        plain = support.descramble(self.path("config.txt"))
        (_, version, expires, key), signatures = certificate_of(plain)
        Ed25519PublicKey.from_public_bytes(base64.b64decode(new_public)).verify(
            signatures[0], certificate_bytes(int(version), expires, base64.b64decode(key)))
        # A certificate of another key, and a root that is not the build's.
        other, _ = self.keygen("other.key")
        _, stranger_public = self.keygen("stranger.key", "--root")
        self.assertIn(b"not the signing key", self.pack(
            "sign", "--secret", other, "--cert", self.path("r.cert"), self.path("plain.txt"),
            self.path("other.txt"), status=1).stderr)
        self.assertIn(b"signed by 0 keys of the root before it", self.pack(
            "verify", "--roots", stranger_public, self.path("config.txt"), status=1).stderr)
        # A chain with a gap is no chain.
        self.write("gap.txt", b"".join(line + b"\r\n" for line in read(self.path("roots.txt"))
                                       .replace(b";2;", b";3;").split(b"\r\n") if line))
        self.assertIn(b"does not begin with the root of version 2", self.pack(
            "certify", "--root", new_root, "--release", self.path("release.pub"), "--version",
            "4", "--chain", self.path("gap.txt"), "--out", self.path("g.cert"), status=1).stderr)


class MoveFromTheSingleKeyTest(CertifiedCase):
    """A publisher whose launchers carry the single key moves to root keys:
    one release signed with that key, whose certificate certifies it, brings
    the launcher built with the root as its launcher-update file."""

    LAUNCHER = support.build_file("tests", "Quorvin_signed" + support.EXE)

    def test_the_launcher_update_signed_the_old_way_brings_the_root_and_revokes_the_old_key(self):
        rooted = support.build_file("tests", "Quorvin_rooted" + support.EXE)
        launcher, game = self.write_source("1.0.1", {"Launcher/skin.dat": b"skin"},
                                           {"Data/level1.dat": os.urandom(1000)})
        update = os.path.join(self.sandbox.root, "patch.dat")
        shutil.copyfile(rooted, update)
        self.install_game()
        single = private_key(SINGLE_KEY)
        certificate = os.path.join(self.sandbox.root, "single.cert")
        support.write(certificate, certificate_lines(single, 1, [self.root]))
        support.pack("release", "--launcher", launcher, "--game", game, "--single", update,
                     "--version", "1.0.1", "--base-url", self.server.url("/release"),
                     "--out", os.path.join(self.served, "release"), "--sign", SINGLE_KEY,
                     "--cert", certificate)
        # The launcher built the old way takes it, with the new launcher.
        self.run_launcher()
        self.assertEqual(self.items_requested(), [MANIFEST] + PACKAGES)
        arrived = os.path.join(self.game_folder, "patch.dat")
        self.assertEqual(read(arrived), read(rooted))
        # What the game does with the launcher-update file: the new launcher
        # takes the old one's place, and takes the same manifest, whose key
        # its certificate names.
        os.replace(arrived, self.launcher)
        os.chmod(self.launcher, 0o755)
        self.forget_requests()
        self.run_launcher()
        self.assertEqual(self.items_requested(), [MANIFEST])
        self.assertIn(b"CERT;1;", read(self.kept_keys()))
        # A new release key of version 2 replaces the single key for good.
        installed = self.plain_manifest(os.path.join(self.game_folder, "config.txt"))
        self.serve_plain(self.certified(certificate_lines(self.release_key, 2, [self.root]),
                                        serial=HIGH))
        self.forget_requests()
        self.run_launcher()
        self.assertEqual(self.items_requested(), [MANIFEST])
        self.assertIn(b"CERT;2;", read(self.kept_keys()))
        self.assertIn(b"lower than the 2", self.run_refused(
            self.certified(certificate_lines(single, 1, [self.root]), key=single,
                           serial=HIGH), installed))


if __name__ == "__main__":
    unittest.main()
