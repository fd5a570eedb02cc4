#!/usr/bin/python3
"""The network manager's status of the board's Ethernet port from a real
interface: a veth pair between two network namespaces the test makes (the
port "wan" in the manager's namespace, its peer in the other), traffic sent
both ways, and the counters, address, gateway and link of "wan" read back
from GET /network/system against the kernel's own figures. The manager
listens on its configured port inside its namespace. Everything is torn
down at the end (also on a signal). Exit status 77 (skipped) without root
or the ip command."""

import atexit
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "netmgr"))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import orvo_test as ot  # noqa: E402
import netmgr_fixture as nf  # noqa: E402

PREFIX = "orvnm-%d-" % os.getpid()
DEV, PEER = PREFIX + "dev", PREFIX + "peer"
DEV_ADDR, PEER_ADDR = "10.78.0.1", "10.78.0.2"
SENT, SIZE = 50, 1000


def why_not():
    if os.geteuid() != 0:
        return "needs root to create network namespaces"
    if shutil.which("ip") is None:
        return "the ip command is not installed"
    return None


def ip(*args, check=True):
    return subprocess.run(["ip"] + list(args), capture_output=True, text=True, timeout=10, check=check)


def teardown():
    for ns in (DEV, PEER):
        ip("netns", "del", ns, check=False)


def in_ns(ns, args, **kw):
    return subprocess.run(["ip", "netns", "exec", ns] + args, capture_output=True, text=True, timeout=20, **kw)


def send_udp(ns, target, count):
    code = ("import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
            "for i in range(%d): s.sendto(b'x'*%d,(%r,9))\n" % (count, SIZE, target))
    in_ns(ns, ["/usr/bin/python3", "-c", code], check=True)


def kernel_counter(name):
    return int(in_ns(DEV, ["cat", "/sys/class/net/wan/statistics/" + name], check=True).stdout)


class Counters(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        atexit.register(teardown)
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, lambda *_: sys.exit(1))
        for ns in (DEV, PEER):
            ip("netns", "add", ns)
        ip("link", "add", "wan", "netns", DEV, "type", "veth", "peer", "name", "peer0", "netns", PEER)
        for ns, link, addr in ((DEV, "wan", DEV_ADDR), (PEER, "peer0", PEER_ADDR)):
            ip("-n", ns, "link", "set", "lo", "up")
            ip("-n", ns, "addr", "add", addr + "/24", "dev", link)
            ip("-n", ns, "link", "set", link, "up")
        ip("-n", DEV, "route", "add", "default", "via", PEER_ADDR)
        cls.work = ot.WorkDir()
        cls.addClassCleanup(cls.work.cleanup)
        with open(os.path.join(ot.SOURCE_DIR, "etc", "kvr-network-manager.json")) as f:
            port = json.load(f)["listen_port"]
        # The real sysfs of the namespace (ip netns exec mounts it); the
        # identity makes the board a PX301, whose port is "wan".
        cls.nm = nf.NetworkManager(cls.work, extra_config={"listen_port": port})
        cls.nm.port = port
        del cls.nm.env["KVR_NM_SYSFS_ROOT"]
        cls.nm.daemon = ot.Daemon(["ip", "netns", "exec", DEV, nf.DAEMON, cls.nm.config], env=cls.nm.env)
        cls.addClassCleanup(cls.nm.stop)
        cls.nm.daemon.wait_for_line(r"Started listening on port %d$" % port, timeout=10)
        assert ot.wait_until(lambda: in_ns(DEV, ["curl", "-s", "-o", "/dev/null", "http://127.0.0.1:%d/network/system"
                                                 % port]).returncode == 0), "the network manager does not answer"

    def status(self):
        result = in_ns(DEV, ["curl", "-s", "http://127.0.0.1:%d/network/system" % self.nm.port], check=True)
        answer = json.loads(result.stdout)
        self.assertEqual(len(answer["ethernet"]), 1)
        return answer["ethernet"][0]

    def test_counters_follow_the_traffic(self):
        before = self.status()
        send_udp(PEER, DEV_ADDR, SENT)
        send_udp(DEV, PEER_ADDR, SENT)
        ot.wait_until(lambda: kernel_counter("rx_packets") >= before["rx_packets"] + SENT, timeout=5)
        low = {name: kernel_counter(name) for name in ("rx_packets", "tx_packets", "rx_bytes", "tx_bytes")}
        port = self.status()
        high = {name: kernel_counter(name) for name in low}
        for name in low:
            with self.subTest(counter=name):
                self.assertLessEqual(low[name], port[name])
                self.assertLessEqual(port[name], high[name])
        self.assertGreaterEqual(port["rx_packets"] - before["rx_packets"], SENT)
        self.assertGreaterEqual(port["tx_packets"] - before["tx_packets"], SENT)
        self.assertGreaterEqual(port["rx_bytes"] - before["rx_bytes"], SENT * SIZE)
        for name in ("rx_errors", "tx_errors", "rx_dropped", "tx_dropped"):
            self.assertEqual(port[name], kernel_counter(name), name)

    def test_link_and_address(self):
        port = self.status()
        mac = in_ns(DEV, ["cat", "/sys/class/net/wan/address"], check=True).stdout.strip()
        self.assertEqual(port["name"], "wan")
        self.assertEqual(port["index"], 0)
        self.assertEqual(port["mac"], mac)
        self.assertTrue(port["connected"])
        self.assertEqual(port["mtu"], 1500)
        self.assertEqual(port["ipv4"]["addr"], DEV_ADDR)
        self.assertEqual(port["ipv4"]["subnet"], "255.255.255.0")
        self.assertEqual(port["ipv4"]["gateway"], PEER_ADDR)
        self.assertEqual(port["ipv4"]["dns"], ["192.0.2.53", "192.0.2.54"])
        self.assertIn("ipv6", port, "the port has a link-local IPv6 address")
        ip("-n", PEER, "link", "set", "peer0", "down")
        try:
            self.assertTrue(ot.wait_until(lambda: not self.status()["connected"], timeout=5))
            self.assertGreaterEqual(self.status()["carrier_down_count"], 1)
        finally:
            ip("-n", PEER, "link", "set", "peer0", "up")


if __name__ == "__main__":
    reason = why_not()
    if reason:
        print("skipped: " + reason)
        sys.exit(77)
    try:
        unittest.main()
    finally:
        teardown()
