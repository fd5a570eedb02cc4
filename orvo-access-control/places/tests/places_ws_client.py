#!/usr/bin/python3
"""Zones and counters over WebSocket: what one client writes, every other
client learns from the change broadcast on "/v1/zone" and "/v1/counter";
camera READ answers carry no stream password."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "lib"))
from ws_client import CREATE, DELETE, UPDATE, connect, event, http, message, read, run  # noqa: E402

PORT = int(sys.argv.pop(1)) if len(sys.argv) > 1 else 0


def post(path, body):
    return http(PORT, "POST", path, body)


class LiveChanges(unittest.TestCase):
    def test_zone_changes_reach_the_other_client(self):
        async def body():
            async with connect(PORT) as writer, connect(PORT) as watcher:
                await read(writer, "/v1/zone/all")
                await read(watcher, "/v1/zone/all")
                await writer.send(message(CREATE, "/v1/zone", {"name": "lobby", "max_users": 4}))
                method, created = await event(watcher, "/v1/zone")
                self.assertEqual(method, CREATE)
                self.assertEqual((created["name"], created["max_users"], created["population"]), ("lobby", 4, 0))
                zone = created["id"]
                await writer.send(message(UPDATE, "/v1/zone", {"id": zone, "name": "big lobby", "max_users": 8}))
                method, updated = await event(watcher, "/v1/zone")
                self.assertEqual((method, updated["id"], updated["name"]), (UPDATE, zone, "big lobby"))
                # The offset route changes the row too; the population shown adds it.
                post("/apiv1/zone/population_offset", {"id": zone, "population_offset": 3})
                method, offset = await event(watcher, "/v1/zone")
                self.assertEqual((method, offset["population"], offset["population_offset"]), (UPDATE, 3, 3))
                self.assertEqual((await read(watcher, "/v1/zone", {"id": zone}))["name"], "big lobby")
                await writer.send(message(DELETE, "/v1/zone", {"id": zone}))
                self.assertEqual(await event(watcher, "/v1/zone"), (DELETE, {"id": zone}))
        run(body())

    def test_counter_changes_reach_the_other_client(self):
        async def body():
            async with connect(PORT) as writer, connect(PORT) as watcher:
                await read(writer, "/v1/counter/all")
                await read(watcher, "/v1/counter/all")
                await writer.send(message(CREATE, "/v1/counter", {"name": "bikes", "value": 0}))
                method, created = await event(watcher, "/v1/counter")
                self.assertEqual((method, created["name"], created["value"]), (CREATE, "bikes", 0))
                counter = created["id"]
                post("/apiv1/counter/increment", {"id": counter})
                self.assertEqual(await event(watcher, "/v1/counter"), (UPDATE, {"id": counter, "name": "bikes", "value": 1}))
                await writer.send(message(UPDATE, "/v1/counter", {"id": counter, "name": "bikes", "value": 41}))
                method, updated = await event(watcher, "/v1/counter")
                self.assertEqual((method, updated["value"]), (UPDATE, 41))
                await writer.send(message(DELETE, "/v1/counter", {"id": counter}))
                self.assertEqual(await event(watcher, "/v1/counter"), (DELETE, {"id": counter}))
        run(body())

    def test_camera_reads_carry_no_password(self):
        async def body():
            stream = {"alias": "cam", "url": "rtsp://127.0.0.1/cam", "auth": 1, "username": "u", "password": "hush"}
            created = post("/apiv1/camera/create", {"name": "cam", "display_on_control_page": True, "passage": 0,
                                                    "zone": 0, "video": stream, "still": dict(stream, alias="cam-s")})
            async with connect(PORT) as ws:
                for answer in (await read(ws, "/v1/camera/all"), await read(ws, "/v1/camera", {"id": created["id"]})):
                    self.assertNotIn("hush", json.dumps(answer))
                    self.assertNotIn("password", json.dumps(answer))
                one = await read(ws, "/v1/camera", {"id": created["id"]})
                self.assertEqual(one["video"]["username"], "u")
        run(body())


if __name__ == "__main__":
    unittest.main(verbosity=2)
