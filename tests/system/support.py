"""Shared pieces of the process-level tests: a private X server, game folders,
the launcher's window, screenshots, files and trees of files, and manifests
through the publisher's tool.

The tests run the Linux build, or with QUORVIN_TARGET=windows the Windows
build under Wine (see wine.py); QUORVIN_BUILD_DIR names the build folder."""

import hashlib
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

import wine

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server"))
from transfer_server import TransferServer  # noqa: E402

WINDOWS = os.environ.get("QUORVIN_TARGET") == "windows"
BUILD_DIR = os.environ.get("QUORVIN_BUILD_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build-windows" if WINDOWS else "build")
EXE = ".exe" if WINDOWS else ""
QUORVIN = os.path.join(BUILD_DIR, "Quorvin" + EXE)
SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
RES_DIR = os.path.join(os.path.dirname(__file__), "..", "..", "res")
# The Windows build's prefix, where its programs run.
PREFIX = wine.Prefix(BUILD_DIR) if WINDOWS else None


def build_file(*parts):
    return os.path.join(BUILD_DIR, *parts)


def build_setting(name):
    """The value of a cache setting of the build under test."""
    with open(build_file("CMakeCache.txt")) as cache:
        for line in cache:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    return None


def build_program(*parts):
    """A program of the build under test, such as ("tests", "idle_program")."""
    return build_file(*parts) + EXE


# The publisher's tool runs on Linux: the Windows build's tests take it from a
# Linux build (QUORVIN_PACK).
PACK = os.environ.get("QUORVIN_PACK") or build_file("tools", "quorvin-pack")


def read(path):
    with open(path, "rb") as source:
        return source.read()


def write(path, data):
    with open(path, "wb") as out:
        out.write(data)


def digest(data):
    return hashlib.sha256(data).hexdigest()


def write_files(root, files, mtime=None):
    """Writes `files` (path below `root` -> content) and the folders they need;
    with `mtime`, each file gets that modification time."""
    for name, content in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        write(path, content)
        if mtime is not None:
            os.utime(path, (mtime, mtime))


def make_tree(root, tree):
    """Makes `root` and the tree below it: relative path -> (content, or None
    for a folder; mode; modification time)."""
    os.makedirs(root)
    for path, (content, _, _) in sorted(tree.items()):
        full = os.path.join(root, path)
        if content is None:
            os.makedirs(full)
        else:
            write(full, content)
    # Deepest first, so that setting a file's time leaves its folder's alone.
    for path, (_, mode, mtime) in sorted(tree.items(), reverse=True):
        full = os.path.join(root, path)
        os.chmod(full, mode)
        os.utime(full, (mtime, mtime))


def remove_tree(root):
    """Removes a folder that a test made, with any folder in it that the test
    left unwritable."""
    for folder, _, _ in os.walk(root):
        os.chmod(folder, 0o755)
    shutil.rmtree(root, ignore_errors=True)


def pack(*args, timeout=None):
    """Runs the publisher's tool, which must succeed; its output is captured."""
    return subprocess.run([PACK, *args], check=True, capture_output=True, timeout=timeout)


def descramble(stored, timeout=None):
    """The plain text of the stored manifest at `stored`."""
    return pack("descramble", stored, "-", timeout=timeout).stdout


def store_manifest(path, plain):
    """Writes the plain manifest text `plain` to `path` in its stored form;
    returns the stored bytes."""
    write(path + ".plain", plain)
    pack("scramble", path + ".plain", path)
    os.remove(path + ".plain")
    return read(path)


def command(program, *args):
    """The command that runs a program of the build under test."""
    return PREFIX.command(program, *args) if WINDOWS else [program, *args]


def transfer_server(root, faults=None):
    """A test server (not yet started) whose HTTPS the build's programs trust
    once its `ca_file` is named in SSL_CERT_FILE; under Wine, through the
    prefix's trusted authority, at "localhost" (Wine refuses a certificate for
    an address)."""
    if WINDOWS:
        return TransferServer(root, faults, authority=PREFIX.authority, host="localhost")
    return TransferServer(root, faults)


def untrusted_server(root, faults=None):
    """A test server whose certificate comes from an authority nobody trusts."""
    return TransferServer(root, faults, host="localhost" if WINDOWS else "127.0.0.1")


