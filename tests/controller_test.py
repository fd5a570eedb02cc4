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
import distridb_fixture as df  # noqa: E402

import websockets  # noqa: E402

DAEMON = ot.binary("orvo-access-control")
CREATE = 1


class Controller(unittest.TestCase):
    def setUp(self):
        self.work = ot.WorkDir()
        self.addCleanup(self.work.cleanup)
        self.module = df.Module(self.work)
        self.addCleanup(self.module.finish)
        self.port = ot.free_port()
        fake = self.work.file("fake-passwd")
        with open(fake, "w") as f:
            f.write('#!/bin/sh\nprintf "%s\\n" "$@" > "$0.args"\ncat > "$0.input"\n')
        os.chmod(fake, 0o700)
        config = self.work.write_json("orvo.json", {
            "listen_port": self.port, "log_level": "INFO", "log_file": "stdout",
            "distridb_sql_dir": self.module.config["distridb-sql-dir"],
            "distridb_log_dir": self.module.config["distridb-log-dir"],
            "ota_ipc_file": self.work.file("ota.ipc"), "ota_version_file": self.work.file("version"),
            "ota_state_file": self.work.file("ota-state.json"), "log_sdcard_helper_enable": False})
        env = dict(os.environ, ORVO_DISTRIDB_PORT=str(self.module.port), ORVO_PASSWD_PROGRAM=fake,
                   ORVO_FIRST_INSTALL_MARKER=self.work.file("first-install"))
        self.daemon = ot.Daemon([DAEMON, config], env=env)
        self.addCleanup(self.daemon.kill)
        self.daemon.wait_for_line(r"Start-up complete$", timeout=df.DEADLINE)
        self.assertTrue(ot.wait_until(lambda: ot.port_open(self.port)))
        self.fake = fake

    def curl(self, method, path, body=None, cookie=None):
        args = ["curl", "-s", "-X", method, "-w", "\n%{http_code}", "-c", self.work.file("jar")]
        if cookie:
            args += ["-b", "acs_token=" + cookie]
        if body is not None:
            args += ["-H", "Content-Type: application/json", "-d", json.dumps(body)]
        result = ot.run(args + ["http://127.0.0.1:%d%s" % (self.port, path)])
        text, _, status = result.stdout.rpartition("\n")
        return int(status), (json.loads(text) if text else None)

    def token(self):
        with open(self.work.file("jar")) as jar:
            for line in jar:
                fields = line.rstrip("\n").split("\t")
                if len(fields) == 7 and fields[5] == "acs_token":
                    return fields[6]
        raise AssertionError("no acs_token cookie")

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
