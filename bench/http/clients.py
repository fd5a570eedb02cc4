"""The load that wrk cannot produce: idle keep-alive connections, one large
upload, and WebSocket clients that receive broadcasts. Standard library only,
loopback only."""

import base64
import hashlib
import multiprocessing
import os
import select
import selectors
import socket
import time

HOST = "127.0.0.1"
WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def read_response(sock, deadline):
    """One HTTP/1.1 response with a Content-Length: (status, head, body)."""
    data = b""
    while b"\r\n\r\n" not in data:
        data += recv_some(sock, deadline)
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    while len(body) < length:
        body += recv_some(sock, deadline)
    return status, head, body


def recv_some(sock, deadline):
    left = deadline - time.monotonic()
    if left <= 0:
        raise TimeoutError("no answer from the server in time")
    sock.settimeout(left)
    chunk = sock.recv(1 << 16)
    if not chunk:
        raise ConnectionError("server closed the connection")
    return chunk


def get(port, path, timeout=5.0, extra=""):
    """extra: more header lines, each ending in CRLF."""
    with socket.create_connection((HOST, port), timeout=timeout) as sock:
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\n{extra}Connection: close\r\n\r\n".encode())
        return read_response(sock, time.monotonic() + timeout)


def post(port, path, body, timeout=30.0, content_type="application/json"):
    with socket.create_connection((HOST, port), timeout=timeout) as sock:
        head = (f"POST {path} HTTP/1.1\r\nHost: {HOST}\r\nContent-Type: {content_type}\r\n"
                f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n")
        sock.sendall(head.encode() + body if len(body) < (1 << 16) else head.encode())
        if len(body) >= (1 << 16):
            sock.sendall(body)
        return read_response(sock, time.monotonic() + timeout)


def upload(port, path, body, timeout=60.0):
    """Seconds from connect to the whole answer, status, answer body."""
    start = time.monotonic()
    status, _, answer = post(port, path, body, timeout, "application/octet-stream")
    return time.monotonic() - start, status, answer


def open_idle(port, count, timeout=10.0, path="/apiv1/hello", extra=""):
    """Keep-alive connections that made one request each and then stay silent."""
    socks = []
    deadline = time.monotonic() + timeout
    try:
        for _ in range(count):
            sock = socket.create_connection((HOST, port), timeout=timeout)
            socks.append(sock)
            sock.sendall(f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\n{extra}\r\n".encode())
            status, _, _ = read_response(sock, deadline)
            if status != 200:
                raise RuntimeError(f"idle connection got status {status}")
    except BaseException:
        close_all(socks)
        raise
    return socks


def count_alive(socks):
    """Connections the server has not closed (a closed one polls readable)."""
    poller = select.poll()
    for sock in socks:
        poller.register(sock.fileno(), select.POLLIN | select.POLLHUP | select.POLLERR)
    gone = {fd for fd, _ in poller.poll(0)}
    return sum(1 for sock in socks if sock.fileno() not in gone)


def close_all(socks):
    for sock in socks:
        sock.close()
    socks.clear()


# --- WebSocket broadcast receivers -------------------------------------------

def ws_connect(port, deadline):
    key = base64.b64encode(os.urandom(16))
    sock = socket.create_connection((HOST, port), timeout=5)
    sock.sendall(b"GET /v1/bench HTTP/1.1\r\nHost: " + HOST.encode() + b"\r\nUpgrade: websocket\r\n"
                 b"Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + key + b"\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data:
        data += recv_some(sock, deadline)
    head, _, rest = data.partition(b"\r\n\r\n")
    accept = base64.b64encode(hashlib.sha1(key + WS_GUID).digest())
    if not head.startswith(b"HTTP/1.1 101") or accept not in head:
        sock.close()
        raise RuntimeError("WebSocket handshake refused: " + head.decode("latin-1"))
    sock.setblocking(False)
    return sock, rest


def frame_size(topic, size):
    message = 4 + len(topic) + size
    return message + (2 if message < 126 else 4 if message < 65536 else 10)


def check_frames(data, topic, size, count):
    """Checks the frames held in data (a prefix of one round's stream):
    unmasked binary frames carrying UPDATE notifications on the topic with the
    demo server's "0:<seq>:" payloads in order. Returns (frames checked, error)."""
    expected_len = frame_size(topic, size)
    message_len = 4 + len(topic) + size
    header = bytes([0x82, 126]) + message_len.to_bytes(2, "big") if message_len >= 126 \
        else bytes([0x82, message_len])
    prefix = bytes([3, 0xFF]) + len(topic).to_bytes(2, "big") + topic
    frames = min(count, len(data) // expected_len)
    for seq in range(frames):
        frame = data[seq * expected_len:(seq + 1) * expected_len]
        if not frame.startswith(header + prefix):
            return seq, f"frame {seq}: unexpected header {frame[:8].hex()}"
        payload = frame[len(header) + len(prefix):]
        mark = f"0:{seq}:".encode()
        if not payload.startswith(mark) or payload[len(mark):].strip(b"a"):
            return seq, f"frame {seq}: unexpected payload {payload[:24]!r}"
    return frames, None


def ws_worker(cpus, port, clients, pipe):
    """One process holding some of the clients. Commands from the parent:
    ("round", expected_bytes, keep_bytes, topic, size, count, seconds) -> a
    report per client; ("stop",)."""
    if cpus:
        os.sched_setaffinity(0, cpus)
    deadline = time.monotonic() + 10
    conns = []
    try:
        for _ in range(clients):
            conns.append(ws_connect(port, deadline))
    except Exception as error:  # reported to the parent, which stops the run
        pipe.send(("error", str(error)))
        return
    pipe.send(("ready", len(conns)))
    pending = [rest for _, rest in conns]
    while True:
        command = pipe.recv()
        if command[0] != "round":
            break
        _, expected, keep, topic, size, count, seconds = command
        received = [len(p) for p in pending]
        kept = list(pending)
        finished = [None] * len(conns)
        selector = selectors.DefaultSelector()
        for index, (sock, _) in enumerate(conns):
            if received[index] >= expected:
                finished[index] = time.monotonic()
            else:
                selector.register(sock, selectors.EVENT_READ, index)
        stop_at = time.monotonic() + seconds
        while selector.get_map() and time.monotonic() < stop_at:
            for key, _ in selector.select(timeout=0.2):
                index = key.data
                chunk = key.fileobj.recv(1 << 20)
                if not chunk:
                    selector.unregister(key.fileobj)
                    continue
                received[index] += len(chunk)
                if len(kept[index]) < keep:
                    kept[index] += chunk[:keep - len(kept[index])]
                if received[index] >= expected:
                    finished[index] = time.monotonic()
                    selector.unregister(key.fileobj)
        selector.close()
        reports = []
        for index in range(len(conns)):
            checked, error = check_frames(kept[index], topic, size, count)
            reports.append((received[index], finished[index], checked, error))
        # Bytes beyond this round (none expected) would start the next one.
        pending = [b""] * len(conns)
        pipe.send(("round", reports))
    for sock, _ in conns:
        sock.close()


class WsClients:
    """count WebSocket clients spread over one process per CPU in cpus."""

    def __init__(self, port, count, cpus):
        context = multiprocessing.get_context("fork")
        groups = [[cpu] for cpu in cpus] if cpus else [[]] * 4
        groups = groups[:max(1, min(len(groups), count))]
        self.workers = []
        for index, group in enumerate(groups):
            share = count // len(groups) + (1 if index < count % len(groups) else 0)
            parent, child = context.Pipe()
            process = context.Process(target=ws_worker, args=(group, port, share, child), daemon=True)
            process.start()
            child.close()
            self.workers.append((process, parent))
        for _, pipe in self.workers:
            if not pipe.poll(15):
                raise RuntimeError("WebSocket clients did not connect in time")
            message = pipe.recv()
            if message[0] != "ready":
                raise RuntimeError(message[1])

    def round(self, expected, keep, topic, size, count, seconds):
        for _, pipe in self.workers:
            pipe.send(("round", expected, keep, topic, size, count, seconds))

    def results(self, seconds):
        reports = []
        for _, pipe in self.workers:
            if not pipe.poll(seconds):
                raise RuntimeError("WebSocket clients did not report in time")
            reports.extend(pipe.recv()[1])
        return reports

    def close(self):
        for process, pipe in self.workers:
            try:
                pipe.send(("stop",))
            except OSError:
                pass
        for process, _ in self.workers:
            process.join(3)
            if process.is_alive():
                process.kill()
                process.join(1)
        self.workers = []
