"""The publisher's tool quorvin-pack: manifests through the launcher's reader,
and releases unpacked by Info-ZIP unzip and Python's zipfile."""

import hashlib
import os
import pty
import random
import shutil
import struct
import subprocess
import unittest
import zipfile

import forgery
import support

PACK = support.build_file("tools", "quorvin-pack")
KEY = "mnopqrst"
BASE_URL = "https://127.0.0.1:8443/pc/Pellix/hot_update"

# Relative path: (content, or None for a folder; mode; modification time).
# The times include an odd second, which the DOS time could not hold, and one
# before 1980, where the DOS time has no value at all.
_rng = random.Random(3)
GAME_TREE = {
    "Bin": (None, 0o755, 1700000001),
    "Bin/Release.win32": (None, 0o750, 1600000000),
    "Bin/Release.win32/Dunvel.exe": (_rng.randbytes(300_000), 0o755, 1700000003),
    "data": (None, 0o755, 946684801),
    "data/level 1.dat": (b"level data " * 200_000, 0o644, 946684801),
    "data/secret.cfg": (b"secret", 0o600, 100000000),
    "data/readonly.txt": (b"read only", 0o444, 315532800),
    "数据": (None, 0o755, 1234567891),
    "数据/说明.txt": ("说明".encode(), 0o644, 1234567891),
    "empty": (None, 0o700, 1000000000),
    "zero.bin": (b"", 0o644, 1500000000),
}
LAUNCHER_TREE = {
    "Quorvin.exe": (b"\x7fELF launcher", 0o755, 1700000000),
    "res": (None, 0o755, 1700000000),
    "res/skin.png": (bytes(range(256)) * 10, 0o644, 1700000000),
}


def run(*args, **kwargs):
    return subprocess.run([PACK, *args], capture_output=True, timeout=300, **kwargs)


def snapshot(root):
    """Relative path: (content or None, mode, whole-second modification time)."""
    result = {}
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            full = os.path.join(folder, name)
            st = os.lstat(full)
            content = None
            if not os.path.isdir(full):
                with open(full, "rb") as f:
                    content = f.read()
            result[os.path.relpath(full, root)] = (content, st.st_mode & 0o7777,
                                                   int(st.st_mtime))
    return result


def extra_block(info, wanted):
    """The data of the first block with tag `wanted` in the entry's directory
    extra field, or None."""
    extra = info.extra
    while len(extra) >= 4:
        tag, size = struct.unpack("<HH", extra[:4])
        if tag == wanted:
            return extra[4:4 + size]
        extra = extra[4 + size:]
    return None


def unix_time_of(info):
    """The modification time in the entry's "UT" extra field."""
    block = extra_block(info, 0x5455)
    return struct.unpack("<i", block[1:5])[0] if block and block[0] & 1 else None


def stored_data(archive, info):
    """The bytes that `archive` (its whole content) stores for the entry."""
    names, extras = struct.unpack("<HH", archive[info.header_offset + 26:info.header_offset + 30])
    start = info.header_offset + 30 + names + extras
    return archive[start:start + info.compress_size]


