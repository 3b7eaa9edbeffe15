"""The launcher over an emulated link (bench/link.py) of a 100 ms round trip
and 200 Mbit/s, without loss and with 0.5 % of the packets lost each way.
The server's side runs two hosts: nginx, which serves ranges (several in one
request too), and nginx with `max_ranges 1`, a host that serves single
ranges only (it answers a request for several with the whole file, 200). The
game is the smaller one of inputs.ensure_link, about 300 MB packaged, and
its next release changes 1 % of its files. The launcher (under Xvfb, with
the release's signed manifest, its directories too) and its peers run in
the client's namespace.

  - first install: the launcher until the game starts, vs curl (one
    connection) and aria2c -x8 -s8 (eight connections, a single range each)
    downloading the whole package; a host of single ranges serves the peers'
    requests as nginx does, so they are measured against nginx alone;
  - patch: the next release over the installed one; the bytes that nginx
    sent for the packages ($bytes_sent, headers included) over their changed
    entries and directories, and the time less what those bytes take at the
    link's rate, in round trips of the link;
  - unchanged start: the launcher when nothing changed, vs curl fetching
    the manifest alone.

First installs and patches run --link-runs times (each takes some 15 s),
starts as often as the other benchmarks' contenders (--runs).

The link's own figures come first: the round trip that ping measures on the
idle link, and curl's rate for the whole package.
"""

import os
import shutil
import subprocess

import inputs
from bench import alternate, changed_bytes, entries, expect, folder_size, median, measure, warm
from inputs import MiB
from link import SERVER_ADDRESS, Link
from nginx import Nginx
from support import Xvfb
from transfer_server import make_authority

RTT_MS = 100
RATE = 200_000_000 // 8  # bytes a second
CONDITIONS = (("no loss", 0.0), ("0.5 % loss", 0.5))
NGINX, SINGLE = "nginx", "single ranges"
# Fixed ports: the namespace is the link's own, and the manifests that an
# installed game keeps name them in the next condition too.
PORTS = {NGINX: (80, 443), SINGLE: (8080, 8443)}
PACKAGES = ("launcher.zip", "game.zip")


def contender(host):
    """The name of the launcher's samples from `host`."""
    return "launcher" if host == NGINX else "launcher, " + host


