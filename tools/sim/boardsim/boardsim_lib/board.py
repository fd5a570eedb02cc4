"""The board's state: outputs, inputs, LEDs, doors, the CAN bus and the
traffic of every link, shared by the I/O, timer and control threads under
one lock."""

import collections
import os
import threading
import time

from . import coproc1, coproc2, log
from .bus import Bus
from .links import IoLoop, PtyLink
from .timers import Timers

RS485_PATH = "sys/devices/platform/leds/leds/rs485dir/brightness"
USER_PORTS = ("ttyS2", "ttyUSB0")
MAX_FRAMES = 10000
MAX_HISTORY = 200
MAX_SERIAL_KEEP = 4096


class Board:
    def __init__(self, root, serial_loopback=False, can_loopback=False, doors=()):
        self.root = os.path.abspath(root)
        self.serial_loopback = serial_loopback
        self.can_loopback = can_loopback
        self.lock = threading.RLock()
        self.cond = threading.Condition(self.lock)
        self.timers = Timers(self.lock)

        self.outputs = [False] * 4
        self.output_changed_ns = [0] * 4
        self.output_timers = [None] * 4
        self.inputs = [False] * 6
        self.leds = [False] * 6
        self.frames = collections.deque(maxlen=MAX_FRAMES)  # from the driver
        self.frame_seq = 0
        self.sent = collections.deque(maxlen=MAX_FRAMES)    # toward the driver
        self.feedback = collections.deque(maxlen=MAX_HISTORY)
        self.can = collections.deque(maxlen=MAX_HISTORY)
        self.serial = {name: {"rx": bytearray(), "rx_bytes": 0} for name in USER_PORTS}
        self.doors = {}
        for door in doors:
            if door.number in self.doors:
                raise ValueError("door %d given twice" % door.number)
            self.doors[door.number] = door

        self.bus = Bus(self)
        self.stream1 = coproc1.DriverStream()
        self.lines2 = coproc2.DriverLines()
        self.links = {}
        self.io = None

    # ---- life cycle -------------------------------------------------------

    def start(self):
        for sub in ("dev", "tmp", os.path.dirname(RS485_PATH)):
            os.makedirs(os.path.join(self.root, sub), exist_ok=True)
        with open(self.path(RS485_PATH), "w") as out:
            out.write("000")
        self.links["coproc1"] = PtyLink("coproc1", self.path("dev/ttyS0"), self._from_coproc1)
        self.links["coproc2"] = PtyLink("coproc2", self.path("dev/ttyS1"), self._from_coproc2)
        for name in USER_PORTS:
            self.links[name] = PtyLink(name, self.path("dev/" + name),
                                       lambda data, now, name=name: self._from_user_port(name, data, now))
        for link in self.links.values():
            link.publish()
        with self.lock:
            for door in self.doors.values():
                door.attach(self)
        self.io = IoLoop(self.links.values())
        self.io.start()

    def stop(self):
        with self.lock:
            self.bus.stop()
        if self.io:
            self.io.stop()
        self.timers.stop()
        for link in self.links.values():
            link.close()

    def path(self, relative):
        return os.path.join(self.root, relative)

    # ---- toward the driver (lock held) --------------------------------------

    def _send(self, link, data, what):
        ok = self.links[link].send(data)
        self.sent.append({"link": link, "hex": data.hex(), "time_ns": time.monotonic_ns(), "what": what,
                          "delivered": ok})
        log.debug("%s <- %s (%s)%s", link, data.hex(), what, "" if ok else " dropped")
        return ok

    def set_input_locked(self, number, active, send=True, only_change=False):
        if only_change and self.inputs[number - 1] == active:
            return
        self.inputs[number - 1] = active
        if send:
            self._send("coproc1", coproc1.input_change(number, active), "input %d %s" % (number, onoff(active)))
        self.cond.notify_all()

    def set_input(self, number, active):
        with self.lock:
            self.set_input_locked(number, active)

    def send_status(self, value=None):
        with self.lock:
            if value is None:
                value = coproc1.bitmap_of(self.inputs)
            else:
                self.inputs = coproc1.inputs_of(value)
                self.cond.notify_all()
            self._send("coproc1", coproc1.status_bitmap(value), "status %02x" % value)
            return value

    def send_can(self, extended, identifier, data):
        with self.lock:
            return self.send_can_locked(extended, identifier, data)

    def send_can_locked(self, extended, identifier, data):
        frame = coproc1.can_data(extended, identifier, data)
        self.can.append({"from": "sim", "ext": extended, "id": identifier, "data": bytes(data).hex(),
                         "time_ns": time.monotonic_ns()})
        return self._send("coproc1", frame, "CAN %s 0x%x" % ("ext" if extended else "std", identifier))

    def send_reader(self, data, what):
        with self.lock:
            return self._send("coproc2", data, what)

    def send_raw(self, link, data):
        with self.lock:
            return self._send(link, data, "raw")

    # ---- outputs and doors (lock held) --------------------------------------

    def output_state_locked(self, number):
        return self.outputs[number - 1]

    def _output_command(self, number, level, duration_ms, at_ns):
        index = number - 1
        if self.output_timers[index]:
            self.output_timers[index].cancel()
        self._set_output(number, bool(level), at_ns)

        def settle(timer):
            self.output_timers[index] = None
            self._set_output(number, not level, timer.when_ns)
        self.output_timers[index] = self.timers.at(at_ns + duration_ms * 1_000_000, settle)

    def _set_output(self, number, state, at_ns):
        if self.outputs[number - 1] == state:
            return
        self.outputs[number - 1] = state
        self.output_changed_ns[number - 1] = at_ns
        log.debug("output %d %s", number, onoff(state))
        for door in self.doors.values():
            if door.lock == number:
                door.lock_changed(state, at_ns)
        self.cond.notify_all()

    def door_changed(self, door):
        log.info("door %d %s", door.number, door.state)
        self.cond.notify_all()

    def force_door(self, number, opened):
        with self.lock:
            door = self.doors.get(number)
            if door is None:
                return None
            door.force(opened)
            return door.as_json()

    # ---- from the driver (I/O thread) ---------------------------------------

    def _record(self, link, data, now, description):
        self.frame_seq += 1
        entry = {"link": link, "hex": data.hex(), "time_ns": now, "seq": self.frame_seq}
        entry.update(description)
        self.frames.append(entry)
        log.debug("%s -> %s %s", link, data.hex(), description["kind"])
        self.cond.notify_all()
        return entry

    def _from_coproc1(self, data, now):
        with self.lock:
            for frame, desc in self.stream1.feed(data, now):
                self._record("coproc1", frame, now, desc)
                kind = desc["kind"]
                if kind == "output":
                    self._output_command(desc["output"], desc["level"], desc["duration_ms"], now)
                elif kind == "led":
                    self.leds[desc["led"] - 1] = desc["on"]
                elif kind == "can":
                    self._can_from_driver(desc, now)
                elif kind in ("malformed", "unknown"):
                    log.info("coproc1: %s frame %s%s", kind, frame.hex(),
                             ": " + desc["reason"] if "reason" in desc else "")

    def _can_from_driver(self, desc, now):
        data = bytes.fromhex(desc["data"])
        echoed = self.can_loopback
        self.can.append({"from": "driver", "ext": desc["ext"], "id": desc["id"], "data": desc["data"],
                         "time_ns": now, "echoed": echoed})
        if echoed:
            self._send("coproc1", coproc1.can_data(desc["ext"], desc["id"], data), "CAN loopback")
        self.bus.from_controller(desc["ext"], desc["id"], data)

    def _from_coproc2(self, data, now):
        with self.lock:
            for line, desc in self.lines2.feed(data):
                self._record("coproc2", line, now, desc)
                if desc["kind"] == "feedback":
                    self.feedback.append(line[:-1].decode("ascii"))
                else:
                    log.info("coproc2: unexpected line %r", line)

    def _from_user_port(self, name, data, now):
        with self.lock:
            port = self.serial[name]
            port["rx"] += data
            del port["rx"][:-MAX_SERIAL_KEEP]
            port["rx_bytes"] += len(data)
            port["last_ns"] = now
            if self.serial_loopback:
                self._send(name, data, "loopback")
            self.cond.notify_all()

    # ---- reading ------------------------------------------------------------

    def wait_for(self, predicate, timeout_s):
        """The first true result of predicate() (evaluated under the lock)
        within the deadline, else None."""
        deadline = time.monotonic() + timeout_s
        with self.cond:
            while True:
                result = predicate()
                if result:
                    return result
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return None
                self.cond.wait(remaining)

    def rs485dir(self):
        try:
            with open(self.path(RS485_PATH)) as f:
                return f.read(16).strip()
        except OSError:
            return None

    def state(self):
        with self.lock:
            return {
                "outputs": list(self.outputs),
                "inputs": list(self.inputs),
                "leds": list(self.leds),
                "doors": {str(n): d.as_json() for n, d in sorted(self.doors.items())},
                "reader_feedback": list(self.feedback),
                "can": list(self.can),
                "rs485dir": self.rs485dir(),
                "serial": {name: {"rx_bytes": p["rx_bytes"], "last_hex": bytes(p["rx"][-64:]).hex()}
                           for name, p in self.serial.items()},
                "serial_loopback": self.serial_loopback,
                "can_loopback": self.can_loopback,
                "dropped": {name: link.dropped for name, link in self.links.items()},
                "output_changed_ns": list(self.output_changed_ns),
                "bus": self.bus.state(),
            }


def onoff(state):
    return "on" if state else "off"
