#!/usr/bin/python3
"""The simulated field bus against byte examples written out by hand: the
frames a REM sends, and what it makes of the controller's frames."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import simfixture  # noqa: E402
from boardsim_lib import bus  # noqa: E402


class Frames(unittest.TestCase):
    def test_a_message_is_cut_into_frames_with_count_toggles_and_fill(self):
        cases = [
            (bytes.fromhex("00010003010100"), ["a310030000000034", "0212000003070000", "6200010003010100"]),
            (bytes.fromhex("0001000401010009"),
             ["a310040000000034", "0212000003080000", "2200010004010100", "5a09000000000000"]),
        ]
        for payload, frames in cases:
            with self.subTest(len(payload)):
                self.assertEqual([f.hex() for f in bus.frames_of(0, 0x1234, 3, payload)], frames)

    def test_reassembly_drops_a_repeated_toggle(self):
        r = bus.Reassembly()
        frames = [bytes.fromhex(f) for f in ("a310030000000034", "0212000003070000", "6200010003010100")]
        self.assertIsNone(r.feed(frames[0]))
        self.assertIsNone(r.feed(frames[1]))
        self.assertIsNone(r.feed(frames[1]))
        self.assertIsNone(r.feed(frames[2]))
        self.assertEqual(r.errors, ["repeated toggle", "frame without a start"])
        for f in frames[:2]:
            self.assertIsNone(r.feed(f))
        message = r.feed(frames[2])
        self.assertEqual((message["destination"], message["class"], message["payload"].hex()),
                         (0x1234, 3, "00010003010100"))


class RemOnTheLine(simfixture.SimTest):
    """The driver's end of the first coprocessor line: CAN frames in both
    directions, FF 00 02, 4-byte identifier, length, data."""

    def can_frames(self, line, seconds):
        data = line.read_for(seconds)
        out = []
        while data:
            self.assertEqual(data[:3], b"\xff\x00\x02", data.hex())
            length = data[7]
            out.append((int.from_bytes(data[3:7], "big"), data[8:8 + length].hex()))
            data = data[8 + length:]
        return out

    def test_a_rem_beats_switches_its_relay_and_reports_it(self):
        line = self.sim.line("ttyS0")
        self.sim.ctl("rem-add", "000102", 200)
        beats = self.can_frames(line, 0.5)
        self.assertGreaterEqual(len(beats), 3)
        self.assertEqual(beats[:3], [(0x10000102, "a310030201000000"), (0x10000102, "0200000003070000"),
                                     (0x10000102, "6209000300010000")])
        self.sim.ctl("rem-heartbeat", "000102", "off")
        self.can_frames(line, 0.3)
        # Set relay 1 on (REM message 1, big-endian id and length).
        for f in ("a310040000000002", "02010000030a0000", "2200010006010100", "5200000000000000"):
            line.write(b"\xff\x00\x02" + (0x10000000).to_bytes(4, "big") + b"\x08" + bytes.fromhex(f))
        found = self.sim.ctl("wait-rem-relay", "000102", 1, "on", 2000)
        self.assertEqual(found["relays"], [True, False])
        # The report: message 3, relay 1, state 1 (on), time 0.
        report = self.can_frames(line, 0.5)
        self.assertEqual(report, [(0x10000102, "a310040201000000"), (0x10000102, "02000000030a0000"),
                                  (0x10000102, "2203000600010100"), (0x10000102, "5200000000000000")])


if __name__ == "__main__":
    unittest.main(verbosity=2)
