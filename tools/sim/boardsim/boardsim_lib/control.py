"""The control socket: one JSON request per line, {"cmd": name, "args":
[strings]}, and one JSON answer per line. A failed command answers
{"error": text}, plus "timeout": true when a wait ran out."""

import json
import os
import socket
import threading
import time

from . import coproc2, log
from .doors import CLOSED, CLOSING, OPEN, OPENING

MAX_REQUEST = 65536
MAX_WAIT_MS = 600_000
MAX_CLIENTS = 64


class CommandError(Exception):
    def __init__(self, message, timeout=False):
        super().__init__(message)
        self.timeout = timeout


def _int(text, low, high, what):
    try:
        text = str(text).strip()
        value = int(text, 16) if text.lower().startswith("0x") else int(text, 10)
    except ValueError:
        raise CommandError("%s: %r is not a number" % (what, text))
    if not low <= value <= high:
        raise CommandError("%s: %d is not in %d-%d" % (what, value, low, high))
    return value


def _onoff(text, what):
    text = str(text).lower()
    if text in ("on", "1", "true"):
        return True
    if text in ("off", "0", "false"):
        return False
    raise CommandError("%s: expected on or off, not %r" % (what, text))


def _hex(text, what):
    text = str(text)
    cleaned = "".join(ch for ch in text if ch not in " :-")
    try:
        return bytes.fromhex(cleaned)
    except ValueError:
        raise CommandError("%s: %r is not hexadecimal bytes" % (what, text))


def _arity(args, low, high, usage):
    if not low <= len(args) <= high:
        raise CommandError("usage: " + usage)


def _reader(fn, *args):
    try:
        return fn(*args)
    except ValueError as err:
        raise CommandError(str(err))


def _wait_ms(text):
    return _int(text, 0, MAX_WAIT_MS, "timeout_ms")


