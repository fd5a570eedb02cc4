#!/usr/bin/python3
"""The camera stream proxy between the real controller (its stream search on
loopback names the camera and its login) and fake cameras: what a client
gets through the proxy is byte for byte what the camera gives a direct
client, for an MJPEG stream, stills behind Basic and Digest logins and a
chunked answer; URLs of other schemes are never fetched; a client that
leaves mid-stream ends the transfer; a bounded wrk run has no errors."""

import os
import re
import socket
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))
sys.path.insert(0, os.path.join(HERE, "proxy"))
import orvo_test as ot  # noqa: E402
import controller_fixture as cf  # noqa: E402
import fake_camera  # noqa: E402

PROXY = ot.binary("alias-proxy")


def camera(name, video, still):
    return {"name": name, "display_on_control_page": True, "passage": "0", "zone": "0", "video": video,
            "still": still}


def stream(alias, url, auth=0):
    return {"alias": alias, "url": url, "auth": auth, "username": fake_camera.USER, "password": fake_camera.PASSWORD}


class AliasProxy(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = ot.WorkDir()
        cls.addClassCleanup(cls.work.cleanup)
        cls.cam = fake_camera.start()
        cls.addClassCleanup(cls.cam.shutdown)
        base = "http://127.0.0.1:%d" % cls.cam.server_address[1]
        cls.base = base
        cls.c = cf.started_controller(cls, work=cls.work, log_level="INFO")
        cls.c.login()
        for body in (camera("Gate", stream("gate", base + "/mjpeg"), stream("gate-basic", base + "/basic/still.jpg", 1)),
                     camera("Door", stream("door-digest", base + "/digest/still.jpg", 2),
                            stream("door-any", base + "/digest/still.jpg", 3)),
                     camera("Yard", stream("yard-chunked", base + "/chunked"), stream("yard-live", base + "/live")),
                     camera("Bad", stream("local-file", "file:///etc/passwd"),
                            stream("wrong-login", base + "/basic/still.jpg", 0))):
            cls.c.ok("POST", "/apiv1/camera/create", body)
        cls.port = ot.free_port()
        cls.proxy = ot.Daemon([PROXY, "-p", str(cls.port), "-d",
                               "http://127.0.0.1:%d/apiv1/camera/streamsearch" % cls.c.port])
        cls.addClassCleanup(cls.proxy.kill)
        cls.proxy.wait_for_line(r"Started listening for incoming connections on port %d$" % cls.port)

    def fetch(self, name, url, auth_args=()):
        """The bytes a client gets: the last answer's head, then the body as
        sent (chunks not decoded)."""
        head, body = self.work.file(name + ".head"), self.work.file(name + ".body")
        result = ot.run(["curl", "-s", "--raw", "-D", head, "-o", body] + list(auth_args) + [url], timeout=30)
        self.assertIn(result.returncode, (0, 18, 52), result.stderr)
        def read(path):
            try:
                with open(path, "rb") as f:
                    return f.read()
            except FileNotFoundError:  # nothing came
                return b""
        heads = read(head)
        last = heads[heads.rfind(b"HTTP/1."):] if heads else b""
        out = self.work.file(name + ".bytes")
        with open(out, "wb") as f:
            f.write(last + read(body))
        return out

    def proxied(self, name, alias):
        return self.fetch(name + "-proxied", "http://127.0.0.1:%d/%s" % (self.port, alias))

    def test_proxied_bytes_equal_direct_bytes(self):
        login = ["-u", "%s:%s" % (fake_camera.USER, fake_camera.PASSWORD)]
        cases = [
            # alias, camera path, direct curl options
            ("gate", "/mjpeg", []),
            ("gate?x=1", "/mjpeg", []),
            ("gate-basic", "/basic/still.jpg", ["--basic"] + login),
            ("door-digest", "/digest/still.jpg", ["--digest"] + login),
            ("door-any", "/digest/still.jpg", ["--anyauth"] + login),
            ("yard-chunked", "/chunked", []),
        ]
        for alias, path, options in cases:
            with self.subTest(alias=alias):
                name = re.sub(r"\W", "_", alias)
                direct = self.fetch(name + "-direct", self.base + path, options)
                proxied = self.proxied(name, alias)
                self.assertGreater(os.path.getsize(direct), 20000)
                result = subprocess.run(["cmp", direct, proxied], capture_output=True, text=True)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(self.work.file("yard_chunked-proxied.bytes"), "rb") as f:
            chunked = f.read()
        self.assertIn(b"Transfer-Encoding: chunked", chunked)
        self.assertTrue(chunked.endswith(b"\r\n0\r\n\r\n"), "the chunk framing reaches the client as sent")

    def test_other_schemes_and_failed_logins(self):
        leaked = self.proxied("file", "local-file")
        with open(leaked, "rb") as f:
            self.assertEqual(f.read(), b"", "a file URL is never fetched")
        self.proxy.wait_for_line(r"Refusing the upstream URL of alias 'local-file'")
        # The camera's own refusal reaches the client as an answer.
        refused = self.proxied("refused", "wrong-login")
        with open(refused, "rb") as f:
            answer = f.read()
        self.assertTrue(answer.startswith(b"HTTP/1.0 401") or answer.startswith(b"HTTP/1.1 401"), answer[:40])
        self.assertTrue(answer.endswith(b"login needed\n"))
        unknown = self.proxied("unknown", "no-such-alias")
        with open(unknown, "rb") as f:
            self.assertEqual(f.read(), b"")

    def test_client_leaving_mid_stream_ends_the_transfer(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(b"GET /yard-live HTTP/1.1\r\nHost: x\r\n\r\n")
            got = b""
            while len(got) < 100000:
                got += s.recv(65536)
            self.assertTrue(got.startswith(b"HTTP/1.0 200") or got.startswith(b"HTTP/1.1 200"))
        self.proxy.wait_for_line(r"Client closed connection$", timeout=15)

    def test_bounded_wrk_run_without_errors(self):
        result = ot.run(["wrk", "-t", "2", "-c", "8", "-d", "3s", "--timeout", "5s",
                         "http://127.0.0.1:%d/gate-basic" % self.port], timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("Socket errors", result.stdout)
        self.assertNotIn("Non-2xx", result.stdout)
        requests = int(re.search(r"(\d+) requests in", result.stdout).group(1))
        self.assertGreater(requests, 50, result.stdout)


if __name__ == "__main__":
    unittest.main()
