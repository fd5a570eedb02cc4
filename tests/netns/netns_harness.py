"""A site of several modules on one machine, each in a network namespace of
its own so that every module runs on the system's fixed ports: kvr-grouptalk
(broker on 127.0.0.1:2001, member port 2002 on the module's address),
kvr-distridb (MDBP on 127.0.0.1:23456), orvo-access-control (8080) and the
simulated board. The modules meet on one bridge that lives in a namespace of
its own too, so nothing is added to the host's namespaces.

Every module has its own state directory and its own /tmp: each daemon runs
in a private mount namespace with the module's tmp directory bound over /tmp
(the state directories live outside /tmp for that reason).

    site = Site(3)          # started; site.modules[0..2]
    site.modules[0].curl("GET", "/apiv1/...")
    site.cut(a, b); site.heal(a, b)
    site.teardown()         # also run at exit and on SIGTERM/SIGINT/SIGHUP
"""

import atexit
import json
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import orvo_test as ot  # noqa: E402

PREFIX = "orvnh-"  # every namespace of the harness; <prefix><owner pid>-<random>-<role>
GROUPTALK_PORT = 2001
MEMBER_PORT = 2002
DISTRIDB_PORT = 23456
HTTP_PORT = 8080
SUBNET = "10.77.0"  # /24, only inside the site's namespaces
TYPE_ID = "orvhw002"
NAMESPACE = "orvo"
DAEMONS = ("grouptalk", "distridb", "controller", "boardsim")
KVRND_PORT = 10000
# State directories: outside /tmp, which each module replaces by its own.
STATE_ROOT = "/var/tmp"
DEADLINE = 20  # seconds for any single start-up wait
# How long a member may stay silent before its session is closed; not the
# daemon's fallback of 6 s, so that the scenarios show the setting is used.
PING_TIMEOUT_MS = 8000
OPERATOR = {"title": 0, "firstname": "Ada", "lastname": "Admin", "company": "Site", "email": "ada@example.com",
            "telno": "", "password": "correct horse"}
# Same text as the demo site of scripts/run-demo: loaded per module.
SITE_SCRIPT = os.path.join(ot.SOURCE_DIR, "etc", "demo", "site.sh")

_live_sites = []
_handlers_installed = False


def available():
    """None when namespaces can be made here, else why not."""
    if os.geteuid() != 0:
        return "needs root to create network namespaces"
    if shutil.which("ip") is None:
        return "the ip command is not installed"
    probe = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True)
    if probe.returncode != 0:
        return "ip netns is unavailable: %s" % probe.stderr.strip()
    return None


def ip(*args, check=True, timeout=10):
    result = subprocess.run(["ip"] + list(args), capture_output=True, text=True, timeout=timeout)
    if check and result.returncode != 0:
        raise RuntimeError("ip %s: %s" % (" ".join(args), result.stderr.strip()))
    return result


