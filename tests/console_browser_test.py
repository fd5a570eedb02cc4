"""The operators' console in Debian's chromium (console/tests/browser.mjs,
playwright-core) against a whole module on the simulated board: first
install, the site made through the pages, a badge at the reader and an
operator's open followed live on the dashboard, the update daemon's and the
remote-access connector's states on the system page, a refused form, logout.
Screenshots go to <build>/console-shots."""

import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import orvo_test as ot  # noqa: E402
import controller_fixture as cf  # noqa: E402

SOURCE = os.environ.get("ORVO_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CONSOLE = os.path.join(SOURCE, "console")
DIST = os.path.join(CONSOLE, "dist")
SHOTS = os.path.join(os.environ.get("ORVO_BINARY_DIR", os.path.join(SOURCE, "build")), "console-shots")


class ConsoleInBrowser(unittest.TestCase):
    def setUp(self):
        for need in (os.path.join(DIST, "index.html"), os.path.join(CONSOLE, "node_modules", "playwright-core")):
            if not os.path.exists(need):
                self.fail("%s is missing: scripts/setup builds the console" % need)
        if not (shutil.which("chromium") or shutil.which("chromium-browser")):
            self.fail("chromium is missing: scripts/setup installs it")
        self.work = ot.WorkDir()
        self.c = cf.Controller(self.work, board_doors=["1:lock=1,opened=1,closed=2,travel_ms=150,hold_ms=800"],
                               config={"console_dir": DIST}, log_level="INFO")
        # The update daemon's state file as it leaves it once up to date, and
        # the connector still starting its tunnel; ssh counts as running
        # (the stand-in for killall says so), the browser steps move both on.
        self.ota_ipc = self.c.work.file("ota.ipc")
        with open(self.ota_ipc, "w") as f:
            f.write('{"state":1,"current_version":100,"target_version":0,"steps":0}')
        self.connector = os.path.join(self.c.board.root, "var", "run", "kvr-connector.ipc")
        os.makedirs(os.path.dirname(self.connector), exist_ok=True)
        with open(self.connector, "w") as f:
            f.write("3")
        killall = os.path.join(self.c.board_bin, "killall")
        with open(killall, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(killall, 0o700)
        self.c.start()

    def tearDown(self):
        self.c.finish()
        self.work.cleanup()

    def test_an_operator_runs_the_site_from_the_console(self):
        shutil.rmtree(SHOTS, ignore_errors=True)
        env = dict(os.environ, CONSOLE_URL="http://127.0.0.1:%d/" % self.c.port, BOARDSIM=cf.BOARDSIM,
                   BOARD_ROOT=self.c.board.root, MODULE_ID=cf.MODULE_ID, SHOTS_DIR=SHOTS,
                   COMMANDS_LOG=os.path.join(self.c.board_bin, "commands.log"),
                   OTA_IPC_FILE=self.ota_ipc, CONNECTOR_FILE=self.connector)
        result = subprocess.run(["node", os.path.join(CONSOLE, "tests", "browser.mjs")], cwd=CONSOLE, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=240)
        sys.stdout.write(result.stdout)
        self.assertEqual(result.returncode, 0, "browser steps failed; screenshots in %s\n%s"
                         % (SHOTS, self.c.daemon.rest_of_output()[-4000:]))
        # Both states are for operators only.
        for path in ("/apiv1/system/update/status", "/apiv1/system/remote_access"):
            self.assertEqual(self.c.curl("GET", path, cookie=False)[0], 401, path)


if __name__ == "__main__":
    unittest.main()
