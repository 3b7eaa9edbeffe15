"""The launcher's main job: opens the launcher window in a fresh game folder.

On the user's display when DISPLAY is set (close the window to end);
otherwise under a private Xvfb, saving a screenshot and printing its path."""

import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "system"))
import support  # noqa: E402


def main():
    sandbox = support.Sandbox()
    game = sandbox.game_folder()
    program = os.path.join(game, "Quorvin.exe")
    print("game folder:", game)
    try:
        if os.environ.get("DISPLAY"):
            process = sandbox.start(program, os.environ["DISPLAY"])
            print("the launcher window is open; close it (Escape) to end the demo")
            process.wait()
            return 0
        with support.Xvfb() as x:
            process = sandbox.start(program, x.display)
            try:
                if x.wait_for_window(process.pid) is None:
                    print("the launcher window did not appear", file=sys.stderr)
                    return 1
                time.sleep(1.0)
                shot = os.path.join(tempfile.gettempdir(), "quorvin-demo-window.png")
                x.screenshot().save_png(shot)
                print("screenshot:", shot)
            finally:
                support.stop(process)
        return 0
    finally:
        sandbox.cleanup()


if __name__ == "__main__":
    sys.exit(main())
