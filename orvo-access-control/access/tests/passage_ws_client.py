#!/usr/bin/python3
"""Passages and I/O connections over WebSocket: what one client writes,
another learns from the change broadcast; the action topics command the
outputs without answering; state, obstacle and action events are
broadcast once per real change."""

import asyncio
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "lib"))
from ws_client import CREATE, DELETE, EVENT, UPDATE, connect, event, http, message, read, receive, run  # noqa: E402

PORT = int(sys.argv.pop(1)) if len(sys.argv) > 1 else 0
LOCAL = sys.argv.pop(1) if len(sys.argv) > 1 else ""
OTHER = "8899aabbccddeeff"


def call(method, path, body=None):
    return http(PORT, method, path, body)


def out(module, io, time):
    return {"moduleid": module, "io": io, "pulse_time": time}


def passage(name, **extra):
    body = {"name": name, "zone_1": {"id": 0}, "zone_2": {"id": 0}, "direction": 3, "type": 1, "apb_active": False,
            "out_pulse": out("", -1, 300), "out_open": out(OTHER, 2, 400), "out_stop": out("", -1, 500),
            "out_close": out("", -1, 600), "in_opened": {"moduleid": OTHER, "io": 1},
            "in_closed": {"moduleid": OTHER, "io": 2}, "in_obstacle": {"moduleid": OTHER, "io": 3}, "readers": []}
    body.update(extra)
    return body


def connection(name, module, type_, io):
    return {"moduleid": module, "io": io, "pulse_time": 250, "type": type_, "name": name, "schedule": 0,
            "schedule_action": 1, "display_on_control_page": True}


def read_any(ws, topic, payload=b""):
    """The READ answer; broadcasts that come before it are passed over."""
    return read(ws, topic, payload, skip=True)


async def published():
    """What the module eventing would have published, waited for."""
    for _ in range(200):
        lines = call("GET", "/test/olep")
        if lines:
            return lines
        await asyncio.sleep(0.02)
    return []


class Families(unittest.TestCase):
    def test_passage_changes_reach_the_other_client(self):
        async def body():
            async with connect(PORT) as writer, connect(PORT) as watcher:
                await read_any(watcher, "/v1/passage/all")
                await writer.send(message(CREATE, "/v1/passage", passage("dock")))
                method, created = await event(watcher, "/v1/passage")
                self.assertEqual((method, created["name"], created["state"], created["readers"]), (CREATE, "dock", 0, []))
                self.assertEqual(list(created)[:4], ["id", "name", "zone_1", "zone_2"])
                pid = created["id"]
                await writer.send(message(UPDATE, "/v1/passage", passage("dock 2", id=pid)))
                method, updated = await event(watcher, "/v1/passage")
                self.assertEqual((method, updated["id"], updated["name"]), (UPDATE, pid, "dock 2"))
                self.assertEqual((await read_any(watcher, "/v1/passage", {"id": pid}))["name"], "dock 2")
                await writer.send(message(DELETE, "/v1/passage", {"id": pid}))
                self.assertEqual(await event(watcher, "/v1/passage"), (DELETE, {"id": pid}))
        run(body(), 90)

    def test_connection_changes_reach_the_other_client(self):
        async def body():
            async with connect(PORT) as writer, connect(PORT) as watcher:
                await read_any(watcher, "/v1/io_connection/all")
                await writer.send(message(CREATE, "/v1/io_connection", connection("horn", OTHER, 1, 5)))
                method, created = await event(watcher, "/v1/io_connection")
                self.assertEqual(method, CREATE)
                self.assertEqual(list(created), ["id", "moduleid", "io", "pulse_time", "type", "name", "schedule",
                                                 "schedule_action", "state", "display_on_control_page"])
                cid = created["id"]
                await writer.send(message(UPDATE, "/v1/io_connection", dict(connection("siren", OTHER, 1, 5), id=cid)))
                method, updated = await event(watcher, "/v1/io_connection")
                self.assertEqual((method, updated["name"]), (UPDATE, "siren"))
                await writer.send(message(DELETE, "/v1/io_connection", {"id": cid}))
                self.assertEqual(await event(watcher, "/v1/io_connection"), (DELETE, {"id": cid}))
        run(body(), 90)