def namespaces():
    """Names of every network namespace on the machine."""
    out = ip("netns", "list", check=False).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _kill_namespace(name, timeout=5):
    """Kills whatever still runs in one of the harness's namespaces, then
    deletes it (its veth ends and bridge go with it)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        pids = [int(p) for p in ip("netns", "pids", name, check=False).stdout.split()]
        if not pids:
            break
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.05)
    ip("netns", "del", name, check=False)


def _stale(name):
    """Whether a name of the harness belongs to a run whose process died."""
    if not name.startswith(PREFIX):
        return False
    try:
        owner = int(name[len(PREFIX):].split("-", 1)[0])
    except ValueError:
        return False
    return owner != os.getpid() and not _pid_alive(owner)


def cleanup_stale():
    """Removes the namespaces and state directories of harness runs whose
    process has died; those of live runs (parallel tests) are left alone.
    The namespaces removed."""
    removed = []
    for name in namespaces():
        if _stale(name):
            _kill_namespace(name)
            removed.append(name)
    for name in os.listdir(STATE_ROOT):
        if _stale(name):
            shutil.rmtree(os.path.join(STATE_ROOT, name), ignore_errors=True)
    return removed


def _teardown_all():
    for site in list(_live_sites):
        site.teardown()


def _on_signal(signum, frame):
    _teardown_all()
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


def _install_handlers():
    global _handlers_installed
    if _handlers_installed:
        return
    _handlers_installed = True
    atexit.register(_teardown_all)
    if threading.current_thread() is threading.main_thread():
        for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(signum, _on_signal)


class Module:
    """One controller module of the site in its namespace."""

    def __init__(self, site, index):
        self.site = site
        self.index = index
        self.netns = "%s-m%d" % (site.name, index)
        self.mac = "02:6f:76:a1:b2:%02x" % (0xc1 + index)
        # The last three bytes of the hardware address of the module's first
        # interface other than lo.
        self.device_id = "00" + "".join(self.mac.split(":")[3:])
        self.module_id = self.device_id + TYPE_ID
        self.hostname = "%s.%s.nimbra.local" % (self.device_id, TYPE_ID)
        self.address = "%s.%d" % (SUBNET, 11 + index)
        self.bridge_port = "v%d" % index  # its veth end in the bridge's namespace
        self.dir = os.path.join(site.dir, "m%d" % index)
        self.tmp = os.path.join(self.dir, "tmp")
        self.board_root = os.path.join(self.dir, "board")
        self.daemons = {}
        self.cookie = None
        self.env = None

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    # Network.
    def create_network(self):
        ip("netns", "add", self.netns)
        ip("-n", self.site.bridge_ns, "link", "add", self.bridge_port, "type", "veth", "peer", "name", "eth0",
           "netns", self.netns)
        ip("-n", self.site.bridge_ns, "link", "set", self.bridge_port, "master", "br0", "up")
        ip("-n", self.netns, "link", "set", "eth0", "address", self.mac)
        # "brd +": without it the kernel reports the address itself as the
        # broadcast address and a discovery broadcast reaches only its sender.
        ip("-n", self.netns, "addr", "add", self.address + "/24", "brd", "+", "dev", "eth0")
        ip("-n", self.netns, "link", "set", "eth0", "up")
        ip("-n", self.netns, "link", "set", "lo", "up")
        # On-link default route: the daemons look for the default interface;
        # nothing answers beyond the bridge, so no packet leaves the site.
        ip("-n", self.netns, "route", "add", "default", "dev", "eth0")
        # The drop rules of cut(): a set of peer addresses, empty while healed.
        self.nft("add table inet orvnh\n"
                 "add set inet orvnh cut { type ipv4_addr; }\n"
                 "add chain inet orvnh input { type filter hook input priority 0; }\n"
                 "add chain inet orvnh output { type filter hook output priority 0; }\n"
                 "add rule inet orvnh input ip saddr @cut drop\n"
                 "add rule inet orvnh output ip daddr @cut drop\n")

    def nft(self, script):
        result = subprocess.run(["ip", "netns", "exec", self.netns, "nft", "-f", "-"], input=script,
                                capture_output=True, text=True, timeout=10)
        if result.returncode != 0:
            raise RuntimeError("nft in %s: %s" % (self.netns, result.stderr.strip()))

    def inside(self, args):
        """A command line that runs args in the module's network namespace
        with the module's /tmp. A checkout or build directory that lies
        under the host's /tmp stays visible at its path: it is bound into
        the module's /tmp first."""
        binds = []
        for path in sorted({os.path.realpath(ot.BINARY_DIR), os.path.realpath(ot.SOURCE_DIR)}):
            rel = os.path.relpath(path, "/tmp")
            if rel.startswith(".."):
                continue
            os.makedirs(os.path.join(self.tmp, rel), exist_ok=True)
            binds.append('mount --bind "%s" "%s"' % (path, os.path.join(self.tmp, rel)))
        script = " && ".join(binds + ['mount --rbind "$0" /tmp', 'exec "$@"'])
        return ["ip", "netns", "exec", self.netns, "unshare", "--mount", "--propagation", "private",
                "/bin/sh", "-c", script, self.tmp] + [str(a) for a in args]

    def run(self, args, timeout=15, input=None):
        return subprocess.run(self.inside(args), capture_output=True, text=True, timeout=timeout, input=input,
                              env=self.env)

    def connect(self, address, port, timeout=1.0):
        """Whether a TCP connection from inside this module reaches address:port."""
        probe = ("import socket,sys\n"
                 "try:\n"
                 "    socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=float(sys.argv[3])).close()\n"
                 "except OSError:\n"
                 "    sys.exit(1)\n")
        result = subprocess.run(["ip", "netns", "exec", self.netns, "/usr/bin/python3", "-c", probe, address,
                                 str(port), str(timeout)], capture_output=True, timeout=timeout + 10)
        return result.returncode == 0

    # Files.
    def prepare(self):
        for sub in ("tmp", "board", "sql", "log", "meta", "grouptalk", "flash", "ota"):
            os.makedirs(self.path(sub), exist_ok=True)
        pub = self.path("flash", "firmware.pub")
        key = subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"],
                             capture_output=True, check=True).stdout
        with open(pub, "wb") as out:
            out.write(subprocess.run(["openssl", "pkey", "-pubout"], input=key, capture_output=True,
                                     check=True).stdout)
        subprocess.run([ot.binary("nb-identity"), "factory", "--out", self.path("flash", "mtd2.img"),
                        "--type-id", TYPE_ID, "--device-id", self.device_id, "--device-key", secrets.token_hex(32),
                        "--firmware-key-file", pub, "--serial", "QVX%07d" % (self.index + 1),
                        "--mac", self.mac], capture_output=True, check=True)
        subprocess.run([ot.binary("nb-identity"), "writable", "--out", self.path("flash", "mtd1.img")],
                       capture_output=True, check=True)
        self.write_json("kvr-grouptalk.json", {
            "loglevel": "INFO", "logfile": "stdout", "member-port": MEMBER_PORT,
            "member-server-cert": self.path("grouptalk", "member.crt"),
            "member-server-key": self.path("grouptalk", "member.key"),
            "client-port": GROUPTALK_PORT, "member-db": self.path("grouptalk", "members.json"),
            "namespace-db": self.path("grouptalk", "namespaces.json"), "member-ping-timeout": PING_TIMEOUT_MS,
            "broker-address": "localhost", "broker-port": 8883,
            "localname-source": "NIMBRA", "localname-value": self.hostname,
            "localserialno-source": "NIMBRA", "localserialno-value": "QVX0000001"})
        self.write_json("kvrnd.json", {"listen_port": KVRND_PORT, "loglevel": "DEBUG", "logfile": "stdout"})
        self.write_json("kvr-distridb.json", {
            "loglevel": "INFO", "logfile": "stdout", "client-loopback-only": True, "client-port": DISTRIDB_PORT,
            "distridb-sql-dir": self.path("sql"), "distridb-log-dir": self.path("log"),
            "distridb-meta-dir": self.path("meta"), "sync-group": "distridb", "grouptalk-namespace": NAMESPACE,
            "grouptalk-port": GROUPTALK_PORT, "max_logcount": 100000})
        self.write_json("orvo-access-control.json", {
            "listen_port": HTTP_PORT, "log_level": "INFO", "log_file": "stdout",
            "distridb_sql_dir": self.path("sql"), "distridb_log_dir": self.path("log"),
            "ota_ipc_file": self.path("ota", "ota.ipc"), "ota_version_file": self.path("ota", "version"),
            "ota_state_file": self.path("ota", "state.json"), "log_sdcard_helper_enable": False})
        # The board has no root account: the password program only records
        # that it was asked.
        passwd = self.path("fake-passwd")
        with open(passwd, "w") as f:
            f.write('#!/bin/sh\nprintf "%s\\n" "$@" > "$0.args"\ncat > /dev/null\n')
        os.chmod(passwd, 0o700)
        env = dict(os.environ)
        env.update(NB_MTD1_PATH=self.path("flash", "mtd1.img"), NB_MTD2_PATH=self.path("flash", "mtd2.img"),
                   ORVO_BOARD_ROOT=self.board_root, ORVO_PASSWD_PROGRAM=passwd,
                   ORVO_FIRST_INSTALL_MARKER=self.path("first-install"), ORVO_DISTRIDB_PORT=str(DISTRIDB_PORT),
                   ORVO_GROUPTALK_PORT=str(GROUPTALK_PORT), TMPDIR="/tmp")
        self.env = env

    def write_json(self, name, value):
        with open(self.path(name), "w") as out:
            json.dump(value, out, indent=1)

    # Daemons.
    def _command(self, daemon):
        if daemon == "grouptalk":
            return [ot.binary("kvr-grouptalk"), self.path("kvr-grouptalk.json")]
        if daemon == "distridb":
            return [ot.binary("kvr-distridb"), self.path("kvr-distridb.json")]
        if daemon == "controller":
            return [ot.binary("orvo-access-control"), self.path("orvo-access-control.json")]
        if daemon == "kvrnd":
            return [ot.binary("kvrnd"), self.path("kvrnd.json")]
        if daemon == "boardsim":
            return [ot.binary("boardsim"), "run", "--root", self.board_root, "--serial-loopback", "--can-loopback",
                    "--door", "1:lock=1,opened=1,closed=2"]
        raise ValueError("no daemon %r" % daemon)

    def start(self, daemon):
        if daemon in self.daemons and self.daemons[daemon].proc.poll() is None:
            raise AssertionError("%s already runs on module %d" % (daemon, self.index))
        started = ot.Daemon(self.inside(self._command(daemon)), env=self.env)
        self.daemons[daemon] = started
        if daemon == "grouptalk":
            started.wait_for_line(r"Started listening on port %d$" % GROUPTALK_PORT, timeout=DEADLINE)
        elif daemon == "distridb":
            started.wait_for_line(r"Started listening on 127\.0\.0\.1:%d$" % DISTRIDB_PORT, timeout=DEADLINE)
        elif daemon == "boardsim":
            started.wait_for_line(r"^boardsim ready$", timeout=DEADLINE)
        elif daemon == "kvrnd":
            started.wait_for_line(r"Listening for UDP broadcast on port 5354$", timeout=DEADLINE)
            if not ot.wait_until(lambda: self.connect("127.0.0.1", KVRND_PORT), timeout=DEADLINE):
                raise AssertionError("kvrnd of module %d does not listen" % self.index)
        elif daemon == "controller":
            started.wait_for_line(r"Start-up complete$", timeout=DEADLINE)
            if not ot.wait_until(lambda: self.connect("127.0.0.1", HTTP_PORT), timeout=DEADLINE):
                raise AssertionError("the controller of module %d does not listen" % self.index)
        return started

    def stop(self, daemon, timeout=10):
        """SIGTERM, SIGKILL after the timeout; the exit status."""
        proc = self.daemons[daemon].proc
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=timeout)
        return proc.returncode

    def kill9(self, daemon):
        proc = self.daemons[daemon].proc
        if proc.poll() is None:
            proc.kill()
        proc.wait(timeout=10)
        return proc.returncode

    def restart(self, daemon):
        self.stop(daemon)
        started = self.start(daemon)
        if daemon == "controller" and self.cookie:
            self.login()
        return started

    def running(self, daemon):
        return daemon in self.daemons and self.daemons[daemon].proc.poll() is None

    def output(self, daemon):
        with self.daemons[daemon]._cond:
            return [ot.strip_colours(line) for line in self.daemons[daemon].output]

    def pids(self):
        return [d.proc.pid for d in self.daemons.values() if d.proc.poll() is None]

    def provision(self):
        """The module becomes the first member of a group of its own; the
        default namespace and the database's share one key."""
        key = secrets.token_hex(32)
        result = self.run(["/usr/bin/python3", os.path.join(ot.SOURCE_DIR, "tests", "lib", "grouptalk_provision.py"),
                           "--port", GROUPTALK_PORT, "--member-port", MEMBER_PORT, "--hostname", self.hostname,
                           "--address", self.address, "--namespace", "****=" + key,
                           "--namespace", "%s=%s" % (NAMESPACE, key)])
        if result.returncode != 0:
            raise AssertionError("provisioning module %d: %s %s" % (self.index, result.stdout, result.stderr))
        return json.loads(result.stdout)

    def boot(self, found=True):
        """The module's daemons; with found, it is made a group of one
        directly through its messaging daemon first. Without, it runs on its
        own until a site adds it."""
        self.start("grouptalk")
        self.provisioned = self.provision() if found else None
        self.start("distridb")
        self.start("boardsim")
        self.start("controller")

    # The operator's and the board's side.
    def curl(self, method, path, body=None, cookie=True):
        """REST on the module's controller: (status, JSON answer)."""
        args = ["curl", "-s", "-m", "10", "-X", method, "-w", "\n%{http_code}", "-c", self.path("jar")]
        if cookie and self.cookie:
            args += ["-b", "acs_token=" + self.cookie]
        if body is not None:
            args += ["-H", "Content-Type: application/json", "-d", json.dumps(body)]
        result = self.run(args + ["http://127.0.0.1:%d%s" % (HTTP_PORT, path)], timeout=15)
        text, _, status = result.stdout.rpartition("\n")
        return int(status or 0), (json.loads(text) if text else None)

    def login(self):
        """First install (once) and login; later requests carry the cookie."""
        self.curl("POST", "/apiv1/auth/init", OPERATOR, cookie=False)
        status, answer = self.curl("POST", "/apiv1/auth/login",
                                   {"username": OPERATOR["email"], "password": OPERATOR["password"]}, cookie=False)
        if status != 200:
            raise AssertionError("login on module %d: %s %r" % (self.index, status, answer))
        with open(self.path("jar")) as jar:
            for line in jar:
                fields = line.rstrip("\n").split("\t")
                if len(fields) == 7 and fields[5] == "acs_token":
                    self.cookie = fields[6]
                    return self.cookie
        raise AssertionError("no acs_token cookie from module %d" % self.index)

    def ctl(self, *args, timeout=15, check=True):
        """boardsim ctl on the module's board; its JSON answer."""
        result = subprocess.run([ot.binary("boardsim"), "ctl", "--root", self.board_root] + [str(a) for a in args],
                                capture_output=True, text=True, timeout=timeout)
        if check and result.returncode != 0:
            raise AssertionError("boardsim ctl %s on module %d: %s %s" % (args, self.index, result.stdout,
                                                                         result.stderr))
        return json.loads(result.stdout) if result.stdout.strip() else None

    def mdbpctl(self, *args, timeout=15):
        return self.run([ot.binary("mdbpctl"), "--port", DISTRIDB_PORT, "--sql-dir", self.path("sql"),
                         "--log-dir", self.path("log")] + list(args), timeout=timeout)

    def load_demo_site(self):
        """The demo site, with this module's own id, through its mdbpctl."""
        script = ('. "$1"; mdbpctl="$2 --port %d"; module_id=$3; demo_site'
                  % DISTRIDB_PORT)
        result = self.run(["/bin/bash", "-c", script, "site", SITE_SCRIPT, ot.binary("mdbpctl"), self.module_id])
        if result.returncode != 0:
            raise AssertionError("demo site on module %d: %s %s" % (self.index, result.stdout, result.stderr))

    # The site's side, through the REST API.
    def module_request(self, other, name=None):
        """The body of POST /apiv1/module/new that adds `other` (or this
        module itself) by its static address."""
        return {"name": name or "Module %d" % (other.index + 1), "hostname": other.hostname, "port": MEMBER_PORT,
                "connection_method": 0, "resolve_mechanism": 0, "resolved_address": other.address}

    def add_module(self, other, name=None):
        """POST /apiv1/module/new on this module for `other`: (status, answer)."""
        return self.curl("POST", "/apiv1/module/new", self.module_request(other, name))

    def remove_module(self, other):
        return self.curl("DELETE", "/apiv1/module/delete", {"hostname": other.hostname})

    def members_file(self):
        """The messaging daemon's member store file ([] when absent)."""
        try:
            with open(self.path("grouptalk", "members.json")) as f:
                return json.load(f)
        except (FileNotFoundError, ValueError):
            return []

    def namespaces_file(self):
        try:
            with open(self.path("grouptalk", "namespaces.json")) as f:
                return json.load(f)
        except (FileNotFoundError, ValueError):
            return []

    def sql(self, query):
        """Rows of a read-only query on the module's SQL file, as dicts."""
        result = subprocess.run(["/usr/bin/sqlite3", "-cmd", ".timeout 10000", "-json", "file:%s?mode=ro" % self.sql_path, query],
                                capture_output=True, text=True, timeout=15)
        if result.returncode != 0:
            raise AssertionError("sqlite3 on module %d: %s" % (self.index, result.stderr))
        return json.loads(result.stdout) if result.stdout.strip() else []

    def tx(self, *statements):
        """One transaction through the module's database daemon; each
        statement is (sql, typed args...)."""
        args = ["tx"]
        for i, statement in enumerate(statements):
            args += (["--"] if i else []) + list(statement)
        result = self.mdbpctl(*args)
        if result.returncode != 0:
            raise AssertionError("mdbpctl tx on module %d: %s %s" % (self.index, result.stdout, result.stderr))
        return result

    @property
    def sql_path(self):
        return self.path("sql", "distri-db-sql.db")

    @property
    def log_path(self):
        return self.path("log", "distri-db-log.db")


