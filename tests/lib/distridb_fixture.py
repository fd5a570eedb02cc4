"""A single database module of the test's own: a kvr-grouptalk with a
configured identity on free loopback ports and a kvr-distridb connected to
it, files in a temporary directory, and a raw MDBP client for the wire."""

import json
import os
import socket
import struct
import subprocess
import sys
import time

SOURCE_DIR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "lib"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "kvr-grouptalk", "tests"))
import orvo_test as ot  # noqa: E402
import grouptalk_fixture as gf  # noqa: E402

DISTRIDB = ot.binary("kvr-distridb")
MDBPCTL = ot.binary("mdbpctl")
DEADLINE = 10  # seconds for any single wait

NAMES = {0x00: "ping", 0x01: "pong", 0x10: "transaction request", 0x11: "transaction response",
         0x12: "local statement request", 0x13: "local statement response", 0x20: "log insert request",
         0x21: "log insert response", 0x22: "log delete request", 0x23: "log delete response",
         0x30: "member status request", 0x31: "member status response", 0x32: "member insert request",
         0x33: "member insert response", 0x34: "member delete request", 0x35: "member delete response",
         0x36: "member update request", 0x37: "member update response", 0x40: "SQL database event",
         0x41: "LOG insert event", 0x42: "meta event"}


def header(packet_type, length, version=1):
    return struct.pack("<BBI", version, packet_type, length)


def frame(packet_type, payload=None):
    body = b"" if payload is None else json.dumps(payload).encode()
    return header(packet_type, len(body)) + body


class MdbpClient:
    """One raw connection to the server; answers pings unless told not to."""

    def __init__(self, port, answer_pings=True):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
        self.answer_pings = answer_pings
        self.pending = []

    def close(self):
        self.sock.close()

    def send(self, packet_type, payload=None):
        self.sock.sendall(frame(packet_type, payload))

    def _exact(self, size):
        data = b""
        while len(data) < size:
            chunk = self.sock.recv(size - len(data))
            if not chunk:
                raise EOFError("server closed the connection")
            data += chunk
        return data

    def read_frame(self):
        version, packet_type, length = struct.unpack("<BBI", self._exact(6))
        assert version == 1, version
        body = self._exact(length) if length else b""
        return packet_type, (json.loads(body) if body else None)

    def next(self, wanted, timeout=DEADLINE):
        """The next frame of one of the wanted types; others are kept."""
        wanted = (wanted,) if isinstance(wanted, int) else tuple(wanted)
        for i, (packet_type, payload) in enumerate(self.pending):
            if packet_type in wanted:
                del self.pending[i]
                return packet_type, payload
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %s within %ss" % ([NAMES.get(w, w) for w in wanted], timeout))
            self.sock.settimeout(left)
            packet_type, payload = self.read_frame()
            if packet_type == 0x00:
                if self.answer_pings:
                    self.send(0x01)
                continue
            if packet_type in wanted:
                return packet_type, payload
            self.pending.append((packet_type, payload))

    def request(self, packet_type, payload=None):
        self.send(packet_type, payload)
        return self.next(packet_type + 1)[1]

    def drain(self, seconds=0.3):
        """Reads for a moment; the frames other than pings that arrived."""
        end = time.monotonic() + seconds
        try:
            while time.monotonic() < end:
                self.sock.settimeout(max(0.01, end - time.monotonic()))
                packet_type, payload = self.read_frame()
                if packet_type == 0x00:
                    if self.answer_pings:
                        self.send(0x01)
                    continue
                self.pending.append((packet_type, payload))
        except socket.timeout:
            pass
        got, self.pending = self.pending, []
        return got

    def closed_by_server(self, timeout=DEADLINE):
        """True once the server closed this connection."""
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                self.sock.settimeout(max(0.01, deadline - time.monotonic()))
                if not self.sock.recv(65536):
                    return True
        except (ConnectionResetError, BrokenPipeError):
            return True
        except socket.timeout:
            return False
        return False


def statement(sql, *values):
    """A statement object; values are (type, data) pairs bound to ?1, ?2..."""
    return {"stmt": sql, "values": [{"pos": i + 1, "type": t, "data": d} for i, (t, d) in enumerate(values)]}


