"""Patch-sized updates with the real program and a real server: a signed
release whose manifest covers each package's directory is installed by
HTTP ranges, the directory first and then only the entries whose files
differ. Each case is judged by the server's log (what was asked for, and what
each answer delivered), the game folder against a fresh install of the
release, the manifest, and whether the game ran. The Linux launcher has the
tests' public key built in; the Windows one has none and reads the same
manifest's digests and directories all the same."""

import os
import random
import shutil
import subprocess
import tempfile
import time
import unittest
import zipfile

import forgery
import support
import test_update
from support import digest, read
from test_signed_update import SECRET
from test_update import MANIFEST

GAME_PACKAGE = "/release/game.zip"
LAUNCHER_PACKAGE = "/release/launcher.zip"
# What the launcher keeps in the game folder besides the packages' files.
OWN_FILES = {"Quorvin.exe", "Lauch.exe", "config.txt", "patch.dat"}
MiB = 1 << 20
# The pieces that the launcher holds at once, those being fetched over its
# connections included, and their size.
PIECES_HELD = int(support.build_setting("QUORVIN_CONNECTIONS")) + 1
PIECE = 3 * MiB // 2


def game_files(seed, count=200, large=0):
    """`count` files of a few kilobytes each, some text and some noise, and
    `large` files of 12 MiB; name -> content."""
    rng = random.Random(seed)
    files = {}
    for i in range(count):
        name = "Data/set%d/item%03d.%s" % (i % 7, i, "txt" if i % 2 else "bin")
        size = rng.randint(1000, 30000)
        files[name] = (("item %d " % i) * size).encode()[:size] if i % 2 else rng.randbytes(size)
    for i in range(large):
        files["Data/packs/pack%d.dat" % i] = rng.randbytes(12 * MiB)
    return files


def spans(package):
    """Each entry of a ZIP file's (name -> (first byte, byte after its last)),
    its records in the order of their bytes; and its directory's (start, size)."""
    with zipfile.ZipFile(package) as archive:
        infos = sorted(archive.infolist(), key=lambda info: info.header_offset)
        data = read(package)
    end = data.rindex(b"PK\x05\x06")
    size = int.from_bytes(data[end + 12:end + 16], "little")
    start = int.from_bytes(data[end + 16:end + 20], "little")
    limits = [info.header_offset for info in infos[1:]] + [start]
    return ({info.filename: (info.header_offset, limit) for info, limit in zip(infos, limits)},
            (start, size))


def ranges_of(request):
    """The (first, last) ranges that a request's Range header asks for."""
    asked = request["headers"].get("Range")
    if not asked:
        return []
    return [tuple(int(n) for n in part.split("-")) for part in asked[len("bytes="):].split(",")]


def covered(ranges):
    """The bytes that a list of (first, last) ranges covers, as a set of
    merged ranges."""
    merged = []
    for first, last in sorted(ranges):
        if merged and first <= merged[-1][1] + 1:
            merged[-1][1] = max(merged[-1][1], last)
        else:
            merged.append([first, last])
    return merged


def overlap(a, b):
    """How many bytes two lists of (first, last) ranges have in common."""
    return sum(max(0, min(x[1], y[1]) - max(x[0], y[0]) + 1)
               for x in covered(a) for y in covered(b))


