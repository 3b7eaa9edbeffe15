"""Self-installation and the desktop entry, with the real program under Xvfb."""

import os
import shutil
import subprocess
import unittest

import support

INSTALL_FOLDER = os.path.join("Program Files", "PellixTarnwick")


def entry_text(target, folder):
    """The desktop entry for a target and folder without reserved characters,
    with its action that starts a full check of the game's files."""
    return ("[Desktop Entry]\nType=Application\nName=PellixTarnwick\n"
            'Exec="%s"\nPath=%s\nActions=Repair;\n\n'
            '[Desktop Action Repair]\nName=Repair\nExec="%s" "--repair"\n' %
            (target, folder, target))


class InstallCase(support.SandboxTest):
    """Starting the program and watching what it and its copies do."""

    def start(self, program, env=None, prefix=()):
        """Starts a program (through the command `prefix`)."""
        return self.start_to_files(list(prefix) + [program],
                                   env or self.sandbox.env(self.x.display))

    def stderr(self):
        with open(self.output + ".err", encoding="utf-8") as err:
            return err.read()

    def assert_message(self, process, text):
        """The process shows `text` in a box titled with the application name,
        also on standard error, and ends when the box is dismissed."""
        self.dismiss_message(process)
        self.assertIn(text + "\n", self.stderr())


