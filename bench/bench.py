"""The launcher side by side with curl, wget, Info-ZIP unzip and bsdtar, on
loopback, and a table of medians. bench/run builds what this needs and
starts it; see the README.

  1. download: one 1 GiB file from nginx over HTTP and HTTPS through the
     launcher's download worker (bench_download) vs curl and wget;
  2. extract: a package of 5,000 files (500 MiB, mixed data) and one 1 GiB
     text file, unpacked by the launcher's extractor (bench_extract) vs
     Info-ZIP unzip and bsdtar;
  3. update: the launcher under Xvfb installing a 1 GiB game package
     (manifest, download, extraction, game start), whole and by ranges, vs
     curl piped into unzip and into bsdtar; and its start when nothing
     changed, also just after another program wrote 235 MiB that the
     system has yet to write back;
  4. patch: the next release, in which 1 % of the files and one 64 MiB file
     changed, over the installed one: the launcher's patch update and its
     whole update vs zsync with the old package as its seed (bytes over the
     wire from nginx's log, and time); and what deciding what changed costs
     on an install where nothing did;
  5. repair: on an unchanged install of the signed release, what the
     check of the installed files at every start costs, and how fast the
     full check (--repair) reads them, beside sha256sum on the same files;
  6. window: the launcher's window during a 1 GiB download (repaints per
     second, longest time without a repaint, most messages waiting);
  7. release: quorvin-pack release of the 1.08 GiB, 5,004-file game on every
     core vs Info-ZIP zip -r (-6, deflate's default level, as the tool's)
     and 7-Zip's multi-threaded ZIP (7zz -tzip -mmt=on -mx=5); and the
     release with --previous after 1 % of the files changed, vs the whole
     release of the same files;
  8. chunks: a game of two 352 MiB packs (by turns a mebibyte of noise and
     one of text-like rows), which quorvin-pack cuts into content-defined
     chunks: the chunked entry's size vs Info-ZIP zip -6 of the same file,
     the release vs zip -r and 7-Zip's multi-threaded ZIP, the release with
     --previous after a mebibyte changed in the middle of one pack vs the
     whole release, and how fast the chunker cuts (bench_chunks);
  9. chunkpatch: a signed release of one 96 MiB pack (half noise, half
     text-like rows) installed by the launcher, then three next releases,
     each of one change inside the pack (256 KiB overwritten in the middle,
     4 KiB inserted near the start, 1 MiB removed): the launcher's patch
     (the package's bytes over the wire, headers included, and the time to
     game start) vs zsync, casync and zchunk making the new pack from the
     old one over plain HTTP from the same nginx (all their bytes: control
     file, index and chunks);
 10. link: over an emulated link of 100 ms and 200 Mbit/s, without and with
     loss, from nginx and from a host of single ranges, a first install of
     a 300 MB game vs curl and aria2c -x8, a patch, and a start when
     nothing changed vs curl fetching the manifest (bench/link_bench.py; it
     needs root; first installs and patches run --link-runs times).

With --windows, the Windows build's download worker and extractor (its own
bench_download.exe and bench_extract.exe) run under Wine as one more
contender in 1. and 2., beside the Linux launcher, so that the cost of the
Windows code paths (and of Wine) is known; there is no target for them. They
run in the tests' Wine prefix, whose authority signs nginx's certificate.

Each contender runs in turn, run by run, with its inputs read just before
(warm page cache) and the disk synced; a figure is the median of the runs.
Peak memory is the largest resident size of the process and the children
it waited for, as GNU time reports it.
"""

import argparse
import contextlib
import os
import platform
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "system"))

import inputs  # noqa: E402
import wine  # noqa: E402
import link  # noqa: E402
from inputs import GiB, MiB  # noqa: E402
from nginx import Nginx  # noqa: E402
from support import Xvfb  # noqa: E402

# The link benchmark (link_bench.py) uses this module's helpers: it must get
# this very module, also when it runs as a script.
sys.modules.setdefault("bench", sys.modules[__name__])

GNU_TIME = "/usr/bin/time"
BENCHMARKS = ("download", "extract", "update", "patch", "repair", "window", "release", "chunks",
              "chunkpatch", "link")
# What needs the large inputs of inputs.ensure, and what the Windows build.
LARGE_INPUTS = ("download", "extract", "update", "patch", "repair", "window", "release")
UNDER_WINE_TOO = ("download", "extract")
# What needs nginx on loopback.
SERVED = LARGE_INPUTS + ("chunkpatch",)
GAME = os.path.join("Bin", "Release.win32", "Dunvel.exe")
# Messages that may wait in the launcher window's queue (kPostedQueueLimit).
QUEUE_BOUND = 10000
SETTLE_SECONDS = 1
# The contender that is the Windows build under Wine.
UNDER_WINE = "Windows build, Wine"
# What another program leaves unwritten on the drive before a start.
OTHER_PROGRAM_MIB = 235


class Sample:
    def __init__(self, seconds, peak_bytes, extra=None):
        self.seconds, self.peak_bytes, self.extra = seconds, peak_bytes, extra or {}


def warm(*paths):
    """Reads files (and every file below folders) into the page cache."""
    for path in paths:
        files = [path] if os.path.isfile(path) else [
            os.path.join(folder, name) for folder, _, names in os.walk(path) for name in names]
        for name in files:
            with open(name, "rb", buffering=0) as source:
                while source.read(4 * MiB):
                    pass


class TimedOut(RuntimeError):
    pass


class AnotherGameRan(RuntimeError):
    """A run that met the game of another program: its folder is gone, and
    the run is made again from the start."""


def wait_until(condition, timeout):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise TimedOut("timed out")
        time.sleep(0.001)


def measure(argv, cwd=None, env=None, until=None, before=lambda: None):
    """Runs argv to its end (and until `until()` holds) and returns its
    Sample; `before()` runs untimed after the disk was synced, just before
    argv starts. Fails when argv fails."""
    with tempfile.TemporaryFile() as errors, \
            tempfile.NamedTemporaryFile("r", prefix="quorvin-bench-time-") as report:
        os.sync()
        before()
        start = time.perf_counter()
        # Standard error goes to a file: a started game keeps it open.
        result = subprocess.run([GNU_TIME, "-f", "%M", "-o", report.name, *argv], cwd=cwd,
                                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=errors)
        if result.returncode == 0 and until:
            wait_until(until, timeout=10)
        seconds = time.perf_counter() - start
        if result.returncode != 0:
            errors.seek(0)
            raise RuntimeError("%s failed (%d): %s" % (" ".join(argv), result.returncode,
                                                       errors.read().decode(errors="replace")))
        peak_kib = int(report.read().split()[-1])
    return Sample(seconds, peak_kib * 1024)


