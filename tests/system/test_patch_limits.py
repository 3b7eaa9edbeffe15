"""Patch updates at the limits of the link and of the drive, with the real
program: an answer that trickles in ends the update as a stalled download
does, and a patch that the drive cannot take fails before it fetches or
writes anything; where there is room, the next start patches and starts the
game."""

import fcntl
import os
import random
import subprocess
import time
import unittest

import support
from support import digest, read
from test_patch import GAME_PACKAGE, MiB, PatchCase, game_files


class PatchLimitTest(PatchCase):
    def start_watched(self, prefix=(), program=None):
        """Starts the launcher (or `program` after `prefix`); its standard
        error can be read while it runs, through `self.errors()`."""
        env = {"SSL_CERT_FILE": self.server.ca_file}
        process = self.sandbox.start(program or self.launcher, self.x.display, prefix, **env)
        self.addCleanup(support.stop, process)
        flags = fcntl.fcntl(process.stderr, fcntl.F_GETFL)
        fcntl.fcntl(process.stderr, fcntl.F_SETFL, flags | os.O_NONBLOCK)
        self.error_text = b""
        self.watched = process
        return process

    def errors(self):
        """What the watched launcher wrote to standard error so far."""
        try:
            self.error_text += self.watched.stderr.read() or b""
        except BlockingIOError:
            pass
        return support.without_wine_notes(self.error_text)

    def close(self, program=None):
        """Closes the window of the launcher (or of `program`) that stayed
        open, and waits for the started process to end."""
        pids = support.wait_until(lambda: support.processes_of(program or self.launcher))
        self.assertTrue(pids, "the launcher ended")
        window = self.x.wait_for_window(pids[0])
        self.assertIsNotNone(window)
        self.x.key(window, "Escape")
        self.assertEqual(self.watched.wait(timeout=20), 0)

    def test_a_range_answer_slower_than_the_minimum_rate_fails_the_update(self):
        # Under the silence limit, far under 60 KiB a minute.
        self.server.faults[GAME_PACKAGE] = {"from": 2, "rate": 1000}
        self.release("1.0.1", game_files(9, count=40))
        self.start_watched()
        self.assertTrue(support.wait_until(lambda: len(self.package_requests()) >= 2))
        started = time.monotonic()
        failed = support.wait_until(lambda: b"cannot be patched" in self.errors(), timeout=120)
        self.assertTrue(failed, self.errors())
        self.assertIn(b"fewer than 61440 bytes in 60000 ms", self.errors())
        self.assertGreater(time.monotonic() - started, 50)
        # The window stays open with the failure, as for a stalled download.
        self.close()
        self.assertFalse(self.game_ran())
        self.assertFalse(os.path.exists(os.path.join(self.game_folder, "config.txt")))
        self.assertEqual(self.leftovers(), [])

    @unittest.skipUnless(support.can_mount() and not support.WINDOWS,
                         "needs root and private mount namespaces (Wine's files are its server's)")
    def test_a_patch_that_the_drive_cannot_take_fails_at_once_and_changes_nothing(self):
        rng = random.Random(8)
        files = game_files(8, count=20)
        first = self.release("1.0.1", files)
        # Installed as a first start leaves it (Info-ZIP keeps the modes), but
        # without the record.
        for package in ("launcher.zip", "game.zip"):
            subprocess.run(["unzip", "-q", "-o", os.path.join(first, package), "-d",
                            self.game_folder], check=True)
        for name in ("config.txt", "patch.dat"):
            with open(os.path.join(self.game_folder, name), "wb") as out:
                out.write(read(os.path.join(first, name)))
        # 144 MiB of new files, where the drive has 172 MiB free.
        for i in range(6):
            files["Data/packs/pack%d.dat" % i] = rng.randbytes(24 * MiB)
        second = self.release("1.0.2", files)
        before = self.folder_digests(self.game_folder)

        drive = os.path.join(self.sandbox.root, "drive")
        listing = os.path.join(self.sandbox.root, "listing.txt")
        os.makedirs(drive)
        used = subprocess.run(["du", "-sk", self.game_folder], check=True, capture_output=True,
                              text=True).stdout.split()[0]
        script = ('set -e\nmount -t tmpfs -o size=%dk tmpfs "%s"\ncp -a "%s"/. "%s"/\n"$0"\n'
                  'cd "%s" && find . -type f -print0 | xargs -0 sha256sum > "%s"\n' % (
                      int(used) + 172 * 1024, drive, self.game_folder, drive, drive, listing))
        program = os.path.join(drive, "Quorvin.exe")
        self.forget_requests()
        self.start_watched(
            prefix=["unshare", "-m", "--propagation", "private", "sh", "-c", script],
            program=program)
        self.assertTrue(support.wait_until(lambda: b"cannot be patched" in self.errors()),
                        self.errors())
        self.assertIn(b"it needs 144 MiB on the drive of " + drive.encode(), self.errors())
        self.close(program)
        # Only the directory was asked for, and nothing of the game changed.
        self.assertEqual(len(self.package_requests()), 1)
        with open(listing) as lines:
            after = {line[66:].strip()[2:]: line[:64] for line in lines}
        self.assertEqual({name: value for name, value in after.items()
                          if not name.startswith(".quorvin/") and name != "config_tmp.txt"},
                         before)

        # Where there is room, the next start patches.
        self.start_update()
        self.assertTrue(support.wait_until(self.game_ran))
        self.assert_installed(second)

    @staticmethod
    def folder_digests(folder):
        """Every file below `folder` but the launcher's own folder: path -> digest."""
        found = {}
        for parent, folders, names in os.walk(folder):
            folders[:] = [name for name in folders if name != ".quorvin"]
            for name in names:
                path = os.path.join(parent, name)
                found[os.path.relpath(path, folder)] = digest(read(path))
        return found


if __name__ == "__main__":
    unittest.main()
