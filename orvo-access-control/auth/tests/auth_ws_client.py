#!/usr/bin/python3
"""WebSocket upgrades against the guard: refused without a token on every
path, open ones included; with the token cookie the connection reaches the
topic routes."""

import os
import sys
import unittest

import websockets.exceptions

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "lib"))
from ws_client import COOKIE, READ, connect, message, receive, run  # noqa: E402

PORT = int(sys.argv.pop(1))
TOKEN = sys.argv.pop(1)


def refusal_status(error):
    response = getattr(error, "response", None)
    if response is not None:
        return response.status_code
    return getattr(error, "status_code", None)


class Upgrade(unittest.TestCase):
    def test_refused_without_token(self):
        cases = [("/ws", {}), ("/apiv1/auth/login", {}), ("/apiv1/system/first_install", {}),
                 ("/apiv1/module/new", {}), ("/ws", {"Cookie": COOKIE + "=" + TOKEN[:63]})]

        async def body():
            for path, headers in cases:
                with self.subTest(path=path, headers=headers):
                    with self.assertRaises(websockets.exceptions.InvalidHandshake) as caught:
                        async with connect(PORT, path=path, extra_headers=headers, open_timeout=10):
                            pass
                    self.assertEqual(refusal_status(caught.exception), 401)
        run(body(), 30)

    def test_token_cookie_reaches_the_topics(self):
        async def body():
            async with connect(PORT, TOKEN, open_timeout=10) as ws:
                await ws.send(message(READ, "/v1/probe"))
                method, _, topic, _ = await receive(ws, raw=True)
                self.assertEqual((method, topic), (READ, "/v1/probe"))
        run(body(), 30)


if __name__ == "__main__":
    unittest.main()
