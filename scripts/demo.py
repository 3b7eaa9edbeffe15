"""The launcher's main job, end to end, on this machine alone.

Builds a demo release with quorvin-pack (a launcher package, a game package of
a few tens of megabytes, a single file and a small demo game), signed with
--sign KEY when given, serves it over HTTPS on 127.0.0.1 at a limited rate,
and runs the launcher in a fresh game folder: on the user's display when
DISPLAY is set, otherwise under a private Xvfb, saving screenshots during the
download. --launcher names the program to run (by default the build's).
Reports what was downloaded, where it was installed and whether the game
started. Stops its server and leaves nothing running.

With --windows it runs a Windows launcher under Wine, in the tests' Wine
prefix (that of build-windows/), against the server at "localhost"; its demo
game is the tests' stand-in game, a Windows program that records that it
ran."""

import argparse
import contextlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

WINDOWS = "--windows" in sys.argv[1:]
HERE = os.path.dirname(os.path.abspath(__file__))
if WINDOWS:
    os.environ["QUORVIN_TARGET"] = "windows"
    os.environ["QUORVIN_BUILD_DIR"] = os.path.join(HERE, "..", "build-windows")
    os.environ["QUORVIN_PACK"] = os.path.join(HERE, "..", "build", "tools", "quorvin-pack")
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
import support  # noqa: E402
import wine  # noqa: E402

GAME_SIZE = 40 << 20
RATE = 5 << 19  # bytes per second: the game package takes about eight seconds
SHOTS = os.path.join(tempfile.gettempdir(), "quorvin-demo-windows" if WINDOWS else "quorvin-demo")
GAME = os.path.join("Bin", "Release.win32", "Dunvel.exe")

DEMO_GAME = """#!/bin/sh
# The demo game: it only notes that it was started.
echo "Dunvel started at $(date)" > "$(dirname "$0")/started.txt"
"""


def write(path, data, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)
    if mode is not None:
        os.chmod(path, mode)


def make_release(root, served, base_url, secret):
    launcher = os.path.join(root, "launcher")
    game = os.path.join(root, "game")
    write(os.path.join(launcher, "Launcher", "news.txt"), "本周更新：新的关卡\n".encode())
    if WINDOWS:
        os.makedirs(os.path.dirname(os.path.join(game, GAME)))
        shutil.copy2(support.build_program("tests", "idle_program"), os.path.join(game, GAME))
    else:
        write(os.path.join(game, GAME), DEMO_GAME.encode(), 0o755)
    # Game data: half of it compresses well, half does not.
    for i in range(4):
        write(os.path.join(game, "Data", "level%d.pak" % i),
              os.urandom(GAME_SIZE // 8) + bytes(range(256)) * (GAME_SIZE // 8 // 256))
    single = os.path.join(root, "patch.dat")
    write(single, b"launcher update 1.0.1\n")
    out = os.path.join(served, "release")
    subprocess.run([support.PACK, "release",
                    "--launcher", launcher, "--game", game, "--single", single,
                    "--version", "1.0.1", "--base-url", base_url, "--out", out,
                    *(["--sign", secret] if secret else [])],
                   check=True, stdout=subprocess.DEVNULL)


def tree(folder):
    lines = []
    for path, _, files in sorted(os.walk(folder)):
        for name in sorted(files):
            full = os.path.join(path, name)
            lines.append("  %-40s %10d bytes" % (os.path.relpath(full, folder),
                                                 os.path.getsize(full)))
    return "\n".join(lines)


class UsersDisplay(contextlib.nullcontext):
    """The user's own display, in place of a private X server."""

    def __init__(self, display):
        super().__init__(self)
        self.display = display


def run_on_display(sandbox, program, display, env):
    process = sandbox.start(program, display, **env)
    print("the launcher runs on your display; it closes itself when the game starts")
    process.wait()
    return process.returncode


def run_under_xvfb(sandbox, program, x, env):
    shutil.rmtree(SHOTS, ignore_errors=True)
    os.makedirs(SHOTS)
    process = sandbox.start(program, x.display, **env)
    if x.wait_for_window(process.pid) is None:
        support.stop(process)
        print("the launcher window did not appear", file=sys.stderr)
        return 1
    shots = 0
    while process.poll() is None and shots < 60:
        time.sleep(0.5)
        path = os.path.join(SHOTS, "window-%02d.png" % shots)
        x.screenshot().crop(0, 0, 570, 269).save_png(path)
        shots += 1
    support.stop(process, timeout=60)
    print("screenshots of the window, two a second: %s/window-*.png" % SHOTS)
    return process.returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--launcher", default=support.QUORVIN, help="the launcher to run")
    parser.add_argument("--sign", metavar="KEY", help="sign the release with this secret key")
    parser.add_argument("--windows", action="store_true",
                        help="run the Windows build under Wine")
    options = parser.parse_args()
    sandbox = support.Sandbox()
    users_display = os.environ.get("DISPLAY")
    try:
        served = os.path.join(sandbox.root, "served")
        # The Wine session comes first: it makes the authority the server's
        # certificate comes from.
        with (UsersDisplay(users_display) if users_display else support.Xvfb()) as x, \
                (wine.Session(support.PREFIX, x.display) if WINDOWS
                 else contextlib.nullcontext()), \
                support.transfer_server(served) as server:
            make_release(os.path.join(sandbox.root, "publisher"), served, server.url("/release"),
                         options.sign)
            server.faults["/release/game.zip"] = {"rate": RATE}
            sandbox.set_manifest_url(server.url("/release/config.txt"))
            os.makedirs(os.path.join(sandbox.home, "Desktop"))
            game = sandbox.game_folder(launcher=options.launcher)
            program = os.path.join(game, "Quorvin.exe")
            env = {"SSL_CERT_FILE": server.ca_file}
            print("release served at", server.url("/release/"),
                  "(signed)" if options.sign else "")
            print("game folder:", game)

            if users_display:
                code = run_on_display(sandbox, program, x.display, env)
            else:
                code = run_under_xvfb(sandbox, program, x, env)

            print("\nthe launcher asked the server for:")
            for request in server.requests():
                print("  %s %s" % (request["method"], request["path"]))
            print("\nthe game folder now holds:")
            print(tree(game))
            # The Windows stand-in game records that it ran beside itself and
            # waits to be told to stop.
            record = GAME + ".ran" if WINDOWS else os.path.join("Bin", "Release.win32",
                                                                 "started.txt")
            started = support.wait_until(lambda: os.path.exists(os.path.join(game, record)),
                                         timeout=5)
            if WINDOWS:
                open(os.path.join(game, GAME + ".stop"), "w").close()
            print("\nthe launcher ended with status", code)
            print("the game started" if started else "the game did not start")
            return 0 if started else 1
    finally:
        sandbox.cleanup()


if __name__ == "__main__":
    sys.exit(main())
