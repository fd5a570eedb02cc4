#!/usr/bin/python3
"""kvr-connector against the fake cloud with a recording stand-in for ssh:
the flag, key generation and registration, the exit-code table of the ssh
child, a start of ssh that fails, the reboot after ten failures, the
platform values that must not reach ssh, and the setnbflag mode."""

import json
import os
import signal
import stat
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "lib"))
import orvo_test as ot  # noqa: E402
from fake_cloud import FakeCloud  # noqa: E402

CONNECTOR = ot.binary("kvr-connector")
IDENTITY = ot.binary("nb-identity")
TYPE_ID, DEVICE_ID = "orvhw002", "ab12cd34"
HOST_KEY = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC7"

FAKE_SSH = """#!/bin/sh
echo "$@" >> '%(calls)s'
behaviour=$(cat '%(behaviour)s')
case "$behaviour" in
  exit*) exit ${behaviour#exit } ;;
  kill*) kill -${behaviour#kill } $$ ; sleep 5 ;;
  *) exec sleep 30 ;;
esac
"""


def make_identity(work, active):
    factory, writable = work.file("factory.img"), work.file("writable.img")
    key = work.file("fw.pem")
    ot.run(["openssl", "genrsa", "-out", key, "1024"], timeout=30).check_returncode()
    ot.run([IDENTITY, "factory", "--out", factory, "--type-id", TYPE_ID, "--device-id", DEVICE_ID,
            "--device-key", "d" * 64, "--firmware-key-file", key, "--mac", "02:00:00:aa:bb:cc"]).check_returncode()
    ot.run([IDENTITY, "writable", "--out", writable, "--nimbra-active", "on" if active else "off"]).check_returncode()
    return {"NB_MTD1_PATH": writable, "NB_MTD2_PATH": factory}


class Bed:
    def __init__(self, active=True):
        self.work = ot.WorkDir()
        self.cloud = FakeCloud(self.work.file("cloud"))
        self.flash = make_identity(self.work, active)
        self.calls = self.work.file("ssh-calls")
        self.behaviour = self.work.file("ssh-behaviour")
        self.set_behaviour("run")
        self.ssh = self.work.file("ssh")
        with open(self.ssh, "w") as f:
            f.write(FAKE_SSH % {"calls": self.calls, "behaviour": self.behaviour})
        os.chmod(self.ssh, 0o755)
        self.bin = self.work.file("bin")
        os.makedirs(self.bin)
        self.reboots = self.work.file("reboots")
        with open(os.path.join(self.bin, "reboot"), "w") as f:
            f.write("#!/bin/sh\necho reboot >> '%s'\n" % self.reboots)
        os.chmod(os.path.join(self.bin, "reboot"), 0o755)
        self.node({"hostkey": HOST_KEY, "ipv4": "127.0.0.1"})
        self.daemon = None

    def node(self, values, extra=()):
        answer = {"result": True, "port": 40022, "ipv4": "127.0.0.1", "ipv6": "::1", "serverport": 2222}
        answer.update(values)
        self.cloud.script(list(extra) + [{"path": "/devapi/platformconnect", "json": answer}])

    def set_behaviour(self, text):
        with open(self.behaviour, "w") as f:
            f.write(text)

    def env(self):
        return dict(os.environ, PATH=self.bin + ":" + os.environ["PATH"], **self.flash)

    def config(self, **overrides):
        settings = {
            "ssh_poll_time": 5, "nimbra_address": self.cloud.address, "ssh_path": self.ssh,
            "ssh_keygen_path": "/usr/bin/ssh-keygen", "loglevel": "DEBUG", "logfile": "stdout",
            "identity_file": self.work.file("id_rsa"), "ipc_path": self.work.file("connector.ipc"),
            "known_hosts_file": self.work.file("known_hosts"),
            "ssh_pid_file": self.work.file("ssh.pid"), "ca_file": self.cloud.ca, "retry_wait_ms": 50,
        }
        settings.update(overrides)
        return self.work.write_json("connector.json", settings)

    def start(self, **overrides):
        self.daemon = ot.Daemon([CONNECTOR, self.config(**overrides)], env=self.env())
        return self.daemon

    def status(self):
        try:
            with open(self.work.file("connector.ipc")) as f:
                return f.read()
        except OSError:
            return None

    def wait_status(self, value, timeout=20):
        if not ot.wait_until(lambda: self.status() == value, timeout=timeout, interval=0.02):
            raise AssertionError("status %r not reached (%r): %s" % (value, self.status(),
                                                                      self.daemon.output if self.daemon else ""))

    def ssh_calls(self):
        try:
            with open(self.calls) as f:
                return f.read().splitlines()
        except OSError:
            return []

    def close(self):
        if self.daemon:
            self.daemon.kill()
        self.cloud.stop()
        self.work.cleanup()


