#!/usr/bin/python3
"""The WebSocket family of the in-memory test entities: READ answers on the
request's topic; CREATE, UPDATE and DELETE never answer, and every client
learns of them from the change broadcast (result 255)."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "lib"))
from ws_client import CREATE, DELETE, READ, UPDATE, connect, message, read, receive, run  # noqa: E402

PORT = int(sys.argv.pop(1)) if len(sys.argv) > 1 else 0
GADGET = "7100000000000000123"


def read_all(ws, topic="/v1/widget/all"):
    return read(ws, topic)


class WidgetFamily(unittest.TestCase):
    def test_reads_answer_on_the_request_topic(self):
        async def body():
            async with connect(PORT) as ws:
                rows = await read_all(ws)
                self.assertEqual(rows, [{"id": "-42", "name": "beta", "note": ""},
                                        {"id": "3", "name": "gamma", "note": "x"}])
                await ws.send(message(READ, "/v1/widget", {"id": "3"}))
                self.assertEqual(await receive(ws), (READ, 0, "/v1/widget", {"id": "3", "name": "gamma", "note": "x"}))
                await ws.send(message(READ, "/v1/widget", {"id": -42}))
                self.assertEqual((await receive(ws))[3]["name"], "beta")
                # An unknown id answers the empty object with id 0.
                await ws.send(message(READ, "/v1/widget", {"id": "99"}))
                self.assertEqual(await receive(ws), (READ, 0, "/v1/widget", {"id": "0", "name": "", "note": ""}))
        run(body())

    def test_writes_are_learnt_from_the_broadcast_by_every_client(self):
        async def body():
            async with connect(PORT) as ws, connect(PORT) as other:
                # A client answered once is in the server's table: the
                # broadcast below cannot miss it.
                await read_all(ws)
                await read_all(other)
                await ws.send(message(CREATE, "/v1/widget", {"name": "from the socket", "note": "n"}))
                for client in (ws, other):
                    method, result, topic, created = await receive(client)
                    self.assertEqual((method, result, topic), (CREATE, 255, "/v1/widget"))
                    # The store cuts names to 12 characters.
                    self.assertEqual((created["name"], created["note"]), ("from the soc", "n"))
                new_id = created["id"]
                self.assertIn(created, await read_all(ws))

                await ws.send(message(UPDATE, "/v1/widget", {"id": new_id, "name": "changed"}))
                for client in (ws, other):
                    self.assertEqual(await receive(client),
                                     (UPDATE, 255, "/v1/widget", {"id": new_id, "name": "changed", "note": "n"}))

                await ws.send(message(DELETE, "/v1/widget", {"id": new_id}))
                for client in (ws, other):
                    self.assertEqual(await receive(client), (DELETE, 255, "/v1/widget", {"id": new_id}))
                self.assertEqual(len(await read_all(ws)), 2)
                self.assertEqual(len(await read_all(other)), 2)
        run(body())

    def test_refused_and_failed_requests_get_no_answer(self):
        async def body():
            async with connect(PORT) as ws:
                for request in [
                    message(CREATE, "/v1/widget", {"note": "no name"}),
                    message(UPDATE, "/v1/widget", {"name": "no id"}),
                    message(UPDATE, "/v1/widget", {"id": "99", "name": "unknown"}),
                    message(DELETE, "/v1/widget", {}),
                    message(DELETE, "/v1/widget", {"id": "zero"}),
                    message(READ, "/v1/widget", {}),
                    message(READ, "/v1/widget", b"{not json"),
                ]:
                    await ws.send(request)
                # The next message is the answer to this READ: none of the
                # above answered or broadcast, and the connection stayed.
                self.assertEqual(len(await read_all(ws)), 2)
        run(body())


class GadgetFamily(unittest.TestCase):
    def test_read_of_one_is_on_byid_and_there_is_no_update(self):
        async def body():
            async with connect(PORT) as ws:
                await ws.send(message(READ, "/v1/gadget/byid", {"id": GADGET}))
                self.assertEqual(await receive(ws), (READ, 0, "/v1/gadget/byid", {"id": GADGET, "name": "cog", "note": ""}))
                await ws.send(message(READ, "/v1/gadget", {"id": GADGET}))
                await ws.send(message(UPDATE, "/v1/gadget", {"id": GADGET, "name": "x"}))
                self.assertEqual(await read_all(ws, "/v1/gadget/all"), [{"id": GADGET, "name": "cog", "note": ""}])
        run(body())


if __name__ == "__main__":
    unittest.main(verbosity=2)
