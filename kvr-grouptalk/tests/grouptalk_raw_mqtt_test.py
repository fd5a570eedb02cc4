#!/usr/bin/python3
"""The local broker's MQTT handling on raw sockets: answers byte for byte,
protocol levels, packets split over writes or sharing one, and the
malformed input that closes a connection."""

import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import grouptalk_fixture as gf  # noqa: E402


class RawMqtt(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = gf.ot.WorkDir()
        cls.gt = gf.Grouptalk(cls.work)
        cls.gt.provision()

    @classmethod
    def tearDownClass(cls):
        cls.gt.finish()
        cls.work.cleanup()

    def client(self, family=socket.AF_INET):
        raw = gf.RawClient(self.gt.port, family)
        self.addCleanup(raw.close)
        return raw

    def test_ping(self):
        raw = self.client()
        raw.connect()
        for _ in range(3):
            raw.send(gf.PINGREQ)
            self.assertEqual(raw.read_packet(), gf.PINGRESP)

    def test_protocol_levels(self):
        for level, accepted in ((3, True), (4, True), (5, True), (2, False), (6, False)):
            with self.subTest(level=level):
                raw = self.client()
                raw.send(gf.connect_packet(level))
                if accepted:
                    self.assertEqual(raw.read_packet(), gf.CONNACK)
                    raw.send(gf.PINGREQ)
                    self.assertEqual(raw.read_packet(), gf.PINGRESP)
                else:
                    self.assertTrue(raw.closed_by_peer())
                    self.gt.wait_for(r"Connect packet protocol version %02X is unknown$" % level)

    def test_ipv6_loopback_is_served_too(self):
        raw = self.client(socket.AF_INET6)
        raw.connect(level=4)

    def test_several_packets_in_one_write_are_answered_in_order(self):
        raw = self.client()
        raw.send(gf.connect_packet() + gf.subscribe_packet(0x1234, "/OLEP/a", "/OLEP/b", "/OLEP/a") + gf.PINGREQ
                 + gf.publish_packet("/OLEP/b", b"to myself") + gf.unsubscribe_packet(0x4321, "/OLEP/a")
                 + gf.PINGREQ)
        self.assertEqual(raw.read_packet(), gf.CONNACK)
        self.assertEqual(raw.read_packet(), b"\x90\x05\x12\x34\x00\x00\x00")
        self.assertEqual(raw.read_packet(), gf.PINGRESP)
        self.assertEqual(raw.read_packet(), gf.publish_packet("/OLEP/b", b"to myself"))
        self.assertEqual(raw.read_packet(), b"\xb0\x02\x43\x21")
        self.assertEqual(raw.read_packet(), gf.PINGRESP)

    def test_one_byte_at_a_time(self):
        subscriber = self.client()
        subscriber.send_bytewise(gf.connect_packet() + gf.subscribe_packet(7, "/DBTK/sql"))
        self.assertEqual(subscriber.read_packet(), gf.CONNACK)
        self.assertEqual(subscriber.read_packet(), b"\x90\x03\x00\x07\x00")

        publisher = self.client()
        payload = bytes(range(256)) * 2  # two bytes of remaining length
        publisher.send_bytewise(gf.connect_packet() + gf.publish_packet("/DBTK/sql", payload))
        self.assertEqual(publisher.read_packet(), gf.CONNACK)
        self.assertEqual(subscriber.read_packet(), gf.publish_packet("/DBTK/sql", payload))

    def test_qos_above_0_is_delivered_as_qos_0_without_puback(self):
        raw = self.client()
        raw.connect()
        raw.send(gf.subscribe_packet(1, "OLEP/q"))
        raw.read_packet()
        raw.send(gf.publish_packet("OLEP/q", b"at least once", qos=1, packet_id=0x0A0B) + gf.PINGREQ)
        self.assertEqual(raw.read_packet(), b"\x30\x15\x00\x06OLEP/qat least once")
        self.assertEqual(raw.read_packet(), gf.PINGRESP, "no PUBACK")

    def test_unsubscribe_removes_every_equal_subscription(self):
        raw = self.client()
        raw.connect()
        raw.send(gf.subscribe_packet(1, "OLEP/u", "OLEP/u", "OLEP/v"))
        raw.read_packet()
        raw.send(gf.unsubscribe_packet(2, "OLEP/u", "OLEP/never"))
        self.assertEqual(raw.read_packet(), b"\xb0\x02\x00\x02")
        raw.send(gf.publish_packet("OLEP/u", b"gone") + gf.publish_packet("OLEP/v", b"kept"))
        self.assertEqual(raw.read_packet(), gf.publish_packet("OLEP/v", b"kept"))

    def test_malformed_input_closes_only_that_connection(self):
        bystander = self.client()
        bystander.connect()
        cases = [
            ("reserved packet type", b"\x00\x00", r"Control byte packet type 0 is reserved$"),
            ("remaining length of five bytes", b"\x30\x80\x80\x80\x80\x01", r"Variable integer is too large$"),
            ("topic longer than the packet", b"\x30\x04\x00\x09ab",
             r"Packet buffer has only 2B available, parser requested 9B$"),
            ("filter without its QoS", b"\x82\x07\x00\x01\x00\x03a/b",
             r"Packet buffer has only 0B available, parser requested 1B$"),
            ("packet the broker does not take", b"\x40\x02\x00\x01", r"MQTT packet handler not implemented$"),
            ("publish on a four-character topic", gf.publish_packet("OLEP", b"x"),
             r"Topic 'OLEP' is not a valid grouptalk topic$"),
            ("delete without a host name", gf.publish_packet("$SYS/member/del", b"{}"),
             r"Missing parameter in delete member request$"),
        ]
        for name, data, message in cases:
            with self.subTest(name):
                before = self.gt.count(message)
                raw = self.client()
                raw.connect()
                raw.send(data)
                self.assertTrue(raw.closed_by_peer())
                self.gt.wait_for_count(message, before + 1)
        bystander.send(gf.PINGREQ)
        self.assertEqual(bystander.read_packet(), gf.PINGRESP)

    def test_invalid_add_request_keeps_the_connection(self):
        raw = self.client()
        raw.connect()
        raw.send(gf.subscribe_packet(1, "$SYS/member/add"))
        raw.read_packet()
        raw.send(gf.publish_packet("$SYS/member/add", b"{not json"))
        self.assertEqual(raw.read_packet(),
                         gf.publish_packet("$SYS/member/add", b'{"result":false,"hostname":""}'))
        raw.send(gf.PINGREQ)
        self.assertEqual(raw.read_packet(), gf.PINGRESP)


if __name__ == "__main__":
    unittest.main(verbosity=2)
