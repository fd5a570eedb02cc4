#!/usr/bin/python3
"""The log topics of the WebSocket: the three request topics never answer,
and a new entry reaches every client on "/v1/log" (CREATE, result 255) in
the JSON form the page route serves.

    eventlog_ws_client.py PORT
"""

import asyncio
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "lib"))
from ws_client import CREATE, DELETE, EVENT, READ, connect, http, message, receive, run  # noqa: E402

PORT = int(sys.argv[1])
PAGE = {"start": 0, "stop": 4000000000, "levels": [], "origins": [], "types": [], "page_number": 1,
        "items_per_page": 10, "sort_rules": [{"column": "id", "sort_order": 2}], "searchstring": ""}


def post(path, body):
    return http(PORT, "POST", path, body)


async def main():
    async with connect(PORT) as first, connect(PORT) as second:
        await first.send(message(READ, "/v1/log/page", PAGE))
        await first.send(message(READ, "/v1/log/timewindow", {"start": 0, "stop": 1}))
        await first.send(message(DELETE, "/v1/log/delete", {"time": 1, "id": 1}))
        await asyncio.get_running_loop().run_in_executor(None, post, "/test/scenario_message",
                                                          {"msg": "pushed \u00e9"})
        served = post("/apiv1/log/page", PAGE)["data"]
        assert len(served) == 1, served
        for ws in (first, second):
            # Had any request topic answered, its answer would come first.
            got = await receive(ws, timeout=5)
            assert got == (CREATE, EVENT, "/v1/log", served[0]), (got, served[0])
        assert list(served[0]) == ["time", "id", "level", "origin", "type", "data"], served[0]
        try:
            extra = await receive(first, timeout=0.5)
        except asyncio.TimeoutError:
            extra = None
        assert extra is None, extra
    print("OK")


run(main())
