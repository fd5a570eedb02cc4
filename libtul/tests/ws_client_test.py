#!/usr/bin/python3
"""The WebSocket side of the server with a real client library: frames of
every length form both ways, fragments, ping, close, topic messages and
broadcasts."""

import asyncio
import json
import os
import socket
import struct
import sys
import unittest

import websockets

sys.path.insert(0, os.path.join(os.environ.get("ORVO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")), "tests", "lib"))
import ws_raw  # noqa: E402
import ws_client as wc  # noqa: E402
from demo_server import TOKEN, DemoServer  # noqa: E402
from ws_client import CREATE, DELETE, READ, UPDATE  # noqa: E402


def run(coroutine, timeout=60):
    return asyncio.run(asyncio.wait_for(coroutine, timeout))


class ClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = DemoServer("--ws-max-message", str(1 << 20), "--max-connections-per-address", "64")
        cls.uri = "ws://127.0.0.1:%d/ws" % cls.server.port

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    async def request(self, ws, message):
        await ws.send(message)
        return wc.parse(await asyncio.wait_for(ws.recv(), 10), raw=True)

    def test_echo_of_every_length_form(self):
        async def body():
            async with websockets.connect(self.uri, max_size=None) as ws:
                for size in [0, 5, 125, 200, 65535, 70000, 300000]:
                    payload = os.urandom(size)
                    reply = await self.request(ws, wc.message(READ, "/v1/echo", payload))
                    self.assertEqual(reply, (READ, 0, "/v1/echo", payload), size)
                # Text frames are topic messages too.
                reply = await self.request(ws, wc.message(READ, "/v1/echo", "hello").decode())
                self.assertEqual(reply, (READ, 0, "/v1/echo", b"hello"))
        run(body())

    def test_fragmented_message_is_reassembled(self):
        async def body():
            async with websockets.connect(self.uri) as ws:
                message = wc.message(CREATE, "/v1/json", json.dumps({"k": "v" * 3000}), result=1)
                await ws.send([message[:3], message[3:1000], message[1000:]])
                method, result, topic, payload = wc.parse(await asyncio.wait_for(ws.recv(), 10), raw=True)
                self.assertEqual((method, result, topic), (CREATE, 0, "/v1/json"))
                self.assertEqual(json.loads(payload), {"k": "v" * 3000})
        run(body())

    def test_ping_pong_and_close_echo(self):
        async def body():
            async with websockets.connect(self.uri) as ws:
                await asyncio.wait_for(await ws.ping(b"x"), 10)
                await ws.close(code=4000, reason="bye")
                self.assertEqual((ws.close_code, ws.close_reason), (4000, "bye"))
        run(body())

    def test_replies_of_the_topic_handlers(self):
        async def body():
            async with websockets.connect(self.uri) as ws:
                reply = await self.request(ws, wc.message(READ, "/v1/scenario/all"))
                self.assertEqual(reply, (READ, 0, "/v1/scenario/all", b'{"scenarios":[]}'))
                reply = await self.request(ws, wc.message(READ, "/v1/apb/global"))
                self.assertEqual(reply, (READ, 0, "apb", b'{"enabled":false}'))
                reply = await self.request(ws, wc.message(READ, "/v1/big", "70000"))
                self.assertEqual(reply[3], bytes(ord("0") + i % 10 for i in range(70000)))
        run(body())

    def test_malformed_topic_messages_are_dropped_and_the_connection_stays(self):
        cases = [
            (b"\x02\x00\x00", r"\[SERV\] Websocket message to small"),
            (wc.message(5, "/v1/echo"), r"\[WS\] Websocket method 05 unsupported"),
            (wc.message(READ, "/v1/echo", result=2), r"\[WS\] Websocket result 02 unsupported"),
            (b"\x02\x00\x00\x00payload", r"\[WS\] Empty websocket topics not allowed"),
            (b"\x02\x00\x00\x09/v1/e", r"\[WS\] Topic length bigger than ws message"),
            (wc.message(DELETE, "/v1/none"), r"\[WS\] No handler for DELETE '/v1/none'"),
            (wc.message(UPDATE, "/v1/echo"), r"\[WS\] No handler for UPDATE '/v1/echo'"),
            (wc.message(CREATE, "/v1/json", "{bad"), r"\[WS\] Request contained invalid JSON"),
        ]

        async def body():
            async with websockets.connect(self.uri) as ws:
                for message, log in cases:
                    with self.subTest(log=log):
                        await ws.send(message)
                        self.server.wait_for_log(r"\[WARN \]" + log)
                        reply = await self.request(ws, wc.message(READ, "/v1/echo", "still"))
                        self.assertEqual(reply, (READ, 0, "/v1/echo", b"still"))
        run(body())

    def test_broadcast_reaches_every_client_in_order(self):
        async def body():
            clients = [await websockets.connect(self.uri) for _ in range(40)]
            try:
                # A connection joins the broadcast table on the WebSocket loop
                # shortly after its 101; an answered request shows it is there.
                for ws in clients:
                    reply = await self.request(ws, wc.message(READ, "/v1/echo", "ready"))
                    self.assertEqual(reply, (READ, 0, "/v1/echo", b"ready"))
                await clients[0].send(wc.message(UPDATE, "/v1/broadcast", '{"count":25,"size":300}'))
                for ws in clients:
                    seen = []
                    while len(seen) < 25:
                        method, result, topic, payload = wc.parse(await asyncio.wait_for(ws.recv(), 10), raw=True)
                        if topic == "/v1/test":
                            self.assertEqual((method, result, len(payload)), (UPDATE, 0xFF, 300))
                            seen.append(int(payload.split(b":")[1]))
                    self.assertEqual(seen, list(range(25)))
            finally:
                for ws in clients:
                    await ws.close()
        run(body())

    def test_middleware_guards_the_upgrade(self):
        async def body():
            uri = "ws://[::1]:%d/ws/secure" % self.server.port
            with self.assertRaises(websockets.exceptions.InvalidStatusCode) as refused:
                await websockets.connect(uri)
            self.assertEqual(refused.exception.status_code, 401)
            async with websockets.connect(uri, extra_headers={"Cookie": "acs_token=" + TOKEN}) as ws:
                reply = await self.request(ws, wc.message(READ, "/v1/echo", "in"))
                self.assertEqual(reply[3], b"in")
        run(body())


