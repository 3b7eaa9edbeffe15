"""Large files in content-defined chunks: the packages that quorvin-pack
writes with them stay plain ZIP files that Info-ZIP unzip, bsdtar, 7-Zip and
Python's zipfile test and unpack clean, each chunk inflates from its offset,
after the bytes before it, to the bytes its table gives, the tables follow
from the directory,
the bytes do not depend on the threads, --previous copies unchanged chunks
only once they check, and the launcher installs such packages as it does
any other, and patches a large file by the chunks that it lacks."""

import hashlib
import os
import random
import re
import shutil
import string
import struct
import subprocess
import unittest
import warnings
import zipfile
import zlib

import support
import test_patch
from test_pack import extra_block, run, snapshot

MiB = 1 << 20
CHUNK_TABLE_TAG = 0x4351
ENTRY_DIGEST_TAG = 0x4851
LARGE = "Data/packs/world.pak"


def noise_and_rows(seed, size):
    """`size` bytes, by turns a mebibyte of noise and one of text-like rows,
    as game archives hold compressed and plain assets side by side."""
    rng = random.Random(seed)
    words = ["".join(rng.choices(string.ascii_lowercase, k=rng.randint(2, 9)))
             for _ in range(3000)]
    blocks = []
    for i in range((size + MiB - 1) // MiB):
        if i % 2 == 0:
            blocks.append(rng.randbytes(MiB))
            continue
        rows, made = [], 0
        while made < MiB:
            row = "%07d;%s;%d\n" % (rng.randrange(10 ** 7), " ".join(rng.choices(words, k=7)),
                                    rng.randrange(10 ** 5))
            rows.append(row)
            made += len(row)
        blocks.append("".join(rows).encode()[:MiB])
    return b"".join(blocks)[:size]


def local_data_offset(archive, info):
    names, extras = struct.unpack("<HH", archive[info.header_offset + 26:info.header_offset + 30])
    return info.header_offset + 30 + names + extras


def directory_start(archive):
    end = archive.rindex(b"PK\x05\x06")
    return int.from_bytes(archive[end + 16:end + 20], "little")


def chunk_table(archive, info):
    """The entry's chunk table as its directory header names it, checked
    against the digest there: (minimum, spacing, maximum), and for each
    chunk (offset, size, compressed offset, compressed size, SHA-256); and
    where the table lies. None when it names none."""
    place = extra_block(info, CHUNK_TABLE_TAG)
    if place is None:
        return None
    offset, size = struct.unpack("<QI", place[:12])
    table = archive[offset:offset + size]
    assert hashlib.sha256(table).digest() == place[12:44], "the table differs from its digest"
    assert table[:4] == b"QCT\x02", "not a windowed table"
    minimum, spacing, maximum, count = struct.unpack("<IIII", table[4:20])
    assert len(table) == 20 + 40 * count
    chunks, at, compressed_at = [], 0, 0
    for i in range(count):
        record = table[20 + 40 * i:60 + 40 * i]
        chunk_size, compressed_size = struct.unpack("<II", record[:8])
        chunks.append((at, chunk_size, compressed_at, compressed_size, record[8:]))
        at += chunk_size
        compressed_at += compressed_size
    return (minimum, spacing, maximum), chunks, (offset, size)


def inflate_after(data, window):
    """Raw inflate of `data` with `window`, the bytes before it, as the
    dictionary: its output, and whether the stream ended."""
    inflater = zlib.decompressobj(-15, zdict=window[-32768:]) if window else zlib.decompressobj(-15)
    out = inflater.decompress(data) + inflater.flush(zlib.Z_SYNC_FLUSH)
    return out, inflater.eof


def inflated_by_chunk(archive, info):
    """The entry's file, inflated chunk after chunk as a launcher builds it,
    each checked against its table."""
    _, chunks, _ = chunk_table(archive, info)
    data = archive[local_data_offset(archive, info):][:info.compress_size]
    built = b""
    for offset, size, compressed_offset, compressed_size, sha256 in chunks:
        out, _ = inflate_after(data[compressed_offset:compressed_offset + compressed_size], built)
        assert len(out) == size and hashlib.sha256(out).digest() == sha256
        built += out
    return built


class ChunkedTreeCase(support.FolderTest):
    """A game with one large file, which quorvin-pack cuts into chunks, and
    one just too small for that."""

    FOLDER_PREFIX = "quorvin-chunks-"
    maxDiff = None

    def setUp(self):
        super().setUp()
        self.large = noise_and_rows(1, 20 * MiB + 12345)
        self.tree = {
            "Data": (None, 0o755, 1700000000),
            "Data/packs": (None, 0o755, 1700000000),
            LARGE: (self.large, 0o644, 1700000000),
            # Just below the size from which files are cut into chunks.
            "Data/packs/small.pak": (noise_and_rows(2, 8 * MiB - 1), 0o644, 1700000000),
            "Data/readme.txt": (b"read me\n" * 100, 0o644, 1700000000),
        }
        support.make_tree(self.path("game"), self.tree)
        support.make_tree(self.path("launcher"),
                          {"Quorvin.exe": (b"launcher", 0o755, 1700000000)})

    def release(self, out, *options, game="game"):
        result = run("release", "--launcher", self.path("launcher"), "--game", self.path(game),
                     "--version", "1.0", "--out", out, *options)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result


@unittest.skipIf(support.WINDOWS, "the Linux build's tool; test_pack_windows compares the two")
class ChunkedPackageTest(ChunkedTreeCase):
    def test_other_readers_test_and_unpack_the_package_clean(self):
        out = self.path("release")
        self.release(out)
        package = os.path.join(out, "game.zip")
        expected = {path.replace("/", os.sep): value for path, value in self.tree.items()}
        with zipfile.ZipFile(package) as archive:
            self.assertIsNotNone(chunk_table(self.read("release", "game.zip"),
                                             archive.getinfo(LARGE)))
            self.assertIsNone(chunk_table(self.read("release", "game.zip"),
                                          archive.getinfo("Data/packs/small.pak")))

        tested = subprocess.run(["unzip", "-t", package], capture_output=True, timeout=120)
        self.assertEqual(tested.returncode, 0, tested)
        self.assertIn(b"No errors detected", tested.stdout)
        self.assertNotIn(b"warning", tested.stdout + tested.stderr)
        tested = subprocess.run(["7zz", "t", package], capture_output=True, timeout=120)
        self.assertEqual(tested.returncode, 0, tested)
        self.assertIn(b"Everything is Ok", tested.stdout)
        self.assertNotIn(b"WARNING", tested.stdout.upper() + tested.stderr.upper())
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with zipfile.ZipFile(package) as archive:
                self.assertIsNone(archive.testzip())
                self.assertEqual(archive.read(LARGE), self.large)
                archive.extractall(self.path("by-zipfile"))
        self.assertEqual(sorted(snapshot(self.path("by-zipfile"))), sorted(expected))

        # Each unpacks what the tree holds and nothing else; bsdtar also
        # from a pipe, reading local headers one after another.
        def from_pipe(folder):
            with open(package, "rb") as piped:
                return subprocess.run(["bsdtar", "-xpf", "-", "-C", folder], stdin=piped,
                                      capture_output=True, timeout=120)

        unpackers = {
            "unzip": lambda folder: subprocess.run(["unzip", "-q", package, "-d", folder],
                                                   capture_output=True, timeout=120),
            "7zz": lambda folder: subprocess.run(["7zz", "x", "-bd", "-o" + folder, package],
                                                 capture_output=True, timeout=120),
            "bsdtar": lambda folder: subprocess.run(["bsdtar", "-xpf", package, "-C", folder],
                                                    capture_output=True, timeout=120),
            "bsdtar from a pipe": from_pipe,
        }
        for name, unpack in unpackers.items():
            with self.subTest(reader=name):
                folder = self.path("by-" + name.replace(" ", "-"))
                os.makedirs(folder)
                result = unpack(folder)
                self.assertEqual(result.returncode, 0, result)
                self.assertEqual(result.stderr, b"")
                got = snapshot(folder)
                self.assertEqual({path: value[0] for path, value in got.items()},
                                 {path: value[0] for path, value in expected.items()})

    def test_each_chunk_inflates_after_the_bytes_before_it_to_what_its_table_gives(self):
        out = self.path("release")
        self.release(out)
        archive = self.read("release", "game.zip")
        with zipfile.ZipFile(os.path.join(out, "game.zip")) as z:
            info = z.getinfo(LARGE)
            infos = z.infolist()
        (minimum, spacing, maximum), chunks, (table_at, table_size) = chunk_table(archive, info)
        # Some 20 MiB: chunks of 32 KiB on average, whose table costs about
        # what one changed chunk does.
        self.assertEqual((minimum, spacing, maximum), (8 << 10, 24 << 10, 128 << 10))
        self.assertGreater(len(chunks), 300)
        self.assertLess(table_size, 2 * (minimum + spacing))
        # It lies outside every entry's data, before the directory.
        last_data_end = max(local_data_offset(archive, i) + i.compress_size for i in infos)
        self.assertEqual(last_data_end, table_at)
        self.assertEqual(table_at + table_size, directory_start(archive))

        data = archive[local_data_offset(archive, info):][:info.compress_size]
        self.assertEqual(sum(c[1] for c in chunks), len(self.large))
        self.assertEqual(sum(c[3] for c in chunks), len(data))
        for i, (offset, size, compressed_offset, compressed_size, sha256) in enumerate(chunks):
            last = i + 1 == len(chunks)
            with self.subTest(chunk=i):
                if not last:
                    self.assertGreater(size, minimum)
                self.assertLessEqual(size, maximum)
                piece = data[compressed_offset:compressed_offset + compressed_size]
                # Byte-aligned: a sync flush ends all but the last.
                if not last:
                    self.assertEqual(piece[-4:], b"\x00\x00\xff\xff")
                inflated, ended = inflate_after(piece, self.large[max(0, offset - 32768):offset])
                self.assertEqual(ended, last)
                self.assertEqual(inflated, self.large[offset:offset + size])
                self.assertEqual(hashlib.sha256(inflated).digest(), sha256)
        # The whole entry is one deflate stream, with the entry's SHA-256.
        self.assertEqual(zlib.decompress(data, -15), self.large)
        self.assertEqual(extra_block(info, ENTRY_DIGEST_TAG), hashlib.sha256(self.large).digest())

    def test_any_number_of_threads_gives_the_same_package(self):
        self.release(self.path("one"), "--jobs", "1")
        package = self.read("one", "game.zip")
        for jobs in ("2", "5", "32"):
            with self.subTest(jobs=jobs):
                self.release(self.path("jobs-" + jobs), "--jobs", jobs)
                self.assertTrue(self.read("jobs-" + jobs, "game.zip") == package)

    def test_previous_copies_the_unchanged_chunks_that_check(self):
        first = self.path("first")
        self.release(first)
        with zipfile.ZipFile(os.path.join(first, "game.zip")) as z:
            info = z.getinfo(LARGE)
        archive = bytearray(self.read("first", "game.zip"))
        _, chunks, _ = chunk_table(bytes(archive), info)
        # A mebibyte overwritten in the middle, 4 KiB inserted near the start.
        changed = bytearray(self.large)
        changed[10 * MiB:11 * MiB] = random.Random(9).randbytes(MiB)
        changed[300000:300000] = b"inserted" * 512
        support.write(self.path("game", *LARGE.split("/")), bytes(changed))
        os.utime(self.path("game", *LARGE.split("/")), (1700000000, 1700000000))
        scratch = self.path("scratch")
        self.release(scratch)
        (_, _, maximum), new_chunks, _ = chunk_table(
            self.read("scratch", "game.zip"),
            zipfile.ZipFile(os.path.join(scratch, "game.zip")).getinfo(LARGE))
        # The new chunks hold the changes, and at most a chunk on either side
        # of each.
        fresh = [c for c in new_chunks if c[4] not in {old[4] for old in chunks}]
        self.assertLessEqual(sum(c[1] for c in fresh), MiB + 4096 + 4 * maximum)
        unchanged = len(new_chunks) - len(fresh)

        # One chunk's stored data damaged: it alone is deflated afresh.
        damaged = self.path("damaged")
        shutil.copytree(first, damaged)
        data_at = local_data_offset(bytes(archive), info)
        kept = next(c for c in chunks[3 * len(chunks) // 4:] if c[4] in {n[4] for n in new_chunks})
        archive[data_at + kept[2] + kept[3] // 2] ^= 0x55
        support.write(os.path.join(damaged, "game.zip"), bytes(archive))

        # A chunk after a change may refer to bytes before it that changed:
        # those are deflated afresh too.
        copied = {}
        for previous in (first, damaged):
            name = os.path.basename(previous)
            with self.subTest(previous=name):
                out = self.path("from-" + name)
                result = self.release(out, "--previous", previous, "--jobs", "4")
                found = re.search(rb"(\d+) of (\d+) chunks of large files copied", result.stdout)
                self.assertEqual(int(found.group(2)), len(new_chunks), result.stdout)
                copied[name] = int(found.group(1))
                package = self.read(os.path.basename(out), "game.zip")
                with zipfile.ZipFile(os.path.join(out, "game.zip")) as z:
                    self.assertTrue(inflated_by_chunk(package, z.getinfo(LARGE)) == bytes(changed))
                    self.assertTrue(z.read(LARGE) == bytes(changed))
        self.assertGreaterEqual(copied["first"], unchanged - 4)
        self.assertLessEqual(copied["first"], unchanged)
        self.assertEqual(copied["damaged"], copied["first"] - 1)


@unittest.skipIf(support.WINDOWS, "the Linux build's tool")
class VerifyTest(ChunkedTreeCase):
    """quorvin-pack verify checks the packages beside a signed manifest down
    to each chunk."""

    def test_verify_checks_each_chunk_against_its_table(self):
        secret = self.path("release.key")
        support.pack("keygen", "--secret", secret)
        public = support.pack("public-key", "--secret", secret).stdout.decode().strip()
        out = self.path("release")
        self.release(out, "--sign", secret)
        archive = self.read("release", "game.zip")
        with zipfile.ZipFile(os.path.join(out, "game.zip")) as z:
            info = z.getinfo(LARGE)
        _, chunks, (table_at, _) = chunk_table(archive, info)
        data_at = local_data_offset(archive, info)

        def verify(package):
            folder = self.path("check")
            shutil.rmtree(folder, ignore_errors=True)
            shutil.copytree(out, folder)
            support.write(os.path.join(folder, "game.zip"), package)
            return run("verify", "--pubkey", public, os.path.join(folder, "config.txt"))

        good = verify(archive)
        self.assertEqual(good.returncode, 0, good.stderr)
        self.assertIn(b"each of the %d chunks of its 1 large files inflates to its bytes" % len(chunks),
                      good.stdout)

        def changed(at, value=0x01):
            damaged = bytearray(archive)
            damaged[at] ^= value
            return bytes(damaged)

        middle = chunks[len(chunks) // 2]
        cases = {
            "a chunk's data": (changed(data_at + middle[2] + middle[3] // 2),
                               b"the chunk at %d of %s" % (middle[0], LARGE.encode())),
            "the last chunk's end": (changed(data_at + info.compress_size - 1, 0x80),
                                     b"the chunk at %d" % chunks[-1][0]),
            "the chunk table": (changed(table_at + 30), b"differs from its digest"),
            "the directory": (changed(directory_start(archive) + 20),
                              b"not the one its DIRECTORY line gives"),
        }
        for what, (package, reason) in cases.items():
            with self.subTest(damaged=what):
                result = verify(package)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(reason, result.stderr)


class ChunkLauncherCase(test_patch.PatchCase):
    """Releases of a game with one large file, installed by the launcher."""

    def files(self, large):
        files = test_patch.game_files(7, count=30)
        files[LARGE] = large
        return files

    @staticmethod
    def read_file(release):
        return support.read(os.path.join(release, "game.zip"))

    def asked(self):
        """The bytes of the game package that the requests since the last
        forget_requests asked for, as merged (first, last) ranges."""
        return test_patch.covered(r for request in self.package_requests()
                                  for r in test_patch.ranges_of(request))

    def next_update(self, release):
        """Runs the launcher's update to `release` through to the game."""
        self.stop_game()
        support.wait_until(lambda: not self.game_processes())
        if os.path.exists(self.game_path() + ".ran"):
            os.remove(self.game_path() + ".ran")
        self.start_update()
        self.assertTrue(support.wait_until(self.game_ran, timeout=120))
        self.assert_installed(release)


class LauncherTest(ChunkLauncherCase):
    """The launcher installs a package with a chunked entry as it installs
    any other: whole, and by ranges with a patch of a change inside it."""

    def test_a_package_with_a_chunked_entry_installs_whole_and_by_ranges(self):
        large = noise_and_rows(3, 20 * MiB)
        # Downloaded whole, unpacked while it arrives.
        self.server.faults[test_patch.GAME_PACKAGE] = {"no_ranges": True}
        first = self.release("1.0.1", self.files(large))
        with zipfile.ZipFile(os.path.join(first, "game.zip")) as archive:
            self.assertIsNotNone(chunk_table(self.read_file(first), archive.getinfo(LARGE)))
        self.run_launcher()
        self.assertTrue(support.wait_until(self.game_ran))
        self.stop_game()
        support.wait_until(lambda: not self.game_processes())
        os.remove(self.game_path() + ".ran")
        self.assert_installed(first)
        self.assertEqual(len(self.package_requests()), 1)

        # A mebibyte changed inside the large file: patched by ranges, only
        # the chunks it touches fetched.
        del self.server.faults[test_patch.GAME_PACKAGE]
        changed = bytearray(large)
        changed[9 * MiB:10 * MiB] = random.Random(4).randbytes(MiB)
        second = self.release("1.0.2", self.files(bytes(changed)))
        self.start_update()
        self.assertTrue(support.wait_until(self.game_ran))
        self.assert_installed(second)
        entries, _ = test_patch.spans(os.path.join(second, "game.zip"))
        first_byte, limit = entries[LARGE]
        in_entry = test_patch.overlap(self.asked(), [(first_byte, limit - 1)])
        self.assertLess(in_entry, (limit - first_byte) / 4)
        # One request for the directory, one for the chunk table and the
        # local header, one for the chunks (less than a piece).
        self.assertEqual(len(self.package_requests()), 3, self.package_requests())



class ChunkPatchTest(ChunkLauncherCase):
    """A change inside a large file costs the chunks it touches: the
    launcher keeps the chunks that its installed file holds and fetches only
    the others, and what it builds of both is the new file byte for byte."""

    SIZE = 24 * MiB
    RATE = MiB  # bytes per second and request, for the kill: the changed chunks take seconds

    def chunks_of(self, release):
        archive = self.read_file(release)
        with zipfile.ZipFile(os.path.join(release, "game.zip")) as z:
            info = z.getinfo(LARGE)
        _, chunks, (table_at, table_size) = chunk_table(archive, info)
        return chunks, local_data_offset(archive, info), (table_at, table_size)

    def test_each_change_fetches_little_more_than_the_chunks_it_touches(self):
        large = noise_and_rows(5, self.SIZE)
        release = self.install(self.files(large))
        middle = self.SIZE // 2
        # Each change, and the new bytes it brings.
        changes = {
            "256 KiB overwritten in the middle": (lambda data: (
                data[:middle] + random.Random(6).randbytes(256 << 10) +
                data[middle + (256 << 10):]), 256 << 10),
            "4 KiB inserted near the start": (lambda data: (
                data[:100000] + random.Random(7).randbytes(4096) + data[100000:]), 4096),
            "1 MiB removed": (lambda data: data[:3 * MiB + 777] + data[4 * MiB + 777:], 0),
        }
        version = 2
        for name, (change, new_bytes) in changes.items():
            with self.subTest(name):
                old_chunks, _, _ = self.chunks_of(release)
                large = change(large)
                version += 1
                release = self.release("1.0.%d" % version, self.files(large))
                chunks, data_at, (table_at, table_size) = self.chunks_of(release)
                self.next_update(release)
                held = {(c[1], c[4]) for c in old_chunks}
                missing = [c for c in chunks if (c[1], c[4]) not in held]
                # The new bytes, and at most the chunk on either side.
                maximum = chunk_table(self.read_file(release),
                                      zipfile.ZipFile(os.path.join(release, "game.zip"))
                                      .getinfo(LARGE))[0][2]
                self.assertLessEqual(sum(c[1] for c in missing), new_bytes + 2 * maximum,
                                     [c[:2] for c in missing])
                # What was asked of the entry's data: exactly the chunks it
                # lacked, besides the local header and the merge of ranges
                # a few bytes apart.
                entries, _ = test_patch.spans(os.path.join(release, "game.zip"))
                first_byte, limit = entries[LARGE]
                asked = self.asked()
                in_entry = test_patch.overlap(asked, [(first_byte, limit - 1)])
                needed = sum(c[3] for c in missing)
                self.assertGreaterEqual(in_entry, needed)
                self.assertLessEqual(in_entry, needed + data_at - first_byte + 1024 * len(missing))
                table = [(table_at, table_at + table_size - 1)]
                self.assertEqual(test_patch.overlap(asked, table), table_size)

    def test_a_kill_while_a_large_file_is_built_then_the_next_start_goes_on_from_its_chunks(self):
        # Most of a 64 MiB file changed: more chunks than the connections
        # hold at once.
        large = random.Random(10).randbytes(64 * MiB)
        first = self.install(self.files(large))
        old = self.fresh_install(first)
        changed = bytearray(large)
        changed[8 * MiB:56 * MiB] = random.Random(11).randbytes(48 * MiB)
        release = self.release("1.0.2", self.files(bytes(changed)))
        chunks, data_at, _ = self.chunks_of(release)
        held = {(c[1], c[4]) for c in self.chunks_of(first)[0]}
        missing = [c for c in chunks if (c[1], c[4]) not in held]
        span = (data_at + missing[0][2], data_at + missing[-1][2] + missing[-1][3] - 1)
        # Killed once two thirds of the chunks it lacks came: every file is
        # its old self or its new one.
        at = span[0] + (span[1] - span[0]) * 2 // 3
        test_patch.PatchKillTest.kill_during(self, release, old, at)
        # The next start builds on the chunks built before the kill: it
        # fetches again at most what was on its way, the pieces that the
        # connections held.
        self.server.faults.clear()
        self.start_update()
        self.assertTrue(support.wait_until(self.game_ran, timeout=120))
        self.assert_installed(release)
        again = test_patch.overlap(self.asked(), [(span[0], at)])
        self.assertLess(again, test_patch.PIECES_HELD * test_patch.PIECE + MiB)
        self.assertLess(test_patch.PIECES_HELD * test_patch.PIECE + MiB, (at - span[0]) * 3 // 4)

    def test_a_full_check_fetches_only_the_chunks_that_differ_of_a_damaged_large_file(self):
        large = noise_and_rows(12, self.SIZE)
        release = self.install(self.files(large))
        chunks, data_at, _ = self.chunks_of(release)
        # A few bytes damaged inside one chunk, the size and time kept: only
        # the full check finds them.
        place = os.path.join(self.game_folder, *LARGE.split("/"))
        stat = os.stat(place)
        damaged = next(c for c in chunks if c[0] <= self.SIZE // 2 < c[0] + c[1])
        with open(place, "r+b") as out:
            out.seek(self.SIZE // 2)
            out.write(b"damaged")
        os.utime(place, ns=(stat.st_atime_ns, stat.st_mtime_ns))
        self.start_update(args=["--repair"])
        self.assertTrue(support.wait_until(self.game_ran, timeout=120))
        self.assert_installed(release)
        first_byte, limit = test_patch.spans(os.path.join(release, "game.zip"))[0][LARGE]
        in_entry = test_patch.overlap(self.asked(), [(first_byte, limit - 1)])
        self.assertGreaterEqual(in_entry, damaged[3])
        self.assertLessEqual(in_entry, damaged[3] + data_at - first_byte + 1024)

    def test_a_chunk_changed_on_the_server_is_refused_and_the_old_file_kept(self):
        large = noise_and_rows(8, self.SIZE)
        self.install(self.files(large))
        installed = self.installed()
        changed = bytearray(large)
        changed[self.SIZE // 2:self.SIZE // 2 + 4096] = random.Random(9).randbytes(4096)
        second = self.release("1.0.2", self.files(bytes(changed)))
        chunks, data_at, _ = self.chunks_of(second)
        target = next(c for c in chunks if c[0] <= self.SIZE // 2 < c[0] + c[1])
        # A byte of the chunk that the launcher must fetch, inside a stored
        # block of noise or a block of text: either way its SHA-256 fails,
        # or the chunk does not inflate at all.
        tampered = bytearray(self.read_file(second))
        tampered[data_at + target[2] + target[3] // 2] ^= 0x01
        shutil.rmtree(os.path.join(self.served, "release"))
        shutil.copytree(second, os.path.join(self.served, "release"))
        self.serve_game_package(bytes(tampered))
        self.forget_requests()
        # The manifest, the directory, the chunk table, the local header and
        # the chunk.
        self.run_launcher_that_stays_open(5)
        self.assertFalse(self.game_ran())
        self.assertEqual(self.installed()[LARGE], installed[LARGE])
        self.assertEqual(self.leftovers(), [])
        self.assertLess(sum(b - a + 1 for a, b in self.asked()), 4 * MiB)

        # The genuine release mends it at the next start.
        shutil.rmtree(os.path.join(self.served, "release"))
        shutil.copytree(second, os.path.join(self.served, "release"))
        self.start_update()
        self.assertTrue(support.wait_until(self.game_ran, timeout=120))
        self.assert_installed(second)


if __name__ == "__main__":
    unittest.main()
