#!/usr/bin/python3
"""The console's network and camera view pages in Debian's chromium
(console/tests/network.mjs): the controller serves the console and logs
the operator in, the network manager (on its own port, taking the
operator's cookie that the controller confirms) shows its port counters
and the recorded scan list and writes what the form sends, and the camera
proxy shows a fake camera's still and MJPEG stream found through the
controller's stream search. Screenshots go to <build>/console-shots."""

import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))
sys.path.insert(0, os.path.join(HERE, "netmgr"))
sys.path.insert(0, os.path.join(HERE, "proxy"))
import orvo_test as ot  # noqa: E402
import controller_fixture as cf  # noqa: E402
import netmgr_fixture as nf  # noqa: E402
import fake_camera  # noqa: E402

SOURCE = os.environ.get("ORVO_SOURCE_DIR", os.path.dirname(HERE))
CONSOLE = os.path.join(SOURCE, "console")
DIST = os.path.join(CONSOLE, "dist")
SHOTS = os.path.join(os.environ.get("ORVO_BINARY_DIR", os.path.join(SOURCE, "build")), "console-shots")


class NetworkPages(unittest.TestCase):
    def setUp(self):
        for need in (os.path.join(DIST, "index.html"), os.path.join(CONSOLE, "node_modules", "playwright-core")):
            if not os.path.exists(need):
                self.fail("%s is missing: scripts/setup builds the console" % need)
        if not (shutil.which("chromium") or shutil.which("chromium-browser")):
            self.fail("chromium is missing: scripts/setup installs it")
        self.work = ot.WorkDir()
        self.addCleanup(self.work.cleanup)
        self.jpeg = self.work.file("picture.jpg")
        os.environ["FAKE_CAMERA_JPEG"] = self.jpeg
        self.cam = fake_camera.start()
        self.addCleanup(self.cam.shutdown)
        self.c = cf.Controller(self.work, config={"console_dir": DIST}, log_level="INFO")
        self.addCleanup(self.c.finish)
        self.c.start()
        self.c.login()
        base = "http://127.0.0.1:%d" % self.cam.server_address[1]
        self.c.ok("POST", "/apiv1/camera/create", {
            "name": "Gate", "display_on_control_page": True, "passage": "0", "zone": "0",
            "video": {"alias": "gate", "url": base + "/file/mjpeg", "auth": 0, "username": "", "password": ""},
            "still": {"alias": "gate-still", "url": base + "/file/still.jpg", "auth": 1,
                      "username": fake_camera.USER, "password": "cam-secret"}})
        self.nm = nf.NetworkManager(self.work, extra_config={
            "token_check_url": "http://127.0.0.1:%d/apiv1/user/config" % self.c.port})
        stats = os.path.join(self.nm.sysfs, "class/net/wan/statistics")
        os.makedirs(stats)
        for name, value in (("rx_packets", 1234567), ("tx_packets", 7654321)):
            with open(os.path.join(stats, name), "w") as f:
                f.write("%d\n" % value)
        self.nm.write_replay("family", [nf.family_reply()])
        self.nm.write_replay("interfaces", [nf.interface_reply(5, "wlanradio0STA")])
        self.nm.write_replay("scan", [nf.bss_reply([2, 0, 0, 0, 0, 1], 2412, -6000, b"Site WiFi", rsn_akm=2,
                                                   privacy=True)])
        self.addCleanup(self.nm.stop)
        self.nm.start()
        self.proxy_port = ot.free_port()
        self.proxy = ot.Daemon([ot.binary("alias-proxy"), "-p", str(self.proxy_port), "-d",
                                "http://127.0.0.1:%d/apiv1/camera/streamsearch" % self.c.port])
        self.addCleanup(self.proxy.kill)
        self.proxy.wait_for_line(r"Started listening for incoming connections")

    def test_network_settings_and_camera_streams(self):
        env = dict(os.environ, CONSOLE_URL="http://127.0.0.1:%d/" % self.c.port, NM_PORT=str(self.nm.port),
                   PROXY_PORT=str(self.proxy_port), UCI_ROOT=self.nm.uci, JPEG_PATH=self.jpeg,
                   OPERATOR_EMAIL=cf.OPERATOR["email"], OPERATOR_PASSWORD=cf.OPERATOR["password"], SHOTS_DIR=SHOTS)
        result = subprocess.run(["node", os.path.join(CONSOLE, "tests", "network.mjs")], cwd=CONSOLE, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=240)
        sys.stdout.write(result.stdout)
        self.assertEqual(result.returncode, 0, "browser steps failed; screenshots in %s" % SHOTS)


if __name__ == "__main__":
    unittest.main()
