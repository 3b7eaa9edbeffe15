"""The whole update with the real program under Xvfb: a release made by
quorvin-pack, served over HTTPS on 127.0.0.1, a game folder with "Lauch.exe"
beside the launcher, and a stand-in game that records that it ran. Each case
is judged by the server's request log, the files on disk, whether the game
ran and whether the launcher ended."""

import os
import re
import shutil
import signal
import subprocess
import time
import unittest

import support
from support import read

GAME = os.path.join("Bin", "Release.win32", "Dunvel.exe")
PACKAGES = ["/release/launcher.zip", "/release/game.zip", "/release/patch.dat"]
MANIFEST = "/release/config.txt"


def put_stand_in_game(folder):
    """Copies the stand-in game to where the game package puts the game below
    `folder`; returns its path."""
    path = os.path.join(folder, GAME)
    os.makedirs(os.path.dirname(path))
    shutil.copy2(support.build_program("tests", "idle_program"), path)
    return path


class UpdateCase(support.SandboxTest):
    """The whole update's tools: a served release, the launcher in a game
    folder, and what the server and the folder saw."""

    LAUNCHER = support.QUORVIN

    def setUp(self):
        super().setUp()
        self.served = os.path.join(self.sandbox.root, "served")
        self.server = support.transfer_server(self.served).start()
        self.addCleanup(self.server.stop)
        self.game_folder = self.sandbox.game_folder(launcher=self.LAUNCHER)
        self.launcher = os.path.join(self.game_folder, "Quorvin.exe")
        self.sandbox.set_manifest_url(self.server.url(MANIFEST))
        self.addCleanup(self.stop_game)
        self.seen = 0

    # The release and the manifests.

    def make_release(self, version="1.0.1", with_game=True, launcher_file="new launcher data",
                     options=()):
        """Writes a release into the served folder: launcher.zip, game.zip (with
        the stand-in game), patch.dat and the manifest; `options` go to
        quorvin-pack release."""
        launcher, game = self.write_source(version, {"Launcher/skin.dat": launcher_file.encode()},
                                           {"Data/level1.dat": os.urandom(300000)})
        if with_game:
            put_stand_in_game(game)
        self.publish(version, launcher, game, options=options)

    def write_source(self, version, launcher_files, game_files, game_time=None):
        """Writes the folders of a release of `version` below the sandbox:
        `launcher_files` and `game_files` (path -> content) of the two
        packages, the latter with the modification time `game_time` when one
        is given. Returns the launcher's folder and the game's."""
        source = os.path.join(self.sandbox.root, "source-" + version)
        launcher, game = os.path.join(source, "launcher"), os.path.join(source, "game")
        support.write_files(launcher, launcher_files)
        support.write_files(game, game_files, game_time)
        return launcher, game

    def publish(self, version, launcher, game, with_single=True, options=()):
        """Serves the release of `version` made of the folders `launcher` and
        `game` in place of any served before; unless told otherwise, with a
        single file beside them, patch.dat, that tells the version. `options`
        go to quorvin-pack release. Returns the served folder."""
        single = []
        if with_single:
            path = os.path.join(os.path.dirname(launcher), "patch.dat")
            support.write(path, b"launcher update " + version.encode())
            single = ["--single", path]
        out_dir = os.path.join(self.served, "release")
        shutil.rmtree(out_dir, ignore_errors=True)
        support.pack("release", "--launcher", launcher, "--game", game, *single,
                     "--version", version, "--base-url", self.server.url("/release"),
                     "--out", out_dir, *options)
        return out_dir

    def manifest_lines(self, path=None):
        path = path or os.path.join(self.served, "release", "config.txt")
        return [line for line in support.descramble(path).decode().split("\r\n") if line]

    def write_manifest(self, path, lines):
        support.store_manifest(path, "".join(line + "\r\n" for line in lines).encode())

    def serve_manifest(self, lines):
        self.write_manifest(os.path.join(self.served, "release", "config.txt"), lines)

    def install_local_manifest(self, lines=None):
        """Puts a local "config.txt" into the game folder: the served one, or `lines`."""
        target = os.path.join(self.game_folder, "config.txt")
        if lines is None:
            shutil.copy2(os.path.join(self.served, "release", "config.txt"), target)
        else:
            self.write_manifest(target, lines)
        return read(target)

    @staticmethod
    def replace_field(lines, key, index, value):
        out = []
        for line in lines:
            fields = line.split(";")
            if fields[0] == key:
                fields[index] = value
            out.append(";".join(fields))
        return out

    # The launcher and the game.

    def start_launcher(self, prefix=(), args=(), **env):
        env.setdefault("SSL_CERT_FILE", self.server.ca_file)
        process = self.sandbox.start(self.launcher, self.x.display, prefix, args, **env)
        self.addCleanup(support.stop, process)
        return process

    def run_launcher(self, prefix=(), args=(), **env):
        """Runs the launcher (after the command `prefix`, with `args`) until it
        ends; fails when it does not."""
        process = self.start_launcher(prefix, args, **env)
        try:
            process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            shot = os.path.join(support.artefact_dir(), self.id() + ".png")
            self.x.screenshot().crop(0, 0, 570, 269).save_png(shot)
            process.kill()
            try:
                reported = process.communicate(timeout=10)[1].decode(errors="replace")
            except subprocess.TimeoutExpired:
                reported = "(its standard error stayed open)"
            self.fail("the launcher did not end; requests: %s; the game %s; its window: %s; "
                      "it reported: %s" % (self.requested(), "ran" if self.game_ran() else
                                           "did not run", shot, reported))
        self.assertEqual(process.returncode, 0)
        return process

    def run_launcher_that_stays_open(self, expected_requests, prefix=(), **env):
        """Runs the launcher until the server has seen `expected_requests`, checks
        that it stays open, and closes it."""
        process = self.start_launcher(prefix, **env)
        # Ended with each case: a copy left running would keep the next
        # case's copy from starting.
        try:
            requested = support.wait_until(
                lambda: len(self.requested()) >= expected_requests, timeout=30)
            self.assertTrue(requested, "requests: %s; the launcher %s" % (
                self.requested(), "still runs" if process.poll() is None
                else "ended with status %d" % process.returncode))
            window = self.x.wait_for_window(self.launcher_pid())
            self.assertIsNotNone(window)
            time.sleep(1.0)
            self.assertIsNone(process.poll(), "the launcher ended")
            self.x.key(window, "Escape")
            self.assertEqual(process.wait(timeout=10), 0)
        finally:
            support.stop(process)

    def launcher_pid(self):
        """The launcher's process id: the started process's own, or that of the
        process that runs it below a command such as strace or Wine's loader.
        Each test's launcher has a path of its own."""
        pids = support.wait_until(lambda: support.processes_of(self.launcher))
        self.assertTrue(pids, "the launcher %s is not running" % self.launcher)
        return pids[0]

    def requested(self):
        """The paths asked for since the last forget_requests."""
        return [r["path"] for r in self.server.requests()[self.seen:]]

    def items_requested(self):
        """The paths asked for since the last forget_requests, a package that
        was fetched by ranges (requests one after another, each with a Range
        header) once."""
        items = []
        for request in self.server.requests()[self.seen:]:
            if items and items[-1] == request["path"] and "Range" in request["headers"]:
                continue
            items.append(request["path"])
        return items

    def forget_requests(self):
        self.seen = len(self.server.requests())

    def game_path(self):
        return os.path.join(self.game_folder, GAME)

    def install_game(self):
        """Puts the stand-in game where an earlier update would have unpacked it."""
        put_stand_in_game(self.game_folder)

    def game_ran(self):
        return os.path.exists(self.game_path() + ".ran")

    def game_processes(self):
        return support.processes_of(self.game_path())

    def stop_game(self):
        if os.path.isdir(os.path.dirname(self.game_path())):
            open(self.game_path() + ".stop", "w").close()

    def in_game_folder(self, *names):
        return [name for name in names if os.path.exists(os.path.join(self.game_folder, name))]

    def leftovers(self):
        """Hidden temporary files and folders of downloads or extraction, anywhere in
        the game folder, and whatever the launcher's own folder holds besides
        the record of what it installed."""
        state = os.path.join(self.game_folder, ".quorvin")
        kept = (state, os.path.join(state, "installed.txt"))
        return [path for folder, folders, files in os.walk(self.game_folder)
                for name in folders + files
                for path in [os.path.join(folder, name)]
                if path not in kept and (name.startswith(".") or folder.startswith(state))]

    # What the launcher asks of the file system.

    # The calls that make files durable, and those that change the tree of
    # files and folders.
    SYNCS = ("fsync", "fdatasync", "syncfs", "sync", "sync_file_range")
    CHANGES = ("openat", "mkdir", "rename", "renameat", "renameat2", "unlink", "unlinkat",
               "rmdir")

    def traced(self, run, *args, **env):
        """Runs the launcher through `run` (run_launcher, or
        run_launcher_that_stays_open with its arguments) under strace; the
        calls of SYNCS and CHANGES that it made."""
        trace = os.path.join(self.sandbox.root, "trace")
        # LeakSanitizer cannot work under a tracer and would fail the exit.
        run(*args, prefix=support.strace(trace, self.SYNCS + self.CHANGES),
            ASAN_OPTIONS="detect_leaks=0", **env)
        return support.traced_calls(trace)

    def tree_changes(self, calls):
        """The calls that changed something in the game folder: (name, paths
        relative to the game folder), in their order."""
        changes = []
        for call in calls:
            if call.name not in self.CHANGES or not call.succeeded():
                continue
            if call.name == "openat" and not re.search(r"O_WRONLY|O_RDWR|O_CREAT",
                                                         call.arguments):
                continue
            paths = call.paths()[:2 if call.name.startswith("rename") else 1]
            if any(path.startswith(self.game_folder + os.sep) for path in paths):
                changes.append((call.name, [os.path.relpath(path, self.game_folder)
                                            for path in paths]))
        return changes

    def assert_durable_before_named(self, calls, files):
        """Each of `files` (paths relative to the game folder) and each folder
        from its own up to the game folder was synced after the file's last
        renaming into place, if it was renamed, and before the record of what
        is installed or the manifest was put into place after it. Nothing
        else was but the temporary files that those two are written through
        and the staged ones, and nothing waited for the whole file system."""
        def renames(target):
            return [c for c in calls if c.name.startswith("rename") and c.succeeded() and
                    c.paths()[1:] == [os.path.join(self.game_folder, target)]]

        manifest = renames("config.txt")
        self.assertEqual(len(manifest), 1, calls)
        vouchers = renames(os.path.join(".quorvin", "installed.txt")) + manifest
        self.assertEqual([c for c in calls if c.name in ("syncfs", "sync")], [])
        synced = [c for c in calls if c.name == "fsync" and c.succeeded()]
        needed = set()
        for name in files:
            placed = max((c.ended for c in renames(name)), default=-1)
            vouched = min(c.begun for c in vouchers if c.begun > placed)
            levels = name.split(os.sep)
            for depth in range(len(levels) + 1):
                path = os.path.join(self.game_folder, *levels[:depth])
                needed.add(path)
                self.assertTrue(any(c.paths() == [path] and placed < c.ended < vouched
                                    for c in synced), "%s is not synced in time" % path)
        others = {path for c in calls if c.name in ("fsync", "fdatasync")
                  for path in c.paths()} - needed
        self.assertTrue(all(".quorvin-" in path for path in others), others)

    def staged_files(self):
        """The files that wait in the staging folders of packages."""
        return [os.path.join(folder, name) for folder, _, files in os.walk(self.game_folder)
                if os.path.basename(folder).startswith(".quorvin-") for name in files]



