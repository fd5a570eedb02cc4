"""Devices on the simulated CAN bus: remote I/O modules (two inputs, two
relays, reader ports, a heartbeat) and card readers, speaking the field bus
protocol with the controller.

Link frames are 8 bytes: a header byte (start 0x80, end 0x40, toggle 0x20,
fill count in bits 4-2, no-address 0x02, extension 0x01), then an optional
3-byte address, an optional extension (type 1: two bytes with the frame
count), the message bytes and fill. A message is a 12-byte header (source
and destination 32-bit little-endian, class 2 card reader or 3 I/O module,
payload length 16-bit little-endian, a reserved byte) and the payload. The
controller sends from address 0 with the no-address flag; the devices here
send the same way, from their own address in the CAN identifier."""

DATA_FRAME = 0x10000000
ADDRESS_MASK = 0xFFFFFF
CLASS_READER = 2
CLASS_REM = 3
MAX_MESSAGE = 12 + 0xFFFF
MAX_KEEP = 200


def frames_of(source, destination, klass, payload):
    """The 8-byte frames of one message, toggle 1 on the first."""
    payload = bytes(payload)
    header = (source.to_bytes(4, "little") + destination.to_bytes(4, "little") + bytes([klass]) +
              len(payload).to_bytes(2, "little") + b"\x00")
    chunks = [header[:5], header[5:]] + [payload[i:i + 7] for i in range(0, len(payload), 7)]
    total = len(chunks)
    out = []
    for index, chunk in enumerate(chunks):
        head = 0x02
        if index == 0:
            head |= 0x80 | 0x01
            chunk = bytes([0x10 | (total >> 8), total & 0xFF]) + chunk
        if index == total - 1:
            head |= 0x40
        if index % 2 == 0:
            head |= 0x20
        fill = 7 - len(chunk)
        head |= fill << 2
        out.append(bytes([head]) + chunk + b"\x00" * fill)
    return out


class Reassembly:
    """Messages from the controller, cut out of its frames; what does not
    fit the protocol is counted and dropped."""

    def __init__(self):
        self.buf = None
        self.toggle = None
        self.errors = []

    def feed(self, data):
        if len(data) != 8:
            self.errors.append("frame of %d bytes" % len(data))
            return None
        head = data[0]
        start, end, toggle = bool(head & 0x80), bool(head & 0x40), bool(head & 0x20)
        fill = (head >> 2) & 7
        offset = 1
        if not head & 0x02:
            offset += 3
        if head & 0x01:
            kind = data[offset] >> 4
            if kind == 1:
                offset += 2
            elif kind == 2:
                offset += 1
            else:
                self.errors.append("extension type %d" % kind)
                return None
        body = data[offset:8 - fill]
        if start:
            self.buf = bytearray()
        elif self.buf is None:
            self.errors.append("frame without a start")
            return None
        elif toggle == self.toggle:
            self.errors.append("repeated toggle")
            self.buf = None
            return None
        self.toggle = toggle
        self.buf += body
        if len(self.buf) > MAX_MESSAGE:
            self.errors.append("message too long")
            self.buf = None
            return None
        if not end:
            return None
        message, self.buf = bytes(self.buf), None
        if len(message) < 12:
            self.errors.append("message of %d bytes" % len(message))
            return None
        length = int.from_bytes(message[9:11], "little")
        return {"source": int.from_bytes(message[0:4], "little"), "destination": int.from_bytes(message[4:8], "little"),
                "class": message[8], "payload": message[12:12 + length]}


