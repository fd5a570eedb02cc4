#!/usr/bin/python3
"""kvr-distridb as its clients and peers see it: the MDBP wire with raw
clients, the DBTALK topics with the mosquitto clients, the files with the
sqlite3 command line."""

import base64
import json
import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "lib"))
import distridb_fixture as df  # noqa: E402

ot = df.ot
gf = df.gf

TX, TX_R, LOCAL, LOCAL_R = 0x10, 0x11, 0x12, 0x13
LOG_INSERT, LOG_INSERT_R, LOG_DELETE, LOG_DELETE_R = 0x20, 0x21, 0x22, 0x23
MEMBERS, MEMBERS_R, MEMBER_ADD, MEMBER_ADD_R = 0x30, 0x31, 0x32, 0x33
MEMBER_DEL, MEMBER_DEL_R, MEMBER_RENAME, MEMBER_RENAME_R = 0x34, 0x35, 0x36, 0x37
SQL_EVENT, LOG_EVENT, META_EVENT = 0x40, 0x41, 0x42

SCHEMA = "CREATE TABLE person(id INTEGER PRIMARY KEY, name TEXT, badge BLOB, level INTEGER, weight REAL, note TEXT)"
INSERT = "INSERT INTO person(name, badge, level, weight, note) VALUES (?, ?, ?, ?, ?)"


def watcher(module, suffix, count):
    """A mosquitto_sub on one DBTALK topic, subscribed when this returns."""
    return module.grouptalk.subscriber(module.topic(suffix), count=count)


def messages(process):
    return [json.loads(line) for line in gf.received(process)]


class Start(unittest.TestCase):
    def setUp(self):
        self.work = ot.WorkDir()
        self.addCleanup(self.work.cleanup)

    def test_usage_and_the_first_missing_key_stop_the_daemon(self):
        result = ot.run([df.DISTRIDB])
        self.assertEqual(result.returncode, 1)
        self.assertIn("Usage: %s <configfile>" % df.DISTRIDB, result.stdout + result.stderr)

        config = {"loglevel": "INFO", "logfile": "stdout", "client-loopback-only": True, "client-port": 1,
                  "distridb-sql-dir": self.work.path, "distridb-log-dir": self.work.path,
                  "distridb-meta-dir": self.work.path, "grouptalk-namespace": "orvo"}
        result = ot.run([df.DISTRIDB, self.work.write_json("c.json", config)])
        self.assertEqual(result.returncode, 1)
        out = ot.strip_colours(result.stdout + result.stderr)
        self.assertIn("Required configuration parameter 'sync-group' is missing", out)
        self.assertIn("Configuration could not be loaded, exiting application", out)

        with open(self.work.file("bad.json"), "w") as f:
            f.write("{not json")
        result = ot.run([df.DISTRIDB, self.work.file("bad.json")])
        self.assertEqual(result.returncode, 1)
        self.assertIn("Could not parse the JSON configuration file", ot.strip_colours(result.stdout + result.stderr))


class ModuleTest(unittest.TestCase):
    def setUp(self):
        self.work = ot.WorkDir()
        self.addCleanup(self.work.cleanup)
        self.module = df.Module(self.work)
        self.addCleanup(self.module.finish)
        self.client = self.module.client()
        self.addCleanup(self.client.close)
        answer = self.client.request(LOCAL, df.statement(SCHEMA))
        self.assertEqual(answer["status"], 0, answer)

    def insert_person(self, client, name="Ada"):
        return client.request(TX, [df.statement(INSERT, (5, name), (1, "00FFa0"), (3, 7), (2, 72.5), (0, 0))])

    def log_state(self):
        return self.module.sqlite("SELECT term, log_index FROM log_state WHERE id = 1", self.module.meta_path).strip()


