"""Doors coupled with lock outputs and contact inputs, seen from the
driver's side: the output commands it writes and the input changes it gets."""

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simfixture import BOARDSIM, SimTest  # noqa: E402

MS = 1_000_000


def command(output, level, duration_ms):
    return bytes([0xFF, 0x00, 0x09, 0x05, 0x02, output, level, duration_ms >> 8, duration_ms & 0xFF])


def inputs(*changes):
    """The input-change frames for (input, active) pairs."""
    return b"".join(bytes([0xFF, 0x00, 0x11, n, 0xFF if on else 0x00]) for n, on in changes)


class DoorWalk(SimTest):
    OPTIONS = ("--door", "1:lock=1,opened=1,closed=2,travel_ms=150,hold_ms=300",
               "--door", "2:lock=3,closed=4,travel_ms=100,hold_ms=200")

    def door(self, number):
        return self.sim.state()["doors"][str(number)]

    def test_a_pulse_walks_the_door_open_and_back_closed(self):
        state = self.sim.state()
        self.assertEqual(state["inputs"][:4], [False, True, False, True])
        self.assertEqual(state["doors"]["1"]["state"], "closed")
        driver = self.sim.line("ttyS0")
        written = driver.write(command(1, 1, 200))
        self.assertEqual(driver.read(10, timeout=3), inputs((2, False), (1, True)))
        self.assertGreaterEqual(time.monotonic_ns() - written, 150 * MS)
        self.assertEqual(self.sim.ask("state")["inputs"][:2], [True, False])
        self.assertEqual(driver.read(5, timeout=3), inputs((1, False)))
        self.assertGreaterEqual(time.monotonic_ns() - written, 500 * MS)
        self.assertEqual(driver.read(5, timeout=3), inputs((2, True)))
        door = self.sim.ctl("wait-door", 1, "closed", 1000)
        self.assertEqual((door["walks"], self.sim.state()["inputs"][:2]), (1, [False, True]))
        # Nominal steps from the frame: travel, then the lock's end (200 ms)
        # plus the hold, then travel again.
        frame = self.sim.ctl("frames")["frames"][0]
        walk = [(step["state"], (step["time_ns"] - frame["time_ns"]) // MS) for step in door["history"]]
        self.assertEqual(walk, [("opening", 0), ("open", 150), ("closing", 500), ("closed", 650)])
        self.assertEqual(driver.read_for(0.3), b"")

    def test_a_lock_held_on_keeps_the_door_open(self):
        driver = self.sim.line("ttyS0")
        driver.write(command(1, 0, 1))  # steadily on
        self.assertEqual(driver.read(10, timeout=3), inputs((2, False), (1, True)))
        self.assertEqual(driver.read_for(0.6), b"")  # well past the hold time
        self.assertEqual(self.door(1)["state"], "open")
        off = driver.write(command(1, 1, 1))         # steadily off
        self.assertEqual(driver.read(10, timeout=3), inputs((1, False), (2, True)))
        self.assertGreaterEqual(time.monotonic_ns() - off, (300 + 150) * MS)
        closing_frame = self.sim.ctl("frames")["frames"][-1]
        self.assertEqual(self.door(1)["changed_ns"] - closing_frame["time_ns"], (1 + 300 + 150) * MS)

    def test_switching_a_lock_off_does_not_move_a_closed_door(self):
        # Switching off is a 1 ms on-pulse; a lock does not release on that.
        driver = self.sim.line("ttyS0")
        written = driver.write(command(1, 1, 1))
        self.sim.ctl("wait-frame", command(1, 1, 1).hex(), 2000, "--since", written)
        self.assertEqual(driver.read_for(0.4), b"")
        self.assertEqual((self.door(1)["state"], self.door(1)["walks"]), ("closed", 0))

    def test_a_door_with_only_a_closed_contact(self):
        driver = self.sim.line("ttyS0")
        self.assertTrue(self.sim.state()["inputs"][3])
        driver.write(command(3, 1, 50))
        self.assertEqual(driver.read(5, timeout=3), inputs((4, False)))
        self.assertEqual(driver.read(5, timeout=3), inputs((4, True)))
        self.assertEqual(self.door(2)["state"], "closed")
        self.assertEqual(self.door(1)["walks"], 0)

    def test_a_forced_door_stays_open_until_forced_shut(self):
        driver = self.sim.line("ttyS0")
        self.assertEqual(self.sim.ctl("door", 1, "open")["forced"], True)
        self.assertEqual(driver.read(10, timeout=3), inputs((2, False), (1, True)))
        # The lock coming and going does not close a forced door.
        driver.write(command(1, 1, 100))
        self.assertEqual(driver.read_for(0.8), b"")
        self.assertEqual(self.door(1)["state"], "open")
        forced_shut = time.monotonic_ns()
        self.assertEqual(self.sim.ctl("door", 1, "close")["state"], "closing")
        self.assertEqual(driver.read(5, timeout=3), inputs((1, False)))
        self.assertEqual(driver.read(5, timeout=3), inputs((2, True)))
        self.assertGreaterEqual(time.monotonic_ns() - forced_shut, 150 * MS)
        self.assertEqual(self.sim.ctl("door", 1, "close")["state"], "closed")  # nothing to do
        self.assertEqual(self.sim.run_ctl("door", 9, "open").returncode, 1)


class DoorReopening(SimTest):
    OPTIONS = ("--door", "3:lock=2,opened=3,travel_ms=1000,hold_ms=100",)

    def test_the_lock_during_closing_opens_the_door_again(self):
        driver = self.sim.line("ttyS0")
        driver.write(command(2, 1, 50))
        self.assertEqual(driver.read(5, timeout=3), inputs((3, True)))
        self.assertEqual(driver.read(5, timeout=3), inputs((3, False)))
        self.sim.ask("wait-door", 3, "closing", 1000)
        driver.write(command(2, 1, 50))
        self.assertEqual(driver.read(5, timeout=3), inputs((3, True)))
        self.assertEqual(driver.read(5, timeout=3), inputs((3, False)))
        door = self.sim.ask("wait-door", 3, "closed", 3000)
        self.assertEqual(door["walks"], 2)
        self.assertEqual([step["state"] for step in door["history"]],
                         ["opening", "open", "closing", "opening", "open", "closing", "closed"])


class DoorOptions(unittest.TestCase):
    def test_bad_door_options_are_refused(self):
        for option in ["1", "x:lock=1", "0:lock=1", "1:opened=1", "1:lock=5", "1:lock=1,opened=0",
                     "1:lock=1,opened=2,closed=2", "1:lock=1,colour=3", "1:lock=1,lock=2", "1:lock=1,hold_ms=-5",
                     "1:lock=1,travel_ms=9999999"]:
            with self.subTest(option=option):
                result = subprocess.run([BOARDSIM, "run", "--root", "/nonexistent/never-made", "--door", option],
                                        capture_output=True, text=True, timeout=20)
                self.assertEqual(result.returncode, 1)
                self.assertIn("door", result.stderr)
                self.assertEqual(result.stdout, "")

    def test_two_doors_on_one_lock_are_refused(self):
        result = subprocess.run([BOARDSIM, "run", "--root", "/nonexistent/never-made", "--door", "1:lock=1",
                                 "--door", "2:lock=1"], capture_output=True, text=True, timeout=20)
        self.assertEqual(result.returncode, 1)
        self.assertIn("lock", result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
