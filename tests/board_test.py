#!/usr/bin/python3
"""The controller on the simulated board: the real daemons of one module on
loopback, tools/sim/boardsim in place of the board, an operator with curl,
WebSocket clients and MQTT clients on the module's broker."""

import asyncio
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import orvo_test as ot  # noqa: E402
import controller_fixture as cf  # noqa: E402
import ws_client  # noqa: E402

M = cf.MODULE_ID
NOT_INSTALLED = {"moduleid": "", "io": -1}


def output(io, pulse_time=500, module=M):
    return {"moduleid": module, "io": io, "pulse_time": pulse_time}


def passage(name, pulse=None, open_=None, stop=None, close=None, opened=None, closed=None):
    none_out = dict(NOT_INSTALLED, pulse_time=500)
    return {"name": name, "zone_1": {"id": "0"}, "zone_2": {"id": "0"}, "direction": 3, "type": 1,
            "apb_active": False, "out_pulse": pulse or none_out, "out_open": open_ or none_out,
            "out_stop": stop or none_out, "out_close": close or none_out,
            "in_opened": {"moduleid": M, "io": opened} if opened else NOT_INSTALLED,
            "in_closed": {"moduleid": M, "io": closed} if closed else NOT_INSTALLED,
            "in_obstacle": NOT_INSTALLED, "readers": []}


def io_connection(name, io, kind, module=M, schedule="0", schedule_action=1, pulse_time=0):
    return {"moduleid": module, "io": io, "pulse_time": pulse_time, "type": kind, "name": name,
            "schedule": schedule, "schedule_action": schedule_action, "display_on_control_page": True}


async def collect(ws, topic, until, timeout=15, also=()):
    """Bodies pushed on topic until until(bodies) holds; those on the topics
    of also go into also_seen."""
    bodies = []
    collect.also_seen = []
    deadline = time.monotonic() + timeout
    while not until(bodies):
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("%s: got only %r" % (topic, bodies))
        _, _, got, body = await ws_client.receive(ws, left)
        if got == topic:
            bodies.append(body)
        elif got in also:
            collect.also_seen.append((got, body))
    return bodies


class Stack(unittest.TestCase):
    DOORS = ["1:lock=1,opened=1,closed=2,travel_ms=200,hold_ms=600"]

    @classmethod
    def setUpClass(cls):
        cls.work = ot.WorkDir()
        cls.c = cf.Controller(cls.work, board_doors=cls.DOORS)
        cls.board = cls.c.board
        cls.c.start()
        cls.c.login()
        # The board's inputs as they are now, as its status bitmap tells them.
        cls.board.ctl("status")

    @classmethod
    def tearDownClass(cls):
        cls.c.finish()
        cls.work.cleanup()

    def run_ws(self, body):
        async def main():
            async with self.c.ws() as ws:
                await self.c.ws_ready(ws)
                return await body(ws)
        return asyncio.run(main())

    def act(self, passage_id, action):
        return self.c.curl("POST", "/apiv1/passage/action", {"id": passage_id, "action": action})


