#!/usr/bin/python3
"""REST handlers on the worker threads: pipelined answers keep their order,
a slow handler holds up neither the loop nor other connections, a full
queue answers 503, and a route kept on the loop still holds everyone up."""

import json
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("ORVO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")), "tests", "lib"))
from demo_server import DemoServer, drain, read_body, read_response  # noqa: E402


def get(path):
    return ("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path).encode()


def answers(sock, count, deadline=20):
    """count answers of one connection as (status, JSON body)."""
    rest = b""
    seen = []
    for _ in range(count):
        if rest:
            while b"\r\n\r\n" not in rest:
                rest += sock.recv(65536)
            head, rest = rest.split(b"\r\n\r\n", 1)
            lines = head.decode().split("\r\n")
            headers = {l.split(":", 1)[0].lower(): l.split(":", 1)[1].strip() for l in lines[1:]}
            status = int(lines[0].split()[1])
        else:
            status, headers, rest = read_response(sock, deadline)
        body, rest = read_body(sock, headers, rest)
        seen.append((status, json.loads(body) if body.startswith(b"{") else body))
    return seen


def nothing_yet(sock, wait=0.05):
    """True when no byte arrives (and the peer does not close) within wait."""
    sock.settimeout(wait)
    try:
        sock.recv(1, socket.MSG_PEEK)
        return False
    except socket.timeout:
        return True


class WorkerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = DemoServer("--workers", "4")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_pipelined_slow_and_fast_requests_are_answered_in_order(self):
        burst = (get("/apiv1/sleep/300?tag=a") + get("/apiv1/hello") + get("/apiv1/sleep/50?tag=b") +
                 get("/apiv1/hal/input/4") + get("/apiv1/sleep/0?tag=c"))
        with self.server.connect() as sock:
            sock.sendall(burst)
            seen = answers(sock, 5)
        self.assertEqual([s for s, _ in seen], [200] * 5)
        self.assertEqual([seen[0][1]["tag"], seen[1][1], seen[2][1]["tag"], seen[3][1], seen[4][1]["tag"]],
                         ["a", {"hello": "world"}, "b", {"route": "input", "id": "4"}, "c"])
        # One request of a connection in a handler at a time.
        self.assertLessEqual(seen[0][1]["ended_us"], seen[2][1]["started_us"])
        self.assertLessEqual(seen[2][1]["ended_us"], seen[4][1]["started_us"])

    def test_slow_handler_does_not_hold_up_other_connections(self):
        with self.server.connect() as slow, self.server.connect() as other, self.server.connect() as third:
            slow.sendall(get("/apiv1/sleep/3000?tag=slow"))
            time.sleep(0.1)
            other.sendall(get("/apiv1/hello"))
            self.assertEqual(answers(other, 1, deadline=2.5), [(200, {"hello": "world"})])
            # Handlers of different connections run side by side.
            third.sendall(get("/apiv1/sleep/200?tag=third"))
            (status, quick), = answers(third, 1, deadline=2.5)
            self.assertEqual((status, quick["tag"]), (200, "third"))
            self.assertTrue(nothing_yet(slow), "the slow answer came before its handler ended")
            (status, late), = answers(slow, 1)
            self.assertEqual((status, late["tag"]), (200, "slow"))
            self.assertLess(late["started_us"], quick["started_us"])
            self.assertGreater(late["ended_us"], quick["ended_us"])

    def test_route_kept_on_the_loop_holds_up_the_others(self):
        with self.server.connect() as slow, self.server.connect() as other:
            slow.sendall(get("/apiv1/loop/sleep/600?tag=loop"))
            time.sleep(0.1)
            other.sendall(get("/apiv1/hello"))
            self.assertTrue(nothing_yet(other, 0.3), "answered while the loop ran a handler")
            (status, late), = answers(slow, 1)
            self.assertEqual((status, late["tag"]), (200, "loop"))
            # The loop answered nothing else while that handler ran.
            self.assertEqual(answers(other, 1), [(200, {"hello": "world"})])

    def test_connection_closed_while_its_handler_runs(self):
        with self.server.connect() as gone:
            gone.sendall(get("/apiv1/sleep/300?tag=gone") + get("/apiv1/hello"))
        time.sleep(0.5)
        with self.server.connect() as sock:
            sock.sendall(get("/apiv1/hello"))
            self.assertEqual(answers(sock, 1), [(200, {"hello": "world"})])


class QueueTest(unittest.TestCase):
    def test_full_queue_answers_503_and_the_queued_requests_are_served(self):
        with DemoServer("--workers", "1", "--worker-queue", "1") as server:
            running, queued, refused = server.connect(), server.connect(), server.connect()
            running.sendall(get("/apiv1/sleep/1500?tag=running"))
            time.sleep(0.2)
            queued.sendall(get("/apiv1/sleep/10?tag=queued"))
            time.sleep(0.2)
            refused.sendall(get("/apiv1/hello"))
            (status, _), = answers(refused, 1, deadline=1.2)
            self.assertEqual(status, 503)
            server.wait_for_log(r"\[WARN \]\[SERV\] Request /apiv1/hello answered 503: 1 requests wait for a "
                                r"handler \(1 refused\)")
            # The connection stays usable once there is room again.
            self.assertEqual([a[1]["tag"] for a in answers(running, 1)], ["running"])
            self.assertEqual([a[1]["tag"] for a in answers(queued, 1)], ["queued"])
            refused.sendall(get("/apiv1/hello"))
            self.assertEqual(answers(refused, 1), [(200, {"hello": "world"})])
            for sock in (running, queued, refused):
                sock.close()


class StalledReaderTest(unittest.TestCase):
    def test_unread_answer_drops_only_its_client(self):
        with DemoServer("--write-timeout-ms", "800") as server:
            stalled = server.connect()
            stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            # Requests behind the unread answer are not taken up.
            stalled.sendall(get("/apiv1/big/30000000") + get("/apiv1/hello"))
            others = [server.connect() for _ in range(3)]
            for _ in range(5):
                for sock in others:
                    sock.sendall(get("/apiv1/hal/input/9"))
                for sock in others:
                    self.assertEqual(answers(sock, 1), [(200, {"route": "input", "id": "9"})])
            server.wait_for_log(r"\[WARN \]\[NETWORK\] Connection \d+ took nothing for 800 ms: \d+ bytes waiting, "
                                r"dropped")
            received = drain(stalled)
            self.assertLess(received, 30000000)
            for sock in others:
                sock.sendall(get("/apiv1/hello"))
                self.assertEqual(answers(sock, 1), [(200, {"hello": "world"})])
                sock.close()
            stalled.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
