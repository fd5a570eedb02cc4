#!/usr/bin/python3
"""The client library against the real daemon, through mdbpctl: every value
type there and back, events after a change and none after a change of no
rows, local reads of the files, the event log, and a client that keeps its
events across a restart of the daemon."""

import json
import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "lib"))
import distridb_fixture as df  # noqa: E402

ot = df.ot


class Client(unittest.TestCase):
    def setUp(self):
        self.work = ot.WorkDir()
        self.addCleanup(self.work.cleanup)
        self.module = df.Module(self.work)
        self.addCleanup(self.module.finish)
        self.ok("local-stmt", "CREATE TABLE thing(id INTEGER PRIMARY KEY, i INTEGER, big INTEGER, d REAL, "
                "t TEXT, b BLOB, n INTEGER)")

    def ok(self, *args):
        result = self.module.mdbpctl(*args)
        self.assertEqual(result.returncode, 0, (args, result.stdout, result.stderr))
        return [json.loads(line) for line in result.stdout.splitlines()]

    def watch(self, *args):
        process = subprocess.Popen([df.MDBPCTL, "--port", str(self.module.port), "watch"] + list(args),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        self.assertEqual(json.loads(process.stdout.readline()), {"event": "ready"})
        return process

    def events(self, process, kind):
        """The events of one kind a watcher printed before it ended."""
        out, err = process.communicate(timeout=df.DEADLINE)
        self.assertEqual(process.returncode, 0, err)
        return [e for e in (json.loads(line) for line in out.splitlines()) if e["event"] == kind]

    def test_every_value_type_goes_in_comes_back_and_is_announced(self):
        # Each change is an SQL event and a meta event with the new position.
        watcher = self.watch("--count", "4", "--timeout-ms", "8000")
        answer = self.ok("tx", "INSERT INTO thing(i, big, d, t, b, n) VALUES (?, ?, ?, ?, ?, ?)",
                         "int:-7", "int64:9007199254740993", "double:0.25", "text:Grüße, \"quoted\"",
                         "blob:00ff10", "null")
        self.assertEqual(answer, [{"status": 0, "msg": "", "rowid": 1}])
        # Nothing changes, nothing is announced: the watcher's second event
        # is the delete below.
        self.ok("tx", "UPDATE thing SET i = 1 WHERE id = 42")
        self.ok("tx", "DELETE FROM thing WHERE id = ?", "int:1", "--",
                "INSERT INTO thing(id, t) VALUES (?, ?)", "int:2", "text:second")
        first, second = self.events(watcher, "sql")
        self.assertEqual(first["operations"], [{"tbl": "thing", "op": 0, "old_values": [], "new_values": [
            {"pos": 1, "type": 4, "data": 1}, {"pos": 2, "type": 4, "data": -7},
            {"pos": 3, "type": 4, "data": 9007199254740993}, {"pos": 4, "type": 2, "data": 0.25},
            {"pos": 5, "type": 5, "data": "Grüße, \"quoted\""}, {"pos": 6, "type": 1, "data": "00FF10"},
            {"pos": 7, "type": 0, "data": 0}]}])
        self.assertEqual(sorted(op["op"] for op in second["operations"]), [0, 2])
        rows = self.ok("query", "SELECT id, t FROM thing WHERE id >= ?", "int:0")
        self.assertEqual(rows, [[2, "second"]])
        self.assertEqual(self.module.sqlite("SELECT term, log_index FROM log_state", self.module.meta_path),
                         "0|2\n")

    def test_a_failed_statement_reports_the_engine_error(self):
        result = self.module.mdbpctl("tx", "INSERT INTO nowhere VALUES (1)")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(json.loads(result.stdout), {"status": 1, "msg": "no such table: nowhere", "rowid": 0})

    def test_event_log_insert_read_and_delete(self):
        watcher = self.watch("--count", "1", "--timeout-ms", "8000")
        self.ok("log-insert", "2", "1", "7", '{"door": 3}')
        (event,) = self.events(watcher, "log")
        entry = event["entry"]
        self.assertEqual((entry["level"], entry["origin"], entry["type"], entry["data"]), (2, 1, 7, {"door": 3}))
        self.assertEqual(self.ok("log-list"), [entry])
        self.ok("log-delete", "id", str(entry["time"]), str(entry["id"]))
        self.assertEqual(self.ok("log-list"), [])

    def test_a_watching_client_gets_its_events_again_after_the_daemon_restarts(self):
        watcher = self.watch("--count", "4", "--timeout-ms", "20000")
        self.ok("tx", "INSERT INTO thing(t) VALUES ('before')")
        self.module.stop_distridb()
        self.module.start()
        # The client reconnects on its own; the daemon counts its clients.
        self.module.wait_for(r"Accepted newly incoming client connection$", timeout=15)
        self.ok("tx", "INSERT INTO thing(t) VALUES ('after')")
        events = self.events(watcher, "sql")
        texts = [v["data"] for e in events for v in e["operations"][0]["new_values"] if v["pos"] == 5]
        self.assertEqual(texts, ["before", "after"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
