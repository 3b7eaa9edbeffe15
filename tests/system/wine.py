"""The Windows build's programs under Wine, for the process-level tests.

The tests keep a Wine prefix of their own in the build folder, prepared once:
its profile folders (the desktop among them) are folders of the prefix, not
links to the home folder of whoever runs the tests; Wine's X11 driver leaves
windows to themselves, since no window manager runs on the tests' X servers
(a window that waits for one takes two seconds to go away); and a throwaway
certificate authority of the prefix's own is among the machine's trusted
roots, so that the test server's certificates signed by it are trusted by
the programs' HTTPS, as the system's store is the only one they read.

While tests run, a Wine session is held open: a persistent wineserver and
the background programs that Wine starts with the session's first program,
whose output goes nowhere (otherwise they would keep a test's pipes open)."""

import os
import pwd
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server"))
import transfer_server  # noqa: E402

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver64"
# The prefix is ready when this file holds this text; changing what prepare
# does means changing the text.
READY_MARK = "quorvin-ready"
READY_TEXT = "profile folders, unmanaged windows, trusted RSA authority\n"


class Prefix:
    """The tests' Wine prefix inside build folder `build_dir`."""

    def __init__(self, build_dir):
        self.build_dir = build_dir
        self.path = os.path.join(build_dir, "wine-system")
        self.drive_c = os.path.join(self.path, "drive_c")
        self.authority = (os.path.join(self.path, "authority", "ca.pem"),
                          os.path.join(self.path, "authority", "ca.key"))

    def env(self, display=None, base=None):
        env = dict(os.environ if base is None else base)
        env.update(WINEPREFIX=self.path, WINEDEBUG="-all",
                   # No Mono or Gecko installers, no menu entries.
                   WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
        if display:
            env["DISPLAY"] = display
        return env

    def command(self, program, *args):
        return [WINE, program, *args]

    def run(self, display, *command):
        subprocess.run([WINE, *command], env=self.env(display), check=True, timeout=300,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    # Where things are.

    def profile(self, *parts):
        """The user's profile folder, named for the user as Wine names it."""
        return os.path.join(self.drive_c, "users", pwd.getpwuid(os.getuid()).pw_name, *parts)

    def desktop(self):
        return self.profile("Desktop")

    def local_app_data(self):
        return self.profile("AppData", "Local")

    def program_files(self):
        return os.path.join(self.drive_c, "Program Files")

    def windows_path(self, path):
        """The name a Windows program knows a file of this machine by."""
        path = os.path.abspath(path)
        if path == self.drive_c or path.startswith(self.drive_c + os.sep):
            return "C:" + (path[len(self.drive_c):].replace("/", "\\") or "\\")
        return "Z:" + path.replace("/", "\\")

    def unix_path(self, path):
        """The file of this machine that a Windows path (or a Unix one) names."""
        match = re.match(r"^([A-Za-z]):(.*)$", path)
        if not match:
            return path
        drive, rest = match.group(1).lower(), match.group(2).replace("\\", "/")
        root = {"c": self.drive_c, "z": "/"}.get(drive)
        return os.path.normpath(root + "/" + rest) if root else path

    # Making it.

    def prepare(self, display):
        """Makes the prefix when it is missing or not ready, and keeps its
        profile folders its own."""
        mark = os.path.join(self.path, READY_MARK)
        if os.path.exists(mark):
            with open(mark) as text:
                if text.read() == READY_TEXT:
                    self._own_profile_folders()
                    return
        self.run(display, "wineboot", "--init")
        self._own_profile_folders()
        self.run(display, "reg", "add", "HKCU\\Software\\Wine\\X11 Driver", "/v", "Managed",
                 "/d", "N", "/f")
        folder = os.path.dirname(self.authority[0])
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        # It lives as long as the prefix; its key never leaves the build folder.
        # RSA: Wine's certificate checks reject about one in a hundred valid
        # ECDSA signatures of the test servers' certificates.
        ca, _ = transfer_server.make_authority(folder, days=3650, rsa=True)
        der = os.path.join(folder, "ca.der")
        subprocess.run(["openssl", "x509", "-in", ca, "-outform", "DER", "-out", der],
                       check=True, capture_output=True)
        self.run(display, os.path.join(self.build_dir, "tests", "trust_authority.exe"),
                 self.windows_path(der))
        with open(mark, "w") as out:
            out.write(READY_TEXT)

    def _own_profile_folders(self):
        """Wine links the profile's Desktop, Documents and the like to the home
        folder; each link becomes a folder of the prefix."""
        for name in os.listdir(self.profile()):
            path = self.profile(name)
            if os.path.islink(path):
                os.remove(path)
                os.makedirs(path)


class Session:
    """A Wine session on an X display, from start to stop."""

    def __init__(self, prefix, display):
        self.prefix, self.display = prefix, display

    def start(self):
        os.makedirs(self.prefix.path, exist_ok=True)
        env = self.prefix.env(self.display)
        subprocess.run([WINESERVER, "-p"], env=env, check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.prefix.prepare(self.display)
        # The session's background programs start with its first program.
        self.prefix.run(self.display, "cmd", "/c", "exit")
        return self

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        env = self.prefix.env(self.display)
        subprocess.run([WINESERVER, "-k"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([WINESERVER, "-w"], env=env, timeout=60, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
