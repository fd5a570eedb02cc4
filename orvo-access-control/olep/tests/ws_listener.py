#!/usr/bin/python3
"""Connects to the daemon's WebSocket, makes sure the server knows it (one
READ answered), says "ready", then prints the next COUNT topic messages as
JSON lines [method, result, topic, body]."""

import asyncio
import json
import os
import sys

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "lib"))
from ws_topics import READ, message, receive  # noqa: E402


async def listen(port, count):
    async with websockets.connect("ws://127.0.0.1:%d/ws" % port) as ws:
        await ws.send(message(READ, "/test/ready"))
        await receive(ws)
        print("ready", flush=True)
        for _ in range(count):
            print(json.dumps(list(await receive(ws))), flush=True)


if __name__ == "__main__":
    asyncio.run(asyncio.wait_for(listen(int(sys.argv[1]), int(sys.argv[2])), 30))
