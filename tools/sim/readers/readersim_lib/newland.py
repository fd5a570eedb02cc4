"""The USB barcode scanner: a CDC serial device /dev/ttyACM<n> whose USB
serial number sits in sysfs, under a root directory. Codes end in CR LF
(optionally behind an ECI prefix: a backslash and the designator as six
octal digits); commands
are "~" SOH "0000#" text ";" ETX and are answered with the text and ACK
before ";" ETX. SCNMOD3 leaves scanning to SCNENA1/SCNENA0."""

import os

from .line import PtyEnd
from .recorder import Recorder


class NewlandScanner:
    def __init__(self, root, serial, name="ttyACM0"):
        self.root = os.path.abspath(root)
        self.name = name
        self.commands = Recorder()
        self.enabled = True
        self.buffer = b""
        usb = os.path.join(self.root, "sys/devices/readersim/usb-" + name)
        interface = os.path.join(usb, "1-0:1.0")
        os.makedirs(os.path.join(interface, "tty", name), exist_ok=True)
        with open(os.path.join(usb, "serial"), "w") as out:
            out.write(serial + "\n")
        cls = os.path.join(self.root, "sys/class/tty", name)
        os.makedirs(cls, exist_ok=True)
        device = os.path.join(cls, "device")
        if os.path.lexists(device):
            os.unlink(device)
        # device/.. is the USB device, as in sysfs.
        os.symlink(interface, device)
        self.line = None
        self.plug()

    def plug(self):
        if self.line is None:
            self.buffer = b""
            self.line = PtyEnd(os.path.join(self.root, "dev", self.name), self._received)
            self.line.publish()

    def unplug(self):
        """The device node goes away and the line hangs up."""
        if self.line is not None:
            self.line.close()
            self.line = None

    def _received(self, data):
        self.buffer += data
        while True:
            start = self.buffer.find(b"\x7e\x01")
            end = self.buffer.find(b";\x03", start + 2) if start >= 0 else -1
            if start < 0 or end < 0:
                self.buffer = self.buffer[-512:]
                return
            frame = self.buffer[start + 2:end]
            self.buffer = self.buffer[end + 2:]
            text = frame.split(b"#", 1)[-1].decode("latin-1")
            if text.startswith("SCNMOD"):
                self.enabled = text != "SCNMOD3"
            elif text.startswith("SCNENA"):
                self.enabled = text == "SCNENA1"
            self.commands.add(text)
            if self.line:
                self.line.write(b"\x02\x01" + b"0000#" + text.encode("latin-1") + b"\x06;\x03")

    def scan(self, text, eci=None):
        """False when scanning is disabled or the scanner is unplugged."""
        if not self.enabled or self.line is None:
            return False
        prefix = ("\\%06o" % eci).encode() if eci is not None else b""
        self.line.write(prefix + text.encode() + b"\r\n")
        return True

    def close(self):
        self.unplug()
