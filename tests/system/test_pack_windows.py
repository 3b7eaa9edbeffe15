"""The publisher's tool built for Windows, under Wine: from the same folders it
makes the same release as the Linux tool, and the Linux tool verifies what it
signs."""

import os
import random
import subprocess
import unittest

import support
from test_chunks import noise_and_rows

WINDOWS_PACK = support.build_program("tools", "quorvin-pack")
_rng = random.Random(4)
MODIFIED = 1700000000
# Relative path: (content, or None for a folder; mode; modification time).
TREE = {
    "launcher": (None, 0o755, MODIFIED),
    "launcher/Launcher": (None, 0o755, MODIFIED),
    "launcher/Launcher/news.txt": ("本周更新\r\n".encode(), 0o644, MODIFIED),
    "game": (None, 0o755, MODIFIED),
    "game/Bin": (None, 0o755, MODIFIED),
    "game/Bin/Release.win32": (None, 0o755, MODIFIED),
    "game/Bin/Release.win32/Dunvel.exe": (_rng.randbytes(200_000), 0o755, MODIFIED),
    "game/Data": (None, 0o755, MODIFIED),
    "game/Data/level 1.pak": (b"level data " * 100_000, 0o644, MODIFIED),
    "game/Data/readonly.txt": (b"read only", 0o444, MODIFIED),
    # Cut into chunks, which deflate on every thread.
    "game/Data/world.pak": (noise_and_rows(5, 12 << 20), 0o644, MODIFIED),
    "game/数据": (None, 0o755, MODIFIED),
    "game/数据/说明.txt": ("说明".encode(), 0o644, MODIFIED),
    "patch.dat": (b"launcher update\n", 0o644, MODIFIED),
}


def unsigned_lines(manifest):
    """The manifest's lines but its signature, as the Linux tool reads them."""
    text = support.descramble(manifest, timeout=60)
    return [line for line in text.split(b"\r\n") if not line.startswith(b"SIGNATURE;")]


@unittest.skipUnless(support.WINDOWS, "the Windows build under Wine")
class WindowsPackTest(support.SandboxTest):
    def setUp(self):
        super().setUp()
        self.root = self.sandbox.root
        self.input = os.path.join(self.root, "input")
        support.make_tree(self.input, TREE)
        self.secret = os.path.join(self.root, "release.key")
        support.pack("keygen", "--secret", self.secret, timeout=60)
        self.public = support.pack("public-key", "--secret", self.secret,
                                   timeout=60).stdout.decode().strip()

    def release(self, command, name, *options):
        """Runs `command` (a tool) on the input folder; the release's folder."""
        out = os.path.join(self.root, name)
        args = ["release", "--launcher", os.path.join(self.input, "launcher"),
                "--game", os.path.join(self.input, "game"),
                "--single", os.path.join(self.input, "patch.dat"),
                "--version", "1.0.7", "--base-url", "https://localhost/release", "--out", out,
                *options]
        native = command == WINDOWS_PACK
        if native:
            args = [support.native_path(a) if a.startswith(self.root) else a for a in args]
        made = subprocess.run(support.command(command, *args) if native else [command, *args],
                              env=support.program_env(dict(os.environ)),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
        self.assertEqual(made.returncode, 0, made.stderr.decode(errors="replace"))
        return out

    def contents(self, folder):
        result = {}
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), "rb") as data:
                result[name] = data.read()
        return result

    def test_the_windows_tool_makes_the_linux_tools_release(self):
        cases = {
            "unsigned": [],
            "on one thread": ["--jobs", "1"],
            "signed": ["--sign", self.secret, "--serial", "7"],
        }
        for what, options in cases.items():
            with self.subTest(what):
                linux = self.release(support.PACK, "linux-" + what, *options)
                windows = self.release(WINDOWS_PACK, "windows-" + what, *options)
                expected, made = self.contents(linux), self.contents(windows)
                self.assertEqual(sorted(made), ["config.txt", "game.zip", "launcher.zip",
                                                "patch.dat"])
                manifest, expected_manifest = made.pop("config.txt"), expected.pop("config.txt")
                self.assertEqual(made, expected)
                if "--sign" not in options:
                    self.assertEqual(manifest, expected_manifest)
                    continue
                # The signature's expiry counts from the second each tool ran in.
                self.assertEqual(unsigned_lines(os.path.join(windows, "config.txt")),
                                 unsigned_lines(os.path.join(linux, "config.txt")))
                verified = subprocess.run(
                    [support.PACK, "verify", "--pubkey", self.public,
                     os.path.join(windows, "config.txt")],
                    capture_output=True, text=True, timeout=60)
                self.assertEqual(verified.returncode, 0, verified.stderr)
                self.assertIn("signature good, serial 7,", verified.stdout)


if __name__ == "__main__":
    unittest.main()