class Transactions(ModuleTest):
    def test_answer_then_event_to_every_client_then_entry_for_the_peers(self):
        other = self.module.client()
        self.addCleanup(other.close)
        entries = watcher(self.module, "raft-append-entries", count=50)

        answer = self.insert_person(self.client)
        self.assertEqual(answer, {"status": 0, "msg": "", "rowid": 1})
        expected_event = [{"tbl": "person", "op": 0, "old_values": [], "new_values": [
            {"pos": 1, "type": 4, "data": 1}, {"pos": 2, "type": 5, "data": "Ada"},
            {"pos": 3, "type": 1, "data": "00FFA0"}, {"pos": 4, "type": 4, "data": 7},
            {"pos": 5, "type": 2, "data": 72.5}, {"pos": 6, "type": 0, "data": 0}]}]
        for client in (self.client, other):
            self.assertEqual(client.next(SQL_EVENT)[1], expected_event)
            self.assertEqual(client.next(META_EVENT)[1], {"type": 0, "hostname": "mod-a", "term": 0, "log_index": 1})
        self.assertEqual(self.module.sqlite("SELECT id, name, hex(badge), level, weight, note IS NULL FROM person"),
                         "1|Ada|00FFA0|7|72.5|1\n")
        self.assertEqual(self.log_state(), "0|1")

        # A change of no rows is answered and goes nowhere.
        answer = self.client.request(TX, [df.statement("UPDATE person SET level = 1 WHERE id = 99")])
        self.assertEqual(answer, {"status": 0, "msg": "", "rowid": 1})
        self.assertEqual([t for t, _ in other.drain(0.5)], [])
        self.assertEqual(self.log_state(), "0|1")

        # A failing statement rolls back the whole transaction.
        answer = self.client.request(TX, [df.statement(INSERT, (5, "Bob"), (0, 0), (0, 0), (0, 0), (0, 0)),
                                          df.statement("INSERT INTO missing VALUES (1)")])
        self.assertEqual(answer["status"], 1)
        self.assertEqual(answer["msg"], "no such table: missing")
        self.assertEqual(self.module.sqlite("SELECT count(*) FROM person"), "1\n")
        self.assertEqual(self.log_state(), "0|1")

        sent = [m for m in messages(entries) if m["entries"]]
        self.assertEqual(len(sent), 1, sent)
        message = sent[0]
        self.assertEqual((message["sender"], message["sender_serialno"]), ("mod-a", "QVX0000001"))
        self.assertEqual((message["prev_log_term"], message["prev_log_index"]), (0, 0))
        self.assertEqual((message["leader_term"], message["leader_commit_index"]), (0, 1))
        self.assertEqual([(e["term"], e["index"], e["type"]) for e in message["entries"]], [(0, 1, 0)])
        self.assertTrue(base64.b64decode(message["entries"][0]["data"], validate=True))

    def test_local_statements_are_neither_replicated_nor_announced(self):
        entries = watcher(self.module, "raft-append-entries", count=50)
        answer = self.client.request(LOCAL, df.statement("INSERT INTO person(name) VALUES (?)", (5, "quiet")))
        self.assertEqual(answer, {"status": 0, "msg": "", "rowid": 1})
        self.assertEqual([t for t, _ in self.client.drain(0.5)], [])
        self.assertEqual(self.log_state(), "0|0")
        self.module.wait_for(r"Handled 'local statement request' packet in \d+ms$")
        self.assertEqual([m for m in messages(entries) if m["entries"]], [])


