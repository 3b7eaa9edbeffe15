#!/usr/bin/env python3
"""An emulated link for benchmarks: two network namespaces, a server's and a
client's, joined by VDE's wirefilter, which delays, limits and drops the
packets between them (this kernel has no netem).

    server namespace                                 client namespace
    tap "link0" -- vde_switch --hub  ~~ wirefilter ~~ tap "link0"

vde_switch makes the server's tap and a socket in a temporary folder;
wirefilter, in the client's namespace, makes the client's tap and joins it to
that socket, delaying each direction by half the round trip, at most `rate`
bytes a second with a queue of one bandwidth-delay product (what does not fit
is dropped, as at a router), and losing the given share of the packets each
way. Each of the two starts its namespace and holds it; both take their
standard input from a pipe of this process and end when it ends. The
programs that use a link run in a process namespace of their own
(isolate()), so that nothing they started outlives them, however they end.

Alone, it sets up the link, runs a command in the client's namespace and
tears everything down, also when interrupted; with --serve, nginx serves a
folder in the server's namespace over HTTP and HTTPS with a throwaway
certificate authority:

    bench/link.py [--rtt-ms 100] [--mbit 200] [--loss 0.5] [--serve FOLDER] \\
        -- COMMAND [ARGS...]

The command sees LINK_SERVER (the server's address) and, with --serve,
LINK_HTTP and LINK_HTTPS (its URLs) and SSL_CERT_FILE and CURL_CA_BUNDLE
(the authority). It needs root.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nginx import Nginx  # noqa: E402

SERVER_ADDRESS, CLIENT_ADDRESS = "10.199.0.1", "10.199.0.2"
_PREFIX_LENGTH = 30
_TAP = "link0"
_PING = re.compile(r"= [\d.]+/([\d.]+)/")
_ISOLATED = "QUORVIN_LINK_ISOLATED"


def isolate():
    """Runs this program again in a process and mount namespace of its own,
    unless it runs in one already: when it ends, however it ends, every
    process it started ends with it, and so do the network namespaces and
    their interfaces; and it sees no other program's processes (the launcher
    starts no game while a game of that name runs anywhere it can see)."""
    if os.environ.get(_ISOLATED):
        return
    os.environ[_ISOLATED] = "1"
    sys.stdout.flush()
    os.execvp("unshare", ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child=SIGTERM",
                          sys.executable, *sys.argv])


class Link:
    """`with Link(rtt_ms=100, rate=25e6, loss=0.5) as link:` runs commands in
    link.client(argv) and link.server(argv); rate in bytes a second, loss in
    percent of the packets of each direction. Each namespace lives as long
    as the processes in it: vde_switch holds the server's, wirefilter the
    client's, and nothing names them in the file system."""

    def __init__(self, rtt_ms=100, rate=25_000_000, loss=0.0):
        self.rtt_ms, self.rate, self.loss = rtt_ms, int(rate), loss
        self.processes = []

    def __enter__(self):
        self.folder = tempfile.mkdtemp(prefix="quorvin-link-")
        try:
            self._start()
        except BaseException:
            self.__exit__()
            raise
        return self

    def _start(self):
        switch = os.path.join(self.folder, "switch")
        self.server_pid = self._run("switch", ["unshare", "--net", "vde_switch", "--hub",
                                               "--tap", _TAP, "--sock", switch])
        self._wait(lambda: os.path.exists(os.path.join(switch, "ctl")) and self._has_tap(
            self.server), "vde_switch")
        self.client_pid = self._run("wirefilter", [
            "unshare", "--net", "wirefilter", "-v", "%s:tap://%s" % (switch, _TAP),
            *self.wire_options()])
        self._wait(lambda: self._has_tap(self.client), "wirefilter")
        for side, address in ((self.server, SERVER_ADDRESS), (self.client, CLIENT_ADDRESS)):
            for command in (["link", "set", "lo", "up"],
                            ["addr", "add", "%s/%d" % (address, _PREFIX_LENGTH), "dev", _TAP],
                            ["link", "set", _TAP, "up"]):
                subprocess.run(side(["ip", *command]), check=True, stdin=subprocess.DEVNULL,
                               capture_output=True)
        # The first answer also waits for both sides' neighbour discovery.
        self._wait(lambda: subprocess.run(
            self.client(["ping", "-c", "1", "-W", "1", SERVER_ADDRESS]),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0, "the link")
        self.congestion_control = self._set_congestion_control()

    def wire_options(self):
        """wirefilter's options: half the round trip each way, the rate, a
        queue of what the rate sends in one round trip, and the loss."""
        options = ["-d", "%g" % (self.rtt_ms / 2), "-b", str(self.rate),
                   "-c", str(self.rate * self.rtt_ms // 1000)]
        return options + (["-l", "%g" % self.loss] if self.loss else [])

    def _set_congestion_control(self):
        """The server's TCP congestion control: BBR where the machine allows
        it in a namespace, else the machine's default (loss-based ones send
        little over a lossy link of this round trip). Returns its name."""
        subprocess.run(self.server(["sysctl", "-q", "-w", "net.ipv4.tcp_congestion_control=bbr"]),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return subprocess.run(self.server(["sysctl", "-n", "net.ipv4.tcp_congestion_control"]),
                              capture_output=True, text=True).stdout.strip()

    def _run(self, what, argv):
        """Starts argv with its standard input from a pipe of this process,
        and returns its process id."""
        with open(os.path.join(self.folder, what + ".log"), "w") as log:
            process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=log,
                                       stderr=subprocess.STDOUT)
        self.processes.append(process)
        return process.pid

    def _has_tap(self, side):
        return _TAP in subprocess.run(side(["ip", "-o", "link", "show"]), capture_output=True,
                                      text=True).stdout

    def _wait(self, condition, what):
        deadline = time.monotonic() + 10
        while not condition():
            ended = [p for p in self.processes if p.poll() is not None]
            if ended or time.monotonic() > deadline:
                logs = "".join(open(os.path.join(self.folder, name)).read()
                               for name in sorted(os.listdir(self.folder))
                               if name.endswith(".log"))
                raise RuntimeError("%s did not come up: %s" % (what, logs.strip()))
            time.sleep(0.05)

    def __exit__(self, *exc):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.stdin.close()
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)

    def client(self, argv):
        """argv, run in the client's namespace."""
        return ["nsenter", "--net=/proc/%d/ns/net" % self.client_pid, *argv]

    def server(self, argv):
        return ["nsenter", "--net=/proc/%d/ns/net" % self.server_pid, *argv]

    def round_trip_ms(self, count=10):
        """The mean round trip of `count` pings from the client, idle link."""
        out = subprocess.run(self.client(["ping", "-q", "-c", str(count), "-i", "0.2",
                                          SERVER_ADDRESS]),
                             check=True, capture_output=True, text=True).stdout
        return float(_PING.search(out).group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rtt-ms", type=float, default=100, help="round trip (100 ms)")
    parser.add_argument("--mbit", type=float, default=200, help="rate, Mbit/s (200)")
    parser.add_argument("--loss", type=float, default=0, help="loss each way, percent (0)")
    parser.add_argument("--serve", help="a folder that nginx serves from the server's side")
    parser.add_argument("command", nargs=argparse.REMAINDER, help="what runs on the client")
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("a command to run on the client's side")
    if os.geteuid() != 0:
        parser.error("network namespaces need root")
    isolate()
    for ending in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(ending, lambda number, frame: sys.exit(128 + number))
    with Link(args.rtt_ms, args.mbit * 1e6 / 8, args.loss) as link:
        env = dict(os.environ, LINK_SERVER=SERVER_ADDRESS)
        print("link: round trip %.1f ms, server's TCP %s" % (link.round_trip_ms(5),
                                                              link.congestion_control),
              file=sys.stderr, flush=True)
        if not args.serve:
            return subprocess.run(link.client(command), env=env).returncode
        with Nginx(args.serve, address=SERVER_ADDRESS, ports=(80, 443), prefix=link.server([]),
                   folder=link.folder) as server:
            env.update(LINK_HTTP=server.url("", "http"), LINK_HTTPS=server.url("", "https"),
                       SSL_CERT_FILE=server.ca_file, CURL_CA_BUNDLE=server.ca_file)
            return subprocess.run(link.client(command), env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
