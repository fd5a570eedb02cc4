#!/usr/bin/python3
"""The local broker of kvr-grouptalk with the mosquitto clients as peers:
provisioning through "$SYS/member/add", delivery, literal subscriptions,
grouptalk topics and the state requests."""

import json
import os
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import grouptalk_fixture as gf  # noqa: E402


class Broker(unittest.TestCase):
    def setUp(self):
        self.work = gf.ot.WorkDir()
        self.addCleanup(self.work.cleanup)
        self.gt = gf.Grouptalk(self.work)
        self.addCleanup(self.gt.finish)

    def test_self_provisioning_answers_every_subscriber_and_keeps_the_keys_private(self):
        watchers = [self.gt.subscriber("$SYS/member/add") for _ in range(2)]
        self.gt.provision("mod-a", key="the group key")
        for watcher in watchers:
            self.assertEqual([json.loads(line) for line in gf.received(watcher)],
                             [{"result": True, "hostname": "mod-a"}])
        info = os.stat(self.work.file("namespaces.json"))
        self.assertEqual(stat.S_IMODE(info.st_mode), 0o600)
        with open(self.work.file("namespaces.json")) as f:
            self.assertEqual(json.load(f), [{"name": "****", "key": "the group key"}])
        with open(self.work.file("members.json")) as f:
            self.assertEqual([m["hostname"] for m in json.load(f)], ["mod-a"])

        # A module with keys does not start a second group.
        watcher = self.gt.subscriber("$SYS/member/add")
        answer = gf.grouptalk_provision.provision(self.gt.port, "mod-a", [("****", "other")], timeout=gf.DEADLINE)
        self.assertEqual(answer, {"result": False, "hostname": "mod-a"})
        self.assertEqual([json.loads(line) for line in gf.received(watcher)], [answer])

    def test_publications_are_dropped_before_provisioning_while_system_requests_work(self):
        early = self.gt.subscriber("OLEP/events", count=1)
        self.gt.publish("OLEP/events", "too early")
        self.gt.wait_for("Dropping packet as crypto is not ready$")
        this = self.gt.request("$SYS/member/this")
        self.assertEqual(this, {"serialno": "QVX0000001", "hostname": "mod-a"})
        self.assertEqual(self.gt.request("$SYS/members/state"), [])

        self.gt.provision()
        self.gt.publish("OLEP/events", "in time")
        self.assertEqual(gf.received(early), ["in time"])

    def test_delivery_to_every_subscriber_once(self):
        self.gt.provision()
        first = self.gt.subscriber("/OLEP/access", count=2)
        second = self.gt.subscriber("/OLEP/access", count=2)
        twice = self.gt.subscriber("/OLEP/access", "/OLEP/access", count=3)
        other = self.gt.subscriber("/OLEP/other", count=1)
        self.gt.publish("/OLEP/access", "one")
        self.gt.publish("/OLEP/access", "two")
        self.gt.publish("/OLEP/access", "three")
        self.gt.publish("/OLEP/other", "elsewhere")
        self.assertEqual(gf.received(first), ["one", "two"])
        self.assertEqual(gf.received(second), ["one", "two"])
        self.assertEqual(gf.received(twice), ["one", "two", "three"], "a double subscription is served once")
        self.assertEqual(gf.received(other), ["elsewhere"])

    def test_wildcard_filters_are_plain_text(self):
        self.gt.provision()
        literal = self.gt.subscriber("OLEP/#", "+/+/x", count=2, verbose=True)
        self.gt.publish("OLEP/door", "not for the filter")
        self.gt.publish("a/b/x", "not for the filter either")
        # mosquitto_pub refuses wildcard characters in a topic: send it raw.
        raw = gf.RawClient(self.gt.port)
        self.addCleanup(raw.close)
        raw.connect()
        raw.send(gf.publish_packet("OLEP/#", b"to the very text"))
        raw.send(gf.publish_packet("+/+/x", b"also literal"))
        self.assertEqual(gf.received(literal), ["OLEP/# to the very text", "+/+/x also literal"])

    def test_shortest_grouptalk_topics(self):
        self.gt.provision()
        watcher = self.gt.subscriber("abcde", "/abcde", "abcd", "/abcd", count=2, verbose=True)
        for topic in ("abcd", "/abcd", "abcde", "/abcde"):
            self.gt.publish(topic, "on " + topic)
        self.assertEqual(gf.received(watcher), ["abcde on abcde", "/abcde on /abcde"])
        for topic in ("abcd", "/abcd"):
            self.assertEqual(self.gt.count(r"Topic '%s' is not a valid grouptalk topic$" % topic), 1)

        # A topic starting with "#" (which the mosquitto clients refuse to
        # send) is dropped without a word and without closing the connection.
        raw = gf.RawClient(self.gt.port)
        self.addCleanup(raw.close)
        raw.connect()
        raw.send(gf.subscribe_packet(5, "#abcd"))
        self.assertEqual(raw.read_packet(), b"\x90\x03\x00\x05\x00")
        raw.send(gf.publish_packet("#abcd", b"dropped") + gf.PINGREQ)
        self.assertEqual(raw.read_packet(), gf.PINGRESP)
        self.assertEqual(self.gt.count(r"Topic '#abcd'"), 0)

    def test_state_requests(self):
        self.gt.provision()
        states = self.gt.request("$SYS/members/state")
        self.assertEqual(len(states), 1)
        own = states[0]
        self.assertEqual(own["hostname"], "mod-a")
        self.assertEqual(own["port"], self.gt.config["member-port"])
        self.assertEqual((own["connection_method"], own["resolve_mechanism"]), ("LAN", "STATIC"))
        self.assertEqual((own["local"], own["state"], own["online"], own["ping"]), (True, 2, True, 0))
        self.assertIsInstance(own["address"], str)

        this = self.gt.request("$SYS/member/this")
        self.assertEqual(this, dict(own, serialno="QVX0000001"))

        # Answers go to the requester only, not to other subscribers: after
        # the answer the bystander's next packet is its own PINGRESP.
        bystander = gf.RawClient(self.gt.port)
        self.addCleanup(bystander.close)
        bystander.connect()
        bystander.send(gf.subscribe_packet(1, "$SYS/members/state"))
        self.assertEqual(bystander.read_packet(), b"\x90\x03\x00\x01\x00")
        self.gt.request("$SYS/members/state")
        bystander.send(gf.PINGREQ)
        self.assertEqual(bystander.read_packet(), gf.PINGRESP)

    def test_removing_itself_leaves_the_group(self):
        self.gt.provision()
        watcher = self.gt.subscriber("$SYS/member/del")
        self.gt.publish("$SYS/member/del", json.dumps({"hostname": "mod-a"}))
        self.assertEqual([json.loads(line) for line in gf.received(watcher)], [{"result": True, "hostname": "mod-a"}])
        with open(self.work.file("namespaces.json")) as f:
            self.assertEqual(json.load(f), [])
        self.gt.publish("OLEP/events", "after leaving")
        self.gt.wait_for("Dropping packet as crypto is not ready$")


if __name__ == "__main__":
    unittest.main(verbosity=2)
