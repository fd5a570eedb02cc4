#!/usr/bin/python3
"""The field bus end to end: the real daemons of one module, boardsim with a
simulated remote I/O module and a card reader on its CAN bus, an operator's
curl and a subscriber on the module's broker."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import orvo_test as ot  # noqa: E402
import controller_fixture as cf  # noqa: E402

M = cf.MODULE_ID
SERIAL = 0x00A1B2
RELAY_1 = (SERIAL << 4) | 1
RELAY_2 = (SERIAL << 4) | 2
STREET, LOBBY, PASSAGE = 1002, 1001, 2001
BUS_READER, REM_READER = 4001, 4002
USER = 6001
BUS_ADDRESS = "0C0D0E"


class FieldBus(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = ot.WorkDir()
        cls.c = cf.Controller(cls.work)
        cls.board = cls.c.board
        cls.c.start()
        cls.c.login()
        site = [
            ("INSERT INTO zone (id, name) VALUES (?1, 'Street'), (?2, 'Lobby')", "int64:%d" % STREET,
             "int64:%d" % LOBBY),
            ("INSERT INTO passage (id, name, zone_1, zone_2, direction, type, out_pulse_moduleid, out_pulse_io, "
             "out_pulse_time) VALUES (?1, 'Yard gate', ?2, ?3, 3, 1, ?4, ?5, 300)", "int64:%d" % PASSAGE,
             "int64:%d" % STREET, "int64:%d" % LOBBY, "text:" + M, "int:%d" % RELAY_1),
            ("INSERT INTO grp (id, name) VALUES (5001, 'Staff')",),
            ("INSERT INTO grp_zone (grp, zone) VALUES (5001, ?1), (5001, ?2)", "int64:%d" % LOBBY,
             "int64:%d" % STREET),
            ("INSERT INTO user (id, title, firstname, lastname, pin, cur_position, temp_start, temp_stop) "
             "VALUES (?1, 0, 'Dana', 'Demo', '1234', ?2, 0, 0)", "int64:%d" % USER, "int64:%d" % STREET),
            ("INSERT INTO grp_user (grp, user) VALUES (5001, ?1)", "int64:%d" % USER),
            ("INSERT INTO badge (id, code, type, active, user) VALUES (7001, '12345678', 0, 1, ?1), "
             "(7002, 'ABCDEF12', 0, 1, ?1)", "int64:%d" % USER),
        ]
        cls.c.module.tx(*site)

    @classmethod
    def tearDownClass(cls):
        cls.c.finish()
        cls.work.cleanup()

    def put_user_in(self, zone):
        result = self.c.module.mdbpctl("stmt", "UPDATE user SET cur_position = ?1 WHERE id = ?2", "int64:%d" % zone,
                                       "int64:%d" % USER)
        self.assertEqual(result.returncode, 0, result.stderr)

    def rems(self):
        return {r["serial"]: r for r in self.c.ok("GET", "/apiv1/rem/all")}

    def rem_event_types(self):
        answer = self.c.ok("POST", "/apiv1/log/page", {
            "start": 0, "stop": int(time.time()) + 60, "levels": [], "origins": [2], "types": [5],
            "page_number": 1, "items_per_page": 50, "sort_rules": [{"column": "time", "sort_order": 1}],
            "searchstring": ""})
        return [e["data"].get("evt") for e in answer["data"] if e["data"].get("serial") == "%06X" % SERIAL]

    def bring_rem_online(self):
        if self.rems().get("%06X" % SERIAL, {}).get("online"):
            return
        status, answer = self.c.curl("POST", "/apiv1/rem/create", {
            "name": "Yard REM", "moduleid": M, "port": 1, "type": 1, "serial": "%06X" % SERIAL})
        self.assertEqual(status, 200, answer)
        self.c.daemon.wait_for_line(r"Initialized REM 'Yard REM' \(00A1B2\) on this module$", timeout=10)
        self.board.ctl("rem-add", "%06X" % SERIAL, 300)
        self.assertTrue(ot.wait_until(lambda: self.rems()["%06X" % SERIAL]["online"], 10), self.rems())

    def test_1_a_rem_comes_online_with_one_event(self):
        self.bring_rem_online()
        rem = self.rems()["%06X" % SERIAL]
        self.assertEqual((rem["name"], rem["moduleid"], rem["online"]), ("Yard REM", M, True))
        self.assertTrue(ot.wait_until(lambda: self.rem_event_types() == [7], 5), self.rem_event_types())
        # Inputs reported by the REM are mirrored.
        self.board.ctl("rem-input", "%06X" % SERIAL, 2, "on")
        self.assertTrue(ot.wait_until(lambda: self.rems()["%06X" % SERIAL]["in2"], 5))
        time.sleep(1)
        self.assertEqual(self.rem_event_types(), [7], "heartbeats after the first add no event")

    def test_2_a_badge_at_a_bus_reader_opens_a_gate_on_a_rem_relay(self):
        self.bring_rem_online()
        self.put_user_in(STREET)
        self.c.module.tx(
            ("INSERT OR REPLACE INTO reader (id, name, moduleid, passage, zone, type, connection, port, address) "
             "VALUES (?1, 'Bus reader', ?2, ?3, ?4, 10, 6, 1, ?5)", "int64:%d" % BUS_READER, "text:" + M,
             "int64:%d" % PASSAGE, "int64:%d" % STREET, "text:" + BUS_ADDRESS))
        self.c.daemon.wait_for_line(r"Initializing reader Bus reader on this module$", timeout=10)
        # The reader got its address on the bus.
        self.assertTrue(ot.wait_until(
            lambda: "070e0d0c0e0d0c00" in self.board.state()["bus"]["link_commands"], 5))
        done = self.c.mqtt_sub("/orvo/olep/rsp/passagecmd", 1, timeout=10)
        self.board.ctl("bus-badge", BUS_ADDRESS, "12345678")
        reader = self.board.ctl("wait-reader-status", BUS_ADDRESS, 1, 5000)
        self.assertEqual(reader["statuses"], ["granted"])
        self.board.ctl("wait-rem-relay", "%06X" % SERIAL, 1, "on", 5000)
        # The REM's report of the pulse is the passage's feedback.
        self.assertEqual(done.result(), [("/orvo/olep/rsp/passagecmd", {"p": str(PASSAGE), "a": 1})])
        rem = self.board.ctl("wait-rem-relay", "%06X" % SERIAL, 1, "off", 5000)
        self.assertIn({"id": 1, "data": "0103" + "%08x" % 300}, rem["commands"])
        self.assertTrue(ot.wait_until(lambda: self.c.ok("GET", "/apiv1/user/%d" % USER)["cur_position"]
                                      == str(LOBBY), 5))

        # An unknown badge is refused at the reader and switches nothing.
        self.board.ctl("bus-badge", BUS_ADDRESS, "99999999")
        reader = self.board.ctl("wait-reader-status", BUS_ADDRESS, 2, 5000)
        self.assertEqual(reader["statuses"], ["granted", "denied"])

    def test_3_a_badge_at_a_reader_of_the_rem(self):
        self.bring_rem_online()
        self.put_user_in(STREET)
        self.c.module.tx(
            ("INSERT OR REPLACE INTO reader (id, name, moduleid, passage, zone, type, connection, port, address) "
             "VALUES (?1, 'REM reader', ?2, ?3, ?4, 4, 5, ?5, '')", "int64:%d" % REM_READER, "text:" + M,
             "int64:%d" % PASSAGE, "int64:%d" % STREET, "int:%d" % ((SERIAL << 4) | 1)))
        self.c.daemon.wait_for_line(r"Initializing reader REM reader on this module$", timeout=10)
        self.board.ctl("rem-badge", "%06X" % SERIAL, 1, "ABCDEF12")
        self.assertTrue(ot.wait_until(
            lambda: self.board.state()["bus"]["rems"]["%06X" % SERIAL]["feedback"], 5))
        feedback = self.board.state()["bus"]["rems"]["%06X" % SERIAL]["feedback"]
        self.assertEqual(feedback[-1], {"kind": 1, "reader": 1, "granted": True})

    def test_4_rem_routes_refuse_what_cannot_be_done(self):
        self.bring_rem_online()
        status, answer = self.c.curl("POST", "/apiv1/rem/create", {
            "name": "Too big", "moduleid": M, "port": 1, "type": 1, "serial": "1000000"})
        self.assertEqual(answer["err"], 20, answer)
        status, answer = self.c.curl("POST", "/apiv1/rem/create", {
            "name": "Twin", "moduleid": M, "port": 1, "type": 1, "serial": "%06X" % SERIAL})
        self.assertEqual(answer["err"], 110, answer)
        # An output on a REM that is not there is not reported as switched.
        status, answer = self.c.curl("PUT", "/apiv1/io/output/state", [{"id": M, "io": (0xDEAD << 4) | 1,
                                                                        "state": True}])
        self.assertNotEqual(status, 200, answer)
        self.assertEqual(answer["err"], 50, answer)
        # One that is there is switched.
        self.c.ok("PUT", "/apiv1/io/output/state", [{"id": M, "io": RELAY_2, "state": True}])
        self.board.ctl("wait-rem-relay", "%06X" % SERIAL, 2, "on", 5000)
        self.c.ok("PUT", "/apiv1/io/output/state", [{"id": M, "io": RELAY_2, "state": False}])
        self.board.ctl("wait-rem-relay", "%06X" % SERIAL, 2, "off", 5000)
        # The field-bus routes put their frames on the bus.
        self.c.ok("GET", "/apiv1/protocol/discovery")
        self.assertTrue(ot.wait_until(
            lambda: "0500000000000000" in self.board.state()["bus"]["link_commands"], 5))
        status, answer = self.c.curl("PUT", "/apiv1/protocol/rem/relay/1", {"device_serial": SERIAL, "relay": 2})
        self.assertEqual(answer["err"], 20, answer)
        self.c.ok("PUT", "/apiv1/protocol/rem/relay/1", {"device_serial": SERIAL, "relay": 2, "cmd": 1, "time": 0})
        self.board.ctl("wait-rem-relay", "%06X" % SERIAL, 2, "on", 5000)


if __name__ == "__main__":
    unittest.main(verbosity=2)
