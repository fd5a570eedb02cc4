"""Helpers shared by the integration tests: paths of the build tree, temporary
working directories and running daemons with deadlines."""

import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

BINARY_DIR = os.environ.get("ORVO_BINARY_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build")
SOURCE_DIR = os.environ.get("ORVO_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")

# One log line of the system: local date and time, level label, tag.
LINE_RE = re.compile(r"^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\]\[(ERROR|WARN |INFO |DEBUG)\]\[([^\]]*)\] (.*)$")
ANSI_RE = re.compile(r"\x1b\[[0-9;]*m")


def binary(name):
    return os.path.join(BINARY_DIR, "bin", name)


class WorkDir:
    """A temporary directory removed when the test ends."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="orvo-it-")

    def file(self, name):
        return os.path.join(self.path, name)

    def write_json(self, name, value):
        path = self.file(name)
        with open(path, "w") as out:
            json.dump(value, out)
        return path

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)


def strip_colours(text):
    return ANSI_RE.sub("", text)


def log_lines(text):
    """The (level, tag, message) of every line; raises on a malformed line."""
    lines = []
    for raw in strip_colours(text).splitlines():
        match = LINE_RE.match(raw)
        if not match:
            raise AssertionError("not a log line: %r" % raw)
        lines.append((match.group(1).strip(), match.group(2), match.group(3)))
    return lines


def run(args, timeout=10, env=None):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, env=env)


class Daemon:
    """A daemon in the background whose output (stdout and stderr) is collected
    line by line by a reader thread."""

    def __init__(self, args, env=None):
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        self.output = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in iter(self.proc.stdout.readline, b""):
            with self._cond:
                self.output.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        self.proc.stdout.close()

    def wait_for_line(self, pattern, timeout=10):
        """The first output line, without its colours, that matches."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        seen = 0
        with self._cond:
            while True:
                for line in self.output[seen:]:
                    plain = strip_colours(line)
                    if regex.search(plain):
                        return plain
                seen = len(self.output)
                left = deadline - time.monotonic()
                if left <= 0 or (not self._reader.is_alive() and seen == len(self.output)):
                    raise AssertionError("no line matching %r within %ss; got %r" % (pattern, timeout, self.output))
                self._cond.wait(min(left, 0.1))

    def stop(self, sig=signal.SIGTERM, timeout=10):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise

    def kill(self):
        """Ends the daemon whatever state it is in (for test clean-ups)."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def rest_of_output(self):
        """Everything the daemon wrote, once it has ended."""
        self._reader.join(timeout=10)
        with self._cond:
            return list(self.output)


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_port():
    """A TCP port on loopback that nothing listens on right now, below the
    range the kernel draws the source ports of outgoing connections from: a
    test that leaves its daemon down for a while must not find the port
    taken by another test's client."""
    low = min(_ephemeral_low(), 32768)
    for _ in range(200):
        port = random.randrange(20000, low)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def port_open(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


def wait_until(predicate, timeout=10, interval=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return False