class UpdateTest(UpdateCase):
    def test_a_fresh_install_downloads_everything_in_chain_order_and_starts_the_game(self):
        self.make_release()
        self.run_launcher()
        # The manifest once (the default entry differs from any real one,
        # but names the place it was fetched from), then every package in
        # chain order.
        self.assertEqual(self.requested(), [MANIFEST] + PACKAGES)
        self.assertEqual(read(os.path.join(self.game_folder, "config.txt")),
                         read(os.path.join(self.served, "release", "config.txt")))
        self.assertEqual(self.in_game_folder("config_tmp.txt", "launcher.zip", "game.zip"), [])
        self.assertEqual(read(os.path.join(self.game_folder, "patch.dat")),
                         b"launcher update 1.0.1")
        self.assertEqual(read(os.path.join(self.game_folder, "Launcher", "skin.dat")),
                         b"new launcher data")
        self.assertTrue(os.path.exists(os.path.join(self.game_folder, "Data", "level1.dat")))
        self.assertTrue(support.wait_until(self.game_ran))
        self.assertEqual(self.leftovers(), [])

    @unittest.skipIf(support.WINDOWS, "traced with strace; Windows flushes each file instead")
    def test_what_the_update_put_into_place_reaches_the_disk_before_the_manifest_names_it(self):
        # Folders that the packages make, one inside the other.
        launcher, game = self.write_source(
            "1.0.1", {"Launcher/skin.dat": b"skin"},
            {"Data/level1.dat": os.urandom(300000), "Data/maps/deep/level2.dat": b"deep"})
        self.publish("1.0.1", launcher, game)
        # Without a game to start the launcher stays open.
        calls = self.traced(self.run_launcher_that_stays_open, 4)
        self.assert_durable_before_named(calls, [
            os.path.join("Launcher", "skin.dat"), os.path.join("Data", "level1.dat"),
            os.path.join("Data", "maps", "deep", "level2.dat"), "patch.dat"])

    @unittest.skipIf(support.WINDOWS, "traced with strace")
    def test_a_start_where_nothing_changed_syncs_nothing_and_leaves_the_game_folder_alone(self):
        self.make_release(with_game=False)
        self.run_launcher_that_stays_open(4)

        def stamps():
            """Everything below the game folder but the folder itself, as one
            look sees it."""
            seen = {}
            for folder, folders, files in os.walk(self.game_folder):
                for name in folders + files:
                    path = os.path.join(folder, name)
                    st = os.lstat(path)
                    seen[os.path.relpath(path, self.game_folder)] = (
                        st.st_ino, st.st_size, st.st_mtime_ns, st.st_mode)
            return seen

        before = stamps()
        self.forget_requests()
        calls = self.traced(self.run_launcher_that_stays_open, 1)
        self.assertEqual(self.requested(), [MANIFEST])
        self.assertEqual([c for c in calls if c.name in self.SYNCS], [])
        # Only the manifest's download is written, through a temporary
        # file, and goes again: the local manifest already holds its bytes.
        changes = self.tree_changes(calls)
        self.assertEqual([(name, [re.sub(r"^\.quorvin-\w+$", "TEMPORARY", path)
                                  for path in paths]) for name, paths in changes],
                         [("openat", ["TEMPORARY"]), ("rename", ["TEMPORARY", "config_tmp.txt"]),
                          ("unlink", ["config_tmp.txt"])], changes)
        self.assertEqual(stamps(), before)

    def test_equal_manifests_fetch_the_manifest_only(self):
        self.make_release()
        # A key outside the chain is never fetched.
        self.serve_manifest(self.manifest_lines() +
                            ["EXTRA_FILE;1.0.1;extra.dat;extra.dat;" +
                             self.server.url("/release/extra.dat")])
        self.install_local_manifest()
        self.install_game()
        self.run_launcher()
        self.assertEqual(self.requested(), [MANIFEST])
        self.assertTrue(support.wait_until(self.game_ran))

    def test_only_the_changed_entries_are_fetched(self):
        self.make_release()
        lines = self.manifest_lines()
        # The game package has a new version; the launcher package only moved.
        old = self.replace_field(lines, "GAME_FILE", 1, "1.0.0")
        old = self.replace_field(old, "LAUNCH_FILE", 4, self.server.url("/old/launcher.zip"))
        self.install_local_manifest(old)
        self.run_launcher()
        self.assertEqual(self.requested(),
                         [MANIFEST, "/release/launcher.zip", "/release/game.zip"])
        self.assertEqual(read(os.path.join(self.game_folder, "config.txt")),
                         read(os.path.join(self.served, "release", "config.txt")))
        self.assertTrue(support.wait_until(self.game_ran))

    def test_a_check_that_stops_leaves_the_launcher_open_and_the_manifest_as_it_was(self):
        cases = {
            "no LAUNCHUP_FILE line": dict(drop="LAUNCHUP_FILE", requests=2),
            "LAUNCH_FILE not found": dict(fault=("/release/launcher.zip", {"status": 404}),
                                          requests=2),
            # No more than a manifest can hold is fetched.
            "a manifest without end": dict(fault=(MANIFEST, {"endless": True}), requests=1),
            # The manifest's server shows a certificate from an authority
            # that nobody trusts.
            "untrusted certificate": dict(untrusted=True, requests=0),
            # A manifest names files in the game folder, never above it.
            "a name leading out of the folder": dict(
                edit=("GAME_FILE", 3, "\\..\\escaped.zip"), requests=2),
            # Joined without a separator, this name would be a folder beside
            # the game's.
            "a name joined beside the folder": dict(
                edit=("LAUNCHUP_FILE", 3, "_x\\patch.dat"), requests=2),
        }
        self.make_release()
        served = self.manifest_lines()
        older = self.replace_field(served, "VERSION_FILE", 1, "0.9")
        older = self.replace_field(older, "LAUNCH_FILE", 1, "0.9")
        for name, case in cases.items():
            with self.subTest(name):
                self.forget_requests()
                self.server.faults.clear()
                lines = [line for line in served
                         if not line.startswith(case.get("drop", "-") + ";")]
                if "edit" in case:
                    lines = self.replace_field(lines, *case["edit"])
                self.serve_manifest(lines)
                before = self.install_local_manifest(older)
                if "fault" in case:
                    path, fault = case["fault"]
                    self.server.faults[path] = fault
                stranger = None
                if case.get("untrusted"):
                    stranger = support.untrusted_server(self.served).start()
                    self.addCleanup(stranger.stop)
                    self.sandbox.set_manifest_url(stranger.url(MANIFEST))
                else:
                    self.sandbox.set_manifest_url(self.server.url(MANIFEST))
                self.run_launcher_that_stays_open(case["requests"])
                if stranger:
                    self.assertEqual(stranger.requests(), [])
                self.assertFalse(self.game_ran())
                self.assertEqual(read(os.path.join(self.game_folder, "config.txt")), before)
                if "fault" in case or "edit" in case:
                    self.assertNotIn("/release/game.zip", self.requested())
                self.assertFalse(os.path.exists(os.path.join(self.sandbox.root, "escaped.zip")))
                self.assertFalse(os.path.exists(self.game_folder + "_x"))
                self.assertEqual(self.leftovers(), [])
                self.assertNotIn("/release/patch.dat", self.requested())

    def test_manifests_that_point_at_each_other_are_fetched_a_few_times_only(self):
        os.makedirs(os.path.join(self.served, "a"))
        os.makedirs(os.path.join(self.served, "b"))
        for here, there in (("a", "b"), ("b", "a")):
            self.write_manifest(os.path.join(self.served, here, "config.txt"),
                                ["VERSION_FILE;%s;config.txt;config_tmp.txt;%s" %
                                 (here, self.server.url("/%s/config.txt" % there))])
        self.sandbox.set_manifest_url(self.server.url("/a/config.txt"))
        self.run_launcher_that_stays_open(5)
        self.assertEqual(self.requested(), ["/a/config.txt", "/b/config.txt"] * 2 +
                         ["/a/config.txt"])
        self.assertEqual(self.in_game_folder("config.txt"), [])

    def test_a_package_that_cannot_be_unpacked_is_downloaded_again_at_the_next_start(self):
        self.make_release()
        # The game is installed already; only its package changes.
        self.install_game()
        package = os.path.join(self.served, "release", "game.zip")
        good = read(package)
        # One byte of an entry's data changed: that entry fails its checksum
        # while every other entry unpacks.
        flipped = bytearray(good)
        flipped[len(good) // 2] ^= 0x20
        damages = {"no archive at all": b"PK\x03\x04 this is no archive" * 100,
                   "one byte changed": bytes(flipped)}
        for name, damaged in damages.items():
            with self.subTest(name):
                before = self.install_local_manifest(
                    self.replace_field(self.manifest_lines(), "GAME_FILE", 1, "1.0.0"))
                with open(package, "wb") as out:
                    out.write(damaged)
                if os.path.exists(self.game_path() + ".ran"):
                    os.remove(self.game_path() + ".ran")
                self.forget_requests()
                self.run_launcher()
                self.assertEqual(self.requested(), [MANIFEST, "/release/game.zip"])
                self.assertTrue(support.wait_until(self.game_ran))
                self.assertEqual(read(os.path.join(self.game_folder, "config.txt")), before)
                self.stop_game()
                self.assertTrue(support.wait_until(lambda: not self.game_processes()))

                with open(package, "wb") as out:
                    out.write(good)
                self.forget_requests()
                self.run_launcher()
                self.assertEqual(self.requested(), [MANIFEST, "/release/game.zip"])
                self.assertEqual(read(os.path.join(self.game_folder, "config.txt")),
                                 read(os.path.join(self.served, "release", "config.txt")))
                self.assertEqual(self.in_game_folder("game.zip", "config_tmp.txt"), [])
                self.stop_game()
                self.assertTrue(support.wait_until(lambda: not self.game_processes()))

    def test_a_running_game_is_not_started_twice(self):
        self.make_release()
        self.install_local_manifest(
            self.replace_field(self.manifest_lines(), "VERSION_FILE", 1, "0.9"))
        self.install_game()
        subprocess.Popen(support.command(self.game_path()), cwd=self.game_folder,
                         env=support.program_env(dict(os.environ)), start_new_session=True,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
        self.assertTrue(support.wait_until(self.game_ran))

        self.run_launcher()
        self.assertEqual(read(os.path.join(self.game_folder, "config.txt")),
                         read(os.path.join(self.served, "release", "config.txt")))
        self.assertEqual(len(self.game_processes()), 1)

    def test_without_the_game_the_launcher_stays_open_after_replacing_the_manifest(self):
        self.make_release(with_game=False)
        self.run_launcher_that_stays_open(4)
        self.assertEqual(read(os.path.join(self.game_folder, "config.txt")),
                         read(os.path.join(self.served, "release", "config.txt")))

        # The next start finds nothing new and tries the game again.
        self.forget_requests()
        self.run_launcher_that_stays_open(1)
        time.sleep(0.5)
        self.assertEqual(self.requested(), [MANIFEST])

    def close_during_a_download(self, close):
        """Starts an update whose game package comes slowly, calls
        close(process, window) while it downloads, and checks that the
        launcher ends at once and leaves nothing behind."""
        self.forget_requests()
        process = self.start_launcher()
        self.assertTrue(support.wait_until(lambda: "/release/game.zip" in self.requested(),
                                           timeout=30))
        window = self.x.wait_for_window(process.pid)
        time.sleep(0.5)
        close(process, window)
        closed = time.monotonic()
        self.assertEqual(process.wait(timeout=10), 0)
        self.assertLess(time.monotonic() - closed, 3)
        self.assertEqual(self.in_game_folder("game.zip", "config.txt"), [])
        self.assertEqual(self.leftovers(), [])
        self.assertFalse(self.game_ran())

    def test_closing_the_window_during_a_download_ends_the_launcher_cleanly(self):
        self.make_release()
        self.server.faults["/release/game.zip"] = {"rate": 20000}
        self.close_during_a_download(lambda process, window: self.x.key(window, "Escape"))

    @unittest.skipIf(support.WINDOWS, "termination signals are Linux's")
    def test_a_termination_signal_during_a_download_ends_the_launcher_as_closing_does(self):
        self.make_release()
        self.server.faults["/release/game.zip"] = {"rate": 20000}
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=number.name):
                self.close_during_a_download(
                    lambda process, window: process.send_signal(number))

        # A window left with nothing to do sleeps until something wakes it.
        self.server.faults[MANIFEST] = {"status": 404}
        self.forget_requests()
        process = self.start_launcher()
        self.assertTrue(support.wait_until(lambda: MANIFEST in self.requested(), timeout=30))
        self.assertIsNotNone(self.x.wait_for_window(process.pid))
        time.sleep(1.0)
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(timeout=10), 0)

    def test_closing_the_window_while_a_package_unpacks_ends_the_launcher_at_once(self):
        # Large files of zeros: little to download, seconds to unpack.
        names = ["Data/big%02d.dat" % i for i in range(24)]
        size = 64 << 20
        source = os.path.join(self.sandbox.root, "big")
        for name in names:
            os.makedirs(os.path.dirname(os.path.join(source, name)), exist_ok=True)
            with open(os.path.join(source, name), "wb") as out:
                out.truncate(size)
        empty = os.path.join(self.sandbox.root, "empty")
        os.makedirs(empty)
        self.publish("2", empty, source, with_single=False)
        for name in names:
            path = os.path.join(self.game_folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as out:
                out.write(b"old")
        self.install_local_manifest(self.replace_field(self.manifest_lines(), "GAME_FILE", 1, "1"))

        process = self.start_launcher()
        window = self.x.wait_for_window(process.pid)
        self.assertTrue(support.wait_until(lambda: self.staged_files(), timeout=30))
        self.x.key(window, "Escape")
        closed = time.monotonic()
        self.assertEqual(process.wait(timeout=30), 0)
        # The window took the key while the package unpacked, and the
        # unpacking stopped in the middle of an entry.
        self.assertLess(time.monotonic() - closed, 3)
        sizes = [os.path.getsize(os.path.join(self.game_folder, name)) for name in names]
        self.assertTrue(set(sizes) <= {3, size}, sizes)
        self.assertIn(3, sizes)
        self.assertEqual(self.leftovers(), [])
        self.assertEqual(self.in_game_folder("config.txt"), ["config.txt"])
        self.assertEqual(self.manifest_lines(os.path.join(self.game_folder, "config.txt")),
                         self.replace_field(self.manifest_lines(), "GAME_FILE", 1, "1"))


if __name__ == "__main__":
    unittest.main()