def native_path(path):
    """How the build's programs name the file at `path`."""
    return PREFIX.windows_path(path) if WINDOWS else path


def program_env(env, display=None):
    """`env` with what the build's programs need to run (Wine's settings)."""
    return PREFIX.env(display, env) if WINDOWS else env


def program_of(pid):
    """The program file that process `pid` runs, or None. A Windows program
    runs in Wine's loader, whose first argument is the program's path."""
    try:
        if not WINDOWS:
            return os.readlink("/proc/%d/exe" % pid)
        with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
            first = cmdline.read().split(b"\0", 1)[0].decode(errors="replace")
        return PREFIX.unix_path(first) if first else None
    except OSError:
        return None


def processes_of(path):
    """Ids of the running processes whose program file is `path` (as each
    process sees it)."""
    return [pid for pid in map(int, filter(str.isdigit, os.listdir("/proc")))
            if program_of(pid) == path]


def can_mount():
    """Whether the tests may mount file systems of their own, in a private
    mount namespace."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    return subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0


def wait_until(condition, timeout=30.0, interval=0.05):
    """The first true value of `condition()`, or its last value once `timeout`
    seconds have passed. Every wait here is for something that must happen:
    the time only counts when it does not, and a machine of two cores running
    the Windows tests beside the others can take many seconds for a start."""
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
        if WINDOWS:
            # Wine gives keys to its foreground window, which another program
            # may have taken meanwhile: a click in the middle makes the window
            # the foreground one again, as it does for a player.
            _, _, width, height = self.geometry(window)
            self.run("xdotool", "mousemove", "--window", str(window), str(width // 2),
                     str(height // 2), "click", "1")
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
        # Windows of other visuals on the screen (Wine makes some) turn xwd's
        # picture into a composite of three bytes a pixel.
        if bits_per_pixel not in (24, 32):
            raise ValueError("only 24- and 32-bit screenshots are read")
        step = bits_per_pixel // 8
        offset = header_size + colours * 12

        def byte_index(mask):
            """Where a channel's byte sits in each pixel's bytes."""
            shift = (mask & -mask).bit_length() - 1
            if mask >> shift != 0xff or shift % 8:
                raise ValueError("only 8-bit channels are read")
            return shift // 8 if byte_order == 0 else step - 1 - shift // 8

        r, g, b = byte_index(red_mask), byte_index(green_mask), byte_index(blue_mask)
        rows = []
        for y in range(height):
            line = data[offset + y * bytes_per_line:offset + y * bytes_per_line + width * step]
            rows.append(list(zip(line[r::step], line[g::step], line[b::step])))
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
        remove_tree(self.root)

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
        return program_env(env, display)

    def start(self, program, display, prefix=(), args=(), **extra):
        """Starts `program` with `args` in the working folder, after the
        command `prefix` when one is given."""
        return subprocess.Popen([*prefix, *command(program, *args)], cwd=self.cwd,
                                env=self.env(display, **extra),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)


class Call:
    """One system call of a trace: its name, its arguments and result as
    strace printed them (with -y, each descriptor followed by its path in
    angle brackets), and the lines of the trace where it began and ended."""

    def __init__(self, begun, ended, text):
        self.begun, self.ended = begun, ended
        # strace pads the result of a call that it put together again.
        self.name, self.arguments, self.result = re.fullmatch(
            r"(\w+)\((.*)\)\s+= (.*)", text).groups()

    def succeeded(self):
        return not self.result.startswith("-1")

    def paths(self):
        """The quoted paths among its arguments, and the paths of its
        descriptors, in their order."""
        return [quoted or described for quoted, described in
                re.findall(r'"((?:[^"\\]|\\.)*)"|\d+<([^>]*)>', self.arguments)]

    def __repr__(self):
        return "%s(%s) = %s" % (self.name, self.arguments, self.result)


def traced_calls(trace):
    """The calls of an `strace -f -qq -y` log, in the order they ended; a
    call that strace printed in two pieces, as another thread's came
    between, is put together again."""
    calls, unfinished = [], {}
    with open(trace) as log:
        for number, line in enumerate(log.read().splitlines()):
            thread, _, text = line.partition(" ")
            text = text.lstrip()
            if text.endswith("<unfinished ...>"):
                unfinished[thread] = (number, text[:-len("<unfinished ...>")].rstrip())
                continue
            begun = number
            if text.startswith("<... "):
                begun, head = unfinished.pop(thread)
                text = head + text[text.index(" resumed>") + len(" resumed>"):]
            if re.fullmatch(r"\w+\(.*\)\s+= .*", text):
                calls.append(Call(begun, number, text))
    return calls


def strace(trace, calls):
    """The command that runs a program under strace, which writes to `trace`
    the named `calls` of the program, its threads and what it starts, with
    the path of each descriptor."""
    return ["strace", "-f", "-qq", "-y", "-s", "4096", "-e", "signal=none",
            "-e", "trace=" + ",".join(calls), "-o", trace]


def without_wine_notes(output):
    """A program's output without the lines that Wine adds to it ("wine: ...")."""
    if not WINDOWS:
        return output
    return b"".join(line for line in output.splitlines(keepends=True)
                    if not line.startswith(b"wine: "))