class PatchCase(test_update.UpdateCase):
    """Signed releases of many files, and what a fresh install of one holds."""

    LAUNCHER = support.QUORVIN if support.WINDOWS else support.build_file(
        "tests", "Quorvin_signed")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.keys = tempfile.mkdtemp(prefix="quorvin-keys-")
        cls.secret = SECRET
        if support.WINDOWS:
            # No key is built into the Windows launcher: any key signs for it.
            cls.secret = os.path.join(cls.keys, "secret.key")
            support.pack("keygen", "--secret", cls.secret)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keys, ignore_errors=True)
        super().tearDownClass()

    def release(self, version, files):
        """Serves a signed release of `version` whose game package holds
        `files` and the stand-in game; returns its folder."""
        # Fixed times: the next release's unchanged files stay the same.
        fixed = 1700000000
        launcher, game = self.write_source(version, {"Launcher/skin.dat": b"launcher skin"},
                                           files, fixed)
        os.utime(test_update.put_stand_in_game(game), (fixed, fixed))
        folder = self.publish(version, launcher, game, options=("--sign", self.secret))
        kept = os.path.join(self.sandbox.root, "release-" + version)
        shutil.copytree(folder, kept)
        return kept

    @staticmethod
    def fresh_install(release):
        """What a fresh install of the packages of `release` holds: name ->
        digest of the content."""
        files = {}
        for package in ("launcher.zip", "game.zip"):
            with zipfile.ZipFile(os.path.join(release, package)) as archive:
                for info in archive.infolist():
                    if not info.is_dir():
                        files[info.filename] = digest(archive.read(info))
        return files

    def installed(self):
        """What the game folder holds of the packages: name -> digest. Hidden
        files and folders (the launcher's own, and what a killed launcher
        left) are none of them."""
        files = {}
        for folder, folders, names in os.walk(self.game_folder):
            folders[:] = [name for name in folders if not name.startswith(".")]
            for name in names:
                path = os.path.join(folder, name)
                relative = os.path.relpath(path, self.game_folder).replace(os.sep, "/")
                if (relative not in OWN_FILES and not name.startswith((".", "Dunvel.exe.")) and
                        relative != "config_tmp.txt"):
                    files[relative] = digest(read(path))
        return files

    def package_requests(self, path=GAME_PACKAGE):
        return [r for r in self.server.requests()[self.seen:] if r["path"] == path]

    def assert_installed(self, release):
        self.assertEqual(self.installed(), self.fresh_install(release))
        self.assertEqual(read(os.path.join(self.game_folder, "config.txt")),
                         read(os.path.join(release, "config.txt")))
        self.assertEqual(self.leftovers(), [])

    def install(self, files, version="1.0.1"):
        """Installs a release of `files` the way a player's first start does:
        by ranges, as every entry differs. Returns the release's folder."""
        release = self.release(version, files)
        self.run_launcher()
        self.assertTrue(support.wait_until(self.game_ran))
        self.stop_game()
        support.wait_until(lambda: not self.game_processes())
        os.remove(self.game_path() + ".ran")
        self.assert_installed(release)
        return release

    def start_update(self, args=()):
        self.forget_requests()
        return self.run_launcher(args=args)

    def recorded(self):
        """What the record of installed files says each holds: name -> hex."""
        with open(os.path.join(self.game_folder, ".quorvin", "installed.txt")) as record:
            lines = record.read().splitlines()[1:]
        return {line.split(" ", 4)[4]: line.split(" ")[0] for line in lines}

    def serve_game_package(self, data):
        """Serves `data` as the game package, under a manifest that covers
        for it: its SHA256 and DIRECTORY lines, signed again."""
        served = os.path.join(self.served, "release")
        with open(os.path.join(served, "game.zip"), "wb") as out:
            out.write(data)
        _, (start, size) = spans(os.path.join(served, "game.zip"))
        lines = {b"SHA256": b"%s;%d" % (digest(data).encode(), len(data)),
                 b"DIRECTORY": b"%s;%d" % (digest(data[start:start + size]).encode(), size)}
        plain = support.descramble(os.path.join(served, "config.txt"))
        body = b"".join(b"%s;GAME_FILE;%s\r\n" % (line.split(b";")[0], lines[line.split(b";")[0]])
                        if line.split(b";")[:2] in ([b"SHA256", b"GAME_FILE"],
                                                    [b"DIRECTORY", b"GAME_FILE"])
                        else line + b"\r\n" for line in plain.split(b"\r\n") if line)
        support.write(os.path.join(self.sandbox.root, "plain.txt"), body)
        support.pack("sign", "--secret", self.secret,
                     os.path.join(self.sandbox.root, "plain.txt"),
                     os.path.join(served, "config.txt"))


