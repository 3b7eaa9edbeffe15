"""Shared pieces of the process-level tests: a private X server, game folders,
the launcher's window, and screenshots."""

import os
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest
import zlib

BUILD_DIR = os.environ.get("QUORVIN_BUILD_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build")
QUORVIN = os.path.join(BUILD_DIR, "Quorvin")
RES_DIR = os.path.join(os.path.dirname(__file__), "..", "..", "res")


def build_file(*parts):
    return os.path.join(BUILD_DIR, *parts)


def can_mount():
    """Whether the tests may mount file systems of their own, in a private
    mount namespace."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    return subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0


def wait_until(condition, timeout=10.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            return value
        time.sleep(interval)


class Xvfb:
    """An X server on a display number of its own choosing, stopped on exit."""

    def __enter__(self):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    break
                number += chunk
        if not number.strip():
            self.process.kill()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.decode().strip()
        return self

    def __exit__(self, *exc):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def run(self, *args, **kwargs):
        env = dict(os.environ, DISPLAY=self.display)
        return subprocess.run(list(args), env=env, capture_output=True, text=True,
                              timeout=30, **kwargs)

    def windows_of(self, pid):
        """Ids of the mapped top-level windows that process `pid` made."""
        result = self.run("xdotool", "search", "--onlyvisible", "--pid", str(pid))
        return [int(w) for w in result.stdout.split()]

    def wait_for_window(self, pid, timeout=15.0):
        windows = wait_until(lambda: self.windows_of(pid), timeout)
        return windows[0] if windows else None

    def geometry(self, window):
        out = self.run("xwininfo", "-id", str(window)).stdout
        values = {}
        for line in out.splitlines():
            line = line.strip()
            for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
                if line.startswith(key + ":"):
                    values[key] = int(line.split(":")[1])
        return (values["Absolute upper-left X"], values["Absolute upper-left Y"],
                values["Width"], values["Height"])

    def key(self, window, key):
        self.run("xdotool", "key", "--window", str(window), key)
        # A window that goes away on the press makes xdotool send the release
        # to a window that no longer exists, and the key stays held down for
        # whichever window takes the focus next.
        self.run("xdotool", "keyup", key)

    def screenshot(self):
        data = subprocess.run(["xwd", "-root", "-silent", "-display", self.display],
                              capture_output=True, timeout=30, check=True).stdout
        return Picture.from_xwd(data)


class Picture:
    """A picture: pixels[y][x] = (r, g, b), or (r, g, b, a) read from a PNG file."""

    def __init__(self, width, height, rows):
        self.width, self.height, self.rows = width, height, rows

    def pixel(self, x, y):
        return self.rows[y][x]

    def crop(self, x, y, width, height):
        return Picture(width, height, [row[x:x + width] for row in self.rows[y:y + height]])

    @classmethod
    def from_xwd(cls, data):
        header = struct.unpack(">25I", data[:100])
        header_size, width, height = header[0], header[4], header[5]
        byte_order, bits_per_pixel, bytes_per_line = header[7], header[11], header[12]
        red_mask, green_mask, blue_mask, colours = header[14], header[15], header[16], header[19]
        if bits_per_pixel != 32:
            raise ValueError("only 32-bit screenshots are read")
        offset = header_size + colours * 12

        def byte_index(mask):
            """Where a channel's byte sits in each pixel's four bytes."""
            shift = (mask & -mask).bit_length() - 1
            if mask >> shift != 0xff or shift % 8:
                raise ValueError("only 8-bit channels are read")
            return shift // 8 if byte_order == 0 else 3 - shift // 8

        r, g, b = byte_index(red_mask), byte_index(green_mask), byte_index(blue_mask)
        rows = []
        for y in range(height):
            line = data[offset + y * bytes_per_line:offset + y * bytes_per_line + width * 4]
            rows.append(list(zip(line[r::4], line[g::4], line[b::4])))
        return cls(width, height, rows)

    @classmethod
    def from_bmp(cls, path):
        """A 24-bit BMP file."""
        with open(path, "rb") as f:
            data = f.read()
        offset = struct.unpack_from("<I", data, 10)[0]
        width, height, _, bits = struct.unpack_from("<iiHH", data, 18)
        if bits != 24:
            raise ValueError("only 24-bit bitmaps are read")
        stride = (width * 3 + 3) & ~3
        rows = []
        for y in range(abs(height)):
            start = offset + (abs(height) - 1 - y if height > 0 else y) * stride
            line = data[start:start + width * 3]
            rows.append([(line[i + 2], line[i + 1], line[i]) for i in range(0, width * 3, 3)])
        return cls(width, abs(height), rows)

    @classmethod
    def from_png(cls, path):
        """An 8-bit RGBA PNG file (colour type 6); pixels are (r, g, b, a)."""
        with open(path, "rb") as f:
            data = f.read()
        position, compressed = 8, b""
        while position < len(data):
            length, kind = struct.unpack_from(">I4s", data, position)
            body = data[position + 8:position + 8 + length]
            position += 12 + length
            if kind == b"IHDR":
                width, height, depth, colour_type = struct.unpack_from(">IIBB", body)
                if (depth, colour_type) != (8, 6):
                    raise ValueError("only 8-bit RGBA PNG files are read")
            elif kind == b"IDAT":
                compressed += body
        raw = zlib.decompress(compressed)
        stride = width * 4
        previous = bytearray(stride)
        rows = []
        for y in range(height):
            start = y * (stride + 1)
            kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
            for i in range(stride):
                left = line[i - 4] if i >= 4 else 0
                up, up_left = previous[i], previous[i - 4] if i >= 4 else 0
                if kind == 1:
                    line[i] = (line[i] + left) & 0xFF
                elif kind == 2:
                    line[i] = (line[i] + up) & 0xFF
                elif kind == 3:
                    line[i] = (line[i] + (left + up) // 2) & 0xFF
                elif kind == 4:
                    p = left + up - up_left
                    pa, pb, pc = abs(p - left), abs(p - up), abs(p - up_left)
                    best = left if pa <= pb and pa <= pc else up if pb <= pc else up_left
                    line[i] = (line[i] + best) & 0xFF
            rows.append([tuple(line[i:i + 4]) for i in range(0, stride, 4)])
            previous = line
        return cls(width, height, rows)

    def save_png(self, path):
        raw = b"".join(b"\0" + bytes(c for p in row for c in p) for row in self.rows)

        def chunk(kind, body):
            return (struct.pack(">I", len(body)) + kind + body +
                    struct.pack(">I", zlib.crc32(kind + body) & 0xffffffff))

        with open(path, "wb") as out:
            out.write(b"\x89PNG\r\n\x1a\n")
            out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0)))
            out.write(chunk(b"IDAT", zlib.compress(raw, 6)))
            out.write(chunk(b"IEND", b""))


class Sandbox:
    """A temporary home, runtime folder and working folder for the launcher.

    The working folder holds a "testconfig.txt" that names the manifest's
    address: by default an empty one, so that the launcher asks no server
    for anything (tests never leave the machine)."""

    def __init__(self, manifest_url=""):
        self.root = tempfile.mkdtemp(prefix="quorvin-system-")
        self.home = os.path.join(self.root, "home")
        self.runtime = os.path.join(self.root, "runtime")
        self.cwd = os.path.join(self.root, "cwd")
        for folder in (self.home, self.runtime, self.cwd):
            os.makedirs(folder)
        os.chmod(self.runtime, 0o700)
        self.set_manifest_url(manifest_url)

    def set_manifest_url(self, url):
        with open(os.path.join(self.cwd, "testconfig.txt"), "w") as out:
            out.write(url)

    def cleanup(self):
        for folder, _, files in os.walk(self.root):
            os.chmod(folder, 0o755)
        shutil.rmtree(self.root, ignore_errors=True)

    def game_folder(self, name="game", launcher_beside=True, launcher=QUORVIN):
        """A folder holding the launcher as Quorvin.exe, with "Lauch.exe" beside it."""
        folder = os.path.join(self.root, name)
        os.makedirs(folder)
        shutil.copy2(launcher, os.path.join(folder, "Quorvin.exe"))
        if launcher_beside:
            with open(os.path.join(folder, "Lauch.exe"), "wb"):
                pass
        return folder

    def env(self, display, **extra):
        env = dict(os.environ)
        env.update(DISPLAY=display, HOME=self.home, XDG_RUNTIME_DIR=self.runtime,
                   XDG_CONFIG_HOME=os.path.join(self.home, ".config"))
        env.update(extra)
        return env

    def start(self, program, display, prefix=(), **extra):
        """Starts `program` in the working folder, after the command `prefix`
        when one is given."""
        return subprocess.Popen([*prefix, program], cwd=self.cwd,
                                env=self.env(display, **extra),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def stop(process, timeout=10):
    """Ends a process that a test started, whatever state it is in."""
    if process.poll() is None:
        process.kill()
    try:
        process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        pass


def kill(pid):
    """Ends a process by its id, if it still runs."""
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class SandboxTest(unittest.TestCase):
    """A private X server for the class and a sandbox for each test."""

    @classmethod
    def setUpClass(cls):
        cls.x = Xvfb().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.x.__exit__(None, None, None)

    def setUp(self):
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.cleanup)
        self.addCleanup(self.kill_strays)

    def kill_strays(self):
        """Ends what the test started and left running: every program started
        from the sandbox or working in it, until none is left (a copy may
        start another one meanwhile)."""
        for _ in range(100):
            strays = [pid for pid in map(int, filter(str.isdigit, os.listdir("/proc")))
                      if any(link.startswith(self.sandbox.root + os.sep)
                             for link in self.links_of(pid))]
            if not strays:
                return
            for pid in strays:
                kill(pid)

    @staticmethod
    def links_of(pid):
        for name in ("exe", "cwd"):
            try:
                yield os.readlink("/proc/%d/%s" % (pid, name))
            except OSError:
                pass


def artefact_dir():
    folder = os.path.join(BUILD_DIR, "test-artefacts")
    os.makedirs(folder, exist_ok=True)
    return folder