class InstallTest(InstallCase):
    def setUp(self):
        super().setUp()
        self.folder = os.path.join(self.sandbox.home, INSTALL_FOLDER)
        self.target = os.path.join(self.folder, "Quorvin.exe")
        self.desktop = os.path.join(self.sandbox.home, "Desktop")
        self.entry = os.path.join(self.desktop, "PellixTarnwick.desktop")

    def install(self):
        """Runs the program from a game folder without "Lauch.exe"; returns the
        started copy's id."""
        game = self.sandbox.game_folder(launcher_beside=False)
        first = self.start(os.path.join(game, "Quorvin.exe"))
        self.assertEqual(first.wait(timeout=20), 0)
        return self.started_copy(self.target)

    def launch_entry(self):
        """Starts the desktop entry the way a desktop does."""
        subprocess.run(["gio", "launch", self.entry], cwd=self.sandbox.root, check=True,
                       env=self.sandbox.env(self.x.display), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)

    def test_a_program_started_elsewhere_installs_itself_and_the_copy_opens_its_window(self):
        os.makedirs(self.desktop)
        copy = self.install()

        self.assertEqual(support.read(self.target), support.read(support.QUORVIN))
        self.assertEqual(os.stat(self.target).st_mode & 0o777,
                         os.stat(support.QUORVIN).st_mode & 0o777)
        # Started with no arguments, in a session of its own, in the folder
        # the first process ran in.
        with open("/proc/%d/cmdline" % copy, "rb") as cmdline:
            self.assertEqual(cmdline.read(), self.target.encode() + b"\0")
        self.assertNotEqual(os.getsid(copy), os.getsid(0))
        self.assertEqual(os.readlink("/proc/%d/cwd" % copy), self.sandbox.cwd)
        self.assertIsNotNone(self.x.wait_for_window(copy), "the installed copy showed no window")

        # The installed copy writes the desktop entry for itself.
        with open(self.entry) as text:
            self.assertEqual(text.read(), entry_text(self.target, self.folder))
        self.assertEqual(os.stat(self.entry).st_mode & 0o777, 0o755)
        self.close_window(copy)

    def test_a_second_run_from_the_target_goes_on_to_the_window(self):
        self.close_window(self.install())
        before = os.stat(self.target)

        again = self.start(self.target)
        self.assertIsNotNone(self.x.wait_for_window(again.pid))
        self.assertEqual(support.processes_of(self.target), [again.pid])
        after = os.stat(self.target)
        self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
        self.close_window(again.pid)

    def test_the_entrys_exec_line_starts_the_installed_program_in_its_folder(self):
        os.makedirs(self.desktop)
        self.close_window(self.install())

        self.launch_entry()
        launched = self.started_copy(self.target)
        self.assertEqual(os.readlink("/proc/%d/cwd" % launched), self.folder)
        self.close_window(launched)

    def test_a_home_reached_through_a_link_installs_once(self):
        link = os.path.join(self.sandbox.root, "home-link")
        os.symlink(self.sandbox.home, link)
        game = self.sandbox.game_folder(launcher_beside=False)
        first = self.start(os.path.join(game, "Quorvin.exe"),
                           env=self.sandbox.env(self.x.display, HOME=link + "/"))
        self.assertEqual(first.wait(timeout=20), 0)
        # The copy knows itself as the installed one and does not copy again.
        self.close_window(self.started_copy(self.target))

    def test_a_linked_install_folder_installs_once_and_the_copy_opens_its_window(self):
        elsewhere = os.path.join(self.sandbox.root, "elsewhere")
        os.makedirs(elsewhere)
        os.symlink(elsewhere, os.path.join(self.sandbox.home, "Program Files"))
        game = self.sandbox.game_folder(launcher_beside=False)
        first = self.start(os.path.join(game, "Quorvin.exe"))
        self.assertEqual(first.wait(timeout=20), 0)

        # The copy runs from the link's destination, knows itself as the
        # installed one and neither copies nor starts anything.
        installed = os.path.join(elsewhere, "PellixTarnwick", "Quorvin.exe")
        copy = self.started_copy(installed)
        written = os.stat(installed)
        self.assertIsNotNone(self.x.wait_for_window(copy), "the installed copy showed no window")
        self.assertEqual(support.processes_of(installed), [copy])
        after = os.stat(installed)
        self.assertEqual((after.st_ino, after.st_mtime_ns), (written.st_ino, written.st_mtime_ns))
        self.close_window(copy)

    def test_a_path_that_differs_only_in_letter_case_is_another_path(self):
        os.makedirs(self.folder)
        lower = os.path.join(self.folder, "quorvin.exe")
        shutil.copy2(support.QUORVIN, lower)

        first = self.start(lower)
        self.assertEqual(first.wait(timeout=20), 0)
        self.assertEqual(support.processes_of(lower), [])
        self.close_window(self.started_copy(self.target))

    def test_a_failed_copy_names_both_paths(self):
        # A folder in the target's place cannot be replaced by a file.
        os.makedirs(self.target)
        game = self.sandbox.game_folder(launcher_beside=False)
        program = os.path.join(game, "Quorvin.exe")
        process = self.start(program)
        self.assert_message(process, "安装失败,源路径%s,目标路径%s" % (program, self.target))
        self.assertTrue(os.path.isdir(self.target))

    def test_without_any_root_the_disk_information_message_shows(self):
        env = self.sandbox.env(self.x.display, USER="quorvin-test-nobody")
        del env["HOME"]
        game = self.sandbox.game_folder(launcher_beside=False)
        process = self.start(os.path.join(game, "Quorvin.exe"), env=env)
        self.assert_message(process, "磁盘信息获取错误!!!")

    def test_an_older_entry_is_replaced_and_two_runs_leave_one(self):
        os.makedirs(self.desktop)
        with open(self.entry, "w") as old:
            old.write("[Desktop Entry]\nType=Application\nName=Old\nExec=/elsewhere/Old.exe\n")
        os.chmod(self.entry, 0o600)
        game = self.sandbox.game_folder()

        for _ in range(2):
            run = self.start(os.path.join(game, "Quorvin.exe"))
            self.close_window(run.pid)
            with open(self.entry) as text:
                self.assertEqual(text.read(),
                                 entry_text(os.path.join(game, "Quorvin.exe"), game))
            self.assertEqual(os.stat(self.entry).st_mode & 0o777, 0o755)
            self.assertEqual(os.listdir(self.desktop), ["PellixTarnwick.desktop"])

    def test_a_missing_desktop_folder_leaves_nothing_behind(self):
        game = self.sandbox.game_folder()
        run = self.start(os.path.join(game, "Quorvin.exe"))
        self.close_window(run.pid)
        self.assertFalse(os.path.exists(self.desktop))
        for folder, _, files in os.walk(self.sandbox.root):
            for name in files:
                self.assertFalse("PellixTarnwick" in name or name.endswith(".desktop"),
                                 os.path.join(folder, name))

    def test_the_entry_of_a_renamed_program_in_an_odd_folder_starts_quorvin_there(self):
        os.makedirs(self.desktop)
        # Reserved characters of the entry format and of the shell, and a
        # backslash, which the program also treats as a separator in names.
        game = self.sandbox.game_folder('odd "q" $HOME `id` \\x 程序')
        renamed = os.path.join(game, "Renamed")
        shutil.copy2(support.QUORVIN, renamed)
        self.close_window(self.start(renamed).pid)

        self.launch_entry()
        launched = self.started_copy(os.path.join(game, "Quorvin.exe"))
        self.assertEqual(os.readlink("/proc/%d/cwd" % launched), game)
        self.close_window(launched)