class PatchTest(PatchCase):
    maxDiff = None
    def test_the_first_install_and_a_one_file_fix_fetch_only_what_differs(self):
        files = game_files(1)
        first = self.install(files)
        # The first install: the directory, then every entry but the
        # folders' in one range, cut into pieces for the connections.
        (entries, (start, size)) = spans(os.path.join(first, "game.zip"))
        package = os.path.getsize(os.path.join(first, "game.zip"))
        first_file = min(offset for name, (offset, _) in entries.items() if not name.endswith("/"))
        asked = [ranges_of(r) for r in self.package_requests()]
        self.assertEqual(asked[0], [(start, package - 1)])
        self.assertEqual(covered(r for ranges in asked[1:] for r in ranges),
                         [[first_file, start - 1]])
        self.assertEqual(sum(len(ranges) for ranges in asked[1:]), len(asked) - 1)
        self.assertTrue(all(last - first + 1 <= PIECE for [(first, last)] in asked[1:]))
        self.assertEqual(package - start, size + 22)

        changed = "Data/set5/item117.txt"
        files[changed] = b"the one fix" + files[changed][11:]
        second = self.release("1.0.2", files)
        self.start_update()
        self.assertTrue(support.wait_until(self.game_ran))
        self.assert_installed(second)
        # The manifest once (its own entry names where it was fetched), then
        # each package's directory, and of the game package's entries only
        # the changed one; the single file whole.
        self.assertEqual(self.items_requested(), [MANIFEST, LAUNCHER_PACKAGE,
                                                  GAME_PACKAGE, "/release/patch.dat"])
        self.assertEqual(len(self.package_requests(LAUNCHER_PACKAGE)), 1)
        (entries, (start, size)) = spans(os.path.join(second, "game.zip"))
        package = os.path.getsize(os.path.join(second, "game.zip"))
        first_byte, limit = entries[changed]
        self.assertEqual([ranges_of(r) for r in self.package_requests()],
                         [[(start, package - 1)], [(first_byte, limit - 1)]])
        # One connection served them.
        self.assertEqual(len({r["connection"] for r in self.package_requests()}), 1)

    @unittest.skipIf(support.WINDOWS, "traced with strace; Windows flushes each file instead")
    def test_what_a_patch_put_into_place_or_read_is_durable_before_the_record_names_it(self):
        files = game_files(4, count=20)
        self.install(files)
        changed = os.path.join("Data", "set2", "item002.bin")
        added = os.path.join("Data", "new", "deeper", "added.txt")
        files[changed.replace(os.sep, "/")] = os.urandom(5000)
        files[added.replace(os.sep, "/")] = b"a file in new folders"
        # A file whose time alone changed is read, and the record told what
        # it holds.
        touched = os.path.join("Data", "set1", "item001.txt")
        os.utime(os.path.join(self.game_folder, touched), (1800000000, 1800000000))
        second = self.release("1.0.2", files)
        # With the game running the launcher starts none, and strace follows
        # the launcher alone.
        subprocess.Popen(support.command(self.game_path()), cwd=self.game_folder,
                         start_new_session=True, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertTrue(support.wait_until(self.game_ran))
        self.forget_requests()
        calls = self.traced(self.run_launcher)
        self.assert_installed(second)
        self.assert_durable_before_named(calls, [changed, added, touched, "patch.dat"])

    def test_a_file_that_the_player_damaged_is_found_and_fetched_again(self):
        files = game_files(2)
        self.install(files)
        damaged = os.path.join(self.game_folder, "Data", "set3", "item010.bin")
        content = bytearray(read(damaged))
        content[100] ^= 0xFF
        with open(damaged, "wb") as out:
            out.write(content)
        os.utime(damaged, (1800000000, 1800000000))
        changed = "Data/set1/item190.bin"
        files[changed] = os.urandom(5000)
        second = self.release("1.0.2", files)
        self.start_update()
        self.assert_installed(second)
        entries, _ = spans(os.path.join(second, "game.zip"))
        asked = [rng for r in self.package_requests()[1:] for rng in ranges_of(r)]
        self.assertEqual(covered(asked), covered([
            (entries[name][0], entries[name][1] - 1)
            for name in ("Data/set3/item010.bin", changed)]))

    def test_what_is_not_what_it_must_be_fails_the_package_and_the_next_start_mends_it(self):
        files = game_files(3)
        self.install(files)
        installed = self.installed()
        changed = "Data/set2/item100.bin"
        files[changed] = os.urandom(20000)
        files["Data/new.txt"] = b"a new file"
        second = self.release("1.0.2", files)
        genuine = read(os.path.join(second, "game.zip"))
        entries, (start, size) = spans(os.path.join(second, "game.zip"))
        other = self.release("1.0.3", dict(files, **{"Data/other.txt": b"x" * 5000}))
        shutil.rmtree(os.path.join(self.served, "release"))
        shutil.copytree(second, os.path.join(self.served, "release"))

        def flipped(at):
            data = bytearray(genuine)
            data[at] ^= 0x01
            return bytes(data)

        cases = {
            # The manifest's SHA-256 of the whole package no longer holds, but
            # only the entry's own is asked.
            "a tampered entry": dict(package=flipped(entries[changed][1] - 10), requests=2),
            "a tampered directory": dict(package=flipped(start + size // 2), requests=1),
            # The next request finds another release's package there.
            "a package replaced on the server midway": dict(
                fault={"from": 2, "file": os.path.join(other, "game.zip")}, requests=2),
            # Asked again, from where each answer stopped, until the
            # launcher gives up (or the window is closed).
            "every answer cut short": dict(fault={"from": 2, "cut": 1000}, requests=(2, 6)),
            "an answer that is no part of the file": dict(fault={"from": 2, "status": 404},
                                                          requests=2),
        }
        before = read(os.path.join(self.game_folder, "config.txt"))
        for name, case in cases.items():
            with self.subTest(name):
                with open(os.path.join(self.served, "release", "game.zip"), "wb") as out:
                    out.write(case.get("package", genuine))
                self.server.faults.clear()
                if "fault" in case:
                    self.server.faults[GAME_PACKAGE] = case["fault"]
                self.forget_requests()
                self.run_launcher_that_stays_open(3)
                requests = case["requests"]
                low, high = requests if isinstance(requests, tuple) else (requests, requests)
                self.assertTrue(low <= len(self.package_requests()) <= high,
                                len(self.package_requests()))
                self.assertFalse(self.game_ran())
                self.assertEqual(read(os.path.join(self.game_folder, "config.txt")), before)
                # Every file is its old self or its new one.
                now = self.installed()
                fresh = self.fresh_install(second)
                for file, content in now.items():
                    self.assertIn(content, (installed.get(file), fresh.get(file)), file)
                self.assertEqual(now[changed], installed[changed])
                self.assertEqual(self.leftovers(), [])

        self.server.faults.clear()
        with open(os.path.join(self.served, "release", "game.zip"), "wb") as out:
            out.write(genuine)
        self.start_update()
        self.assertTrue(support.wait_until(self.game_ran))
        self.assert_installed(second)

    def test_data_that_only_shares_its_files_crc_is_never_installed_nor_recorded(self):
        # The publisher's signed manifest covers a package whose
        # directory gives one file's SHA-256, size and CRC-32, while its data
        # is other bytes of that size and CRC: what a tool that trusts CRCs
        # could have copied from a tampered earlier package.
        files = game_files(7, count=20)
        forged = "Data/set3/item010.bin"
        release = self.release("1.0.1", files)
        genuine = read(os.path.join(release, "game.zip"))
        self.serve_game_package(forgery.with_stored_data(
            genuine, forged, forgery.deflated(forgery.crc_twin(files[forged]))))
        fresh = self.fresh_install(release)
        # Downloaded whole, the package is not unpacked (the game starts as
        # after any failed unpacking); by ranges, its download fails and the
        # window stays open.
        for route, fault in (("downloaded whole", {"no_ranges": True}), ("by ranges", {})):
            with self.subTest(route):
                self.server.faults.clear()
                self.server.faults[GAME_PACKAGE] = fault
                self.forget_requests()
                if fault:
                    process = self.run_launcher()
                    self.assertTrue(support.wait_until(self.game_ran))
                    self.stop_game()
                    support.wait_until(lambda: not self.game_processes())
                    os.remove(self.game_path() + ".ran")
                else:
                    process = self.start_launcher()
                    self.assertTrue(support.wait_until(lambda: len(self.package_requests()) >= 2))
                    window = self.x.wait_for_window(self.launcher_pid())
                    time.sleep(1.0)
                    self.assertIsNone(process.poll(), "the launcher ended")
                    self.x.key(window, "Escape")
                    self.assertEqual(process.wait(timeout=10), 0)
                self.assertIn(b"item010.bin", process.stderr.read())
                # The package downloaded whole stays beside the game until
                # it is installed.
                installed = {name: value for name, value in self.installed().items()
                             if name != "game.zip"}
                self.assertNotIn(forged, installed)
                self.assertEqual(installed, {name: value for name, value in fresh.items()
                                             if name in installed})
                self.assertNotIn(forged, self.recorded())
                self.assertFalse(os.path.exists(os.path.join(self.game_folder, "config.txt")))
        self.server.faults.clear()
        for name in ("game.zip", "config.txt"):
            shutil.copy(os.path.join(release, name), os.path.join(self.served, "release", name))
        self.start_update()
        self.assertTrue(support.wait_until(self.game_ran))
        self.assert_installed(release)

    def test_a_server_without_ranges_gets_the_whole_download(self):
        files = game_files(4, count=20)
        self.server.faults[GAME_PACKAGE] = {"no_ranges": True}
        release = self.release("1.0.1", files)
        self.run_launcher()
        self.assertTrue(support.wait_until(self.game_ran))
        self.assert_installed(release)
        # Asked for its end, it sent the whole package, which was taken as
        # it came: no second request.
        self.assertEqual(len(self.package_requests()), 1)
        self.assertEqual(self.package_requests()[0]["delivered"],
                         [[0, os.path.getsize(os.path.join(release, "game.zip")) - 1]])
        # The package matched its digest: the record knows what its files hold.
        self.assertEqual(self.recorded(), self.fresh_install(release))


class HostTest(PatchCase):
    """The hosts publishers use answer a request for several ranges in their
    own ways, or refuse it, and some fail for a while: every one of them
    serves a patch for the price of what changed."""

    # Each host, and what it may send besides what was asked for: the start
    # of a whole file that is closed at once (what the server wrote into its
    # socket's buffers before it saw the close: on loopback up to about a
    # mebibyte), or the gaps it merged parts over.
    HOSTS = (
        ("several ranges as asked", {}, 0),
        ("the whole file for several ranges", {"several": "whole"}, MiB),
        ("501 for several ranges", {"several": 501}, 0),
        ("416 for several ranges", {"several": 416}, 0),
        ("416 past 32 ranges", {"several": 416, "most_ranges": 32}, 0),
        ("the first range alone", {"several": "first"}, 0),
        ("neighbours merged into one part", {"several": "merged"}, 32 * 8192),
        ("each connection closed after three answers", {"requests_per_connection": 3}, 0),
        ("503 with Retry-After twice", {"status": 503, "retry_after": 1, "until": 2}, 0),
        ("a cut in the middle of a range", {"cut": 100000, "from": 2, "until": 2}, 0),
    )

    def needed(self, release, changed):
        """The bytes of the game package that a patch to `release` must
        fetch: the changed entries and the end of the package from its
        directory on."""
        package = os.path.join(release, "game.zip")
        entries, (start, _) = spans(package)
        return (sum(entries[name][1] - entries[name][0] for name in changed) +
                os.path.getsize(package) - start)

    def test_every_host_serves_a_patch_for_the_price_of_what_changed(self):
        files = game_files(7)
        self.install(files)
        rng = random.Random(7)
        for number, (host, fault, waste) in enumerate(self.HOSTS):
            with self.subTest(host):
                changed = rng.sample(sorted(files), 40)
                for name in changed:
                    files[name] = rng.randbytes(len(files[name]))
                release = self.release("1.1.%d" % number, files)
                self.server.faults[GAME_PACKAGE] = fault
                self.start_update()
                self.assertTrue(support.wait_until(self.game_ran))
                self.server.faults.clear()
                self.stop_game()
                support.wait_until(lambda: not self.game_processes())
                os.remove(self.game_path() + ".ran")
                self.assert_installed(release)
                # Never more ranges to a request than the strictest host
                # takes; nothing asked for but what changed and the
                # directory (with the small gaps between neighbours), and
                # nothing more sent.
                asked = [ranges_of(r) for r in self.package_requests()]
                self.assertLessEqual(max(len(ranges) for ranges in asked), 32)
                unique = sum(last - first + 1 for first, last in
                             covered([r for ranges in asked for r in ranges]))
                self.assertLessEqual(unique, 1.02 * self.needed(release, changed))
                delivered = sum(last - first + 1 for r in self.package_requests()
                                for first, last in r["delivered"])
                self.assertLessEqual(delivered, unique + waste)
                # What a host that takes one range at a time still owes is
                # asked for over several connections at once, not one range
                # after another.
                if "several" in fault and "most_ranges" not in fault:
                    refused = next(i for i, ranges in enumerate(asked) if len(ranges) > 1)
                    later = self.package_requests()[refused + 1:]
                    if len(later) > 1:
                        self.assertGreater(len({r["connection"] for r in later}), 1)


class PatchKillTest(PatchCase):
    """The launcher killed while it installs or patches a package by ranges,
    then started once more."""

    RATE = 6 * MiB  # bytes per second: an install of a few seconds

    def kill_during(self, release, old, at):
        """Starts the launcher on `release` at a limited rate, kills it once
        the server has sent the package's bytes up to `at`, checks that every
        file is old or new, and returns the bytes of the game package
        delivered."""
        self.server.faults[GAME_PACKAGE] = {"rate": self.RATE}
        self.forget_requests()
        process = self.start_launcher()

        def delivered():
            return [tuple(d) for r in self.package_requests() for d in r["delivered"]]
        self.assertTrue(support.wait_until(lambda: any(first <= at <= last
                                                       for first, last in delivered())),
                        self.requested())
        support.kill(self.launcher_pid())
        support.stop(process)
        fresh = self.fresh_install(release)
        for name, content in self.installed().items():
            self.assertIn(content, (old.get(name), fresh.get(name)), name)
        manifest = os.path.join(self.game_folder, "config.txt")
        self.assertFalse(os.path.exists(manifest) and
                         read(manifest) == read(os.path.join(release, "config.txt")))
        return delivered()

    def finish(self, release, delivered):
        """Starts the launcher once more, at full speed: it installs the rest
        and fetches again no more than what was in flight at the kill."""
        self.server.faults.clear()
        self.start_update()
        self.assertTrue(support.wait_until(self.game_ran))
        self.assert_installed(release)
        again = [rng for r in self.package_requests()[1:] for rng in ranges_of(r)]
        # The part of an entry since its decoding last noted where it stood,
        # what waited for its decoding, and what was on its way: the pieces
        # that the connections held.
        self.assertLessEqual(overlap(delivered, again), 2 * MiB + PIECES_HELD * PIECE)

    def random_moment(self, release, rng, names):
        """A byte among the entries `names` of the game package of `release`."""
        entries, _ = spans(os.path.join(release, "game.zip"))
        first = min(entries[name][0] for name in names)
        return rng.randint(first, max(entries[name][1] for name in names))

    def test_a_first_install_killed_midway_resumes(self):
        rng = random.Random(5)
        files = game_files(5, count=100, large=2)
        release = self.release("1.0.1", files)
        delivered = self.kill_during(release, {}, self.random_moment(release, rng, files))
        self.finish(release, delivered)

    def test_a_patch_update_killed_midway_resumes(self):
        rng = random.Random(6)
        files = game_files(6, count=100, large=2)
        old = self.fresh_install(self.install(files))
        changed = list(files)[::9] + ["Data/packs/pack0.dat", "Data/packs/pack1.dat"]
        # Drawn from the same generator as the old files, the new ones would
        # hold long runs of their bytes, which the chunks of a large file keep.
        flipped = bytes(b ^ 0x5A for b in range(256))
        for name in changed:
            files[name] = rng.randbytes(len(files[name])).translate(flipped)
        release = self.release("1.0.2", files)
        delivered = self.kill_during(release, old, self.random_moment(release, rng, changed))
        self.finish(release, delivered)

    def test_a_kill_in_the_middle_of_a_file_costs_at_most_a_mebibyte_of_it(self):
        # Files of a few mebibytes, the common size of a game's assets.
        rng = random.Random(7)
        files = game_files(7, count=10)
        for i in range(4):
            files["Data/assets/asset%d.bin" % i] = rng.randbytes(6 * MiB)
        release = self.release("1.0.1", files)
        entries, _ = spans(os.path.join(release, "game.zip"))
        first, _ = entries["Data/assets/asset2.bin"]
        delivered = self.kill_during(release, {}, first + 3 * MiB + MiB // 2)
        self.finish(release, delivered)


if __name__ == "__main__":
    unittest.main()
