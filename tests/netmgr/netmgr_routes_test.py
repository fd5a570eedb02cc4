#!/usr/bin/python3
"""kvr-network-manager's routes driven with curl, as the front panel and the
console call them: the system settings files it writes (compared with
golden files), the store, the scan list from recorded wireless replies,
the refusals, and who may call it: this machine, or another host with a
controller operator's token that the real controller confirms. Secrets
(Wi-Fi passwords, the SIM PIN) never come back in an answer nor reach the
log.

The other host is an address the test gives its own network namespace
(made before anything starts, gone with the test's process)."""

import ctypes
import json
import os
import stat
import subprocess
import sys
import unittest

CLONE_NEWNET = 0x40000000
OTHER = "10.77.98.1"


def other_address():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        return None
    for args in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", OTHER + "/32", "dev", "lo"]):
        subprocess.run(args, check=True, timeout=10)
    return OTHER


OTHER_ADDRESS = other_address()

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import orvo_test as ot  # noqa: E402
import controller_fixture as cf  # noqa: E402
import netmgr_fixture as nf  # noqa: E402

SECRETS = ["wifi-secret-1", "ap-secret-22", "sim-pass-333", "4711", "enterprise-pw"]
REQUESTS = [
    ("/network/ethernet", {"name": "wan", "ipv4": {"cfg_method": "MANUAL", "addr": "192.0.2.10",
                                                   "subnet": "255.255.255.0", "gateway": "192.0.2.1",
                                                   "dns": ["192.0.2.53", "192.0.2.54"], "metric": 10}}),
    ("/network/ethernet", {"name": "lan", "ipv4": {"cfg_method": "DHCP"}}),
    ("/network/wlan", {"enabled": True, "phy": "radio0", "mode": "STA", "zone": "WAN", "ssid": "Site WiFi",
                       "security": "WEP", "password": "wifi-secret-1", "ipv4": {"cfg_method": "DHCP", "metric": 20}}),
    ("/network/wlan", {"enabled": True, "phy": "radio1", "mode": "STA", "zone": "LAN", "ssid": "Nowhere",
                       "security": "WPA2-ENTERPRISE", "username": "svc", "password": "enterprise-pw"}),
    ("/network/wlanconfignetwork", {"enabled": True, "password": "ap-secret-22"}),
    ("/network/cellular", {"enabled": True, "modem": "cdc-wdm0", "apn": "internet.example", "auth": "chap",
                           "username": "sim", "password": "sim-pass-333", "pincode": "4711", "metric": 30}),
]


