#!/usr/bin/python3
"""Member packets built and parsed with the struct module, against the
daemon's codec run through its command-line driver (first argument)."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

DRIVER = None


def text(value, size):
    raw = value.encode()
    assert len(raw) < size
    return raw + b"\0" * (size - len(raw))


def packet(kind, payload):
    return struct.pack(">BI", kind, len(payload)) + payload


def connect(dst_host, dst_addr, src_host, src_addr, magic=b"GTLK", version=1):
    return packet(0, struct.pack(">4sB64s46s64s46s256s", magic, version, dst_host.encode(), dst_addr.encode(),
                                 src_host.encode(), src_addr.encode(), b""))


def add_member(host, port, method, mechanism, address):
    return packet(5, struct.pack(">64sHii46s", host.encode(), port, method, mechanism, address.encode()))


def ack(kind, status, host):
    return packet(kind, struct.pack(">B64s", status, host.encode()))


def conprov(host, body, magic=b"GTLK", version=1):
    return packet(9, struct.pack(">4sBB64s", magic, version, 0, host.encode()) + body)


def publish(name, topic, body):
    return packet(4, struct.pack(">4sH", name, len(topic)) + topic + body)


PROVISIONING = (b'{"members": [{"hostname": "mod-a", "port": 2002, "connection_method": "LAN", '
                b'"resolve_mechanism": "STATIC", "address": "10.0.0.1"}], '
                b'"namespaces": [{"name": "****", "key": "secret"}]}')

# (packet, what the driver reports, the driver's encode arguments)
CASES = [
    (connect("mod-b", "192.168.1.12", "mod-a", "192.168.1.11"),
     {"type": "connect", "destination_hostname": "mod-b", "destination_address": "192.168.1.12",
      "source_hostname": "mod-a", "source_address": "192.168.1.11"},
     ["connect", "mod-b", "192.168.1.12", "mod-a", "192.168.1.11"]),
    (packet(1, b"\x04"), {"type": "connack", "status": "4"}, ["connack", "4"]),
    (packet(2, struct.pack(">BQ", 200, 2**64 - 2)),
     {"type": "pingreq", "ping_id": "200", "round_trip_ms": str(2**64 - 2)},
     ["pingreq", "200", str(2**64 - 2)]),
    (packet(3, b"\xc8"), {"type": "pingres", "ping_id": "200"}, ["pingres", "200"]),
    (publish(b"DBTK", b"\x01\x02\x03\x04", bytes(range(256)) * 40),
     {"type": "publish", "name": "DBTK", "topic": "01020304", "payload": (bytes(range(256)) * 40).hex()},
     ["publish", "DBTK", "01020304", (bytes(range(256)) * 40).hex()]),
    (add_member("mod-c", 2002, 0, 0, "10.0.0.3"),
     {"type": "add_member", "hostname": "mod-c", "port": "2002", "connection_method": "0",
      "resolve_mechanism": "0", "static_address": "10.0.0.3"},
     ["add_member", "mod-c", "2002", "0", "0", "10.0.0.3"]),
    (add_member("mod-d", 65535, -1, 3, ""),
     {"type": "add_member", "hostname": "mod-d", "port": "65535", "connection_method": "-1",
      "resolve_mechanism": "3", "static_address": ""},
     ["add_member", "mod-d", "65535", "-1", "3", ""]),
    (ack(6, 255, "mod-c"), {"type": "add_member_ack", "status": "255", "hostname": "mod-c"},
     ["add_member_ack", "255", "mod-c"]),
    (packet(7, text("mod-c", 64)), {"type": "delete_member", "hostname": "mod-c"}, ["delete_member", "mod-c"]),
    (ack(8, 3, "x" * 63), {"type": "delete_member_ack", "status": "3", "hostname": "x" * 63},
     ["delete_member_ack", "3", "x" * 63]),
    (conprov("mod-a", PROVISIONING),
     {"type": "conprov", "flags": "0", "sender_hostname": "mod-a", "provisioning": PROVISIONING.hex()},
     ["conprov", "mod-a", PROVISIONING.decode()]),
]


def decode(data):
    with tempfile.NamedTemporaryFile(suffix=".bin") as f:
        f.write(data)
        f.flush()
        run = subprocess.run([DRIVER, "decode", f.name], capture_output=True, timeout=30)
    out = run.stdout.decode()
    if run.returncode != 0:
        return None, out
    return dict(line.split("=", 1) for line in out.splitlines()), None


class PeerBuiltPackets(unittest.TestCase):
    def test_decoder_reads_every_type(self):
        for data, fields, _ in CASES:
            with self.subTest(fields["type"]):
                seen, error = decode(data)
                self.assertIsNone(error)
                self.assertEqual(seen, fields)

    def test_encoder_writes_the_same_bytes(self):
        for data, fields, args in CASES:
            with self.subTest(fields["type"]):
                run = subprocess.run([DRIVER, "encode"] + args, capture_output=True, timeout=30)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.stdout.hex(), data.hex())

    def test_unterminated_text_fields_end_before_their_last_byte(self):
        data = packet(0, struct.pack(">4sB64s46s64s46s256s", b"GTLK", 1, b"d" * 64, b"1" * 46, b"s" * 64,
                                     b"2" * 46, b"\xff" * 256))
        seen, error = decode(data)
        self.assertIsNone(error)
        self.assertEqual(seen["destination_hostname"], "d" * 63)
        self.assertEqual(seen["destination_address"], "1" * 45)
        self.assertEqual(seen["source_hostname"], "s" * 63)
        self.assertEqual(seen["source_address"], "2" * 45)


class PeerBuiltRefusals(unittest.TestCase):
    def test_refused_with_the_message_to_log(self):
        good = connect("b", "10.0.0.2", "a", "10.0.0.1")
        cases = [
            ("bad magic", connect("b", "", "a", "", magic=b"KLTG"), "Wrong packet header in connect packet\n"),
            ("bad version", connect("b", "", "a", "", version=2), "Grouptalk version 2 not supported\n"),
            ("bad conprov magic", conprov("a", b"{}", magic=b"GTLX"), "Wrong packet header in conprov packet\n"),
            ("bad conprov version", conprov("a", b"{}", version=0), "Grouptalk version 0 not supported\n"),
            ("unknown type", packet(10, b""), "Packet type 0A is unknown\n"),
            ("short header", good[:4], "Packet header is too short, got 4 bytes, required 5\n"),
            ("missing bytes", good[:-1], "Packet length field says 481 bytes but 480 follow the header\n"),
            ("trailing bytes", good + b"\0", "Packet length field says 481 bytes but 482 follow the header\n"),
            ("over the cap", struct.pack(">BI", 4, 64 * 2**20 + 1) + b"OLEP\0\0",
             "Publish packet length 67108865 is above the maximum of 67108864\n"),
            ("wrong size", packet(0, good[5:-1]), "Connect packet is not of the correct size, got 480, required 481\n"),
            ("topic too long", publish(b"OLEP", b"", b"")[:-2] + struct.pack(">H", 1),
             "Publish packet topic length 1 is beyond the 0 bytes left\n"),
            ("status", ack(8, 9, "c"), "Invalid status code 09\n"),
            ("method", add_member("c", 1, 5, 0, ""), "Connection method 5 of the new member is invalid\n"),
        ]
        for name, data, message in cases:
            with self.subTest(name):
                seen, error = decode(data)
                self.assertIsNone(seen)
                self.assertEqual(error, message)


if __name__ == "__main__":
    if len(sys.argv) < 2 or not os.access(sys.argv[1], os.X_OK):
        sys.exit("usage: mesh_codec_peer_test.py DRIVER")
    DRIVER = sys.argv.pop(1)
    unittest.main()