def stop(process, timeout=10):
    """Ends a process that a test started, whatever state it is in."""
    if process.poll() is None:
        process.kill()
    try:
        process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        pass


def running(pid):
    """Whether process `pid` runs; a child that ended but was not waited for
    does not."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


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
        if WINDOWS:
            try:
                cls.wine = wine.Session(PREFIX, cls.x.display).start()
            except BaseException:
                cls.x.__exit__(None, None, None)
                raise

    @classmethod
    def tearDownClass(cls):
        if WINDOWS:
            cls.wine.stop()
        cls.x.__exit__(None, None, None)

    def setUp(self):
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.cleanup)
        self.addCleanup(self.kill_strays)
        self.runs = 0

    def start_to_files(self, command, env):
        """Starts `command` in the working folder with its output going to the
        files self.output + ".out" and ".err", since programs that it starts
        keep the standard descriptors open after it ends."""
        self.runs += 1
        self.output = os.path.join(self.sandbox.root, "run%d" % self.runs)
        with open(self.output + ".out", "wb") as out, open(self.output + ".err", "wb") as err:
            process = subprocess.Popen(command, cwd=self.sandbox.cwd, stdin=subprocess.DEVNULL,
                                       stdout=out, stderr=err, env=env)
        self.addCleanup(stop, process)
        return process

    def dismiss_message(self, process, timeout=15.0):
        """Checks that `process` shows a box titled with the application's
        name, dismisses it and waits for the process to end."""
        box = self.x.wait_for_window(process.pid, timeout)
        self.assertIsNotNone(box, "no message box appeared")
        self.assertEqual(self.x.run("xdotool", "getwindowname", str(box)).stdout.strip(),
                         "Quorvin")
        self.x.key(box, "Return")
        self.assertEqual(process.wait(timeout=10), 0)

    def started_copy(self, path):
        """The id of the process that runs `path`, once there is exactly one."""
        pids = wait_until(lambda: processes_of(path), timeout=20)
        for pid in pids:
            self.addCleanup(kill, pid)
        self.assertEqual(len(pids), 1, "expected one process of " + path)
        return pids[0]

    def close_window(self, pid):
        """Closes the window of process `pid` with Escape and waits for the end."""
        window = self.x.wait_for_window(pid, timeout=20)
        self.assertIsNotNone(window, "process %d showed no window" % pid)
        self.x.key(window, "Escape")
        self.assertTrue(wait_until(lambda: not running(pid)), "process %d did not end" % pid)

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
        yield program_of(pid) or ""
        try:
            yield os.readlink("/proc/%d/cwd" % pid)
        except OSError:
            pass


class FolderTest(unittest.TestCase):
    """A temporary folder for each test, and files in it by name."""

    FOLDER_PREFIX = "quorvin-"

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix=self.FOLDER_PREFIX)
        self.addCleanup(remove_tree, self.root)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def write(self, name, data):
        write(self.path(name), data)
        return self.path(name)

    def read(self, *parts):
        return read(self.path(*parts))


def artefact_dir():
    folder = os.path.join(BUILD_DIR, "test-artefacts")
    os.makedirs(folder, exist_ok=True)
    return folder
