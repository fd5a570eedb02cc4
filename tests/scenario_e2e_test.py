#!/usr/bin/python3
"""Scenarios end to end: the real daemons of one module on the simulated
board, scenarios made with the operator's curl, the board's inputs and
readers as triggers, and tools/fake-cloud (with a test CA) as the cloud
platform that the message command posts to."""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import orvo_test as ot  # noqa: E402
import controller_fixture as cf  # noqa: E402
from fake_cloud import FakeCloud  # noqa: E402

M = cf.MODULE_ID
STREET, LOBBY, DOOR, GATE = 1002, 1001, 2001, 2002
BADGE_READER, STAFF, OTHERS = 4001, 5001, 5002
USER, BADGE = 6001, "0012345678"
EXIT_BUTTON_INPUT = 3
GATE_OUTPUT = 2
WAIT_MS = 5000
FEEDBACK_GRANTED, FEEDBACK_REFUSED = b"P1:AA\n".hex(), b"P1:AD\n".hex()
DOOR_OUTPUT = "ff0009050201"  # output command, output 1
SECOND_NS = 1_000_000_000


def command(action, str_param="", int_param=0, passage_action=0, **extra):
    return dict({"action": action, "int_param": int_param, "str_param": str_param, "io_connection_action": 0,
                 "passage_action": passage_action}, **extra)


def condition(parameter_type, comparator, value, parameter_id="0", invert=False, next_logic=0):
    return {"invert": invert, "parameter": {"type": parameter_type, "id": parameter_id, "id2": "0", "value": 0},
            "comparator": comparator, "next_logic": next_logic, "value": value}


def scenario(name, kind, source, trigger_id, rules):
    return {"name": name, "type": kind, "trigger": {"id": str(trigger_id), "source": source}, "schedules": [],
            "rules": rules}


WAIT_THEN_OPEN_GATE = [{"conditions": [], "commands": [command(3, int_param=WAIT_MS),
                                                         command(1, str(GATE), passage_action=1)]}]


