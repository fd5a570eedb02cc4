#!/usr/bin/python3
"""The service files under etc/: procd init scripts for the board, systemd
units for a Debian host. Every daemon has both; systemd-analyze accepts the
units; the init scripts, run against a recording stand-in of procd's shell
helpers, declare the daemon with its configuration and a respawn that never
gives up; both supervisors start the daemons in the same order."""

import configparser
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import orvo_test as ot  # noqa: E402

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
ETC = os.path.join(TOP, "etc")
DAEMONS = ["kvr-grouptalk", "kvr-distridb", "kvrnd", "orvo-access-control", "kvr-ota-daemon", "kvr-connector"]

# What procd's rc.common gives an init script, recording each call.
RC_COMMON = r"""
procd_open_instance() { echo "open"; }
procd_set_param() { printf 'param'; for a in "$@"; do printf '\t%s' "$a"; done; printf '\n'; }
procd_close_instance() { echo "close"; }
mkdir() { printf 'mkdir'; for a in "$@"; do printf '\t%s' "$a"; done; printf '\n'; }
. "$1"
echo "START=$START STOP=$STOP USE_PROCD=$USE_PROCD"
start_service
"""


def procd_declaration(name):
    result = ot.run(["/bin/sh", "-c", RC_COMMON, "rc.common", os.path.join(ETC, "procd", name)])
    assert result.returncode == 0, result.stderr
    return [line.split("\t") for line in result.stdout.splitlines()]


def unit(name):
    parser = configparser.ConfigParser(strict=False, interpolation=None)
    parser.optionxform = str
    parser.read(os.path.join(ETC, "systemd", name + ".service"))
    return parser


class ServiceFiles(unittest.TestCase):
    def test_every_daemon_has_both_and_nothing_else_is_there(self):
        built = set(os.listdir(os.path.join(ot.BINARY_DIR, "bin")))
        self.assertTrue(set(DAEMONS) <= built, "a listed daemon is not built")
        self.assertEqual(sorted(os.listdir(os.path.join(ETC, "procd"))), sorted(DAEMONS))
        self.assertEqual(sorted(os.listdir(os.path.join(ETC, "systemd"))), sorted(d + ".service" for d in DAEMONS))

    def test_systemd_accepts_the_units(self):
        if shutil.which("systemd-analyze") is None:
            self.skipTest("no systemd-analyze")
        with tempfile.TemporaryDirectory() as scratch:
            for name in DAEMONS:
                with open(os.path.join(ETC, "systemd", name + ".service")) as f:
                    text = f.read()
                # The programs where this build has them; verify checks that
                # they can be run.
                text = text.replace("/usr/bin/", os.path.join(ot.BINARY_DIR, "bin") + "/")
                with open(os.path.join(scratch, name + ".service"), "w") as f:
                    f.write(text)
            result = subprocess.run(["systemd-analyze", "verify"] + [os.path.join(scratch, d + ".service")
                                                                    for d in DAEMONS],
                                    capture_output=True, text=True, timeout=60)
            # It warns (unknown keys, bad values) and still exits with 0.
            self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))

    def test_supervision_restarts_whatever_the_exit_status(self):
        for name in DAEMONS:
            with self.subTest(name=name):
                lines = procd_declaration(name)
                header = lines[next(i for i, l in enumerate(lines) if l[0].startswith("START="))][0]
                self.assertIn("USE_PROCD=1", header)
                params = {l[1]: l[2:] for l in lines if l[0] == "param"}
                self.assertEqual(params["command"], ["/usr/bin/" + name, "/etc/%s.json" % name])
                self.assertTrue(os.path.exists(os.path.join(ETC, name + ".json")), "no default configuration")
                threshold, pause, retries = params["respawn"]
                self.assertEqual(retries, "0", "procd gives up after that many quick restarts")
                self.assertLessEqual(int(pause), 5)
                self.assertEqual(lines.count(["open"]), 1)
                self.assertEqual(lines[-1], ["close"])

                service = unit(name)["Service"]
                self.assertEqual(service["ExecStart"], "/usr/bin/%s /etc/%s.json" % (name, name))
                # on-failure would leave a daemon that ended with 0 stopped.
                self.assertEqual(service["Restart"], "always")
                self.assertEqual(unit(name)["Unit"]["StartLimitIntervalSec"], "0")
                # The directories the default configuration names exist
                # before the daemon starts, under both supervisors.
                made = sorted(sum((l[1:] for l in lines if l[0] == "mkdir"), []))
                pre = service.get("ExecStartPre", "")
                self.assertEqual(sorted(a for a in pre.split()[2:]), [m for m in made if m != "-p"])

    def test_both_supervisors_start_them_in_one_order(self):
        start = {}
        for name in DAEMONS:
            header = next(l[0] for l in procd_declaration(name) if l[0].startswith("START="))
            start[name] = int(re.match(r"START=(\d+) STOP=(\d+)", header).group(1))
            stop = int(re.match(r"START=(\d+) STOP=(\d+)", header).group(2))
            self.assertEqual(start[name] + stop, 100, "%s stops in the reverse order" % name)
        procd_order = sorted(DAEMONS, key=lambda d: start[d])
        self.assertEqual(len(set(start.values())), len(DAEMONS))
        # The controller comes after the database daemon, which comes after
        # the broker it connects to; the updater and the tunnel, which lead
        # to the controller, after it.
        self.assertEqual(procd_order[-3:], ["orvo-access-control", "kvr-ota-daemon", "kvr-connector"])
        self.assertLess(procd_order.index("kvr-grouptalk"), procd_order.index("kvr-distridb"))
        for name in DAEMONS:
            after = unit(name)["Unit"].get("After", "").split()
            wants = unit(name)["Unit"].get("Wants", "").split()
            ours = [a[:-len(".service")] for a in after if a[:-len(".service")] in DAEMONS]
            for other in ours:
                self.assertLess(start[other], start[name], "%s after %s" % (name, other))
                self.assertIn(other + ".service", wants, "%s pulls in %s" % (name, other))
        self.assertEqual(sorted(unit("orvo-access-control")["Unit"]["After"].split()),
                         ["kvr-distridb.service", "kvr-grouptalk.service"])

    def test_init_scripts_pass_shellcheck(self):
        if shutil.which("shellcheck") is None:
            self.skipTest("no shellcheck")
        # rc.common defines START, STOP and the procd helpers.
        result = ot.run(["shellcheck", "-s", "sh", "-e", "SC2034,SC1008"] +
                        [os.path.join(ETC, "procd", d) for d in DAEMONS])
        self.assertEqual(result.returncode, 0, result.stdout)


if __name__ == "__main__":
    unittest.main()
