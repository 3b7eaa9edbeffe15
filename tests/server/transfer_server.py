"""A local HTTP and HTTPS file server for the transfer tests.

It serves the files of one folder on 127.0.0.1, over HTTP and over HTTPS with
a certificate from a throwaway certificate authority that it makes with the
openssl command when it starts (clients trust it through `ca_file`, e.g. as
SSL_CERT_FILE), or from an `authority` that the caller keeps (one that a Wine
prefix trusts, for instance). Its URLs name `host`, 127.0.0.1 unless told
otherwise ("localhost" for clients that refuse a certificate for an address).
Every request is logged. A fault table makes chosen paths
misbehave; each entry maps a path to a dict of these options:

  status: int        answer with this status and a short text body
  redirect: str      answer 302 (or `status`) with this Location
  chunked: True      send the body in chunks, without a Content-Length
  rate: int          send at most this many body bytes per second
  cut: int           send only this many body bytes, then close the connection
  stall: float       with `cut`: wait this many seconds before closing
  reset: int         send only this many body bytes, then reset the connection
  silent: float      read the request, then send nothing for this many seconds
  length: int        announce this Content-Length, whatever the file holds
  endless: True      answer 200 without a length and send zeros until the
                     client goes away
  no_ranges: True    answer a Range request with the whole file (200)
  file: str          serve the file at this path instead (another release's
                     package, for instance)
  retry_after: int   with `status`: send this Retry-After
  from: int          apply the entry's other options only from this request
                     of the path on, counted from the first one since the
                     entry was put in place (1 for that one); the path's own
                     file before
  until: int         apply them only up to this request, counted so too

Hosts answer a request for several ranges in their own ways; these options
play them (without closing the connection, unlike the faults above):

  several: ...       answer a request for more than `most_ranges` ranges
                     (default 1) with "whole" (200 and the whole file), a
                     status such as 416 or 501, "first" (206 with the first
                     range alone) or "merged" (206, neighbours less than
                     8 KiB apart merged into one part)
  most_ranges: int   see `several`
  requests_per_connection: int
                     close the connection after this many answers on it,
                     without announcing it


The body of any other path is the file below the folder; a missing file is a
404. A Range request of one or more ranges "first-last" is answered with 206
and those bytes (one range with its Content-Range, several as
multipart/byteranges); `cut` and `rate` then count the bytes of that body.
Answers without a fault keep the connection open for the next request.
Requests in absolute form (as a client sends them to a proxy) are served by
their path. Each request's log entry names the connection it came on and,
once the answer has ended, the bytes of the file that its body delivered
(`delivered`, a list of [first, last] ranges; a client that went away midway
got those that were written before).

In a test: `with TransferServer(folder, faults) as server: server.url("/x")`.
From a shell: `transfer_server.py FOLDER [--faults FILE.json] [--log FILE]`
prints {"http": ..., "https": ..., "ca_file": ...} as one line and serves
until its standard input ends (its parent has gone) or nothing has been
asked for --idle-timeout seconds.
"""

import argparse
import http.server
import json
import os
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

