"""ASCII lines on the second coprocessor link: reader codes toward the main
processor, access feedback from it."""

KEYPAD, PROXIMITY, WIEGAND = "K", "P", "W"


def _port(port):
    if port not in (1, 2):
        raise ValueError("reader port %r is not 1 or 2" % (port,))
    return str(port)


def _text(text):
    if "\n" in text:
        raise ValueError("a code text cannot hold a line feed")
    return text


def key(port, char):
    """One key message; it has no terminator."""
    if len(char) != 1 or char == "\n":
        raise ValueError("a key is one character")
    return ("K" + _port(port) + ":" + char).encode()


def badge(port, text):
    return ("P" + _port(port) + ":" + _text(text) + "\n").encode()


def wiegand(port, bits, text):
    if not 0 <= bits <= 0xFF:
        raise ValueError("Wiegand bit count %d is not two hexadecimal digits" % bits)
    return ("W" + _port(port) + ":" + "%02X" % bits + ":" + _text(text) + "\n").encode()


def describe_feedback(line):
    """The meaning of one line from the main processor (without its line
    feed): reader type letter, port digit, "A" and the verdict letter."""
    if len(line) == 5 and line[2:3] == b":" and line[3:4] == b"A" and line[4:5] in (b"A", b"D") \
            and line[0:1] in (b"K", b"P", b"W", b"S") and line[1:2] in (b"1", b"2"):
        return {"kind": "feedback", "reader": line[0:1].decode(), "port": int(line[1:2]),
                "granted": line[4:5] == b"A"}
    return {"kind": "malformed", "reason": "not a feedback line"}


class DriverLines:
    """Cuts the stream from the main processor into lines; an over-long run
    without a line feed is cut at MAX_LINE bytes."""

    MAX_LINE = 256

    def __init__(self):
        self.buf = bytearray()

    def feed(self, data):
        out = []
        self.buf += data
        while True:
            end = self.buf.find(b"\n")
            if end < 0:
                if len(self.buf) >= self.MAX_LINE:
                    chunk = bytes(self.buf[:self.MAX_LINE])
                    del self.buf[:self.MAX_LINE]
                    out.append((chunk, {"kind": "noise", "reason": "line too long"}))
                    continue
                break
            line = bytes(self.buf[:end])
            del self.buf[:end + 1]
            out.append((line + b"\n", describe_feedback(line)))
        return out