class Cycle(unittest.TestCase):
    def setUp(self):
        self.bed = None

    def tearDown(self):
        if self.bed:
            self.bed.close()

    def test_flag_then_keys_registration_and_tunnel(self):
        b = self.bed = Bed(active=False)
        b.start()
        b.wait_status("0")
        time.sleep(0.5)
        self.assertEqual(b.cloud.requests(), [], "no request before the flag is set")
        result = ot.run([CONNECTOR, "setnbflag", "true"], env=b.env())
        self.assertEqual((result.returncode, result.stdout), (0, "Nimbra connection flag is enabled\n\n"))
        b.wait_status("5")
        b.daemon.wait_for_line(r"Nimbra connection established with pid: \d+")
        identity = b.work.file("id_rsa")
        self.assertEqual(stat.S_IMODE(os.stat(identity).st_mode), 0o600)
        with open(identity + ".pub") as f:
            public = f.read()
        registered = b.cloud.requests("/devapi/newkey")
        self.assertEqual(len(registered), 1)
        self.assertEqual(registered[0]["json"]["ssh_key"], public)
        self.assertEqual(registered[0]["json"]["type_id"], TYPE_ID)
        self.assertEqual(registered[0]["headers"]["user-agent"], "kvr-device/1.0 KVR-connector/1.0")
        paths = [r["path"] for r in b.cloud.requests()]
        self.assertEqual(paths, ["/devapi/hello", "/devapi/newkey", "/devapi/platformconnect"])
        with open(b.work.file("known_hosts")) as f:
            self.assertEqual(f.read(), "[127.0.0.1]:2222 %s\n" % HOST_KEY)
        argv = b.ssh_calls()[0].split()
        self.assertEqual(argv[:7], ["-p", "2222", "-R", "0.0.0.0:40022:localhost:80", "-i", identity, "-N"])
        self.assertEqual(argv[-1], "%s.%s@127.0.0.1" % (TYPE_ID, DEVICE_ID))
        # SIGTERM while monitoring ends the child and the program.
        self.assertEqual(b.daemon.stop(), 0)
        self.assertFalse(os.path.exists(b.work.file("ssh.pid")))
        self.assertEqual(subprocess.run(["pgrep", "-f", b.ssh], capture_output=True).returncode, 1)

        # The pair is in flash now: a new run installs it, generates and
        # registers nothing.
        b.cloud.forget()
        os.remove(identity)
        os.remove(b.work.file("connector.ipc"))
        b.start()
        b.wait_status("5")
        self.assertEqual(b.cloud.requests("/devapi/newkey"), [])
        with open(identity + ".pub") as f:
            self.assertEqual(f.read(), public)
        self.assertEqual(stat.S_IMODE(os.stat(identity).st_mode), 0o600)

    def test_exit_code_table(self):
        b = self.bed = Bed()
        cases = [("exit 255", "restart"), ("exit 1", "restart"), ("kill HUP", "restart"), ("kill SEGV", "restart"),
                 ("exit 0", "exit"), ("exit 3", "exit"), ("kill TERM", "exit"), ("kill INT", "exit")]
        for behaviour, action in cases:
            with self.subTest(behaviour):
                if os.path.exists(b.calls):
                    os.remove(b.calls)
                b.set_behaviour(behaviour)
                daemon = b.start()
                if action == "restart":
                    self.assertTrue(ot.wait_until(lambda: len(b.ssh_calls()) >= 2, timeout=15), daemon.output)
                    daemon.wait_for_line(r"restarting the Nimbra connection")
                    daemon.kill()
                else:
                    self.assertEqual(daemon.proc.wait(timeout=15), 0)
                    self.assertEqual(len(b.ssh_calls()), 1)
                    out = daemon.rest_of_output()
                    self.assertTrue(any("exiting" in l or "will also exit" in l for l in out), out)
                b.daemon = None

    def test_ssh_that_cannot_start_is_a_counted_failure(self):
        b = self.bed = Bed()
        d = b.start(ssh_path=b.work.file("no-such-ssh"))
        d.wait_for_line(r"Nimbra connection failed with error: No such file or directory")
        d.wait_for_line(r"Nimbra connection failed for 1 consecutive times")
        # Retried, never reported as a running tunnel, still supervising.
        self.assertTrue(ot.wait_until(lambda: sum("No such file" in l for l in d.output) >= 3, timeout=10))
        self.assertIsNone(d.proc.poll())
        self.assertFalse(any("Nimbra connection established" in l for l in d.output))

    def test_reboot_from_the_tenth_failure_on(self):
        b = self.bed = Bed()
        b.cloud.script([{"path": "/devapi/hello", "method": "GET", "status": 503}])
        d = b.start(reboot_after_fail=True)
        d.wait_for_line(r"Nimbra connection failed for 12 consecutive times", timeout=30)
        d.kill()
        out = d.rest_of_output()
        failures = max(int(l.split("failed for ")[1].split()[0]) for l in out if "consecutive times" in l)
        with open(b.reboots) as f:
            self.assertEqual(len(f.read().split()), failures - 9)
        self.assertEqual(b.status(), "1")

    def test_unsafe_node_values_never_reach_ssh(self):
        b = self.bed = Bed()
        for values in ({"hostkey": HOST_KEY + "\n[10.0.0.9]:22 " + HOST_KEY},
                       {"ipv4": "-oProxyCommand=touch /tmp/x"}, {"serverport": 70000}):
            with self.subTest(values):
                b.node(values)
                b.cloud.forget()
                d = b.start()
                d.wait_for_line(r"The Nimbra platform sent a malformed response")
                self.assertTrue(ot.wait_until(lambda: len(b.cloud.requests("/devapi/platformconnect")) >= 2))
                self.assertEqual(b.status(), "2")
                self.assertEqual(b.ssh_calls(), [])
                self.assertFalse(os.path.exists(b.work.file("known_hosts")))
                d.kill()
                b.daemon = None


