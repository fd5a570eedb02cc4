#!/usr/bin/python3
"""scripts/run-db starts a provisioned single module (kvr-grouptalk and
kvr-distridb); mdbpctl creates a row through it and `watch` shows the SQL
event; Ctrl-C stops both daemons."""

import json
import os
import signal
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import orvo_test as ot  # noqa: E402

SCRIPT = os.path.join(ot.SOURCE_DIR, "scripts", "run-db")
MDBPCTL = ot.binary("mdbpctl")


class RunDb(unittest.TestCase):
    def setUp(self):
        self.work = ot.WorkDir()
        self.addCleanup(self.work.cleanup)

    def test_single_module_start_with_a_row_and_its_event(self):
        port = ot.free_port()
        env = dict(os.environ, ORVO_BUILD_DIR=ot.BINARY_DIR, ORVO_GROUPTALK_PORT=str(ot.free_port()),
                   ORVO_GROUPTALK_MEMBER_PORT=str(ot.free_port()), ORVO_DISTRIDB_PORT=str(port),
                   ORVO_IDENTITY_SOURCE="CONFIG", ORVO_HOSTNAME="mod-demo", ORVO_DISTRIDB_LOGFILE="stdout")
        script = subprocess.Popen([SCRIPT, "--no-build", "--dir", self.work.path], env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True, start_new_session=True)
        self.addCleanup(lambda: script.poll() is None and os.killpg(script.pid, signal.SIGKILL))
        for line in script.stdout:
            if "run-db: kvr-distridb serves MDBP" in line:
                break
        else:
            self.fail("run-db ended before serving")
        # The daemons log to the same pipe: keep it flowing.
        drain = threading.Thread(target=lambda: [None for _ in script.stdout], daemon=True)
        drain.start()

        common = [MDBPCTL, "--port", str(port), "--sql-dir", self.work.file("sql"),
                  "--log-dir", self.work.file("log")]
        watch = subprocess.Popen(common + ["watch", "--count", "2", "--timeout-ms", "8000"],
                                 stdout=subprocess.PIPE, text=True)
        self.assertEqual(json.loads(watch.stdout.readline()), {"event": "ready"})
        for args in (["local-stmt", "CREATE TABLE door(id INTEGER PRIMARY KEY, name TEXT)"],
                     ["tx", "INSERT INTO door(name) VALUES (?)", "text:Main entrance"]):
            result = ot.run(common + args)
            self.assertEqual(result.returncode, 0, result.stderr)
        out, _ = watch.communicate(timeout=10)
        events = [json.loads(line) for line in out.splitlines()]
        # The row's SQL event, and the module's new position that comes with it.
        self.assertEqual(sorted(e["event"] for e in events), ["meta", "sql"])
        (sql,) = [e for e in events if e["event"] == "sql"]
        self.assertEqual(sql["operations"], [{"tbl": "door", "op": 0, "old_values": [], "new_values": [
            {"pos": 1, "type": 4, "data": 1}, {"pos": 2, "type": 5, "data": "Main entrance"}]}])
        self.assertEqual(json.loads(ot.run(common + ["query", "SELECT name FROM door"]).stdout), ["Main entrance"])
        with open(self.work.file("grouptalk/namespaces.json")) as f:
            self.assertEqual(sorted(n["name"] for n in json.load(f)), ["****", "orvo"])

        os.killpg(script.pid, signal.SIGINT)
        self.assertEqual(script.wait(timeout=15), 130)
        drain.join(timeout=5)
        script.stdout.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
