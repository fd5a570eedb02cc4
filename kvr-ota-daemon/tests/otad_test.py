#!/usr/bin/python3
"""kvr-ota-daemon against the fake cloud: a signed package goes through every
state to installed inside the install window (the daemon's clock moved with
faketime), hostile packages end in the error state with the script not run,
and the remote configuration (the controller's GET /apiv1/ota/config answer)
overrides enabling and the window."""

import datetime
import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "lib"))
import orvo_test as ot  # noqa: E402
from fake_cloud import FakeCloud  # noqa: E402

DAEMON = ot.binary("kvr-ota-daemon")
PACKAGER = os.path.join(ot.SOURCE_DIR, "libtul", "tests", "ota_package.py")
TYPE_ID = "orvhw002"
PACKAGE_PATH = "/ota/package.tar.gz"
EVERY_STATE = ["AVAILABLE", "DOWNLOADING", "DOWNLOADED", "UNPACKING", "UNPACKED", "VERIFIING", "VERIFIED",
               "INSTALLING", "INSTALLED"]


class Site:
    """A work directory, a signing key, the fake cloud and a fake reboot."""

    def __init__(self):
        self.work = ot.WorkDir()
        self.cloud = FakeCloud(self.work.file("cloud"))
        self.key = self.work.file("sign.pem")
        ot.run(["openssl", "genrsa", "-out", self.key, "2048"], timeout=30).check_returncode()
        self.public_key = ot.run(["openssl", "rsa", "-in", self.key, "-pubout"]).stdout
        self.bin = self.work.file("bin")
        os.makedirs(self.bin)
        self.reboots = self.work.file("reboots")
        with open(os.path.join(self.bin, "reboot"), "w") as f:
            f.write("#!/bin/sh\necho reboot >> '%s'\n" % self.reboots)
        os.chmod(os.path.join(self.bin, "reboot"), 0o755)
        self.marker = self.work.file("script-ran")
        self.outside = self.work.file("outside")
        os.makedirs(self.outside)

    def package(self, version=7, target=TYPE_ID, sign="payload", payload_extra=(), package_extra=(), reboot=True):
        manifest = {"ota_target_type": target, "ota_version": version, "reboot_after_update": reboot}
        script = "#!/bin/sh\npwd > '%s'\n" % self.marker
        description = {
            "key": self.key, "sign": sign,
            "payload": [{"name": "ota.manifest", "data": json.dumps(manifest)},
                        {"name": "ota.sh", "data": script, "mode": 0o644}] + list(payload_extra),
            "package": list(package_extra),
        }
        path = self.work.file("package.tar.gz")
        ot.run(["/usr/bin/python3", PACKAGER, path, json.dumps(description)], timeout=30).check_returncode()
        return path

    def offer(self, package, version=7, total=1, extra_rules=()):
        rules = list(extra_rules) + [
            {"path": "/devapi/ota/checkupdate", "method": "POST",
             "json": {"update_available": True, "url": self.cloud.url(PACKAGE_PATH), "version": version,
                      "total": total}},
        ]
        if package is not None:
            rules.append({"path": PACKAGE_PATH, "method": "GET", "body_file": package})
        self.cloud.script(rules)
        self.cloud.forget()

    def config(self, **overrides):
        settings = {
            "loglevel": "DEBUG", "logfile": "stdout",
            "ota_server": self.cloud.address, "ota_auth_method": "NIMBRA_CFG",
            "ota_version_file": self.work.file("version"), "ota_working_dir": self.work.file("ota-work"),
            "ota_pubkey_src": "CONFIG", "ota_pubkey": self.public_key,
            "mac_address_src": "CONFIG", "device_mac": "02:00:00:aa:bb:cc",
            "ipc_file": self.work.file("ota.ipc"),
            "ota_install_moment": "NOW", "ota_install_trigger_file": self.work.file("install-trigger"),
            "ota_install_window_start": 120, "ota_intall_window_end": 240,
            "ota_enabled": "true", "ota_remote_config_url": "",
            "device_type_src": "CONFIG", "device_type": TYPE_ID,
            "nb_typeid": TYPE_ID, "nb_devid": "ab12cd34", "nb_devkey": "k" * 64,
            "ca-bundle-file": self.cloud.ca,
        }
        settings.update(overrides)
        return self.work.write_json("otad.json", settings)

    def start(self, config, faketime=None):
        env = dict(os.environ, PATH=self.bin + ":" + os.environ["PATH"], TZ="UTC", ORVO_LOG_COLOUR="never")
        args = [DAEMON, config]
        if faketime is not None:
            env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1"
            args = ["faketime", faketime] + args
        return ot.Daemon(args, env=env)

    def ipc(self):
        try:
            with open(self.work.file("ota.ipc")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def wait_state(self, states, timeout=20):
        if not ot.wait_until(lambda: self.ipc().get("state") in states, timeout=timeout, interval=0.05):
            raise AssertionError("state %s not reached: %s" % (states, self.ipc()))
        return self.ipc()["state"]

    def close(self):
        self.cloud.stop()
        self.work.cleanup()


def states_logged(output):
    return [m.group(1) for m in (re.search(r"OTA state (\S+) \(\d+\)", line) for line in output) if m]


def files_under(directory):
    found = []
    for root, _dirs, files in os.walk(directory):
        found += [os.path.join(root, name) for name in files]
    return found


class SignedUpdate(unittest.TestCase):
    def setUp(self):
        self.site = Site()
        self.daemon = None

    def tearDown(self):
        if self.daemon:
            self.daemon.kill()
        self.site.close()

    def test_every_state_to_installed_when_the_window_opens(self):
        s = self.site
        s.offer(s.package(version=7), version=7, total=2)
        # Two seconds before the window opens, on the daemon's clock only.
        tomorrow = datetime.datetime.now(datetime.timezone.utc).date() + datetime.timedelta(days=1)
        start = "%s 01:59:57" % tomorrow.isoformat()
        self.daemon = s.start(s.config(ota_install_moment="TIMEWINDOW"), faketime=start)
        self.daemon.wait_for_line(r"OTA state VERIFIED", timeout=20)
        waiting = self.daemon.wait_for_line(r"Now \(\d+\) is not in \[", timeout=5)
        self.daemon.wait_for_line(r"The OTA update to version 7 is complete", timeout=15)
        output = list(self.daemon.output)
        self.assertEqual(states_logged(output), EVERY_STATE)
        inside = [line for line in output if re.search(r"Now \(\d+\) is in \[", line)]
        self.assertTrue(inside, output)
        now, low, high = map(int, re.search(r"\((\d+)\) is not in \[(\d+), (\d+)\]", waiting).groups())
        midnight = int(datetime.datetime.combine(tomorrow, datetime.time(), datetime.timezone.utc).timestamp())
        self.assertEqual((low, high), (midnight + 7200, midnight + 14400))
        self.assertLess(now, low)
        self.assertTrue(any("There are 2 updates available, first update is from 0 to 7" in line for line in output))

        ipc = s.ipc()
        self.assertEqual((ipc["state"], ipc["current_version"], ipc["target_version"], ipc["steps"]), (10, 7, 7, 2))
        with open(s.work.file("version")) as f:
            self.assertEqual(f.read().strip(), "7")
        # The script ran in a directory of the work directory, which is gone.
        with open(s.marker) as f:
            self.assertTrue(f.read().strip().startswith(s.work.file("ota-work")))
        self.assertFalse(os.path.exists(s.work.file("ota-work")))
        with open(s.reboots) as f:
            self.assertEqual(f.read().split(), ["reboot"])
        check = s.cloud.requests("/devapi/ota/checkupdate")[0]
        self.assertEqual(check["headers"]["content-type"], "application/json")
        self.assertEqual(check["headers"]["user-agent"], "kvr-ota-daemon/1.0")
        self.assertEqual(check["json"], {"type_id": TYPE_ID, "device_id": "ab12cd34", "device_key": "k" * 64,
                                         "device_version": 0, "mac": "02:00:00:aa:bb:cc"})
        self.assertIn(check["tls_version"], ("TLSv1.2", "TLSv1.3"))

    def test_trigger_file_decides_the_install(self):
        s = self.site
        s.offer(s.package(version=3, reboot=False), version=3)
        trigger = s.work.file("install-trigger")
        self.daemon = s.start(s.config(ota_install_moment="TRIGGERFILE"))
        s.wait_state([8])
        self.assertTrue(ot.wait_until(lambda: os.path.exists(trigger), timeout=5))
        with open(trigger) as f:
            self.assertEqual(f.read().strip(), "false")
        time.sleep(1.5)
        self.assertEqual(s.ipc()["state"], 8)
        self.assertFalse(os.path.exists(s.marker))
        with open(trigger + ".tmp", "w") as f:
            f.write("true")
        os.rename(trigger + ".tmp", trigger)
        s.wait_state([10])
        self.assertTrue(os.path.exists(s.marker))
        self.assertFalse(os.path.exists(s.reboots))

    def test_answer_without_total_leaves_the_state(self):
        s = self.site
        s.cloud.script([{"path": "/devapi/ota/checkupdate",
                         "json": {"update_available": True, "url": s.cloud.url(PACKAGE_PATH), "version": 7}}])
        self.daemon = s.start(s.config())
        self.daemon.wait_for_line(r"Missing one or more parameters in OTA server response", timeout=10)
        self.daemon.wait_for_line(r"Could not get update version", timeout=5)
        time.sleep(1)
        self.assertEqual(s.ipc()["state"], 0)
        self.assertEqual(s.cloud.requests(PACKAGE_PATH), [])


class HostilePackages(unittest.TestCase):
    """Each ends in the error state, the script not run, nothing written
    outside the work directory and no payload left in it."""

    def setUp(self):
        self.site = Site()

    def tearDown(self):
        self.site.close()

    def run_case(self, name, package, version=7, served=True):
        s = self.site
        for path in (s.marker, s.work.file("ota.ipc")):
            if os.path.exists(path):
                os.remove(path)
        shutil.rmtree(s.work.file("ota-work"), ignore_errors=True)
        s.offer(package if served else None, version=version)
        daemon = s.start(s.config())
        try:
            state = s.wait_state([10, 500])
        finally:
            daemon.kill()
        output = daemon.rest_of_output()
        self.assertEqual(state, 500, (name, output))
        self.assertFalse(os.path.exists(s.marker), name)
        self.assertEqual(os.listdir(s.outside), [], name)
        self.assertFalse(os.path.exists(s.work.file("escape")), name)
        left = [p for p in files_under(s.work.file("ota-work")) if os.path.basename(p) in ("payload.tar", "ota.sh")]
        self.assertEqual(left, [], name)
        with open(s.work.file("version")) as f:
            self.assertEqual(f.read().strip(), "0", name)
        self.assertFalse(os.path.exists(s.reboots), name)
        return output

    def test_hostile_packages(self):
        s = self.site
        outside = s.outside
        cases = [
            ("signature over other bytes", dict(sign="other"), 7),
            ("no signature", dict(sign="none"), 7),
            ("package entry climbing out", dict(package_extra=[{"name": "../../escape", "data": "x"}]), 7),
            ("extra package file", dict(package_extra=[{"name": "extra", "data": "x"}]), 7),
            ("payload link out of the directory",
             dict(payload_extra=[{"name": "lib", "type": "symlink", "target": outside},
                                 {"name": "lib/evil", "data": "x"}]), 7),
            ("payload absolute name", dict(payload_extra=[{"name": outside + "/abs", "data": "x"}]), 7),
            ("payload entry climbing out", dict(payload_extra=[{"name": "../../escape", "data": "x"}]), 7),
            ("manifest for another device type", dict(target="orvhw001"), 7),
            ("manifest version other than offered", dict(version=8), 7),
        ]
        for name, shape, offered in cases:
            with self.subTest(name):
                self.run_case(name, s.package(**shape), version=offered)
        with self.subTest("download refused"):
            output = self.run_case("download refused", None, served=False)
            self.assertTrue(any("Could not download OTA file got response 404 from server" in l for l in output))
        with self.subTest("signature message"):
            output = self.run_case("bad signature", s.package(sign="other"))
            self.assertTrue(any("[OTA-CRYPTO] OTA signature is not valid" in l for l in output), output)


class RemoteConfiguration(unittest.TestCase):
    """The remote URL answers what the controller's GET /apiv1/ota/config
    answers; it overrides ota_enabled and the window."""

    def setUp(self):
        self.site = Site()
        self.daemon = None

    def tearDown(self):
        if self.daemon:
            self.daemon.kill()
        self.site.close()

    def remote(self, **values):
        answer = {"enabled": True, "install_window_start": 0, "install_window_end": 0, "force_install": False}
        answer.update(values)
        return {"path": "/apiv1/ota/config", "method": "GET", "json": answer}

    def test_remote_disable_stops_checking(self):
        s = self.site
        s.offer(s.package(), extra_rules=[self.remote(enabled=False)])
        self.daemon = s.start(s.config(ota_remote_config_url=s.cloud.url("/apiv1/ota/config")))
        self.assertTrue(ot.wait_until(lambda: s.cloud.requests("/apiv1/ota/config"), timeout=10))
        time.sleep(2)
        self.assertEqual(s.cloud.requests("/devapi/ota/checkupdate"), [])
        self.assertEqual(s.ipc()["state"], 0)

    def test_remote_force_installs_outside_its_window(self):
        s = self.site
        now = datetime.datetime.now(datetime.timezone.utc)
        minute = now.hour * 60 + now.minute
        # A window that closed an hour ago (or opens in an hour), forced.
        window = {"install_window_start": (minute + 60) % 1380, "install_window_end": (minute + 60) % 1380 + 30}
        s.offer(s.package(reboot=False), extra_rules=[self.remote(force_install=True, **window)])
        self.daemon = s.start(s.config(ota_install_moment="TRIGGERFILE",
                                       ota_remote_config_url=s.cloud.url("/apiv1/ota/config")))
        s.wait_state([10])
        self.assertTrue(os.path.exists(s.marker))

    def test_remote_window_closed_keeps_waiting(self):
        s = self.site
        now = datetime.datetime.now(datetime.timezone.utc)
        minute = now.hour * 60 + now.minute
        window = {"install_window_start": (minute + 60) % 1380, "install_window_end": (minute + 60) % 1380 + 30}
        s.offer(s.package(reboot=False), extra_rules=[self.remote(**window)])
        self.daemon = s.start(s.config(ota_remote_config_url=s.cloud.url("/apiv1/ota/config")))
        s.wait_state([8])
        time.sleep(2)
        self.assertEqual(s.ipc()["state"], 8)
        self.assertFalse(os.path.exists(s.marker))


class CommandLine(unittest.TestCase):
    def test_usage_and_bad_configuration(self):
        result = ot.run([DAEMON])
        self.assertEqual(result.returncode, 1)
        self.assertIn("Usage: %s <configfile>" % DAEMON, result.stderr)
        work = ot.WorkDir()
        try:
            config = work.write_json("c.json", {"loglevel": "DEBUG", "logfile": "stdout"})
            result = ot.run([DAEMON, config])
            self.assertEqual(result.returncode, 1)
            self.assertIn("Required configuration parameter 'ota_server' is missing", result.stderr)
            self.assertIn("The application config could not be loaded, exiting", result.stderr)
        finally:
            work.cleanup()


if __name__ == "__main__":
    if shutil.which("faketime") is None:
        print("faketime is not installed (scripts/setup installs it)")
        sys.exit(77)
    unittest.main()
