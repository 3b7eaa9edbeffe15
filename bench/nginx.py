"""nginx for the benchmarks: HTTP and HTTPS (with a certificate from a
throwaway certificate authority, or from one the caller keeps) serving one
folder, ranges of its files too, with its own configuration and prefix in a
temporary folder, on free ports of 127.0.0.1 (or on given ports of another
address, in a network namespace of bench/link.py); stopped when the `with`
block ends. Its access log tells the bytes that each answer sent."""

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
from transfer_server import make_authority, make_certificates  # noqa: E402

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
        listen {address}:{http_port};
        listen {address}:{https_port} ssl;
        ssl_certificate {certificate};
        ssl_certificate_key {key};
        root {root};
        {options}
    }}
}}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# A server certificate for one address, for nginx on another address than
# 127.0.0.1.
_ADDRESS_CONFIG = """\
[req]
distinguished_name = dn
prompt = no
[dn]
CN = {address}
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:{address}
"""


def certificate_for(folder, address, authority=None):
    """(ca_file, certificate_file, key_file) of a certificate for `address`
    from `authority` (ca_file, key_file) or a new one."""
    if address == "127.0.0.1":
        return make_certificates(folder, authority)
    ca, ca_key = authority or make_authority(folder)
    config = os.path.join(folder, "server-address.cnf")
    with open(config, "w") as out:
        out.write(_ADDRESS_CONFIG.format(address=address))
    cert, key = os.path.join(folder, "server.pem"), os.path.join(folder, "server.key")
    request = os.path.join(folder, "server.csr")
    for command in (["req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-keyout", key, "-out", request, "-config", config],
                    ["x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key,
                     "-set_serial", str(int(time.time() * 1000)), "-days", "2", "-out", cert,
                     "-extfile", config, "-extensions", "server"]):
        subprocess.run(["openssl", *command], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    return ca, cert, key


def _listening(pid, port):
    """Whether nginx, process `pid`, listens on `port` in its network
    namespace (which may be another one than this process's)."""
    try:
        # Until then it is the command that starts nginx in its namespace.
        if os.path.basename(os.readlink("/proc/%d/exe" % pid)) != "nginx":
            return False
        with open("/proc/%d/net/tcp" % pid) as table:
            rows = [line.split() for line in table.read().splitlines()[1:]]
    except OSError:
        return False
    return any(row[3] == "0A" and int(row[1].rsplit(":", 1)[1], 16) == port for row in rows)


class Nginx:
    """`with Nginx(root) as server: server.url("/file", "https")`; clients
    trust `server.ca_file`, the authority (ca_file, key_file) given or a new one.
    address, ports (http, https) and prefix (the command that runs nginx in a
    namespace, before nginx's own) serve elsewhere than on 127.0.0.1; options
    are lines of nginx's configuration for the server ("max_ranges 1;");
    nginx's own files go into a new folder in `folder` (the temporary folder
    by default)."""

    def __init__(self, root, authority=None, address="127.0.0.1", ports=None, prefix=(),
                 options="", folder=None):
        self.root = os.path.abspath(root)
        self.authority = authority
        self.address, self.ports, self.prefix_command = address, ports, list(prefix)
        self.options, self.folder = options, folder

    def __enter__(self):
        self.prefix = tempfile.mkdtemp(prefix="quorvin-bench-nginx-", dir=self.folder)
        try:
            self._start()
        except BaseException:
            self.__exit__()
            raise
        return self

    def _start(self):
        self.ca_file, certificate, key = certificate_for(self.prefix, self.address,
                                                         self.authority)
        self.http_port, self.https_port = self.ports or (free_port(), free_port())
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
                                     address=self.address, http_port=self.http_port,
                                     https_port=self.https_port, certificate=certificate,
                                     key=key, options=self.options))
        self.process = subprocess.Popen(
            [*self.prefix_command, NGINX, "-p", self.prefix, "-c", config, "-e",
             os.path.join(self.prefix, "error.log")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while not (_listening(self.process.pid, self.http_port) and
                   _listening(self.process.pid, self.https_port)):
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

    def url(self, path, scheme, host=None):
        host = host or self.address
        port = self.https_port if scheme == "https" else self.http_port
        return "%s://%s:%d%s" % (scheme, host, port, path)
