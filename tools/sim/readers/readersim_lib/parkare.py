"""The serial barcode scanner: codes as STX, a symbology letter, the text
and CR; commands as SYN "M" CR, a 3-letter command, a 3-letter
sub-command, data and ".". "SCN LED 1"/"0" enables and disables
scanning."""

from .line import PtyEnd
from .recorder import Recorder

SYN_M_CR = b"\x16M\r"


class ParkareScanner:
    def __init__(self, link, armed=True):
        self.commands = Recorder()  # (command, sub-command, data)
        self.armed = armed
        self.buffer = b""
        self.line = PtyEnd(link, self._received)
        self.line.publish()

    def _received(self, data):
        self.buffer += data
        while True:
            start = self.buffer.find(SYN_M_CR)
            if start < 0:
                self.buffer = self.buffer[-2:]
                return
            end = self.buffer.find(b".", start + 9)
            if end < 0:
                self.buffer = self.buffer[start:][-512:]
                return
            body = self.buffer[start + 3:end].decode("latin-1")
            self.buffer = self.buffer[end + 1:]
            command = (body[:3], body[3:6], body[6:])
            if command[:2] == ("SCN", "LED"):
                self.armed = command[2] == "1"
            self.commands.add(command)

    def scan(self, text, symbology="s"):
        """False when the scanner is disarmed and reads nothing."""
        if not self.armed:
            return False
        self.line.write(b"\x02" + symbology.encode() + text.encode() + b"\r")
        return True

    def close(self):
        self.line.close()
