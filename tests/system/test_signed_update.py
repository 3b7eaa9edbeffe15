"""The whole update with a launcher that has a public key built in
(tests/Quorvin_signed; the tests sign with the secret key beside it): signed
releases install, manifests that cannot be trusted stop the check before any
package is asked for, and a package that does not match its digest is never
kept. The launcher without a key reads signed manifests as before, but checks
the digests too."""

import io
import os
import time
import unittest
import zipfile

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

import support
import test_update
from support import digest, read
from test_signing import private_key, sign
from test_update import MANIFEST, PACKAGES

SECRET = support.build_file("tests", "signing", "secret.key")


def forged_package(size, entries):
    """A ZIP file of exactly `size` bytes: `entries` ((name, data) pairs,
    deflated), then a stored filler."""
    def build(fill):
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w") as archive:
            for name, data in entries:
                archive.writestr(name, data, zipfile.ZIP_DEFLATED)
            archive.writestr("filler.bin", bytes(fill), zipfile.ZIP_STORED)
        return out.getvalue()
    data = build(size - len(build(0)))
    assert len(data) == size
    return data


def tree(folder, leaving=()):
    """Every file and folder below `folder` but `leaving`, with the files'
    digests."""
    found = {}
    for parent, folders, files in os.walk(folder):
        for name in folders:
            found[os.path.relpath(os.path.join(parent, name), folder)] = None
        for name in files:
            found[os.path.relpath(os.path.join(parent, name), folder)] = digest(
                read(os.path.join(parent, name)))
    return {name: value for name, value in found.items() if name not in leaving}


def disk_usage(folder):
    """The bytes that the files below `folder` take on the disk."""
    used = 0
    for parent, _, files in os.walk(folder):
        for name in files:
            try:
                used += os.lstat(os.path.join(parent, name)).st_blocks * 512
            except FileNotFoundError:
                pass
    return used


