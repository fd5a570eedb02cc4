"""kvr-network-manager on loopback for tests: its own system settings
directory (the /etc/config packages), a sysfs tree with one radio and the
Ethernet port, recorded wireless replies, a recording stand-in for the
network init script, and the board's identity in an image."""

import json
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import orvo_test as ot  # noqa: E402
import distridb_fixture as df  # noqa: E402

DAEMON = ot.binary("kvr-network-manager")
GOLDEN = os.path.join(HERE, "golden")

PACKAGES = {
    "system": "config system\n\toption hostname 'gate-controller'\n",
    "network": ("config interface 'loopback'\n\toption device 'lo'\n\toption proto 'static'\n"
                "\toption ipaddr '127.0.0.1'\n\toption netmask '255.0.0.0'\n\n"
                "config interface 'lan'\n\toption device 'br-lan'\n\toption proto 'static'\n"),
    "wireless": "config wifi-device 'radio0'\n\toption type 'mac80211'\n\toption path 'platform/10300000.wmac'\n",
    "firewall": ("config zone\n\toption name 'lan'\n\tlist network 'lan'\n\n"
                 "config zone\n\toption name 'wan'\n\tlist network 'wan'\n\tlist network 'wan6'\n"),
    "dhcp": "config dnsmasq\n\toption resolvfile '%(resolv)s'\n",
}


# Netlink replies, encoded here on their own (not with the daemon's code).
def nl_attr(kind, payload):
    raw = struct.pack("<HH", 4 + len(payload), kind) + payload
    return raw + b"\0" * (-len(raw) % 4)


def nl_message(kind, cmd, attrs):
    return struct.pack("<IHHII", 20 + len(attrs), kind, 0, 0, 0) + bytes([cmd, 1, 0, 0]) + attrs


FAMILY = 0x1c


def family_reply():
    return nl_message(0x10, 1, nl_attr(2, b"nl80211\0") + nl_attr(1, struct.pack("<H", FAMILY)))


def interface_reply(ifindex, ifname, iftype=2, freq=2437):
    return nl_message(FAMILY, 7, nl_attr(3, struct.pack("<I", ifindex)) + nl_attr(1, struct.pack("<I", 0)) +
                      nl_attr(4, ifname.encode() + b"\0") + nl_attr(5, struct.pack("<I", iftype)) +
                      nl_attr(38, struct.pack("<I", freq)) + nl_attr(159, struct.pack("<I", 1)) +
                      nl_attr(98, struct.pack("<I", 2000)))


def bss_reply(mac, freq, mbm, ssid, rsn_akm=None, privacy=False):
    ies = bytes([0, len(ssid)]) + ssid
    if rsn_akm is not None:
        body = bytes([1, 0, 0, 0x0F, 0xAC, 4, 1, 0, 0, 0x0F, 0xAC, 4, 1, 0, 0, 0x0F, 0xAC, rsn_akm])
        ies += bytes([48, len(body)]) + body
    bss = (nl_attr(1, bytes(mac)) + nl_attr(2, struct.pack("<I", freq)) + nl_attr(7, struct.pack("<i", mbm)) +
           nl_attr(5, struct.pack("<H", 0x11 if privacy else 0x01)) + nl_attr(6, ies))
    return nl_message(FAMILY, 34, nl_attr(47 | 0x8000, bss))


class NetworkManager:
    def __init__(self, work, extra_config=None, env=None, ethernet_ports=None):
        self.work = work
        self.port = ot.free_port()
        self.uci = work.file("uci")
        self.sysfs = work.file("sys")
        self.replay = work.file("nl80211")
        for d in (self.uci, self.replay, os.path.join(self.sysfs, "devices/platform/10300000.wmac/ieee80211/radio0"),
                  os.path.join(self.sysfs, "class/ieee80211")):
            os.makedirs(d, exist_ok=True)
        os.symlink("../../devices/platform/10300000.wmac/ieee80211/radio0",
                   os.path.join(self.sysfs, "class/ieee80211/radio0"))
        with open(os.path.join(self.sysfs, "devices/platform/10300000.wmac/ieee80211/radio0/index"), "w") as f:
            f.write("0\n")
        self.resolv = work.file("resolv.conf.auto")
        with open(self.resolv, "w") as f:
            f.write("# Interface wan\nnameserver 192.0.2.53\nnameserver 192.0.2.54\n# Interface lan\nnameserver 1.1.1.1\n")
        for name, text in PACKAGES.items():
            with open(os.path.join(self.uci, name), "w") as f:
                f.write(text % {"resolv": self.resolv})
        self.init_log = work.file("init.log")
        self.init_script = work.file("network-init")
        with open(self.init_script, "w") as f:
            f.write('#!/bin/sh\necho "$@" >> "%s"\n' % self.init_log)
        os.chmod(self.init_script, 0o755)
        self.store = work.file("kvr-network-manager.db")
        config = {"listen_port": self.port, "log_level": "DEBUG", "log_file": "stdout", "store_path": self.store,
                  "network_init_script": self.init_script, "reload_delay_ms": 10, "scan_second_ms": 2,
                  "nl80211_replay": self.replay}
        if ethernet_ports is not None:
            config["ethernet_ports"] = ethernet_ports
        config.update(extra_config or {})
        self.config = work.write_json("kvr-network-manager.json", config)
        self.env = df.gf.identity_image(work, device_id="0a1b2c3d", type_id="orvhw002")
        self.env.update(ORVO_UCI_ROOT=self.uci, KVR_NM_SYSFS_ROOT=self.sysfs)
        self.env.update(env or {})
        self.daemon = None

    def write_replay(self, name, messages):
        with open(os.path.join(self.replay, name), "wb") as f:
            f.write(b"".join(messages))

    def start(self):
        self.daemon = ot.Daemon([DAEMON, self.config], env=self.env)
        self.daemon.wait_for_line(r"Started listening on port %d$" % self.port, timeout=10)
        assert ot.wait_until(lambda: ot.port_open(self.port)), "the network manager does not listen"
        return self

    def stop(self):
        if self.daemon:
            self.daemon.kill()

    def curl(self, method, path, body=None, host="127.0.0.1", extra=()):
        args = ["curl", "-s", "-X", method, "-w", "\n%{http_code}"] + list(extra)
        if body is not None:
            args += ["-H", "Content-Type: application/json", "-d", body if isinstance(body, str) else json.dumps(body)]
        result = ot.run(args + ["http://%s:%d%s" % (host, self.port, path)], timeout=20)
        text, _, status = result.stdout.rpartition("\n")
        try:
            data = json.loads(text) if text else None
        except ValueError:
            data = text
        return int(status or 0), data

    def package(self, name):
        with open(os.path.join(self.uci, name)) as f:
            return f.read()