class BoardAndEventing(Stack):
    def test_hal_routes_switch_and_read_the_simulated_board(self):
        self.assertEqual(self.c.ok("PUT", "/apiv1/hal/output/2", {"state": True}), {})
        self.board.ctl("wait-output", 2, "on", 3000)
        self.c.ok("PUT", "/apiv1/hal/output/2", {"state": False})
        self.board.ctl("wait-output", 2, "off", 3000)
        self.board.ctl("input", 4, "on")
        self.assertTrue(ot.wait_until(lambda: self.c.ok("GET", "/apiv1/hal/input/4") == {"state": True}, 5))
        self.assertEqual(self.c.curl("PUT", "/apiv1/hal/output/2", {})[1]["err"], 20)
        # The factory fixtures: loopback plugs on the serial ports, the CAN
        # bus looped back by the simulator.
        self.assertEqual(self.c.ok("GET", "/apiv1/hal/test/com"), {"result": True})
        result = self.c.ok("GET", "/apiv1/hal/test/result")
        self.assertEqual((result["serial"], result["can"]), (True, True))
        self.assertEqual(len(result["readers"]), 6)

    def test_an_input_change_reaches_the_broker_and_the_operators(self):
        connection = self.c.ok("POST", "/apiv1/io_connection/create", io_connection("Exit button", 3, 2))

        async def body(ws):
            sub = self.c.mqtt_sub("/orvo/olep/evt/input", 1)
            self.board.ctl("input", 3, "on")
            pushed = await collect(ws, "/v1/io_connection/state", lambda b: b)
            return sub.result(), pushed
        events, pushed = self.run_ws(body)
        self.assertEqual(events, [("/orvo/olep/evt/input", {"m": M, "i": 3, "s": True})])
        self.assertEqual(pushed, [{"id": connection["id"], "state": True}])

    def test_a_broker_copy_of_an_output_command_for_this_module_is_carried_out(self):
        self.c.mqtt_pub("/orvo/olep/cmd/output", {"m": M, "i": 3, "a": 1, "s": True, "t": 0})
        self.board.ctl("wait-output", 3, "on", 3000)
        self.c.mqtt_pub("/orvo/olep/cmd/output", {"m": "ffffffffothermod", "i": 3, "a": 1, "s": False, "t": 0})
        self.c.mqtt_pub("/orvo/olep/cmd/output", {"m": M, "i": 3, "a": 3, "s": True, "t": 0})  # toggle
        self.board.ctl("wait-output", 3, "off", 3000)

    def test_the_passage_opens_and_its_door_walks_back_to_closed(self):
        created = self.c.ok("POST", "/apiv1/passage/create",
                            passage("Main door", pulse=output(1, 300), opened=1, closed=2))

        async def body(ws):
            since = time.monotonic_ns()
            status, _ = self.act(created["id"], 1)
            self.assertEqual(status, 200)
            frame = self.board.ctl("wait-frame", "ff00090502", 3000, "--since", since)
            states = await collect(ws, "/v1/passage/state", lambda b: b and b[-1]["state"] == 2 and
                                   any(s["state"] == 1 for s in b), also=("/v1/passage/action",))
            return frame, states
        frame, states = self.run_ws(body)
        # The owner's report, heard back from the broker: once.
        self.assertEqual(collect.also_seen, [("/v1/passage/action", {"id": created["id"], "action": 1})])
        # Output 1 at level 1 for 300 ms.
        self.assertEqual(frame["hex"], "ff000905020101012c")
        walk = [s["state"] for s in states]
        self.assertEqual(walk[-1], 2)
        self.assertLess(walk.index(1), len(walk) - 1, walk)
        self.assertEqual(self.board.state()["doors"]["1"]["state"], "closed")
        # A pulsed passage cannot be stopped or closed.
        self.assertEqual(self.act(created["id"], 2)[0], 500)
        self.assertEqual(self.act(created["id"], 3)[0], 500)
        # Missing keys and unknown passages are refused.
        self.assertEqual(self.c.curl("POST", "/apiv1/passage/action", {"id": created["id"]})[1]["err"], 20)
        self.assertEqual(self.act("12345", 1)[1]["err"], 21)

    def test_a_toggle_of_a_remote_output_commands_off(self):
        remote = self.c.ok("POST", "/apiv1/io_connection/create",
                           io_connection("Far light", 2, 1, module="ffffffffothermod"))
        sub = self.c.mqtt_sub("/orvo/olep/cmd/io", 1)
        self.c.ok("POST", "/apiv1/io_connection/%s/action" % remote["id"], {"action": 4})
        (topic, command), = sub.result()
        self.assertEqual((command["m"], command["i"], command["o"], command["s"]), ("ffffffffothermod", 2, 3, False))
        self.assertEqual(self.c.curl("POST", "/apiv1/io_connection/12345/action", {"action": 1})[1]["err"], 60)

    def test_a_schedule_switches_an_output_at_its_period_boundary(self):
        start = time.localtime(time.time() + 3)
        stop = time.localtime(time.time() + 3600)

        def moment(t):
            return {"second": t.tm_sec, "minute": t.tm_min, "hour": t.tm_hour, "day_in_week": -1,
                    "day_in_month": t.tm_mday, "week": -1, "month": t.tm_mon - 1, "year": t.tm_year}
        schedule = self.c.ok("POST", "/apiv1/schedule/create", {
            "name": "In three seconds", "enabled": True,
            "periods": [{"repetition": 0, "start": moment(start), "stop": moment(stop), "days": [], "weeks": [],
                         "months": []}]})
        self.c.ok("POST", "/apiv1/io_connection/create",
                  io_connection("Lights", 4, 1, schedule=schedule["id"], schedule_action=2))
        self.assertFalse(self.board.state()["outputs"][3])
        self.board.ctl("wait-output", 4, "on", 8000, timeout=12)


class Activation(Stack):
    DOORS = []

    def test_activation_holds_the_open_output_and_survives_a_restart(self):
        gate = self.c.ok("POST", "/apiv1/passage/create", passage("Gate", open_=output(4, 200)))
        self.assertEqual(self.act(gate["id"], 4)[0], 200)
        self.board.ctl("wait-output", 4, "on", 3000)
        time.sleep(0.5)  # well past the open output's pulse time
        self.assertTrue(self.board.state()["outputs"][3])
        # An open once on an activated passage sends nothing.
        self.board.ctl("frames", "--clear")
        self.assertEqual(self.act(gate["id"], 1)[0], 200)
        time.sleep(0.3)
        self.assertEqual([f for f in self.board.ctl("frames")["frames"] if f["hex"].startswith("ff000905")], [])

        self.board.ctl("frames", "--clear")
        self.c.restart()
        self.c.daemon.wait_for_line(r"Enabled activated passage 'Gate'$", timeout=5)
        # Switched on again: output 4 at level 0 for 1 ms, then on.
        self.assertTrue(ot.wait_until(lambda: any(
            f["hex"] == "ff0009050204000001" for f in self.board.ctl("frames")["frames"]), 3))
        self.assertTrue(self.board.state()["outputs"][3])
        self.assertEqual(self.act(gate["id"], 5)[0], 200)
        self.board.ctl("wait-output", 4, "off", 3000)


if __name__ == "__main__":
    unittest.main(verbosity=2)
