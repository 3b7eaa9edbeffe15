"""Mirrors of a release and several manifest hosts, with the real program and
real servers. A signed manifest names other servers that hold copies of its
release folder (quorvin-pack release --mirror); an item that fails at its
place is fetched from the next one, in the manifest's order, every byte
checked against the manifest's digests as ever, so that a mirror that serves
other bytes is refused and the next one finishes the update. A build may
name several manifest hosts, tried in order.

The Linux launcher of the mirror tests has the tests' public key built in;
the Windows one has none and takes the manifest's digests and mirrors all the
same. The launcher of the host test (tests/Quorvin_hosts) has two hosts of
this machine built in, on ports fixed for its build."""

import os
import shutil
import socket
import tempfile
import threading
import unittest

import forgery
import support
import test_patch
import test_update
from support import read
from test_patch import GAME_PACKAGE, game_files, spans

MANIFEST_PATH = "/pc/Pellix/hot_update"


class Relay:
    """Passes each connection to `port` on 127.0.0.1 on to the port `target`,
    byte for byte both ways: a server at a port that a build fixed. Stops
    with the test."""

    def __init__(self, port, target):
        self.target = target
        self.listener = socket.create_server(("127.0.0.1", port))
        self.listener.settimeout(0.1)
        self.stopped = threading.Event()
        self.sockets = []
        self.lock = threading.Lock()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while not self.stopped.is_set():
            try:
                client, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            client.settimeout(None)
            try:
                server = socket.create_connection(("127.0.0.1", self.target))
            except OSError:
                client.close()
                continue
            with self.lock:
                self.sockets += [client, server]
            for source, sink in ((client, server), (server, client)):
                threading.Thread(target=self.pump, args=(source, sink), daemon=True).start()

    @staticmethod
    def pump(source, sink):
        try:
            while data := source.recv(65536):
                sink.sendall(data)
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def stop(self):
        self.stopped.set()
        self.listener.close()
        with self.lock:
            for connection in self.sockets:
                connection.close()


class MirrorCase(test_patch.PatchCase):
    """Signed releases served by the first server and copied to mirrors, and
    fresh game folders to install them into."""

    def setUp(self):
        super().setUp()
        self.authorities = [self.server.ca_file]

    def mirror(self):
        """A second server with a folder of its own, empty until a release is
        copied there."""
        server = support.transfer_server(
            tempfile.mkdtemp(prefix="mirror-", dir=self.sandbox.root)).start()
        self.addCleanup(server.stop)
        self.authorities.append(server.ca_file)
        return server

    def start_launcher(self, prefix=(), args=(), **env):
        # Each server has an authority of its own on Linux; Windows trusts the
        # prefix's, which signs them all.
        bundle = os.path.join(self.sandbox.root, "authorities.pem")
        support.write(bundle, b"".join(read(path) for path in self.authorities))
        env.setdefault("SSL_CERT_FILE", bundle)
        return super().start_launcher(prefix, args, **env)

    def write_release(self, version, files):
        """The folders of a release of `version` whose game package holds
        `files` and the stand-in game."""
        fixed = 1700000000
        launcher, game = self.write_source(version, {"Launcher/skin.dat": b"launcher skin"},
                                           files, fixed)
        os.utime(test_update.put_stand_in_game(game), (fixed, fixed))
        return launcher, game

    def mirrored_release(self, version, files, mirrors, copies):
        """Serves a signed release of `files` whose manifest names `mirrors`
        in that order, and copies it to each of `copies`; returns its folder."""
        options = ["--sign", self.secret]
        for mirror in mirrors:
            options += ["--mirror", mirror.url("/release")]
        folder = self.publish(version, *self.write_release(version, files), options=options)
        for mirror in copies:
            shutil.copytree(folder, os.path.join(mirror.root, "release"), dirs_exist_ok=True)
        return folder

    def fresh_game_folder(self, name):
        self.game_folder = self.sandbox.game_folder(name, launcher=self.LAUNCHER)
        self.launcher = os.path.join(self.game_folder, "Quorvin.exe")

    def update(self):
        """Runs the launcher until it has started the game, then stops the
        game; returns what the launcher wrote to standard error."""
        self.forget_requests()
        process = self.run_launcher()
        self.assertTrue(support.wait_until(self.game_ran))
        self.stop_game()
        self.assertTrue(support.wait_until(lambda: not self.game_processes()))
        return process.stderr.read()