class Scenarios(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = ot.WorkDir()
        cls.addClassCleanup(cls.work.cleanup)
        cls.cloud = FakeCloud(cls.work.file("cloud"))
        cls.addClassCleanup(cls.cloud.stop)
        cls.c = cf.Controller(cls.work, board_doors=["1:lock=1,opened=1,closed=2,travel_ms=100,hold_ms=300"],
                              config={"cloud_platform_host": cls.cloud.address,
                                      "cloud_platform_ca_file": cls.cloud.ca})
        cls.addClassCleanup(cls.c.finish)
        cls.board = cls.c.board
        cls.c.start()
        cls.c.login()
        cls.c.module.tx(
            ("INSERT INTO zone (id, name) VALUES (?1, 'Street'), (?2, 'Lobby')", "int64:%d" % STREET,
             "int64:%d" % LOBBY),
            ("INSERT INTO passage (id, name, zone_1, zone_2, direction, type, out_pulse_moduleid, out_pulse_io, "
             "out_pulse_time, in_opened_moduleid, in_opened_io, in_closed_moduleid, in_closed_io) "
             "VALUES (?1, 'Main entrance', ?2, ?3, 3, 1, ?4, 1, 200, ?4, 1, ?4, 2)", "int64:%d" % DOOR,
             "int64:%d" % STREET, "int64:%d" % LOBBY, "text:" + M),
            # A gate without inputs, driven by the scenarios only.
            ("INSERT INTO passage (id, name, zone_1, zone_2, direction, type, out_pulse_moduleid, out_pulse_io, "
             "out_pulse_time) VALUES (?1, 'Side gate', ?2, ?3, 3, 1, ?4, ?5, 300)", "int64:%d" % GATE,
             "int64:%d" % STREET, "int64:%d" % LOBBY, "text:" + M, "int:%d" % GATE_OUTPUT),
            ("INSERT INTO reader (id, name, moduleid, passage, zone, type, connection, port, address) VALUES "
             "(?1, 'Badge reader', ?2, ?3, ?4, 4, 5, 1, '')", "int64:%d" % BADGE_READER, "text:" + M,
             "int64:%d" % DOOR, "int64:%d" % STREET),
            ("INSERT INTO grp (id, name) VALUES (?1, 'Staff'), (?2, 'Others')", "int64:%d" % STAFF,
             "int64:%d" % OTHERS),
            ("INSERT INTO grp_zone (grp, zone) VALUES (?1, ?2), (?1, ?3)", "int64:%d" % STAFF, "int64:%d" % LOBBY,
             "int64:%d" % STREET),
            ("INSERT INTO user (id, title, firstname, lastname, pin, cur_position, temp_start, temp_stop) "
             "VALUES (?1, 0, 'Dana', 'Demo', '1234', ?2, 0, 0)", "int64:%d" % USER, "int64:%d" % STREET),
            ("INSERT INTO grp_user (grp, user) VALUES (?1, ?2)", "int64:%d" % STAFF, "int64:%d" % USER),
            ("INSERT INTO badge (id, code, type, active, user) VALUES (7001, ?1, 0, 1, ?2)", "text:" + BADGE,
             "int64:%d" % USER))
        cls.c.daemon.wait_for_line(r"Initializing reader Badge reader on this module$", timeout=10)
        cls.exit_button = cls.c.ok("POST", "/apiv1/io_connection/create", {
            "moduleid": M, "io": EXIT_BUTTON_INPUT, "pulse_time": 0, "type": 2, "name": "Exit button",
            "schedule": "0", "schedule_action": 1, "display_on_control_page": False})

    def setUp(self):
        self.board.ctl("frames", "--clear")
        self.c.module.mdbpctl("stmt", "UPDATE user SET cur_position = ?1 WHERE id = ?2", "int64:%d" % STREET,
                              "int64:%d" % USER).check_returncode()
        # The door's pulse from an earlier case has ended.
        self.board.ctl("wait-door", 1, "closed", 5000)

    def create(self, body):
        created = self.c.ok("POST", "/apiv1/scenario/create", body)
        self.addCleanup(self.c.ok, "DELETE", "/apiv1/scenario/delete", {"id": created["id"]})
        return created

    def frames(self, prefix):
        return [f for f in self.board.ctl("frames")["frames"] if f["hex"].startswith(prefix)]

    def log_entries(self, origin, entry_type):
        answer = self.c.ok("POST", "/apiv1/log/page", {
            "start": 0, "stop": int(time.time()) + 60, "levels": [], "origins": [origin], "types": [entry_type],
            "page_number": 1, "items_per_page": 50, "sort_rules": [{"column": "time", "sort_order": 1}],
            "searchstring": ""})
        return [e["data"] for e in answer["data"]]

    def gate_opened_ns(self):
        """When the gate's output went on; it has to be the scenario's only
        command, WAIT_MS after its trigger, so allow for the wait and more."""
        return self.board.ctl("wait-output", GATE_OUTPUT, "on", WAIT_MS + 4000, timeout=WAIT_MS / 1000 + 10)["time_ns"]

    def test_an_input_fires_a_scenario_that_waits_then_opens_the_gate(self):
        self.create(scenario("Exit button opens the gate", 1, 8, self.exit_button["id"], WAIT_THEN_OPEN_GATE))
        self.addCleanup(self.board.ctl, "input", EXIT_BUTTON_INPUT, "off")
        self.board.ctl("input", EXIT_BUTTON_INPUT, "on")
        pressed = self.board.ctl("sent")["sent"][-1]["time_ns"]
        self.c.daemon.wait_for_line(r"Scenario 'Exit button opens the gate' was triggered$", timeout=5)
        # Nothing moved while the run waits.
        time.sleep(WAIT_MS / 1000 - 1.5)
        self.assertFalse(self.board.state()["outputs"][GATE_OUTPUT - 1])
        opened = self.gate_opened_ns()
        self.assertGreaterEqual(opened - pressed, WAIT_MS * 1_000_000)
        self.assertLess(opened - pressed, (WAIT_MS + 3000) * 1_000_000)

    def test_the_reader_answers_at_once_while_the_granted_scenario_waits(self):
        self.create(scenario("Granted opens the gate too", 1, 3, USER, WAIT_THEN_OPEN_GATE))
        self.board.ctl("badge", 1, BADGE)
        presented = self.board.ctl("sent")["sent"][-1]["time_ns"]
        feedback = self.board.ctl("wait-frame", FEEDBACK_GRANTED, 3000, "--since", 0)["time_ns"]
        door = self.board.ctl("wait-frame", DOOR_OUTPUT, 3000, "--since", 0)["time_ns"]
        # The decision's own answer and door are not held back by the run.
        self.assertLess(feedback - presented, SECOND_NS)
        self.assertLess(door - presented, SECOND_NS)
        opened = self.gate_opened_ns()
        self.assertGreaterEqual(opened - feedback, WAIT_MS * 1_000_000)

    def test_a_veto_scenario_refuses_the_badge_only_when_its_rule_holds(self):
        # Parameter 8 is the first group the decision put on the stack.
        cases = [("Staff veto", STAFF, True), ("Others veto", OTHERS, False)]
        for name, group, refused in cases:
            with self.subTest(name):
                self.board.ctl("frames", "--clear")
                self.c.module.mdbpctl("stmt", "UPDATE user SET cur_position = ?1 WHERE id = ?2",
                                      "int64:%d" % STREET, "int64:%d" % USER).check_returncode()
                self.board.ctl("wait-door", 1, "closed", 5000)
                # The board swallows the same badge read again within 1.5 s.
                time.sleep(1.6)
                before = len(self.log_entries(1, 2))
                created = self.c.ok("POST", "/apiv1/scenario/create", scenario(
                    name, 2, 2, BADGE_READER, [{"conditions": [condition(8, 1, str(group))], "commands": []}]))
                try:
                    self.board.ctl("badge", 1, BADGE)
                    self.board.ctl("wait-frame", FEEDBACK_REFUSED if refused else FEEDBACK_GRANTED, 3000,
                                   "--since", 0)
                    if refused:
                        self.assertTrue(ot.wait_until(lambda: len(self.log_entries(1, 2)) > before, 5))
                        entry = self.log_entries(1, 2)[-1]
                        self.assertEqual(entry["reason"], 2, entry)
                        self.assertEqual(entry["code"]["badge"], BADGE)
                        time.sleep(0.5)
                        self.assertEqual(self.frames(DOOR_OUTPUT), [])
                    else:
                        self.board.ctl("wait-frame", DOOR_OUTPUT, 3000, "--since", 0)
                        self.assertEqual(len(self.log_entries(1, 2)), before)
                finally:
                    self.c.ok("DELETE", "/apiv1/scenario/delete", {"id": created["id"]})

    def message_requests(self, count):
        assert ot.wait_until(lambda: len(self.cloud.requests()) >= count, 15), self.cloud.requests()
        return self.cloud.requests()

    def test_message_commands_reach_the_cloud_with_the_exact_bodies(self):
        self.cloud.control("DELETE", "requests")
        text = 'Side gate "B" forced \u2014 50% / caf\u00e9'
        kinds = [(1, "ops@example.com", {"subject": "Orvo PX301", "plain": text, "html": text}),
                 (2, "+4912345678", {"message": text}),
                 (3, "+4987654321", {"message": text}),
                 (4, "operators", {"title": "Orvo PX301", "message": text})]
        commands = [command(2, text, message_type=kind, message_destination=destination, uid="0", value=0)
                    for kind, destination, _ in kinds]
        created = self.create(scenario("Tell the operators", 1, 26, 1, [{"conditions": [], "commands": commands}]))
        self.assertEqual(self.c.ok("POST", "/apiv1/scenario/run", {"id": created["id"]}), {"result": True})
        got = self.message_requests(len(kinds))
        self.assertEqual(len(got), len(kinds), got)
        for (kind, destination, fields), request in zip(kinds, got):
            with self.subTest(kind=kind):
                self.assertEqual((request["method"], request["path"]), ("POST", "/devapi/messages"))
                self.assertEqual(request["headers"]["user-agent"], "kvr-device/1.0 KVR-nb-api/1.0")
                self.assertEqual(request["sni"], "localhost")
                message = dict({"type": kind, "destination": destination}, **fields)
                expected = {"type_id": "orvhw002", "device_id": cf.DEVICE_ID, "device_key": "key",
                            "messages": [message]}
                self.assertEqual(request["json"], expected)
                # Compact, in this key order, the text's bytes as sent.
                self.assertEqual(request["body"], json.dumps(expected, separators=(",", ":"), ensure_ascii=False))

    def test_a_refused_message_is_logged_with_the_platform_status(self):
        self.cloud.control("DELETE", "requests")
        self.cloud.control("POST", "rules", {"rules": [{"path": "/devapi/messages", "status": 503, "times": 1}],
                                             "replace": True})
        self.addCleanup(self.cloud.control, "DELETE", "rules")
        created = self.create(scenario("Message refused", 1, 26, 1, [{"conditions": [], "commands": [
            command(2, "first", message_type=2, message_destination="+491", uid="0", value=0),
            command(2, "second", message_type=2, message_destination="+492", uid="0", value=0)]}]))
        self.c.ok("POST", "/apiv1/scenario/run", {"id": created["id"]})
        self.c.daemon.wait_for_line(r"\[SCENARIO\] Could not send the message \(5\): Nimbra platform returned 503$",
                                    timeout=15)
        # The refusal ends only its own command: the next one still goes out.
        got = self.message_requests(2)
        self.assertEqual([(r["status"], r["json"]["messages"][0]["message"]) for r in got],
                         [(503, "first"), (200, "second")])


if __name__ == "__main__":
    unittest.main(verbosity=2)
