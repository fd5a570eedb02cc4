#!/usr/bin/python3
"""Badges at about 200 a second at a reader of the simulated board while a
daemon of the module is killed (-9) and started again a second later: every
badge still gets its reader feedback and its event-log entry. The real
daemons of one module, boardsim's control socket, sqlite3 on the module's
log file as the judge of what was logged."""

import json
import os
import re
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import orvo_test as ot  # noqa: E402
import controller_fixture as cf  # noqa: E402
import distridb_fixture as df  # noqa: E402

M = cf.MODULE_ID
STREET, LOBBY, PASSAGE, READER, GROUP = 1002, 1001, 2001, 4001, 5001
RATE = 200          # badges per second
BADGES = 1200       # per run: six seconds of load
KILL_AT = 1.5       # seconds into the load
DOWN_FOR = 1.0      # seconds between the kill and the restart
SETTLE = 30         # seconds for the last feedback and entries to arrive
GRANTED, DENIED = b"P1:AA\n".hex(), b"P1:AD\n".hex()


class Control:
    """boardsim's control socket, one JSON line each way."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect(path)
        self.reader = self.sock.makefile("rb")

    def __call__(self, cmd, *args):
        self.sock.sendall(json.dumps({"cmd": cmd, "args": [str(a) for a in args]}).encode() + b"\n")
        answer = json.loads(self.reader.readline())
        if "error" in answer:
            raise RuntimeError("%s: %s" % (cmd, answer["error"]))
        return answer

    def close(self):
        self.sock.close()


def badge(run, i):
    # More than four digits that are not 0: the reader ignores near-empty reads.
    return "%d1234%05d" % (run, i)


class RestartUnderLoad(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Info level, as a site runs it.
        cls.c = cf.started_controller(cls, log_level="INFO")
        users = 2 * BADGES

        def rows(values):
            return ",".join("(%s)" % ",".join(str(v) for v in row) for row in values)

        statements = [
            "INSERT INTO zone (id, name) VALUES (%d, 'Street'), (%d, 'Lobby')" % (STREET, LOBBY),
            "INSERT INTO passage (id, name, zone_1, zone_2, direction, type, out_pulse_moduleid, out_pulse_io, "
            "out_pulse_time) VALUES (%d, 'Main entrance', %d, %d, 3, 1, '%s', 1, 20)" % (PASSAGE, STREET, LOBBY, M),
            "INSERT INTO reader (id, name, moduleid, passage, zone, type, connection, port) "
            "VALUES (%d, 'Badge reader', '%s', %d, %d, 4, 5, 1)" % (READER, M, PASSAGE, STREET),
            "INSERT INTO grp (id, name) VALUES (%d, 'Staff')" % GROUP,
            "INSERT INTO grp_zone (grp, zone) VALUES (%d, %d), (%d, %d)" % (GROUP, STREET, GROUP, LOBBY),
            "INSERT INTO user (id, title, firstname, lastname, pin, cur_position, temp_start, temp_stop) VALUES " +
            rows((100000 + u, 0, "'First%d'" % u, "'Last%d'" % u, "'%06d'" % u, STREET, 0, 0) for u in range(users)),
            "INSERT INTO grp_user (grp, user) VALUES " + rows((GROUP, 100000 + u) for u in range(users)),
            "INSERT INTO badge (id, code, type, active, user) VALUES " +
            rows((200000 + u, "'%s'" % badge(1 + u // BADGES, u % BADGES), 0, 1, 100000 + u) for u in range(users)),
        ]
        cls.c.module.tx(*[(sql,) for sql in statements], timeout=60)
        # The reader row started its driver through its database event.
        cls.c.daemon.wait_for_line(r"Initializing reader Badge reader on this module$", timeout=10)

    def load(self, run, restart):
        """Presents the run's badges at RATE, calling restart() KILL_AT
        seconds in; then waits for every feedback and entry. Returns
        (feedback frames, entries per badge, distinct badges logged)."""
        ctl = Control(os.path.join(self.c.board.root, "boardsim.sock"))
        self.addCleanup(ctl.close)
        ctl("frames", "--clear")
        failure = []

        def restarter():
            time.sleep(KILL_AT)
            try:
                restart()
            except Exception as error:  # noqa: BLE001 - reported by the test
                failure.append(error)
        thread = threading.Thread(target=restarter)
        thread.start()
        started = time.monotonic()
        for i in range(BADGES):
            pause = started + i / RATE - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            ctl("badge", 1, badge(run, i))
        thread.join(timeout=30)
        self.assertFalse(failure, failure)
        self.assertLess(time.monotonic() - started, BADGES / RATE + 3, "the load kept its pace")

        def feedback():
            return [f for f in ctl("frames")["frames"] if f["hex"] in (GRANTED, DENIED)]

        def logged():
            # The daemon writes while this reads: wait for its locks.
            out = ot.run(["/usr/bin/sqlite3", "-cmd", ".timeout 5000", self.c.module.log_path,
                "SELECT COUNT(*), COUNT(DISTINCT b) FROM (SELECT COALESCE(json_extract(data, '$.code.badge'), "
                "json_extract(data, '$.code')) AS b FROM log WHERE origin = 1) WHERE b LIKE '%d1234_____'" % run],
                timeout=df.DEADLINE)
            self.assertEqual(out.returncode, 0, out.stderr)
            return tuple(int(v) for v in out.stdout.split("|"))
        ot.wait_until(lambda: len(feedback()) >= BADGES and logged()[1] >= BADGES, timeout=SETTLE, interval=0.5)
        return feedback(), logged()

    def assert_every_badge_answered_and_logged(self, run, restart):
        frames, (entries, distinct) = self.load(run, restart)
        said = {GRANTED: 0, DENIED: 0}
        for f in frames:
            said[f["hex"]] += 1
        self.assertEqual(len(frames), BADGES, "feedback: %d granted, %d denied of %d badges"
                         % (said[GRANTED], said[DENIED], BADGES))
        self.assertEqual(distinct, BADGES, "event-log entries for %d of %d badges" % (distinct, BADGES))
        self.assertEqual(entries, BADGES, "every badge logged once")
        return said

    def test_1_database_daemon_killed_and_restarted(self):
        module = self.c.module

        def restart():
            module.kill_distridb()
            time.sleep(DOWN_FOR)
            module.start()
        self.assert_every_badge_answered_and_logged(1, restart)
        # The outage was real: an insert failed for want of the daemon (the
        # connection either closed under the call or was not open yet).
        failed = [line for line in self.c.daemon.output
                  if ot.strip_colours(line).partition("[DB] ")[2].startswith(
                      "Error inserting log (10): The connection to the server ")]
        self.assertTrue(failed, "no insert failed while the database daemon was down")

    def test_2_group_messaging_daemon_killed_and_restarted(self):
        grouptalk = self.c.module.grouptalk
        before = len(self.c.daemon.output)

        def restart():
            grouptalk.daemon.proc.kill()
            grouptalk.daemon.proc.wait()
            time.sleep(DOWN_FOR)
            grouptalk.daemon = ot.Daemon([df.gf.DAEMON, grouptalk.path])
            grouptalk.daemon.wait_for_line(r"Started listening on port %d$" % grouptalk.port, timeout=df.DEADLINE)
        said = self.assert_every_badge_answered_and_logged(2, restart)
        # A refusal for want of the broker says so in the daemon's log.
        if said[DENIED]:
            lines = [ot.strip_colours(line) for line in self.c.daemon.output[before:]]
            refused = [line for line in lines if re.search(r"\[(WARN |ERROR)\]", line)]
            self.assertTrue(refused, "denied %d badges without a log line" % said[DENIED])


if __name__ == "__main__":
    unittest.main(verbosity=2)