class Wire(ModuleTest):
    def test_malformed_requests_are_answered_and_the_connection_stays(self):
        cases = [
            (TX, b"", {"status": 1, "msg": "Malformed request packet", "rowid": 0}),
            (TX, b'{"stmt": "SELECT 1", "values": []}', {"status": 1, "msg": "Malformed request packet", "rowid": 0}),
            (TX, json.dumps([{"stmt": "SELECT ?", "values": [{"pos": 1, "type": 6, "data": 1}]}]).encode(),
             {"status": 1, "msg": "Malformed request packet", "rowid": 0}),
            (TX, json.dumps([{"stmt": "SELECT ?", "values": [{"pos": 1, "type": 1, "data": "0G"}]}]).encode(),
             {"status": 1, "msg": "Malformed request packet", "rowid": 0}),
            (LOCAL, json.dumps({"stmt": "SELECT 1"}).encode(), {"status": 1, "msg": "Malformed request packet",
                                                                "rowid": 0}),
            (LOG_INSERT, b'{"time": 1}', {"status": 1, "msg": "Malformed request packet"}),
            (LOG_DELETE, b'{"method": 9}', {"status": 1, "msg": "Malformed request packet"}),
        ]
        for packet_type, body, expected in cases:
            with self.subTest(packet=df.NAMES[packet_type], body=body):
                self.client.sock.sendall(df.header(packet_type, len(body)) + body)
                self.assertEqual(self.client.next(packet_type + 1)[1], expected)
        self.module.wait_for(r"Received unknown value type$")
        self.module.wait_for(r"Values in a MDBP statement must be of type array$|"
                             r"MDBP SQL transaction JSON must be of type array$")
        self.module.wait_for(r"Unknown log delete method 9$")

    def test_protocol_errors_close_only_that_connection(self):
        cases = [
            (df.header(TX, 0xFFFFFFFF), r"The 'transaction request' packet is too long$"),
            (df.header(TX, 0, version=2), r"Received invalid protocol version \(02\) from client$"),
            (df.header(0x50, 0), r"Received invalid MDBP packet type \(50\)$"),
            (df.header(TX_R, 2) + b"{}", r"Packet 'transaction response' may not be sent to the server$"),
            (df.header(TX, 5) + b"[1, }", r"Received invalid JSON payload from the client$"),
            (df.header(MEMBER_RENAME, 2) + b"{}", r"Missing parameter in member update request$"),
        ]
        for raw, message in cases:
            with self.subTest(message=message):
                victim = self.module.client()
                victim.sock.sendall(raw)
                self.assertTrue(victim.closed_by_server())
                victim.close()
                self.module.wait_for(message)
        self.module.wait_for(r"Handler closed connection to client \d+ because it encountered an error$")
        # The first client was never disturbed.
        self.assertEqual(self.client.request(LOCAL, df.statement("SELECT 1"))["status"], 0)

    def test_a_header_trickled_byte_by_byte_is_one_request(self):
        body = json.dumps([df.statement("INSERT INTO person(name) VALUES ('slow')")]).encode()
        for byte in df.header(TX, len(body)) + body:
            self.client.sock.send(bytes([byte]))
            time.sleep(0.002)
        self.assertEqual(self.client.next(TX_R)[1], {"status": 0, "msg": "", "rowid": 1})

    def test_sixteen_clients_at_most_and_silent_ones_are_dropped(self):
        clients = [self.client] + [self.module.client() for _ in range(15)]
        for client in clients[1:]:
            self.addCleanup(client.close)
        # Each slot answers, so all sixteen are in the table.
        for client in clients[1:]:
            self.assertEqual(client.request(LOCAL, df.statement("SELECT 1"))["status"], 0)
        extra = self.module.client()
        self.assertTrue(extra.closed_by_server())
        extra.close()
        self.module.wait_for(r"The maximum of 16 clients is connected$")

        # One that stops answering pings loses its slot after 5 s of silence.
        for client in clients[1:]:
            client.close()
        # The daemon frees the closed ones' slots as it reads their ends; a
        # new client may meet a full table a moment longer, and is then
        # closed at once: try again until one is answered.
        deadline = time.monotonic() + df.DEADLINE
        while True:
            silent = self.module.client(answer_pings=False)
            self.addCleanup(silent.close)
            try:
                if silent.request(LOCAL, df.statement("SELECT 1"))["status"] == 0:
                    break
            except (ConnectionError, OSError, EOFError, AssertionError):
                pass
            silent.close()
            self.assertLess(time.monotonic(), deadline, "no slot came free after the fifteen closed")
            time.sleep(0.1)
        started = time.monotonic()
        self.assertTrue(silent.closed_by_server(timeout=9))
        self.assertGreater(time.monotonic() - started, 4)
        self.module.wait_for(r"Could not read from client socket \d+, error \(11\)")