class SignedCase(test_update.UpdateCase):
    def plain_manifest(self, path=None):
        """The served manifest (or the one at `path`) as the reader sees it."""
        return support.descramble(path or os.path.join(self.served, "release", "config.txt"))

    def serve_plain(self, plain):
        support.store_manifest(os.path.join(self.served, "release", "config.txt"), plain)

    def install_plain(self, plain):
        return support.store_manifest(os.path.join(self.game_folder, "config.txt"), plain)

    def unsigned_body(self):
        """The served manifest without its signature line."""
        return b"".join(line + b"\r\n" for line in self.plain_manifest().split(b"\r\n")
                        if line and not line.startswith(b"SIGNATURE;"))

    def digest_lines(self):
        """SHA256 lines for the served release's three downloads."""
        lines = b""
        for key, name in (("LAUNCH_FILE", "launcher.zip"), ("GAME_FILE", "game.zip"),
                          ("LAUNCHUP_FILE", "patch.dat")):
            data = read(os.path.join(self.served, "release", name))
            lines += b"SHA256;%s;%s;%d\r\n" % (key.encode(), digest(data).encode(), len(data))
        return lines

    def corrupt_package(self):
        """Serves another game package than the one the manifest describes."""
        package = os.path.join(self.served, "release", "game.zip")
        with open(package, "r+b") as data:
            data.seek(os.path.getsize(package) // 2)
            byte = data.read(1)
            data.seek(-1, 1)
            data.write(bytes([byte[0] ^ 0x20]))

    def install_all_but_the_game_package(self):
        """An installation that holds every item of the served signed release
        but the game package's files; returns its manifest."""
        self.install_game()
        lines = self.plain_manifest()
        return self.install_plain(sign(
            b"".join(line.replace(b"GAME_FILE;1.0.1", b"GAME_FILE;1.0.0") + b"\r\n"
                     for line in lines.split(b"\r\n")
                     if line and not line.startswith(b"SIGNATURE;")), private_key(SECRET)))

    def forge_game_package(self, entries):
        """Serves a game package of the signed size with other entries."""
        package = os.path.join(self.served, "release", "game.zip")
        genuine = read(package)
        with open(package, "wb") as out:
            out.write(forged_package(len(genuine), entries))
        return genuine

    def assert_stopped_after(self, requests, before):
        self.run_launcher_that_stays_open(len(requests))
        self.assertEqual(self.items_requested(), requests)
        self.assertEqual(read(os.path.join(self.game_folder, "config.txt")), before)
        self.assertFalse(self.game_ran())
        self.assertEqual(self.in_game_folder("game.zip", "launcher.zip"), [])
        self.assertEqual(self.leftovers(), [])


class SignedUpdateTest(SignedCase):
    LAUNCHER = support.build_file("tests", "Quorvin_signed")

    def make_signed_release(self, version="1.0.1", *options):
        self.make_release(version, options=("--sign", SECRET, *options))

    def test_a_signed_release_installs(self):
        self.make_signed_release()
        self.run_launcher()
        self.assertEqual(self.items_requested(), [MANIFEST, MANIFEST] + PACKAGES)
        self.assertEqual(read(os.path.join(self.game_folder, "config.txt")),
                         read(os.path.join(self.served, "release", "config.txt")))
        self.assertTrue(support.wait_until(self.game_ran))

    def test_a_manifest_signed_elsewhere_from_the_format_alone_is_accepted(self):
        self.make_release()
        # The launcher's digests are checked too: the lines come from hashing
        # here.
        self.serve_plain(sign(self.unsigned_body() + self.digest_lines(), private_key(SECRET)))
        self.run_launcher()
        self.assertEqual(self.requested(), [MANIFEST, MANIFEST] + PACKAGES)
        self.assertTrue(support.wait_until(self.game_ran))

    def test_manifests_that_cannot_be_trusted_stop_the_check_before_any_package(self):
        self.make_signed_release()
        signed = self.plain_manifest()
        body = self.unsigned_body()
        other_key = Ed25519PrivateKey.generate()

        def changed(old, new):
            self.assertIn(old, signed)
            return signed.replace(old, new, 1)

        game_line = next(line for line in signed.split(b"\r\n") if line.startswith(b"GAME_FILE;"))
        digest_line = next(line for line in signed.split(b"\r\n") if line.startswith(b"SHA256;"))
        signature_line = next(line for line in signed.split(b"\r\n")
                              if line.startswith(b"SIGNATURE;"))
        cases = {
            "a changed version": changed(game_line, game_line.replace(b"1.0.1", b"1.0.2")),
            "a changed digest": changed(digest_line, digest_line[:-3] + b"999"),
            "a changed serial": changed(signature_line, signature_line.replace(b";", b";1", 1)),
            # Another server to fetch the packages from, where every byte is
            # still checked: refused all the same.
            "an added mirror": changed(signature_line, b"MIRROR;" +
                                       self.server.url("/release/").encode() +
                                       b";https://mirror.example.net/release/\r\n" +
                                       signature_line),
            "another key": sign(body, other_key),
            "no signature": body,
            "a line after the signature": signed + b"EXTRA_FILE;1;a;b;https://x/y\r\n",
            "an expired manifest": sign(body, private_key(SECRET), expires=b"2001-01-01T00:00:00Z"),
        }
        for name, served in cases.items():
            with self.subTest(name):
                self.serve_plain(served)
                before = self.install_plain(b"")
                self.forget_requests()
                self.assert_stopped_after([MANIFEST], before)

    def test_a_manifest_older_than_the_installed_one_is_refused(self):
        self.make_signed_release()
        body = self.unsigned_body()
        before = self.install_plain(sign(body, private_key(SECRET), serial=b"20"))
        self.serve_plain(sign(body, private_key(SECRET), serial=b"19"))
        self.assert_stopped_after([MANIFEST], before)

        # The same serial is no older.
        self.serve_plain(sign(body, private_key(SECRET), serial=b"20"))
        self.forget_requests()
        self.install_game()
        self.run_launcher()
        self.assertEqual(self.requested(), [MANIFEST])

    def test_a_manifest_without_the_digest_of_a_download_stops_the_check(self):
        self.make_signed_release()
        # Signed with the right key, but the packages would be whatever the
        # server holds.
        body = b"".join(line + b"\r\n" for line in self.unsigned_body().split(b"\r\n")
                        if line and not line.startswith(b"SHA256;GAME_FILE;"))
        self.serve_plain(sign(body, private_key(SECRET)))
        before = self.install_plain(b"")
        self.assert_stopped_after([MANIFEST], before)

    def test_a_manifest_named_by_another_brings_its_own_entries_and_digests(self):
        self.make_signed_release()
        lines = [line for line in self.unsigned_body().split(b"\r\n") if line]
        second = "/release/second.txt"
        version = b"VERSION_FILE;1.0.1;config.txt;config_tmp.txt;" + self.server.url(second).encode()
        first = [version if line.startswith(b"VERSION_FILE;") else line for line in lines]
        # The second manifest names no game package: the first one's entry
        # and digest must not serve for it.
        rest = [version] + [line for line in lines if not line.startswith(
            (b"VERSION_FILE;", b"GAME_FILE;", b"SHA256;GAME_FILE;", b"UNPACKED;GAME_FILE;"))]
        self.serve_plain(sign(b"".join(line + b"\r\n" for line in first), private_key(SECRET),
                              serial=b"8"))
        second_path = os.path.join(self.served, "release", "second.txt")
        self.corrupt_package()
        for serial, requests in ((b"8", [MANIFEST, second, "/release/launcher.zip"]),
                                 (b"7", [MANIFEST, second])):
            with self.subTest(serial=serial):
                support.store_manifest(second_path, sign(b"".join(line + b"\r\n" for line in rest),
                                                      private_key(SECRET), serial=serial))
                before = self.install_plain(b"")
                self.forget_requests()
                self.assert_stopped_after(requests, before)

    def test_a_package_that_does_not_match_its_digest_is_not_kept(self):
        self.make_signed_release()
        # Downloaded whole: a server that does not serve ranges.
        self.server.faults["/release/game.zip"] = {"no_ranges": True}
        before = self.install_all_but_the_game_package()
        data = os.path.join(self.game_folder, "Data")
        os.makedirs(data)
        with open(os.path.join(data, "level1.dat"), "wb") as out:
            out.write(b"old level")
        self.corrupt_package()
        self.assert_stopped_after([MANIFEST, "/release/game.zip"], before)
        self.assertEqual(read(os.path.join(data, "level1.dat")), b"old level")

    def test_a_refused_package_leaves_no_trace_that_could_block_the_genuine_one(self):
        self.make_signed_release()
        self.server.faults["/release/game.zip"] = {"no_ranges": True}
        before = self.install_all_but_the_game_package()
        installed = tree(self.game_folder)
        # Where the genuine package puts a file, the forged one would leave a
        # folder that no file can replace.
        genuine = self.forge_game_package([("Data/level1.dat/planted", b"planted")])
        self.assert_stopped_after([MANIFEST, "/release/game.zip"], before)
        # The downloaded manifest aside.
        self.assertEqual(tree(self.game_folder, leaving=["config_tmp.txt"]), installed)

        with open(os.path.join(self.served, "release", "game.zip"), "wb") as out:
            out.write(genuine)
        self.forget_requests()
        self.run_launcher()
        self.assertEqual(self.requested(), [MANIFEST, "/release/game.zip"])
        self.assertTrue(os.path.isfile(os.path.join(self.game_folder, "Data", "level1.dat")))
        self.assertEqual(read(os.path.join(self.game_folder, "config.txt")),
                         read(os.path.join(self.served, "release", "config.txt")))

    def test_before_its_digest_is_known_a_package_writes_no_more_than_it_unpacks_to(self):
        self.make_signed_release()
        before = self.install_all_but_the_game_package()
        # Some 200 KB that inflate to 200 MB: an entry the genuine package's
        # UNPACKED line does not allow for.
        genuine = self.forge_game_package([("Data/bomb.bin", bytes(200 << 20))])
        # Slow enough that what is staged can be seen, and whole.
        self.server.faults["/release/game.zip"] = {"rate": len(genuine) // 2, "no_ranges": True}
        # What the folder holds already, the launcher's own unstripped
        # program among it, is not what the package writes.
        present = disk_usage(self.game_folder)
        process = self.start_launcher()
        try:
            peak = 0
            until = time.monotonic() + 5
            while time.monotonic() < until:
                peak = max(peak, disk_usage(self.game_folder))
                time.sleep(0.02)
            self.assertEqual(self.requested(), [MANIFEST, "/release/game.zip"])
            self.assertLess(peak - present, 20 << 20)
            self.assertIsNone(process.poll(), "the launcher ended")
            self.x.key(self.x.wait_for_window(self.launcher_pid()), "Escape")
            self.assertEqual(process.wait(timeout=10), 0)
        finally:
            support.stop(process)
        self.assertEqual(read(os.path.join(self.game_folder, "config.txt")), before)
        self.assertEqual(self.leftovers(), [])


class KeylessUpdateTest(SignedCase):
    def test_a_signed_release_installs_and_its_digests_still_count(self):
        self.make_release(options=("--sign", SECRET))
        self.corrupt_package()
        before = self.install_plain(b"")
        self.assert_stopped_after([MANIFEST, MANIFEST, "/release/launcher.zip",
                                   "/release/game.zip"], before)

        self.make_release("1.0.2", options=("--sign", SECRET))
        self.forget_requests()
        self.run_launcher()
        self.assertEqual(self.items_requested(), [MANIFEST, MANIFEST] + PACKAGES)
        self.assertTrue(support.wait_until(self.game_ran))


if __name__ == "__main__":
    unittest.main()
