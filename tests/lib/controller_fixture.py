"""One whole module on loopback for tests: kvr-grouptalk and kvr-distridb
(distridb_fixture.Module), optionally the simulated board, and
orvo-access-control with an identity in flash. Helpers for the operator's
side: curl with the login cookie, WebSocket topic clients, MQTT clients on
the module's broker and the simulator's control command line."""

import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import orvo_test as ot  # noqa: E402
import distridb_fixture as df  # noqa: E402
import ws_client  # noqa: E402

DAEMON = ot.binary("orvo-access-control")
BOARDSIM = ot.binary("boardsim")
DEVICE_ID = "0a1b2c3d"
MODULE_ID = DEVICE_ID + "orvhw002"
OPERATOR = {"title": 0, "firstname": "Ada", "lastname": "Admin", "company": "Site", "email": "ada@example.com",
            "telno": "", "password": "correct horse"}


class Board:
    """tools/sim/boardsim under the work directory."""

    def __init__(self, work, doors=(), loopback=True):
        self.root = work.file("board")
        os.makedirs(self.root, exist_ok=True)
        args = [BOARDSIM, "run", "--root", self.root]
        if loopback:
            args += ["--serial-loopback", "--can-loopback"]
        for door in doors:
            args += ["--door", door]
        self.daemon = ot.Daemon(args)
        self.daemon.wait_for_line(r"^boardsim ready$", timeout=10)

    def ctl(self, *args, timeout=15, check=True):
        result = ot.run([BOARDSIM, "ctl", "--root", self.root] + [str(a) for a in args], timeout=timeout)
        if check and result.returncode != 0:
            raise AssertionError("boardsim ctl %s: %s %s" % (args, result.stdout, result.stderr))
        return json.loads(result.stdout) if result.stdout.strip() else None

    def state(self):
        return self.ctl("state")

    def stop(self):
        self.daemon.kill()


def started_controller(test, work=None, **options):
    """A controller in a work directory of its own (or the one given),
    started for one test case, or for a whole class when `test` is the class
    (from setUpClass), and torn down with it; options go to Controller."""
    cleanup = test.addClassCleanup if isinstance(test, type) else test.addCleanup
    if work is None:
        work = ot.WorkDir()
        cleanup(work.cleanup)
    controller = Controller(work, **options)
    cleanup(controller.finish)
    return controller.start()