class EventLog(ModuleTest):
    def test_insert_and_delete_reach_clients_file_and_peers(self):
        inserts = watcher(self.module, "log-insert", count=1)
        deletes = watcher(self.module, "log-delete", count=1)
        entry = {"time": 1766059200123, "id": (0x1234 << 32) | (0x0A1B2C << 8) | 1, "level": 2, "origin": 1,
                 "type": 7, "data": {"door": 1, "user": "Ada"}}
        self.assertEqual(self.client.request(LOG_INSERT, entry), {"status": 0, "msg": ""})
        self.assertEqual(self.client.next(LOG_EVENT)[1], entry)
        published = messages(inserts)
        # The insert counter of this run travels along, from 1.
        self.assertRegex(published[0].pop("log_run", ""), r"^[0-9a-f]{16}$")
        self.assertEqual(published, [dict(entry, sender="mod-a", log_seq=1)])
        self.assertEqual(self.module.sqlite("SELECT time, id, level, origin, type, data FROM log",
                                            self.module.log_path),
                         '%d|%d|2|1|7|{"door":1,"user":"Ada"}\n' % (entry["time"], entry["id"]))

        request = {"method": 1, "entries": [{"time": entry["time"], "id": entry["id"]}]}
        self.assertEqual(self.client.request(LOG_DELETE, request), {"status": 0, "msg": ""})
        self.assertEqual(self.module.sqlite("SELECT count(*) FROM log", self.module.log_path), "0\n")
        self.assertEqual(self.module.sqlite("SELECT time, id FROM log_tombstone", self.module.log_path),
                         "%d|%d\n" % (entry["time"], entry["id"]))
        self.assertEqual(messages(deletes), [dict(request, sender="mod-a")])


