#!/usr/bin/python3
"""The HTTP server on plain sockets: heads in pieces, pipelined requests,
closing rules, framing a hostile client may try, time-outs, connection
limits and clients that stop reading."""

import json
import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("ORVO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")), "tests", "lib"))
from demo_server import DemoServer, drain, read_body, read_response, wait_closed  # noqa: E402


def get(path, extra=""):
    return ("GET %s HTTP/1.1\r\nHost: x\r\n%s\r\n" % (path, extra)).encode()


class SocketTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = DemoServer("--request-timeout-ms", "1500", "--write-timeout-ms", "700")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def answer(self, sock, leftover=b""):
        """status, headers, JSON body, bytes left over."""
        if leftover:
            status, headers, rest = self._from(sock, leftover)
        else:
            status, headers, rest = read_response(sock)
        body, rest = read_body(sock, headers, rest)
        return status, headers, json.loads(body) if body else None, rest

    def _from(self, sock, data):
        while b"\r\n\r\n" not in data:
            data += sock.recv(65536)
        head, rest = data.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        headers = {l.split(":", 1)[0].lower(): l.split(":", 1)[1].strip() for l in lines[1:]}
        return int(lines[0].split()[1]), headers, rest

    def test_head_in_three_segments_is_answered_once_after_the_last(self):
        request = get("/apiv1/hal/input/3")
        with self.server.connect() as sock:
            for piece in (request[:5], request[5:20]):
                sock.sendall(piece)
                time.sleep(0.15)
                sock.settimeout(0.1)
                with self.assertRaises(socket.timeout):
                    sock.recv(1)
            sock.sendall(request[20:])
            status, _, body, rest = self.answer(sock)
            self.assertEqual((status, body, rest), (200, {"route": "input", "id": "3"}, b""))
            sock.settimeout(0.3)
            with self.assertRaises(socket.timeout):
                sock.recv(1)

    def test_pipelined_requests_are_answered_in_order(self):
        body = b'{"n":5}'
        post = b"POST /apiv1/echo HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)
        burst = get("/apiv1/hal/input/1") + post + get("/apiv1/user/-2") + get("/apiv1/hal/input/3")
        with self.server.connect() as sock:
            sock.sendall(burst)
            rest = b""
            seen = []
            for _ in range(4):
                status, _, answer, rest = self.answer(sock, rest)
                seen.append((status, answer))
        self.assertEqual(seen, [(200, {"route": "input", "id": "1"}), (200, {"n": 5}),
                                (200, {"route": "user", "id": "-2"}), (200, {"route": "input", "id": "3"})])

    def test_head_keeps_the_connection_usable(self):
        with self.server.connect() as sock:
            sock.sendall(b"HEAD /apiv1/hello HTTP/1.1\r\nHost: x\r\n\r\n" + get("/apiv1/hello"))
            status, headers, rest = read_response(sock)
            # As GET would answer, the body left out.
            self.assertEqual((status, headers["content-length"]), (200, str(len(b'{"hello":"world"}'))))
            # No body follows the HEAD answer: the next bytes are the GET's.
            status, _, answer, rest = self.answer(sock, rest)
            self.assertEqual((status, answer), (200, {"hello": "world"}))

    def test_close_and_http10_end_the_connection_after_the_answer(self):
        for request in [get("/apiv1/hello", "Connection: close\r\n"), b"GET /apiv1/hello HTTP/1.0\r\n\r\n"]:
            with self.subTest(request=request), self.server.connect() as sock:
                # A request behind the closing one is not answered.
                sock.sendall(request + get("/apiv1/hello"))
                status, headers, answer, rest = self.answer(sock)
                self.assertEqual((status, headers["connection"], answer), (200, "close", {"hello": "world"}))
                self.assertEqual(rest, b"")
                self.assertTrue(wait_closed(sock))

    def test_keep_alive_http10_stays_open(self):
        with self.server.connect() as sock:
            for _ in range(2):
                sock.sendall(b"GET /apiv1/hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
                status, headers, _, _ = self.answer(sock)
                self.assertEqual((status, headers["connection"]), (200, "keep-alive"))

    def test_framing_a_hostile_client_may_try(self):
        """Each request with the status it gets; every one of them also
        closes the connection, so a request smuggled behind is never read."""
        chunk = b"4\r\nabcd\r\n0\r\n\r\n"
        post = b"POST /apiv1/upload HTTP/1.1\r\nHost: x\r\n"
        cases = [
            (b"\x00\x01\x02 nonsense\r\n\r\n", 400),
            (b"GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400),
            (post + b"Content-Length : 4\r\n\r\nabcd", 400),
            (post + b"Transfer-Encoding : chunked\r\n\r\n" + chunk, 400),
            (post + b"Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n" + chunk, 400),
            (post + b"Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk, 400),
            (b"POST /apiv1/upload HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n" + chunk,
             400),
            (post + b"Content-Length: 4\r\nContent-Length: 5\r\n\r\nabcde", 400),
            (post + b"Content-Length: -4\r\n\r\n", 400),
            (b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\n\r\n", 414),
            (b"GET / HTTP/1.1\r\nX-Big: " + b"b" * 70000 + b"\r\n\r\n", 431),
            (b"GET / HTTP/1.1\r\n" + b"X-Many: c\r\n" * 7000 + b"\r\n", 431),
            (post + b"Content-Length: 2000000\r\n\r\n", 413),
            (post + b"Transfer-Encoding: chunked\r\n\r\n" + b"100001\r\n" + b"d" * ((1 << 20) + 1) + b"\r\n", 413),
        ]
        for request, expected in cases:
            with self.subTest(request=request[:70], status=expected), self.server.connect() as sock:
                sock.sendall(request + get("/apiv1/hello"))
                status, headers, _ = read_response(sock)
                self.assertEqual((status, headers["connection"]), (expected, "close"))
                self.assertTrue(wait_closed(sock))
        self.server.wait_for_log(r"\[SERV\] Error while parsing HTTP request")

    def test_refused_requests_are_answered_before_their_body(self):
        """A guarded upload without a token, a body over its route's limit:
        the answer comes as soon as the head is in, without the body."""
        cases = [(b"POST /apiv1/secure/upload HTTP/1.1\r\nContent-Length: 50000000\r\n\r\n", 401),
                 (b"POST /apiv1/upload/large HTTP/1.1\r\nContent-Length: 50000000\r\n\r\n", 413),
                 (b"POST /apiv1/nowhere HTTP/1.1\r\nContent-Length: 50000000\r\n\r\n", 404)]
        for head, expected in cases:
            with self.subTest(head=head), self.server.connect() as sock:
                sock.sendall(head + b"x" * 1000)
                status, headers, _ = read_response(sock, deadline=5)
                self.assertEqual((status, headers["connection"]), (expected, "close"))
                # What the client goes on sending is dropped, and the
                # connection ends soon after.
                try:
                    for _ in range(20):
                        sock.sendall(b"x" * 65536)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                self.assertTrue(wait_closed(sock, 5))

    def test_idle_and_half_sent_requests_time_out(self):
        with self.server.connect() as idle, self.server.connect() as half, self.server.connect() as trickle:
            half.sendall(b"POST /apiv1/upload HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123")
            # A head that keeps trickling in is still cut off once it is late.
            end = time.monotonic() + 10
            closed = False
            for byte in b"GET /apiv1/hello HTTP/1.1\r\nX-Slow: " + b"a" * 200:
                try:
                    trickle.sendall(bytes([byte]))
                except (BrokenPipeError, ConnectionResetError):
                    closed = True
                    break
                time.sleep(0.05)
                if time.monotonic() > end:
                    break
            self.assertTrue(closed or wait_closed(trickle, 3))
            self.assertTrue(wait_closed(idle, 5))
            self.assertTrue(wait_closed(half, 5))

    def test_expect_continue_gets_its_interim_answer(self):
        with self.server.connect() as sock:
            sock.sendall(b"POST /apiv1/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n")
            status, _, rest = read_response(sock)
            self.assertEqual((status, rest), (100, b""))
            sock.sendall(b"abcd")
            status, _, answer, _ = self.answer(sock)
            self.assertEqual((status, answer["size"]), (200, 4))

    def test_client_that_stops_reading_is_dropped_and_others_are_served(self):
        with self.server.connect() as stalled:
            stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            stalled.sendall(get("/apiv1/big/60000000"))
            time.sleep(0.2)
            with self.server.connect() as other:
                other.sendall(get("/apiv1/hello"))
                status, _, answer, _ = self.answer(other)
                self.assertEqual((status, answer), (200, {"hello": "world"}))
            self.server.wait_for_log(r"\[NETWORK\] Write error \(110\)")
            received = drain(stalled)
            self.assertLess(received, 60000000)


class ConnectionLimitTest(unittest.TestCase):
    def test_connections_are_capped_in_total_and_per_address(self):
        def refused(sock):
            try:
                sock.sendall(get("/apiv1/hello"))
                status, headers, _ = read_response(sock, deadline=5)
                return status == 503 and headers["connection"] == "close" and wait_closed(sock)
            except (EOFError, ConnectionResetError, BrokenPipeError):
                return True

        def served(sock):
            sock.sendall(get("/apiv1/hello"))
            return read_response(sock)[0] == 200

        with DemoServer("--max-connections", "5", "--max-connections-per-address", "3") as server:
            first = [server.connect() for _ in range(3)]
            self.assertTrue(all(served(sock) for sock in first))
            with server.connect() as extra:
                self.assertTrue(refused(extra))
            server.wait_for_log(r"\[WARN \]\[SERV\] Connection from 127\.0\.0\.1 refused: 3 connections from that "
                                r"address")
            # Another address has its own share, up to the total.
            others = [server.connect("::1") for _ in range(2)]
            self.assertTrue(all(served(sock) for sock in others))
            with server.connect("::1") as extra:
                self.assertTrue(refused(extra))
            # An upgraded connection still counts; a closed one gives its
            # place back.
            import ws_raw
            others[0].close()
            upgraded = server.connect("::1")
            ws_raw.handshake(upgraded)
            with server.connect("::1") as extra:
                self.assertTrue(refused(extra))
            upgraded.close()
            deadline = time.monotonic() + 5
            while True:
                with server.connect("::1") as again:
                    try:
                        if served(again):
                            break
                    except (EOFError, ConnectionResetError, BrokenPipeError):
                        pass
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)
            for sock in first + others:
                sock.close()


class WebSocketStallTest(unittest.TestCase):
    """Broadcasts keep reaching readers while one client does not read."""

    def test_stalled_websocket_client_does_not_hold_up_the_others(self):
        import ws_raw
        with DemoServer("--ws-send-queue", str(4 << 20)) as server:
            stalled = server.connect()
            stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            ws_raw.handshake(stalled)
            readers = []
            for _ in range(3):
                sock = server.connect()
                readers.append(ws_raw.FrameReader(sock, ws_raw.handshake(sock)))
            time.sleep(0.2)
            counts = [0] * len(readers)

            def drain(index):
                reader = readers[index]
                try:
                    while counts[index] < 800:
                        fin, opcode, payload, _ = reader.read()
                        if opcode == 2:
                            counts[index] += 1
                except (EOFError, OSError):
                    pass

            threads = [threading.Thread(target=drain, args=(i,), daemon=True) for i in range(len(readers))]
            for thread in threads:
                thread.start()
            with server.connect() as trigger:
                body = b'{"count":400,"size":16384,"threads":2,"pause_us":1000}'
                trigger.sendall(b"POST /apiv1/broadcast HTTP/1.1\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
                status, headers, rest = read_response(trigger, deadline=60)
                self.assertEqual(status, 200)
            for thread in threads:
                thread.join(20)
            self.assertEqual(counts, [800] * len(readers))
            server.wait_for_log(r"\[NETWORK\] Connection \d+ does not take its data: \d+ bytes waiting, dropped")
            self.assertTrue(wait_closed(stalled, 10))
            stalled.close()
            for reader in readers:
                reader.sock.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
