#!/usr/bin/python3
"""The tests' WebSocket client of the topic messages: method byte, result
byte, topic length (16 bits, big-endian), topic, payload. Python tests import
it; C++ tests run it as a command:

    ws_client.py listen PORT COUNT [options]
        prints "ready" once the server knows the client, then the next
        COUNT topic messages as JSON lines [method, result, topic, body]
    ws_client.py event PORT TOPIC [options]
        prints the next change broadcast on TOPIC as one JSON object
        {"body": ..., "method": ...}

Options: --token T (the login cookie on the upgrade and on --post),
--ready TOPIC (the READ whose answer shows the server knows the client),
--post PATH (an HTTP POST of {} made once the client is known).
"""

import argparse
import asyncio
import json
import struct
import sys
import urllib.request

import websockets

CREATE, READ, UPDATE, DELETE = 1, 2, 3, 4
EVENT = 255  # the result byte of change broadcasts
COOKIE = "acs_token"


def message(method, topic, payload=b"", result=0):
    """Bytes and text payloads go as they stand, anything else as JSON."""
    if isinstance(payload, str):
        payload = payload.encode()
    elif not isinstance(payload, bytes):
        payload = json.dumps(payload).encode()
    if isinstance(topic, str):
        topic = topic.encode()
    return struct.pack(">BBH", method, result, len(topic)) + topic + payload


def parse(data, raw=False):
    """(method, result, topic, body); the body is JSON-decoded (None when
    empty) unless raw, then the payload bytes."""
    if isinstance(data, str):
        data = data.encode()
    method, result, length = struct.unpack(">BBH", data[:4])
    body = data[4 + length:]
    if not raw:
        body = json.loads(body) if body else None
    return method, result, data[4:4 + length].decode(), body


def cookie(token):
    return {"Cookie": "%s=%s" % (COOKIE, token)}


def connect(port, token=None, path="/ws", **options):
    """websockets.connect on loopback (an async context manager), with the
    login cookie when a token is given."""
    if token is not None:
        options["extra_headers"] = dict(options.get("extra_headers") or {}, **cookie(token))
    return websockets.connect("ws://127.0.0.1:%d%s" % (port, path), **options)


async def receive(ws, timeout=10, raw=False):
    return parse(await asyncio.wait_for(ws.recv(), timeout), raw)


async def read(ws, topic, payload=b"", skip=False):
    """The answer to a READ on the topic. Unless skip, it must be the next
    message: nothing else came in between."""
    await ws.send(message(READ, topic, payload))
    while True:
        method, result, got, body = await receive(ws)
        if (method, result, got) == (READ, 0, topic):
            return body
        if not skip:
            raise AssertionError("expected the READ answer, got %r" % ((method, result, got, body),))


async def ready(ws, topic):
    """Sends a READ and waits for any answer: from then on the server has
    the client in its table and no broadcast misses it."""
    await ws.send(message(READ, topic))
    await asyncio.wait_for(ws.recv(), 10)


async def event(ws, topic):
    """(method, body) of the next change broadcast on the topic; other
    messages are skipped."""
    while True:
        method, result, got, body = await receive(ws)
        if result == EVENT and got == topic:
            return method, body


def http(port, method, path, body=None, token=None):
    """One JSON request on loopback; the decoded answer, None when empty."""
    headers = {"Content-Type": "application/json"}
    if token is not None:
        headers.update(cookie(token))
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=data, method=method,
                                     headers=headers)
    with urllib.request.urlopen(request, timeout=10) as answer:
        text = answer.read()
        return json.loads(text) if text else None


def run(coroutine, timeout=60):
    return asyncio.run(asyncio.wait_for(coroutine, timeout))


async def _listen(args):
    async with connect(args.port, args.token) as ws:
        await ready(ws, args.ready)
        if args.post:
            http(args.port, "POST", args.post, {}, args.token)
        print("ready", flush=True)
        for _ in range(args.count):
            print(json.dumps(list(await receive(ws))), flush=True)


async def _event(args):
    async with connect(args.port, args.token) as ws:
        await ready(ws, args.ready)
        if args.post:
            http(args.port, "POST", args.post, {}, args.token)
        method, body = await event(ws, args.topic)
        print(json.dumps({"method": method, "body": body}, sort_keys=True), flush=True)


def main(argv):
    parser = argparse.ArgumentParser(prog="ws_client.py")
    verbs = parser.add_subparsers(dest="verb", required=True)
    listen = verbs.add_parser("listen")
    listen.add_argument("port", type=int)
    listen.add_argument("count", type=int)
    broadcast = verbs.add_parser("event")
    broadcast.add_argument("port", type=int)
    broadcast.add_argument("topic")
    for verb, action, ready_topic, timeout in ((listen, _listen, "/test/ready", 30), (broadcast, _event, "/v1/zone/all", 15)):
        verb.set_defaults(action=action)
        verb.add_argument("--token")
        verb.add_argument("--ready", default=ready_topic)
        verb.add_argument("--post")
        verb.add_argument("--timeout", type=float, default=timeout)
    args = parser.parse_args(argv)
    run(args.action(args), args.timeout)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
