"""nginx on 127.0.0.1 for the benchmarks: HTTP and HTTPS (with a certificate
from a throwaway certificate authority, or from one the caller keeps) serving
one folder, ranges of its files too, with its own configuration and prefix in
a temporary folder, on free ports; stopped when the `with` block ends. Its
access log tells the bytes that each answer sent."""

import grp
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "server"))
from transfer_server import make_certificates  # noqa: E402

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"

_CONFIG = """\
{user}worker_processes 1;
daemon off;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{
    worker_connections 64;
}}
http {{
    log_format sent '$uri $status $bytes_sent $body_bytes_sent "$http_range"';
    access_log {prefix}/access.log sent;
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 5;
    client_body_temp_path {prefix}/client_body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    server {{
        listen 127.0.0.1:{http_port};
        listen 127.0.0.1:{https_port} ssl;
        ssl_certificate {certificate};
        ssl_certificate_key {key};
        root {root};
    }}
}}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


class Nginx:
    """`with Nginx(root) as server: server.url("/file", "https")`; clients
    trust `server.ca_file`, the authority (ca_file, key_file) given or a new one."""

    def __init__(self, root, authority=None):
        self.root = os.path.abspath(root)
        self.authority = authority

    def __enter__(self):
        self.prefix = tempfile.mkdtemp(prefix="quorvin-bench-nginx-")
        try:
            self._start()
        except BaseException:
            self.__exit__()
            raise
        return self

    def _start(self):
        self.ca_file, certificate, key = make_certificates(self.prefix, self.authority)
        self.http_port, self.https_port = free_port(), free_port()
        # A master started by root hands the work to this user; the one who
        # owns the served folder can read it.
        user = ""
        if os.geteuid() == 0:
            owner = os.stat(self.root)
            user = "user %s %s;\n" % (pwd.getpwuid(owner.st_uid).pw_name,
                                      grp.getgrgid(owner.st_gid).gr_name)
        config = os.path.join(self.prefix, "nginx.conf")
        with open(config, "w") as out:
            out.write(_CONFIG.format(user=user, prefix=self.prefix, root=self.root,
                                     http_port=self.http_port, https_port=self.https_port,
                                     certificate=certificate, key=key))
        self.process = subprocess.Popen(
            [NGINX, "-p", self.prefix, "-c", config, "-e", os.path.join(self.prefix, "error.log")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while not (_accepts(self.http_port) and _accepts(self.https_port)):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("nginx did not start: " +
                                   self.process.stderr.read().decode(errors="replace"))
            time.sleep(0.05)

    def __exit__(self, *exc):
        process = getattr(self, "process", None)
        if process is not None and process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if process is not None:
            process.stderr.close()
        shutil.rmtree(self.prefix, ignore_errors=True)

    def answers(self):
        """Every answer so far, oldest first: (path, status, bytes sent with
        the headers, bytes of the body, the Range asked for or "")."""
        with open(os.path.join(self.prefix, "access.log")) as log:
            lines = log.read().splitlines()
        answers = []
        for line in lines:
            path, status, sent, body, asked = line.split(" ", 4)
            answers.append((path, int(status), int(sent), int(body), asked.strip('"')))
        return answers

    def url(self, path, scheme, host="127.0.0.1"):
        port = self.https_port if scheme == "https" else self.http_port
        return "%s://%s:%d%s" % (scheme, host, port, path)
