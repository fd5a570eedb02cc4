"""The device end of a serial line: a pseudo-terminal whose slave is
published as a symbolic link, and a thread that hands what the controller
writes to a callback."""

import os
import select
import termios
import threading
import tty


class PtyEnd:
    def __init__(self, link, on_bytes):
        self.link = link
        self.on_bytes = on_bytes
        self.master, self.slave = os.openpty()
        for fd in (self.master, self.slave):
            tty.setraw(fd)
            attrs = termios.tcgetattr(fd)
            attrs[4] = attrs[5] = termios.B115200
            termios.tcsetattr(fd, termios.TCSANOW, attrs)
        self.slave_name = os.ttyname(self.slave)
        self.stopping = False
        self.rwake, self.wwake = os.pipe()
        self.thread = threading.Thread(target=self._run, name="readersim-" + os.path.basename(link), daemon=True)
        self.thread.start()

    def publish(self):
        """Points the link at this line, replacing whatever it pointed at."""
        os.makedirs(os.path.dirname(self.link), exist_ok=True)
        if os.path.lexists(self.link):
            os.unlink(self.link)
        os.symlink(self.slave_name, self.link)

    def write(self, data):
        view = memoryview(data)
        while view:
            written = os.write(self.master, view)
            view = view[written:]

    def _run(self):
        while not self.stopping:
            try:
                readable, _, _ = select.select([self.master, self.rwake], [], [], 0.5)
            except (OSError, ValueError):
                return
            if self.rwake in readable:
                return
            if self.master in readable:
                try:
                    data = os.read(self.master, 4096)
                except OSError:
                    return
                if data:
                    self.on_bytes(data)

    def close(self):
        """Unpublishes the link and hangs the line up."""
        self.stopping = True
        os.write(self.wwake, b"x")
        self.thread.join(timeout=2)
        try:
            if os.path.islink(self.link) and os.readlink(self.link) == self.slave_name:
                os.unlink(self.link)
        except OSError:
            pass
        for fd in (self.master, self.slave, self.rwake, self.wwake):
            try:
                os.close(fd)
            except OSError:
                pass
