"""boardsim run ... | boardsim ctl ..."""

import json
import os
import signal
import sys
import threading

from . import doors, log

USAGE = """usage:
  boardsim run --root DIR [--serial-loopback] [--can-loopback] [-v]
               [--socket PATH] [--door N:lock=L[,opened=I][,closed=J][,travel_ms=T][,hold_ms=H][,release_ms=R]]...
  boardsim ctl [--root DIR | --socket PATH] [--timeout S] <command> [args...]
commands: badge <port> <text> | keys <port> <keys> [gap_ms] | wiegand <port> <bits> <text>
  | input <n> on|off | status [hex-byte] | button A|B press|release|hold <ms> | door <n> open|close
  | can-send <id> <hex-bytes> [ext] | serial-send ttyS2|ttyUSB0 <hex> | raw 1|2 <hex>
  | wait-output <n> on|off <timeout_ms> | wait-frame <hex-prefix> <timeout_ms> [--since time_ns]
  | wait-door <n> <state> <timeout_ms> | frames [--clear] | sent [--clear] | state
  | rem-add <serial-hex> [heartbeat_ms] | rem-heartbeat <serial-hex> on|off | rem-input <serial-hex> 1|2 on|off
  | rem-badge <serial-hex> <reader> <hex-digits> | rem-keys <serial-hex> <reader> <digits>
  | bus-badge <address-hex> <hex-bytes> | bus-pin <address-hex> <digits>
  | wait-rem-relay <serial-hex> 1|2 on|off <timeout_ms> | wait-reader-status <address-hex> <count> <timeout_ms>
"""


class UsageError(Exception):
    pass


def _take(argv, index, option):
    if index + 1 >= len(argv):
        raise UsageError("%s needs a value" % option)
    return argv[index + 1]


def parse_run(argv):
    opts = {"root": None, "socket": None, "serial_loopback": False, "can_loopback": False, "doors": [],
            "verbose": False}
    i = 0
    while i < len(argv):
        arg = argv[i]
        if arg == "--root":
            opts["root"] = _take(argv, i, arg)
            i += 1
        elif arg == "--socket":
            opts["socket"] = _take(argv, i, arg)
            i += 1
        elif arg == "--door":
            try:
                opts["doors"].append(doors.parse_option(_take(argv, i, arg)))
            except ValueError as err:
                raise UsageError(str(err))
            i += 1
        elif arg == "--serial-loopback":
            opts["serial_loopback"] = True
        elif arg == "--can-loopback":
            opts["can_loopback"] = True
        elif arg in ("-v", "--verbose"):
            opts["verbose"] = True
        else:
            raise UsageError("unknown option %r" % arg)
        i += 1
    if not opts["root"]:
        raise UsageError("--root DIR is required")
    numbers = [d.number for d in opts["doors"]]
    if len(set(numbers)) != len(numbers):
        raise UsageError("a door number is given twice")
    locks = [d.lock for d in opts["doors"]]
    if len(set(locks)) != len(locks):
        raise UsageError("two doors share one lock output")
    return opts


def run(argv):
    from .board import Board
    from .control import Server, socket_in_use
    try:
        opts = parse_run(argv)
    except UsageError as err:
        sys.stderr.write("boardsim run: %s\n%s" % (err, USAGE))
        return 1
    log.verbose = opts["verbose"]
    root = os.path.abspath(opts["root"])
    sock_path = os.path.abspath(opts["socket"] or os.path.join(root, "boardsim.sock"))
    os.makedirs(root, exist_ok=True)
    if os.path.exists(sock_path):
        if socket_in_use(sock_path):
            sys.stderr.write("boardsim run: another simulator answers on %s\n" % sock_path)
            return 1
        os.unlink(sock_path)

    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    board = Board(root, opts["serial_loopback"], opts["can_loopback"], opts["doors"])
    server = None
    try:
        board.start()
        server = Server(board, sock_path)
        server.start()
        log.info("root %s, socket %s, serial loopback %s, CAN loopback %s, doors %s", root, sock_path,
                 "on" if opts["serial_loopback"] else "off", "on" if opts["can_loopback"] else "off",
                 ", ".join("%d(lock %d)" % (d.number, d.lock) for d in opts["doors"]) or "none")
        sys.stdout.write("boardsim ready\n")
        sys.stdout.flush()
        while not stop.wait(0.2):
            pass
        log.info("stopping")
    except OSError as err:
        sys.stderr.write("boardsim run: %s\n" % err)
        return 1
    finally:
        if server:
            server.close()
        board.stop()
    return 0