class Rem:
    def __init__(self, bus, serial, heartbeat_ms):
        self.bus = bus
        self.serial = serial
        self.heartbeat_ms = heartbeat_ms
        self.relays = [False, False]
        self.inputs = [False, False]
        self.beating = False
        self.beats = 0
        self.commands = []
        self.feedback = []
        self.timer = None
        self.pulse_timers = [None, None]

    def as_json(self):
        return {"serial": "%06X" % self.serial, "relays": list(self.relays), "inputs": list(self.inputs),
                "heartbeat": self.beating, "beats": self.beats, "commands": list(self.commands),
                "feedback": list(self.feedback)}

    def send(self, message_id, data):
        payload = message_id.to_bytes(2, "little") + len(data).to_bytes(2, "little") + bytes(data)
        self.bus.send(self.serial, CLASS_REM, payload)

    def start(self):
        if self.beating:
            return
        self.beating = True
        self._beat(None)

    def stop(self):
        self.beating = False
        if self.timer:
            self.timer.cancel()
            self.timer = None

    def _beat(self, _timer):
        if not self.beating:
            return
        self.beats += 1
        inputs = (1 if self.inputs[0] else 0) | (2 if self.inputs[1] else 0)
        outputs = (1 if self.relays[0] else 0) | (2 if self.relays[1] else 0)
        self.send(9, [self.beats & 0xFF, inputs, outputs])
        self.timer = self.bus.timers.after_ms(self.heartbeat_ms, self._beat)

    def set_input(self, number, state):
        self.inputs[number - 1] = state
        self.send(5, [number, 1 if state else 2])

    def code(self, reader, kind, code_type, values):
        values = bytes(values)
        self.send(8, bytes([reader, kind, code_type]) + len(values).to_bytes(2, "little") + values)

    def _report(self, relay, state_code, time_ms=0):
        self.send(3, bytes([relay, state_code]) + time_ms.to_bytes(4, "big"))

    def _switch(self, relay, on):
        index = relay - 1
        if self.pulse_timers[index]:
            self.pulse_timers[index].cancel()
            self.pulse_timers[index] = None
        self.relays[index] = on

    def handle(self, payload):
        if len(payload) < 4:
            return
        message_id = int.from_bytes(payload[0:2], "big")
        data = payload[4:4 + int.from_bytes(payload[2:4], "big")]
        entry = {"id": message_id, "data": data.hex()}
        self.commands.append(entry)
        del self.commands[:-MAX_KEEP]
        if message_id == 1 and len(data) >= 6 and data[0] in (1, 2):
            relay, command = data[0], data[1]
            time_ms = int.from_bytes(data[2:6], "big")
            if command in (1, 2):
                self._switch(relay, command == 1)
                self._report(relay, 1 if command == 1 else 2)
            elif command in (3, 4):
                level = command == 3
                self._switch(relay, level)
                self._report(relay, 3 if level else 4, time_ms)

                def settle(_timer, relay=relay, level=level):
                    self.pulse_timers[relay - 1] = None
                    self.relays[relay - 1] = not level
                    self._report(relay, 2 if level else 1)
                self.pulse_timers[relay - 1] = self.bus.timers.after_ms(time_ms, settle)
            elif command == 5:
                self._switch(relay, not self.relays[relay - 1])
                self._report(relay, 1 if self.relays[relay - 1] else 2)
        elif message_id == 2 and data and data[0] in (1, 2):
            self._report(data[0], 1 if self.relays[data[0] - 1] else 2)
        elif message_id == 4 and data and data[0] in (1, 2):
            self.send(5, [data[0], 1 if self.inputs[data[0] - 1] else 2])
        elif message_id == 6 and len(data) >= 3:
            self.feedback.append({"kind": data[0], "reader": data[1], "granted": data[2] == 1})
            del self.feedback[:-MAX_KEEP]
        self.bus.changed()


class Reader:
    """A card reader or keypad on the bus; it shows the access status the
    controller sends it."""

    def __init__(self, bus, address):
        self.bus = bus
        self.address = address
        self.statuses = []

    def as_json(self):
        return {"address": "%06X" % self.address, "statuses": list(self.statuses)}

    def present(self, code_type, code):
        code = bytes(code)[:8]
        data = bytes(4) + code_type.to_bytes(2, "little") + len(code).to_bytes(2, "little") + code
        data += bytes(16 - len(data))
        self.bus.send(self.address, CLASS_READER, (1).to_bytes(2, "little") + (16).to_bytes(4, "little") + data)

    def handle(self, payload):
        if len(payload) >= 7 and int.from_bytes(payload[0:2], "little") == 5:
            self.statuses.append("granted" if payload[6] == 0 else "denied")
            del self.statuses[:-MAX_KEEP]
            self.bus.changed()


class Bus:
    """The devices; send goes through the board toward the driver. Called
    with the board's lock held."""

    def __init__(self, board):
        self.board = board
        self.timers = board.timers
        self.rems = {}
        self.readers = {}
        self.from_driver = Reassembly()
        self.link_commands = []

    def send(self, source, klass, payload):
        for frame in frames_of(source, 0, klass, payload):
            self.board.send_can_locked(True, DATA_FRAME | (source & ADDRESS_MASK), frame)

    def changed(self):
        self.board.cond.notify_all()

    def add_rem(self, serial, heartbeat_ms):
        rem = self.rems.get(serial)
        if rem is None:
            rem = self.rems[serial] = Rem(self, serial, heartbeat_ms)
        rem.heartbeat_ms = heartbeat_ms
        rem.start()
        return rem

    def add_reader(self, address):
        return self.readers.setdefault(address, Reader(self, address))

    def from_controller(self, extended, identifier, data):
        if not extended:
            return
        if not identifier & DATA_FRAME:
            self.link_commands.append(bytes(data).hex())
            del self.link_commands[:-MAX_KEEP]
            self.changed()
            return
        message = self.from_driver.feed(bytes(data))
        del self.from_driver.errors[:-MAX_KEEP]
        if message is None:
            return
        if message["class"] == CLASS_REM and message["destination"] in self.rems:
            self.rems[message["destination"]].handle(message["payload"])
        elif message["class"] == CLASS_READER and message["destination"] in self.readers:
            self.readers[message["destination"]].handle(message["payload"])

    def state(self):
        return {"rems": {"%06X" % s: r.as_json() for s, r in sorted(self.rems.items())},
                "readers": {"%06X" % a: r.as_json() for a, r in sorted(self.readers.items())},
                "link_commands": list(self.link_commands), "errors": list(self.from_driver.errors)}

    def stop(self):
        for rem in self.rems.values():
            rem.stop()