@unittest.skipUnless(support.can_mount(), "needs root and private mount namespaces")
class RealFileSystemTest(InstallCase):
    """Roots and free space of real file systems, mounted in a mount namespace
    of the program's own, which its started copy shares."""

    USER = "quorvin-test-user"

    def start_mounted(self, mounts):
        """Starts the program from elsewhere after `mounts`, shell commands run
        in a new mount namespace."""
        game = os.path.join(self.sandbox.game_folder(launcher_beside=False), "Quorvin.exe")
        script = "set -e\n" + "\n".join(mounts) + '\nexec "$0"\n'
        return self.start(game, env=self.sandbox.env(self.x.display, USER=self.USER),
                          prefix=["unshare", "-m", "--propagation", "private", "sh", "-c", script])

    def test_a_home_with_exactly_100_MiB_free_gives_the_disk_message(self):
        process = self.start_mounted(['mount -t tmpfs -o size=100m tmpfs "$HOME"'])
        self.assert_message(process, "磁盘大小不足100M")

    def test_the_users_writable_mount_points_follow_home_in_mount_order(self):
        mine, run = "/media/" + self.USER, "/run/media/" + self.USER
        first = self.start_mounted([
            'mount -t tmpfs -o size=100m tmpfs "$HOME"',
            "mount -t tmpfs tmpfs /media",
            # A fresh /run: nothing may be made in the system's own.
            "mount -t tmpfs tmpfs /run",
            "mkdir -p %s/readonly %s/small %s/later /media/someone-else/big"
            " %s/exact %s/chosen" % (mine, mine, mine, run, run),
            "mount -t tmpfs -o size=1g,ro tmpfs %s/readonly" % mine,
            "mount -t tmpfs -o size=50m tmpfs %s/small" % mine,
            "mount -t tmpfs -o size=1g tmpfs /media/someone-else/big",
            "mount -t tmpfs -o size=100m tmpfs %s/exact" % run,
            # Room to spare: the copy itself takes some, and the copy checks again.
            "mount -t tmpfs -o size=200m tmpfs %s/chosen" % run,
            "mount -t tmpfs -o size=1g tmpfs %s/later" % mine,
        ])
        self.assertEqual(first.wait(timeout=20), 0)
        self.close_window(self.started_copy("%s/chosen/%s/Quorvin.exe" % (run, INSTALL_FOLDER)))

    def test_the_started_copy_does_not_install_itself_again(self):
        # Home has just enough room for the choice, and less once the copy is
        # written: the started copy would choose the other root.
        chosen = "/run/media/%s/other" % self.USER
        first = self.start_mounted([
            'mount -t tmpfs -o size=101m tmpfs "$HOME"',
            "mount -t tmpfs tmpfs /run",
            "mkdir -p " + chosen,
            "mount -t tmpfs -o size=1g tmpfs " + chosen,
        ])
        self.assertEqual(first.wait(timeout=20), 0)
        copy = self.started_copy(os.path.join(self.sandbox.home, INSTALL_FOLDER, "Quorvin.exe"))
        self.assertIsNotNone(self.x.wait_for_window(copy), "the installed copy showed no window")
        self.assertEqual(support.processes_of(os.path.join(chosen, INSTALL_FOLDER, "Quorvin.exe")), [])
        self.close_window(copy)


if __name__ == "__main__":
    unittest.main()
