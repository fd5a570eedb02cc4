#!/usr/bin/python3
"""The front panel in real time on the simulated board: the LED frames the
controller sends as boardsim records them (with their times), and a button
held on the simulator entering set-up mode. The board's machine commands go
to the fixture's recording stand-ins."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import orvo_test as ot  # noqa: E402
import controller_fixture as cf  # noqa: E402


def led_timeline(board, led):
    """(time in ms, on) of every LED frame for the LED, oldest first."""
    frames = [f for f in board.ctl("frames")["frames"] if f.get("kind") == "led" and f.get("led") == led]
    return [(f["time_ns"] / 1e6, f["on"]) for f in frames]


class FrontPanel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.c = cf.started_controller(cls, log_level="INFO")
        cls.c.login()
        cls.board = cls.c.board

    def test_leds_follow_their_modes(self):
        self.board.ctl("frames", "--clear")
        time.sleep(3)
        # LED 1 (no remote-access tunnel) blinks in mode 3: on and off in
        # turns, one frame every 200 ms.
        remote = led_timeline(self.board, 1)
        self.assertGreaterEqual(len(remote), 10, remote)
        states = [on for _, on in remote]
        self.assertTrue(all(a != b for a, b in zip(states, states[1:])), states)
        gaps = sorted(b[0] - a[0] for a, b in zip(remote, remote[1:]))
        median = gaps[len(gaps) // 2]
        self.assertTrue(150 <= median <= 300, "median gap %.0f ms" % median)

    def test_holding_b_enters_set_up_mode_and_led_2_flashes_twice(self):
        # Wired only, the WAN not DHCP (the stand-in uci says nothing): set-up
        # mode 2, LED 2 in mode 5, two short flashes every 12 ticks.
        self.board.ctl("button", "B", "hold", 3300, timeout=20)
        self.c.daemon.wait_for_line(r"\[HAL_ORVHW002\] Entered in setup mode 2$", timeout=10)
        self.board.ctl("frames", "--clear")
        time.sleep(5.2)
        pattern = "".join("1" if on else "0" for _, on in led_timeline(self.board, 2))
        self.assertGreaterEqual(len(pattern), 20, pattern)
        # Somewhere in the run: one whole period, starting at its first flash.
        self.assertIn("101000000000101", pattern)
        self.assertNotIn("11", pattern)
        state = self.c.ok("GET", "/apiv1/hal/frontpanel")
        self.assertEqual(state["setup_mode"], 2)
        self.assertEqual(state["last_action"], "setup mode entered")


if __name__ == "__main__":
    unittest.main(verbosity=2)