def alternate(runs, contenders):
    """Runs each contender once per round, the order turning round by round.
    contenders: name -> function giving a Sample. Returns name -> Samples."""
    names = list(contenders)
    samples = {name: [] for name in names}
    for round_ in range(runs):
        shift = round_ % len(names)
        for name in names[shift:] + names[:shift]:
            for _ in range(3):
                try:
                    sample = contenders[name]()
                    break
                except AnotherGameRan:
                    print("bench:   another game ran meanwhile; once more", flush=True)
            else:
                raise RuntimeError("other programs' games kept %s from starting its own" % name)
            samples[name].append(sample)
            # Gives the system time to finish what the run left behind (pages
            # to write back, blocks freed with its output) before the next.
            os.sync()
            time.sleep(SETTLE_SECONDS)
            print("bench:   %-28s %7.2f s  %7.1f MiB" % (name, sample.seconds,
                                                          sample.peak_bytes / MiB), flush=True)
    return samples


def window_stats(path):
    """The figures of the line a window wrote with QUORVIN_WINDOW_STATS."""
    with open(path) as report:
        return {key: float(value) for key, value in
                (item.split("=") for item in report.read().split())}


def median(samples, figure):
    return statistics.median(figure(s) for s in samples)


def folder_size(folder):
    count = size = 0
    for parent, _, names in os.walk(folder):
        for name in names:
            count += 1
            size += os.path.getsize(os.path.join(parent, name))
    return count, size


def entries(package):
    """A ZIP file's entries: name -> (CRC, compressed size, size)."""
    with zipfile.ZipFile(package) as archive:
        return {info.filename: (info.CRC, info.compress_size, info.file_size)
                for info in archive.infolist()}


def files_of(package):
    """What a ZIP file unpacks to, once every entry tests clean: name ->
    (CRC, size)."""
    with zipfile.ZipFile(package) as archive:
        expect(archive.testzip() is None, "every entry of %s tests clean" % package)
        return {info.filename: (info.CRC, info.file_size) for info in archive.infolist()}


def changed_bytes(old, new):
    """The compressed bytes of the entries of `new` that `old` does not hold
    alike, and the bytes of its directory: what a patch must fetch at least."""
    before, after = entries(old), entries(new)
    with open(new, "rb") as source:
        source.seek(-22, os.SEEK_END)
        directory = int.from_bytes(source.read(22)[12:16], "little")
    return directory + sum(compressed for name, (_, compressed, _) in after.items()
                           if before.get(name) != after[name])


def expect(condition, what):
    if not condition:
        raise RuntimeError("unexpected result: " + what)