def sql_dump(module):
    """The module's SQL database as SQL text."""
    result = subprocess.run(["/usr/bin/sqlite3", "-cmd", ".timeout 10000", module.sql_path, ".dump"], capture_output=True, text=True,
                            timeout=15)
    if result.returncode != 0:
        raise AssertionError("sqlite3 .dump of module %d: %s" % (module.index, result.stderr))
    return result.stdout


# How the log tables are compared: by key, since every module stores the
# same entries in the order they reached it; a tombstone's deletion time is
# the local moment it was applied, so it is left out. Only these tables
# travel between modules: the search index and the entry counts are each
# file's own, built from its rows in its own order.
LOG_ORDER = {"log": ("time, id", "*"), "log_tombstone": ("time, id", "time, id"),
             "log_watermark": ("device_id", "*")}


def _log_rows(module):
    """Every row of the replicated tables of the log database, table by
    table, in key order."""
    def query(sql):
        result = subprocess.run(["/usr/bin/sqlite3", "-cmd", ".timeout 10000", "-json", "file:%s?mode=ro" % module.log_path, sql],
                                capture_output=True, text=True, timeout=15)
        if result.returncode != 0:
            raise AssertionError("sqlite3 on module %d: %s" % (module.index, result.stderr))
        return json.loads(result.stdout) if result.stdout.strip() else []
    if not os.path.exists(module.log_path):
        return {}
    tables = {row["name"] for row in query("SELECT name FROM sqlite_master WHERE type = 'table'")}
    rows = {}
    for table, (order, columns) in sorted(LOG_ORDER.items()):
        if table in tables:
            rows[table] = query('SELECT %s FROM "%s" ORDER BY %s' % (columns, table, order))
    return rows


