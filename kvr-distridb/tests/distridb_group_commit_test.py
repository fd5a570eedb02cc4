#!/usr/bin/python3
"""kvr-distridb committing many clients' transactions at once: each client
is answered in its own order with its own result, a failing transaction
fails alone, and every client sees the same events in the order of the
commits, each after the answer to its requester."""

import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "lib"))
import distridb_fixture as df  # noqa: E402

ot = df.ot

TX, TX_R, LOCAL, SQL_EVENT, META_EVENT = 0x10, 0x11, 0x12, 0x40, 0x42
WRITERS = 8
EACH = 40


def failing(i):
    return i % 5 == 3


def transaction(client, i):
    statements = [df.statement("INSERT INTO seen(c, i, seq) VALUES (?, ?, (SELECT n FROM counter))", (4, client), (4, i)),
                  df.statement("UPDATE counter SET n = n + 1")]
    if failing(i):
        statements.append(df.statement("INSERT INTO uniq VALUES (1)"))  # taken: a constraint failure
    return statements


def seen_rows(payload):
    """(c, i, seq) of the rows a SQL event inserted into seen."""
    out = []
    for op in payload:
        if op["tbl"] == "seen" and op["op"] == 0:
            values = {v["pos"]: v["data"] for v in op["new_values"]}
            out.append((values[1], values[2], values[3]))
    return out


class Stream:
    """Every frame one connection receives, in order, pings answered."""

    def __init__(self, client):
        self.client = client
        self.frames = []
        # Answered, so the server has this connection in its table: events
        # of commits from now on reach it. A connection the server has not
        # yet taken from its listen queue would miss them.
        self.client.request(LOCAL, df.statement("SELECT 1"))

    def read_until(self, done, what, timeout=60):
        # The pings alone would keep a reader that misses a frame waiting.
        deadline = time.monotonic() + timeout
        while not done(self.frames):
            if time.monotonic() > deadline:
                raise AssertionError("no %s within %ss; got %d frames" % (what, timeout, len(self.frames)))
            packet_type, payload = self.client.read_frame()
            if packet_type == 0x00:
                self.client.send(0x01)
                continue
            self.frames.append((packet_type, payload))


class GroupCommit(unittest.TestCase):
    def setUp(self):
        self.work = ot.WorkDir()
        self.addCleanup(self.work.cleanup)
        self.module = df.Module(self.work)
        self.addCleanup(self.module.finish)
        setup = self.module.client()
        for sql in ("CREATE TABLE seen(c INTEGER, i INTEGER, seq INTEGER, PRIMARY KEY (c, i))",
                    "CREATE TABLE counter(n INTEGER)", "INSERT INTO counter VALUES (0)",
                    "CREATE TABLE uniq(k INTEGER PRIMARY KEY)", "INSERT INTO uniq VALUES (1)"):
            self.assertEqual(setup.request(LOCAL, df.statement(sql))["status"], 0, sql)
        setup.close()

    def test_pipelined_clients_are_answered_in_order_and_see_the_commits_in_order(self):
        observer = Stream(self.module.client())
        self.addCleanup(observer.client.close)
        writers = [Stream(self.module.client()) for _ in range(WRITERS)]
        for writer in writers:
            self.addCleanup(writer.client.close)
        committed = WRITERS * sum(1 for i in range(EACH) if not failing(i))

        def events(frames):
            return [row for t, p in frames if t == SQL_EVENT for row in seen_rows(p)]

        failures = []

        def run(c, writer):
            # All requests at once: the server reads the next only after it
            # answered the one before, so nothing waits on us.
            try:
                writer.client.sock.sendall(b"".join(df.frame(TX, transaction(c, i)) for i in range(EACH)))
                writer.read_until(lambda f: len(events(f)) == committed and sum(t == TX_R for t, _ in f) == EACH,
                                  "%d answers and %d events at writer %d" % (EACH, committed, c))
            except Exception as error:  # noqa: BLE001 -- reported by the test's thread
                failures.append(error)

        threads = [threading.Thread(target=run, args=(c, w), daemon=True) for c, w in enumerate(writers)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=90)
            self.assertFalse(thread.is_alive())
        self.assertEqual(failures, [])
        observer.read_until(lambda f: len(events(f)) == committed, "%d events at the observer" % committed)

        # Commit order: seq counts the commits; the observer saw each once, in order.
        order = events(observer.frames)
        self.assertEqual([seq for _, _, seq in order], list(range(committed)))
        for c, writer in enumerate(writers):
            self.assertEqual(events(writer.frames), order, "client %d saw other events or another order" % c)
            answers = [p for t, p in writer.frames if t == TX_R]
            self.assertEqual([a["status"] & 0xFF for a in answers], [19 if failing(i) else 0 for i in range(EACH)])
            for i, answer in enumerate(answers):
                if failing(i):
                    self.assertEqual(answer["msg"], "UNIQUE constraint failed: uniq.k")
            # Each client's transactions were committed in the order it sent them...
            own = [(i, seq) for cc, i, seq in order if cc == c]
            self.assertEqual([i for i, _ in own], [i for i in range(EACH) if not failing(i)])
            # ...and its answer to each came before the event of it.
            answered = 0
            for packet_type, payload in writer.frames:
                if packet_type == TX_R:
                    answered += 1
                elif packet_type == SQL_EVENT:
                    for cc, i, _ in seen_rows(payload):
                        if cc == c:
                            self.assertGreater(answered, i, "client %d: event of %d before its answer" % (c, i))
            # As one transaction alone: the answer, then the new position
            # (the log index after the commit numbered seq is seq + 1), then
            # the SQL event, whatever else comes between.
            answer_at = [n for n, (t, _) in enumerate(writer.frames) if t == TX_R]
            position_at = {p["log_index"]: n for n, (t, p) in enumerate(writer.frames)
                           if t == META_EVENT and p["type"] == 0}
            event_at = {seq: n for n, (t, p) in enumerate(writer.frames) if t == SQL_EVENT for _, _, seq in seen_rows(p)}
            for cc, i, seq in order:
                self.assertLess(position_at[seq + 1], event_at[seq], "client %d: commit %d" % (c, seq))
                if cc == c:
                    self.assertLess(answer_at[i], position_at[seq + 1], "client %d: position of %d before its answer"
                                    % (c, i))
        rows = self.module.sqlite("SELECT count(*), max(seq) FROM seen").strip()
        self.assertEqual(rows, "%d|%d" % (committed, committed - 1))
        self.assertEqual(self.module.sqlite("SELECT count(*) FROM uniq").strip(), "1")
        # The last position told to the clients is the log's.
        log_index = int(self.module.sqlite("SELECT log_index FROM log_state WHERE id = 1", self.module.meta_path))
        self.assertEqual(log_index, committed)
        observer.read_until(lambda f: any(t == META_EVENT and p.get("log_index") == log_index for t, p in f),
                            "the position %d at the observer" % log_index)
        positions = [p["log_index"] for t, p in observer.frames if t == META_EVENT and p["type"] == 0]
        self.assertEqual(positions, sorted(positions))
        # Each transaction tells its own position, grouped or not.
        self.assertEqual(set(range(1, committed + 1)) - set(positions), set())


if __name__ == "__main__":
    unittest.main(verbosity=2)
