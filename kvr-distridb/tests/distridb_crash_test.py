#!/usr/bin/python3
"""kvr-distridb killed with SIGKILL at random moments while clients write:
after every restart the files pass the integrity check and every
transaction a client saw acknowledged is there, with its log position.
The writers are enough for their transactions to be committed in groups,
and each kill comes just after an acknowledgement.

ORVO_CRASH_ROUNDS sets the number of rounds (default 3; the long run uses
100). The moments of the kills come from a seed that is printed at the
start; ORVO_CRASH_SEED=<seed> repeats them."""

import os
import random
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "lib"))
import distridb_fixture as df  # noqa: E402

ot = df.ot
ROUNDS = int(os.environ.get("ORVO_CRASH_ROUNDS", "3"))
WRITERS = 8


class Writer(threading.Thread):
    """Inserts rows with its own keys until the connection breaks."""

    def __init__(self, port, first_key, acked):
        super().__init__(daemon=True)
        self.acked = acked
        self.port = port
        self.key = first_key
        self.acknowledged = []
        self.error = None

    def run(self):
        try:
            client = df.MdbpClient(self.port)
        except OSError as error:
            self.error = error
            return
        try:
            while True:
                answer = client.request(0x10, [
                    df.statement("INSERT INTO load(k, payload) VALUES (?, ?)", (4, self.key), (5, "x" * 200)),
                    df.statement("UPDATE counter SET n = n + 1")])
                if answer["status"] != 0:
                    self.error = answer
                    return
                self.acknowledged.append(self.key)
                self.acked.set()
                self.key += 1
        except (EOFError, OSError, AssertionError):
            pass  # the server died under us
        finally:
            client.close()


class Crash(unittest.TestCase):
    def setUp(self):
        self.work = ot.WorkDir()
        self.addCleanup(self.work.cleanup)
        self.module = df.Module(self.work)
        self.addCleanup(self.module.finish)

    def check_files(self):
        for path in (self.module.sql_path, self.module.meta_path, self.module.log_path):
            self.assertEqual(self.module.sqlite("PRAGMA integrity_check", path), "ok\n", path)

    def test_acknowledged_transactions_survive_sigkill(self):
        client = self.module.client()
        for sql in ("CREATE TABLE load(k INTEGER PRIMARY KEY, payload TEXT)",
                    "CREATE TABLE counter(n INTEGER)", "INSERT INTO counter VALUES (0)"):
            self.assertEqual(client.request(0x12, df.statement(sql))["status"], 0)
        client.close()
        seed = int(os.environ.get("ORVO_CRASH_SEED") or random.SystemRandom().randrange(1, 2**32))
        print("crash seed %d (repeat with ORVO_CRASH_SEED=%d)" % (seed, seed), file=sys.stderr, flush=True)
        rng = random.Random(seed)
        acknowledged = []
        next_key = 1
        for round_number in range(ROUNDS):
            acked = threading.Event()
            writers = [Writer(self.module.port, next_key + i * 1_000_000, acked) for i in range(WRITERS)]
            for writer in writers:
                writer.start()
            time.sleep(rng.uniform(0.05, 0.6))
            # Killed as an answer has just gone out: what it acknowledged
            # must already be in the files.
            acked.clear()
            self.assertTrue(acked.wait(df.DEADLINE))
            self.module.kill_distridb()
            for writer in writers:
                writer.join(timeout=df.DEADLINE)
                self.assertFalse(writer.is_alive())
                self.assertIsNone(writer.error, "seed %d round %d" % (seed, round_number))
                acknowledged += writer.acknowledged
            next_key += WRITERS * 1_000_000

            self.check_files()
            self.module.start()
            rows = self.module.sqlite("SELECT k FROM load").split()
            stored = set(int(k) for k in rows)
            missing = [k for k in acknowledged if k not in stored]
            self.assertEqual(missing, [], "seed %d round %d lost acknowledged rows" % (seed, round_number))
            counter = int(self.module.sqlite("SELECT n FROM counter"))
            self.assertEqual(counter, len(rows),
                             "seed %d round %d: a transaction was applied by halves" % (seed, round_number))
            # Every acknowledged transaction has its place in the replication log.
            log_index = int(self.module.sqlite("SELECT log_index FROM log_state WHERE id = 1",
                                               self.module.meta_path))
            self.assertGreaterEqual(log_index, len(acknowledged), "seed %d round %d" % (seed, round_number))
            self.assertLessEqual(log_index, len(rows), "seed %d round %d" % (seed, round_number))
        self.assertGreater(len(acknowledged), 0)
        print("%d rounds, %d acknowledged transactions, seed %d" % (ROUNDS, len(acknowledged), seed), file=sys.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