class FrameFormTest(unittest.TestCase):
    """Frame headers as they are on the wire."""

    def test_server_frames_use_the_shortest_length_form(self):
        with DemoServer("--ws-max-message", str(1 << 20)) as server, server.connect() as sock:
            reader = ws_raw.FrameReader(sock, ws_raw.handshake(sock))
            for size, header_len, marker in [(100, 2, None), (200, 4, 126), (70000, 10, 127)]:
                sock.sendall(ws_raw.frame(2, wc.message(READ, "/v1/big", str(size))))
                fin, opcode, payload, header = reader.read()
                self.assertEqual((fin, opcode, len(header)), (True, 2, header_len))
                if marker is not None:
                    self.assertEqual(header[1], marker)
                self.assertEqual(len(payload), 4 + len("/v1/big") + size)
            # A frame of 127 form from the client is taken too.
            big = wc.message(READ, "/v1/echo", b"z" * 70000)
            sock.sendall(ws_raw.frame(2, big))
            self.assertEqual(reader.read()[2], big)
            sock.sendall(ws_raw.frame(9, b"x"))
            self.assertEqual(reader.read()[1:3], (10, b"x"))

    def test_message_above_the_limit_closes_with_1009(self):
        with DemoServer() as server:
            async def body():
                async with websockets.connect("ws://127.0.0.1:%d/ws" % server.port) as ws:
                    await ws.send(wc.message(READ, "/v1/echo", b"a" * 4000))
                    self.assertEqual(len(await asyncio.wait_for(ws.recv(), 10)), 4012)
                    await ws.send(wc.message(READ, "/v1/echo", b"a" * 5000))
                    with self.assertRaises(websockets.exceptions.ConnectionClosed) as closed:
                        await asyncio.wait_for(ws.recv(), 10)
                    self.assertEqual(closed.exception.rcvd.code, 1009)
            run(body())

    def test_frames_a_client_must_not_send_close_with_their_code(self):
        f = ws_raw.frame
        started = f(1, b"par", fin=False)
        cases = [
            (b"\xc1\x80abcd", 1002, "rsv bits not zero"),
            (b"\x83\x80abcd", 1002, "Unknown opcode 3"),
            (f(2, wc.message(READ, "/v1/echo", "x"), mask=False), 1002, "Unmasked client frame"),
            (f(9, b"p" * 126), 1002, "Control frame longer than 125 bytes"),
            (f(8, b"\x03\xe8" + b"r" * 124), 1002, "Control frame longer than 125 bytes"),
            (f(9, b"p", fin=False), 1002, "Fragmented control frame"),
            (f(0, b"ts"), 1002, "Continuation frame without a message"),
            (started + f(1, b"new"), 1002, "New message inside a fragmented one"),
            (started + f(2, b"new", fin=False), 1002, "New message inside a fragmented one"),
            (f(1, b"\x02\x00\x00\x08/v1/echo\xc3"), 1007, "Text message is not UTF-8"),
            (f(1, b"\x02\x00\x00\x08/v1/echo\xed\xa0\x80"), 1007, "Text message is not UTF-8"),
            (f(1, b"\x02\x00\x00\x08/v1/e", fin=False) + f(0, b"cho\xff"), 1007, "Text message is not UTF-8"),
            (f(8, b"\x03"), 1002, "Close frame of one byte"),
            (f(8, b"\x03\xed"), 1002, "Invalid close code"),
            (f(8, b"\x03\xee"), 1002, "Invalid close code"),
            (f(8, b"\x03\xf7"), 1002, "Invalid close code"),
            (f(8, b"\x13\x88"), 1002, "Invalid close code"),
            (f(8, b"\x03\xe8\xff"), 1007, "Close reason is not UTF-8"),
        ]
        with DemoServer() as server:
            for bad, code, log in cases:
                with self.subTest(log=log, bad=bad[:12]), server.connect() as sock:
                    reader = ws_raw.FrameReader(sock, ws_raw.handshake(sock))
                    sock.sendall(bad)
                    fin, opcode, payload, _ = reader.read()
                    self.assertEqual((fin, opcode, payload), (True, 8, struct.pack(">H", code)))
                    self.assertEqual(sock.recv(10), b"")
                    server.wait_for_log(r"\[WS\] " + log)

    def test_control_frames_are_answered_within_the_rules(self):
        f = ws_raw.frame
        code = lambda n: struct.pack(">H", n)  # noqa: E731
        # Each: what the client sends, what the server answers.
        cases = [
            (f(9, b"p" * 125), (10, b"p" * 125)),
            (f(9, b""), (10, b"")),
            (f(8, b""), (8, b"")),
            (f(8, code(1000)), (8, code(1000))),
            (f(8, code(4999) + "fin \u00e9".encode()), (8, code(4999) + "fin \u00e9".encode())),
        ]
        with DemoServer() as server:
            for sent, answer in cases:
                with self.subTest(sent=sent[:8]), server.connect() as sock:
                    reader = ws_raw.FrameReader(sock, ws_raw.handshake(sock))
                    # A ping between the parts of a message is answered and
                    # the message still arrives whole.
                    message = wc.message(READ, "/v1/echo", "\u00e9t\u00e9".encode())
                    sock.sendall(f(1, message[:13], fin=False) + sent + f(0, message[13:]))
                    fin, opcode, payload, _ = reader.read()
                    self.assertEqual((opcode, payload), answer)
                    if opcode == 10:
                        self.assertEqual(reader.read()[2], message)


if __name__ == "__main__":
    unittest.main(verbosity=2)
