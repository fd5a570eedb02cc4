#!/usr/bin/python3
"""The controller's HTTP and WebSocket port against clients that do not
play fair: bodies that never end, sent without a token, and a WebSocket
client that stops reading while an operator keeps working."""

import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import orvo_test as ot  # noqa: E402
import controller_fixture as cf  # noqa: E402
import ws_raw  # noqa: E402
import ws_client  # noqa: E402


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


def status_of(sock, deadline):
    """The status of the answer, None when there is none in time."""
    sock.settimeout(deadline)
    data = b""
    try:
        while b"\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                return None
            data += chunk
    except (socket.timeout, ConnectionResetError):
        return None
    return int(data.split(b" ", 2)[1])


class HostileClients(unittest.TestCase):
    def setUp(self):
        self.c = cf.started_controller(self, log_level="INFO")
        self.pid = self.c.daemon.proc.pid

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.c.port), timeout=10)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return sock

    def test_unfinished_large_bodies_do_not_grow_the_daemon(self):
        """Twenty clients, no token, each announcing 120 MB and sending 8 MB
        of it: each is answered from its head, and the daemon's memory stays
        where it was."""
        heads = [b"POST /apiv1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 120000000\r\n\r\n",
                 b"POST /apiv1/zone/create HTTP/1.1\r\nHost: x\r\nContent-Length: 120000000\r\n\r\n",
                 b"POST /apiv1/user/create HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"]
        before = rss_kib(self.pid)
        socks = [self.connect() for _ in range(20)]
        chunk = b"{" * (1 << 20)

        def push(sock, head):
            try:
                sock.sendall(head)
                for _ in range(8):
                    sock.sendall(chunk if b"chunked" not in head else b"100000\r\n" + chunk + b"\r\n")
            except OSError:
                pass  # the daemon stopped listening to it

        threads = [threading.Thread(target=push, args=(sock, heads[i % 3]), daemon=True) for i, sock in enumerate(socks)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(30)
        peak = rss_kib(self.pid)
        statuses = [status_of(sock, 5) for sock in socks]
        for sock in socks:
            sock.close()
        # 20 x 8 MB held whole would be 160 MB; a body of a route is bounded
        # by its limit, and none of these is even read.
        self.assertLess(peak - before, 24 * 1024, (before, peak))
        self.assertEqual(statuses, [[413, 401, 401][i % 3] for i in range(20)])
        # Still serving.
        with self.connect() as sock:
            sock.sendall(b"GET /apiv1/system/first_install HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertEqual(status_of(sock, 10), 200)

    def test_stalled_websocket_client_beside_rest_creates(self):
        """A logged-in WebSocket client asks for the zone list over and over
        and never reads; an operator creating zones meanwhile is answered at
        once every time, and the stalled client is dropped."""
        self.c.login()
        for i in range(20):
            self.c.ok("POST", "/apiv1/zone/create", {"name": "Zone %02d %s" % (i, "x" * 100), "max_users": 5})
        stalled = self.connect()
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        ws_raw.handshake(stalled, extra="Cookie: acs_token=%s\r\n" % self.c.cookie)
        request = ws_raw.frame(2, ws_client.message(ws_client.READ, "/v1/zone/all"))

        def ask():
            try:
                for _ in range(3000):
                    stalled.sendall(request)
            except OSError:
                pass

        asker = threading.Thread(target=ask, daemon=True)
        asker.start()
        slowest = 0.0
        for i in range(15):
            start = time.monotonic()
            status, _ = self.c.curl("POST", "/apiv1/zone/create", {"name": "Busy %02d" % i, "max_users": 5})
            slowest = max(slowest, time.monotonic() - start)
            self.assertEqual(status, 200, i)
        # A write that waited on the stalled socket would take seconds.
        self.assertLess(slowest, 2.0)
        self.c.daemon.wait_for_line(r"\[NETWORK\] Connection \d+ does not take its data: \d+ bytes waiting, dropped",
                                    timeout=20)
        asker.join(20)
        stalled.close()


class ConnectionCaps(unittest.TestCase):
    def test_the_configuration_sets_the_caps_per_address(self):
        """With at most two connections from one address, a third is
        answered 503 and closed, and one comes in again once another goes."""
        c = cf.started_controller(self, log_level="INFO",
                                  config={"http_max_connections": 8, "http_max_connections_per_address": 2})
        held = [socket.create_connection(("127.0.0.1", c.port), timeout=10) for _ in range(2)]
        for sock in held:
            self.addCleanup(sock.close)
        third = socket.create_connection(("127.0.0.1", c.port), timeout=10)
        self.addCleanup(third.close)
        self.assertEqual(status_of(third, 5), 503)
        held.pop().close()

        def answered():
            sock = socket.create_connection(("127.0.0.1", c.port), timeout=10)
            try:
                sock.sendall(b"GET /apiv1/zone/all HTTP/1.1\r\nHost: x\r\n\r\n")
                return status_of(sock, 5) == 401  # the guard's answer, not the cap's
            finally:
                sock.close()
        self.assertTrue(ot.wait_until(answered), "no connection taken after one closed")


if __name__ == "__main__":
    unittest.main(verbosity=2)