class Commands:
    def __init__(self, board):
        self.board = board
        self.table = {
            "badge": self.badge, "keys": self.keys, "wiegand": self.wiegand,
            "input": self.input, "status": self.status, "button": self.button,
            "door": self.door, "can-send": self.can_send, "serial-send": self.serial_send,
            "raw": self.raw, "wait-output": self.wait_output, "wait-frame": self.wait_frame,
            "wait-door": self.wait_door, "frames": self.frames, "sent": self.sent_frames,
            "state": self.state,
            "rem-add": self.rem_add, "rem-heartbeat": self.rem_heartbeat, "rem-input": self.rem_input,
            "rem-badge": self.rem_badge, "rem-keys": self.rem_keys, "bus-badge": self.bus_badge,
            "bus-pin": self.bus_pin, "wait-rem-relay": self.wait_rem_relay,
            "wait-reader-status": self.wait_reader_status,
        }

    def run(self, request):
        if not isinstance(request, dict) or not isinstance(request.get("cmd"), str):
            raise CommandError('a request is {"cmd": name, "args": [...]}')
        args = request.get("args", [])
        if not isinstance(args, list):
            raise CommandError("args must be a list")
        handler = self.table.get(request["cmd"])
        if handler is None:
            raise CommandError("unknown command %r (known: %s)" % (request["cmd"], " ".join(sorted(self.table))))
        return handler([str(a) for a in args])

    # ---- reader ports (second coprocessor) ----------------------------------

    def badge(self, args):
        _arity(args, 2, 2, "badge <port> <text>")
        data = _reader(coproc2.badge, _int(args[0], 1, 2, "port"), args[1])
        return {"sent": data.hex(), "delivered": self.board.send_reader(data, "badge")}

    def keys(self, args):
        _arity(args, 2, 3, "keys <port> <keys> [gap_ms]")
        port = _int(args[0], 1, 2, "port")
        gap = _int(args[2], 0, 10_000, "gap_ms") if len(args) > 2 else 0
        if not args[1]:
            raise CommandError("keys: no keys given")
        messages = [_reader(coproc2.key, port, ch) for ch in args[1]]
        delivered = True
        for index, data in enumerate(messages):
            if index and gap:
                time.sleep(gap / 1000)
            delivered = self.board.send_reader(data, "key") and delivered
        return {"sent": b"".join(messages).hex(), "delivered": delivered}

    def wiegand(self, args):
        _arity(args, 3, 3, "wiegand <port> <bits-decimal> <text>")
        data = _reader(coproc2.wiegand, _int(args[0], 1, 2, "port"), _int(args[1], 0, 255, "bits"), args[2])
        return {"sent": data.hex(), "delivered": self.board.send_reader(data, "wiegand")}

    # ---- inputs, buttons, doors (first coprocessor) --------------------------

    def input(self, args):
        _arity(args, 2, 2, "input <n> on|off")
        number = _int(args[0], 1, 6, "input")
        state = _onoff(args[1], "input")
        self.board.set_input(number, state)
        return {"input": number, "state": state}

    def status(self, args):
        _arity(args, 0, 1, "status [hex-byte]")
        value = None
        if args:
            text = args[0][2:] if args[0].lower().startswith("0x") else args[0]
            raw = _hex(text, "status")
            if len(raw) != 1:
                raise CommandError("status: one byte expected")
            value = raw[0]
        value = self.board.send_status(value)
        return {"status": "%02x" % value}

    def button(self, args):
        _arity(args, 2, 3, "button A|B press|release|hold <ms>")
        name = args[0].upper()
        if name not in ("A", "B"):
            raise CommandError("button: A or B, not %r" % args[0])
        number = 5 if name == "A" else 6
        action = args[1].lower()
        if action == "hold":
            if len(args) != 3:
                raise CommandError("usage: button A|B hold <ms>")
            ms = _int(args[2], 0, 120_000, "ms")
            self.board.set_input(number, True)
            time.sleep(ms / 1000)
            self.board.set_input(number, False)
            return {"button": name, "held_ms": ms}
        if action not in ("press", "release") or len(args) != 2:
            raise CommandError("button: press, release or hold <ms>")
        self.board.set_input(number, action == "press")
        return {"button": name, "pressed": action == "press"}

    def door(self, args):
        _arity(args, 2, 2, "door <n> open|close")
        number = _int(args[0], 1, 1 << 30, "door")
        if args[1] not in ("open", "close"):
            raise CommandError("door: open or close, not %r" % args[1])
        door = self.board.force_door(number, args[1] == "open")
        if door is None:
            raise CommandError("door %d is not configured" % number)
        return door

    # ---- CAN bus, serial ports, raw bytes -----------------------------------

    def can_send(self, args):
        _arity(args, 2, 3, "can-send <id-decimal-or-0x> <hex-bytes> [ext]")
        extended = False
        if len(args) == 3:
            if args[2] not in ("ext", "std"):
                raise CommandError("can-send: third argument is ext or std")
            extended = args[2] == "ext"
        identifier = _int(args[0], 0, 0x1FFFFFFF if extended else 0x7FF, "identifier")
        data = b"" if args[1] in ("", "-") else _hex(args[1], "data")
        if len(data) > 255:
            raise CommandError("can-send: at most 255 data bytes")
        delivered = self.board.send_can(extended, identifier, data)
        return {"ext": extended, "id": identifier, "data": data.hex(), "delivered": delivered}

    def serial_send(self, args):
        _arity(args, 2, 2, "serial-send ttyS2|ttyUSB0 <hex-bytes>")
        if args[0] not in self.board.serial:
            raise CommandError("serial-send: port is ttyS2 or ttyUSB0")
        data = _hex(args[1], "data")
        return {"delivered": self.board.send_raw(args[0], data)}

    def raw(self, args):
        _arity(args, 2, 2, "raw 1|2 <hex-bytes>")
        link = "coproc%d" % _int(args[0], 1, 2, "coprocessor")
        return {"delivered": self.board.send_raw(link, _hex(args[1], "data"))}

    # ---- devices on the CAN bus -------------------------------------------

    def _rem(self, text):
        serial = _int("0x" + str(text), 1, 0xFFFFFF, "serial")
        rem = self.board.bus.rems.get(serial)
        if rem is None:
            raise CommandError("no REM %06X (rem-add it first)" % serial)
        return rem

    def rem_add(self, args):
        _arity(args, 1, 2, "rem-add <serial-hex> [heartbeat_ms]")
        serial = _int("0x" + args[0], 1, 0xFFFFFF, "serial")
        period = _int(args[1], 50, 120_000, "heartbeat_ms") if len(args) > 1 else 1000
        with self.board.lock:
            return self.board.bus.add_rem(serial, period).as_json()

    def rem_heartbeat(self, args):
        _arity(args, 2, 2, "rem-heartbeat <serial-hex> on|off")
        with self.board.lock:
            rem = self._rem(args[0])
            if _onoff(args[1], "heartbeat"):
                rem.start()
            else:
                rem.stop()
            return rem.as_json()

    def rem_input(self, args):
        _arity(args, 3, 3, "rem-input <serial-hex> 1|2 on|off")
        number = _int(args[1], 1, 2, "input")
        with self.board.lock:
            rem = self._rem(args[0])
            rem.set_input(number, _onoff(args[2], "input"))
            return rem.as_json()

    def rem_badge(self, args):
        _arity(args, 3, 3, "rem-badge <serial-hex> <reader> <hex-digits>")
        reader = _int(args[1], 1, 15, "reader")
        try:
            values = [int(ch, 16) for ch in args[2]]
        except ValueError:
            raise CommandError("rem-badge: %r is not hexadecimal digits" % args[2])
        with self.board.lock:
            self._rem(args[0]).code(reader, 1, 1, values)
        return {"sent": len(values)}

    def rem_keys(self, args):
        _arity(args, 3, 3, "rem-keys <serial-hex> <reader> <digits>")
        reader = _int(args[1], 1, 15, "reader")
        if not args[2].isdigit():
            raise CommandError("rem-keys: digits only")
        with self.board.lock:
            self._rem(args[0]).code(reader, 2, 2, [int(ch) for ch in args[2]])
        return {"sent": len(args[2])}

    def _bus_reader(self, text):
        return self.board.bus.add_reader(_int("0x" + str(text), 0, 0xFFFFFF, "address"))

    def bus_badge(self, args):
        _arity(args, 2, 2, "bus-badge <address-hex> <hex-bytes>")
        code = _hex(args[1], "code")
        if not 1 <= len(code) <= 8:
            raise CommandError("bus-badge: 1 to 8 code bytes")
        with self.board.lock:
            self._bus_reader(args[0]).present(2, code)
        return {"sent": code.hex()}

    def bus_pin(self, args):
        _arity(args, 2, 2, "bus-pin <address-hex> <digits>")
        if not args[1].isdigit() or len(args[1]) > 8:
            raise CommandError("bus-pin: 1 to 8 digits")
        with self.board.lock:
            self._bus_reader(args[0]).present(0, bytes(int(ch) for ch in args[1]))
        return {"sent": args[1]}

    def wait_rem_relay(self, args):
        _arity(args, 4, 4, "wait-rem-relay <serial-hex> 1|2 on|off <timeout_ms>")
        relay = _int(args[1], 1, 2, "relay")
        state = _onoff(args[2], "relay")
        timeout = _wait_ms(args[3])
        board = self.board
        with board.lock:
            rem = self._rem(args[0])
        found = board.wait_for(lambda: rem.relays[relay - 1] == state and rem.as_json(), timeout / 1000)
        if not found:
            raise CommandError("relay %d of REM %s not %s within %d ms" % (relay, args[0], args[2], timeout),
                               timeout=True)
        return found

    def wait_reader_status(self, args):
        _arity(args, 3, 3, "wait-reader-status <address-hex> <count> <timeout_ms>")
        count = _int(args[1], 1, 1000, "count")
        timeout = _wait_ms(args[2])
        board = self.board
        with board.lock:
            reader = self._bus_reader(args[0])
        found = board.wait_for(lambda: len(reader.statuses) >= count and reader.as_json(), timeout / 1000)
        if not found:
            raise CommandError("reader %s has not %d statuses within %d ms" % (args[0], count, timeout), timeout=True)
        return found

    # ---- waits and records ------------------------------------------------

    def wait_output(self, args):
        _arity(args, 3, 3, "wait-output <n> on|off <timeout_ms>")
        number = _int(args[0], 1, 4, "output")
        state = _onoff(args[1], "output")
        timeout = _wait_ms(args[2])
        board = self.board
        found = board.wait_for(lambda: board.outputs[number - 1] == state and
                               {"output": number, "state": state,
                                "time_ns": board.output_changed_ns[number - 1]}, timeout / 1000)
        if not found:
            raise CommandError("output %d not %s within %d ms" % (number, "on" if state else "off", timeout),
                               timeout=True)
        return found

    def wait_frame(self, args):
        if len(args) == 4 and args[2] == "--since":
            since = _int(args[3], 0, 1 << 63, "since")
            args = args[:2]
        else:
            since = None
        _arity(args, 2, 2, "wait-frame <hex-prefix> <timeout_ms> [--since time_ns]")
        prefix = _hex(args[0], "prefix").hex()
        timeout = _wait_ms(args[1])
        board = self.board
        with board.lock:
            after_seq = board.frame_seq
        scan = {"seq": 0}

        def match():
            for frame in board.frames:
                if frame["seq"] <= scan["seq"]:
                    continue
                new = frame["seq"] > after_seq
                if (new or (since is not None and frame["time_ns"] >= since)) and frame["hex"].startswith(prefix):
                    return dict(frame)
            scan["seq"] = board.frame_seq
            return None
        found = board.wait_for(match, timeout / 1000)
        if not found:
            raise CommandError("no frame starting with %s within %d ms" % (prefix, timeout), timeout=True)
        return found

    def wait_door(self, args):
        _arity(args, 3, 3, "wait-door <n> closed|opening|open|closing <timeout_ms>")
        number = _int(args[0], 1, 1 << 30, "door")
        if args[1] not in (CLOSED, OPENING, OPEN, CLOSING):
            raise CommandError("wait-door: unknown state %r" % args[1])
        timeout = _wait_ms(args[2])
        board = self.board
        with board.lock:
            door = board.doors.get(number)
        if door is None:
            raise CommandError("door %d is not configured" % number)
        found = board.wait_for(lambda: door.state == args[1] and door.as_json(), timeout / 1000)
        if not found:
            raise CommandError("door %d not %s within %d ms" % (number, args[1], timeout), timeout=True)
        return found

    def frames(self, args):
        _arity(args, 0, 1, "frames [--clear]")
        if args and args[0] != "--clear":
            raise CommandError("frames: the only option is --clear")
        with self.board.lock:
            frames = [dict(f) for f in self.board.frames]
            if args:
                self.board.frames.clear()
        return {"frames": frames}

    def sent_frames(self, args):
        _arity(args, 0, 1, "sent [--clear]")
        if args and args[0] != "--clear":
            raise CommandError("sent: the only option is --clear")
        with self.board.lock:
            sent = [dict(f) for f in self.board.sent]
            if args:
                self.board.sent.clear()
        return {"sent": sent}

    def state(self, args):
        _arity(args, 0, 0, "state")
        return self.board.state()