class PackTest(support.FolderTest):
    FOLDER_PREFIX = "quorvin-pack-"

    def assert_fails(self, result, message):
        self.assertNotEqual(result.returncode, 0, result)
        self.assertIn(message, result.stderr.decode())
        self.assertTrue(result.stderr.decode().startswith("quorvin-pack: "))

    def release(self, out, changes=None, env=None):
        options = {"--launcher": self.path("launcher"), "--game": self.path("game"),
                   "--version": "2.0.1", "--base-url": BASE_URL + "/", "--key": KEY,
                   "--out": out}
        options.update(changes or {})
        return run("release", *[item for pair in options.items() for item in pair], env=env)

    def make_inputs(self):
        support.make_tree(self.path("launcher"), LAUNCHER_TREE)
        support.make_tree(self.path("game"), GAME_TREE)
        self.write("Quorvin_new.exe", b"new launcher")

    # Manifests

    def test_help_explains_every_command(self):
        result = run("--help")
        self.assertEqual(result.returncode, 0)
        text = result.stdout.decode()
        for words in ("scramble [--key KEY] PLAIN STORED", "descramble [--key KEY] STORED PLAIN",
                      "release --launcher DIR --game DIR --version TEXT", "launcher.zip",
                      "game.zip", "config.txt", "https://"):
            self.assertIn(words, text)
        for args in ((), ("pack",), ("scramble", "only-one"), ("release", "--version")):
            self.assertEqual(run(*args).returncode, 2, args)

    def test_scramble_and_descramble_round_trip_through_the_launchers_reader(self):
        # High bytes at every key position: some are stored as CR LF, and some
        # would meet 0x1A without the blank that goes in before them.
        plain = (b"VERSION_FILE;" + bytes(range(0x80, 0xFF)) * 8 + b";config.txt;config_tmp.txt;"
                 b"https://h/pc/config.txt\r\nGAME_FILE;1;game.zip;game.zip;https://h/g.zip\r\n")
        self.write("plain.txt", plain)
        for key_args in ((), ("--key", KEY)):
            result = run("scramble", *key_args, self.path("plain.txt"), self.path("stored.txt"))
            self.assertEqual((result.returncode, result.stderr), (0, b""))
            stored = self.read("stored.txt")
            self.assertNotIn(b"\x1a", stored)
            self.assertGreater(stored.count(b"\r\n"), 0)

            result = run("descramble", *key_args, self.path("stored.txt"), "-")
            self.assertEqual(result.returncode, 0)
            self.assertEqual(result.stdout.replace(b" ", b""), plain)
            result = run("descramble", *key_args, self.path("stored.txt"), self.path("back.txt"))
            self.assertEqual(result.returncode, 0)
            self.assertEqual(self.read("back.txt").replace(b" ", b""), plain)

        # Read with another key, the text is garbage, but it is read.
        result = run("descramble", "--key", "zzzzzzzz", self.path("stored.txt"), "-")
        self.assertEqual(result.returncode, 0)
        self.assertNotEqual(result.stdout.replace(b" ", b""), plain)

    def test_scramble_warns_about_lines_ending_in_lf_alone(self):
        self.write("plain.txt", b"A;1;l;t;u\nB;1;l;t;u\n")
        result = run("scramble", self.path("plain.txt"), self.path("stored.txt"))
        self.assertEqual(result.returncode, 0)
        self.assertIn("LF alone", result.stderr.decode())

    def test_manifest_errors_leave_no_output(self):
        plain = self.write("plain.txt", b"A;1;l;t;u\r\n")
        self.write("not-a-folder", b"")
        out = self.path("stored.txt")
        cases = [
            (("scramble", self.path("missing.txt"), out), "cannot open"),
            (("scramble", "--key", "Mnopqrst", plain, out), "eight lowercase ASCII letters"),
            (("scramble", "--key", "mnopqrs", plain, out), "eight lowercase ASCII letters"),
            (("scramble", self.write("zero.txt", b"A;1\0;l;t;u"), out), "zero byte"),
            (("scramble", "--key", "aaaaaaaa", self.write("b9.txt", b"A;\xb9;l;t;u"), out),
             "0x1A"),
            (("descramble", self.path("missing.txt"), out), "cannot read"),
            (("descramble", self.root, out), "not a file"),
            (("scramble", plain, self.path("not-a-folder", "stored.txt")), "cannot create"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assert_fails(run(*args), message)
                self.assertFalse(os.path.exists(out))
        self.assertEqual(sorted(os.listdir(self.root)),
                         ["b9.txt", "not-a-folder", "plain.txt", "zero.txt"])

    def test_configuring_takes_only_a_key_and_hosts_of_the_right_form(self):
        for number, (setting, value, message) in enumerate((
                ("QUORVIN_MANIFEST_KEY", "Tarnwick", "exactly eight lowercase ASCII letters"),
                ("QUORVIN_MANIFEST_KEY", "tarnwic", "exactly eight lowercase ASCII letters"),
                ("QUORVIN_MANIFEST_HOST", "host/path", "host name or address"),
                ("QUORVIN_MANIFEST_HOST", "cdn.example.com,", "several of them"),
                ("QUORVIN_MANIFEST_HOST", "cdn.example.com,,b.example.net", "several of them"),
                ("QUORVIN_MANIFEST_HOST", "cdn.example.com, b.example.net", "several of them"),
                ("QUORVIN_MANIFEST_HOST", "cdn.example.com,b.example.net/x", "several of them"),
                ("QUORVIN_MANIFEST_HOST", "cdn.example.com,[::1]:8443,b.example.net:443", None))):
            with self.subTest(setting=setting, value=value):
                result = subprocess.run(
                    ["cmake", "-S", support.SOURCE_DIR, "-B", self.path("build-%d" % number),
                     "-DQUORVIN_TESTS=OFF", "-D%s=%s" % (setting, value)],
                    capture_output=True, timeout=300)
                if message is None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    continue
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, " ".join(result.stderr.decode().split()))

    # Releases

    def test_a_release_unpacks_alike_with_unzip_and_zipfile(self):
        self.make_inputs()
        out = self.path("release")
        result = self.release(out, {"--single": self.path("Quorvin_new.exe")})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(os.listdir(out)),
                         ["Quorvin_new.exe", "config.txt", "game.zip", "launcher.zip"])
        self.assertEqual(self.read("release", "Quorvin_new.exe"), b"new launcher")

        for package, tree in (("launcher.zip", LAUNCHER_TREE), ("game.zip", GAME_TREE)):
            with self.subTest(package=package):
                archive = os.path.join(out, package)
                expected = {path.replace("/", os.sep): value for path, value in tree.items()}

                by_unzip = self.path("unzip-" + package)
                subprocess.run(["unzip", "-q", archive, "-d", by_unzip], check=True, timeout=60)
                self.assertEqual(snapshot(by_unzip), expected)

                by_zipfile = self.path("zipfile-" + package)
                with zipfile.ZipFile(archive) as z:
                    infos = z.infolist()
                    self.assertEqual([i.filename for i in infos],
                                     sorted((i.filename for i in infos), key=str.encode))
                    for info in infos:
                        self.assertEqual(info.create_system, 3)
                        self.assertTrue(info.flag_bits & 0x800, info.filename)
                        if not info.is_dir():
                            self.assertEqual(info.compress_type, zipfile.ZIP_DEFLATED)
                    z.extractall(by_zipfile)
                    # zipfile keeps neither permissions nor times: give each
                    # path those the archive holds, deepest first.
                    for info in sorted(infos, key=lambda i: i.filename, reverse=True):
                        path = os.path.join(by_zipfile, info.filename)
                        os.chmod(path, info.external_attr >> 16 & 0o7777)
                        mtime = unix_time_of(info)
                        os.utime(path, (mtime, mtime))
                self.assertEqual(snapshot(by_zipfile), expected)

        self.assertEqual(self.descramble(os.path.join(out, "config.txt")), (
            "VERSION_FILE;2.0.1;config.txt;config_tmp.txt;%(b)s/config.txt\r\n"
            "LAUNCH_FILE;2.0.1;launcher.zip;launcher.zip;%(b)s/launcher.zip\r\n"
            "GAME_FILE;2.0.1;game.zip;game.zip;%(b)s/game.zip\r\n"
            "LAUNCHUP_FILE;2.0.1;Quorvin_new.exe;Quorvin_new.exe;%(b)s/Quorvin_new.exe\r\n"
            % {"b": BASE_URL}).encode())

    def test_each_file_carries_its_digest_and_a_signed_manifest_that_of_the_directory(self):
        self.make_inputs()
        secret = self.path("secret.key")
        self.assertEqual(run("keygen", "--secret", secret).returncode, 0)
        first, second = self.path("first"), self.path("second")
        self.assertEqual(self.release(first, {"--sign": secret}).returncode, 0)
        # The next release, after a change to one file.
        with open(self.path("game", "data", "secret.cfg"), "ab") as out:
            out.write(b" changed")
        self.assertEqual(self.release(second, {"--sign": secret, "--version": "2.0.2"})
                         .returncode, 0)
        manifest = self.descramble(os.path.join(first, "config.txt"))
        for key, package in (("LAUNCH_FILE", "launcher.zip"), ("GAME_FILE", "game.zip")):
            with self.subTest(package=package):
                path = os.path.join(first, package)
                # Other tools read the package as they did.
                subprocess.run(["unzip", "-tq", path], check=True, capture_output=True)
                subprocess.run(["bsdtar", "-tf", path], check=True, capture_output=True)
                archive = self.read("first", package)
                with zipfile.ZipFile(path) as z:
                    self.assertIsNone(z.testzip())
                    for info in z.infolist():
                        digest = extra_block(info, 0x4851)
                        if info.is_dir():
                            self.assertIsNone(digest)
                        else:
                            self.assertEqual(digest, hashlib.sha256(z.read(info)).digest(),
                                             info.filename)
                end = archive.rindex(b"PK\x05\x06")
                size, offset = struct.unpack("<II", archive[end + 12:end + 20])
                directory = archive[offset:offset + size]
                self.assertIn(b"DIRECTORY;%s;%s;%d\r\n" % (
                    key.encode(), hashlib.sha256(directory).hexdigest().encode(), size), manifest)

        # Only the changed file's data differs from one release to the next.
        packages = self.read("first", "game.zip"), self.read("second", "game.zip")
        with zipfile.ZipFile(os.path.join(first, "game.zip")) as old, \
                zipfile.ZipFile(os.path.join(second, "game.zip")) as new:
            changed = [after.filename for before, after in zip(old.infolist(), new.infolist())
                       if stored_data(packages[0], before) != stored_data(packages[1], after)]
        self.assertEqual(changed, ["data/secret.cfg"])

    def descramble(self, stored):
        result = run("descramble", "--key", KEY, stored, "-")
        self.assertEqual(result.returncode, 0)
        return result.stdout

    def test_the_same_input_gives_the_same_bytes(self):
        self.make_inputs()
        first = self.path("first")
        second = self.path("second")
        self.assertEqual(self.release(first).returncode, 0)
        # Another time zone and fresh access times change nothing.
        env = dict(os.environ, TZ="Asia/Shanghai")
        self.assertEqual(self.release(second, env=env).returncode, 0)
        names = sorted(os.listdir(first))
        self.assertEqual(names, ["config.txt", "game.zip", "launcher.zip", "launchup.dat"])
        self.assertEqual(names, sorted(os.listdir(second)))
        for name in names:
            self.assertEqual(self.read("first", name), self.read("second", name), name)
        # Without a single file an empty one stands in, so the chain can finish.
        self.assertEqual(self.read("first", "launchup.dat"), b"")
        self.assertIn(b"LAUNCHUP_FILE;2.0.1;launchup.dat;launchup.dat;%s/launchup.dat\r\n"
                      % BASE_URL.encode(), self.descramble(os.path.join(first, "config.txt")))

    def test_release_errors_leave_no_half_written_output(self):
        self.make_inputs()
        out = self.path("release")
        self.assertEqual(self.release(out).returncode, 0)
        before = {name: self.read("release", name) for name in os.listdir(out)}
        self.write("blank name.exe", b"x")
        self.write("not-a-folder", b"")
        self.write("aux.dat", b"x")

        blanks = "holds a blank, a line break or ';'"
        cases = [
            ({"--game": self.path("missing")}, "is not a folder"),
            ({"--version": "2.0;1"}, blanks),
            ({"--version": "2.0\r\n1"}, blanks),
            ({"--version": "2.0 beta"}, blanks),
            ({"--base-url": "https://h/a;b"}, blanks),
            ({"--base-url": "ftp://h/a"}, "must start with https:// or http://"),
            ({"--single": self.path("blank name.exe")}, "may hold only ASCII letters"),
            ({"--single": self.path("missing.exe")}, "is not a file"),
            ({"--single": self.path("aux.dat")}, 'Windows reserves the name "AUX"'),
            ({"--key": "ABCDEFGH"}, "eight lowercase ASCII letters"),
            ({"--out": self.path("game", "data")}, "lies inside"),
            ({"--out": self.path("not-a-folder", "release")}, "is not a folder"),
        ]
        for changes, message in cases:
            with self.subTest(changes=changes):
                self.assert_fails(self.release(out, {"--version": "3.0", **changes}), message)
                self.assertEqual({name: self.read("release", name) for name in os.listdir(out)},
                                 before)

        # Names that Windows cannot hold, in the game folder: each is refused
        # by its path, and nothing changes.
        for name, message in (("con.txt", 'Windows reserves the name "CON"'),
                              ("Com7", 'Windows reserves the name "COM7"'),
                              ("trailing.", "ends in a dot or a space"),
                              ("trailing ", "ends in a dot or a space"),
                              ("a:stream", 'holds ":"'),
                              ("what?", 'holds "?"')):
            with self.subTest(name=name):
                bad = self.path("game", "Data", name)
                os.makedirs(os.path.dirname(bad), exist_ok=True)
                self.write(os.path.join("game", "Data", name), b"x")
                result = self.release(out, {"--version": "3.0"})
                self.assert_fails(result, message)
                self.assertIn(bad, result.stderr.decode())
                os.remove(bad)
                self.assertEqual({n: self.read("release", n) for n in os.listdir(out)}, before)

        # A failure in the middle of packing: the launcher package is already
        # written under its temporary name when the game folder's link is found.
        os.symlink("Dunvel.exe", self.path("game", "Bin", "Release.win32", "link.exe"))
        self.assert_fails(self.release(out, {"--version": "3.0"}), "symbolic link")
        self.assertEqual({name: self.read("release", name) for name in os.listdir(out)}, before)
        fresh = self.path("fresh")
        self.assert_fails(self.release(fresh), "symbolic link")
        self.assertEqual(os.listdir(fresh), [])

    # Threads, the previous release and progress

    def add_many_files(self):
        """Files enough that several threads share them, one of several
        deflate chunks."""
        rng = random.Random(5)
        os.makedirs(self.path("game", "many"))
        for i in range(60):
            self.write(os.path.join("game", "many", "f%02d.txt" % i),
                       b"line %d\n" % i * rng.randint(1, 5000))
        self.write(os.path.join("game", "many", "big.bin"),
                   rng.randbytes(2_000_000) + b"text " * 400_000)

    def count_files(self):
        return sum(len(names) for folder in ("launcher", "game")
                   for _, _, names in os.walk(self.path(folder)))

    def assert_same_release(self, first, second):
        names = sorted(os.listdir(first))
        self.assertEqual(names, sorted(os.listdir(second)))
        for name in names:
            with open(os.path.join(first, name), "rb") as a, \
                    open(os.path.join(second, name), "rb") as b:
                self.assertTrue(a.read() == b.read(), "%s differs" % name)

    def assert_tools_read(self, package):
        subprocess.run(["unzip", "-tq", package], check=True, capture_output=True)
        subprocess.run(["bsdtar", "-tf", package], check=True, capture_output=True)
        with zipfile.ZipFile(package) as z:
            self.assertIsNone(z.testzip())

    def test_any_number_of_threads_gives_the_same_release(self):
        self.make_inputs()
        self.add_many_files()
        one = self.path("one")
        self.assertEqual(self.release(one, {"--jobs": "1"}).returncode, 0)
        self.assert_tools_read(os.path.join(one, "game.zip"))
        for jobs in ("2", "7", "32"):
            with self.subTest(jobs=jobs):
                out = self.path("jobs-" + jobs)
                self.assertEqual(self.release(out, {"--jobs": jobs}).returncode, 0)
                self.assert_same_release(one, out)
        for jobs in ("0", "-1", "many", "1025"):
            with self.subTest(jobs=jobs):
                self.assertEqual(self.release(self.path("bad"), {"--jobs": jobs}).returncode, 2)

    def test_files_larger_than_what_may_wait_for_the_writer_give_the_same_release(self):
        # More than the writer may hold in memory comes at once: the threads
        # keep the rest in temporary files instead of waiting.
        self.make_inputs()
        rng = random.Random(5)
        for i in range(3):
            self.write("game/large%d.bin" % i, rng.randbytes(40 << 20))
        one, three = self.path("one"), self.path("three")
        self.assertEqual(self.release(one, {"--jobs": "1"}).returncode, 0)
        self.assertEqual(self.release(three, {"--jobs": "3"}).returncode, 0)
        self.assert_same_release(one, three)
        self.assert_tools_read(os.path.join(three, "game.zip"))

    def test_a_release_from_the_previous_one_equals_one_from_scratch(self):
        self.make_inputs()
        self.add_many_files()
        first = self.path("first")
        self.assertEqual(self.release(first).returncode, 0)
        # Changed: content at the same size, the time alone, the permissions
        # alone, the size; one file added, one removed.
        self.write(os.path.join("game", "data", "secret.cfg"), b"SECRET")
        os.utime(self.path("game", "data", "secret.cfg"), (100000000, 100000000))
        os.utime(self.path("game", "many", "f01.txt"), (1700000009, 1700000009))
        os.chmod(self.path("game", "many", "f02.txt"), 0o600)
        with open(self.path("game", "many", "f03.txt"), "ab") as grown:
            grown.write(b"more")
        self.write(os.path.join("game", "many", "new.txt"), b"new")
        os.remove(self.path("game", "many", "f04.txt"))
        changed = 5  # the new file among them
        files = self.count_files()

        scratch = self.path("scratch")
        self.assertEqual(self.release(scratch).returncode, 0)

        # An unchanged file whose stored data is damaged is deflated afresh,
        # as is every file of a package that another tool wrote.
        damaged = self.path("damaged")
        shutil.copytree(first, damaged)
        archive = bytearray(self.read("damaged", "game.zip"))
        with zipfile.ZipFile(os.path.join(first, "game.zip")) as z:
            info = z.getinfo("many/big.bin")
        data = stored_data(bytes(archive), info)
        at = bytes(archive).index(data) + len(data) // 2
        archive[at] ^= 0xFF
        with open(os.path.join(damaged, "game.zip"), "wb") as out:
            out.write(archive)
        # So is one whose stored data is other bytes of the file's size and
        # CRC-32, behind the very headers, digest and all, of the file.
        forged = self.path("forged")
        shutil.copytree(first, forged)
        game = os.path.join(forged, "game.zip")
        genuine = self.read("game", "Bin", "Release.win32", "Dunvel.exe")
        with open(game, "wb") as out:
            out.write(forgery.with_stored_data(
                self.read("first", "game.zip"), "Bin/Release.win32/Dunvel.exe",
                forgery.deflated(forgery.crc_twin(genuine))))
        other = self.path("other")
        shutil.copytree(first, other)
        os.remove(os.path.join(other, "game.zip"))
        subprocess.run(["zip", "-q", "-r", os.path.join(other, "game.zip"), "."],
                       cwd=self.path("game"), check=True)

        for previous, copied in ((first, files - changed), (damaged, files - changed - 1),
                                 (forged, files - changed - 1), (other, len(LAUNCHER_TREE) - 1)):
            with self.subTest(previous=os.path.basename(previous)):
                out = self.path("from-" + os.path.basename(previous))
                result = self.release(out, {"--previous": previous, "--jobs": "3"})
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(b"%d of %d files copied from the previous release" %
                              (copied, files), result.stdout)
                self.assert_same_release(scratch, out)
        self.assert_tools_read(os.path.join(self.path("from-first"), "game.zip"))

    def test_a_previous_release_that_cannot_be_read_is_refused(self):
        self.make_inputs()
        out = self.path("release")
        self.assertEqual(self.release(out).returncode, 0)
        before = {name: self.read("release", name) for name in os.listdir(out)}
        no_game = self.path("no-game")
        os.makedirs(no_game)
        shutil.copy(os.path.join(out, "launcher.zip"), no_game)
        garbage = self.path("garbage")
        shutil.copytree(out, garbage)
        with open(os.path.join(garbage, "game.zip"), "r+b") as package:
            package.truncate(os.path.getsize(os.path.join(out, "game.zip")) // 2)
        for previous, message in (
                (self.path("missing"), "is not a folder"),
                (no_game, 'cannot read the previous package "%s"'
                 % os.path.join(no_game, "game.zip")),
                (garbage, 'the previous package "%s" is not a sound ZIP file'
                 % os.path.join(garbage, "game.zip"))):
            with self.subTest(previous=previous):
                self.assert_fails(self.release(out, {"--version": "3.0",
                                                     "--previous": previous}), message)
                self.assertEqual({n: self.read("release", n) for n in os.listdir(out)}, before)

    def test_progress_shows_on_a_terminal_alone(self):
        self.make_inputs()
        self.add_many_files()
        files = self.count_files()
        for name, flags, terminal in (("terminal", (), True), ("quiet", ("--quiet",), True),
                                      ("pipe", (), False)):
            with self.subTest(name):
                options = ["--launcher", self.path("launcher"), "--game", self.path("game"),
                           "--version", "1", "--key", KEY, "--out", self.path(name), *flags]
                if terminal:
                    reader, writer = pty.openpty()
                    result = subprocess.run([PACK, "release", *options], stdout=subprocess.PIPE,
                                            stderr=writer, timeout=300)
                    os.close(writer)
                    shown = b""
                    try:
                        while chunk := os.read(reader, 65536):
                            shown += chunk
                    except OSError:  # the terminal's other end is closed
                        pass
                    os.close(reader)
                else:
                    result = run("release", *options)
                    shown = result.stderr
                self.assertEqual(result.returncode, 0)
                if name == "terminal":
                    last = shown.split(b"\r")[-2]
                    self.assertRegex(last.decode(), r"^%d/%d files, [0-9.]+/[0-9.]+ MiB, "
                                     r"[0-9.]+ MiB/s, \d+:\d\d left *$" % (files, files))
                else:
                    self.assertEqual(shown, b"")


if __name__ == "__main__":
    unittest.main()