class Table:
    """Rows of: benchmark, measure, launcher's figure, peer, peer's figure,
    ratio, target, whether it is met."""

    HEADER = ("Benchmark", "Measure", "Launcher", "Peer", "Peer's", "Ratio", "Target", "Met")

    def __init__(self):
        self.rows = []

    def compare(self, benchmark, measure, unit, ours, peer, theirs, target=None, met=None):
        ratio = ours / theirs if theirs else float("nan")
        figure = "%%.%df %%s" % (3 if unit == "s" and max(ours, theirs) < 1 else 1)
        self.rows.append((benchmark, measure, figure % (ours, unit), peer,
                          figure % (theirs, unit), "%.2f" % ratio, target or "",
                          "" if met is None else ("yes" if met(ours, ratio) else "NO")))

    def single(self, benchmark, measure, text, target=None, met=None):
        self.rows.append((benchmark, measure, text, "", "", "", target or "",
                          "" if met is None else ("yes" if met else "NO")))

    def markdown(self):
        lines = ["| " + " | ".join(self.HEADER) + " |",
                 "|" + "|".join("---" for _ in self.HEADER) + "|"]
        lines += ["| " + " | ".join(row) + " |" for row in self.rows]
        return "\n".join(lines)


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as info:
        memory_kib = int(info.readline().split()[1])
    return "%d cores (nproc), %s, %.1f GiB memory, Linux %s" % (
        os.cpu_count(), model, memory_kib / (1 << 20), platform.release())


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.data = os.path.abspath(args.data)
        self.table = Table()
        self.env = {k: v for k, v in os.environ.items()
                    if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
        self.env["LC_ALL"] = "C.UTF-8"
        self.wine = wine.Prefix(os.path.abspath(args.windows)) if args.windows else None

    def program(self, *parts):
        return os.path.join(self.build, *parts)

    def under_wine(self, name, *args):
        """The command that runs the Windows build's benchmark program `name`
        under Wine."""
        return self.wine.command(os.path.join(self.wine.build_dir, "bench", name + ".exe"), *args)

    def run(self):
        # The link benchmark alone needs neither the large inputs, nor nginx
        # on loopback, nor Wine.
        large = bool(set(self.args.only) & set(LARGE_INPUTS))
        if large:
            inputs.ensure(self.data, self.program("tools", "quorvin-pack"),
                          self.program("tests", "idle_program"))
        served = bool(set(self.args.only) & set(SERVED))
        if "chunkpatch" in self.args.only:
            inputs.ensure_chunkpatch(self.data, self.program("tools", "quorvin-pack"),
                                     self.program("tests", "idle_program"))
        if not set(self.args.only) & set(UNDER_WINE_TOO):
            self.wine = None
        os.makedirs(os.path.dirname(self.data), exist_ok=True)
        self.work = tempfile.mkdtemp(prefix="work-", dir=os.path.dirname(self.data))
        try:
            # The Wine session comes first: it makes the authority that signs
            # nginx's certificate, so that the Windows build trusts it.
            with (wine.Session(self.wine, os.environ.get("DISPLAY")) if self.wine
                  else contextlib.nullcontext()), \
                    (Nginx(os.path.join(self.data, "serve"),
                           self.wine.authority if self.wine else None)
                     if served else contextlib.nullcontext()) as server:
                self.server = server
                if server:
                    self.env["SSL_CERT_FILE"] = server.ca_file
                if self.wine:
                    self.wine_env = self.wine.env(None, self.env)
                for name in BENCHMARKS:
                    if name in self.args.only:
                        print("bench: %s" % name, flush=True)
                        getattr(self, name)()
        finally:
            shutil.rmtree(self.work, ignore_errors=True)
        runs = "Medians of %d runs%s." % (self.args.runs, (
            " (over the link, first installs and patches: of %d)" % self.args.link_runs
            if "link" in self.args.only else ""))
        report = "Machine: %s\n\n%s\n\n%s\n" % (machine(), runs, self.table.markdown())
        print("\n" + report)
        with open(os.path.join(self.build, "bench-results.md"), "w") as out:
            out.write(report)

    def output(self, name):
        path = os.path.join(self.work, name)
        if os.path.isdir(path):
            shutil.rmtree(path)
        elif os.path.exists(path):
            os.remove(path)
        return path

    def versus_tools(self, what, measure_name, size, commands, run_once, target):
        """Runs each of `commands` (name -> argv for an output path, the
        launcher's first) through run_once(command) in turns, and adds its
        throughput (`size` bytes) and peak memory to the table beside its
        peers'. target: (peer, the least ratio against it, or None)."""
        samples = alternate(self.args.runs, {
            name: (lambda command=command: run_once(command)) for name, command in commands.items()})
        ours = samples["launcher"]
        peers = [name for name in commands if name not in ("launcher", UNDER_WINE)]
        target_peer, least = target
        for peer in peers:
            self.table.compare(what, measure_name, "MiB/s",
                               median(ours, lambda s: size / s.seconds / MiB), peer,
                               median(samples[peer], lambda s: size / s.seconds / MiB),
                               *((">= %s x %s" % (least, peer), lambda _, r: r >= least)
                                 if peer == target_peer and least else ()))
        for peer in peers:
            self.table.compare(what, "peak memory", "MiB",
                               median(ours, lambda s: s.peak_bytes / MiB), peer,
                               median(samples[peer], lambda s: s.peak_bytes / MiB))
        # The Windows build beside the Linux one and the peer of the target;
        # its memory includes Wine's.
        if UNDER_WINE in samples:
            windows = samples[UNDER_WINE]
            self.table.compare(what, measure_name + ", " + UNDER_WINE, "MiB/s",
                               median(windows, lambda s: size / s.seconds / MiB), target_peer,
                               median(samples[target_peer], lambda s: size / s.seconds / MiB))
            self.table.compare(what, measure_name + ", " + UNDER_WINE, "MiB/s",
                               median(windows, lambda s: size / s.seconds / MiB), "launcher",
                               median(ours, lambda s: size / s.seconds / MiB))
            self.table.compare(what, "peak memory, " + UNDER_WINE, "MiB",
                               median(windows, lambda s: s.peak_bytes / MiB), "launcher",
                               median(ours, lambda s: s.peak_bytes / MiB))

    # 1. Downloads.

    def download(self):
        source = os.path.join(self.data, inputs.DOWNLOAD)
        size = os.path.getsize(source)
        ca = self.server.ca_file

        def once(command):
            out = self.output("download.bin")
            warm(source)
            argv, env = command(out)
            sample = measure(argv, env=env)
            expect(os.path.getsize(out) == size, "the whole file downloaded")
            os.remove(out)
            return sample

        for scheme in ("http", "https"):
            path = "/" + os.path.basename(source)
            url = self.server.url(path, scheme)
            commands = {
                "launcher": lambda out: ([self.program("bench", "bench_download"), url, out],
                                         self.env),
                "curl": lambda out: (["curl", "-s", "--cacert", ca, "-o", out, url], self.env),
                "wget": lambda out: (["wget", "-q", "--ca-certificate=" + ca, "-O", out, url],
                                     self.env),
            }
            if self.wine:
                # Wine refuses a certificate for an address.
                wine_url = self.server.url(path, scheme, "localhost")
                commands[UNDER_WINE] = lambda out: (
                    self.under_wine("bench_download", wine_url, self.wine.windows_path(out)),
                    self.wine_env)
            self.versus_tools("download 1 GiB, " + scheme.upper(), "throughput", size, commands,
                              once, ("curl", 0.95))

    # 2. Extraction.

    def extract(self):
        for archive, source, what in (
                (inputs.TREE_ZIP, inputs.TREE, "extract %d files, 500 MiB" % inputs.TREE_FILES),
                (inputs.TEXT_ZIP, os.path.dirname(inputs.TEXT), "extract one 1 GiB text file")):
            archive = os.path.join(self.data, archive)
            expected = folder_size(os.path.join(self.data, source))

            def once(command):
                out = self.output("extracted")
                os.makedirs(out)
                warm(archive)
                argv, env = command(out)
                sample = measure(argv, env=env)
                expect(folder_size(out) == expected, "every file extracted")
                shutil.rmtree(out)
                return sample

            commands = {
                "launcher": lambda out: ([self.program("bench", "bench_extract"), archive, out],
                                         self.env),
                "bsdtar": lambda out: (["bsdtar", "-xf", archive, "-C", out], self.env),
                "unzip": lambda out: (["unzip", "-o", "-q", archive, "-d", out], self.env),
            }
            if self.wine:
                commands[UNDER_WINE] = lambda out: (
                    self.under_wine("bench_extract", self.wine.windows_path(archive),
                                    self.wine.windows_path(out)), self.wine_env)
            # Many independent entries unpack on every core; one large entry
            # is one stream of data, decoded in turn, with no target.
            least = 1.5 if archive.endswith(inputs.TREE_ZIP) else None
            self.versus_tools(what, "throughput (output)", expected[1], commands, once,
                              ("bsdtar", least))

    # 3. and 4. The launcher program under Xvfb.

    def manifest(self, entries, stored, extra=(), server=None):
        """Writes the scrambled manifest `stored` naming `entries` (key,
        version, file name, path on the server, all fetched over HTTPS from
        `server`, the loopback one unless told), and the `extra` lines after
        them."""
        server = server or self.server
        plain = os.path.join(self.work, "plain.txt")
        with open(plain, "w", newline="") as out:
            for key, version, name, path in entries:
                saved = "config_tmp.txt" if key == "VERSION_FILE" else name
                out.write("%s;%s;%s;%s;%s\r\n" % (key, version, name, saved,
                                                  server.url(path, "https")))
            for line in extra:
                out.write(line + "\r\n")
        os.makedirs(os.path.dirname(stored), exist_ok=True)
        subprocess.run([self.program("tools", "quorvin-pack"), "scramble", plain, stored],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return stored

    def release_entries(self, manifest_path, release=inputs.RELEASE, version="2.0"):
        folder = "/" + os.path.basename(release)
        return [("VERSION_FILE", version, "config.txt", manifest_path),
                ("LAUNCH_FILE", version, "launcher.zip", folder + "/launcher.zip"),
                ("GAME_FILE", version, "game.zip", folder + "/game.zip"),
                ("LAUNCHUP_FILE", version, "launchup.dat", folder + "/launchup.dat")]

    def signed_lines(self, release, kinds=("SHA256", "UNPACKED", "DIRECTORY")):
        """The lines of `kinds` of the release's own signed manifest. The
        benchmarks' launcher has no key, and checks the digests all the same."""
        text = subprocess.run([self.program("tools", "quorvin-pack"), "descramble",
                               os.path.join(self.data, release, "config.txt"), "-"],
                              check=True, capture_output=True).stdout.decode()
        return [line for line in text.split("\r\n") if line.split(";")[0] in kinds]

    def publish_release(self, name="bench-whole.txt", release=inputs.RELEASE, version="2.0",
                        lines=()):
        """A manifest of the release beside its files, naming this server and
        carrying `lines` of its own; returns its file and URL."""
        path = "/%s/%s" % (os.path.basename(release), name)
        stored = self.manifest(self.release_entries(path, release, version),
                               os.path.join(self.data, "serve", path.lstrip("/")), lines)
        return stored, self.server.url(path, "https")

    def game_folder(self, name, manifest_url, local_manifest=None, game=False):
        """A folder with the launcher as Quorvin.exe, "Lauch.exe" beside it (no
        self-installation) and "testconfig.txt" naming the manifest."""
        folder = self.output(name)
        os.makedirs(folder)
        shutil.copy2(self.program("Quorvin"), os.path.join(folder, "Quorvin.exe"))
        open(os.path.join(folder, "Lauch.exe"), "wb").close()
        with open(os.path.join(folder, "testconfig.txt"), "w") as out:
            out.write(manifest_url)
        if local_manifest:
            shutil.copy2(local_manifest, os.path.join(folder, "config.txt"))
        if game:
            os.makedirs(os.path.dirname(os.path.join(folder, GAME)))
            shutil.copy2(self.program("tests", "idle_program"), os.path.join(folder, GAME))
        return folder

    def launcher_env(self, **extra):
        home = self.output("home")
        runtime = os.path.join(home, "runtime")
        os.makedirs(runtime, mode=0o700)
        return dict(self.env, DISPLAY=self.display, HOME=home, XDG_RUNTIME_DIR=runtime,
                    XDG_CONFIG_HOME=os.path.join(home, ".config"), **extra)

    @staticmethod
    def games():
        """Paths of the running programs named like the game."""
        paths = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                path = os.readlink("/proc/%s/exe" % pid)
            except OSError:
                continue
            if os.path.basename(path).lower() == "dunvel.exe":
                paths.append(path)
        return paths

    def run_game_start(self, argv, folder, env, check=lambda folder: None, keep=False,
                       before=lambda: None):
        """Measures argv (after `before()`, untimed) until it has ended and
        started the game in `folder`, then checks and removes the folder
        (unless `keep`). The launcher
        starts no game while one runs, so games of other programs on this
        machine are waited out; a run that met one raises AnotherGameRan
        (alternate makes it again: the folder it changed is no longer the one
        to measure)."""
        game = os.path.realpath(os.path.join(folder, GAME))
        ran = game + ".ran"
        wait_until(lambda: not self.games(), timeout=600)
        try:
            sample = measure(argv, cwd=folder, env=env, until=lambda: os.path.exists(ran),
                             before=before)
        except TimedOut:
            shutil.rmtree(folder)
            raise AnotherGameRan()
        # Ends the game, so that the next run starts one of its own.
        open(game + ".stop", "w").close()
        wait_until(lambda: game not in self.games(), timeout=10)
        check(folder)
        if keep:
            os.remove(ran)
            os.remove(game + ".stop")
        else:
            shutil.rmtree(folder)
        return sample

    def update(self):
        with Xvfb() as x:
            self.display = x.display
            self.full_update()
            self.no_change_start()

    def full_update(self):
        manifest, manifest_url = self.publish_release()
        # The same release with its directories: installed by ranges.
        ranged, ranged_url = self.publish_release(
            "bench-ranges.txt", lines=self.signed_lines(inputs.RELEASE))
        release = os.path.join(self.data, inputs.RELEASE)
        game_files, game_size = folder_size(os.path.join(self.data, inputs.GAME))
        package = os.path.getsize(os.path.join(release, "game.zip"))
        base = manifest_url.rsplit("/", 1)[0]

        def fetch(name, saved=None):
            return "curl -s --cacert %s -o %s %s/%s" % (self.server.ca_file, saved or name,
                                                       base, name)

        def pipeline(extract, sync=False):
            """What the launcher does, in its order, as a shell pipeline."""
            return " && ".join([
                fetch(manifest_url.rsplit("/", 1)[1], "config_tmp.txt"),
                fetch("launcher.zip"), extract % "launcher.zip", "rm launcher.zip",
                fetch("game.zip"), extract % "game.zip", "rm game.zip",
                fetch("launchup.dat"),
                *(["sync -f ."] if sync else []),
                "mv config_tmp.txt config.txt",
                "{ %s </dev/null >/dev/null 2>&1 & }" % GAME])

        extractors = {"curl + unzip": "unzip -o -q %s", "curl + bsdtar": "bsdtar -xf %s"}
        # The launcher makes what it installed durable before it replaces the
        # manifest (syncfs); this peer pays for the same.
        durable = "curl + bsdtar + sync -f"

        def checked(manifest):
            def check(folder):
                files, size = folder_size(os.path.join(folder, "Data"))
                expect((files, size) == folder_size(os.path.join(self.data, inputs.GAME, "Data")),
                       "every game file installed")
                with open(manifest, "rb") as a, open(os.path.join(folder, "config.txt"),
                                                     "rb") as b:
                    expect(a.read() == b.read(), "the manifest replaced")
            return check

        check = checked(manifest)

        def launcher(manifest=manifest, url=manifest_url):
            folder = self.game_folder("update", url)
            stats = self.output("update-window-stats.txt")
            env = self.launcher_env(QUORVIN_WINDOW_STATS=stats)
            warm(release, self.program("Quorvin"))
            sample = self.run_game_start([os.path.join(folder, "Quorvin.exe")], folder, env,
                                         checked(manifest))
            sample.extra = window_stats(stats)
            return sample

        def peer(extract, sync=False):
            def once():
                folder = self.output("update")
                os.makedirs(folder)
                warm(release)
                return self.run_game_start(["sh", "-c", pipeline(extract, sync)], folder,
                                           self.env, check)
            return once

        by_ranges = "launcher, by ranges"
        samples = alternate(self.args.runs, {
            "launcher": launcher, by_ranges: lambda: launcher(ranged, ranged_url),
            durable: peer(extractors["curl + bsdtar"], sync=True),
            **{name: peer(command) for name, command in extractors.items()}})
        ours = samples["launcher"]
        what = "whole update, %.2f GiB package (%.2f GiB, %d files installed)" % (
            package / GiB, game_size / GiB, game_files)
        # The launcher unpacks while it downloads, on every core: it must beat
        # the faster pipeline, which does one after the other on one core.
        target = "curl + bsdtar"
        for name in extractors:
            self.table.compare(what, "time to game start", "s",
                               median(ours, lambda s: s.seconds), name,
                               median(samples[name], lambda s: s.seconds),
                               *(("<= 0.8 x %s" % target, lambda _, r: r <= 0.8)
                                 if name == target else ()))
        # A first install takes the same way as a patch: every entry differs,
        # and each is fetched by range and checked against its digest.
        self.table.compare(what, "time to game start, first install by ranges", "s",
                           median(samples[by_ranges], lambda s: s.seconds), target,
                           median(samples[target], lambda s: s.seconds),
                           "<= 0.8 x %s" % target, lambda _, r: r <= 0.8)
        self.table.compare(what, "peak memory, first install by ranges", "MiB",
                           median(samples[by_ranges], lambda s: s.peak_bytes / MiB), target,
                           median(samples[target], lambda s: s.peak_bytes / MiB),
                           "< 64 MiB", lambda value, _: value < 64)
        # What making the installed files durable costs: the same pipeline
        # with and without one file system sync.
        self.table.compare(what, "time to game start", "s", median(ours, lambda s: s.seconds),
                           durable, median(samples[durable], lambda s: s.seconds))
        self.table.single(what, "syncfs cost in the peer pipeline", "%.2f s" % (
            median(samples[durable], lambda s: s.seconds) -
            median(samples["curl + bsdtar"], lambda s: s.seconds)))
        self.table.single(what, "longest time the window answered nothing",
                          "%.0f ms" % median(ours, lambda s: s.extra["longest_handler_ms"]),
                          "<= 100 ms",
                          median(ours, lambda s: s.extra["longest_handler_ms"]) <= 100)
        for name in extractors:
            self.table.compare(what, "peak memory", "MiB",
                               median(ours, lambda s: s.peak_bytes / MiB), name,
                               median(samples[name], lambda s: s.peak_bytes / MiB),
                               *(("< 64 MiB", lambda value, _: value < 64)
                                 if name == target else ()))

    def no_change_start(self):
        manifest, manifest_url = self.publish_release()

        def other_program():
            """What another program writes to the same drive just before the
            start, and leaves for the system to write back."""
            chunk = os.urandom(MiB)
            with open(self.output("other-program.bin"), "wb") as out:
                for _ in range(OTHER_PROGRAM_MIB):
                    out.write(chunk)

        def launcher(before=lambda: None):
            def once():
                folder = self.game_folder("start", manifest_url, manifest, game=True)
                env = self.launcher_env()
                warm(self.program("Quorvin"))
                return self.run_game_start([os.path.join(folder, "Quorvin.exe")], folder, env,
                                           before=before)
            return once

        def peer():
            folder = self.game_folder("start", manifest_url, manifest, game=True)
            steps = ("curl -s --cacert %s -o config_tmp.txt %s && cmp -s config_tmp.txt config.txt"
                     " && { %s </dev/null >/dev/null 2>&1 & }" % (self.server.ca_file,
                                                                   manifest_url, GAME))
            return self.run_game_start(["sh", "-c", steps], folder, self.env)

        after = "launcher, after another program wrote %d MiB" % OTHER_PROGRAM_MIB
        samples = alternate(self.args.runs, {"launcher": launcher(), "curl + cmp": peer,
                                             after: launcher(other_program)})
        os.remove(os.path.join(self.work, "other-program.bin"))
        ours = median(samples["launcher"], lambda s: s.seconds)
        self.table.compare("start, nothing changed", "time to game start", "s", ours,
                           "curl + cmp", median(samples["curl + cmp"], lambda s: s.seconds))
        # A start that changes nothing waits for nothing that others wrote.
        self.table.compare("start, nothing changed, after another program wrote %d MiB" %
                           OTHER_PROGRAM_MIB, "time to game start", "s",
                           median(samples[after], lambda s: s.seconds), "the same start without",
                           ours, "<= 1.25 x the same start without", lambda _, r: r <= 1.25)

    def patch(self):
        with Xvfb() as x:
            self.display = x.display
            self.patch_update()

    def patch_update(self):
        """The next release over the installed one: the launcher patches it,
        updates it whole, and zsync makes the next package from the old one."""
        lines = self.signed_lines
        _, first_url = self.publish_release("bench-ranges.txt", lines=lines(inputs.RELEASE))
        following, following_url = self.publish_release(
            "bench-ranges.txt", inputs.NEXT_RELEASE, "2.1", lines(inputs.NEXT_RELEASE))
        # Without its directories, the next release is downloaded whole (its
        # digests checked, as for any signed release).
        whole, whole_url = self.publish_release(
            "bench-whole.txt", inputs.NEXT_RELEASE, "2.1",
            lines(inputs.NEXT_RELEASE, ("SHA256", "UNPACKED")))
        # The first release under another version: every file is in place.
        _, same_url = self.publish_release("bench-same.txt", inputs.RELEASE, "2.1",
                                           lines(inputs.RELEASE))
        old_package = os.path.join(self.data, inputs.RELEASE, "game.zip")
        new_package = os.path.join(self.data, inputs.NEXT_RELEASE, "game.zip")
        before, after = entries(old_package), entries(new_package)
        changed = [name for name in after if before.get(name) != after[name]]

        # The first release, installed once by the launcher: each run takes
        # a copy of hard links, whose files the launcher only ever replaces.
        installed = self.game_folder("patch-installed", first_url)
        self.run_game_start([os.path.join(installed, "Quorvin.exe")], installed,
                            self.launcher_env(), keep=True)

        def copy_of(manifest_url):
            folder = self.output("patch-run")
            subprocess.run(["cp", "-al", installed, folder], check=True)
            os.remove(os.path.join(folder, "testconfig.txt"))
            with open(os.path.join(folder, "testconfig.txt"), "w") as out:
                out.write(manifest_url)
            return folder

        def check(folder):
            expect(folder_size(os.path.join(folder, "Data")) ==
                   folder_size(os.path.join(self.data, inputs.NEXT_GAME, "Data")),
                   "every file of the next release installed")
            for name in changed:
                with open(os.path.join(folder, name), "rb") as a, \
                        open(os.path.join(self.data, inputs.NEXT_GAME, name), "rb") as b:
                    expect(a.read() == b.read(), "%s of the next release installed" % name)

        def launcher(manifest_url, stats=None):
            def once():
                folder = copy_of(manifest_url)
                env = self.launcher_env(**({"QUORVIN_PATCH_STATS": stats} if stats else {}))
                warm(self.program("Quorvin"), new_package)
                return self.with_bytes(lambda: self.run_game_start(
                    [os.path.join(folder, "Quorvin.exe")], folder, env, check))
            return once

        def zsync():
            out = self.output("zsync-game.zip")
            warm(old_package, new_package)
            url = self.server.url("/%s/game.zip.zsync" % os.path.basename(inputs.NEXT_RELEASE),
                                  "http")
            sample = self.with_bytes(lambda: measure(
                ["zsync", "-q", "-i", old_package, "-o", out, url], cwd=self.work))
            with open(out, "rb") as a, open(new_package, "rb") as b:
                expect(a.read() == b.read(), "zsync made the next package")
            os.remove(out)
            return sample

        samples = alternate(self.args.runs, {"launcher": launcher(following_url),
                                             "launcher, whole update": launcher(whole_url),
                                             "zsync": zsync})
        patched, whole_update = samples["launcher"], samples["launcher, whole update"]
        reference = changed_bytes(old_package, new_package)
        files = [name for name in after if not name.endswith("/")]
        what = "patch update: %d of %d files changed, %.0f MiB to fetch" % (
            len(changed), len(files), reference / MiB)

        def game_bytes(sample):
            return sample.extra["game package bytes"] / MiB

        self.table.compare(what, "bytes of the package over the wire", "MiB",
                           median(patched, game_bytes), "changed entries + directory",
                           reference / MiB, "<= 1.02", lambda _, r: r <= 1.02)
        self.table.compare(what, "bytes of the package over the wire", "MiB",
                           median(patched, game_bytes), "zsync", median(samples["zsync"],
                                                                        game_bytes),
                           "< zsync", lambda _, r: r < 1)
        self.table.compare(what, "bytes of the package over the wire", "MiB",
                           median(patched, game_bytes), "whole update",
                           median(whole_update, game_bytes))
        self.table.compare(what, "all bytes over the wire", "MiB",
                           median(patched, lambda s: s.extra["all bytes"] / MiB), "zsync",
                           median(samples["zsync"], lambda s: s.extra["all bytes"] / MiB))
        self.table.compare(what, "time to game start", "s", median(patched, lambda s: s.seconds),
                           "whole update", median(whole_update, lambda s: s.seconds),
                           "<= 0.05 x whole update", lambda _, r: r <= 0.05)
        self.table.compare(what, "time (zsync: the package alone, over HTTP)", "s",
                           median(patched, lambda s: s.seconds), "zsync",
                           median(samples["zsync"], lambda s: s.seconds), "< zsync",
                           lambda _, r: r < 1)
        self.table.compare(what, "peak memory", "MiB",
                           median(patched, lambda s: s.peak_bytes / MiB), "zsync",
                           median(samples["zsync"], lambda s: s.peak_bytes / MiB))

        # Deciding what changed where nothing did: a look at each file.
        stats = os.path.join(self.work, "patch-stats.txt")
        deciding = []
        for _ in range(self.args.runs):
            if os.path.exists(stats):
                os.remove(stats)
            folder = copy_of(same_url)
            self.run_game_start([os.path.join(folder, "Quorvin.exe")], folder,
                                self.launcher_env(QUORVIN_PATCH_STATS=stats))
            with open(stats) as report:
                figures = dict(line.split(" ", 1) for line in report.read().splitlines())
            game = dict(item.split("=") for item in figures["GAME_FILE"].split())
            expect(game["entries"] == "0", "nothing fetched where nothing changed")
            deciding.append(float(game["planned_ms"]))
        self.table.single("start after a release where nothing changed, %d files installed" %
                          len(files),
                          "deciding what changed (record and a look at each file)",
                          "%.1f ms" % statistics.median(deciding), "<= 50 ms",
                          statistics.median(deciding) <= 50)
        shutil.rmtree(installed)

    def repair(self):
        with Xvfb() as x:
            self.display = x.display
            self.verify_and_repair()

    def verify_and_repair(self):
        """The signed release installed, then started again and again with
        nothing changed: at each start the launcher looks at every installed
        file; with --repair it reads and hashes each. The peers hash the same
        files: sha256sum in one process, and one on each core."""
        _, url = self.publish_release("bench-ranges.txt", lines=self.signed_lines(inputs.RELEASE))
        folder = self.game_folder("repair", url)
        program = os.path.join(folder, "Quorvin.exe")
        self.run_game_start([program], folder, self.launcher_env(), keep=True)
        stats = os.path.join(self.work, "repair-stats.txt")

        def figures(*args):
            """The game package's line of the stats, and the run's Sample."""
            if os.path.exists(stats):
                os.remove(stats)
            sample = self.run_game_start([program, *args], folder,
                                         self.launcher_env(QUORVIN_PATCH_STATS=stats), keep=True)
            with open(stats) as report:
                lines = dict(line.split(" ", 1) for line in report.read().splitlines())
            return dict(item.split("=") for item in lines["GAME_FILE"].split()), sample

        names = [name for name in entries(os.path.join(self.data, inputs.RELEASE, "game.zip"))
                 if not name.endswith("/")]
        listing = os.path.join(self.work, "repair-files.txt")
        with open(listing, "w") as out:
            out.write("\0".join(names))
        size = sum(os.path.getsize(os.path.join(folder, name)) for name in names)

        def launcher():
            warm(*(os.path.join(folder, name) for name in names))
            full, sample = figures("--repair")
            expect(full["entries"] == "0" and int(full["read"]) == size,
                   "every file read, none fetched")
            return Sample(float(full["planned_ms"]) / 1000, sample.peak_bytes)

        def hashed_by(*xargs):
            def run():
                warm(*(os.path.join(folder, name) for name in names))
                return measure(["xargs", "-0", "-a", listing, *xargs, "sha256sum"], cwd=folder)
            return run

        # One file to a process: the large files would otherwise share one.
        samples = alternate(self.args.runs, {
            "launcher": launcher, "sha256sum": hashed_by(),
            "sha256sum on each core": hashed_by("-P", str(os.cpu_count()), "-n", "1")})
        checking = [float(figures()[0]["checked_ms"]) for _ in range(self.args.runs)]
        what = "%d files installed (%.2f GiB), nothing changed" % (len(names), size / GiB)
        self.table.single(what, "the check at every start (a look at each file)",
                          "%.1f ms" % statistics.median(checking), "<= 50 ms",
                          statistics.median(checking) <= 50)
        for peer in ("sha256sum", "sha256sum on each core"):
            self.table.compare(what, "full check (--repair): hashing rate", "MB/s",
                               median(samples["launcher"], lambda s: size / 1e6 / s.seconds),
                               peer, median(samples[peer], lambda s: size / 1e6 / s.seconds))
        shutil.rmtree(folder)

    def with_bytes(self, run):
        """run()'s Sample, with the bytes that nginx sent meanwhile: all of
        them, and the bodies of the game package's answers (its control file's
        for zsync too)."""
        before = len(self.server.answers())
        sample = run()
        answers = self.server.answers()[before:]
        sample.extra = {
            "all bytes": sum(sent for _, _, sent, _, _ in answers),
            "game package bytes": sum(body for path, _, _, body, _ in answers
                                      if path.endswith(("/game.zip", "/game.zip.zsync"))),
        }
        return sample

    def window(self):
        """The launcher downloads one 1 GiB file (the launcher-update item, which
        is not unpacked) while its window reports what it did."""
        source = os.path.join(self.data, inputs.DOWNLOAD)
        entries = self.release_entries("/window/config.txt")
        entries[-1] = ("LAUNCHUP_FILE", "2.0", "single.bin", "/" + os.path.basename(source))
        remote = self.manifest(entries, os.path.join(self.data, "serve", "window", "config.txt"))
        # The same but for the single file, which is thus fetched.
        entries[-1] = ("LAUNCHUP_FILE", "1.0") + entries[-1][2:]
        local = self.manifest(entries, os.path.join(self.work, "local-config.txt"))
        manifest_url = self.server.url("/window/config.txt", "https")

        with Xvfb() as x:
            self.display = x.display

            def check(folder):
                with open(remote, "rb") as a, open(os.path.join(folder, "config.txt"), "rb") as b:
                    expect(a.read() == b.read(), "the manifest replaced")
                expect(os.path.getsize(os.path.join(folder, "single.bin")) == GiB,
                       "the whole file downloaded")

            def launcher():
                folder = self.game_folder("window", manifest_url, local, game=True)
                stats = os.path.join(self.work, "window-stats.txt")
                if os.path.exists(stats):
                    os.remove(stats)
                env = self.launcher_env(QUORVIN_WINDOW_STATS=stats)
                warm(source, self.program("Quorvin"))
                sample = self.run_game_start([os.path.join(folder, "Quorvin.exe")], folder, env,
                                             check)
                sample.extra = window_stats(stats)
                return sample

            samples = alternate(self.args.runs, {"launcher": launcher})["launcher"]
        rate = median(samples, lambda s: s.extra["paints"] / (s.extra["span_ms"] / 1000))
        gap = median(samples, lambda s: s.extra["longest_gap_ms"])
        waiting = max(s.extra["max_waiting"] for s in samples)
        what = "window during a 1 GiB download"
        self.table.single(what, "repaints per second", "%.1f" % rate, ">= 20", rate >= 20)
        self.table.single(what, "longest time without a repaint", "%.0f ms" % gap)
        self.table.single(what, "most messages waiting (all runs)", "%d" % waiting,
                          "bounded (<= %d)" % QUEUE_BOUND, waiting <= QUEUE_BOUND)
        self.table.single(what, "download and handling span", "%.2f s" % median(
            samples, lambda s: s.extra["span_ms"] / 1000))

    # 7. Releases.

    def release(self):
        """quorvin-pack release of the game beside Info-ZIP zip and 7-Zip, and
        with --previous after 1 % of the files changed."""
        game = os.path.join(self.data, inputs.GAME)
        # The next game but for its large pack, which stays as it was: 1 % of
        # the files changed. Hard links keep the others' times and modes.
        changed = self.output("release-next-game")
        subprocess.run(["cp", "-al", os.path.join(self.data, inputs.NEXT_GAME), changed],
                       check=True)
        large = os.path.join("Data", "packs", "pack%d.dat" % (len(inputs.GAME_PACKS) - 1))
        os.remove(os.path.join(changed, large))
        os.link(os.path.join(game, large), os.path.join(changed, large))
        samples, previous, expected = self.releases(
            "release", os.path.join(self.data, "launcher"), game, changed, GiB)
        files, size = folder_size(game)
        self.compare_releases("release of the game: %d files, %.2f GiB" % (files, size / GiB),
                              samples, {"zip -r": 0.55, "7-Zip": 0.8})
        before = entries(os.path.join(previous, "game.zip"))
        after = entries(os.path.join(expected, "game.zip"))
        what = "release with --previous, %d files changed" % sum(
            1 for name in after if not name.endswith("/") and before.get(name) != after[name])
        self.compare_previous(what, samples, 0.05)
        for folder in (changed, previous, expected):
            shutil.rmtree(folder)

    def releases(self, name, launcher, game, changed, least_size, copy=False):
        """quorvin-pack release of `game` beside zip -r and 7-Zip, and with
        --previous of `changed` after a release of `game`, by turns, each
        from a warm cache and checked (a package of `least_size` bytes at
        least; --previous, the files of a release from scratch); with
        `copy`, cp of that package too, the least that writing it costs.
        The samples, and the folders of the releases of `game` and
        `changed` from scratch."""
        pack = self.program("tools", "quorvin-pack")

        def release_of(tree, out, *extra):
            return [pack, "release", "--launcher", launcher, "--game", tree, "--version", "2.0",
                    "--out", out, *extra]

        previous = self.output(name + "-previous")
        subprocess.run(release_of(game, previous), check=True, stdout=subprocess.DEVNULL)
        expected = self.output(name + "-expected")
        subprocess.run(release_of(changed, expected), check=True, stdout=subprocess.DEVNULL)
        expected_files = files_of(os.path.join(expected, "game.zip"))

        def once(argv, tree, check, cwd=None):
            def run():
                out = self.output(name + "-out")
                os.makedirs(out)
                warm(tree)
                sample = measure(argv(out), cwd=cwd)
                check(out)
                shutil.rmtree(out)
                return sample
            return run

        def packed(out):
            expect(os.path.getsize(os.path.join(out, "game.zip")) > least_size, "the game packed")

        def packed_as_expected(out):
            expect(files_of(os.path.join(out, "game.zip")) == expected_files,
                   "--previous gives the files of a release from scratch")

        def archived(out):
            expect(zipfile.is_zipfile(os.path.join(out, "game.zip")), "the game archived")

        contenders = {
            "quorvin-pack": once(lambda out: release_of(game, out), game, packed),
            "zip -r": once(lambda out: ["zip", "-q", "-r", "-6", "-X",
                                        os.path.join(out, "game.zip"), "."], game, archived,
                           cwd=game),
            "7-Zip": once(lambda out: ["7zz", "a", "-bd", "-bso0", "-tzip", "-mmt=on", "-mx=5",
                                       os.path.join(out, "game.zip"), "."], game, archived,
                          cwd=game),
            "quorvin-pack --previous": once(
                lambda out: release_of(changed, out, "--previous", previous), changed,
                packed_as_expected),
        }
        if copy:
            contenders["cp of the package"] = once(
                lambda out: ["cp", os.path.join(expected, "game.zip"), out], expected, archived)
        return alternate(self.args.runs, contenders), previous, expected

    def compare_releases(self, what, samples, targets):
        """quorvin-pack's release beside each peer of `targets` (peer -> the
        most of its time that the release may take): time and memory."""
        ours = samples["quorvin-pack"]
        for peer, least in targets.items():
            self.table.compare(what, "time", "s", median(ours, lambda s: s.seconds), peer,
                               median(samples[peer], lambda s: s.seconds),
                               "<= %s x %s" % (least, peer), lambda _, r, least=least: r <= least)
        for peer in targets:
            self.table.compare(what, "peak memory", "MiB",
                               median(ours, lambda s: s.peak_bytes / MiB), peer,
                               median(samples[peer], lambda s: s.peak_bytes / MiB),
                               "< 256 MiB", lambda mib, _: mib < 256)

    def compare_previous(self, what, samples, most):
        """The release with --previous beside the whole release: time (at
        most `most` of it) and memory."""
        again, ours = samples["quorvin-pack --previous"], samples["quorvin-pack"]
        self.table.compare(what, "time", "s", median(again, lambda s: s.seconds),
                           "whole release", median(ours, lambda s: s.seconds),
                           "<= %s x whole release" % most, lambda _, r: r <= most)
        if "cp of the package" in samples:
            self.table.compare(what, "time", "s", median(again, lambda s: s.seconds),
                               "cp of the package", median(samples["cp of the package"],
                                                           lambda s: s.seconds))
        self.table.compare(what, "peak memory", "MiB", median(again, lambda s: s.peak_bytes / MiB),
                           "whole release", median(ours, lambda s: s.peak_bytes / MiB),
                           "< 256 MiB", lambda mib, _: mib < 256)

    # 8. Large files in chunks.

    def chunks(self):
        """The release of a game of two large packs, whose files quorvin-pack
        cuts into chunks, beside zip -r and 7-Zip; its chunked entry beside
        zip -6 of the same file; and the release with --previous after a
        mebibyte in the middle of one pack changed."""
        folder = inputs.ensure_chunks(self.data)
        game = os.path.join(folder, inputs.GAME)
        samples, previous, expected = self.releases(
            "chunks", os.path.join(folder, "launcher"), game,
            os.path.join(folder, inputs.NEXT_GAME), 256 * MiB, copy=True)

        # The chunked entry beside Info-ZIP's of the same file.
        name = inputs.chunks_pack(0)
        zipped = self.output("chunks-zip-6.zip")
        subprocess.run(["zip", "-q", "-6", "-X", zipped, name], cwd=game, check=True)
        ours = entries(os.path.join(previous, "game.zip"))[name.replace(os.sep, "/")][1]
        theirs = entries(zipped)[name.replace(os.sep, "/")][1]
        size = os.path.getsize(os.path.join(game, name))
        what = "chunked entry of a %d MiB pack (noise and text-like rows)" % (size // MiB)
        self.table.compare(what, "compressed size", "MiB", ours / MiB, "zip -6", theirs / MiB,
                           "<= 1.005 x zip -6", lambda _, r: r <= 1.005)
        os.remove(zipped)

        # How fast the chunker cuts, and what the chunks cost deflate.
        report = subprocess.run([self.program("bench", "bench_chunks"),
                                 os.path.join(game, name)], check=True, capture_output=True,
                                text=True).stdout
        rate = float(report.split("cut at ")[1].split(" MB/s")[0])
        cost = report.split(" whole: ")[1].split(" %")[0]
        self.table.single(what, "chunker, one core", "%.0f MB/s" % rate)
        self.table.single(what, "chunks' cost beside one deflate stream", "%s %%" % cost)

        files, size = folder_size(game)
        self.compare_releases(
            "release of a game of two 352 MiB packs: %d files, %.2f GiB" % (files, size / GiB),
            samples, {"zip -r": 0.3, "7-Zip": 0.5})
        self.compare_previous("release with --previous, %d MiB changed inside a 352 MiB pack" % (
            inputs.CHUNKS_CHANGED // MiB), samples, 0.1)
        for out in (previous, expected):
            shutil.rmtree(out)

    # 9. A change inside a large file, as a player pays for it.

    def chunkpatch(self):
        with Xvfb() as x:
            self.display = x.display
            self.chunked_patches()

    def chunked_patches(self):
        """The launcher installs a release of one 96 MiB pack; then, for
        each of three changes inside that pack, it patches the install to
        the next release, beside zsync, casync and zchunk making the new
        pack from the old one over plain HTTP from the same nginx."""
        folder = os.path.join(self.data, inputs.CHUNKPATCH)
        old_pack = os.path.join(folder, inputs.GAME, inputs.CHUNKPATCH_PACK)
        old_zck = os.path.join(folder, "world.pak.zck")
        lines = self.signed_lines
        _, first_url = self.publish_release("bench-ranges.txt", inputs.CHUNKPATCH_RELEASE,
                                            lines=lines(inputs.CHUNKPATCH_RELEASE))
        installed = self.game_folder("chunkpatch-installed", first_url)
        self.run_game_start([os.path.join(installed, "Quorvin.exe")], installed,
                            self.launcher_env(), keep=True)
        for change, what, _, _ in inputs.CHUNKPATCH_CHANGES:
            release = inputs.chunkpatch_release(change)
            new_pack = os.path.join(self.data, release, "world.pak")
            _, url = self.publish_release("bench-ranges.txt", release, "2.1", lines(release))
            samples = alternate(self.args.runs, self.chunk_patchers(
                installed, url, release, old_pack, old_zck, new_pack))
            self.chunk_patch_rows("change inside a 96 MiB pack: " + what, samples)
        shutil.rmtree(installed)

    def chunk_patchers(self, installed, manifest_url, release, old_pack, old_zck, new_pack):
        """name -> run giving a Sample with the bytes nginx sent for it."""
        base = self.server.url("/" + os.path.basename(release), "http")
        with open(new_pack, "rb") as source:
            expected = source.read()

        def made(path):
            with open(path, "rb") as made_file:
                expect(made_file.read() == expected, "the new pack made")

        def launcher():
            run = self.output("chunkpatch-run")
            subprocess.run(["cp", "-al", installed, run], check=True)
            os.remove(os.path.join(run, "testconfig.txt"))
            with open(os.path.join(run, "testconfig.txt"), "w") as out:
                out.write(manifest_url)
            warm(self.program("Quorvin"), os.path.join(run, inputs.CHUNKPATCH_PACK))
            return self.wire_bytes(lambda: self.run_game_start(
                [os.path.join(run, "Quorvin.exe")], run, self.launcher_env(),
                lambda done: made(os.path.join(done, inputs.CHUNKPATCH_PACK))),
                lambda path: path.endswith("/game.zip"))

        def peer(argv, out):
            def run():
                made_in = self.output("chunkpatch-peer")
                os.makedirs(made_in)
                warm(old_pack, old_zck)
                sample = self.wire_bytes(lambda: measure(argv(made_in), cwd=made_in))
                made(os.path.join(made_in, out))
                shutil.rmtree(made_in)
                return sample
            return run

        return {
            "launcher": launcher,
            "zsync": peer(lambda _: ["zsync", "-q", "-i", old_pack, "-o", "world.pak",
                                     base + "/world.pak.zsync"], "world.pak"),
            "casync": peer(lambda _: ["casync", "extract", "--store=" + base + "/world.castr",
                                      "--seed=" + old_pack, base + "/world.caibx",
                                      "world.pak"], "world.pak"),
            # zckdl makes the zchunk file; unzck then gives the pack itself.
            "zchunk": peer(lambda _: ["sh", "-c", 'zckdl -q -s "$1" "$2" && unzck world.pak.zck',
                                      "zchunk", old_zck, base + "/world.pak.zck"], "world.pak"),
        }

    def wire_bytes(self, run, counted=lambda path: True):
        """run()'s Sample, with the bytes (headers included) that nginx sent
        meanwhile for the paths that `counted` takes."""
        before = len(self.server.answers())
        sample = run()
        answers = self.server.answers()[before:]
        sample.extra = {"bytes": sum(sent for path, _, sent, _, _ in answers if counted(path)),
                        "all bytes": sum(sent for _, _, sent, _, _ in answers)}
        return sample

    def chunk_patch_rows(self, what, samples):
        ours = samples["launcher"]

        def wire(sample):
            return sample.extra["bytes"] / 1024

        for peer in ("zsync", "casync", "zchunk"):
            target = ("<= casync", lambda _, r: r <= 1) if peer == "casync" else (None, None)
            self.table.compare(what, "bytes of the package over the wire (headers included)",
                               "KiB", median(ours, wire), peer, median(samples[peer], wire),
                               *target)
        self.table.single(what, "all bytes over the wire (manifest and the other packages too)",
                          "%.1f KiB" % median(ours, lambda s: s.extra["all bytes"] / 1024))
        for peer in ("zsync", "casync", "zchunk"):
            target = ("<= zsync", lambda _, r: r <= 1) if peer == "zsync" else (None, None)
            self.table.compare(what, "time (launcher: to game start)", "s",
                               median(ours, lambda s: s.seconds), peer,
                               median(samples[peer], lambda s: s.seconds), *target)

    # 10. Over an emulated link.

    def link(self):
        import link_bench
        link_bench.LinkBenchmark(self).run()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, help="the build folder")
    parser.add_argument("--data", help="where the inputs are kept (default: BUILD/data)")
    parser.add_argument("--runs", type=int, default=5, help="runs of each contender (>= 5)")
    parser.add_argument("--link-runs", type=int, default=3,
                        help="runs of each first install and patch over the emulated link "
                        "(some 15 s each there; default 3)")
    parser.add_argument("--windows", help="the Windows build folder: its download worker and "
                        "extractor join the download and extract benchmarks under Wine")
    parser.add_argument("--only", default=",".join(BENCHMARKS),
                        help="comma-separated: " + ", ".join(BENCHMARKS))
    args = parser.parse_args()
    args.only = args.only.split(",")
    if args.runs < 5 or not set(args.only) <= set(BENCHMARKS):
        parser.error("at least 5 runs, and only benchmarks from: " + ", ".join(BENCHMARKS))
    args.data = args.data or os.path.join(args.build, "data")
    if "link" in args.only and os.geteuid() == 0:
        # In namespaces of its own, nothing that the link benchmark starts
        # outlives it, and other programs' games do not hold up its own.
        link.isolate()
    # Ended from outside, the benchmark still stops its servers on the way out.
    for ending in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(ending, lambda number, frame: sys.exit(128 + number))
    Bench(args).run()


if __name__ == "__main__":
    main()
