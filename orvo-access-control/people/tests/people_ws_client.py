#!/usr/bin/python3
"""Users written over the WebSocket reach every client as changes on
"/v1/user"; badges and groups are written without a broadcast."""

import asyncio
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "lib"))
from ws_client import CREATE, DELETE, READ, UPDATE, connect, message, read, receive, run  # noqa: E402

PORT = int(sys.argv.pop(1)) if len(sys.argv) > 1 else 0

USER = {"title": 2, "firstname": "Wes", "lastname": "Socket", "company": "", "notes": "", "pin": "",
        "telno": "", "email": "", "cur_position": 0, "temp_start": 0, "temp_stop": 0, "badges": [{"id": 0, "code": "W-1"}],
        "groups": []}


class Broadcasts(unittest.TestCase):
    def test_user_changes_reach_the_other_client(self):
        async def body():
            async with connect(PORT) as ws, connect(PORT) as other:
                await read(ws, "/v1/user/all")
                await read(other, "/v1/user/all")
                await ws.send(message(CREATE, "/v1/user", USER))
                method, result, topic, created = await receive(other)
                self.assertEqual((method, result, topic), (CREATE, 255, "/v1/user"))
                self.assertEqual(created["firstname"], "Wes")
                self.assertEqual([b["code"] for b in created["badges"]], ["W-1"])
                self.assertEqual(len(created["qr"]), 46)
                self.assertNotIn("passwd", created)
                self.assertEqual((await receive(ws))[:3], (CREATE, 255, "/v1/user"))

                changed = dict(USER, id=created["id"], firstname="Wesley", badges=[])
                await ws.send(message(UPDATE, "/v1/user", changed))
                method, result, topic, updated = await receive(other)
                self.assertEqual((method, result, topic), (UPDATE, 255, "/v1/user"))
                self.assertEqual((updated["id"], updated["firstname"], updated["badges"]),
                                 (created["id"], "Wesley", []))
                await receive(ws)

                await ws.send(message(DELETE, "/v1/user", {"id": created["id"]}))
                self.assertEqual(await receive(other), (DELETE, 255, "/v1/user", {"id": created["id"]}))
                await receive(ws)
                self.assertEqual(await read(other, "/v1/user/all"), [])
        run(body())

    def test_refused_user_writes_nothing(self):
        async def body():
            async with connect(PORT) as ws, connect(PORT) as other:
                await read(other, "/v1/user/all")
                await ws.send(message(CREATE, "/v1/user", dict(USER, email="", password="x")))
                await ws.send(message(CREATE, "/v1/user", {"firstname": "only"}))
                # Nothing was broadcast before this answer.
                self.assertEqual(await read(other, "/v1/user/all"), [])
        run(body())

    def test_badges_and_groups_are_written_without_broadcast(self):
        async def body():
            async with connect(PORT) as ws, connect(PORT) as other:
                await read(other, "/v1/badge/all")
                await ws.send(message(CREATE, "/v1/badge", {"code": " S-9 ", "type": 1, "active": True,
                                                            "user": {"id": 0}}))
                await ws.send(message(CREATE, "/v1/group", {
                    "name": "Sockets", "apb_type": 0, "apb_enabled": False, "apb_retries": 0, "apb_retry_time": 0,
                    "apb_blanking_time": 0, "apb_reset_time": 0, "apb_strict_zone_check": False, "max_members": 3,
                    "portal_access": False, "users": [], "zones": [], "schedules": []}))
                # The writes land; the other client was told nothing of them.
                for _ in range(100):
                    groups = await read(ws, "/v1/group/all")
                    if groups:
                        break
                    await asyncio.sleep(0.05)
                self.assertEqual([g["name"] for g in groups], ["Sockets"])
                self.assertEqual([b["code"] for b in await read(other, "/v1/badge/all")], ["S-9"])
                badge = (await read(other, "/v1/badge/all"))[0]
                await ws.send(message(READ, "/v1/badge", {"id": badge["id"]}))
                self.assertEqual((await receive(ws))[3]["code"], "S-9")
        run(body())


if __name__ == "__main__":
    unittest.main(verbosity=2)