class CommandLine(unittest.TestCase):
    def test_usage_and_flag_mode(self):
        work = ot.WorkDir()
        try:
            flash = make_identity(work, False)
            env = dict(os.environ, **flash)
            usage = "Usage: %s <configfile> or %s setnbflag true/false\n" % (CONNECTOR, CONNECTOR)
            cases = [
                ([], 1, "", usage),
                (["a", "b", "c"], 1, "", usage),
                (["setnbflag", "maybe"], 1, "", "Usage: %s <configfile>\n or %s setnbflag true/false\n"
                 % (CONNECTOR, CONNECTOR)),
                (["setnbflag", "true"], 0, "Nimbra connection flag is enabled\n\n", ""),
                (["setnbflag", "false"], 0, "Nimbra connection flag is disabled\n\n", ""),
            ]
            for args, code, out, err in cases:
                with self.subTest(args):
                    result = ot.run([CONNECTOR] + args, env=env)
                    self.assertEqual((result.returncode, result.stdout, result.stderr), (code, out, err))
            broken = dict(os.environ, NB_MTD1_PATH=work.file("missing/dir/img"), NB_MTD2_PATH=flash["NB_MTD2_PATH"])
            result = ot.run([CONNECTOR, "setnbflag", "true"], env=broken)
            self.assertEqual((result.returncode, result.stdout), (1, "Could not set the Nimbra connection flag to true\n\n"))
            config = work.write_json("c.json", {"ssh_poll_time": 5})
            result = ot.run([CONNECTOR, config], env=env)
            self.assertEqual(result.returncode, 1)
            self.assertIn("Missing key 'nimbra_address' in configuration\n", result.stderr)
            self.assertTrue(result.stderr.endswith("The application configuration could not be loaded\n"))
            with open(work.file("bad.json"), "w") as f:
                f.write("{not json")
            result = ot.run([CONNECTOR, work.file("bad.json")], env=env)
            self.assertEqual(result.stderr, "The configuration file could not be parsed\n"
                                            "The application configuration could not be loaded\n")
        finally:
            work.cleanup()


if __name__ == "__main__":
    if not os.path.exists("/usr/bin/ssh-keygen"):
        print("ssh-keygen is not installed (scripts/setup installs openssh-client)")
        sys.exit(77)
    unittest.main()
