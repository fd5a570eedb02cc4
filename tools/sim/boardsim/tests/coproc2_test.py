"""The second coprocessor link seen from the driver's side: reader codes
toward it, access feedback lines from it."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simfixture import SimTest  # noqa: E402


class CodesTowardTheDriver(SimTest):
    def test_reader_messages_have_their_exact_bytes(self):
        cases = [
            (("badge", 1, "ABC"), b"P1:ABC\n"),
            (("badge", 2, "0004711"), b"P2:0004711\n"),
            # Each key is a message of its own, without a terminator.
            (("keys", 1, "12E"), b"K1:1K1:2K1:E"),
            (("keys", 2, "5"), b"K2:5"),
            # The bit count as two upper-case hexadecimal digits.
            (("wiegand", 2, 26, "12AB34"), b"W2:1A:12AB34\n"),
            (("wiegand", 1, 4, "7"), b"W1:04:7\n"),
            (("wiegand", 1, 255, "FF"), b"W1:FF:FF\n"),
        ]
        driver = self.sim.line("ttyS1")
        for args, expected in cases:
            with self.subTest(args=args):
                answer = self.sim.ctl(*args)
                self.assertEqual(driver.read(len(expected)), expected)
                self.assertEqual((answer["sent"], answer["delivered"]), (expected.hex(), True))
        self.assertEqual(driver.read_for(0.2), b"")

    def test_keys_with_a_gap_arrive_spaced(self):
        driver = self.sim.line("ttyS1")
        started = time.monotonic()
        self.sim.ctl("keys", 1, "12", 300)
        self.assertGreaterEqual(time.monotonic() - started, 0.3)
        self.assertEqual(driver.read(8), b"K1:1K1:2")

    def test_messages_that_cannot_be_framed_are_refused(self):
        driver = self.sim.line("ttyS1")
        for args in [("badge", 3, "ABC"), ("badge", 0, "ABC"), ("badge", 1, "AB\nC"), ("keys", 1, ""),
                     ("keys", 3, "1"), ("wiegand", 1, 256, "12"), ("wiegand", 1, -1, "12"),
                     ("wiegand", 1, "1a", "12"), ("badge", 1)]:
            with self.subTest(args=args):
                self.assertEqual(self.sim.run_ctl(*args).returncode, 1)
        self.assertEqual(driver.read_for(0.2), b"")


class FeedbackFromTheDriver(SimTest):
    def test_feedback_lines_are_decoded_and_kept(self):
        cases = [
            (b"P2:AD\n", "P", 2, False),
            (b"K1:AA\n", "K", 1, True),
            (b"W2:AA\n", "W", 2, True),
            (b"S1:AD\n", "S", 1, False),
        ]
        driver = self.sim.line("ttyS1")
        for line, reader, port, granted in cases:
            with self.subTest(line=line):
                driver.write(line)
                frame = self.sim.ctl("wait-frame", line.hex(), 2000, "--since", 0)
                self.assertEqual((frame["link"], frame["kind"], frame["reader"], frame["port"], frame["granted"]),
                                 ("coproc2", "feedback", reader, port, granted))
        self.assertEqual(self.sim.state()["reader_feedback"], ["P2:AD", "K1:AA", "W2:AA", "S1:AD"])

    def test_other_lines_are_recorded_but_not_taken_as_feedback(self):
        driver = self.sim.line("ttyS1")
        for line in (b"P3:AD\n", b"P1:AX\n", b"hello\n", b"P1AD\n"):
            driver.write(line)
        driver.write(b"P1:AA\n")
        self.sim.ctl("wait-frame", b"P1:AA\n".hex(), 2000, "--since", 0)
        kinds = [(bytes.fromhex(f["hex"]), f["kind"]) for f in self.sim.ctl("frames")["frames"]]
        self.assertEqual(kinds, [(b"P3:AD\n", "malformed"), (b"P1:AX\n", "malformed"), (b"hello\n", "malformed"),
                                 (b"P1AD\n", "malformed"), (b"P1:AA\n", "feedback")])
        self.assertEqual(self.sim.state()["reader_feedback"], ["P1:AA"])

    def test_a_line_split_over_writes_is_one_frame(self):
        driver = self.sim.line("ttyS1")
        before = time.monotonic_ns()
        for ch in b"P2:AD\n":
            driver.write(bytes([ch]))
        frame = self.sim.ctl("wait-frame", "50323a", 2000, "--since", before)
        self.assertEqual(bytes.fromhex(frame["hex"]), b"P2:AD\n")
        self.assertGreaterEqual(frame["time_ns"], before)

    def test_both_links_are_watched_by_one_wait(self):
        coproc1 = self.sim.line("ttyS0")
        coproc2 = self.sim.line("ttyS1")
        coproc1.write(bytes.fromhex("ff000a020101"))
        coproc2.write(b"K2:AA\n")
        first = self.sim.ctl("wait-frame", "ff000a", 2000, "--since", 0)
        second = self.sim.ctl("wait-frame", b"K2".hex(), 2000, "--since", 0)
        self.assertEqual((first["link"], second["link"]), ("coproc1", "coproc2"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
