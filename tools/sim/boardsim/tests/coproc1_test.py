"""The first coprocessor link seen from the driver's side: the frames the
simulator sends, the commands it carries out, the CAN bus inside the link."""

import json
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simfixture import SimTest, ms  # noqa: E402


def command(output, level, duration_ms):
    return bytes([0xFF, 0x00, 0x09, 0x05, 0x02, output, level, duration_ms >> 8, duration_ms & 0xFF])


class FramesTowardTheDriver(SimTest):
    def test_each_control_command_sends_its_frame(self):
        cases = [
            (("input", 1, "on"), "ff001101ff"),
            (("input", 4, "off"), "ff00110400"),
            (("input", 3, "on"), "ff001103ff"),
            (("button", "A", "press"), "ff001105ff"),
            (("button", "B", "press"), "ff001106ff"),
            (("button", "A", "release"), "ff00110500"),
            (("status", "a8"), "ff0010a8"),
            (("status", "0x04"), "ff001004"),
            # The self-test frame: standard identifier 123, eight bytes.
            (("can-send", 123, "0102030405060708"), "ff0000007b080102030405060708"),
            # Identifier bits 10..8 travel in the first identifier byte.
            (("can-send", "0x7ff", "aa"), "ff000007ff01aa"),
            (("can-send", "0x1abcdef0", "0102", "ext"), "ff00021abcdef0020102"),
            (("can-send", 0, "-", "ext"), "ff00020000000000"),
        ]
        driver = self.sim.line("ttyS0")
        for args, expected in cases:
            with self.subTest(args=args):
                self.sim.ctl(*args)
                self.assertEqual(driver.read(len(expected) // 2).hex(), expected)
        self.assertEqual(driver.read_for(0.2), b"")

    def test_status_follows_and_reports_the_simulated_inputs(self):
        driver = self.sim.line("ttyS0")
        self.sim.ctl("status", "c4")  # inputs 1 and 2, button B
        self.assertEqual(driver.read(4).hex(), "ff0010c4")
        self.assertEqual(self.sim.state()["inputs"], [True, True, False, False, False, True])
        self.sim.ctl("input", 2, "off")
        self.sim.ctl("input", 4, "on")
        self.sim.ctl("button", "A", "press")
        self.assertEqual(driver.read(15).hex(), "ff00110200" "ff001104ff" "ff001105ff")
        # Without an argument: the current inputs 1, 4, A, B on bits 7, 4, 3, 2.
        self.assertEqual(self.sim.ctl("status"), {"status": "9c"})
        self.assertEqual(driver.read(4).hex(), "ff00109c")

    def test_a_held_button_is_pressed_then_released(self):
        driver = self.sim.line("ttyS0")
        before = time.monotonic()
        self.sim.ctl("button", "B", "hold", 300)
        self.assertGreaterEqual(time.monotonic() - before, 0.3)
        self.assertEqual(driver.read(10).hex(), "ff001106ff" "ff00110600")
        self.assertFalse(self.sim.state()["inputs"][5])

    def test_refused_arguments_send_nothing(self):
        driver = self.sim.line("ttyS0")
        for args in [("input", 0, "on"), ("input", 7, "on"), ("input", 1, "maybe"), ("status", "1ff"),
                     ("button", "C", "press"), ("button", "A", "hold"), ("can-send", "0x800", "00"),
                     ("can-send", "0x20000000", "00", "ext"), ("can-send", 1, "zz"), ("door", 1, "open"),
                     ("nonsense",)]:
            with self.subTest(args=args):
                result = self.sim.run_ctl(*args)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertTrue(result.stderr.strip())
        self.assertEqual(driver.read_for(0.2), b"")


class OutputCommands(SimTest):
    def test_level_then_opposite_level_after_the_duration(self):
        # (command, state right after it, final state, duration in ms)
        cases = [
            ((1, 1, 300), True, False, 300),   # pulse on for 300 ms
            ((2, 0, 1), False, True, 1),       # switch on: off for 1 ms, then on
            ((2, 1, 1), True, False, 1),       # switch off: on for 1 ms, then off
            ((3, 0, 250), False, True, 250),   # pulse off from off: ends on
        ]
        driver = self.sim.line("ttyS0")
        for (output, level, duration), first, final, _ in cases:
            with self.subTest(output=output, level=level, duration=duration):
                sent = driver.write(command(output, level, duration))
                self.sim.ctl("wait-frame", command(output, level, duration).hex(), 2000, "--since", sent)
                answer = self.sim.ctl("wait-output", output, "on" if final else "off", 3000)
                self.assertGreaterEqual(time.monotonic_ns() - sent, duration * 1_000_000)
                self.assertEqual(answer["state"], final)
                frame = self.sim.ctl("frames", "--clear")["frames"][-1]
                self.assertEqual((frame["kind"], frame["output"], frame["level"], frame["duration_ms"]),
                                 ("output", output, level, duration))
                if first != final:
                    # The change is timed from the frame, not from our wait.
                    self.assertEqual(answer["time_ns"] - frame["time_ns"], duration * 1_000_000)

    def test_the_state_holds_the_level_during_the_pulse(self):
        driver = self.sim.line("ttyS0")
        sent = driver.write(command(4, 1, 700))
        outputs = self.sim.state()["outputs"]
        if time.monotonic_ns() - sent < 600_000_000:
            self.assertEqual(outputs, [False, False, False, True])
        self.sim.ctl("wait-output", 4, "off", 3000)
        self.assertGreaterEqual(time.monotonic_ns() - sent, 700_000_000)

    def test_a_new_command_replaces_the_pending_one(self):
        driver = self.sim.line("ttyS0")
        driver.write(command(1, 1, 400))  # pulse that would end off
        driver.write(command(1, 0, 1))    # then steadily on
        self.sim.ctl("wait-output", 1, "on", 3000)
        time.sleep(0.6)
        self.assertTrue(self.sim.state()["outputs"][0])

    def test_malformed_commands_change_nothing(self):
        driver = self.sim.line("ttyS0")
        bad = [
            "ff000905020501000a",      # output 5
            "ff000905020001000a",      # output 0
            "ff000905020102000a",      # level 2
            "ff000905030101000a",      # unknown subcommand
            "ff00090402010100",        # short body
            "ff000a020701",            # LED 7
            "ff000a020102",            # LED value 2
        ]
        for frame in bad:
            driver.write(bytes.fromhex(frame))
        driver.write(bytes.fromhex("ff000a020301"))  # one good LED command after them
        self.sim.ctl("wait-frame", "ff000a0203", 2000, "--since", 0)
        state = self.sim.state()
        self.assertEqual(state["outputs"], [False] * 4)
        self.assertEqual(state["leds"], [False, False, True, False, False, False])
        kinds = [(f["hex"], f["kind"]) for f in self.sim.ctl("frames")["frames"]]
        self.assertEqual(kinds, [(h, "malformed") for h in bad] + [("ff000a020301", "led")])


class Leds(SimTest):
    def test_led_commands_switch_each_led(self):
        driver = self.sim.line("ttyS0")
        steps = [(1, 1), (6, 1), (3, 1), (1, 0), (6, 0)]
        expected = [False] * 6
        for led, value in steps:
            with self.subTest(led=led, value=value):
                driver.write(bytes([0xFF, 0x00, 0x0A, 0x02, led, value]))
                self.sim.ctl("wait-frame", "ff000a02%02x%02x" % (led, value), 2000, "--since", 0)
                expected[led - 1] = bool(value)
                self.assertEqual(self.sim.state()["leds"], expected)


class StreamFromTheDriver(SimTest):
    def test_frames_are_found_in_noise_and_across_split_writes(self):
        driver = self.sim.line("ttyS0")
        stream = bytes.fromhex("0011ff" "ff000a020201" "ff0077" "ff000905020300" "0064" "ff")
        for i in range(len(stream)):  # one byte at a time
            driver.write(stream[i:i + 1])
        driver.write(bytes.fromhex("00" "0a020501"))
        self.sim.ctl("wait-frame", "ff000a020501", 2000, "--since", 0)
        frames = [(f["hex"], f["kind"]) for f in self.sim.ctl("frames")["frames"]]
        self.assertEqual([f for f in frames if f[1] != "noise"], [
            ("ff000a020201", "led"), ("ff0077", "unknown"), ("ff000905020300" "0064", "output"),
            ("ff000a020501", "led")])
        # Noise is reported as it arrives, possibly in pieces.
        self.assertEqual("".join(h for h, kind in frames if kind == "noise"), "0011ff")
        self.assertEqual(self.sim.state()["leds"], [False, True, False, False, True, False])
        self.sim.ctl("wait-output", 3, "on", 2000)

    def test_an_incomplete_frame_does_not_swallow_the_next(self):
        driver = self.sim.line("ttyS0")
        driver.write(bytes.fromhex("ff000905020101"))  # cut short
        time.sleep(0.7)
        driver.write(bytes.fromhex("ff000a020401"))
        self.sim.ctl("wait-frame", "ff000a020401", 2000, "--since", 0)
        frames = [(f["hex"], f["kind"]) for f in self.sim.ctl("frames")["frames"]]
        self.assertEqual(frames, [("ff000905020101", "noise"), ("ff000a020401", "led")])
        self.assertEqual(self.sim.state()["outputs"], [False] * 4)


class CanBus(SimTest):
    OPTIONS = ("--can-loopback",)

    def test_frames_from_the_driver_are_recorded_and_looped_back(self):
        cases = [
            ("ff0000007b080102030405060708", False, 123, "0102030405060708"),
            ("ff000007ff00", False, 0x7FF, ""),
            ("ff00021abcdef003a1b2c3", True, 0x1ABCDEF0, "a1b2c3"),
            ("ff00020000000108ffffffffffffffff", True, 1, "ffffffffffffffff"),
        ]
        driver = self.sim.line("ttyS0")
        for frame, ext, ident, data in cases:
            with self.subTest(frame=frame):
                driver.write(bytes.fromhex(frame))
                # The echo is a received data frame of the same form.
                self.assertEqual(driver.read(len(frame) // 2).hex(), frame)
                bus = self.sim.state()["can"][-1]
                self.assertEqual((bus["from"], bus["ext"], bus["id"], bus["data"], bus["echoed"]),
                                 ("driver", ext, ident, data, True))

    def test_injected_frames_are_on_the_bus_too(self):
        driver = self.sim.line("ttyS0")
        self.sim.ctl("can-send", "0x123456", "0011", "ext")
        self.assertEqual(driver.read(10).hex(), "ff00020012345602" "0011")
        bus = self.sim.state()["can"][-1]
        self.assertEqual((bus["from"], bus["ext"], bus["id"], bus["data"]), ("sim", True, 0x123456, "0011"))


class CanWithoutLoopback(SimTest):
    def test_frames_are_recorded_but_not_echoed(self):
        driver = self.sim.line("ttyS0")
        driver.write(bytes.fromhex("ff0000007b080102030405060708"))
        self.assertEqual(driver.read_for(0.3), b"")
        bus = self.sim.state()["can"]
        self.assertEqual([(b["id"], b["data"], b["echoed"]) for b in bus], [(123, "0102030405060708", False)])


class FrameRecords(SimTest):
    def test_times_are_on_the_callers_monotonic_clock(self):
        driver = self.sim.line("ttyS0")
        before = time.monotonic_ns()
        driver.write(bytes.fromhex("ff000a020101"))
        frame = self.sim.ctl("wait-frame", "ff000a", 2000, "--since", before)
        after = time.monotonic_ns()
        self.assertEqual((frame["link"], frame["hex"]), ("coproc1", "ff000a020101"))
        self.assertTrue(before <= frame["time_ns"] <= after, (before, frame["time_ns"], after))

    def test_wait_frame_counts_from_the_call(self):
        driver = self.sim.line("ttyS0")
        driver.write(bytes.fromhex("ff000a020101"))
        self.sim.ctl("wait-frame", "ff000a020101", 2000, "--since", 0)
        # Already there before the call: not matched, a timeout with status 2.
        result = self.sim.run_ctl("wait-frame", "ff000a020101", 300)
        self.assertEqual(result.returncode, 2, result.stdout)
        # One that arrives while waiting is matched.
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as conn:
            conn.settimeout(10)
            conn.connect(self.sim.path("boardsim.sock"))
            called = time.monotonic_ns()
            conn.sendall(json.dumps({"cmd": "wait-frame", "args": ["ff000a02", 5000]}).encode() + b"\n")
            time.sleep(0.3)
            driver.write(bytes.fromhex("ff000a020101"))
            frame = json.loads(conn.makefile("rb").readline())
        self.assertEqual(frame["hex"], "ff000a020101")
        self.assertGreaterEqual(ms(frame["time_ns"] - called), 300)

    def test_frames_lists_in_order_and_clears(self):
        driver = self.sim.line("ttyS0")
        sent = ["ff000a020101", "ff000905020201000a", "ff000a020100"]
        for frame in sent:
            driver.write(bytes.fromhex(frame))
        self.sim.ctl("wait-frame", sent[-1], 2000, "--since", 0)
        listed = self.sim.ctl("frames", "--clear")["frames"]
        self.assertEqual([f["hex"] for f in listed], sent)
        times = [f["time_ns"] for f in listed]
        self.assertEqual(times, sorted(times))
        self.assertEqual(self.sim.ctl("frames")["frames"], [])

    def test_a_wait_that_runs_out_exits_2(self):
        result = self.sim.run_ctl("wait-output", 1, "on", 200)
        self.assertEqual(result.returncode, 2)
        self.assertIn("output 1", result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