class MirrorTest(MirrorCase):
    def test_an_item_that_fails_at_its_place_comes_from_the_next_mirror(self):
        # The first mirror has no copy of the release yet and answers 404.
        late, copy = self.mirror(), self.mirror()
        faults = (
            ("refused", {"status": 404}),
            ("failing every time", {"status": 503}),
            ("every answer cut short", {"cut": 1000}),
            ("downloaded whole and cut short", {"no_ranges": True, "cut": 100000}),
        )
        for number, (name, fault) in enumerate(faults):
            with self.subTest(name):
                release = self.mirrored_release("1.0.%d" % number,
                                                game_files(number, count=40), [late, copy],
                                                copies=[copy])
                self.fresh_game_folder("game-%d" % number)
                self.server.faults[GAME_PACKAGE] = fault
                asked = [len(late.requests()), len(copy.requests())]
                errors = self.update()
                self.server.faults.clear()
                self.assert_installed(release)
                # The first place, then each mirror in the manifest's order:
                # the first mirror failed, the second one served; the other
                # items came from their own place.
                self.assertTrue(self.package_requests())
                for mirror, before in zip((late, copy), asked):
                    self.assertEqual({r["path"] for r in mirror.requests()[before:]},
                                     {GAME_PACKAGE})
                self.assertIn(copy.url("/release/game.zip").encode(), errors)

    def test_a_mirror_that_serves_other_bytes_is_refused_and_the_next_one_finishes(self):
        forger, copy = self.mirror(), self.mirror()
        files = game_files(20, count=40)
        target = sorted(name for name in files if name.endswith(".bin"))[3]
        release = self.mirrored_release("1.0.1", files, [forger, copy], copies=[forger, copy])
        genuine = read(os.path.join(release, "game.zip"))
        entries, _ = spans(os.path.join(release, "game.zip"))
        changed = bytearray(genuine)
        changed[entries[target][1] - 10] ^= 0x01
        twin = forgery.with_stored_data(genuine, target,
                                        forgery.deflated(forgery.crc_twin(files[target])))
        forgeries = (
            # The directory verifies; one entry's data does not.
            ("an entry's data changed", bytes(changed), {}),
            ("other bytes of the same CRC-32", twin, {}),
            ("other bytes of the same CRC-32, downloaded whole", twin, {"no_ranges": True}),
        )
        self.server.faults[GAME_PACKAGE] = {"status": 404}
        for number, (name, package, fault) in enumerate(forgeries):
            with self.subTest(name):
                support.write(os.path.join(forger.root, "release", "game.zip"), package)
                forger.faults.clear()
                forger.faults[GAME_PACKAGE] = fault
                self.fresh_game_folder("game-%d" % number)
                asked = [len(forger.requests()), len(copy.requests())]
                self.update()
                self.assert_installed(release)
                # Only digests of what was written are on record.
                self.assertEqual(self.recorded(), self.fresh_install(release))
                for mirror, before in zip((forger, copy), asked):
                    self.assertEqual({r["path"] for r in mirror.requests()[before:]},
                                     {GAME_PACKAGE})


class HostListTest(MirrorCase):
    LAUNCHER = support.build_program("tests", "Quorvin_hosts")

    def test_when_the_first_manifest_host_is_down_the_next_one_serves(self):
        first, second = read(support.build_file("tests", "manifest_hosts.txt")).decode().split(",")
        # Bound but not listening: every connection is refused.
        down = socket.socket()
        self.addCleanup(down.close)
        down.bind(("127.0.0.1", int(first.rsplit(":", 1)[1])))
        relay = Relay(int(second.rsplit(":", 1)[1]), self.server.https_port)
        self.addCleanup(relay.stop)
        # As a publisher of that build would: the release at the first host,
        # the second one its mirror.
        release = os.path.join(self.served, MANIFEST_PATH.lstrip("/"))
        launcher, game = self.write_release("1.0.1", game_files(30, count=20))
        single = os.path.join(os.path.dirname(launcher), "patch.dat")
        support.write(single, b"launcher update 1.0.1")
        support.pack("release", "--launcher", launcher, "--game", game, "--single", single,
                     "--version", "1.0.1",
                     "--base-url", "https://" + first + MANIFEST_PATH,
                     "--mirror", "https://" + second + MANIFEST_PATH,
                     "--sign", self.secret, "--out", release)
        os.remove(os.path.join(self.sandbox.cwd, "testconfig.txt"))
        self.update()
        self.assert_installed(release)
        self.assertEqual(self.items_requested()[:2], [MANIFEST_PATH + "/config.txt"] * 2)


if __name__ == "__main__":
    unittest.main()