class LinkBenchmark:
    def __init__(self, bench):
        self.bench = bench
        self.table = bench.table
        self.runs = bench.args.link_runs
        # One installed game for each host, made by the first install.
        self.installed = {}

    def run(self):
        if os.geteuid() != 0:
            print("bench: link needs root (network namespaces); skipped", flush=True)
            return
        self.data = inputs.ensure_link(self.bench.data, self.bench.program("tools", "quorvin-pack"),
                                       self.bench.program("tests", "idle_program"))
        self.release = os.path.join(self.data, inputs.RELEASE)
        self.next_release = os.path.join(self.data, inputs.NEXT_RELEASE)
        self.package = os.path.join(self.release, "game.zip")
        self.work = self.bench.output("link")
        os.makedirs(self.work)
        self.authority = make_authority(self.work)
        with Xvfb() as x:
            self.bench.display = x.display
            for condition, loss in CONDITIONS:
                print("bench:  link, %s" % condition, flush=True)
                with Link(RTT_MS, RATE, loss) as link:
                    self.link = link
                    with self.host(NGINX, "") as nginx, \
                            self.host(SINGLE, "max_ranges 1;") as single:
                        self.hosts = {NGINX: nginx, SINGLE: single}
                        self.measure_condition(condition)
        shutil.rmtree(self.work)

    def host(self, name, options):
        return Nginx(os.path.join(self.data, "serve"), self.authority, SERVER_ADDRESS,
                     PORTS[name], self.link.server([]), options, self.link.folder)

    def measure_condition(self, condition):
        self.ca = self.hosts[NGINX].ca_file
        self.env = dict(self.bench.env, SSL_CERT_FILE=self.ca)
        self.first, self.following = {}, {}
        for name, server in self.hosts.items():
            self.first[name] = self.publish(server, name, self.release, "2.0")
            self.following[name] = self.publish(server, name, self.next_release, "2.1")
        rtt_ms = self.link.round_trip_ms()
        what = "link %d ms, %d Mbit/s, %s (server's TCP: %s)" % (
            RTT_MS, RATE * 8 // 1_000_000, condition, self.link.congestion_control)
        self.table.single(what, "round trip (ping, idle link)", "%.1f ms" % rtt_ms)
        self.check_hosts()
        installs = self.first_installs()
        self.table.single(what, "download rate (curl, the whole package)", "%.1f Mbit/s" % (
            median(installs["curl"], lambda s: os.path.getsize(self.package) * 8 / 1e6 /
                   s.seconds)))
        self.report_installs(what, installs)
        self.report_patches(what, self.patches(), rtt_ms)
        self.report_starts(what, self.unchanged_starts())

    def publish(self, server, name, release, version):
        """The release's manifest for `server`, with its signed lines, beside
        the release's files; returns its file and URL."""
        path = "/%s/link-%s.txt" % (os.path.basename(release), name.replace(" ", "-"))
        stored = self.bench.manifest(self.bench.release_entries(path, release, version),
                                     os.path.join(self.data, "serve", path.lstrip("/")),
                                     self.bench.signed_lines(release), server)
        return stored, server.url(path, "https")

    def check_hosts(self):
        """Each host answers a request for two ranges as it should: nginx with
        both, the host of single ranges with the whole file."""
        path = "/%s/launcher.zip" % os.path.basename(self.release)
        for name, status in ((NGINX, "206"), (SINGLE, "200")):
            answer = subprocess.run(self.link.client(
                ["curl", "-s", "--cacert", self.ca, "-r", "0-9,20-29", "-o", "/dev/null",
                 "-w", "%{http_code}", self.hosts[name].url(path, "https")]),
                capture_output=True, text=True).stdout
            expect(answer == status, "%s answers two ranges with %s, not %s" % (name, status,
                                                                                answer))

    def launcher(self, folder):
        """Measures the launcher in `folder` on the client's side until the
        game starts; the folder stays."""
        warm(self.bench.program("Quorvin"), self.package,
             os.path.join(self.next_release, "game.zip"))
        return self.bench.run_game_start(self.link.client([os.path.join(folder, "Quorvin.exe")]),
                                         folder, self.bench.launcher_env(SSL_CERT_FILE=self.ca),
                                         keep=True)

    def copy_of_installed(self, name, manifest_url):
        folder = self.bench.output("link-run")
        subprocess.run(["cp", "-al", self.installed[name], folder], check=True)
        os.remove(os.path.join(folder, "testconfig.txt"))
        with open(os.path.join(folder, "testconfig.txt"), "w") as out:
            out.write(manifest_url)
        return folder

    def with_bytes(self, name, run):
        """run()'s Sample, with the bytes (headers included) that the host
        `name` sent for the packages meanwhile."""
        server = self.hosts[name]
        before = len(server.answers())
        sample = run()
        sample.extra["package bytes"] = sum(sent for path, _, sent, _, _ in
                                            server.answers()[before:]
                                            if path.endswith(PACKAGES))
        return sample

    # First installs.

    def first_installs(self):
        size = os.path.getsize(self.package)
        game = folder_size(os.path.join(self.data, inputs.GAME, "Data"))
        out = os.path.join(self.work, "game.zip")

        def launcher(name):
            def once():
                manifest, url = self.first[name]
                folder = self.bench.game_folder("link-install", url)
                sample = self.launcher(folder)
                expect(folder_size(os.path.join(folder, "Data")) == game,
                       "every game file installed")
                with open(manifest, "rb") as a, open(os.path.join(folder, "config.txt"),
                                                     "rb") as b:
                    expect(a.read() == b.read(), "the manifest replaced")
                if name in self.installed:
                    shutil.rmtree(folder)
                else:
                    self.installed[name] = os.path.join(self.work, "installed-" +
                                                        name.replace(" ", "-"))
                    os.rename(folder, self.installed[name])
                return sample
            return once

        def peer(argv):
            def once():
                warm(self.package)
                sample = measure(self.link.client(argv), cwd=self.work, env=self.env)
                expect(os.path.getsize(out) == size, "the whole package downloaded")
                os.remove(out)
                return sample
            return once

        url = self.hosts[NGINX].url("/%s/game.zip" % os.path.basename(self.release), "https")
        return alternate(self.runs, {
            contender(NGINX): launcher(NGINX),
            contender(SINGLE): launcher(SINGLE),
            "curl": peer(["curl", "-s", "--cacert", self.ca, "-o", out, url]),
            "aria2c -x8": peer(["aria2c", "-q", "-x8", "-s8", "--ca-certificate=" + self.ca,
                                "--allow-overwrite=true", "--auto-file-renaming=false",
                                "-d", self.work, "-o", "game.zip", url]),
        })

    def report_installs(self, what, samples):
        files = sum(1 for name in entries(self.package) if not name.endswith("/"))
        for name in (NGINX, SINGLE):
            ours = samples[contender(name)]
            row = "first install, %.0f MB package (%d files), from %s" % (
                os.path.getsize(self.package) / 1e6, files, name)
            self.table.compare(what, row, "s", median(ours, lambda s: s.seconds), "aria2c -x8",
                               median(samples["aria2c -x8"], lambda s: s.seconds),
                               "<= 1.0 x aria2c -x8", lambda _, r: r <= 1.0)
            self.table.compare(what, row, "s", median(ours, lambda s: s.seconds), "curl",
                               median(samples["curl"], lambda s: s.seconds))

    # Patches.

    def patches(self):
        following = os.path.join(self.data, inputs.NEXT_GAME)
        changed = self.changed_names("game.zip")

        def check(folder):
            expect(folder_size(os.path.join(folder, "Data")) ==
                   folder_size(os.path.join(following, "Data")),
                   "every file of the next release installed")
            for name in changed:
                with open(os.path.join(folder, name), "rb") as a, \
                        open(os.path.join(following, name), "rb") as b:
                    expect(a.read() == b.read(), "%s of the next release installed" % name)

        def launcher(name):
            def once():
                folder = self.copy_of_installed(name, self.following[name][1])
                sample = self.with_bytes(name, lambda: self.launcher(folder))
                check(folder)
                shutil.rmtree(folder)
                return sample
            return once

        return alternate(self.runs, {contender(NGINX): launcher(NGINX),
                                     contender(SINGLE): launcher(SINGLE)})

    def changed_names(self, package):
        before = entries(os.path.join(self.release, package))
        after = entries(os.path.join(self.next_release, package))
        return [name for name in after if before.get(name) != after[name]]

    def report_patches(self, what, samples, rtt_ms):
        # What a patch must fetch at least: each package's changed entries
        # and its directory.
        least = sum(changed_bytes(os.path.join(self.release, package),
                                  os.path.join(self.next_release, package))
                    for package in PACKAGES)
        changed = [name for name in self.changed_names("game.zip") if not name.endswith("/")]
        for name in (NGINX, SINGLE):
            ours = samples[contender(name)]
            row = "patch, %d files changed, from %s" % (len(changed), name)
            sent = median(ours, lambda s: s.extra["package bytes"])
            self.table.compare(what, row + ": bytes of the packages sent", "MiB", sent / MiB,
                               "changed entries + directories", least / MiB, "<= 1.02",
                               lambda _, r: r <= 1.02)
            seconds = median(ours, lambda s: s.seconds)
            beyond = (seconds - sent / RATE) / (rtt_ms / 1000)
            self.table.single(what, row + ": time less transfer, in round trips",
                              "%.1f (%.2f s, %.2f s to transfer)" % (beyond, seconds, sent / RATE),
                              "<= 6", beyond <= 6)

    # Starts when nothing changed.

    def unchanged_starts(self):
        def launcher(name):
            def once():
                folder = self.copy_of_installed(name, self.first[name][1])
                sample = self.launcher(folder)
                shutil.rmtree(folder)
                return sample
            return once

        out = os.path.join(self.work, "config_tmp.txt")

        def manifest():
            sample = measure(self.link.client(["curl", "-s", "--cacert", self.ca, "-o", out,
                                               self.first[NGINX][1]]), cwd=self.work)
            os.remove(out)
            return sample

        # Starts take a second: they run as often as the other benchmarks'
        # contenders, as one lost packet costs one of them a retransmission.
        return alternate(max(self.runs, self.bench.args.runs), {
            contender(NGINX): launcher(NGINX), contender(SINGLE): launcher(SINGLE),
            "curl, the manifest": manifest})

    def report_starts(self, what, samples):
        peer = median(samples["curl, the manifest"], lambda s: s.seconds)
        for name in (NGINX, SINGLE):
            ours = samples[contender(name)]
            self.table.compare(what, "start, nothing changed, from %s: time to game start" % name,
                               "s", median(ours, lambda s: s.seconds), "curl, the manifest",
                               peer, "<= 1.1 x curl", lambda _, r: r <= 1.1)
