"""Verify and repair with the real program and a real server: after a signed
release was installed, files of the game folder are removed or damaged, and
the launcher is started again with the same release on the server. At every
start it looks at each installed file and fetches again, by range, what is
gone or of another size; with "--repair" it reads every file and fetches what
holds other bytes. Each case is judged by the server's log and the game folder
against a fresh install of the release."""

import os
import shutil
import unittest

import support
from support import read
from test_patch import GAME_PACKAGE, LAUNCHER_PACKAGE, PatchCase, covered, game_files, ranges_of
from test_patch import spans
from test_signing import private_key, sign
from test_update import MANIFEST


class RepairTest(PatchCase):
    def damage(self):
        """Removes a file, cuts one short, changes a byte of a third (its
        time changes with it) and removes a folder; returns the names of
        each."""
        deleted, truncated, changed = ("Data/set0/item007.txt", "Data/set1/item008.bin",
                                       "Data/set2/item009.txt")
        os.remove(os.path.join(self.game_folder, deleted))
        path = os.path.join(self.game_folder, truncated)
        with open(path, "r+b") as out:
            out.truncate(100)
        path = os.path.join(self.game_folder, changed)
        self.change_a_byte(path)
        os.utime(path, (1800000000, 1800000000))
        shutil.rmtree(os.path.join(self.game_folder, "Data", "set4"))
        folder = [name for name in self.fresh if name.startswith("Data/set4/")]
        return [deleted, truncated, *folder], changed

    def fetched(self, release):
        """The entries of the game package whose bytes the last start asked
        for, its directory first."""
        entries, (start, _) = spans(os.path.join(release, "game.zip"))
        requests = self.package_requests()
        self.assertEqual(ranges_of(requests[0])[0][0], start)
        asked = covered([rng for r in requests[1:] for rng in ranges_of(r)])
        return sorted(name for name, (first, limit) in entries.items()
                      if not name.endswith("/") and
                      any(a <= first and limit - 1 <= b for a, b in asked)), asked

    def expect_fetched(self, release, names):
        entries, _ = spans(os.path.join(release, "game.zip"))
        fetched, asked = self.fetched(release)
        self.assertEqual(fetched, sorted(names))
        # No byte beyond those entries'.
        self.assertEqual(asked, covered([(entries[n][0], entries[n][1] - 1) for n in names]))

    def test_each_start_mends_what_is_gone_and_a_full_check_what_was_changed(self):
        release = self.install(game_files(5))
        self.fresh = self.fresh_install(release)

        # All is well: no request but the manifest's.
        self.start_update()
        self.assertTrue(support.wait_until(self.game_ran))
        self.assertEqual(self.items_requested(), [MANIFEST])
        self.stop_game()
        os.remove(self.game_path() + ".ran")

        gone, changed = self.damage()
        self.start_update()
        self.assertTrue(support.wait_until(self.game_ran))
        self.stop_game()
        os.remove(self.game_path() + ".ran")
        # The game package's directory and the missing files' entries; the
        # changed byte stays, as its file has its size.
        self.expect_fetched(release, gone)
        self.assertEqual(self.package_requests(LAUNCHER_PACKAGE), [])
        installed = self.installed()
        self.assertNotEqual(installed.pop(changed), self.fresh[changed])
        self.assertEqual(installed, {n: d for n, d in self.fresh.items() if n != changed})
        self.assertEqual(read(os.path.join(self.game_folder, "config.txt")),
                         read(os.path.join(release, "config.txt")))

        # The full check reads every file: the changed byte is found.
        self.start_update(args=["--repair"])
        self.assertTrue(support.wait_until(self.game_ran))
        self.stop_game()
        os.remove(self.game_path() + ".ran")
        self.expect_fetched(release, [changed])
        self.assertEqual(len(self.package_requests(LAUNCHER_PACKAGE)), 1)
        self.assert_installed(release)

        # A file that the player touched but left as it was is read once,
        # and nothing is fetched for it.
        touched = os.path.join(self.game_folder, "Data", "set6", "item006.bin")
        os.utime(touched, (1800000000, 1800000000))
        self.start_update()
        self.assertTrue(support.wait_until(self.game_ran))
        self.assertEqual(self.items_requested(), [MANIFEST])
        self.assert_installed(release)

    def without_directory_lines(self, release):
        """Serves the manifest of `release` re-signed without its DIRECTORY
        lines, as a publisher's older tool made them: nothing confirms the
        digests of single files."""
        served = os.path.join(self.served, "release", "config.txt")
        plain = support.descramble(served)
        body = b"".join(line + b"\r\n" for line in plain.split(b"\r\n")
                        if line and not line.startswith((b"SIGNATURE;", b"DIRECTORY;")))
        support.store_manifest(served, sign(body, private_key(self.secret), serial=b"99"))
        shutil.copy(served, os.path.join(release, "config.txt"))

    def test_without_digests_for_single_files_sizes_and_crcs_decide_and_the_package_comes_whole(
            self):
        release = self.release("1.0.1", game_files(6, count=30))
        self.without_directory_lines(release)
        self.run_launcher()
        self.assertTrue(support.wait_until(self.game_ran))
        self.stop_game()
        os.remove(self.game_path() + ".ran")
        self.assert_installed(release)
        first = "Data/set0/item000.bin"
        cases = [
            # The start-up check goes by sizes alone.
            ("a file gone", lambda path: os.remove(path), ()),
            # The full check reads each file for its CRC-32.
            ("a byte changed", self.change_a_byte, ["--repair"]),
        ]
        for name, damage, args in cases:
            with self.subTest(name):
                damage(os.path.join(self.game_folder, first))
                process = self.start_update(args)
                self.assertTrue(support.wait_until(self.game_ran))
                self.stop_game()
                os.remove(self.game_path() + ".ran")
                self.assert_installed(release)
                # Fetched whole; the full check asks for the directory first.
                requests = self.package_requests()
                self.assertEqual([ranges_of(r) != [] for r in requests],
                                 [True, False] if args else [False])
                if args:
                    self.assertIn(b"compared by size and CRC-32", process.stderr.read())

        # A full check that finds nothing wrong asks for the directories only.
        self.start_update(["--repair"])
        self.assertTrue(support.wait_until(self.game_ran))
        self.assertEqual(len(self.package_requests()), 1)
        self.assertEqual(len(self.package_requests(LAUNCHER_PACKAGE)), 1)

    @staticmethod
    def change_a_byte(path):
        content = bytearray(read(path))
        content[10] ^= 0xFF
        with open(path, "wb") as out:
            out.write(content)


if __name__ == "__main__":
    unittest.main()
