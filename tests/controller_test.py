#!/usr/bin/python3
"""A whole module on loopback: kvr-grouptalk, kvr-distridb and
orvo-access-control. An operator runs the first install, logs in and
creates a zone with curl; a WebSocket client sees the CREATE on /v1/zone."""

import asyncio
import json
import os
import sys
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import orvo_test as ot  # noqa: E402
import controller_fixture as cf  # noqa: E402
import ws_client as wc  # noqa: E402


class Controller(unittest.TestCase):
    def setUp(self):
        self.c = cf.started_controller(self)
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
            async with wc.connect(self.port, token) as ws:
                await wc.ready(ws, "/v1/zone/all")
                status, zone = await asyncio.get_running_loop().run_in_executor(
                    None, lambda: self.curl("POST", "/apiv1/zone/create", {"name": "Lobby", "max_users": 20},
                                            cookie=token))
                self.assertEqual(status, 200, zone)
                while True:
                    method, result, topic, body = await wc.receive(ws)
                    if topic == "/v1/zone":
                        return zone, method, result, body

        zone, method, result, pushed = asyncio.run(watch_and_create())
        self.assertEqual((method, result), (wc.CREATE, wc.EVENT))
        self.assertEqual(pushed["id"], zone["id"])
        self.assertEqual((pushed["name"], pushed["max_users"]), ("Lobby", 20))
        status, zones = self.curl("GET", "/apiv1/zone/all", cookie=token)
        self.assertIn("Lobby", [z["name"] for z in zones])

    def test_names_cut_inside_a_character_still_answer_valid_utf8(self):
        # Each name is one byte over the 127 bytes of a zone name with a
        # character of 2, 3 or 4 bytes across the limit, or fits exactly.
        sent = {
            "a" * 126 + "\u00e9": "a" * 126,
            "b" * 125 + "\u20ac": "b" * 125,
            "c" * 124 + "\U0001f600": "c" * 124,
            "d" * 123 + "\U0001f600": "d" * 123 + "\U0001f600",
        }
        over_ws = "e" * 126 + "\u00e9"
        self.c.login()
        for name in sent:
            status, zone = self.c.curl("POST", "/apiv1/zone/create", {"name": name, "max_users": 5})
            self.assertEqual(status, 200, zone)

        def strict(raw):
            # bytes.decode refuses what a browser's strict decoder refuses.
            return json.loads(raw.decode("utf-8", "strict"))

        async def until_topic(ws, topic):
            while True:
                _, _, got, body = await wc.receive(ws, raw=True)
                if got == topic:
                    return body

        async def over_websocket():
            async with self.c.ws() as ws:
                await self.c.ws_ready(ws)
                await ws.send(wc.message(wc.CREATE, "/v1/zone", {"name": over_ws, "max_users": 5}))
                await until_topic(ws, "/v1/zone")
                await ws.send(wc.message(wc.READ, "/v1/zone/all"))
                return strict(await until_topic(ws, "/v1/zone/all"))

        ws_zones = asyncio.run(over_websocket())
        request = urllib.request.Request("http://127.0.0.1:%d/apiv1/zone/all" % self.port,
                                         headers={"Cookie": "acs_token=" + self.c.cookie})
        with urllib.request.urlopen(request, timeout=10) as answer:
            rest_zones = strict(answer.read())
        expected = dict(sent)
        expected[over_ws] = "e" * 126
        for zones in (rest_zones, ws_zones):
            names = sorted(z["name"] for z in zones if z["name"] != "Uncontrolled")
            self.assertEqual(names, sorted(expected.values()))
            for name in names:
                self.assertLessEqual(len(name.encode("utf-8")), 127, name)


if __name__ == "__main__":
    unittest.main(verbosity=2)