def wait_identical(modules, timeout):
    """Polls compare() until the modules agree; the last differences
    (empty on success) and the seconds it took."""
    started = time.monotonic()
    deadline = started + timeout
    while True:
        differences = compare(modules)
        if not differences or time.monotonic() >= deadline:
            return differences, time.monotonic() - started
        time.sleep(0.5)


def compare(modules):
    """Differences between the first module and each other one, as (kind,
    first index, other index, detail): the sqldiff text of the SQL files
    ("sql"), and every differing row of the log tables ("log", detail
    (table, row number, first's row, other's row), None for a missing row).
    Empty when all agree."""
    first = modules[0]
    differences = []
    first_rows = _log_rows(first)
    for other in modules[1:]:
        result = subprocess.run(["/usr/bin/sqldiff", first.sql_path, other.sql_path], capture_output=True,
                                text=True, timeout=30)
        if result.returncode != 0:
            raise AssertionError("sqldiff: %s" % result.stderr)
        if result.stdout.strip():
            differences.append(("sql", first.index, other.index, result.stdout))
        rows = _log_rows(other)
        for table in sorted(set(first_rows) | set(rows)):
            mine, theirs = first_rows.get(table, []), rows.get(table, [])
            for number in range(max(len(mine), len(theirs))):
                a = mine[number] if number < len(mine) else None
                b = theirs[number] if number < len(theirs) else None
                if a != b:
                    differences.append(("log", first.index, other.index, (table, number, a, b)))
    return differences


