"""A WebSocket client on a plain socket, for what a library client hides:
the exact frame headers and a client that stops reading."""

import base64
import hashlib
import os
import struct

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def accept_key(key):
    return base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()


def handshake(sock, path="/ws", extra=""):
    """Sends the upgrade request and checks the 101 answer."""
    key = base64.b64encode(os.urandom(16)).decode()
    request = ("GET %s HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n%s\r\n") % (path, key, extra)
    sock.sendall(request.encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise EOFError("closed during the handshake")
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    if not head.startswith(b"HTTP/1.1 101 "):
        raise AssertionError("no upgrade: %r" % head)
    if ("Sec-WebSocket-Accept: %s" % accept_key(key)).encode() not in head:
        raise AssertionError("wrong accept key: %r" % head)
    return rest


def frame(opcode, payload, fin=True, mask=True):
    """A client frame (masked unless asked otherwise)."""
    first = (0x80 if fin else 0) | opcode
    length = len(payload)
    if length < 126:
        header = struct.pack(">BB", first, (0x80 if mask else 0) | length)
    elif length < 65536:
        header = struct.pack(">BBH", first, (0x80 if mask else 0) | 126, length)
    else:
        header = struct.pack(">BBQ", first, (0x80 if mask else 0) | 127, length)
    if not mask:
        return header + payload
    key = os.urandom(4)
    return header + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


class FrameReader:
    """Reads server frames; keeps the raw header of each."""

    def __init__(self, sock, leftover=b""):
        self.sock = sock
        self.buffer = leftover

    def _need(self, count):
        while len(self.buffer) < count:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise EOFError("connection closed")
            self.buffer += chunk

    def read(self):
        """(fin, opcode, payload, header bytes)."""
        self._need(2)
        first, second = self.buffer[0], self.buffer[1]
        if second & 0x80:
            raise AssertionError("server frames are never masked")
        length, size = second & 0x7F, 2
        if length == 126:
            self._need(4)
            length, size = struct.unpack(">H", self.buffer[2:4])[0], 4
        elif length == 127:
            self._need(10)
            length, size = struct.unpack(">Q", self.buffer[2:10])[0], 10
        self._need(size + length)
        header = self.buffer[:size]
        payload = self.buffer[size:size + length]
        self.buffer = self.buffer[size + length:]
        return bool(first & 0x80), first & 0x0F, payload, header
