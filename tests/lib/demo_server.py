"""The base library's demo server (tul-demo-server) for the HTTP and
WebSocket tests (the topic messages are in ws_client)."""

import os
import re
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orvo_test import Daemon, binary, strip_colours  # noqa: E402

TOKEN = "demo-token-0123456789"


class DemoServer:
    """tul-demo-server on a port the kernel chose, logging at debug level."""

    def __init__(self, *options):
        self.daemon = Daemon([binary("tul-demo-server"), "0", "--log", "D", *options])
        line = self.daemon.wait_for_line(r"listening on port \d+")
        self.port = int(re.search(r"port (\d+)", line).group(1))

    def url(self, path, host="127.0.0.1"):
        if ":" in host:
            host = "[%s]" % host
        return "http://%s:%d%s" % (host, self.port, path)

    def connect(self, host="127.0.0.1", timeout=10):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        sock = socket.socket(family, socket.SOCK_STREAM)
        sock.settimeout(timeout)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.connect((host, self.port))
        return sock

    def wait_for_log(self, pattern, timeout=10):
        return self.daemon.wait_for_line(pattern, timeout)

    def log_count(self, pattern):
        regex = re.compile(pattern)
        return sum(1 for line in list(self.daemon.output) if regex.search(strip_colours(line)))

    def stop(self):
        """Ends the server; a sanitizer report or a failed exit fails the test."""
        code = self.daemon.stop()
        output = self.daemon.rest_of_output()
        first = next((i for i, line in enumerate(output) if "Sanitizer" in line or "runtime error" in line), None)
        if code != 0 or first is not None:
            report = "\n".join(output[first:first + 60]) if first is not None else ""
            raise AssertionError("demo server ended with %s\n%s" % (code, report))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def read_response(sock, deadline=10):
    """One HTTP response as (status, headers dict with lower-case names,
    body); a HEAD answer has no body whatever its Content-Length says."""
    sock.settimeout(deadline)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed in the head: %r" % data)
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, value = line.split(":", 1)
        headers[name.strip().lower()] = value.strip()
    return status, headers, rest


def read_body(sock, headers, rest):
    """The body announced by Content-Length; the bytes behind it stay in the
    returned leftover."""
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed in the body")
        rest += chunk
    return rest[:length], rest[length:]


def wait_closed(sock, deadline=10):
    """True when the peer closes (or resets) the connection in time; any
    bytes that still arrive are discarded."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        sock.settimeout(max(0.05, end - time.monotonic()))
        try:
            if not sock.recv(65536):
                return True
        except (ConnectionResetError, BrokenPipeError):
            return True
        except socket.timeout:
            return False
    return False


def drain(sock, idle=5):
    """The bytes a client that stopped reading still gets once it reads
    again, until the server closes or resets the connection (or nothing
    comes for `idle` seconds)."""
    received = 0
    sock.settimeout(idle)
    try:
        while True:
            chunk = sock.recv(1 << 20)
            if not chunk:
                break
            received += len(chunk)
    except (ConnectionResetError, socket.timeout):
        pass
    return received
