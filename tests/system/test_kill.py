"""The real launcher killed with SIGKILL at many moments of a real update of a
package of many files: while it downloads, while it unpacks, and while it
finishes. After every kill each file is wholly old or wholly new and
"config.txt" is one of the two manifests; one clean start afterwards installs
everything and leaves nothing behind."""

import os
import random
import shutil
import time
import unittest

import support
import test_update
from support import read

FOLDERS = 8
FILES_PER_FOLDER = 100
RATE = 8 << 20  # bytes per second for the game package: a download of about a second


class KillTest(test_update.UpdateCase):
    def make_version(self, version):
        """Serves a release whose every file tells its version; returns the
        files it installs (path relative to the game folder -> content)."""
        files = {}
        rng = random.Random(version)
        for folder in range(FOLDERS):
            for i in range(FILES_PER_FOLDER):
                name = "Data/part%d/file%03d.dat" % (folder, i)
                files[name] = (("%s %s\n" % (version, name)) * rng.randint(50, 400)).encode()
        files["Data/big.dat"] = rng.randbytes(8 << 20)
        launcher_files = {"Launcher/skin.dat": ("launcher " + version).encode()}
        launcher, game = self.write_source(version, launcher_files, files)
        test_update.put_stand_in_game(game)
        files.update(launcher_files)
        out_dir = self.publish(version, launcher, game, with_single=False)
        files["config.txt"] = read(os.path.join(out_dir, "config.txt"))
        return files

    def check_old_or_new(self, old, new, moment):
        for name in sorted(set(old) | set(new)):
            path = os.path.join(self.game_folder, name)
            if not os.path.exists(path):
                self.assertNotIn(name, old, "%s vanished (%s)" % (name, moment))
                continue
            self.assertIn(read(path), (old.get(name), new.get(name)),
                          "%s is neither old nor new (%s)" % (name, moment))

    def test_every_file_is_old_or_new_after_a_kill_and_one_start_converges(self):
        old = self.make_version("1")
        self.old_manifest = os.path.join(self.sandbox.root, "old-config.txt")
        with open(self.old_manifest, "wb") as out:
            out.write(old["config.txt"])
        self.run_launcher()
        self.stop_game()
        self.assertTrue(support.wait_until(lambda: not self.game_processes()))
        new = self.make_version("2")
        self.server.faults["/release/game.zip"] = {"rate": RATE}
        rng = random.Random(20261214)

        def while_downloading():
            support.wait_until(lambda: "/release/game.zip" in self.requested(), timeout=15)
            time.sleep(rng.uniform(0, 1.0))

        def while_unpacking():
            # The package is unpacked as soon as it is in place.
            support.wait_until(lambda: os.path.exists(os.path.join(self.game_folder, "game.zip")),
                               timeout=15, interval=0.001)
            time.sleep(rng.uniform(0, 0.2))

        def while_finishing():
            support.wait_until(lambda: "/release/launchup.dat" in self.requested(), timeout=15,
                               interval=0.001)
            time.sleep(rng.uniform(0, 0.05))

        moments = [while_downloading, while_unpacking, while_finishing] * 4
        for round_number, moment in enumerate(moments):
            self.forget_requests()
            process = self.start_launcher()
            moment()
            process.kill()
            process.wait(timeout=10)
            self.check_old_or_new(old, new, "kill %d, %s" % (round_number, moment.__name__))
            # A kill after the manifest was replaced leaves nothing to update:
            # the old manifest makes the next round update again.
            if read(os.path.join(self.game_folder, "config.txt")) == new["config.txt"]:
                shutil.copyfile(self.old_manifest, os.path.join(self.game_folder, "config.txt"))

        self.server.faults.clear()
        self.stop_game()
        self.assertTrue(support.wait_until(lambda: not self.game_processes()))
        self.forget_requests()
        self.run_launcher()
        for name, content in new.items():
            self.assertEqual(read(os.path.join(self.game_folder, name)), content, name)
        self.assertEqual(self.leftovers(), [])
        self.assertEqual(self.in_game_folder("config_tmp.txt", "game.zip", "launcher.zip"), [])


if __name__ == "__main__":
    unittest.main()