class Site:
    """N modules on one bridge; started by the constructor."""

    def __init__(self, count, boot=True, founded=None):
        _install_handlers()
        cleanup_stale()
        self.name = "%s%d-%s" % (PREFIX, os.getpid(), secrets.token_hex(3))
        self.bridge_ns = self.name + "-br"
        self.dir = tempfile.mkdtemp(prefix=self.name + "-", dir=STATE_ROOT)
        self.modules = [Module(self, i) for i in range(count)]
        self.torn_down = False
        self._lock = threading.Lock()
        _live_sites.append(self)
        try:
            ip("netns", "add", self.bridge_ns)
            ip("-n", self.bridge_ns, "link", "add", "br0", "type", "bridge")
            ip("-n", self.bridge_ns, "link", "set", "br0", "up")
            for module in self.modules:
                module.create_network()
                module.prepare()
            if boot:
                self._boot_all(range(count) if founded is None else founded)
        except BaseException:
            self.teardown()
            raise

    def _boot_all(self, founded):
        errors = []
        founded = set(founded)

        def boot(module):
            try:
                module.boot(found=module.index in founded)
            except BaseException as error:  # reported by the caller's thread
                errors.append((module.index, error))
        threads = [threading.Thread(target=boot, args=(m,)) for m in self.modules]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=4 * DEADLINE + 10)
        if errors or any(t.is_alive() for t in threads):
            raise AssertionError("start-up failed: %r" % (errors or "a module did not start in time"))

    def namespaces(self):
        return [self.bridge_ns] + [m.netns for m in self.modules]

    # Links.
    def cut(self, a, b):
        """Drops every packet between modules a and b, both ways."""
        a.nft("add element inet orvnh cut { %s }\n" % b.address)
        b.nft("add element inet orvnh cut { %s }\n" % a.address)

    def heal(self, a, b):
        a.nft("delete element inet orvnh cut { %s }\n" % b.address)
        b.nft("delete element inet orvnh cut { %s }\n" % a.address)

    def unplug(self, module):
        """The module's cable out of the bridge."""
        ip("-n", self.bridge_ns, "link", "set", module.bridge_port, "down")

    def plug(self, module):
        ip("-n", self.bridge_ns, "link", "set", module.bridge_port, "up")

    def stop(self, module, daemon):
        return module.stop(daemon)

    def kill9(self, module, daemon):
        return module.kill9(daemon)

    def restart(self, module, daemon):
        return module.restart(daemon)

    def pids(self):
        return [pid for m in self.modules for pid in m.pids()]

    def teardown(self, timeout=10):
        """Ends every process and deletes every namespace within the timeout."""
        with self._lock:
            if self.torn_down:
                return
            self.torn_down = True
        deadline = time.monotonic() + timeout
        for module in self.modules:
            for daemon in module.daemons.values():
                if daemon.proc.poll() is None:
                    daemon.proc.terminate()
        for module in self.modules:
            for daemon in module.daemons.values():
                try:
                    daemon.proc.wait(timeout=max(0.1, min(3, deadline - time.monotonic())))
                except subprocess.TimeoutExpired:
                    daemon.proc.kill()
                    daemon.proc.wait(timeout=5)
        for name in self.namespaces():
            if name in namespaces():
                _kill_namespace(name, timeout=max(1, deadline - time.monotonic()))
        shutil.rmtree(self.dir, ignore_errors=True)
        if self in _live_sites:
            _live_sites.remove(self)