class Controller:
    """The module's daemons; start() runs orvo-access-control."""

    def __init__(self, work, board_doors=(), env=None, log_level="DEBUG", config=None):
        self.work = work
        self.module = df.Module(work)
        # Always a simulated board: without one the board driver would open
        # the serial lines of the machine the test runs on.
        self.board = Board(work, board_doors)
        self.port = ot.free_port()
        self.passwd = work.file("fake-passwd")
        with open(self.passwd, "w") as f:
            f.write('#!/bin/sh\nprintf "%s\\n" "$@" > "$0.args"\ncat > "$0.input"\n')
        os.chmod(self.passwd, 0o700)
        self.config = work.write_json("orvo.json", {
            "listen_port": self.port, "log_level": log_level, "log_file": "stdout",
            "distridb_sql_dir": self.module.config["distridb-sql-dir"],
            "distridb_log_dir": self.module.config["distridb-log-dir"],
            "ota_ipc_file": work.file("ota.ipc"), "ota_version_file": work.file("version"),
            "ota_state_file": work.file("ota-state.json"), "log_sdcard_helper_enable": False, **(config or {})})
        self.env = df.gf.identity_image(work, device_id=DEVICE_ID, type_id="orvhw002")
        self.env.update(ORVO_DISTRIDB_PORT=str(self.module.port), ORVO_GROUPTALK_PORT=str(self.module.grouptalk.port),
                        ORVO_PASSWD_PROGRAM=self.passwd, ORVO_FIRST_INSTALL_MARKER=work.file("first-install"))
        self.env["ORVO_BOARD_ROOT"] = self.board.root
        # The system routes' fixed places (/tmp/backup, /tmp/manualota, the
        # SD card) under the work directory, apart from other tests'.
        self.system_root = work.file("system-root")
        os.makedirs(os.path.join(self.system_root, "tmp"), exist_ok=True)
        self.env["ORVO_SYSTEM_ROOT"] = self.system_root
        # What the board runs on the machine itself (reboot, factory reset,
        # clock, network settings) goes to recording stand-ins, never to
        # the machine the test runs on.
        self.board_bin = work.file("board-bin")
        os.makedirs(self.board_bin, exist_ok=True)
        for program in ("reboot", "firstboot", "umount", "mkfs.ext4", "hwclock", "date", "uci", "wifi", "ifconfig"):
            path = os.path.join(self.board_bin, program)
            with open(path, "w") as f:
                f.write('#!/bin/sh\necho "$(basename "$0") $*" >> "$(dirname "$0")/commands.log"\n')
            os.chmod(path, 0o700)
        self.env["PATH"] = self.board_bin + ":" + self.env.get("PATH", os.environ.get("PATH", ""))
        # The system's init scripts (the time zone restarts "system") and
        # its UCI settings, recorded and kept in the work directory.
        self.init_d = work.file("init.d")
        os.makedirs(self.init_d, exist_ok=True)
        for script in ("system", "network"):
            path = os.path.join(self.init_d, script)
            with open(path, "w") as f:
                f.write('#!/bin/sh\necho "init.d/$(basename "$0") $*" >> "%s/commands.log"\n' % self.board_bin)
            os.chmod(path, 0o700)
        self.uci_root = work.file("uci")
        os.makedirs(self.uci_root, exist_ok=True)
        with open(os.path.join(self.uci_root, "system"), "w") as f:
            f.write("config system\n\toption hostname 'OpenWrt'\n\toption timezone 'UTC'\n\toption zonename 'UTC'\n")
        self.env.update(ORVO_INIT_D_DIR=self.init_d, ORVO_UCI_ROOT=self.uci_root)
        self.env.update(env or {})
        self.daemon = None
        self.cookie = None

    def start(self):
        self.daemon = ot.Daemon([DAEMON, self.config], env=self.env)
        self.daemon.wait_for_line(r"Start-up complete$", timeout=df.DEADLINE)
        assert ot.wait_until(lambda: ot.port_open(self.port)), "the controller does not listen"
        return self

    def restart(self):
        """Kills the daemon and starts it again; tokens do not outlive the
        process, so a logged-in operator logs in again."""
        self.daemon.kill()
        self.start()
        if self.cookie:
            self.login()

    def finish(self):
        if self.daemon:
            self.daemon.kill()
        self.board.stop()
        self.module.finish()

    # The operator's side.
    def curl(self, method, path, body=None, cookie=True, raw=None):
        args = ["curl", "-s", "-X", method, "-w", "\n%{http_code}", "-c", self.work.file("jar")]
        if cookie and self.cookie:
            args += ["-b", "acs_token=" + self.cookie]
        if body is not None or raw is not None:
            args += ["-H", "Content-Type: application/json", "-d", raw if raw is not None else json.dumps(body)]
        result = ot.run(args + ["http://127.0.0.1:%d%s" % (self.port, path)])
        text, _, status = result.stdout.rpartition("\n")
        return int(status), (json.loads(text) if text else None)

    def jar_token(self):
        with open(self.work.file("jar")) as jar:
            for line in jar:
                fields = line.rstrip("\n").split("\t")
                if len(fields) == 7 and fields[5] == "acs_token":
                    return fields[6]
        raise AssertionError("no acs_token cookie")

    def login(self):
        """First install (once) and login; later requests carry the cookie."""
        self.curl("POST", "/apiv1/auth/init", OPERATOR, cookie=False)
        status, answer = self.curl("POST", "/apiv1/auth/login",
                                   {"username": OPERATOR["email"], "password": OPERATOR["password"]}, cookie=False)
        assert status == 200, (status, answer)
        self.cookie = self.jar_token()
        return self.cookie

    def ok(self, method, path, body=None):
        status, answer = self.curl(method, path, body)
        assert status == 200, (method, path, status, answer)
        return answer

    def ws(self):
        """A WebSocket client with the login cookie (async context manager)."""
        return ws_client.connect(self.port, self.cookie)

    async def ws_ready(self, ws):
        await ws_client.ready(ws, "/v1/zone/all")

    # The module's broker.
    def mqtt_sub(self, topic, count, timeout=10):
        """Starts mosquitto_sub; result() gives the (topic, JSON) pairs."""
        return Subscriber(self.module.grouptalk.port, topic, count, timeout)

    def mqtt_pub(self, topic, payload):
        text = payload if isinstance(payload, str) else json.dumps(payload)
        ot.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.module.grouptalk.port), "-t", topic,
                "-m", text]).check_returncode()


class Subscriber:
    def __init__(self, port, topic, count, timeout):
        self.proc = subprocess.Popen(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", topic, "-v", "-C", str(count),
             "-W", str(timeout)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.timeout = timeout
        # The subscription is in place once the broker has it; a short pause
        # is the only signal mosquitto_sub gives.
        time.sleep(0.3)

    def result(self):
        out, _ = self.proc.communicate(timeout=self.timeout + 5)
        pairs = []
        for line in out.splitlines():
            topic, _, payload = line.partition(" ")
            pairs.append((topic, json.loads(payload) if payload else None))
        return pairs
