#!/usr/bin/python3
"""The tunnel against Debian's sshd as the node, each side in a network
namespace of the test's own: the connector reaches status 5, curl on the
node reaches the device's web server through the forwarded port, and an
sshd restart takes the status away from 5 and back.

The node's sshd runs in a private mount namespace where /etc/passwd also
holds the device's tunnel user (type id.device id, an unprivileged uid) and
/run is a tmpfs of its own; nothing of the machine's is changed."""

import atexit
import os
import secrets
import shutil
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "netns"))
import orvo_test as ot  # noqa: E402
import netns_harness as nh  # noqa: E402
from connector_test import make_identity, TYPE_ID, DEVICE_ID, CONNECTOR  # noqa: E402
from fake_cloud import FakeCloud  # noqa: E402

SSHD = "/usr/sbin/sshd"
SSH_PORT = 2222
TUNNEL_PORT = 40022
CLOUD_PORT = 8443
WEB_BODY = "through the tunnel\n"


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


class Tunnel(unittest.TestCase):
    def setUp(self):
        nh.cleanup_stale()
        tag = "%s%d-%s" % (nh.PREFIX, os.getpid(), secrets.token_hex(2))
        self.node_ns, self.dev_ns = tag + "-node", tag + "-dev"
        self.net = "10.79.%d" % (secrets.randbelow(200) + 20)
        self.node_ip, self.dev_ip = self.net + ".1", self.net + ".2"
        self.work = ot.WorkDir()
        self.procs = []
        atexit.register(self.teardown_namespaces)
        for ns in (self.node_ns, self.dev_ns):
            nh.ip("netns", "add", ns)
            nh.ip("-n", ns, "link", "set", "lo", "up")
        veth = tag[-10:]
        nh.ip("link", "add", "n" + veth, "type", "veth", "peer", "name", "d" + veth)
        nh.ip("link", "set", "n" + veth, "netns", self.node_ns)
        nh.ip("link", "set", "d" + veth, "netns", self.dev_ns)
        for ns, dev, addr in ((self.node_ns, "n" + veth, self.node_ip), (self.dev_ns, "d" + veth, self.dev_ip)):
            nh.ip("-n", ns, "addr", "add", addr + "/24", "dev", dev)
            nh.ip("-n", ns, "link", "set", dev, "up")

    def tearDown(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=10)
        self.teardown_namespaces()
        self.work.cleanup()

    def teardown_namespaces(self):
        for ns in (self.node_ns, self.dev_ns):
            if ns in nh.namespaces():
                nh._kill_namespace(ns)

    def in_ns(self, ns):
        return ["ip", "netns", "exec", ns]

    def start_sshd(self):
        cmd = ("mount --bind '%(passwd)s' /etc/passwd && mount -t tmpfs tmpfs /run && mkdir -m 755 /run/sshd && "
               "exec %(sshd)s -D -e -f '%(config)s'") % {"passwd": self.passwd, "sshd": SSHD, "config": self.sshd_config}
        with open(self.work.file("sshd.log"), "a") as errors:
            proc = subprocess.Popen(self.in_ns(self.node_ns) + ["unshare", "--mount", "--propagation", "private",
                                                                "sh", "-c", cmd],
                                    stdout=subprocess.DEVNULL, stderr=errors)
        self.procs.append(proc)
        ok = ot.wait_until(lambda: self.ns_port_open(self.node_ns, self.node_ip, SSH_PORT), timeout=10)
        self.assertTrue(ok, read(self.work.file("sshd.log")))
        return proc

    def ns_port_open(self, ns, host, port):
        probe = subprocess.run(self.in_ns(ns) + ["/usr/bin/python3", "-c",
                               "import socket,sys; socket.create_connection((sys.argv[1], int(sys.argv[2])), 1)",
                               host, str(port)], capture_output=True)
        return probe.returncode == 0

    def stop_sshd(self):
        """Every sshd of the node, the listener and the tunnel's session."""
        for pid in nh.ip("netns", "pids", self.node_ns).stdout.split():
            try:
                if os.readlink("/proc/%s/exe" % pid.strip()) == SSHD:
                    os.kill(int(pid), signal.SIGKILL)
            except OSError:
                pass

    def status(self):
        try:
            with open(self.work.file("connector.ipc")) as f:
                return f.read()
        except OSError:
            return None

    def curl_through(self):
        result = subprocess.run(self.in_ns(self.node_ns) + ["curl", "-sS", "--max-time", "3",
                                "http://127.0.0.1:%d/index.txt" % TUNNEL_PORT], capture_output=True, text=True)
        return result.stdout

    def test_tunnel_status_curl_and_sshd_restart(self):
        w = self.work
        # The node: sshd with a host key of its own and the device's user.
        host_key = w.file("ssh_host_rsa_key")
        ot.run(["ssh-keygen", "-q", "-t", "rsa", "-N", "", "-f", host_key], timeout=60).check_returncode()
        with open(host_key + ".pub") as f:
            host_pub = " ".join(f.read().split()[:2])
        self.authorized = w.file("authorized_keys")
        open(self.authorized, "w").close()
        self.passwd = w.file("passwd")
        with open("/etc/passwd") as src, open(self.passwd, "w") as dst:
            dst.write(src.read())
            dst.write("%s.%s:x:65534:65534::/nonexistent:/usr/sbin/nologin\n" % (TYPE_ID, DEVICE_ID))
        self.sshd_config = w.file("sshd_config")
        with open(self.sshd_config, "w") as f:
            f.write("ListenAddress %s:%d\nHostKey %s\nAuthorizedKeysFile %s\nStrictModes no\nUsePAM no\n"
                    "PasswordAuthentication no\nKbdInteractiveAuthentication no\nPidFile none\n"
                    "AllowTcpForwarding remote\nGatewayPorts clientspecified\nPermitTTY no\n"
                    "ClientAliveInterval 2\nClientAliveCountMax 2\n"
                    % (self.node_ip, SSH_PORT, host_key, self.authorized))
        os.chmod(w.path, 0o755)
        self.start_sshd()

        # The platform on the node's address.
        cloud = FakeCloud(w.file("cloud"), host=self.node_ip, cert_hosts=(self.node_ip,), wrap=self.in_ns(self.node_ns))
        self.procs.append(cloud.proc)
        cloud.script([{"path": "/devapi/platformconnect",
                       "json": {"result": True, "port": TUNNEL_PORT, "ipv4": self.node_ip, "ipv6": "::1",
                                "serverport": SSH_PORT, "hostkey": host_pub}}])

        # The device: a web server on its port 80 and the connector.
        site = w.file("www")
        os.makedirs(site)
        with open(os.path.join(site, "index.txt"), "w") as f:
            f.write(WEB_BODY)
        self.procs.append(subprocess.Popen(self.in_ns(self.dev_ns) + ["/usr/bin/python3", "-m", "http.server", "80",
                                                                       "--bind", "127.0.0.1", "--directory", site],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        flash = make_identity(w, True)
        config = w.write_json("connector.json", {
            "ssh_poll_time": 5, "nimbra_address": "%s:%d" % (self.node_ip, cloud.port), "ssh_path": "/usr/bin/ssh",
            "ssh_keygen_path": "/usr/bin/ssh-keygen", "loglevel": "DEBUG", "logfile": w.file("connector.log"),
            "identity_file": w.file("id_rsa"), "ipc_path": w.file("connector.ipc"),
            "known_hosts_file": w.file("known_hosts"), "ssh_pid_file": w.file("ssh.pid"), "ca_file": cloud.ca,
            "retry_wait_ms": 300})
        connector = subprocess.Popen(self.in_ns(self.dev_ns) + ["env"] + ["%s=%s" % kv for kv in flash.items()]
                                     + [CONNECTOR, config], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(connector)

        # The key the connector registers is the one the node accepts.
        self.assertTrue(ot.wait_until(lambda: cloud.requests("/devapi/newkey"), timeout=30))
        with open(self.authorized, "w") as f:
            f.write(cloud.requests("/devapi/newkey")[0]["json"]["ssh_key"])
        log = lambda: read(w.file("connector.log"))
        self.assertTrue(ot.wait_until(lambda: self.status() == "5" and self.curl_through() == WEB_BODY,
                                      timeout=40, interval=0.3), log() + read(w.file("sshd.log")))
        with open(w.file("known_hosts")) as f:
            self.assertEqual(f.read(), "[%s]:%d %s\n" % (self.node_ip, SSH_PORT, host_pub))

        # sshd goes away: the tunnel ends, the connector cycles again.
        self.stop_sshd()
        self.assertTrue(ot.wait_until(lambda: self.status() != "5", timeout=20, interval=0.05), log())
        self.assertEqual(self.curl_through(), "")
        self.start_sshd()
        self.assertTrue(ot.wait_until(lambda: self.status() == "5" and self.curl_through() == WEB_BODY,
                                      timeout=40, interval=0.3), log())
        self.assertIn("restarting the Nimbra connection", log())
        self.assertIsNone(connector.poll())


if __name__ == "__main__":
    why = nh.available()
    if why is None and not os.path.exists(SSHD):
        why = "sshd is not installed (scripts/setup installs openssh-server)"
    if why is None and shutil.which("unshare") is None:
        why = "unshare is not installed"
    if why:
        print("skipped: " + why)
        sys.exit(77)
    unittest.main()
