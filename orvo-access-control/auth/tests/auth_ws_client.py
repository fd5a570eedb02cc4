#!/usr/bin/python3
"""WebSocket upgrades against the guard: refused without a token on every
path, open ones included; with the token cookie the connection reaches the
topic routes."""

import asyncio
import struct
import sys
import unittest

import websockets
import websockets.exceptions

PORT = int(sys.argv.pop(1))
TOKEN = sys.argv.pop(1)
READ = 2


def uri(path):
    return "ws://127.0.0.1:%d%s" % (PORT, path)


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 30))


def refusal_status(error):
    response = getattr(error, "response", None)
    if response is not None:
        return response.status_code
    return getattr(error, "status_code", None)


class Upgrade(unittest.TestCase):
    def test_refused_without_token(self):
        cases = [("/ws", {}), ("/apiv1/auth/login", {}), ("/apiv1/system/first_install", {}),
                 ("/apiv1/module/new", {}), ("/ws", {"Cookie": "acs_token=" + TOKEN[:63]})]

        async def body():
            for path, headers in cases:
                with self.subTest(path=path, headers=headers):
                    with self.assertRaises(websockets.exceptions.InvalidHandshake) as caught:
                        async with websockets.connect(uri(path), extra_headers=headers, open_timeout=10):
                            pass
                    self.assertEqual(refusal_status(caught.exception), 401)
        run(body())

    def test_token_cookie_reaches_the_topics(self):
        async def body():
            headers = {"Cookie": "acs_token=" + TOKEN}
            async with websockets.connect(uri("/ws"), extra_headers=headers, open_timeout=10) as ws:
                topic = b"/v1/probe"
                await ws.send(struct.pack(">BBH", READ, 0, len(topic)) + topic)
                data = await asyncio.wait_for(ws.recv(), 10)
                method, _, length = struct.unpack(">BBH", data[:4])
                self.assertEqual((method, data[4:4 + length]), (READ, topic))
        run(body())


if __name__ == "__main__":
    unittest.main()