class Replication(ModuleTest):
    def captured_entry(self):
        """A real change set: the module's own entry for one insert."""
        entries = watcher(self.module, "raft-append-entries", count=50)
        self.assertEqual(self.insert_person(self.client)["status"], 0)
        self.client.next(SQL_EVENT)
        self.module.wait_for(r"Handled 'transaction request'")
        time.sleep(0.3)  # the publication is on its way to the subscriber
        entries.terminate()
        out, _ = entries.communicate(timeout=5)
        sent = [json.loads(line) for line in out.splitlines() if json.loads(line)["entries"]]
        self.assertEqual(len(sent), 1)
        return sent[0]["entries"][0]["data"]

    def append(self, sender, prev, leader, entries):
        self.module.grouptalk.publish(self.module.topic("raft-append-entries"), json.dumps({
            "sender": sender, "sender_serialno": "QVX0000002", "prev_log_term": prev[0], "prev_log_index": prev[1],
            "leader_term": leader[0], "leader_commit_index": leader[1], "entries": entries}))

    def test_heartbeats_carry_the_position_and_no_entries(self):
        beats = messages(watcher(self.module, "raft-append-entries", count=2))
        for beat in beats:
            # The content digest travels along: 64 bits as hex text.
            self.assertRegex(beat.pop("digest"), r"^[0-9a-f]{16}$")
            # And the number of log inserts published so far.
            self.assertRegex(beat.pop("log_run", ""), r"^[0-9a-f]{16}$")
            self.assertEqual(beat, {"sender": "mod-a", "sender_serialno": "QVX0000001", "leader_term": 0,
                                    "leader_commit_index": 0, "prev_log_term": 0, "prev_log_index": 0,
                                    "entries": [], "log_published": 0})

    def test_a_peers_entry_is_applied_when_it_follows_on_our_position(self):
        data = self.captured_entry()
        # Undo the row behind replication's back, then receive it as mod-b's.
        self.assertEqual(self.client.request(LOCAL, df.statement("DELETE FROM person"))["status"], 0)
        self.assertEqual(self.log_state(), "0|1")
        observer = self.module.client()
        self.addCleanup(observer.close)
        confirmations = watcher(self.module, "raft-append-entries", count=50)

        entry = [{"term": 0, "index": 2, "type": 0, "data": data}]
        self.append("mod-a", (0, 1), (0, 2), entry)     # our own echo: ignored
        self.append("mod-b", (0, 7), (0, 8), entry)     # does not follow on (0, 1): ignored
        self.module.wait_for(r"Not processing entries with wrong starting version$")
        self.append("mod-b", (0, 1), (0, 2), entry)
        self.module.wait_for(r"Processed new entries from 'mod-b', local version: 0\.2$")

        self.assertEqual(self.module.sqlite("SELECT id, name FROM person"), "1|Ada\n")
        self.assertEqual(self.log_state(), "0|2")
        self.assertEqual(observer.next(SQL_EVENT)[1][0]["op"], 0)
        # mod-b is no member of ours: only our own position is announced.
        self.assertEqual(observer.next(META_EVENT)[1], {"type": 0, "hostname": "mod-a", "term": 0, "log_index": 2})
        confirmations.terminate()
        out, _ = confirmations.communicate(timeout=5)
        confirmed = [json.loads(line) for line in out.splitlines()
                     if json.loads(line)["sender"] == "mod-a" and json.loads(line)["leader_commit_index"] == 2]
        self.assertTrue(any((m["prev_log_term"], m["prev_log_index"]) == (0, 1) for m in confirmed), confirmed)

    def test_a_peer_ahead_of_us_is_asked_for_a_full_copy(self):
        requests = watcher(self.module, "sync-request-fulldb", count=1)
        # One heartbeat ahead may be a confirmation's echo; two are not.
        self.append("mod-b", (0, 9), (0, 9), [])
        self.append("mod-b", (0, 9), (0, 9), [])
        self.assertEqual(messages(requests), [{"hostname": "mod-b", "sender": "mod-a"}])
        self.module.wait_for(r"Local database is not in sync with database from mod-b$")


    def image(self, name, script):
        """A database file made by the sqlite3 command line, as base64."""
        path = self.work.file(name)
        result = ot.run(["/usr/bin/sqlite3", path, script], timeout=df.DEADLINE)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(path, "rb") as f:
            return base64.b64encode(f.read()).decode()

    def test_full_copies_go_to_who_asks_and_come_only_from_who_was_asked(self):
        self.assertEqual(self.insert_person(self.client)["status"], 0)
        # Asked: both images at our position, named as ours.
        copies = watcher(self.module, "sync-fulldb", count=1)
        self.module.grouptalk.publish(self.module.topic("sync-request-fulldb"),
                                      json.dumps({"hostname": "mod-a", "sender": "mod-b"}))
        [copy] = messages(copies)
        self.assertEqual((copy["term"], copy["log_index"], copy["sender"]), (0, 1, "mod-a"))
        received = self.work.file("received.db")
        with open(received, "wb") as f:
            f.write(base64.b64decode(copy["sqldata"]))
        self.assertEqual(self.module.sqlite("SELECT name FROM person", received), "Ada\n")

        theirs = self.image("theirs.db", SCHEMA + "; INSERT INTO person(id, name) VALUES (7, 'Bea');")
        meta = self.image("meta.db", "CREATE TABLE member (hostname STRING PRIMARY KEY NOT NULL,name STRING NOT NULL "
                          "DEFAULT '',serialno STRING NOT NULL DEFAULT ''); CREATE TABLE log_state (id INTEGER "
                          "PRIMARY KEY NOT NULL,term INTEGER NOT NULL,log_index INTEGER NOT NULL); INSERT INTO "
                          "member VALUES ('mod-b', 'B', ''); INSERT INTO log_state VALUES (1, 0, 9);")
        offer = json.dumps({"term": 0, "log_index": 9, "sqldata": theirs, "metadata": meta, "sender": "mod-b"})
        # Not asked for: ignored, although newer.
        self.module.grouptalk.publish(self.module.topic("sync-fulldb"), offer)
        self.module.wait_for(r"Ignoring a full database copy from 'mod-b' that was not asked for$")
        self.assertEqual(self.module.sqlite("SELECT name FROM person"), "Ada\n")
        # mod-b stays ahead: we ask it, and take its copy.
        requests = watcher(self.module, "sync-request-fulldb", count=1)
        self.append("mod-b", (0, 9), (0, 9), [])
        self.append("mod-b", (0, 9), (0, 9), [])
        self.assertEqual(messages(requests), [{"hostname": "mod-b", "sender": "mod-a"}])
        observer = self.module.client()
        self.addCleanup(observer.close)
        self.module.grouptalk.publish(self.module.topic("sync-fulldb"), offer)
        self.module.wait_for(r"Installed the full database copy of mod-b at 0\.9$")
        # Ada was acknowledged here and mod-b never confirmed her: she is
        # applied again on top of the copy, one entry past it.
        self.module.wait_for(r"Re-applied 1 of 1 local commits that mod-b did not confirm$")
        self.assertEqual(self.module.sqlite("SELECT id, name FROM person"), "1|Ada\n7|Bea\n")
        self.assertEqual(self.log_state(), "0|10")
        # The clients hear of the re-applied entry, then reload at the copy.
        self.assertEqual([observer.next(META_EVENT)[1] for _ in range(2)],
                         [{"type": 0, "hostname": "mod-a", "term": 0, "log_index": 10},
                          {"type": 3, "term": 0, "log_index": 9}])

