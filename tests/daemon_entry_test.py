#!/usr/bin/python3
"""The access-control daemon's command line, configuration and start-up."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import orvo_test as ot  # noqa: E402
import distridb_fixture as df  # noqa: E402
import controller_fixture as cf  # noqa: E402

DAEMON = ot.binary("orvo-access-control")

REQUIRED = [
    "listen_port", "log_level", "log_file", "distridb_sql_dir", "distridb_log_dir",
    "ota_ipc_file", "ota_version_file", "ota_state_file", "log_sdcard_helper_enable",
]


class DaemonEntry(unittest.TestCase):
    def setUp(self):
        self.work = ot.WorkDir()
        self.addCleanup(self.work.cleanup)

    def database(self):
        """The module's database daemons, started on first use."""
        if getattr(self, "module", None) is None:
            self.module = df.Module(self.work)
            self.addCleanup(self.module.finish)
        return self.module

    def start(self, config):
        # The daemon serves nothing before its database link is up.
        # A board with its identity in flash, as every real one has.
        env = df.gf.identity_image(self.work, type_id="orvhw002")
        env["ORVO_DISTRIDB_PORT"] = str(self.database().port)
        env["ORVO_GROUPTALK_PORT"] = str(self.database().grouptalk.port)
        # The board's coprocessor lines, simulated.
        if getattr(self, "board", None) is None:
            self.board = cf.Board(self.work)
            self.addCleanup(self.board.stop)
        env["ORVO_BOARD_ROOT"] = self.board.root
        daemon = ot.Daemon([DAEMON, config], env=env)
        self.addCleanup(daemon.kill)
        return daemon

    def config(self, **overrides):
        self.port = ot.free_port()
        values = {
            # Only the low 16 bits are the port.
            "listen_port": 65536 + self.port,
            "log_level": "DEBUG",
            "log_file": "stdout",
            "distridb_sql_dir": self.work.file("sql"),  # where the fixture's kvr-distridb keeps them
            "distridb_log_dir": self.work.file("log"),
            "ota_ipc_file": self.work.file("ota.ipc"),
            "ota_version_file": self.work.file("version"),
            "ota_state_file": self.work.file("ota-state.json"),
            "log_sdcard_helper_enable": False,
        }
        for key, value in overrides.items():
            if value is None:
                values.pop(key)
            else:
                values[key] = value
        return self.work.write_json("config.json", values)

    def test_wrong_argument_count_prints_usage_and_exits_1(self):
        for args in ([], [self.config(), "extra"]):
            with self.subTest(args=len(args)):
                result = ot.run([DAEMON] + args)
                self.assertEqual(result.returncode, 1)
                lines = ot.log_lines(result.stdout)
                self.assertEqual(lines, [("ERROR", "SYSTEM", "Usage: %s <configfile>" % DAEMON)])

    def test_missing_keys_are_all_named_and_stop_the_daemon(self):
        cases = [
            ["log_sdcard_helper_enable"],
            ["listen_port", "ota_state_file"],
            REQUIRED,
        ]
        for missing in cases:
            with self.subTest(missing=missing):
                path = self.config(**{key: None for key in missing})
                result = ot.run([DAEMON, path])
                self.assertEqual(result.returncode, 1)
                named = [msg for level, tag, msg in ot.log_lines(result.stdout)
                         if level == "ERROR" and tag == "CONFIG"]
                self.assertEqual(named, ["Missing configuration key '%s'" % key for key in missing])
                self.assertFalse(os.path.exists(self.work.file("ota-state.json")), "no step after the load runs")

    def test_unreadable_configuration_stops_the_daemon(self):
        broken = self.work.file("broken.json")
        with open(broken, "w") as out:
            out.write('{"listen_port": 80,')
        for path in (broken, self.work.file("absent.json")):
            with self.subTest(path=path):
                result = ot.run([DAEMON, path])
                self.assertEqual(result.returncode, 1)
                self.assertIn(("ERROR", "CONFIG", "Invalid configuration file: '%s'" % path),
                              ot.log_lines(result.stdout))

    def test_complete_configuration_starts_and_logs_in_the_line_format(self):
        daemon = self.start(self.config())
        daemon.wait_for_line(r"\]\[SYSTEM\] Start-up complete$")
        self.assertTrue(ot.wait_until(lambda: ot.port_open(self.port)), "serves on the low 16 bits of listen_port")
        def status(path):
            return ot.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                           "http://127.0.0.1:%d%s" % (self.port, path)]).stdout
        self.assertEqual(status("/no/such/route"), "404")
        self.assertEqual(status("/apiv1/zone/all"), "401", "a route behind the guard needs a token")
        self.assertEqual(status("/apiv1/system/first_install"), "200", "the set-up wizard's state is open")
        self.assertEqual(daemon.stop(), 0)
        lines = ot.log_lines("\n".join(daemon.rest_of_output()))
        self.assertIn(("INFO", "SYSTEM", "Starting with configuration '%s'" % self.work.file("config.json")), lines)
        self.assertFalse([line for line in lines if line[0] == "ERROR"], lines)

    def test_a_daemon_killed_at_once_leaves_its_last_lines_in_its_log_file(self):
        log = self.work.file("killed.log")
        daemon = self.start(self.config(log_file=log, log_level="INFO"))
        self.assertTrue(ot.wait_until(lambda: ot.port_open(self.port)), "start-up done")

        def logged():
            with open(log) as f:
                return ot.log_lines(f.read())
        # Each line is in the file as soon as it is logged, while the daemon runs...
        self.assertTrue(ot.wait_until(lambda: ("INFO", "SYSTEM", "Start-up complete") in logged(), 5), logged())
        # ...and stays there when the daemon gets no chance to write anything out.
        daemon.proc.kill()
        daemon.proc.wait()
        self.assertIn(("INFO", "SYSTEM", "Start-up complete"), logged())

    def test_output_to_a_pipe_has_no_colour_sequences(self):
        daemon = self.start(self.config(log_level="INFO"))
        daemon.wait_for_line(r"\]\[SYSTEM\] Start-up complete$")
        self.assertEqual(daemon.stop(), 0)
        raw = daemon.rest_of_output()
        self.assertFalse([line for line in raw if "\x1b" in line], raw)
        self.assertIn(("INFO", "SYSTEM", "Stopping on signal 15"), ot.log_lines("\n".join(raw)))

    def test_log_file_and_level_from_the_configuration(self):
        log = self.work.file("daemon.log")
        daemon = self.start(self.config(log_file=log, log_level="WARN"))
        self.assertTrue(ot.wait_until(lambda: ot.port_open(self.port)), "start-up done")
        self.assertEqual(daemon.stop(), 0)
        self.assertEqual(daemon.rest_of_output(), [], "nothing on standard output")
        with open(log) as f:
            text = f.read()
        self.assertNotIn("\x1b", text)
        # WARN hides the INFO lines of a clean start.
        self.assertEqual(ot.log_lines(text), [])

        daemon = self.start(self.config(log_file=log, log_level="INFO"))
        self.assertTrue(ot.wait_until(lambda: ot.port_open(self.port)))
        self.assertEqual(daemon.stop(), 0)
        with open(log) as f:
            lines = ot.log_lines(f.read())
        # Lines buffered for the file are written out when the daemon is stopped.
        self.assertIn(("INFO", "SYSTEM", "Start-up complete"), lines)
        self.assertEqual(lines[-1], ("INFO", "SYSTEM", "Stopping on signal 15"))

    def test_unopenable_log_file_falls_back_to_standard_output(self):
        target = self.work.file("no/such/dir/daemon.log")
        daemon = self.start(self.config(log_file=target))
        daemon.wait_for_line(r"\]\[SYSTEM\] Start-up complete$")
        self.assertEqual(daemon.stop(), 0)
        lines = ot.log_lines("\n".join(daemon.rest_of_output()))
        self.assertIn(("ERROR", "LOG", "Could not open '%s' for logging, falling back to standard output" % target),
                      lines)

    def test_update_state_file_is_settled_at_start(self):
        state = self.work.file("ota-state.json")
        cases = [
            ('{"target_version": 20261201, "state": 2}', {"target_version": 20261201, "state": 3}),
            ('{"target_version": 20261201, "state": 1}', {"target_version": 0, "state": 0}),
            ('{"target_version": 20261201, "state": 3}', {"target_version": 0, "state": 0}),
            ('{"target_version": 7, "state": "2"}', {"target_version": 0, "state": 0}),
            ('{"target_version": 7, "st', {"target_version": 0, "state": 0}),
            ('[2]', {"target_version": 0, "state": 0}),
            (None, {"target_version": 0, "state": 0}),
        ]
        for content, expected in cases:
            with self.subTest(content=content):
                if os.path.exists(state):
                    os.unlink(state)
                if content is not None:
                    with open(state, "w") as out:
                        out.write(content)
                daemon = self.start(self.config())
                daemon.wait_for_line(r"\]\[SYSTEM\] Start-up complete$")
                self.assertEqual(daemon.stop(), 0)
                with open(state) as f:
                    self.assertEqual(json.load(f), expected)
                leftovers = [n for n in os.listdir(self.work.path) if n.startswith("ota-state.json.")]
                self.assertEqual(leftovers, [], "no temporary file is left behind")


if __name__ == "__main__":
    unittest.main(verbosity=2)