class Module:
    """kvr-grouptalk and kvr-distridb for one module."""

    def __init__(self, work, hostname="mod-a", serial="QVX0000001", namespace="orvo", group="access",
                 provision=True, extra=None, env=None):
        self.work = work
        self.hostname = hostname
        self.namespace = namespace
        self.group = group
        self.grouptalk = gf.Grouptalk(work, hostname=hostname, serial=serial)
        if provision:
            # The DBTALK topics are encrypted with the namespace named by
            # their first element: the module needs its key.
            answer = gf.grouptalk_provision.provision(
                self.grouptalk.port, hostname, [("****", "group key"), (namespace, "group key")],
                timeout=gf.DEADLINE, member_port=self.grouptalk.config["member-port"])
            assert answer == {"result": True, "hostname": hostname}, answer
        for name in ("sql", "log", "meta", "tmp"):
            os.makedirs(work.file(name), exist_ok=True)
        self.port = ot.free_port()
        self.config = {
            "loglevel": "DEBUG",
            "logfile": "stdout",
            "client-loopback-only": True,
            "client-port": self.port,
            "distridb-sql-dir": work.file("sql"),
            "distridb-log-dir": work.file("log"),
            "distridb-meta-dir": work.file("meta"),
            "sync-group": group,
            "grouptalk-namespace": namespace,
            "grouptalk-port": self.grouptalk.port,
        }
        self.config.update(extra or {})
        self.config_path = work.write_json("distridb.json", self.config)
        self.env = env
        self.daemon = None
        self.start()

    @property
    def sql_path(self):
        return os.path.join(self.config["distridb-sql-dir"], "distri-db-sql.db")

    @property
    def log_path(self):
        return os.path.join(self.config["distridb-log-dir"], "distri-db-log.db")

    @property
    def meta_path(self):
        return os.path.join(self.config["distridb-meta-dir"], "distri-db-meta.db")

    def topic(self, suffix):
        return "/%s/%s/%s" % (self.namespace, self.group, suffix)

    def start(self):
        self.daemon = ot.Daemon([DISTRIDB, self.config_path], env=self.env)
        self.daemon.wait_for_line(r"Local hostname: '%s'" % self.hostname, timeout=DEADLINE)
        self.daemon.wait_for_line(r"Started listening on 127\.0\.0\.1:%d$" % self.port, timeout=DEADLINE)

    def lines(self):
        with self.daemon._cond:
            return [ot.strip_colours(line) for line in self.daemon.output]

    def wait_for(self, pattern, timeout=DEADLINE):
        return self.daemon.wait_for_line(pattern, timeout=timeout)

    def client(self, **options):
        return MdbpClient(self.port, **options)

    def sqlite(self, sql, path=None):
        result = ot.run(["/usr/bin/sqlite3", path or self.sql_path, sql], timeout=DEADLINE)
        assert result.returncode == 0, result.stderr
        return result.stdout

    def mdbpctl(self, *args, timeout=DEADLINE):
        return ot.run([MDBPCTL, "--port", str(self.port), "--sql-dir", self.config["distridb-sql-dir"],
                       "--log-dir", self.config["distridb-log-dir"]] + list(args), timeout=timeout)

    def tx(self, *statements, timeout=DEADLINE):
        """One transaction through the database daemon; each statement is a
        tuple (sql, typed args...)."""
        args = ["tx"]
        for i, statement in enumerate(statements):
            args += (["--"] if i else []) + list(statement)
        result = self.mdbpctl(*args, timeout=timeout)
        assert result.returncode == 0, result.stderr
        return result

    def stop_distridb(self):
        if self.daemon is None:
            return
        self.daemon.stop()
        reports = [line for line in self.daemon.rest_of_output() if "Sanitizer" in line or "runtime error:" in line]
        self.daemon = None
        if reports:
            raise AssertionError("kvr-distridb reported: %r" % reports)

    def kill_distridb(self):
        self.daemon.proc.kill()
        self.daemon.proc.wait()
        self.daemon = None

    def finish(self):
        try:
            self.stop_distridb()
        finally:
            self.grouptalk.finish()
