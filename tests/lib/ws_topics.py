"""Topic messages of the controller's WebSocket: method, result, topic
length (big-endian), topic, JSON payload."""

import asyncio
import json
import struct

CREATE, READ, UPDATE, DELETE = 1, 2, 3, 4
EVENT = 255  # the result byte of change broadcasts


def message(method, topic, payload=b"", result=0):
    if not isinstance(payload, bytes):
        payload = json.dumps(payload).encode()
    return struct.pack(">BBH", method, result, len(topic)) + topic.encode() + payload


def parse(data):
    method, result, length = struct.unpack(">BBH", data[:4])
    body = data[4 + length:]
    return method, result, data[4:4 + length].decode(), (json.loads(body) if body else None)


async def receive(ws, timeout=10):
    return parse(await asyncio.wait_for(ws.recv(), timeout))
