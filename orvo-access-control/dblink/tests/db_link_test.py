#!/usr/bin/python3
"""The database link against the real kvr-grouptalk and kvr-distridb: while
the database daemon is down the link says so about every 500 ms and keeps
trying; once the daemon is up it connects, and rows written through the
daemon reach the reactions, including one that writes through the daemon
itself from its reaction."""

import json
import os
import re
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "lib"))
import distridb_fixture as df  # noqa: E402

ot = df.ot
PROBE = ot.binary("dblink_probe")


class Probe(ot.Daemon):
    """The probe, with the arrival time of every line."""

    def __init__(self, args):
        self.times = []
        super().__init__(args)

    def _read(self):
        for raw in iter(self.proc.stdout.readline, b""):
            with self._cond:
                self.output.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.times.append(time.monotonic())
                self._cond.notify_all()
        self.proc.stdout.close()

    def lines(self):
        with self._cond:
            return [(t, ot.strip_colours(line)) for t, line in zip(self.times, self.output)]


class DbLink(unittest.TestCase):
    def setUp(self):
        self.work = ot.WorkDir()
        self.addCleanup(self.work.cleanup)
        self.module = df.Module(self.work)
        self.addCleanup(self.module.finish)
        for sql in ("CREATE TABLE zone(id INTEGER PRIMARY KEY NOT NULL, name TEXT NOT NULL)",
                    "CREATE TABLE reader(id INTEGER PRIMARY KEY NOT NULL, name TEXT NOT NULL)"):
            result = self.module.mdbpctl("local-stmt", sql)
            self.assertEqual(result.returncode, 0, result.stderr)

    def start_probe(self):
        probe = Probe([PROBE, self.module.config["distridb-sql-dir"], self.module.config["distridb-log-dir"],
                       str(self.module.port)])
        self.addCleanup(probe.kill)
        return probe

    def tx(self, *args):
        result = self.module.mdbpctl("tx", *args)
        self.assertEqual(result.returncode, 0, (args, result.stdout, result.stderr))

    def test_retries_while_the_daemon_is_down_then_reacts_to_rows(self):
        self.module.stop_distridb()
        probe = self.start_probe()
        error = re.compile(r"\[ERROR\]\[DB\] Error connecting \(10\): .+$")
        probe.wait_for_line(error.pattern, timeout=df.DEADLINE)
        time.sleep(2.2)
        attempts = [t for t, line in probe.lines() if error.search(line)]
        self.assertTrue(all(error.search(line) for _, line in probe.lines()), probe.lines())
        # One attempt per pause of 500 ms: never faster; a loaded machine may
        # stretch a pause, so the upper bound only catches a stalled retry.
        self.assertTrue(3 <= len(attempts) <= 6, attempts)
        gaps = [b - a for a, b in zip(attempts, attempts[1:])]
        self.assertTrue(all(0.4 <= gap <= 2.0 for gap in gaps), gaps)

        self.module.start()
        probe.wait_for_line(r"^PROBE connected$", timeout=df.DEADLINE)

        zone_id = 0x66000001_00ABCD00
        self.tx("INSERT INTO zone(id, name) VALUES (?, ?)", "int64:%d" % zone_id, "text:Lobby")
        line = probe.wait_for_line(r"^PROBE broadcast 1 255 /v1/zone ", timeout=df.DEADLINE)
        self.assertEqual(json.loads(line.split(" ", 5)[5]), {"id": str(zone_id), "name": "Lobby"})
        self.tx("DELETE FROM zone WHERE id = ?", "int64:%d" % zone_id)
        line = probe.wait_for_line(r"^PROBE broadcast 4 255 /v1/zone ", timeout=df.DEADLINE)
        self.assertEqual(json.loads(line.split(" ", 5)[5]), {"id": str(zone_id)})

        # The reader's reaction waits for the daemon's answer to its own
        # write: on the receive thread it could only time out.
        reader_id = 0x66000002_00ABCD00
        self.tx("INSERT INTO reader(id, name) VALUES (?, ?)", "int64:%d" % reader_id, "text:Door")
        line = probe.wait_for_line(r"^PROBE reader init ", timeout=df.DEADLINE)
        self.assertRegex(line, r"^PROBE reader init %d ok=1 status=0 rowid=%d receive_thread=0 "
                         % (reader_id, reader_id + 1))
        self.assertLess(int(line.rsplit("ms=", 1)[1]), 4000, line)
        probe.wait_for_line(r"^PROBE broadcast 1 255 /v1/reader ", timeout=df.DEADLINE)
        line = probe.wait_for_line(r"^PROBE broadcast 1 255 /v1/zone .*made by reader", timeout=df.DEADLINE)
        self.assertEqual(json.loads(line.split(" ", 5)[5]), {"id": str(reader_id + 1), "name": "made by reader"})
        self.assertEqual(self.module.sqlite("SELECT name FROM zone WHERE id = %d;" % (reader_id + 1)).strip(),
                         "made by reader")
        probe.stop()
        reports = [line for line in probe.rest_of_output() if "Sanitizer" in line or "runtime error:" in line]
        self.assertEqual(reports, [])


if __name__ == "__main__":
    unittest.main()
