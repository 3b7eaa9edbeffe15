"""Start-up and the launcher window, with the real program under Xvfb."""

import os
import shutil
import subprocess
import unittest

import support

TEXT_COLOUR = (224, 175, 98)
KEY_COLOUR = (58, 58, 58)
WIDTH, HEIGHT = 570, 269
# The owner of files that belong to somebody else.
OTHER_USER = 65534


class StartupTest(support.SandboxTest):
    def setUp(self):
        super().setUp()
        self.game = os.path.join(self.sandbox.game_folder(), "Quorvin.exe")

    def launch(self):
        process = self.sandbox.start(self.game, self.x.display)
        self.addCleanup(support.stop, process)
        return process

    def test_the_skinned_window_opens_at_the_origin_and_escape_ends_the_program(self):
        first = self.launch()
        window = self.x.wait_for_window(first.pid)
        self.assertIsNotNone(window, "no window appeared")
        self.assertEqual(self.x.geometry(window), (0, 0, WIDTH, HEIGHT))

        shot = support.wait_until(self._screenshot_with_status_text, timeout=10)
        self.assertTrue(shot, "the status line was not drawn")
        shot.save_png(os.path.join(support.artefact_dir(), "startup-window.png"))

        # Around the decorated outline the root window shows through.
        background = support.Picture.from_bmp(os.path.join(support.RES_DIR, "background.bmp"))
        key_pixels = [(x, y) for y in range(HEIGHT) for x in range(WIDTH)
                      if shot.pixel(x, y) == KEY_COLOUR]
        self.assertEqual(key_pixels, [])
        sky = [(x, y) for y in range(40, 120) for x in range(WIDTH)
               if background.pixel(x, y) != KEY_COLOUR and shot.pixel(x, y) != background.pixel(x, y)]
        self.assertEqual(sky, [], "the picture above the panel is not the background")

        # The track, blended over the background, in the right half of the bar.
        track = support.Picture.from_png(os.path.join(support.RES_DIR, "progress_track.png"))
        wrong = []
        for y in range(180, 205):
            for x in range(290, 518):
                *colour, alpha = track.pixel(x - 50, y - 180)
                expected = tuple(c * alpha // 255 + b * (255 - alpha) // 255
                                 for c, b in zip(colour, background.pixel(x, y)))
                if shot.pixel(x, y) != expected:
                    wrong.append((x, y))
        self.assertEqual(wrong, [], "the progress track is not where it belongs")

        # The status line shows real Chinese glyphs: the ink of its first two
        # characters differs, as missing glyphs, drawn as one box each, would not.
        cells = [[(x, y) for y in range(156, 176) for x in range(left, left + 16)
                  if shot.pixel(x, y) != background.pixel(x, y)] for left in (181, 197)]
        self.assertTrue(all(len(cell) > 10 for cell in cells), cells)
        self.assertNotEqual([(x - 181, y) for x, y in cells[0]], [(x - 197, y) for x, y in cells[1]])

        # The outline holds for the mouse too, and the window has its icon.
        self.assertEqual(self._window_under_pointer(285, 150), window)
        self.assertNotEqual(self._window_under_pointer(1, 1), window)
        icon = self.x.run("xprop", "-id", str(window), "_NET_WM_ICON").stdout
        # Windows hands the icon over in the system's icon size.
        self.assertIn("Icon (32 x 32)" if support.WINDOWS else "Icon (128 x 128)", icon)

        self.x.key(window, "Escape")
        self.assertEqual(first.wait(timeout=10), 0)

    def _window_under_pointer(self, x, y):
        self.x.run("xdotool", "mousemove", str(x), str(y))
        out = self.x.run("xdotool", "getmouselocation", "--shell").stdout
        return int(dict(line.split("=") for line in out.split())["WINDOW"])

    def _screenshot_with_status_text(self):
        shot = self.x.screenshot()
        hits = sum(1 for y in range(150, 180) for x in range(181, 400)
                   if shot.pixel(x, y) == TEXT_COLOUR)
        return shot if hits > 20 else None

    def test_a_second_copy_ends_silently_while_the_first_runs(self):
        first = self.launch()
        self.assertIsNotNone(self.x.wait_for_window(first.pid))

        second = self.launch()
        out, err = second.communicate(timeout=10)
        self.assertEqual(second.returncode, 0)
        self.assertEqual((out, support.without_wine_notes(err)), (b"", b""))
        self.assertEqual(self.x.windows_of(second.pid), [])

        # Once the first has ended, the guard is free again.
        self.x.key(self.x.wait_for_window(first.pid), "Escape")
        first.wait(timeout=10)
        third = self.launch()
        self.assertIsNotNone(self.x.wait_for_window(third.pid))

    @unittest.skipUnless(support.WINDOWS, "Alt+F4 is the window manager's on Linux")
    def test_alt_f4_ends_the_program(self):
        process = self.launch()
        window = self.x.wait_for_window(process.pid)
        self.assertIsNotNone(window, "no window appeared")
        self.x.key(window, "alt+F4")
        self.assertEqual(process.wait(timeout=10), 0)

    def launch_without_runtime_folder(self):
        env = self.sandbox.env(self.x.display)
        del env["XDG_RUNTIME_DIR"]
        process = subprocess.Popen([self.game], cwd=self.sandbox.cwd, env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(support.stop, process)
        return process

    @unittest.skipIf(support.WINDOWS, "the guard is a named mutex on Windows")
    def test_without_a_runtime_folder_the_guard_lives_in_a_folder_of_the_users_own(self):
        # Another user's file, or a link, where the guard once lived in /tmp.
        planted = "/tmp/Quorvin_PellixMain-%d" % os.getuid()
        if not os.path.lexists(planted):
            if os.getuid() == 0:
                with open(planted, "w"):
                    pass
                os.chown(planted, OTHER_USER, OTHER_USER)
            else:
                os.symlink("/nonexistent", planted)
            self.addCleanup(os.remove, planted)

        first = self.launch_without_runtime_folder()
        self.assertIsNotNone(self.x.wait_for_window(first.pid), "no window appeared")
        cache = os.path.join(self.sandbox.home, ".cache")
        self.assertEqual(os.stat(cache).st_mode & 0o777, 0o700)
        self.assertEqual(os.stat(os.path.join(cache, "Quorvin_PellixMain")).st_mode & 0o777, 0o600)

        second = self.launch_without_runtime_folder()
        self.assertEqual(second.communicate(timeout=10), (b"", b""))
        self.assertEqual(second.returncode, 0)
        self.x.key(self.x.wait_for_window(first.pid), "Escape")
        self.assertEqual(first.wait(timeout=10), 0)

    @unittest.skipIf(support.WINDOWS, "the guard is a named mutex on Windows")
    def test_a_guard_that_cannot_be_taken_is_reported(self):
        cache = os.path.join(self.sandbox.home, ".cache")
        elsewhere = os.path.join(self.sandbox.root, "elsewhere")

        def linked_folder():
            os.makedirs(elsewhere)
            os.symlink(elsewhere, cache)

        def linked_file():
            os.makedirs(cache)
            os.symlink(os.path.join(elsewhere, "guard"), os.path.join(cache, "Quorvin_PellixMain"))

        def a_file():
            open(cache, "w").close()

        def open_to_everybody():
            os.makedirs(cache)
            os.chmod(cache, 0o777)

        def another_users_folder():
            os.makedirs(cache)
            os.chown(cache, OTHER_USER, OTHER_USER)

        cases = [linked_folder, linked_file, a_file, open_to_everybody]
        if os.getuid() == 0:
            cases.append(another_users_folder)
        for prepare in cases:
            with self.subTest(prepare.__name__):
                shutil.rmtree(elsewhere, ignore_errors=True)
                if os.path.islink(cache) or os.path.isfile(cache):
                    os.remove(cache)
                shutil.rmtree(cache, ignore_errors=True)
                prepare()
                process = self.launch_without_runtime_folder()
                box = self.x.wait_for_window(process.pid)
                self.assertIsNotNone(box, "no message box appeared")
                self.assertEqual(
                    self.x.run("xdotool", "getwindowname", str(box)).stdout.strip(), "Quorvin")
                self.x.key(box, "Return")
                _, err = process.communicate(timeout=10)
                self.assertEqual(process.returncode, 0)
                self.assertTrue(err.decode().startswith("单实例锁创建失败,"), err)
                self.assertFalse(os.path.exists(os.path.join(elsewhere, "guard")))

    def test_a_program_started_by_the_guard_holder_does_not_hold_the_guard(self):
        idle = os.path.join(self.sandbox.root, "idle" + support.EXE)
        shutil.copy2(support.build_program("tests", "idle_program"), idle)
        env = self.sandbox.env(self.x.display, GUARD_PROBE_NAME="Quorvin_Test_Guard",
                               GUARD_PROBE_PROGRAM=support.native_path(idle))
        probe = support.command(support.build_program("tests", "guard_probe"))
        # The started program keeps the standard descriptors: the output goes to
        # a file, not to a pipe that would stay open as long as it runs.
        output = os.path.join(self.sandbox.root, "probe.out")
        with open(output, "w") as out:
            subprocess.run(probe, env=dict(env, GUARD_PROBE_MODE="start"), stdout=out,
                           stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=10)
        self.addCleanup(lambda: open(idle + ".stop", "w").close())
        with open(output) as out:
            self.assertEqual(out.read().strip(), "started")
        self.assertTrue(support.wait_until(lambda: os.path.exists(idle + ".ran")))
        tried = subprocess.run(probe, env=dict(env, GUARD_PROBE_MODE="try"),
                               capture_output=True, text=True, timeout=10)
        self.assertEqual(tried.stdout.strip(), "acquired")


if __name__ == "__main__":
    unittest.main()