def bind_unix(path):
    """A listening socket at path; paths beyond the address size limit are
    reached through the directory's descriptor."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    if len(os.fsencode(path)) < 100:
        sock.bind(path)
    else:
        dirfd = os.open(os.path.dirname(path) or ".", os.O_RDONLY | os.O_DIRECTORY)
        try:
            sock.bind("/proc/self/fd/%d/%s" % (dirfd, os.path.basename(path)))
        finally:
            os.close(dirfd)
    sock.listen(16)
    return sock


def connect_unix(path, timeout):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    if len(os.fsencode(path)) < 100:
        sock.connect(path)
    else:
        dirfd = os.open(os.path.dirname(path) or ".", os.O_RDONLY | os.O_DIRECTORY)
        try:
            sock.connect("/proc/self/fd/%d/%s" % (dirfd, os.path.basename(path)))
        finally:
            os.close(dirfd)
    return sock


def socket_in_use(path):
    try:
        connect_unix(path, 1).close()
        return True
    except OSError:
        return False


class Server:
    def __init__(self, board, path):
        self.commands = Commands(board)
        self.path = path
        self.sock = bind_unix(path)
        self.clients = threading.BoundedSemaphore(MAX_CLIENTS)
        self.thread = threading.Thread(target=self._accept, name="boardsim-ctl", daemon=True)

    def start(self):
        self.thread.start()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass
        try:
            os.unlink(self.path)
        except OSError:
            pass

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            if not self.clients.acquire(blocking=False):
                conn.close()
                continue
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def answer(self, line):
        try:
            request = json.loads(line)
        except ValueError:
            return {"error": "request is not JSON"}
        try:
            return self.commands.run(request)
        except CommandError as err:
            out = {"error": str(err)}
            if err.timeout:
                out["timeout"] = True
            return out
        except Exception as exc:  # keep serving whatever one command did
            log.info("command %r failed: %r", request, exc)
            return {"error": "internal error: %r" % exc}

    def _serve(self, conn):
        buf = bytearray()
        try:
            with conn:
                while True:
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    buf += chunk
                    while b"\n" in buf:
                        line, _, rest = bytes(buf).partition(b"\n")
                        buf = bytearray(rest)
                        reply = self.answer(line.decode("utf-8", "replace"))
                        conn.sendall(json.dumps(reply).encode() + b"\n")
                    if len(buf) > MAX_REQUEST:
                        conn.sendall(json.dumps({"error": "request too long"}).encode() + b"\n")
                        return
        except OSError:
            pass
        finally:
            self.clients.release()
