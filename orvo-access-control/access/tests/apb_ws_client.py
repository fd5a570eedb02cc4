#!/usr/bin/python3
"""The global anti-passback settings over WebSocket: READ answers the GET
object on topic "apb"; UPDATE stores and answers nothing."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "lib"))
from ws_client import READ, UPDATE, connect, http, message, receive, run  # noqa: E402

PORT = int(sys.argv[1])


def get():
    return http(PORT, "GET", "/apiv1/apb/global")


async def main():
    async with connect(PORT) as ws:
        await ws.send(message(READ, "/v1/apb/global"))
        method, result, topic, body = await receive(ws)
        assert topic == "apb", topic
        assert method == READ, method
        assert body == get(), (body, get())
        assert body["reset_position_start"] == 1000 and "users_total" in body, body

        await ws.send(message(UPDATE, "/v1/apb/global", {"enabled": False, "reset_time_set": 3,
                                                          "reset_time_end": 4, "reset_position_set": True}))
        # A READ after it: the update itself answers nothing.
        await ws.send(message(READ, "/v1/apb/global"))
        method, result, topic, body = await receive(ws)
        assert topic == "apb" and body["reset_time_set"] == 3, (topic, body)

        await ws.send(message(UPDATE, "/v1/apb/global", {"enabled": True}))
        await ws.send(message(READ, "/v1/apb/global"))
        method, result, topic, body = await receive(ws)
        assert body["enabled"] is False, body
    print("OK")


run(main())
