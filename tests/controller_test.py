#!/usr/bin/python3
"""A whole module on loopback: kvr-grouptalk, kvr-distridb and
orvo-access-control. An operator runs the first install, logs in and
creates a zone with curl; a WebSocket client sees the CREATE on /v1/zone."""

import asyncio
import json
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import orvo_test as ot  # noqa: E402
import controller_fixture as cf  # noqa: E402

import websockets  # noqa: E402

CREATE = 1


class Controller(unittest.TestCase):
    def setUp(self):
        self.work = ot.WorkDir()
        self.addCleanup(self.work.cleanup)
        self.c = cf.Controller(self.work)
        self.addCleanup(self.c.finish)
        self.c.start()
        self.fake = self.c.passwd
        self.port = self.c.port

    def curl(self, method, path, body=None, cookie=None):
        self.c.cookie = cookie
        return self.c.curl(method, path, body)

    def token(self):
        return self.c.jar_token()

    def test_first_install_login_and_a_zone_seen_live(self):
        status, state = self.curl("GET", "/apiv1/system/first_install")
        self.assertEqual((status, state["wizard"], state["user_created"]), (200, True, False))
        user = {"title": 0, "firstname": "Ada", "lastname": "Admin", "company": "Site", "email": "ada@example.com",
                "telno": "", "password": "correct horse"}
        self.assertEqual(self.curl("POST", "/apiv1/auth/init", user), (200, {"role": 100}))
        with open(self.fake + ".args") as f:
            self.assertEqual(f.read(), "root\n")
        with open(self.fake + ".input") as f:
            self.assertEqual(f.read(), "correct horse\ncorrect horse\n")
        self.assertEqual(self.curl("POST", "/apiv1/auth/init", user)[0], 401)

        self.assertEqual(self.curl("POST", "/apiv1/auth/login", {"username": "ada@example.com", "password": "nope"})[0],
                         401)
        self.assertEqual(self.curl("POST", "/apiv1/auth/login",
                                   {"username": "ada@example.com", "password": "correct horse"}), (200, {"role": 100}))
        token = self.token()
        self.assertEqual(self.curl("GET", "/apiv1/zone/all")[0], 401)

        async def watch_and_create():
            uri = "ws://127.0.0.1:%d/ws" % self.port
            async with websockets.connect(uri, extra_headers={"Cookie": "acs_token=" + token}) as ws:
                # Answered once, the client is known to every broadcast.
                await ws.send(struct.pack(">BBH", 2, 0, len("/v1/zone/all")) + b"/v1/zone/all")
                await asyncio.wait_for(ws.recv(), 10)
                status, zone = await asyncio.get_running_loop().run_in_executor(
                    None, lambda: self.curl("POST", "/apiv1/zone/create", {"name": "Lobby", "max_users": 20},
                                            cookie=token))
                self.assertEqual(status, 200, zone)
                while True:
                    data = await asyncio.wait_for(ws.recv(), 10)
                    method, result, length = struct.unpack(">BBH", data[:4])
                    topic = data[4:4 + length].decode()
                    if topic == "/v1/zone":
                        return zone, method, result, json.loads(data[4 + length:])

        zone, method, result, pushed = asyncio.run(watch_and_create())
        self.assertEqual((method, result), (CREATE, 255))
        self.assertEqual(pushed["id"], zone["id"])
        self.assertEqual((pushed["name"], pushed["max_users"]), ("Lobby", 20))
        status, zones = self.curl("GET", "/apiv1/zone/all", cookie=token)
        self.assertIn("Lobby", [z["name"] for z in zones])


if __name__ == "__main__":
    unittest.main(verbosity=2)
