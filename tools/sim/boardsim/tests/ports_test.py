"""The files and ports the simulator lays out under its root, the user
serial ports and their loopback plugs, the direction file, drivers that
come and go, the control socket and the process's life."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simfixture import BOARDSIM, Sim, SimTest  # noqa: E402

TEST_STRING = b"Orvo PX301 serial port test string"
LINKS = ("ttyS0", "ttyS1", "ttyS2", "ttyUSB0")


class Layout(SimTest):
    def test_the_root_holds_every_device_and_file(self):
        for name in LINKS:
            with self.subTest(name=name):
                path = self.sim.path("dev/" + name)
                self.assertTrue(os.path.islink(path))
                fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
                try:
                    self.assertTrue(os.isatty(fd))
                finally:
                    os.close(fd)
        self.assertTrue(os.path.isdir(self.sim.path("tmp")))
        with open(self.sim.path("sys/devices/platform/leds/leds/rs485dir/brightness")) as f:
            self.assertEqual(f.read(), "000")
        self.assertEqual(self.sim.state()["rs485dir"], "000")

    def test_the_direction_file_as_the_driver_leaves_it(self):
        path = self.sim.path("sys/devices/platform/leds/leds/rs485dir/brightness")
        for value in ("255", "000", "255"):
            with open(path, "w") as f:
                f.write(value)
            self.assertEqual(self.sim.state()["rs485dir"], value)

    def test_sigterm_removes_the_socket_and_the_links(self):
        self.assertEqual(self.sim.stop(), 0)
        self.assertFalse(os.path.exists(self.sim.path("boardsim.sock")))
        for name in LINKS:
            self.assertFalse(os.path.lexists(self.sim.path("dev/" + name)), name)
        self.assertTrue(os.path.exists(self.sim.path("sys/devices/platform/leds/leds/rs485dir/brightness")))


class LoopbackPlugs(SimTest):
    OPTIONS = ("--serial-loopback",)

    def test_every_byte_comes_back_on_both_user_ports(self):
        for name in ("ttyS2", "ttyUSB0"):
            with self.subTest(name=name):
                port = self.sim.line(name)
                port.write(TEST_STRING)
                self.assertEqual(port.read(len(TEST_STRING)), TEST_STRING)
                for byte in b"\x00\xff\n\r\x11\x13":  # no line discipline in the way
                    port.write(bytes([byte]))
                self.assertEqual(port.read(6), b"\x00\xff\n\r\x11\x13")
                self.assertEqual(port.read_for(0.2), b"")
                self.assertEqual(self.sim.state()["serial"][name]["rx_bytes"], len(TEST_STRING) + 6)

    def test_the_plug_stays_on_its_own_port(self):
        s2, usb = self.sim.line("ttyS2"), self.sim.line("ttyUSB0")
        s2.write(b"abc")
        self.assertEqual(s2.read(3), b"abc")
        self.assertEqual(usb.read_for(0.2), b"")


class NoPlugs(SimTest):
    def test_bytes_are_taken_not_echoed_and_can_be_sent(self):
        port = self.sim.line("ttyS2")
        port.write(TEST_STRING)
        self.assertEqual(port.read_for(0.3), b"")
        serial = self.sim.state()["serial"]["ttyS2"]
        self.assertEqual((serial["rx_bytes"], bytes.fromhex(serial["last_hex"])), (34, TEST_STRING))
        self.sim.ctl("serial-send", "ttyS2", "0102ff")
        self.assertEqual(port.read(3), b"\x01\x02\xff")
        self.assertEqual(self.sim.run_ctl("serial-send", "ttyS9", "00").returncode, 1)


class DriversComeAndGo(SimTest):
    OPTIONS = ("--can-loopback",)

    def test_events_without_a_driver_do_not_fail_and_do_not_reach_a_later_one(self):
        # Far more than a line buffers, with nobody reading.
        for _ in range(8):
            self.sim.ctl("raw", 1, "ff00110100" * 1000)
        for number in range(1, 5):
            self.sim.ctl("input", number, "on")
        self.sim.ctl("badge", 1, "ABC")
        self.assertGreater(self.sim.state()["dropped"]["coproc1"], 0)
        driver = self.sim.line("ttyS0")  # flushes what the line held, as the driver does
        self.assertEqual(driver.read_for(0.3), b"")
        self.sim.ctl("input", 2, "off")
        self.assertEqual(driver.read(5), bytes.fromhex("ff00110200"))

    def test_a_driver_that_reopens_the_line_is_served_again(self):
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                driver = self.sim.line("ttyS0")
                driver.write(bytes.fromhex("ff0000007b0101"))
                self.assertEqual(driver.read(7).hex(), "ff0000007b0101")
                driver.close()
        self.assertEqual(len(self.sim.state()["can"]), 3)


class ControlSocket(SimTest):
    def test_the_socket_can_be_named_three_ways(self):
        sock = self.sim.path("boardsim.sock")
        runs = [
            ([BOARDSIM, "ctl", "--socket", sock, "state"], {}),
            ([BOARDSIM, "ctl", "state"], {"BOARDSIM_SOCKET": sock}),
            ([BOARDSIM, "ctl", "--root", self.sim.root, "state"], {"BOARDSIM_SOCKET": "/nonexistent.sock"}),
        ]
        for argv, env in runs:
            with self.subTest(argv=argv, env=env):
                result = subprocess.run(argv, capture_output=True, text=True, timeout=20,
                                        env=dict(os.environ, **env))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(len(result.stdout.splitlines()), 1)
                self.assertIn("outputs", json.loads(result.stdout))
        env = {k: v for k, v in os.environ.items() if k != "BOARDSIM_SOCKET"}
        for argv in ([BOARDSIM, "ctl", "state"], [BOARDSIM, "ctl", "--socket", "/nonexistent.sock", "state"],
                     [BOARDSIM, "ctl", "--root", self.sim.root]):
            with self.subTest(argv=argv):
                result = subprocess.run(argv, capture_output=True, text=True, timeout=20, env=env)
                self.assertEqual((result.returncode, result.stdout), (1, ""))

    def test_requests_and_answers_are_json_lines_on_one_connection(self):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as conn:
            conn.settimeout(10)
            conn.connect(self.sim.path("boardsim.sock"))
            requests = [{"cmd": "input", "args": [3, "on"]}, {"cmd": "nope"}, "not an object", {"cmd": "state"}]
            conn.sendall(b"".join(json.dumps(r).encode() + b"\n" for r in requests) + b"{broken\n")
            reader = conn.makefile("rb")
            answers = [json.loads(reader.readline()) for _ in range(5)]
        self.assertEqual(answers[0], {"input": 3, "state": True})
        self.assertIn("unknown command", answers[1]["error"])
        self.assertIn("error", answers[2])
        self.assertTrue(answers[3]["inputs"][2])
        self.assertIn("error", answers[4])

    def test_a_client_that_gives_up_does_not_take_the_simulator_down(self):
        result = self.sim.run_ctl("--timeout", "0.2", "wait-output", 1, "on", 500)
        self.assertEqual(result.returncode, 2)
        time.sleep(0.6)  # the answer goes to a closed connection
        self.assertEqual(self.sim.proc.poll(), None)
        self.assertIn("outputs", self.sim.state())

    def test_a_second_simulator_on_the_same_root_is_refused(self):
        result = subprocess.run([BOARDSIM, "run", "--root", self.sim.root], capture_output=True, text=True,
                                timeout=20)
        self.assertEqual((result.returncode, result.stdout), (1, ""))
        self.assertIn("another simulator", result.stderr)
        self.assertTrue(os.path.islink(self.sim.path("dev/ttyS0")))
        self.assertIn("outputs", self.sim.state())


class LongRoot(unittest.TestCase):
    def test_a_root_beyond_the_socket_address_size_works(self):
        base = tempfile.mkdtemp(prefix="boardsim-test-")
        root = os.path.join(base, "r" * 60, "s" * 60)
        sim = Sim(root=root)
        try:
            self.assertGreater(len(sim.path("boardsim.sock")), 108)
            sim.ctl("input", 1, "on")
            self.assertTrue(sim.state()["inputs"][0])
        finally:
            sim.cleanup()
            shutil.rmtree(base, ignore_errors=True)


class StaleFiles(unittest.TestCase):
    def test_a_crashed_run_leaves_nothing_in_the_way(self):
        first = Sim()
        try:
            first.proc.send_signal(signal.SIGKILL)
            first.proc.wait(5)
            self.assertTrue(os.path.exists(first.path("boardsim.sock")))
            second = Sim(root=first.root)
            try:
                driver = second.line("ttyS1")
                second.ctl("badge", 2, "X1")
                self.assertEqual(driver.read(6), b"P2:X1\n")
            finally:
                second.cleanup()
        finally:
            first.cleanup()


if __name__ == "__main__":
    unittest.main(verbosity=2)
