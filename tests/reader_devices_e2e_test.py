#!/usr/bin/python3
"""Field readers end to end: the real daemons of one module on boardsim, and
the simulated readers of tools/sim/readers — the long-range reader on the
board's first serial port and over TCP, the serial barcode scanner on the
second port, the USB scanner under the board root. A code read by each
reaches the decision: the door output pulses, the user moves, and the
feedback goes back to the device that read it."""

import os
import random
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "sim", "readers"))
import orvo_test as ot  # noqa: E402
import controller_fixture as cf  # noqa: E402
from readersim_lib import nedap, newland, parkare  # noqa: E402

M = cf.MODULE_ID
STREET, LOBBY, PASSAGE = 1002, 1001, 2001
NEDAP_SERIAL, NEDAP_TCP, PARKARE, NEWLAND = 4001, 4002, 4003, 4004
USER = 6001
ARM_INPUT, ARM_CONNECTION = 3, 3001
EPC = "E2801160600002054C1A3F07"
CARD = 4711
OUTPUT_1 = "ff0009050201"  # output command, output 1
LED_GRANTED, LED_DENIED, LED_IDLE = 0x81, 0x82, 0x84


class ReaderDevices(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = ot.WorkDir()
        cls.c = cf.Controller(cls.work)
        cls.board = cls.c.board
        cls.c.start()
        cls.c.login()
        root = cls.board.root
        # The simulated devices take the board's user serial ports over
        # before any driver opens them.
        cls.nedap_serial = nedap.NedapReader(link=os.path.join(root, "dev/ttyS2"), piece=5)
        host = "127.%d.%d.%d" % (random.randint(1, 250), random.randint(0, 250), random.randint(2, 250))
        cls.nedap_tcp = nedap.NedapReader(host=host, piece=7)
        cls.parkare = parkare.ParkareScanner(os.path.join(root, "dev/ttyUSB0"), armed=False)
        cls.newland = newland.NewlandScanner(root, "FM3080-0001", "ttyACM0")
        site = [
            ("INSERT INTO zone (id, name) VALUES (?1, 'Street'), (?2, 'Lobby')", "int64:%d" % STREET,
             "int64:%d" % LOBBY),
            ("INSERT INTO passage (id, name, zone_1, zone_2, direction, type, out_pulse_moduleid, out_pulse_io, "
             "out_pulse_time) VALUES (?1, 'Car park gate', ?2, ?3, 3, 1, ?4, 1, 200)", "int64:%d" % PASSAGE,
             "int64:%d" % STREET, "int64:%d" % LOBBY, "text:" + M),
            ("INSERT INTO grp (id, name) VALUES (5001, 'Staff')",),
            ("INSERT INTO grp_zone (grp, zone) VALUES (5001, ?1), (5001, ?2)", "int64:%d" % LOBBY,
             "int64:%d" % STREET),
            ("INSERT INTO user (id, title, firstname, lastname, pin, cur_position, temp_start, temp_stop) "
             "VALUES (?1, 0, 'Dana', 'Demo', '', ?2, 0, 0)", "int64:%d" % USER, "int64:%d" % STREET),
            ("INSERT INTO grp_user (grp, user) VALUES (5001, ?1)", "int64:%d" % USER),
            ("INSERT INTO badge (id, code, type, active, user) VALUES (7001, ?1, 0, 1, ?3), (7002, ?2, 0, 1, ?3)",
             "text:" + EPC, "text:%06d" % CARD, "int64:%d" % USER),
            # The ticket scanner scans while the input is on, and one code
            # per arming.
            ("INSERT INTO io_connection (id, name, moduleid, io, type) VALUES (?1, 'Ticket arm', ?2, ?3, 2)",
             "int64:%d" % ARM_CONNECTION, "text:" + M, "int:%d" % ARM_INPUT),
            ("INSERT INTO reader (id, name, moduleid, passage, zone, type, connection, port, address, baudrate, "
             "arm_input, disarm_after_scan) VALUES "
             "(?1, 'Gate reader', ?5, ?6, ?7, 1, 1, 1, '', 9600, 0, 0), "
             "(?2, 'Lane reader', ?5, ?6, ?7, 2, 3, 0, ?8, 0, 0, 0), "
             "(?3, 'Ticket scanner', ?5, ?6, ?7, 11, 1, 2, '', 9600, ?9, 1), "
             "(?4, 'QR scanner', ?5, ?6, ?7, 16, 9, 0, 'FM3080-0001', 115200, 0, 0)",
             "int64:%d" % NEDAP_SERIAL, "int64:%d" % NEDAP_TCP, "int64:%d" % PARKARE, "int64:%d" % NEWLAND,
             "text:" + M, "int64:%d" % PASSAGE, "int64:%d" % STREET, "text:" + host, "int64:%d" % ARM_CONNECTION),
        ]
        cls.c.module.tx(*site)
        cls.c.daemon.wait_for_line(r"Initializing reader QR scanner on this module$", timeout=10)

    @classmethod
    def tearDownClass(cls):
        for device in (cls.nedap_serial, cls.nedap_tcp, cls.parkare, cls.newland):
            device.close()
        cls.c.finish()
        cls.work.cleanup()

    def setUp(self):
        self.board.ctl("frames", "--clear")
        result = self.c.module.mdbpctl("stmt", "UPDATE user SET cur_position = ?1 WHERE id = ?2",
                                       "int64:%d" % STREET, "int64:%d" % USER)
        self.assertEqual(result.returncode, 0, result.stderr)

    def position(self):
        out = subprocess.run(["sqlite3", self.c.module.sql_path, "SELECT cur_position FROM user WHERE id = %d" % USER],
                             capture_output=True, text=True, timeout=10)
        return int(out.stdout.strip())

    def door_opened(self):
        self.board.ctl("wait-frame", OUTPUT_1, 5000, "--since", 0)
        self.assertTrue(ot.wait_until(lambda: self.position() == LOBBY, 5), self.position())

    def door_stayed_shut(self):
        time.sleep(0.5)
        self.assertEqual([f for f in self.board.ctl("frames")["frames"] if f["hex"].startswith(OUTPUT_1)], [])
        self.assertEqual(self.position(), STREET)

    def test_nedap_on_the_serial_port(self):
        reader = self.nedap_serial
        reader.leds.wait(lambda s: s == LED_IDLE)  # the idle light at start
        reader.power_up()
        reader.leds.clear()
        reader.badge(EPC)
        self.door_opened()
        reader.leds.wait(lambda s: s == LED_GRANTED)
        reader.leds.wait(lambda s: s == LED_IDLE)  # a second later
        # Read again at once: the repeat filter keeps the second read out.
        self.setUp()
        reader.badge(EPC)
        self.door_stayed_shut()

    def test_nedap_over_tcp_with_a_wiegand_tag(self):
        reader = self.nedap_tcp
        self.assertTrue(reader.connected.wait(10), "the controller never connected")
        reader.leds.clear()
        reader.badge(nedap.wiegand_epc(12, CARD))
        self.door_opened()
        # The feedback came back on the reader's own connection.
        reader.leds.wait(lambda s: s == LED_GRANTED)
        self.setUp()
        reader.leds.clear()
        reader.badge(nedap.wiegand_epc(12, CARD + 1))
        reader.leds.wait(lambda s: s == LED_DENIED)
        self.door_stayed_shut()

    def arm(self, scanner):
        """The arm input goes on (off first, should it be on already)."""
        scanner.commands.clear()
        self.board.ctl("input", ARM_INPUT, "off")
        self.board.ctl("input", ARM_INPUT, "on")
        scanner.commands.wait(lambda c: c == ("SCN", "LED", "1"))

    def test_parkare_scans_the_user_qr_code_once_armed(self):
        scanner = self.parkare
        scanner.commands.wait(lambda c: c == ("PAP", "SPN", ""))
        qr = self.c.ok("GET", "/apiv1/user/%d" % USER)["qr"]
        self.assertFalse(scanner.scan(qr), "scans before the arm input is on")
        self.arm(scanner)
        self.assertTrue(scanner.scan(qr))
        self.door_opened()
        # The code disarmed it.
        scanner.commands.wait(lambda c: c == ("SCN", "LED", "0"))
        self.assertFalse(scanner.scan(qr))
        # A barcode that is no ticket and no user is refused and logged.
        self.setUp()
        self.arm(scanner)
        self.assertTrue(scanner.scan("NOT-A-TICKET", "e"))
        self.c.daemon.wait_for_line(r"No ticket matching the barcode$", timeout=5)
        self.door_stayed_shut()

    def test_newland_scans_and_is_replugged(self):
        scanner = self.newland
        scanner.commands.wait(lambda c: c == "SCNENA1", timeout=10)
        qr = self.c.ok("GET", "/apiv1/user/%d" % USER)["qr"]
        scanner.commands.clear()
        self.assertTrue(scanner.scan(qr, eci=22))  # behind the UTF-8 designator
        self.door_opened()
        # The framework's granted feedback: green LED and the short beep.
        scanner.commands.wait(lambda c: c == "LEDONI2C500D")
        scanner.commands.wait(lambda c: c == "BEEPON2800F100T20V")

        # Unplugged and plugged back within the driver's reopen delay: it
        # finds the scanner again and sets it up anew.
        scanner.unplug()
        self.c.daemon.wait_for_line(r"READER_NEWLAND_FM3080.*Could not read from serial port, got EOF", timeout=5)
        scanner.commands.clear()
        scanner.plug()
        scanner.commands.wait(lambda c: c == "SCNENA1", timeout=5)
        self.setUp()
        self.assertTrue(scanner.scan(qr))
        self.door_opened()


if __name__ == "__main__":
    unittest.main(verbosity=2)
