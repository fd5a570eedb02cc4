"""Binary frames on the first coprocessor link.

Every frame starts with FF 00 and a type byte. Toward the main processor the
coprocessor sends input changes, status bitmaps and received CAN data frames;
from it, it takes output commands, LED commands and CAN frames to transmit."""

SYNC = b"\xff\x00"

# Toward the main processor.
TYPE_CAN_STD = 0x00
TYPE_CAN_STD_REMOTE = 0x01
TYPE_CAN_EXT = 0x02
TYPE_CAN_EXT_REMOTE = 0x03
TYPE_STATUS = 0x10
TYPE_INPUT = 0x11
# From the main processor.
TYPE_OUTPUT = 0x09
TYPE_LED = 0x0A

OUTPUT_SUBCOMMAND = 0x02
STD_ID_MAX = 0x7FF
EXT_ID_MAX = 0x1FFFFFFF
CAN_MAX_DATA = 8


def input_change(number, active):
    if not 1 <= number <= 6:
        raise ValueError("input %d out of range 1-6" % number)
    return bytes([0xFF, 0x00, TYPE_INPUT, number, 0xFF if active else 0x00])


def status_bitmap(value):
    if not 0 <= value <= 0xFF:
        raise ValueError("status bitmap %d is not one byte" % value)
    return bytes([0xFF, 0x00, TYPE_STATUS, value])


def bitmap_of(inputs):
    """The status byte for inputs 1-6 (1-4 on bits 7-4, button A bit 3, B bit 2)."""
    value = 0
    for index, bit in enumerate((7, 6, 5, 4, 3, 2)):
        if inputs[index]:
            value |= 1 << bit
    return value


def inputs_of(value):
    """The six input states a status byte reports."""
    return [bool(value & (1 << bit)) for bit in (7, 6, 5, 4, 3, 2)]


def can_data(extended, identifier, data):
    """A received CAN data frame; lengths outside 0-8 are allowed so that a
    test can feed the driver a faulty frame on purpose."""
    data = bytes(data)
    if len(data) > 0xFF:
        raise ValueError("CAN data longer than one length byte")
    if extended:
        if not 0 <= identifier <= EXT_ID_MAX:
            raise ValueError("extended identifier 0x%x out of range" % identifier)
        head = bytes([0xFF, 0x00, TYPE_CAN_EXT]) + identifier.to_bytes(4, "big")
    else:
        if not 0 <= identifier <= STD_ID_MAX:
            raise ValueError("standard identifier 0x%x out of range" % identifier)
        head = bytes([0xFF, 0x00, TYPE_CAN_STD]) + identifier.to_bytes(2, "big")
    return head + bytes([len(data)]) + data


def _total_length(buf):
    """Length of the frame at the start of buf (which starts with FF 00 and
    holds at least the type byte), None while the header is incomplete, -1
    for a type this end does not know."""
    kind = buf[2]
    if kind == TYPE_CAN_STD:
        return 6 + buf[5] if len(buf) >= 6 else None
    if kind == TYPE_CAN_EXT:
        return 8 + buf[7] if len(buf) >= 8 else None
    if kind in (TYPE_OUTPUT, TYPE_LED):
        return 4 + buf[3] if len(buf) >= 4 else None
    return -1


def describe(frame):
    """The meaning of one complete frame from the main processor, as a dict
    with at least "kind"."""
    kind = frame[2]
    if kind == TYPE_OUTPUT:
        body = frame[4:]
        if len(body) != 5 or body[0] != OUTPUT_SUBCOMMAND:
            return {"kind": "malformed", "reason": "output command body %s" % body.hex()}
        number, level = body[1], body[2]
        duration = (body[3] << 8) | body[4]
        if not 1 <= number <= 4 or level not in (0, 1):
            return {"kind": "malformed", "reason": "output %d level %d" % (number, level)}
        return {"kind": "output", "output": number, "level": level, "duration_ms": duration}
    if kind == TYPE_LED:
        body = frame[4:]
        if len(body) != 2 or not 1 <= body[0] <= 6 or body[1] not in (0, 1):
            return {"kind": "malformed", "reason": "LED command body %s" % body.hex()}
        return {"kind": "led", "led": body[0], "on": body[1] == 1}
    if kind in (TYPE_CAN_STD, TYPE_CAN_EXT):
        extended = kind == TYPE_CAN_EXT
        if extended:
            identifier = int.from_bytes(frame[3:7], "big")
            data = frame[8:]
            spare = identifier & ~EXT_ID_MAX
            identifier &= EXT_ID_MAX
        else:
            identifier = int.from_bytes(frame[3:5], "big")
            data = frame[6:]
            spare = identifier & ~STD_ID_MAX
            identifier &= STD_ID_MAX
        out = {"kind": "can", "ext": extended, "id": identifier, "data": bytes(data).hex()}
        if spare or len(data) > CAN_MAX_DATA:
            out["kind"] = "malformed"
            out["reason"] = "CAN frame with %d data bytes, spare identifier bits 0x%x" % (len(data), spare)
        return out
    return {"kind": "unknown"}


class DriverStream:
    """Cuts the byte stream from the main processor into frames.

    Bytes before a sync are reported as noise; a frame left incomplete for
    longer than stale_ns is dropped as noise, so a driver that stopped in the
    middle of a frame does not swallow the next one."""

    MAX_BUFFER = 4096

    def __init__(self, stale_ns=500_000_000):
        self.buf = bytearray()
        self.last_ns = 0
        self.stale_ns = stale_ns

    def feed(self, data, now_ns):
        """Returns a list of (bytes, description) for every complete frame
        and every run of noise in data."""
        out = []
        if self.buf and now_ns - self.last_ns > self.stale_ns:
            out.append((bytes(self.buf), {"kind": "noise", "reason": "incomplete frame"}))
            self.buf.clear()
        self.last_ns = now_ns
        self.buf += data
        while self.buf:
            start = self.buf.find(SYNC)
            if start < 0:
                keep = 1 if self.buf[-1] == 0xFF else 0
                cut = len(self.buf) - keep
                if cut:
                    out.append((bytes(self.buf[:cut]), {"kind": "noise"}))
                    del self.buf[:cut]
                break
            if start:
                out.append((bytes(self.buf[:start]), {"kind": "noise"}))
                del self.buf[:start]
            if len(self.buf) < 3:
                break
            total = _total_length(self.buf)
            if total is None:
                break
            if total < 0:
                out.append((bytes(self.buf[:3]), {"kind": "unknown"}))
                del self.buf[:3]
                continue
            if len(self.buf) < total:
                if len(self.buf) > self.MAX_BUFFER:
                    out.append((bytes(self.buf), {"kind": "noise", "reason": "oversized frame"}))
                    self.buf.clear()
                break
            frame = bytes(self.buf[:total])
            del self.buf[:total]
            out.append((frame, describe(frame)))
        return out
