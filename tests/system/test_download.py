"""The download worker against a local HTTP(S) server: what it posts to its
window, what it leaves on disk, and how it meets slow, broken and redirected
answers. Each download runs in tests/download_probe, which prints every
message its window handles."""

import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import support
from support import digest, read, write

PROBE = support.build_program("tests", "download_probe")
HTTP_PROBE = support.build_program("tests", "http_probe")
SANITIZED = os.environ.get("QUORVIN_SANITIZED") == "1"

CONNECTING = "正在建立网络连接"
CONNECTED = "网络连接建立成功, 正在进行下载"
BUSY = "请等待之前的文件下载完毕, 再进行新的下载"
OLD_CONTENT = b"the file that stood there"


def incomplete_text(name, announced, received):
    return "文件未下载完整, \r\n文件名:%s, 文件大小:%d, 已下载大小:%d" % (name, announced, received)


def succeeded(key, chunks):
    return [(1, CONNECTING), (3, "0"), (1, CONNECTED), *chunks, (3, "1"), (6, key)]


def failed(error, middle=()):
    return [(1, CONNECTING), (3, "0"), *middle, (2, str(error)), (3, "1"), (6, "")]


def unescape(text):
    out, i = [], 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text):
            out.append({"r": "\r", "n": "\n"}.get(text[i + 1], text[i + 1]))
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


class Run:
    """What one probe run printed."""

    def __init__(self, output):
        self.posts, self.values = [], {}
        for line in output.splitlines():
            name, _, value = line.partition(" ")
            if name == "post":
                code, _, text = value.partition(" ")
                self.posts.append((int(code), unescape(text)))
            else:
                self.values[name] = value


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def redirect_chain(prefix, hops, target):
    """Faults for prefix/hops -> prefix/hops-1 -> ... -> prefix/1 -> target."""
    return {"%s/%d" % (prefix, n): {"redirect": "%s/%d" % (prefix, n - 1) if n > 1 else target}
            for n in range(1, hops + 1)}


class DownloadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="quorvin-served-")
        cls.bodies = {}
        for name, size in (("empty", 0), ("small", 1000), ("exact", 8192), ("over", 8193),
                           ("body", 30000), ("half", 1000), ("slow", 40000),
                           ("trickle", 3000), ("large", 700001)):
            cls.bodies[name] = os.urandom(size)
            write(os.path.join(cls.root, name), cls.bodies[name])
        faults = {
            "/missing": {"status": 404},
            "/half": {"cut": 500},
            "/stalled": {"cut": 10000, "stall": 8},
            "/reset": {"reset": 3000},
            "/silent": {"silent": 8},
            "/chunked": {"chunked": True},
            "/chunked-cut": {"chunked": True, "cut": 20000},
            "/slow": {"rate": 16000},
            "/trickle": {"rate": 200},
            "/overstated": {"length": 10 ** 12},
            "/endless": {"endless": True},
            "/whole": {"no_ranges": True},
        }
        for name in ("body", "chunked", "chunked-cut", "reset", "stalled", "overstated", "whole"):
            write(os.path.join(cls.root, name), cls.bodies["body"])
        cls.server = support.transfer_server(cls.root, faults).start()
        faults.update(redirect_chain("/ten", 10, "/small"))
        faults.update(redirect_chain("/eleven", 11, "/small"))
        faults["/to-https"] = {"redirect": cls.server.url("/small", "https")}
        faults["/to-http"] = {"redirect": cls.server.url("/small", "http")}
        faults["/via-https"] = {"redirect": cls.server.url("/to-http", "https")}
        # Relative, though its query holds "://".
        faults["/relative-query"] = {"redirect": "small?next=https://elsewhere.invalid/x"}
        faults["/fragment"] = {"redirect": "/small#part"}
        cls.server.faults = faults

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="quorvin-download-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def probe(self, url, *options, key="KEY", save="file.bin", env=None, prefix=()):
        environment = {k: v for k, v in os.environ.items()
                       if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
        environment["SSL_CERT_FILE"] = self.server.ca_file
        environment.update(env or {})
        target = support.native_path(os.path.join(self.folder, save))
        result = subprocess.run([*prefix, *support.command(PROBE, url, target, key, *options)],
                                env=support.program_env(environment), capture_output=True,
                                timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        return Run(result.stdout.decode())

    def http_probe(self, *requests):
        """Runs http_probe with (url, ranges) pairs; its lines, split, for each."""
        args = [item for request in requests for item in request]
        result = subprocess.run(support.command(HTTP_PROBE, *args),
                                env=support.program_env(dict(os.environ,
                                                             SSL_CERT_FILE=self.server.ca_file)),
                                capture_output=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        lines = [line.split(" ") for line in result.stdout.decode().splitlines()]
        return [lines[i:i + 3] for i in range(0, len(lines), 3)]

    def leftovers(self, *expected):
        """Files in the download folder besides `expected`: temporary files, for instance."""
        return sorted(set(os.listdir(self.folder)) - set(expected))

    def test_complete_bodies_post_a_counter_and_a_percentage_per_chunk(self):
        cases = {
            "empty": [],
            "small": [(5, "1000/1000"), (4, "100")],
            "exact": [(5, "8192/8192"), (4, "100")],
            "over": [(5, "8192/8193"), (4, "99"), (5, "8193/8193"), (4, "100")],
        }
        for name, chunks in cases.items():
            for scheme in ("https", "http"):
                with self.subTest(body=name, scheme=scheme):
                    target = os.path.join(self.folder, "file.bin")
                    write(target, OLD_CONTENT)
                    run = self.probe(self.server.url("/" + name, scheme), key="GAME_FILE")
                    self.assertEqual(run.values["started"], "1")
                    self.assertEqual(run.posts, succeeded("GAME_FILE", chunks))
                    self.assertEqual(read(target), self.bodies[name])
                    self.assertEqual(self.leftovers("file.bin"), [])

    def test_failures_post_their_number_and_leave_the_destination_untouched(self):
        https = self.server.url
        cases = [
            ("status 404", https("/missing"), failed(404)),
            ("no server", "https://127.0.0.1:%d/file" % closed_port(), failed(0)),
            ("no answer", https("/silent"), failed(0)),
            ("stall after status 200", https("/stalled"),
             failed(1, [(1, CONNECTED), (5, "8192/30000"), (4, "27")])),
            ("reset after status 200", self.server.url("/reset", "http"),
             failed(1, [(1, CONNECTED)])),
            ("chunked body cut short", https("/chunked-cut"),
             failed(1, [(1, CONNECTED), (5, "8192"), (5, "16384")])),
            ("redirect from https to http", https("/to-http"), failed(0)),
            ("redirects from http to https to http", self.server.url("/via-https", "http"),
             failed(0)),
            ("eleven redirects", https("/eleven/11"), failed(0)),
            ("no file name", "nofilename", failed(0)),
        ]
        # Where Wine's WinHTTP differs from Windows': it may lose the answer
        # to a reset or end the body there as at a cut (the download fails all
        # the same, with other texts before), and takes a chunked body cut
        # short for a whole one.
        wine_differs = {"reset after status 200": "the end", "chunked body cut short": "all"}
        asked_for_the_target = len(self.server.requests("/small"))
        for what, url, posts in cases:
            with self.subTest(what):
                differs = wine_differs.get(what) if support.WINDOWS else None
                if differs == "all":
                    continue
                target = os.path.join(self.folder, "file.bin")
                write(target, OLD_CONTENT)
                started = time.monotonic()
                run = self.probe(url)
                took = time.monotonic() - started
                if differs == "the end":
                    self.assertEqual(run.posts[-3][0], 2)
                    self.assertEqual(run.posts[-2:], posts[-2:])
                else:
                    self.assertEqual(run.posts, posts)
                self.assertEqual(read(target), OLD_CONTENT)
                self.assertEqual(self.leftovers("file.bin"), [])
                # Receiving nothing for two seconds ends a transfer well before
                # the server would.
                self.assertLess(took, 6)
        self.assertEqual(len(self.server.requests("/small")), asked_for_the_target)

    def test_a_server_without_a_trusted_certificate_gets_no_request(self):
        with support.untrusted_server(self.root) as stranger:
            run = self.probe(stranger.url("/small"))
            self.assertEqual(stranger.requests(), [])
        self.assertEqual(run.posts, failed(0))
        self.assertEqual(self.leftovers(), [])

    def test_a_body_cut_short_leaves_the_destination_as_it_was(self):
        target = os.path.join(self.folder, "file.bin")
        write(target, OLD_CONTENT)
        run = self.probe(self.server.url("/half"))
        self.assertEqual(run.posts, failed(1, [
            (1, CONNECTED), (5, "500/1000"), (4, "50"), (1, incomplete_text("half", 1000, 500))]))
        self.assertEqual(read(target), OLD_CONTENT)
        self.assertEqual(self.leftovers("file.bin"), [])

    def test_a_body_announced_larger_than_the_drive_takes_is_not_begun(self):
        target = os.path.join(self.folder, "file.bin")
        write(target, OLD_CONTENT)
        run = self.probe(self.server.url("/overstated"))
        self.assertEqual(run.posts, failed(1, [(1, CONNECTED)]))
        self.assertEqual(read(target), OLD_CONTENT)
        self.assertEqual(self.leftovers("file.bin"), [])

    @unittest.skipUnless(support.can_mount() and not support.WINDOWS,
                         "needs root and private mount namespaces (Wine's files are its server's)")
    def test_a_body_without_end_stops_while_the_drive_keeps_its_reserve(self):
        # The download folder is a file system of 150 MiB: 100 MiB of it are
        # never taken.
        mount = 'mount -t tmpfs -o size=150m tmpfs "%s" && exec "$0" "$@"' % self.folder
        run = self.probe(self.server.url("/endless", "http"),
                         prefix=["unshare", "-m", "--propagation", "private", "sh", "-c", mount])
        self.assertEqual(run.posts[-3:], [(2, "1"), (3, "1"), (6, "")])
        counters = [int(value) for code, value in run.posts if code == 5]
        self.assertLessEqual(counters[-1], 50 << 20)

    def test_a_body_slower_than_the_minimum_rate_fails_as_a_stalled_one(self):
        started = time.monotonic()
        run = self.probe(self.server.url("/trickle"), "--minimum-rate", "1000", "2000")
        self.assertEqual(run.posts, failed(1, [(1, CONNECTED)]))
        self.assertLess(time.monotonic() - started, 6)
        self.assertEqual(self.leftovers(), [])

    @unittest.skipIf(support.WINDOWS, "Unix permission bits")
    def test_the_file_keeps_the_permissions_of_the_one_it_replaces(self):
        target = os.path.join(self.folder, "file.bin")
        for before, after in ((None, 0o644), (0o755, 0o755), (0o600, 0o600)):
            with self.subTest(before=before):
                if before is not None:
                    write(target, OLD_CONTENT)
                    os.chmod(target, before)
                elif os.path.exists(target):
                    os.remove(target)
                run = self.probe(self.server.url("/small"))
                self.assertEqual(run.posts[-1], (6, "KEY"))
                self.assertEqual(os.stat(target).st_mode & 0o777, after)

    def test_bytes_that_a_sink_takes_over_leave_a_gap_in_the_file(self):
        # The sink takes every other run of bytes, from the second on: the
        # file has the body's length, zeros where the sink took the bytes.
        # The large body's first run fills more than one write.
        for name, body, run_size in (("body", "body", 7500), ("chunked", "body", 7500),
                                     ("large", "large", 300000)):
            expected = bytearray(self.bodies[body])
            for start in range(run_size, len(expected), 2 * run_size):
                end = min(start + run_size, len(expected))
                expected[start:end] = bytes(end - start)
            with self.subTest(name):
                run = self.probe(self.server.url("/" + name), "--taking", str(run_size))
                self.assertEqual(run.values["sink"], "kept")
                self.assertEqual(read(os.path.join(self.folder, "file.bin")), bytes(expected))
                self.assertEqual(self.leftovers("file.bin"), [])

    def test_a_body_of_many_writes_arrives_whole(self):
        for scheme in ("https", "http"):
            with self.subTest(scheme=scheme):
                run = self.probe(self.server.url("/large", scheme))
                self.assertEqual(run.posts[-1], (6, "KEY"))
                self.assertEqual(read(os.path.join(self.folder, "file.bin")),
                                 self.bodies["large"])

    def test_a_body_without_a_length_is_read_to_its_end(self):
        run = self.probe(self.server.url("/chunked"))
        self.assertEqual(run.posts, succeeded("KEY", [
            (5, "8192"), (5, "16384"), (5, "24576"), (5, "30000")]))
        self.assertEqual(read(os.path.join(self.folder, "file.bin")), self.bodies["body"])

    def test_redirects_are_followed_up_to_ten_times(self):
        # Each URL, and what the server is asked for last; a fragment is never sent.
        cases = [
            (self.server.url("/ten/10"), "/small"),
            (self.server.url("/to-https", "http"), "/small"),
            (self.server.url("/relative-query"), "/small?next=https://elsewhere.invalid/x"),
            (self.server.url("/fragment"), "/small"),
            (self.server.url("/small") + "#start", "/small"),
        ]
        for url, target in cases:
            with self.subTest(url):
                run = self.probe(url)
                self.assertEqual(run.posts, succeeded("KEY", [(5, "1000/1000"), (4, "100")]))
                self.assertEqual(read(os.path.join(self.folder, "file.bin")),
                                 self.bodies["small"])
                self.assertEqual(self.server.requests()[-1]["target"], target)

    def test_ranges_of_a_body_arrive_on_one_connection(self):
        body = self.bodies["large"]
        size = len(body)
        before = len(self.server.requests())
        answers = self.http_probe((self.server.url("/large"), "0-99"),
                                  (self.server.url("/large"), "1000-1999,5000-5099"),
                                  (self.server.url("/large"), "-"),
                                  (self.server.url("/whole"), "10-19"))
        first, several, whole, refused = answers
        self.assertEqual(first, [["answer", "206", "100", "application/octet-stream",
                                  "bytes", "0-99/%d" % size],
                                 ["body", "100", digest(body[:100])], ["result", "complete"]])
        self.assertEqual(several[0][1], "206")
        self.assertEqual(several[0][3], "multipart/byteranges;")
        self.assertEqual(several[2], ["result", "complete"])
        self.assertEqual(whole[:2], [["answer", "200", str(size), "application/octet-stream",
                                      "-"], ["body", str(size), digest(body)]])
        # A server that does not serve ranges sends the whole body.
        self.assertEqual(refused[0][:3], ["answer", "200", str(len(self.bodies["body"]))])
        self.assertEqual(refused[1], ["body", str(len(self.bodies["body"])),
                                      digest(self.bodies["body"])])
        # One connection served the client's requests to one server.
        asked = self.server.requests()[before:]
        self.assertEqual(len({request["connection"] for request in asked
                              if request["path"] == "/large"}), 1)
        self.assertEqual([request["headers"].get("Range") for request in asked],
                         ["bytes=0-99", "bytes=1000-1999,5000-5099", None, "bytes=10-19"])

    @unittest.skipIf(support.WINDOWS, "WinHTTP takes the system's proxy, not the environment's")
    def test_the_request_names_the_program_and_goes_through_the_proxy(self):
        proxy = self.server.url("", "http")
        run = self.probe("http://files.example.invalid/small", env={"http_proxy": proxy})
        self.assertEqual(run.posts, succeeded("KEY", [(5, "1000/1000"), (4, "100")]))
        request = self.server.requests()[-1]
        self.assertEqual(request["target"], "http://files.example.invalid/small")
        self.assertEqual(request["headers"]["User-Agent"], "download_probe")

    def test_a_slow_but_steady_body_is_not_cut_off(self):
        run = self.probe(self.server.url("/slow"))
        self.assertEqual(run.posts[-2:], [(3, "1"), (6, "KEY")])
        self.assertEqual(read(os.path.join(self.folder, "file.bin")), self.bodies["slow"])

    def test_a_second_request_while_one_runs_is_refused_and_changes_nothing(self):
        run = self.probe(self.server.url("/slow"), "--second", self.server.url("/small"),
                         os.path.join(self.folder, "second.bin"), "OTHER_KEY", key="FIRST_KEY")
        self.assertEqual(run.values["second"], "0")
        # The refusal comes from the window's own thread, in between the worker's posts.
        self.assertEqual(run.posts.count((1, BUSY)), 1)
        self.assertEqual([post for post in run.posts if post != (1, BUSY)], succeeded(
            "FIRST_KEY", [(5, "8192/40000"), (4, "20"), (5, "16384/40000"), (4, "40"),
                          (5, "24576/40000"), (4, "61"), (5, "32768/40000"), (4, "81"),
                          (5, "40000/40000"), (4, "100")]))
        self.assertEqual(read(os.path.join(self.folder, "file.bin")), self.bodies["slow"])
        self.assertEqual(self.leftovers("file.bin"), [])

    def test_releasing_the_downloader_stops_its_transfer_at_once(self):
        run = self.probe(self.server.url("/slow"), "--release-at", "8192")
        self.assertIn((5, "8192/40000"), run.posts)
        self.assertLess(int(run.values["released"]), 500)
        # Nothing half-written is left, under the final name or another.
        self.assertEqual(self.leftovers(), [])

    @unittest.skipIf(SANITIZED, "too slow under the sanitizers")
    @unittest.skipIf(support.WINDOWS, "Wine's WinHTTP ends every body at 2 GiB - 1 byte")
    def test_a_body_over_four_gibibytes_counts_on_and_memory_stays_flat(self):
        size = 5 << 30
        if shutil.disk_usage(self.root).free < size + (1 << 30):
            self.skipTest("needs 6 GiB free in the temporary folder")
        source = os.path.join(self.root, "huge")
        # A sparse file with a few marks, so that its place in the download shows.
        with open(source, "wb") as out:
            out.truncate(size)
            for offset in range(0, size, 1 << 30):
                out.seek(offset)
                out.write(b"mark %d" % offset)
        self.addCleanup(os.remove, source)
        run = self.probe(self.server.url("/huge", "http"))

        chunks = run.posts[3:-2]
        self.assertEqual(len(chunks), 2 * size // 8192)
        self.assertEqual(chunks[-2:], [(5, "%d/%d" % (size, size)), (4, "100")])
        # Past 4 GiB the counter goes on.
        at_4_gib = 2 * ((1 << 32) // 8192 - 1)
        self.assertEqual(chunks[at_4_gib:at_4_gib + 4], [
            (5, "%d/%d" % (1 << 32, size)), (4, "80"),
            (5, "%d/%d" % ((1 << 32) + 8192, size)), (4, "80")])
        percentages = [int(value) for code, value in chunks if code == 4]
        self.assertEqual(percentages, sorted(percentages))
        self.assertEqual(run.posts[-1], (6, "KEY"))

        target = os.path.join(self.folder, "file.bin")
        self.assertEqual(os.path.getsize(target), size)
        with open(target, "rb") as copy:
            for offset in range(0, size, 1 << 30):
                copy.seek(offset)
                self.assertEqual(copy.read(32).rstrip(b"\0"), b"mark %d" % offset)
        grown = int(run.values["peak"]) - int(run.values["peak_before"])
        self.assertLess(grown, 64 << 20)


if __name__ == "__main__":
    unittest.main()