_OPENSSL_CONFIG = """\
[req]
distinguished_name = dn
prompt = no
[dn]
CN = Transfer Test
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""


_NEW_KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
_NEW_RSA_KEY = ["-newkey", "rsa:2048", "-nodes"]


def _openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def _write_config(folder):
    config = os.path.join(folder, "openssl.cnf")
    with open(config, "w") as out:
        out.write(_OPENSSL_CONFIG)
    return config


def make_authority(folder, days=2, rsa=False):
    """Makes a certificate authority in `folder`, with an RSA key when `rsa`
    is true. Returns (ca_file, key_file)."""
    config = _write_config(folder)
    ca, ca_key = os.path.join(folder, "ca.pem"), os.path.join(folder, "ca.key")
    _openssl("req", "-x509", *(_NEW_RSA_KEY if rsa else _NEW_KEY), "-keyout", ca_key, "-out", ca,
             "-days", str(days), "-config", config, "-extensions", "ca",
             "-subj", "/CN=Transfer Test CA")
    return ca, ca_key


def make_certificates(folder, authority=None):
    """Makes a server certificate for 127.0.0.1 and localhost, signed by
    `authority` (ca_file, key_file) or by a new one. Returns (ca_file,
    certificate_file, key_file)."""
    config = _write_config(folder)
    ca, ca_key = authority or make_authority(folder)
    cert, key = os.path.join(folder, "server.pem"), os.path.join(folder, "server.key")
    request = os.path.join(folder, "server.csr")
    _openssl("req", "-new", *_NEW_KEY, "-keyout", key, "-out", request,
             "-config", config, "-subj", "/CN=127.0.0.1")
    _openssl("x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key,
             "-set_serial", str(int(time.time() * 1000)), "-out", cert, "-days", "2",
             "-extfile", config, "-extensions", "server")
    return ca, cert, key


_HOST_OPTIONS = {"several", "most_ranges", "requests_per_connection"}


def _merged(ranges, gap):
    """`ranges` with neighbours less than `gap` bytes apart merged."""
    merged = [list(ranges[0])]
    for first, last in ranges[1:]:
        if first - merged[-1][1] - 1 < gap:
            merged[-1][1] = last
        else:
            merged.append([first, last])
    return [tuple(r) for r in merged]


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TransferTestServer"
    timeout = 30

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        owner = self.server.owner
        path = urllib.parse.urlsplit(self.path).path or "/"
        request = owner.record(dict(scheme=self.server.scheme, method=self.command,
                                    target=self.path, path=path,
                                    headers=dict(self.headers.items()),
                                    connection=self.client_address[1], delivered=[]))
        fault = owner.fault(path)
        self.close_connection = any(name not in _HOST_OPTIONS for name in fault)
        self.delivered = request["delivered"]
        self.answers = getattr(self, "answers", 0) + 1
        if "silent" in fault:
            time.sleep(fault["silent"])
            return
        if "redirect" in fault:
            self._answer(fault.get("status", 302), b"", {"Location": fault["redirect"]})
            return
        if "status" in fault:
            headers = {"Retry-After": str(fault["retry_after"])} if "retry_after" in fault else {}
            self._answer(fault["status"], b"status %d\n" % fault["status"], headers)
            return
        if fault.get("endless"):
            self._send_endless()
            return
        file = fault.get("file") or os.path.join(owner.root, path.lstrip("/"))
        if not os.path.isfile(file):
            self._answer(404, b"not found\n")
            return
        self._send_file(file, fault)
        if self.answers >= fault.get("requests_per_connection", float("inf")):
            self.close_connection = True

    def _answer(self, status, body, headers=()):
        self.close_connection = True
        self.send_response(status)
        for name, value in dict(headers).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def _ranges(self, size):
        """The (first, last) ranges that the request asks for, or None."""
        asked = self.headers.get("Range", "")
        if not asked.startswith("bytes="):
            return None
        ranges = []
        for part in asked[len("bytes="):].split(","):
            first, _, last = part.strip().partition("-")
            if not first.isdigit() or not last.isdigit() or int(first) > int(last):
                return None
            ranges.append((int(first), min(int(last), size - 1)))
        return ranges

    def _send_ranges(self, file, size, ranges, fault):
        """Answers with the ranges' bytes: one with its Content-Range, several
        as multipart/byteranges, unless the host plays one that answers
        otherwise."""
        several = fault.get("several")
        if several is not None and len(ranges) > fault.get("most_ranges", 1):
            if several == "whole":
                # No more of it in flight than a real link would hold: the
                # buffers of loopback take in a small file whole before the
                # client's close reaches the server.
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 64 * 1024)
                self._send_whole(file, size, fault)
                return
            if isinstance(several, int):
                self._answer(several, b"status %d\n" % several)
                return
            if several == "first":
                ranges = ranges[:1]
            elif several == "merged":
                ranges = _merged(ranges, 8192)
        with open(file, "rb") as source:
            parts = []
            for first, last in ranges:
                source.seek(first)
                parts.append((first, last, source.read(last - first + 1)))
        # The body as pieces, each of the file's bytes from `first` or of
        # the multipart framing (None).
        if len(parts) == 1:
            first, last, data = parts[0]
            headers = {"Content-Type": "application/octet-stream",
                       "Content-Range": "bytes %d-%d/%d" % (first, last, size)}
            pieces = [(first, data)]
        else:
            boundary = "quorvin-test-boundary"
            pieces = []
            for first, last, data in parts:
                pieces.append((None, b"\r\n--%s\r\nContent-Type: application/octet-stream\r\n"
                                     b"Content-Range: bytes %d-%d/%d\r\n\r\n" % (
                                         boundary.encode(), first, last, size)))
                pieces.append((first, data))
            pieces.append((None, b"\r\n--%s--\r\n" % boundary.encode()))
            headers = {"Content-Type": "multipart/byteranges; boundary=" + boundary}
        self.send_response(206)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(sum(len(data) for _, data in pieces)))
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        left = fault.get("cut", float("inf"))
        rate = fault.get("rate")
        block = max(1, min(65536, rate // 10)) if rate else 1 << 20
        for first, data in pieces:
            for at in range(0, len(data), block):
                chunk = data[at:at + min(block, left)]
                if not chunk:
                    return
                self.wfile.write(chunk)
                self.wfile.flush()
                left -= len(chunk)
                if first is not None:
                    self._delivered(first + at, len(chunk))
                if rate:
                    time.sleep(len(chunk) / rate)

    def _delivered(self, first, count):
        if self.delivered and self.delivered[-1][1] + 1 == first:
            self.delivered[-1][1] += count
        else:
            self.delivered.append([first, first + count - 1])

    def _send_file(self, file, fault):
        size = os.path.getsize(file)
        ranges = None if fault.get("no_ranges") else self._ranges(size)
        if ranges:
            self._send_ranges(file, size, ranges, fault)
        else:
            self._send_whole(file, size, fault)

    def _send_whole(self, file, size, fault):
        chunked = fault.get("chunked", False)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(fault.get("length", size)))
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        limit = min(size, fault.get("cut", fault.get("reset", size)))
        with open(file, "rb") as source:
            plain = not (chunked or "rate" in fault or self.server.scheme == "https")
            if plain:
                self.connection.sendfile(source, 0, limit)
                if limit:
                    self._delivered(0, limit)
            else:
                self._copy(source, limit, chunked, fault.get("rate"))
        if "reset" in fault:
            # Closing at once with a zero linger time sends a reset, not an end.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            self.rfile.close()
            self.connection.close()
        elif "stall" in fault:
            time.sleep(fault["stall"])
        elif chunked and limit == size:
            self.wfile.write(b"0\r\n\r\n")

    def _send_endless(self):
        self.close_connection = True
        self.send_response(200)
        self.send_header("Connection", "close")
        self.end_headers()
        block = bytes(65536)
        while True:
            self.wfile.write(block)

    def _copy(self, source, limit, chunked, rate):
        block = max(1, min(65536, rate // 10)) if rate else 65536
        sent = 0
        while sent < limit:
            data = source.read(min(block, limit - sent))
            if not data:
                break
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data) if chunked else data)
            self._delivered(sent, len(data))
            sent += len(data)
            if rate:
                time.sleep(len(data) / rate)


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, owner, scheme, context):
        self.owner, self.scheme, self.context = owner, scheme, context
        super().__init__(("127.0.0.1", 0), _Handler)

    def finish_request(self, request, client_address):
        if self.context is None:
            super().finish_request(request, client_address)
            return
        request.settimeout(_Handler.timeout)
        try:
            secure = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return  # a client that does not trust the certificate gives up here
        try:
            super().finish_request(secure, client_address)
        finally:
            secure.close()

    def handle_error(self, request, client_address):
        pass  # clients that give up midway are part of the tests


class TransferServer:
    """HTTP and HTTPS on 127.0.0.1, serving `root` with `faults` by path."""

    def __init__(self, root, faults=None, log_path=None, authority=None, host="127.0.0.1"):
        self.root = root
        self.authority = authority
        self.host = host
        self.faults = dict(faults or {})
        self.log_path = log_path
        self.last_request = time.monotonic()
        self._requests = []
        self._fault_starts = {}  # path -> (fault, requests before it)
        self._lock = threading.Lock()
        self._servers = []
        self._folder = None

    def start(self):
        self._folder = tempfile.mkdtemp(prefix="transfer-server-")
        self.ca_file, cert, key = make_certificates(self._folder, self.authority)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        for scheme, tls in (("http", None), ("https", context)):
            server = _Server(self, scheme, tls)
            threading.Thread(target=server.serve_forever, args=(0.1,), daemon=True).start()
            self._servers.append(server)
        self.http_port = self._servers[0].server_address[1]
        self.https_port = self._servers[1].server_address[1]
        return self

    def stop(self):
        for server in self._servers:
            server.shutdown()
            server.server_close()
        self._servers = []
        if self._folder:
            shutil.rmtree(self._folder, ignore_errors=True)
            self._folder = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def url(self, path, scheme="https"):
        port = self.https_port if scheme == "https" else self.http_port
        return "%s://%s:%d%s" % (scheme, self.host, port, path)

    def record(self, request):
        """Logs `request` and returns its entry, which the answer completes."""
        with self._lock:
            self._requests.append(request)
            self.last_request = time.monotonic()
            if self.log_path:
                with open(self.log_path, "a") as log:
                    log.write(json.dumps(request) + "\n")
        return request

    def fault(self, path):
        """The fault that applies to the request for `path` just logged."""
        fault = self.faults.get(path, {})
        with self._lock:
            count = sum(1 for r in self._requests if r["path"] == path)
            # Requests are counted from the first one that meets this entry.
            seen = self._fault_starts.get(path)
            if seen is None or seen[0] is not fault:
                seen = self._fault_starts[path] = (fault, count - 1)
        nth = count - seen[1]
        return fault if fault.get("from", 1) <= nth <= fault.get("until", nth) else {}

    def requests(self, path=None):
        """The requests so far, oldest first; only those for `path` if given."""
        with self._lock:
            return [r for r in self._requests if path is None or r["path"] == path]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("root")
    parser.add_argument("--faults", help="a JSON file mapping paths to fault options")
    parser.add_argument("--log", help="a file to append every request to, one JSON per line")
    parser.add_argument("--idle-timeout", type=float, default=600)
    args = parser.parse_args()
    faults = {}
    if args.faults:
        with open(args.faults) as source:
            faults = json.load(source)
    with TransferServer(args.root, faults, args.log) as server:
        print(json.dumps({"http": server.url("", "http"), "https": server.url(""),
                          "ca_file": server.ca_file}), flush=True)
        ended = threading.Event()

        def watch_input():
            sys.stdin.read()
            ended.set()

        threading.Thread(target=watch_input, daemon=True).start()
        while not ended.wait(1):
            if time.monotonic() - server.last_request > args.idle_timeout:
                break


if __name__ == "__main__":
    main()
