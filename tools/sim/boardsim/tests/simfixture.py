"""A running simulator under a temporary root, and the driver's side of its
lines: the tests open dev/ttyS0 and friends as the board driver would."""

import json
import os
import select
import shutil
import socket
import subprocess
import tempfile
import termios
import time
import tty
import unittest

BINARY_DIR = os.environ.get("ORVO_BINARY_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "..", "..",
                                                               "build")
BOARDSIM = os.path.join(BINARY_DIR, "bin", "boardsim")


class Line:
    """The driver's end of one line: raw, flushed at open, bounded reads."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        termios.tcflush(self.fd, termios.TCIFLUSH)

    def write(self, data):
        """Returns the time taken just before the first byte went out."""
        started = time.monotonic_ns()
        view = memoryview(bytes(data))
        while view:
            view = view[os.write(self.fd, view):]
        return started

    def read(self, count, timeout=2.0):
        """Exactly count bytes, or fails with what came before the deadline."""
        deadline = time.monotonic() + timeout
        out = bytearray()
        while len(out) < count:
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not select.select([self.fd], [], [], remaining)[0]:
                raise AssertionError("read %d of %d bytes: %s" % (len(out), count, out.hex()))
            out += os.read(self.fd, count - len(out))
        return bytes(out)

    def read_for(self, seconds):
        """Everything that arrives within the given time."""
        deadline = time.monotonic() + seconds
        out = bytearray()
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return bytes(out)
            if select.select([self.fd], [], [], remaining)[0]:
                out += os.read(self.fd, 4096)

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


class Sim:
    def __init__(self, *options, root=None):
        self.work = tempfile.mkdtemp(prefix="boardsim-test-")
        self.root = root or os.path.join(self.work, "board")
        self.stderr = open(os.path.join(self.work, "boardsim.log"), "w+")
        self.proc = subprocess.Popen([BOARDSIM, "run", "--root", self.root, "-v"] + list(options),
                                     stdout=subprocess.PIPE, stderr=self.stderr, text=True)
        ready = select.select([self.proc.stdout], [], [], 10)[0]
        line = self.proc.stdout.readline() if ready else ""
        if line != "boardsim ready\n":
            self.stop()
            raise AssertionError("simulator did not start: %r\n%s" % (line, self.log()))
        self.lines = []

    def path(self, relative):
        return os.path.join(self.root, relative)

    def line(self, name):
        line = Line(self.path("dev/" + name))
        self.lines.append(line)
        return line

    def run_ctl(self, *args, timeout=20):
        options = []
        while args and str(args[0]).startswith("--"):
            options, args = options + [str(a) for a in args[:2]], args[2:]
        return subprocess.run([BOARDSIM, "ctl", "--root", self.root] + options + [str(a) for a in args],
                              capture_output=True, text=True, timeout=timeout)

    def ctl(self, *args, timeout=20):
        result = self.run_ctl(*args, timeout=timeout)
        if result.returncode != 0:
            raise AssertionError("ctl %s: rc %d %s" % (args, result.returncode, result.stderr))
        return json.loads(result.stdout)

    def ask(self, command, *args, timeout=20):
        """One request straight on the socket, for steps that cannot wait
        for a client process to start."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as conn:
            conn.settimeout(timeout)
            conn.connect(self.path("boardsim.sock"))
            conn.sendall(json.dumps({"cmd": command, "args": [str(a) for a in args]}).encode() + b"\n")
            answer = json.loads(conn.makefile("rb").readline())
        if "error" in answer:
            raise AssertionError("%s %s: %s" % (command, args, answer["error"]))
        return answer

    def state(self):
        return self.ctl("state")

    def log(self):
        self.stderr.flush()
        self.stderr.seek(0)
        return self.stderr.read()

    def stop(self):
        for line in self.lines:
            line.close()
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.proc.stdout.close()
        return self.proc.returncode

    def cleanup(self):
        self.stop()
        self.stderr.close()
        shutil.rmtree(self.work, ignore_errors=True)


class SimTest(unittest.TestCase):
    """One simulator per test case, torn down whatever happens."""

    OPTIONS = ()

    def start(self, *options):
        sim = Sim(*options)
        self.addCleanup(sim.cleanup)
        return sim

    def setUp(self):
        self.sim = self.start(*self.OPTIONS)


def ms(ns):
    return ns / 1_000_000
