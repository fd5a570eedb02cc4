"""Pseudo-terminals standing in for the board's serial lines.

The simulator keeps its own descriptor of every slave end open, so the
master never sees a hang-up while no driver holds the line: a driver may
come, go and come back. A message toward a driver that does not read is
dropped whole once the line holds HIGH_WATER bytes (a real line has no one
to deliver them to either); that keeps the kernel buffer from filling, so a
message is never cut between what a reopening driver flushes and what it
reads. A message the kernel takes only in part is completed before anything
else goes out."""

import errno
import fcntl
import os
import struct
import select
import termios
import threading
import time
import tty

from . import log

MAX_PENDING = 65536
HIGH_WATER = 8192
READ_CHUNK = 4096


class PtyLink:
    def __init__(self, name, path, on_bytes):
        self.name = name
        self.path = path
        self.on_bytes = on_bytes  # called from the I/O thread with (data, time_ns)
        self.master, self.slave = os.openpty()
        for fd in (self.master, self.slave):
            tty.setraw(fd)
            attrs = termios.tcgetattr(fd)
            attrs[4] = attrs[5] = termios.B115200
            termios.tcsetattr(fd, termios.TCSANOW, attrs)
        os.set_blocking(self.master, False)
        self.slave_name = os.ttyname(self.slave)
        self.pending = bytearray()
        self.lock = threading.Lock()
        self.dropped = 0
        self.wake = None  # set by the I/O loop

    def publish(self):
        """Points the path at the slave end, replacing a stale link."""
        if os.path.islink(self.path):
            os.unlink(self.path)
        os.symlink(self.slave_name, self.path)

    def unpublish(self):
        try:
            if os.path.islink(self.path) and os.readlink(self.path) == self.slave_name:
                os.unlink(self.path)
        except OSError:
            pass

    def send(self, data):
        """Queues one whole message toward the driver; False when dropped."""
        with self.lock:
            if self.pending:
                if len(self.pending) + len(data) > MAX_PENDING:
                    self.dropped += 1
                    return False
                self.pending += data
                return True
            if self._queued() + len(data) > HIGH_WATER:
                self.dropped += 1
                log.debug("%s: nobody reads, dropped %s", self.name, data[:64].hex())
                return False
            try:
                written = os.write(self.master, data)
            except BlockingIOError:
                self.dropped += 1
                log.debug("%s: nobody reads, dropped %s", self.name, data.hex())
                return False
            except OSError as err:
                self.dropped += 1
                log.info("%s: write failed: %s", self.name, err)
                return False
            if written < len(data):
                self.pending += data[written:]
                if self.wake:
                    self.wake()
            return True

    def _queued(self):
        """Bytes the line holds that no driver has read yet."""
        try:
            return struct.unpack("i", fcntl.ioctl(self.slave, termios.FIONREAD, b"\0\0\0\0"))[0]
        except OSError:
            return 0

    def flush_pending(self):
        with self.lock:
            if not self.pending:
                return
            try:
                written = os.write(self.master, self.pending)
                del self.pending[:written]
            except BlockingIOError:
                pass
            except OSError as err:
                log.info("%s: write failed, %d bytes lost: %s", self.name, len(self.pending), err)
                self.pending.clear()

    def has_pending(self):
        with self.lock:
            return bool(self.pending)

    def close(self):
        self.unpublish()
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


class IoLoop:
    """One thread reading every link's master end."""

    def __init__(self, links):
        self.links = list(links)
        self.rwake, self.wwake = os.pipe()
        os.set_blocking(self.rwake, False)
        os.set_blocking(self.wwake, False)
        for link in self.links:
            link.wake = self.poke
        self.stopping = False
        self.thread = threading.Thread(target=self._run, name="boardsim-io", daemon=True)

    def poke(self):
        try:
            os.write(self.wwake, b"x")
        except OSError:
            pass

    def start(self):
        self.thread.start()

    def stop(self):
        self.stopping = True
        self.poke()
        self.thread.join(timeout=2)

    def _run(self):
        by_fd = {link.master: link for link in self.links}
        while not self.stopping:
            writers = [link.master for link in self.links if link.has_pending()]
            try:
                readable, writable, _ = select.select(list(by_fd) + [self.rwake], writers, [], 0.5)
            except InterruptedError:
                continue
            if self.rwake in readable:
                try:
                    os.read(self.rwake, 4096)
                except OSError:
                    pass
            for fd in writable:
                by_fd[fd].flush_pending()
            # What several lines hold after one wait arrived while this
            # thread was not looking: one time for the round, so the order
            # of reading them (by descriptor) never passes for the order
            # they came in.
            now = time.monotonic_ns()
            for fd in readable:
                if fd == self.rwake:
                    continue
                link = by_fd[fd]
                try:
                    data = os.read(fd, READ_CHUNK)
                except BlockingIOError:
                    continue
                except OSError as err:
                    # Only a hang-up gives EIO, which the held slave end rules
                    # out; back off instead of spinning if it happens anyway.
                    if err.errno != errno.EIO:
                        log.info("%s: read failed: %s", link.name, err)
                    time.sleep(0.05)
                    continue
                if data:
                    try:
                        link.on_bytes(data, now)
                    except Exception as exc:  # a handler fault must not end the loop
                        log.info("%s: handler failed: %r", link.name, exc)
