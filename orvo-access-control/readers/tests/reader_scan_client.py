#!/usr/bin/python3
"""Listens on the controller's WebSocket, asks the test server to record a
scan, and prints the change broadcast on "/v1/reader/scan" as JSON."""

import asyncio
import json
import os
import sys
import urllib.request

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "lib"))
from ws_topics import EVENT, READ, message, receive  # noqa: E402

PORT, TOKEN, TRIGGER = int(sys.argv[1]), sys.argv[2], sys.argv[3]


async def main():
    headers = {"Cookie": "acs_token=" + TOKEN}
    async with websockets.connect("ws://127.0.0.1:%d/ws" % PORT, extra_headers=headers) as ws:
        # Answered once, the client is known to every broadcast: only then
        # is the scan made.
        await ws.send(message(READ, "/v1/reader/all"))
        await asyncio.wait_for(ws.recv(), 10)
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (PORT, TRIGGER), data=b"{}",
                                         headers={"Cookie": "acs_token=" + TOKEN,
                                                  "Content-Type": "application/json"}, method="POST")
        urllib.request.urlopen(request, timeout=10).read()
        while True:
            method, result, topic, body = await receive(ws)
            if result == EVENT and topic == "/v1/reader/scan":
                print(json.dumps({"method": method, "body": body}, sort_keys=True))
                return


asyncio.run(asyncio.wait_for(main(), 15))
