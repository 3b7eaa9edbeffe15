"""A package unpacked as an update unpacks it, without a network, in a process
of its own (tests/stream_probe): what the stream does when it cannot start
the threads that decode."""

import os
import resource
import shutil
import subprocess
import tempfile
import unittest

import support

PROBE = support.build_program("tests", "stream_probe")
NOBODY = 65534


def limit_threads():
    """In the child: no thread beyond the first, as for a user at the system's
    limit of processes (which binds no root)."""
    if os.getuid() == 0:
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)
    resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))


@unittest.skipIf(support.WINDOWS, "the limit of threads is set the Linux way")
class StreamTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="quorvin-stream-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        # The limited probe runs as another user.
        os.chmod(self.root, 0o777)
        self.tree = os.path.join(self.root, "tree")
        self.files = {"Data/level1.dat": os.urandom(700000), "readme.txt": b"read me\n" * 1000}
        support.write_files(self.tree, self.files)
        self.archive = os.path.join(self.root, "game.zip")
        subprocess.run(["zip", "-qr", self.archive, "."], cwd=self.tree, check=True)

    def unpack(self, name, **options):
        target = os.path.join(self.root, name)
        os.makedirs(target)
        os.chmod(target, 0o777)
        result = subprocess.run([PROBE, self.archive, os.path.join(self.root, name + ".zip"),
                                 target], capture_output=True, timeout=60, check=True, **options)
        for file, data in self.files.items():
            self.assertEqual(support.read(os.path.join(target, file)), data, file)
        return result.stdout.decode().split("\n")

    def test_without_threads_to_decode_the_package_is_unpacked_once_it_has_arrived(self):
        self.assertEqual(self.unpack("free")[:2], ["streamed 1", "unpacked 1"])
        # The download's own thread must not decode: it alone delivers the data.
        self.assertEqual(self.unpack("limited", preexec_fn=limit_threads)[:2],
                         ["streamed 0", "unpacked 1"])


if __name__ == "__main__":
    unittest.main()