class Routes(unittest.TestCase):
    def setUp(self):
        self.work = ot.WorkDir()
        self.addCleanup(self.work.cleanup)
        self.nm = nf.NetworkManager(self.work)
        self.nm.write_replay("family", [nf.family_reply()])
        self.nm.write_replay("interfaces", [nf.interface_reply(5, "wlanradio0STA")])
        self.nm.write_replay("scan", [
            nf.bss_reply([2, 0, 0, 0, 0, 1], 2412, -7000, b"Site WiFi", rsn_akm=2, privacy=True),
            nf.bss_reply([2, 0, 0, 0, 0, 2], 2484, -4000, b" odd\nname", privacy=True),
            nf.bss_reply([2, 0, 0, 0, 0, 3], 5180, -9500, b"Office", rsn_akm=8, privacy=True)])
        self.addCleanup(self.nm.stop)
        self.nm.start()

    def test_routes_write_the_golden_settings_files(self):
        for path, body in REQUESTS:
            status, _ = self.nm.curl("POST", path, body)
            self.assertEqual(status, 200, path)
        # radio0 has a device section; radio1 has none and is left out.
        for package in ("network", "wireless", "firewall"):
            with open(os.path.join(nf.GOLDEN, package)) as f:
                self.assertEqual(self.nm.package(package), f.read(), package)
        self.assertEqual(stat.S_IMODE(os.stat(self.nm.store).st_mode), 0o600)
        with open(self.nm.store) as f:
            stored = json.load(f)
        self.assertEqual([w["security"] for w in stored["wlan"]], [1, 5, 4], "WEP is stored as the WEP code")
        self.assertTrue(ot.wait_until(lambda: os.path.exists(self.nm.init_log)))
        with open(self.nm.init_log) as f:
            self.assertIn("reload", f.read().split())

        status, answer = self.nm.curl("GET", "/network/system")
        self.assertEqual(status, 200)
        text = json.dumps(answer)
        for secret in SECRETS:
            self.assertNotIn(secret, text)
        self.assertNotIn('"password"', text)
        self.assertNotIn('"pincode"', text)
        self.assertEqual(answer["software_version"], "0.0.1")
        self.assertEqual(answer["radios"], ["radio0"])
        self.assertEqual([c["modem"] for c in answer["stored"]["cellular"]], ["cdc-wdm0"])
        self.assertTrue(answer["stored"]["cellular"][0]["pincode_set"])
        # The leftover secret must not be in the log either.
        self.nm.stop()
        log = "\n".join(self.nm.daemon.rest_of_output())
        for secret in SECRETS:
            self.assertNotIn(secret, log)
        self.assertIn("Detected HAL type PX301 V1", log)
        self.assertIn("Detected 1 WLAN radio\n", log + "\n")

    def test_a_password_not_sent_again_is_kept_and_the_access_point_switches_off(self):
        self.assertEqual(self.nm.curl("POST", "/network/wlanconfignetwork",
                                      {"enabled": True, "password": "ap-secret-22"})[0], 200)
        self.assertIn("option key 'ap-secret-22'", self.nm.package("wireless"))
        self.assertEqual(self.nm.curl("POST", "/network/wlanconfignetwork", {"enabled": False})[0], 200)
        wireless = self.nm.package("wireless")
        self.assertNotIn("wlanradio0AP", wireless)
        self.assertIn("option ssid 'd3409edd936a44a496a3df82589a7a1d'", wireless,
                      "with nothing enabled the radio keeps a station to scan with")
        body = {"enabled": True, "phy": "radio0", "mode": "AP", "zone": "LAN", "ssid": "gate-controller",
                "security": "WPA2-PERSONAL"}
        self.assertEqual(self.nm.curl("POST", "/network/wlan", body)[0], 200)
        self.assertIn("option key 'ap-secret-22'", self.nm.package("wireless"))

    def test_refusals(self):
        before = {p: self.nm.package(p) for p in ("network", "wireless", "firewall")}
        cases = [
            ("/network/ethernet", {"name": "lan.proto"}),
            ("/network/ethernet", {"name": "wan=x"}),
            ("/network/ethernet", {"name": "wan", "ipv4": {"cfg_method": "MANUAL", "addr": "192.0.2.1"}}),
            ("/network/ethernet", {}),
            ("/network/wlan", {"enabled": True, "phy": "radio0", "mode": "STA", "zone": "WAN", "ssid": "x"}),
            ("/network/wlan", {"enabled": True, "phy": "radio0", "mode": "STA", "zone": "DMZ", "ssid": "x",
                               "security": "NONE"}),
            ("/network/wlan", {"enabled": True, "phy": "radio0.x", "mode": "STA", "zone": "LAN", "ssid": "x",
                               "security": "NONE"}),
            ("/network/wlanconfignetwork", {"enabled": True, "password": "short"}),
            ("/network/wlanconfignetwork", {"password": "long enough"}),
            ("/network/cellular", {"enabled": True, "modem": "cdc-wdm0", "apn": "a", "auth": "chap"}),
            ("/network/cellular", {"enabled": True, "modem": "cdc-wdm0", "apn": "a", "auth": "kerberos",
                                   "username": "", "password": "", "pincode": "", "metric": 1}),
        ]
        for path, body in cases:
            with self.subTest(path=path, body=body):
                self.assertEqual(self.nm.curl("POST", path, body)[0], 400)
        self.assertEqual(self.nm.curl("POST", "/network/ethernet", "not json")[0], 400)
        self.assertEqual({p: self.nm.package(p) for p in before}, before)

    def test_scan_list(self):
        self.assertTrue(ot.wait_until(lambda: len(self.nm.curl("GET", "/network/wlan/available")[1] or []) == 3,
                                      timeout=15))
        _, points = self.nm.curl("GET", "/network/wlan/available")
        self.assertEqual(points, [
            {"bssid": "02:00:00:00:00:01", "ssid": "Site WiFi", "security": "WPA2-PERSONAL", "signal": -70.00,
             "quality": 50, "channel": 1},
            {"bssid": "02:00:00:00:00:02", "ssid": "\\x20odd\\x0aname", "security": "WEP", "signal": -40.00,
             "quality": 100, "channel": 14},
            {"bssid": "02:00:00:00:00:03", "ssid": "Office", "security": "WPA3-PERSONAL", "signal": -95.00,
             "quality": 0, "channel": 0}])
        _, status = self.nm.curl("GET", "/network/system")
        self.assertEqual(status["available_wlans"], points)
        self.assertEqual(status["wlan"][0]["name"], "wlanradio0STA")
        self.assertEqual(status["wlan"][0]["channel"], 6)
        self.assertEqual(status["wlan"][0]["channel_width"], "20MHz HT")
        # The raw text: two decimals for the signal.
        raw = ot.run(["curl", "-s", "http://127.0.0.1:%d/network/wlan/available" % self.nm.port]).stdout
        self.assertIn('"signal":-70.00', raw)


