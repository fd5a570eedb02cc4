#!/usr/bin/python3
"""A code at a reader of the simulated board, end to end: the real daemons
of one module, boardsim, an operator's curl, a WebSocket client and sqlite3
on the module's SQL file."""

import asyncio
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import orvo_test as ot  # noqa: E402
import controller_fixture as cf  # noqa: E402
import ws_client  # noqa: E402

M = cf.MODULE_ID
STREET, LOBBY, PASSAGE = 1002, 1001, 2001
BADGE_READER, KEYPAD, HTTP_READER = 4001, 4002, 4003
USER, BADGE, UNKNOWN = 6001, "0012345678", "0099999999"
OUTPUT_1 = "ff0009050201"  # output command, output 1


class CodeAtTheDoor(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = ot.WorkDir()
        cls.c = cf.Controller(cls.work, board_doors=["1:lock=1,opened=1,closed=2,travel_ms=100,hold_ms=300"])
        cls.board = cls.c.board
        cls.c.start()
        cls.c.login()
        site = [
            ("INSERT INTO zone (id, name) VALUES (?1, 'Street'), (?2, 'Lobby')", "int64:%d" % STREET,
             "int64:%d" % LOBBY),
            ("INSERT INTO passage (id, name, zone_1, zone_2, direction, type, out_pulse_moduleid, out_pulse_io, "
             "out_pulse_time, in_opened_moduleid, in_opened_io, in_closed_moduleid, in_closed_io) "
             "VALUES (?1, 'Main entrance', ?2, ?3, 3, 1, ?4, 1, 200, ?4, 1, ?4, 2)", "int64:%d" % PASSAGE,
             "int64:%d" % STREET, "int64:%d" % LOBBY, "text:" + M),
            ("INSERT INTO reader (id, name, moduleid, passage, zone, type, connection, port, address) VALUES "
             "(?1, 'Badge reader', ?4, ?5, ?6, 4, 5, 1, ''), (?2, 'Keypad', ?4, ?5, ?6, 5, 7, 1, ''), "
             "(?3, 'Phone reader', ?4, ?5, ?6, 13, 8, 1, '127.0.0.1')",
             "int64:%d" % BADGE_READER, "int64:%d" % KEYPAD, "int64:%d" % HTTP_READER, "text:" + M,
             "int64:%d" % PASSAGE, "int64:%d" % STREET),
            ("INSERT INTO grp (id, name) VALUES (5001, 'Staff')",),
            ("INSERT INTO grp_zone (grp, zone) VALUES (5001, ?1), (5001, ?2)", "int64:%d" % LOBBY,
             "int64:%d" % STREET),
            ("INSERT INTO user (id, title, firstname, lastname, pin, cur_position, temp_start, temp_stop) "
             "VALUES (?1, 0, 'Dana', 'Demo', '1234', ?2, 0, 0)", "int64:%d" % USER, "int64:%d" % STREET),
            ("INSERT INTO grp_user (grp, user) VALUES (5001, ?1)", "int64:%d" % USER),
            ("INSERT INTO badge (id, code, type, active, user) VALUES (7001, ?1, 0, 1, ?2)", "text:" + BADGE,
             "int64:%d" % USER),
        ]
        cls.c.module.tx(*site)
        # The reader rows started their drivers through their database events.
        cls.c.daemon.wait_for_line(r"Initializing reader Phone reader on this module$", timeout=10)

    @classmethod
    def tearDownClass(cls):
        cls.c.finish()
        cls.work.cleanup()

    def setUp(self):
        self.board.ctl("frames", "--clear")
        self.put_user_in(STREET)

    def put_user_in(self, zone):
        result = self.c.module.mdbpctl("stmt", "UPDATE user SET cur_position = ?1 WHERE id = ?2", "int64:%d" % zone,
                                       "int64:%d" % USER)
        self.assertEqual(result.returncode, 0, result.stderr)

    def position(self):
        out = subprocess.run(["sqlite3", self.c.module.sql_path, "SELECT cur_position FROM user WHERE id = %d" % USER],
                             capture_output=True, text=True, timeout=10)
        return int(out.stdout.strip())

    def frames(self):
        return self.board.ctl("frames")["frames"]

    def log_types(self):
        answer = self.c.ok("POST", "/apiv1/log/page", {
            "start": 0, "stop": int(time.time()) + 60, "levels": [], "origins": [1], "types": [],
            "page_number": 1, "items_per_page": 50, "sort_rules": [{"column": "time", "sort_order": 1}],
            "searchstring": ""})
        return [(e["type"], e["data"]) for e in answer["data"]]

    def granted(self, present):
        """Presents a code and follows it to the open door and the pushes."""
        async def body():
            async with self.c.ws() as ws:
                await self.c.ws_ready(ws)
                present()
                user = log = None
                deadline = time.monotonic() + 10
                while user is None or log is None:
                    _, _, topic, pushed = await ws_client.receive(ws, deadline - time.monotonic())
                    if topic == "/v1/user" and pushed.get("id") == str(USER):
                        user = pushed
                    elif topic == "/v1/log" and pushed["type"] == 1:
                        log = pushed
                return user, log
        user, log = asyncio.run(body())
        self.board.ctl("wait-frame", OUTPUT_1, 3000, "--since", 0)
        self.assertEqual(user["cur_position"], str(LOBBY))
        self.assertEqual(self.position(), LOBBY)
        return log["data"]

    def feedback_then_output(self, feedback):
        frames = self.frames()
        said = [f for f in frames if f["hex"] == feedback.encode().hex()]
        opened = [f for f in frames if f["hex"].startswith(OUTPUT_1)]
        self.assertEqual((len(said), len(opened)), (1, 1), frames)
        # The simulator stamps what it finds on its lines after one wait with
        # one time: equal times came in together, a later door came later.
        self.assertLessEqual(said[0]["time_ns"], opened[0]["time_ns"])

    def test_a_badge_of_staff_opens_the_door_and_is_logged(self):
        data = self.granted(lambda: self.board.ctl("badge", 1, BADGE))
        self.feedback_then_output("P1:AA\n")
        self.assertEqual(data["code"], {"badge": BADGE, "pin": ""})
        self.assertEqual((data["from"], data["to"]), ({"name": "Street"}, {"name": "Lobby"}))
        self.assertIn((1, data), self.log_types())
        self.board.ctl("wait-door", 1, "closed", 5000)

    def test_an_unknown_badge_is_refused_and_logged(self):
        self.board.ctl("badge", 1, UNKNOWN)
        self.board.ctl("wait-frame", b"P1:AD\n".hex(), 3000, "--since", 0)
        time.sleep(0.5)
        self.assertEqual([f for f in self.frames() if f["hex"].startswith(OUTPUT_1)], [])
        self.assertEqual(self.position(), STREET)
        self.assertTrue(ot.wait_until(lambda: any(t == 4 and d["code"] == UNKNOWN for t, d in self.log_types()), 5))

    def test_a_pin_at_the_keypad_opens_the_door_and_the_pin_stays_out_of_the_log(self):
        data = self.granted(lambda: self.board.ctl("keys", 1, "1234E"))
        self.feedback_then_output("K1:AA\n")
        self.assertEqual(data["code"], {"badge": "", "pin": ""})

    def test_a_user_qr_code_at_the_http_reader_opens_the_door(self):
        qr = self.c.ok("GET", "/apiv1/user/%d" % USER)["qr"]
        self.assertTrue(qr.startswith("ACSQR"), qr)
        data = self.granted(lambda: self.c.ok("POST", "/apiv1/reader/scan",
                                              {"id": str(HTTP_READER), "type": 1, "code": qr}))
        self.assertEqual(data["user"], {"title": 0, "firstname": "Dana", "lastname": "Demo"})
        # Without a token the route takes codes from the reader's own address
        # only; this one is loopback, so it passes.
        self.put_user_in(STREET)
        self.board.ctl("frames", "--clear")
        saved, self.c.cookie = self.c.cookie, None
        try:
            status, _ = self.c.curl("POST", "/apiv1/reader/scan", {"id": str(BADGE_READER), "type": 1, "code": BADGE})
            self.assertEqual(status, 401)
            status, _ = self.c.curl("POST", "/apiv1/reader/scan", {"id": str(HTTP_READER), "type": 1, "code": qr})
            self.assertEqual(status, 200)
        finally:
            self.c.cookie = saved
        self.board.ctl("wait-frame", OUTPUT_1, 3000, "--since", 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
