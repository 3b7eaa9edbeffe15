"""Self-installation and the desktop shortcut of the Windows build, under Wine:
the install folder on the first drive with room, the per-user folder when the
system refuses that one, and the ".lnk" shortcut."""

import os
import shutil
import subprocess
import unittest

import support

SHORTCUT = "PellixTarnwick.lnk"
# Beside it, the one that starts a full check of the game's files.
REPAIR_SHORTCUT = "PellixTarnwick Repair.lnk"
SHORTCUTS = sorted([SHORTCUT, REPAIR_SHORTCUT])


def deny_writes(folder):
    """Makes the system refuse everybody to make anything in `folder`: the
    file system's immutable flag for root, whom permissions do not stop.
    False when that cannot be done here."""
    if os.geteuid() != 0:
        os.chmod(folder, 0o555)
        return True
    return subprocess.run(["chattr", "+i", folder], capture_output=True).returncode == 0


def allow_writes(folder):
    if os.path.isdir(folder):
        if os.geteuid() == 0:
            subprocess.run(["chattr", "-i", folder], capture_output=True)
        os.chmod(folder, 0o755)


@unittest.skipUnless(support.WINDOWS, "the Windows build under Wine")
class WindowsInstallTest(support.SandboxTest):
    def setUp(self):
        super().setUp()
        prefix = support.PREFIX
        self.program_files = prefix.program_files()
        self.folder = os.path.join(self.program_files, "PellixTarnwick")
        self.per_user = os.path.join(prefix.local_app_data(), "Programs", "PellixTarnwick")
        self.desktop = prefix.desktop()
        self.shortcut = os.path.join(self.desktop, SHORTCUT)
        self.repair_shortcut = os.path.join(self.desktop, REPAIR_SHORTCUT)
        self.forget_installs()

    def forget_installs(self):
        """The prefix outlives a test: what an earlier one installed or denied goes."""
        for folder in (self.program_files, self.folder):
            allow_writes(folder)
        for folder in (self.folder, self.per_user):
            shutil.rmtree(folder, ignore_errors=True)
        for shortcut in (self.shortcut, self.repair_shortcut):
            if os.path.exists(shortcut):
                os.remove(shortcut)

    def start(self, program, **env):
        """Starts a program of the build."""
        return self.start_to_files(support.command(program),
                                   self.sandbox.env(self.x.display, **env))

    def stderr(self, encoding):
        with open(self.output + ".err", "rb") as err:
            return support.without_wine_notes(err.read()).decode(encoding)

    def install(self, name="game"):
        """Runs the program from a game folder without "Lauch.exe"."""
        game = self.sandbox.game_folder(name, launcher_beside=False)
        first = self.start(os.path.join(game, "Quorvin.exe"))
        self.assertEqual(first.wait(timeout=30), 0)
        return game

    def launch_shortcut(self, shortcut=None):
        """Opens the shortcut (the first one unless told) the way the desktop
        does."""
        subprocess.run(support.command("start", support.native_path(shortcut or self.shortcut)),
                       cwd=self.sandbox.root, env=self.sandbox.env(self.x.display),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60, check=True)

    def assert_works_in(self, pid, folder):
        """The program `pid` has `folder` for its working folder; Wine passes
        through folders of its own while it starts a program."""
        def cwd():
            return os.readlink("/proc/%d/cwd" % pid)

        self.assertTrue(support.wait_until(lambda: cwd() == folder, timeout=20), cwd())

    def test_the_program_installs_itself_and_its_shortcut_starts_the_installed_copy(self):
        self.install()
        target = os.path.join(self.folder, "Quorvin.exe")
        copy = self.started_copy(target)
        self.assertEqual(support.read(target), support.read(support.QUORVIN))
        self.assertIsNotNone(self.x.wait_for_window(copy, timeout=20),
                             "the installed copy showed no window")
        self.assertEqual(sorted(os.listdir(self.desktop)), SHORTCUTS)
        self.close_window(copy)

        # A second start from the installed copy copies nothing.
        before = os.stat(target)
        again = self.start(target)
        self.assertIsNotNone(self.x.wait_for_window(again.pid, timeout=20))
        self.assertEqual(support.processes_of(target), [again.pid])
        after = os.stat(target)
        self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
        self.close_window(again.pid)

        self.launch_shortcut()
        launched = self.started_copy(target)
        self.assert_works_in(launched, self.folder)
        self.close_window(launched)

        self.launch_shortcut(self.repair_shortcut)
        repair = self.started_copy(target)
        self.assert_works_in(repair, self.folder)
        with open("/proc/%d/cmdline" % repair, "rb") as cmdline:
            self.assertIn(b"--repair", cmdline.read())
        self.close_window(repair)

    def test_a_refused_install_folder_gives_way_to_the_per_user_folder(self):
        cases = {
            # The folder is there, as an installer for everybody left it.
            "cannot be written": self.folder,
            "cannot be created": self.program_files,
        }
        for what, denied in cases.items():
            with self.subTest(what):
                self.forget_installs()
                if denied == self.folder:
                    os.makedirs(self.folder, exist_ok=True)
                if not deny_writes(denied):
                    self.skipTest("the file system cannot refuse root here")
                self.addCleanup(allow_writes, denied)
                self.install(what.replace(" ", "-"))
                target = os.path.join(self.per_user, "Quorvin.exe")
                copy = self.started_copy(target)
                self.assertIsNotNone(self.x.wait_for_window(copy, timeout=20))
                self.assertEqual(os.listdir(self.folder) if os.path.isdir(self.folder) else [],
                                 [])
                self.close_window(copy)

                self.launch_shortcut()
                launched = self.started_copy(target)
                self.assertEqual(os.readlink("/proc/%d/cwd" % launched), self.per_user)
                self.close_window(launched)

    def test_a_failed_copy_names_both_paths(self):
        # A folder in the target's place cannot be replaced by a file.
        target = os.path.join(self.folder, "Quorvin.exe")
        os.makedirs(target)
        game = self.sandbox.game_folder(launcher_beside=False)
        program = os.path.join(game, "Quorvin.exe")
        # A Chinese system, whose ANSI code page (936) spells the message.
        process = self.start(program, LC_ALL="zh_CN.UTF-8")
        self.dismiss_message(process, timeout=20)
        text = "安装失败,源路径%s,目标路径%s" % (support.native_path(program),
                                             support.native_path(target))
        self.assertIn(text + "\r\n", self.stderr("gbk"))
        self.assertTrue(os.path.isdir(target))

    def test_an_older_shortcut_is_replaced_and_two_runs_leave_one(self):
        os.makedirs(self.desktop, exist_ok=True)
        with open(self.shortcut, "wb") as old:
            old.write(b"not a shortcut at all")
        game = self.sandbox.game_folder()
        for _ in range(2):
            run = self.start(os.path.join(game, "Quorvin.exe"))
            self.close_window(run.pid)
            self.assertEqual(sorted(os.listdir(self.desktop)), SHORTCUTS)
        self.launch_shortcut()
        launched = self.started_copy(os.path.join(game, "Quorvin.exe"))
        self.assert_works_in(launched, game)
        self.close_window(launched)


if __name__ == "__main__":
    unittest.main()
