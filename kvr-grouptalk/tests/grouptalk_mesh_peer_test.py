#!/usr/bin/python3
"""A member server against a peer written with Python's struct module: the
packets a module must refuse, provisioning by a peer, a session with pings,
member additions and removals received, and the add transaction's resends
and deadlines as seen from a target."""

import json
import os
import socket
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import grouptalk_fixture as gf  # noqa: E402

ot = gf.ot
provision = gf.grouptalk_provision

CONNECT, CONNACK, PINGREQ, PINGRES, PUBLISH, ADD, ADD_ACK, DELETE, DELETE_ACK, CONPROV = range(10)
ADD_DEADLINE = 20


def text(value, size):
    return value.encode().ljust(size, b"\0")


def packet(kind, payload):
    return struct.pack(">BI", kind, len(payload)) + payload


def connect(source, destination="mod-b", magic=b"GTLK", version=1):
    return packet(CONNECT, struct.pack(">4sB64s46s64s46s256s", magic, version, text(destination, 64),
                                       text("127.0.0.1", 46), text(source, 64), text("127.0.0.1", 46), b""))


def conprov(document, sender="mod-a", magic=b"GTLK"):
    body = document if isinstance(document, bytes) else json.dumps(document).encode()
    return packet(CONPROV, struct.pack(">4sBB64s", magic, 1, 0, text(sender, 64)) + body)


def pingreq(ping_id, round_trip):
    return packet(PINGREQ, struct.pack(">BQ", ping_id, round_trip))


def add_member(hostname, port, method=0, mechanism=0, address="127.0.0.1"):
    return packet(ADD, struct.pack(">64sHii46s", text(hostname, 64), port, method, mechanism, text(address, 46)))


def ack(kind, status, hostname):
    return packet(kind, struct.pack(">B64s", status, text(hostname, 64)))


def delete_member(hostname):
    return packet(DELETE, text(hostname, 64))


def name_of(field):
    return field.split(b"\0", 1)[0].decode()


def member(hostname, port):
    return {"hostname": hostname, "port": port, "connection_method": "LAN", "resolve_mechanism": "STATIC",
            "address": "127.0.0.1"}


class Peer(gf.ByteStream):
    """One TCP connection to a member server, or one accepted from it."""

    def __init__(self, port=None, sock=None):
        super().__init__(sock if sock is not None else socket.create_connection(("127.0.0.1", port),
                                                                                  timeout=gf.DEADLINE),
                         "the member server")

    def read(self, timeout=gf.DEADLINE, skip=(PINGRES, PUBLISH)):
        """(type, payload) of the next packet not of a type in `skip`; by
        default past the member list every session opens with (a PUBLISH)."""
        deadline = time.monotonic() + timeout
        while True:
            while len(self.buffer) >= 5:
                kind, length = struct.unpack(">BI", self.buffer[:5])
                if len(self.buffer) < 5 + length:
                    break
                payload, self.buffer = self.buffer[5:5 + length], self.buffer[5 + length:]
                if kind not in skip:
                    return kind, payload
            self._fill(deadline)

    def closed(self, timeout=gf.DEADLINE + 2):
        return self.closed_by_peer(timeout)


