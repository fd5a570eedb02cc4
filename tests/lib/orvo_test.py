"""Helpers shared by the integration tests: paths of the build tree, temporary
working directories and running daemons with deadlines."""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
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
    """A daemon in the background whose standard output is read line by line."""

    def __init__(self, args, env=None):
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        self.output = []

    def wait_for_line(self, pattern, timeout=10):
        deadline = time.monotonic() + timeout
        regex = re.compile(pattern)
        os.set_blocking(self.proc.stdout.fileno(), False)
        buffered = ""
        while time.monotonic() < deadline:
            chunk = self.proc.stdout.read()
            if chunk:
                buffered += chunk
                *complete, buffered = buffered.split("\n")
                for line in complete:
                    self.output.append(line)
                    if regex.search(strip_colours(line)):
                        return line
            elif self.proc.poll() is not None:
                break
            else:
                time.sleep(0.02)
        raise AssertionError("no line matching %r within %ss; got %r" % (pattern, timeout, self.output))

    def stop(self, sig=signal.SIGTERM, timeout=10):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise

    def rest_of_output(self):
        os.set_blocking(self.proc.stdout.fileno(), True)
        rest = self.proc.stdout.read() or ""
        self.output.extend(rest.splitlines())
        return self.output


def signal_blocked(pid, sig):
    """Whether the process blocks the signal (it waits for it in sigwait)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("SigBlk:"):
                    return bool(int(line.split()[1], 16) & (1 << (sig - 1)))
    except OSError:
        pass
    return False


def wait_until(predicate, timeout=10, interval=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return False