class Members(unittest.TestCase):
    """With one module only the module itself can join: adding it is what
    provisions it."""

    def setUp(self):
        self.work = ot.WorkDir()
        self.addCleanup(self.work.cleanup)
        self.module = df.Module(self.work, provision=False)
        self.addCleanup(self.module.finish)
        self.client = self.module.client()
        self.addCleanup(self.client.close)

    def meta(self, sql):
        return self.module.sqlite(sql, self.module.meta_path)

    def test_the_module_joins_is_renamed_and_leaves(self):
        self.assertEqual(self.client.request(MEMBERS), [])
        adds = self.module.grouptalk.subscriber("$SYS/member/add")
        answer = self.client.request(MEMBER_ADD, {
            "name": "Main door", "hostname": "mod-a", "port": self.module.grouptalk.config["member-port"],
            "connection_method": "LAN", "resolve_mechanism": "STATIC", "resolved_address": "127.0.0.1",
            "key": "site key"})
        self.assertEqual(answer, {"result": True})
        gf.received(adds)
        # The group daemon's answer and our new position come on two threads.
        events = [self.client.next(META_EVENT)[1] for _ in range(2)]
        self.assertCountEqual(events, [{"type": 1, "status": 0, "hostname": "mod-a", "is_self": True},
                                       {"type": 0, "hostname": "mod-a", "term": 0, "log_index": 1}])
        with open(self.work.file("namespaces.json")) as f:
            self.assertEqual(sorted(n["name"] for n in json.load(f)), ["****", "orvo"])
        self.assertEqual(self.meta("SELECT hostname, name, serialno FROM member"), "mod-a|Main door|QVX0000001\n")
        self.assertEqual(self.meta("SELECT term, log_index FROM log_state"), "0|1\n")
        members = self.client.request(MEMBERS)
        self.assertEqual([(m["hostname"], m["name"], m["serialno"], m["term"], m["log_index"], m["port"],
                           m["connection_method"], m["resolve_mechanism"]) for m in members],
                         [("mod-a", "Main door", "QVX0000001", 0, 1, self.module.grouptalk.config["member-port"],
                           "LAN", "STATIC")])

        self.assertEqual(self.client.request(MEMBER_RENAME, {"hostname": "mod-a", "name": "Side door"}),
                         {"result": True})
        self.assertEqual(self.meta("SELECT name FROM member"), "Side door\n")
        self.assertEqual(self.meta("SELECT term, log_index FROM log_state"), "0|2\n")

        self.assertIsNone(self.client.request(MEMBER_DEL, {"hostname": "mod-a"}))
        self.assertEqual(self.meta("SELECT count(*) FROM member"), "0\n")
        self.assertEqual(self.meta("SELECT term, log_index FROM log_state"), "0|3\n")
        self.module.wait_for(r"Member with hostname mod-a was removed from grouptalk$")
        events = []
        while not events or events[-1]["type"] != 2:
            events.append(self.client.next(META_EVENT)[1])
        self.assertEqual(events[-1], {"type": 2, "status": 0, "hostname": "mod-a", "is_self": True})

    def test_a_refused_add_changes_nothing(self):
        # A second module cannot be reached here: the group daemon refuses it.
        answer = self.client.request(MEMBER_ADD, {
            "name": "Gate B", "hostname": "mod-b", "port": gf.free_port(), "connection_method": "LAN",
            "resolve_mechanism": "STATIC", "resolved_address": "127.0.0.1", "key": "site key"})
        self.assertEqual(answer, {"result": False})
        self.assertEqual(self.meta("SELECT count(*) FROM member"), "0\n")
        self.assertEqual(self.meta("SELECT term, log_index FROM log_state"), "0|0\n")
        self.module.wait_for(r"Grouptalk signalled failed member add$")


if __name__ == "__main__":
    unittest.main(verbosity=2)
