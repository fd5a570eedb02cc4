#!/usr/bin/python3
"""kvr-grouptalk as a program: command line, required configuration, store
files at start-up, identity, where it listens, and shutdown."""

import json
import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import grouptalk_fixture as gf  # noqa: E402

ot = gf.ot

REQUIRED = ["loglevel", "logfile", "member-port", "member-server-cert", "member-server-key", "client-port",
            "member-db", "namespace-db", "member-ping-timeout", "broker-address", "broker-port"]


def messages(output):
    return [(level, tag, message) for level, tag, message in ot.log_lines(output)]


class Daemon(unittest.TestCase):
    def setUp(self):
        self.work = ot.WorkDir()
        self.addCleanup(self.work.cleanup)

    def start(self, config=None, env=None):
        gt = gf.Grouptalk(self.work, config=config, env=env)
        self.addCleanup(gt.finish)
        return gt

    def test_command_line_needs_exactly_the_configuration_file(self):
        for args in ([], ["a.json", "b.json"]):
            with self.subTest(args=args):
                result = ot.run([gf.DAEMON] + args)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, "Usage: %s <configfile>\n" % gf.DAEMON)

    def test_first_missing_required_key_stops_the_daemon(self):
        cases = [[key] for key in REQUIRED] + [["member-server-key", "loglevel", "broker-port"]]
        for missing in cases:
            with self.subTest(missing=missing):
                config = gf.base_config(self.work)
                for key in missing:
                    del config[key]
                result = ot.run([gf.DAEMON, self.work.write_json("config.json", config)])
                self.assertEqual(result.returncode, 1)
                first = min(missing, key=REQUIRED.index)
                self.assertEqual(messages(result.stdout), [
                    ("ERROR", "CONFIG", "Required configuration parameter '%s' is missing" % first),
                    ("ERROR", "CONFIG", "Configuration could not be loaded, exiting application"),
                ])
                self.assertFalse(os.path.exists(self.work.file("namespaces.json")))

    def test_unparsable_configuration_stops_the_daemon(self):
        path = self.work.file("broken.json")
        with open(path, "w") as out:
            out.write('{"loglevel": "DEBUG",')
        for config in (path, self.work.file("absent.json")):
            with self.subTest(config=config):
                result = ot.run([gf.DAEMON, config])
                self.assertEqual(result.returncode, 1)
                self.assertEqual(messages(result.stdout), [
                    ("ERROR", "CONFIG", "Could not parse the JSON configuration file '%s'" % config),
                    ("ERROR", "CONFIG", "Configuration could not be loaded, exiting application"),
                ])

    def test_store_files_that_cannot_be_used_stop_the_daemon(self):
        cases = [
            ("namespaces.json", [{"name": "***", "key": "k"}], "CRYPTO-NAMESPACE",
             "Could not initialize the crypto namespaces, exiting application"),
            ("namespaces.json", [{"name": "*****", "key": "k"}], "CRYPTO-NAMESPACE",
             "Could not initialize the crypto namespaces, exiting application"),
            ("members.json", {"hostname": "mod-a"}, "MEMBER-STORE",
             "Could not initialize the member store, exiting application"),
        ]
        for name, contents, tag, message in cases:
            with self.subTest(name=name, contents=contents):
                for stale in ("namespaces.json", "members.json"):
                    if os.path.exists(self.work.file(stale)):
                        os.remove(self.work.file(stale))
                self.work.write_json(name, contents)
                result = ot.run([gf.DAEMON, self.work.write_json("config.json", gf.base_config(self.work))])
                self.assertEqual(result.returncode, 1)
                self.assertEqual(messages(result.stdout)[-1], ("ERROR", tag, message))

    def test_unprovisioned_module_forgets_its_members(self):
        self.work.write_json("members.json", [
            {"hostname": "mod-b", "port": 2002, "connection_method": "LAN", "resolve_mechanism": "DNS"}])
        gt = self.start()
        self.assertEqual(gt.request("$SYS/members/state"), [])
        with open(self.work.file("members.json")) as f:
            self.assertEqual(json.load(f), [])

    def test_provisioning_survives_a_restart(self):
        gt = self.start()
        gt.provision()
        self.assertEqual(gt.stop(), 0)
        gt = self.start(config=gt.config)
        self.assertEqual([m["hostname"] for m in gt.request("$SYS/members/state")], ["mod-a"])
        watcher = gt.subscriber("OLEP/after", count=1)
        gt.publish("OLEP/after", "still provisioned")
        self.assertEqual(gf.received(watcher), ["still provisioned"])

    def test_identity_from_the_board(self):
        env = gf.identity_image(self.work)
        gt = self.start(config=gf.base_config(self.work, hostname=None, serial=None), env=env)
        this = gt.request("$SYS/member/this")
        self.assertEqual(this, {"serialno": "QVX7654321", "hostname": "00A1B2C3.ORVHW002.nimbra.local"})
        gt.wait_for(r"\[DEBUG\]\[APP\] Local hostname: '00A1B2C3.ORVHW002.nimbra.local', "
                    r"serial number: 'QVX7654321'$")

    def test_configured_identity_wins_and_is_cut(self):
        config = gf.base_config(self.work, hostname="h" * 70, serial="QVX0123456789ABCDEF")
        gt = self.start(config=config, env=gf.identity_image(self.work))
        self.assertEqual(gt.request("$SYS/member/this"), {"serialno": "QVX0123456789AB", "hostname": "h" * 63})

    def test_client_port_listens_on_loopback_only(self):
        gt = self.start()
        result = ot.run(["ss", "-ltnH", "sport", "=", ":%d" % gt.port])
        result.check_returncode()
        local = sorted(line.split()[3] for line in result.stdout.splitlines())
        self.assertEqual(local, ["127.0.0.1:%d" % gt.port, "[::1]:%d" % gt.port], result.stdout)

    def test_port_in_use_stops_the_daemon(self):
        gt = self.start()
        config = gf.base_config(self.work)
        config["client-port"] = gt.port
        config["namespace-db"] = self.work.file("second-namespaces.json")
        result = ot.run([gf.DAEMON, self.work.write_json("second.json", config)])
        self.assertEqual(result.returncode, 1)
        self.assertIn("Could not listen on '127.0.0.1' port %d (98): address already in use" % gt.port,
                      [message for _, _, message in messages(result.stdout)])

    def test_signals_end_the_daemon_cleanly(self):
        # SIGTERM is how the service supervisors stop it.
        for sig, name in ((signal.SIGINT, "SIGINT"), (signal.SIGHUP, "SIGHUP"), (signal.SIGTERM, "SIGTERM")):
            with self.subTest(signal=name):
                gt = gf.Grouptalk(self.work)
                if sig == signal.SIGINT:
                    gt.provision()
                client = gf.RawClient(gt.port)
                client.connect()
                self.assertEqual(gt.stop(sig), 0)
                lines = messages("\n".join(gt.daemon.rest_of_output()))
                self.assertIn(("INFO", "APP", "Received '%s' signal, now quitting" % name), lines)
                self.assertIn(("INFO", "KVRND", "Cancelling all lookups"), lines)
                self.assertTrue(client.closed_by_peer())
                client.close()
                with open(self.work.file("namespaces.json")) as f:
                    kept = json.load(f)
                self.assertEqual(len(kept), 1, "shutdown frees the stores, it does not empty the files")

    def test_log_file_target(self):
        config = gf.base_config(self.work)
        config["logfile"] = self.work.file("grouptalk.log")
        config["loglevel"] = "INFO"
        process = subprocess.Popen([gf.DAEMON, self.work.write_json("config.json", config)],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: process.poll() is None and process.kill())

        def accepting():
            try:
                gf.RawClient(config["client-port"]).close()
                return True
            except OSError:
                return False
        self.assertTrue(ot.wait_until(accepting, timeout=gf.DEADLINE))
        process.send_signal(signal.SIGINT)
        output, _ = process.communicate(timeout=gf.DEADLINE)
        self.assertEqual(process.returncode, 0)
        self.assertEqual(output, b"", "nothing goes to standard output")
        with open(config["logfile"]) as f:
            lines = messages(f.read())
        self.assertIn(("INFO", "CLIENT-SERVER", "Started listening on port %d" % config["client-port"]), lines)
        self.assertEqual([level for level, _, _ in lines if level == "DEBUG"], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