class Actions(unittest.TestCase):
    def test_action_topics_command_without_answering(self):
        async def body():
            pid = call("POST", "/apiv1/passage/create", passage("barrier"))["id"]
            cid = call("POST", "/apiv1/io_connection/create", connection("gate light", OTHER, 1, 6))["id"]
            call("GET", "/test/olep")
            async with connect(PORT) as ws:
                # Refused requests publish nothing; the good one after them shows the order.
                await ws.send(message(UPDATE, "/v1/passage/action", {"id": pid}))
                await ws.send(message(UPDATE, "/v1/passage/action", {"id": pid, "action": 9}))
                await ws.send(message(UPDATE, "/v1/passage/action", {"id": pid, "action": 4}))
                self.assertEqual(await published(), ["cmd/passage a=10 m=%s i=2 o=1 s=true t=0" % OTHER])
                await ws.send(message(UPDATE, "/v1/io_connection/action", {"id": cid}))
                await ws.send(message(UPDATE, "/v1/io_connection/action", {"id": "1", "action": 1}))
                await ws.send(message(UPDATE, "/v1/io_connection/action", {"id": cid, "action": 1}))
                self.assertEqual(await published(), ["cmd/io a=1 m=%s i=6 o=1 s=true t=250" % OTHER])
                # The activation was stored and broadcast as a row change.
                method, changed = await event(ws, "/v1/passage")
                self.assertEqual((method, changed["activated"]), (UPDATE, True))
        run(body(), 90)

    def test_executed_actions_leave_the_broadcast_to_the_eventing(self):
        # Every module hears the owner's report on the broker and tells its
        # own clients; the owner itself must not tell them a second time.
        async def body():
            pid = call("POST", "/apiv1/passage/create", passage("turnstile"))["id"]
            fence = call("POST", "/apiv1/io_connection/create", connection("fence", OTHER, 2, 9))["id"]
            async with connect(PORT) as ws:
                await read_any(ws, "/v1/passage/all")
                call("POST", "/test/passage_executed", {"id": pid, "action": 10, "module": LOCAL})
                call("POST", "/test/io_executed", {"id": "77", "action": 2, "module": LOCAL, "state": False})
                call("POST", "/test/io_state", {"module": OTHER, "io": 9, "type": 2, "state": True})
                while True:
                    _, result, topic, pushed = await receive(ws)
                    if result != EVENT:
                        continue
                    self.assertNotIn(topic, ("/v1/passage/action", "/v1/io_connection/action"))
                    if topic == "/v1/io_connection/state":
                        self.assertEqual(pushed, {"id": fence, "state": True})
                        break
        run(body(), 90)


class States(unittest.TestCase):
    def test_a_state_that_does_not_change_is_not_broadcast(self):
        async def body():
            first = call("POST", "/apiv1/io_connection/create", connection("contact", OTHER, 2, 7))["id"]
            fence = call("POST", "/apiv1/io_connection/create", connection("fence", OTHER, 2, 8))["id"]
            async with connect(PORT) as ws:
                await read_any(ws, "/v1/io_connection/all")
                state = {"module": OTHER, "io": 7, "type": 2, "state": True}
                self.assertEqual(call("POST", "/test/io_state", state)["id"], first)
                self.assertEqual(call("POST", "/test/io_state", state)["id"], "0")
                call("POST", "/test/io_state", {"module": OTHER, "io": 8, "type": 2, "state": True})
                self.assertEqual(await event(ws, "/v1/io_connection/state"), (UPDATE, {"id": first, "state": True}))
                self.assertEqual(await event(ws, "/v1/io_connection/state"), (UPDATE, {"id": fence, "state": True}))
                self.assertTrue((await read_any(ws, "/v1/io_connection", {"id": first}))["state"])
        run(body(), 90)

    def test_door_and_obstacle_changes_use_their_own_topics(self):
        async def body():
            inputs = {"in_opened": {"moduleid": OTHER, "io": 11}, "in_closed": {"moduleid": OTHER, "io": 12},
                      "in_obstacle": {"moduleid": OTHER, "io": 13}}
            pid = call("POST", "/apiv1/passage/create", passage("roller door", **inputs))["id"]
            async with connect(PORT) as ws:
                await read_any(ws, "/v1/passage/all")
                call("POST", "/test/input", {"module": OTHER, "input": 11, "state": True})
                self.assertEqual(await event(ws, "/v1/passage/state"), (UPDATE, {"id": pid, "state": 1}))
                # The obstacle leaves the door state alone.
                call("POST", "/test/input", {"module": OTHER, "input": 13, "state": True})
                call("POST", "/test/input", {"module": OTHER, "input": 13, "state": True})
                call("POST", "/test/input", {"module": OTHER, "input": 11, "state": False})
                seen = []
                while len(seen) < 2:
                    method, result, topic, payload = await receive(ws)
                    if result == EVENT and topic.startswith("/v1/passage/"):
                        seen.append((topic, payload))
                self.assertEqual(seen, [("/v1/passage/obstacle_state", {"id": pid, "obstacle_state": True}),
                                        ("/v1/passage/state", {"id": pid, "state": 3})])
                one = await read_any(ws, "/v1/passage", {"id": pid})
                self.assertEqual((one["state"], one["obstacle_state"]), (3, True))
        run(body(), 90)


if __name__ == "__main__":
    unittest.main(verbosity=2)
