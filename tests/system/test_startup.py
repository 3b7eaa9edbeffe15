"""Start-up and the launcher window, with the real program under Xvfb."""

import os
import shutil
import subprocess
import unittest

import support

TEXT_COLOUR = (224, 175, 98)


class StartupTest(support.SandboxTest):
    def setUp(self):
        super().setUp()
        self.game = os.path.join(self.sandbox.game_folder(), "Quorvin.exe")

    def launch(self):
        process = self.sandbox.start(self.game, self.x.display)
        self.addCleanup(support.stop, process)
        return process

    def test_window_opens_at_the_origin_and_escape_ends_the_program(self):
        first = self.launch()
        window = self.x.wait_for_window(first.pid)
        self.assertIsNotNone(window, "no window appeared")
        x, y, _, _ = self.x.geometry(window)
        self.assertEqual((x, y), (0, 0))

        # The status line is drawn in its colour, in real glyphs.
        shot = support.wait_until(self._screenshot_with_status_text, timeout=10)
        self.assertTrue(shot, "the status line was not drawn")
        shot.save_png(os.path.join(support.artefact_dir(), "startup-window.png"))

        self.x.key(window, "Escape")
        self.assertEqual(first.wait(timeout=10), 0)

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
        self.assertEqual((out, err), (b"", b""))
        self.assertEqual(self.x.windows_of(second.pid), [])

        # Once the first has ended, the guard is free again.
        self.x.key(self.x.wait_for_window(first.pid), "Escape")
        first.wait(timeout=10)
        third = self.launch()
        self.assertIsNotNone(self.x.wait_for_window(third.pid))

    def test_a_program_started_by_the_guard_holder_does_not_hold_the_guard(self):
        idle = os.path.join(self.sandbox.root, "idle")
        shutil.copy2(support.build_file("tests", "idle_program"), idle)
        env = self.sandbox.env(self.x.display, GUARD_PROBE_NAME="Quorvin_Test_Guard",
                               GUARD_PROBE_PROGRAM=idle)
        probe = support.build_file("tests", "guard_probe")
        # The started program keeps the standard descriptors: the output goes to
        # a file, not to a pipe that would stay open as long as it runs.
        output = os.path.join(self.sandbox.root, "probe.out")
        with open(output, "w") as out:
            subprocess.run([probe], env=dict(env, GUARD_PROBE_MODE="start"), stdout=out,
                           stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=10)
        self.addCleanup(lambda: open(idle + ".stop", "w").close())
        with open(output) as out:
            self.assertEqual(out.read().strip(), "started")
        self.assertTrue(support.wait_until(lambda: os.path.exists(idle + ".ran")))
        tried = subprocess.run([probe], env=dict(env, GUARD_PROBE_MODE="try"),
                               capture_output=True, text=True, timeout=10)
        self.assertEqual(tried.stdout.strip(), "acquired")


if __name__ == "__main__":
    unittest.main()