@unittest.skipIf(OTHER_ADDRESS is None, "needs the right to make a network namespace")
class Guard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = ot.WorkDir()
        cls.addClassCleanup(cls.work.cleanup)
        cls.c = cf.started_controller(cls, work=cls.work, log_level="INFO")
        cls.token = cls.c.login()
        cls.nm = nf.NetworkManager(cls.work, extra_config={
            "token_check_url": "http://127.0.0.1:%d/apiv1/user/config" % cls.c.port})
        cls.addClassCleanup(cls.nm.stop)
        cls.nm.start()

    def call(self, extra, host=OTHER_ADDRESS, path="/network/system"):
        args = ["curl", "-s", "-o", "/dev/null", "-D", "-", "--interface", host] + extra
        result = ot.run(args + ["http://%s:%d%s" % (host, self.nm.port, path)], timeout=20)
        status = int(result.stdout.split(" ")[1]) if result.stdout.startswith("HTTP/") else 0
        return status, result.stdout

    def test_other_hosts_need_a_token_the_controller_accepts(self):
        origin = "http://%s" % OTHER_ADDRESS
        cases = [
            # curl options, status
            ([], 401),
            (["-H", "Authorization: Bearer " + "A" * 64], 401),
            (["-H", "Authorization: Bearer %s\r\nX: y" % self.token[:10]], 401),
            (["-H", "Authorization: Bearer " + self.token], 200),
            (["-b", "acs_token=" + self.token, "-H", "Origin: " + origin + ":8080"], 200),
            # A page of another site cannot use the operator's cookie.
            (["-b", "acs_token=" + self.token, "-H", "Origin: http://evil.example"], 403),
            (["-b", "acs_token=" + self.token], 401),
        ]
        for extra, status in cases:
            with self.subTest(extra=extra):
                self.assertEqual(self.call(extra)[0], status)
        # The console on the controller's port reads the answer.
        _, head = self.call(["-b", "acs_token=" + self.token, "-H", "Origin: %s:8080" % origin])
        self.assertIn("Access-Control-Allow-Origin: %s:8080" % origin, head)
        self.assertIn("Access-Control-Allow-Credentials: true", head)
        # This machine (the front panel) needs none, but a page of another
        # site in a browser here is refused all the same.
        self.assertEqual(self.call([], host="127.0.0.1")[0], 200)
        self.assertEqual(self.call(["-H", "Origin: http://evil.example"], host="127.0.0.1")[0], 403)
        _, head = self.call(["-H", "Origin: http://127.0.0.1:8080"], host="127.0.0.1")
        self.assertIn("Access-Control-Allow-Origin: http://127.0.0.1:8080", head)
        # A refused caller's body is never read or applied.
        body = ["-H", "Content-Type: application/json", "-d", json.dumps(REQUESTS[0][1])]
        self.assertEqual(self.call(body, path="/network/ethernet")[0], 401)
        self.assertNotIn("192.0.2.10", self.nm.package("network"))


if __name__ == "__main__":
    unittest.main()