def _client_timeout(command, args):
    """Seconds the client waits for the answer: long enough for the wait the
    command itself makes."""
    def num(index):
        try:
            return max(0, int(args[index])) / 1000
        except (IndexError, ValueError):
            return 0
    if command == "wait-output" or command == "wait-door":
        return num(2) + 5
    if command == "wait-frame":
        return num(1) + 5
    if command == "wait-rem-relay":
        return num(3) + 5
    if command == "wait-reader-status":
        return num(2) + 5
    if command == "button":
        return num(2) + 5
    if command == "keys":
        return num(2) * max(1, len(args[1]) if len(args) > 1 else 1) + 10
    return 10


def ctl(argv):
    from .control import connect_unix
    root = sock = None
    timeout = None
    i = 0
    while i < len(argv) and argv[i].startswith("--"):
        if argv[i] in ("--root", "--socket", "--timeout"):
            if i + 1 >= len(argv):
                sys.stderr.write("boardsim ctl: %s needs a value\n" % argv[i])
                return 1
            value = argv[i + 1]
            if argv[i] == "--root":
                root = value
            elif argv[i] == "--socket":
                sock = value
            else:
                try:
                    timeout = float(value)
                except ValueError:
                    sys.stderr.write("boardsim ctl: --timeout takes seconds\n")
                    return 1
            i += 2
        else:
            sys.stderr.write("boardsim ctl: unknown option %r\n%s" % (argv[i], USAGE))
            return 1
    if i >= len(argv):
        sys.stderr.write("boardsim ctl: no command\n%s" % USAGE)
        return 1
    command, args = argv[i], argv[i + 1:]
    if sock is None and root is None:
        sock = os.environ.get("BOARDSIM_SOCKET") or None
    if sock is None:
        if root is None:
            sys.stderr.write("boardsim ctl: give --root DIR or --socket PATH (or set BOARDSIM_SOCKET)\n")
            return 1
        sock = os.path.join(root, "boardsim.sock")
    wait = timeout if timeout is not None else _client_timeout(command, args)
    try:
        with connect_unix(sock, wait) as conn:
            conn.sendall(json.dumps({"cmd": command, "args": args}).encode() + b"\n")
            buf = bytearray()
            while b"\n" not in buf:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                buf += chunk
    except TimeoutError:
        sys.stderr.write("boardsim ctl: no answer from %s within %.1f s\n" % (sock, wait))
        return 2 if command.startswith("wait-") else 1
    except OSError as err:
        sys.stderr.write("boardsim ctl: %s: %s\n" % (sock, err))
        return 1
    line = bytes(buf).partition(b"\n")[0]
    try:
        answer = json.loads(line)
    except ValueError:
        sys.stderr.write("boardsim ctl: bad answer %r\n" % line[:200])
        return 1
    if isinstance(answer, dict) and "error" in answer:
        sys.stderr.write("boardsim ctl: %s\n" % answer["error"])
        return 2 if answer.get("timeout") else 1
    sys.stdout.write(json.dumps(answer) + "\n")
    return 0


def main(argv):
    if not argv or argv[0] in ("-h", "--help", "help"):
        sys.stdout.write(USAGE)
        return 0 if argv else 1
    if argv[0] == "run":
        return run(argv[1:])
    if argv[0] == "ctl":
        return ctl(argv[1:])
    sys.stderr.write("boardsim: unknown mode %r\n%s" % (argv[0], USAGE))
    return 1