class MemberServer(unittest.TestCase):
    def setUp(self):
        self.work = ot.WorkDir()
        self.addCleanup(self.work.cleanup)
        self.gt = gf.Grouptalk(self.work, hostname="mod-b")
        self.addCleanup(self.gt.finish)
        self.port = self.gt.config["member-port"]
        self.gt.wait_for(r"Started listening on port %d$" % self.port)
        # Where the peer claims to listen; nothing does, the server never
        # connects to mod-a (its name sorts first).
        self.peer_port = gf.free_port()

    def peer(self):
        peer = Peer(self.port)
        self.addCleanup(peer.close)
        return peer

    def file(self, key):
        with open(self.gt.config[key]) as f:
            return json.load(f)

    def provision_by_peer(self, namespaces=({"name": "****", "key": "group key"},)):
        peer = self.peer()
        peer.send(conprov({"members": [member("mod-a", self.peer_port), member("mod-b", self.port)],
                           "namespaces": list(namespaces)}))
        self.assertEqual(peer.read(), (CONNACK, b"\x00"))
        self.assertTrue(peer.closed())
        return peer

    def session(self):
        """An established session of the peer as mod-a, seen online."""
        peer = self.peer()
        peer.send(connect("mod-a"))
        self.assertEqual(peer.read(), (CONNACK, b"\x00"))
        peer.send(pingreq(7, 12))
        self.assertEqual(peer.read(skip=(PUBLISH,)), (PINGRES, b"\x07"))
        return peer

    def test_refused_packets(self):
        huge = struct.pack(">BI", PUBLISH, 0xFFFFFFFF)
        cases = [
            ("bad magic", connect("mod-a", magic=b"GTLX"), None, r"Wrong packet header in connect packet$"),
            ("bad magic", conprov({}, magic=b"XTLK"), None, r"Wrong packet header in conprov packet$"),
            ("version", connect("mod-a", version=2), None, r"Grouptalk version 2 not supported$"),
            ("type", packet(10, b""), None, r"Packet type 0A is unknown$"),
            ("size", packet(CONNECT, bytes(480)), None,
             r"Connect packet is not of the correct size, got 480, required 481$"),
            ("size", packet(PINGREQ, bytes(8)), None, None),
            ("size", packet(ADD, bytes(121)), None, None),
            ("above the cap", huge, None, None),
            ("first packet", pingreq(1, 0), 1,
             r"First packet must be of type 'CONNECT', received 2, refusing connection$"),
            ("first packet", ack(ADD_ACK, 0, "mod-a"), 1,
             r"First packet must be of type 'CONNECT', received 6, refusing connection$"),
            ("unknown member", connect("mod-z"), 1, r"Member 'mod-z' not found, refusing connect$"),
        ]
        for what, data, status, message in cases:
            with self.subTest(what=what, data=data[:8]):
                before = self.gt.count(message) if message else 0
                peer = self.peer()
                peer.send(data)
                if status is not None:
                    self.assertEqual(peer.read(), (CONNACK, bytes([status])))
                self.assertTrue(peer.closed())
                if message:
                    self.gt.wait_for_count(message, before + 1)
        # The server still serves after all of that.
        self.provision_by_peer()

    def test_silent_connection_is_closed(self):
        peer = self.peer()
        self.assertTrue(peer.closed(timeout=8))

    def test_provisioning_by_a_peer(self):
        rejected = [
            (b"{not json", r"Provisioning JSON data is malformed$"),
            ({"members": []}, r"Missing members or namespaces in provisioning request$"),
            ({"members": [], "namespaces": [{"name": "ABCD", "key": "k"}]}, r"Could not set new namespaces store$"),
            ({"members": [{"hostname": "x"}], "namespaces": [{"name": "****", "key": "k"}]},
             r"Could not set new member store$"),
        ]
        for document, message in rejected:
            with self.subTest(document=document):
                peer = self.peer()
                peer.send(conprov(document))
                self.assertEqual(peer.read(), (CONNACK, b"\x02"))
                self.gt.wait_for(message)
                self.assertTrue(peer.closed())
        namespaces = [{"name": "****", "key": "group key"}, {"name": "ABCD", "key": "door key"}]
        self.provision_by_peer(namespaces)
        self.assertEqual(self.file("namespace-db"), namespaces)
        self.assertEqual(self.file("member-db"), [member("mod-a", self.peer_port), member("mod-b", self.port)])
        # Provisioned once: a second provisioning is answered "already done".
        peer = self.peer()
        peer.send(conprov({"members": [], "namespaces": [{"name": "****", "key": "other"}]}))
        self.assertEqual(peer.read(), (CONNACK, b"\x04"))
        self.gt.wait_for(r"Already provisioned sending provisioning already done$")
        self.assertEqual(self.file("namespace-db"), namespaces)

    def test_session_pings_and_membership_changes(self):
        self.provision_by_peer()
        peer = self.session()
        state = {entry["hostname"]: entry for entry in self.gt.request("$SYS/members/state")}
        self.assertTrue(state["mod-a"]["online"])
        self.assertEqual((state["mod-a"]["state"], state["mod-a"]["ping"]), (2, 12))
        self.gt.wait_for(r"Ping to member 'mod-a' is 12ms$")

        # A resent addition (its answer lost) leaves one record.
        for _ in range(2):
            peer.send(add_member("mod-y", 4242, mechanism=1))
            self.assertEqual(peer.read(), (ADD_ACK, ack(ADD_ACK, 0, "mod-y")[5:]))
        peer.send(add_member("mod-c", 4343))
        self.assertEqual(peer.read(), (ADD_ACK, ack(ADD_ACK, 0, "mod-c")[5:]))
        members = self.file("member-db")
        self.assertEqual([m["hostname"] for m in members], ["mod-a", "mod-b", "mod-y", "mod-c"])
        self.assertEqual(members[2], {"hostname": "mod-y", "port": 4242, "connection_method": "LAN",
                                      "resolve_mechanism": "DNS"})
        self.assertEqual(members[3], member("mod-c", 4343))

        peer.send(delete_member("mod-c"))
        self.assertEqual(peer.read(), (DELETE_ACK, ack(DELETE_ACK, 0, "mod-c")[5:]))
        peer.send(delete_member("mod-nobody"))
        self.assertEqual(peer.read(), (DELETE_ACK, ack(DELETE_ACK, 3, "mod-nobody")[5:]))
        self.assertEqual([m["hostname"] for m in self.file("member-db")], ["mod-a", "mod-b", "mod-y"])

        # Acknowledgements nobody asked for are ignored; a bad status closes.
        peer.send(ack(DELETE_ACK, 0, "mod-c"))
        self.gt.wait_for(r"Got delete member acknowledgement without pending delete member request$")

        # Told to leave: no keys, only the sender's record, local report.
        watch = self.gt.subscriber("$SYS/member/del")
        peer.send(delete_member("mod-b"))
        self.assertEqual(peer.read(), (DELETE_ACK, ack(DELETE_ACK, 0, "mod-b")[5:]))
        self.assertEqual([json.loads(line) for line in gf.received(watch)], [{"result": True, "hostname": "mod-b"}])
        self.assertEqual(self.file("namespace-db"), [])
        self.assertEqual(self.file("member-db"), [member("mod-a", self.peer_port)])
        self.gt.wait_for(r"Removing local instance from the group$")

    def test_invalid_status_closes_the_session(self):
        self.provision_by_peer()
        peer = self.session()
        peer.send(ack(ADD_ACK, 7, "mod-c"))
        self.assertTrue(peer.closed())
        self.gt.wait_for(r"Invalid status code 07$")
        self.gt.wait_for(r"Session with member 'mod-a' is closed$")

    def test_provisioning_gives_up_on_a_silent_module(self):
        self.provision_by_peer()
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)
        request = provision.add_request("mod-h", [("****", "x")], member_port=listener.getsockname()[1])
        started = time.monotonic()
        answer = provision.request_answer(self.gt.port, request, timeout=ADD_DEADLINE)
        self.assertEqual(answer, {"result": False, "hostname": "mod-h"})
        self.assertLess(time.monotonic() - started, 10.5)
        self.gt.wait_for(r"Timed out while opening provision session to 'mod-h'$")
        self.gt.wait_for(r"Could not provision new member 'mod-h'$")
        self.assertNotIn("mod-h", json.dumps(self.file("member-db")))

    def test_add_transaction_towards_a_target(self):
        """The module adds a new member (provisioned by a listener of this
        test) and tells the peer, which answers as each case says."""
        self.provision_by_peer()
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)
        listener.settimeout(gf.DEADLINE)
        new_port = listener.getsockname()[1]
        cases = [
            # (new member, answers of the peer per attempt, result)
            ("mod-c", [0], True),
            ("mod-d", [3, 0], True),
            ("mod-e", [3, 3, 3], False),
            ("mod-f", [None, None, None], False),  # never answered: deadlines
            ("mod-g", [0x10], False),  # status the peer must not send: session closed
        ]
        for hostname, answers, result in cases:
            with self.subTest(hostname=hostname):
                peer = self.session()
                outcome = {}
                request = provision.add_request(hostname, [("****", "x")], member_port=new_port)
                asker = threading.Thread(target=lambda: outcome.update(
                    provision.request_answer(self.gt.port, request, timeout=ADD_DEADLINE)))
                started = time.monotonic()
                asker.start()
                # Members added before connect to the same port: not those.
                while True:
                    provisioning = Peer(sock=listener.accept()[0])
                    kind, payload = provisioning.read()
                    if kind != CONNECT:
                        break
                    provisioning.close()
                self.assertEqual((kind, name_of(payload[6:70])), (CONPROV, "mod-b"))
                sent = json.loads(payload[70:])
                self.assertEqual([m["hostname"] for m in sent["members"]][-1], hostname)
                self.assertEqual(sent["namespaces"], [{"name": "****", "key": "group key"}])
                provisioning.send(packet(CONNACK, b"\x00"))
                self.assertTrue(provisioning.closed())
                provisioning.close()
                seen = []
                for answer in answers:
                    kind, payload = peer.read(timeout=3, skip=(PINGRES, PINGREQ, PUBLISH))
                    seen.append(payload)
                    self.assertEqual(kind, ADD)
                    if answer is not None:
                        peer.send(ack(ADD_ACK, answer, hostname))
                asker.join(ADD_DEADLINE + 2)
                self.assertEqual(outcome, {"result": result, "hostname": hostname})
                self.assertLess(time.monotonic() - started, 16)
                self.assertEqual(seen, [add_member(hostname, new_port)[5:]] * len(answers))
                if answers[-1] == 3:
                    self.gt.wait_for(r"Adding new member to 'mod-a' failed after 3 attempts$")
                    self.gt.wait_for(r"Member 'mod-a' signalled member add failure$")
                if answers[0] == 0x10:
                    # The pending request failed with the session, not at its deadline.
                    self.assertLess(time.monotonic() - started, 2)
                    self.assertTrue(peer.closed())
                else:
                    peer.close()


if __name__ == "__main__":
    unittest.main()
