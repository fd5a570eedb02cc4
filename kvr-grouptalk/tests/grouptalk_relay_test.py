#!/usr/bin/python3
"""Two kvr-grouptalk daemons whose members are reached through the cloud
broker: Debian's mosquitto with a TLS listener on loopback and a test CA
made by openssl for this run. Provisioning, publications both ways and a
removal go through the broker only; a broker that is down is retried every
second; a broker whose certificate is not signed by the configured CA or
does not name the configured host gives no session."""

import json
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import grouptalk_fixture as gf  # noqa: E402
import grouptalk_mesh_test as gm  # noqa: E402

ot = gf.ot
sys.path.insert(0, os.path.join(gf.SOURCE_DIR, "tools", "fake-cloud"))
from fakecloud import pki  # noqa: E402

provision = gf.grouptalk_provision
WHY_NOT = None if shutil.which("mosquitto") else "mosquitto is not installed"
ONLINE = r"Online on broker via topic 'NB/GTLK/addr/%s'$"


class Broker:
    """mosquitto with one TLS listener on 127.0.0.1, anonymous logins."""

    def __init__(self, work, certs, port):
        self.port = port
        self.conf = work.file("mosquitto-%d.conf" % port)
        with open(self.conf, "w") as out:
            out.write("per_listener_settings false\nallow_anonymous true\npersistence false\nlog_dest stdout\n"
                      "log_type all\nuser %s\nlistener %d 127.0.0.1\ncafile %s\ncertfile %s\nkeyfile %s\n"
                      % ("root" if os.geteuid() == 0 else os.environ.get("USER", "nobody"), port, certs["ca.pem"],
                         certs["server.pem"], certs["server.key"]))
        self.daemon = ot.Daemon(["mosquitto", "-c", self.conf])
        if not ot.wait_until(lambda: ot.port_open(port), timeout=gf.DEADLINE):
            raise AssertionError("mosquitto did not listen: %r" % self.daemon.rest_of_output())

    def stop(self):
        if self.daemon.proc.poll() is None:
            self.daemon.stop()


def relay_config(work, hostname, broker_port, ca, address="localhost"):
    config = gf.base_config(work, hostname=hostname)
    config.update({"broker-address": address, "broker-port": broker_port, "broker-ca-file": ca,
                   "ipv6_enabled": False})
    return config


@unittest.skipIf(WHY_NOT, WHY_NOT or "")
class Relay(unittest.TestCase):
    def setUp(self):
        self.work = ot.WorkDir()
        self.addCleanup(self.work.cleanup)
        self.certs = pki.make(self.work.file("pki"))

    def broker(self, port=None):
        broker = Broker(self.work, self.certs, port or gf.free_port())
        self.addCleanup(broker.stop)
        return broker

    def module_dir(self):
        work = ot.WorkDir()
        self.addCleanup(work.cleanup)
        return work

    def module(self, hostname, broker_port, ca=None, address="localhost"):
        return gm.Module(self, hostname, relay_config(self.module_dir(), hostname, broker_port,
                                                      ca or self.certs["ca.pem"], address))

    def test_a_group_through_the_broker_only(self):
        broker = self.broker()
        a = self.module("mod-a", broker.port)
        b = self.module("mod-b", broker.port)
        for m in (a, b):
            m.gt.wait_for(ONLINE % m.hostname)
        answer = provision.request_answer(a.client_port, provision.add_request(
            "mod-a", [("****", "group key"), ("ABCD", "door key")], connection_method="BROKER",
            resolve_mechanism="BROKER"), timeout=gf.DEADLINE)
        self.assertEqual(answer, {"result": True, "hostname": "mod-a"})
        request = provision.add_request("mod-b", [("****", "x")], connection_method="BROKER",
                                        resolve_mechanism="BROKER")
        self.assertEqual(provision.request_answer(a.client_port, request, timeout=gm.ADD_DEADLINE),
                         {"result": True, "hostname": "mod-b"})
        self.assertEqual(b.namespaces(), a.namespaces())
        gm.wait(lambda: a.online("mod-b") and b.online("mod-a"), "both online through the broker")
        self.assertEqual(a.state()["mod-b"]["connection_method"], "BROKER")

        for sender, receiver in ((a, b), (b, a)):
            sub = receiver.gt.subscriber("ABCD/door/1")
            sender.gt.publish("ABCD/door/1", "open from %s" % sender.hostname)
            out, _ = sub.communicate(timeout=gf.DEADLINE + 2)
            self.assertEqual(out.strip(), "open from %s" % sender.hostname)
        # Nothing went over a direct member connection.
        for m in (a, b):
            self.assertEqual(gm.connections_to(m.member_port), [])

        self.assertEqual(a.remove("mod-b"), {"result": True, "hostname": "mod-b"})
        gm.wait(lambda: b.namespaces() == [], "mod-b left its group")
        self.assertEqual(a.member_names(), ["mod-a"])

    def test_a_broker_that_is_down_is_retried_every_second(self):
        port = gf.free_port()
        a = self.module("mod-a", port)
        failed = r"Broker address 'localhost' \(127\.0\.0\.1\) is invalid"
        a.gt.wait_for_count(failed, 1)
        first = a.gt.count(failed)
        time.sleep(3.2)
        retries = a.gt.count(failed) - first
        self.assertTrue(2 <= retries <= 5, retries)
        online = a.gt.subscriber("$SYS/broker/online")
        self.broker(port)
        a.gt.wait_for(ONLINE % "mod-a", timeout=gf.DEADLINE)
        out, _ = online.communicate(timeout=gf.DEADLINE + 2)
        self.assertEqual(out.strip(), "{}")

    def test_a_broker_not_trusted_or_not_named_gives_no_session(self):
        broker = self.broker()
        cases = [("mod-c", self.certs["other-ca.pem"], "localhost"),  # signed by another CA
                 ("mod-d", self.certs["ca.pem"], "127.0.0.1")]  # the certificate names localhost only
        modules = [self.module(name, broker.port, ca, address) for name, ca, address in cases]
        trusting = self.module("mod-e", broker.port)  # the same broker with the right settings
        trusting.gt.wait_for(ONLINE % "mod-e")
        for m in modules:
            m.gt.wait_for_count(r"Could not start broker TLS .*certificate verification failed", 2,
                                timeout=gf.DEADLINE)
            self.assertEqual(m.gt.count(r"Online on broker"), 0)
        broker.stop()
        out = "\n".join(broker.daemon.rest_of_output())
        self.assertIn(" as mod-e ", out)
        self.assertNotIn(" as mod-c ", out)
        self.assertNotIn(" as mod-d ", out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
