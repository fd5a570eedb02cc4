#!/usr/bin/python3
"""One site of three modules through the life of a real installation: the
modules join through the REST API, a badge made on one opens a door on
another, both sides write at once, a link is cut, a database daemon is
killed, a module leaves and a module that was used on its own joins again.
Every scenario ends with all modules of the site identical (SQL files by
sqldiff, the event log row by row).

The scenarios run in table order on one site, each from a seed:

    ORVO_NETNS_SEED=7        the seed (default below); printed on failure
    ORVO_NETNS_LONG=1        the long form: 30 s of writes and cuts
    ORVO_NETNS_REPORT=file   one JSON line per scenario with its figures
"""

import json
import os
import random
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns_harness as nh  # noqa: E402

WHY_NOT = nh.available()
SEED = int(os.environ.get("ORVO_NETNS_SEED", "20261218"))
LONG = os.environ.get("ORVO_NETNS_LONG") == "1"
WRITE_SECONDS = 30 if LONG else 6
CUT_SECONDS = 30 if LONG else 8
CONVERGE = 120 if LONG else 60  # seconds allowed for the site to agree

STREET, LOBBY = 1002, 1001  # zones of the demo site
STAFF = 5001
SHARED_ZONE = 1500  # written by every module at once


def badge_code(rng):
    # More than four non-zero digits: the built-in badge reader ignores
    # near-empty reads.
    return "77%08d" % rng.randrange(10 ** 7, 10 ** 8)


class Writer(threading.Thread):
    """Writes to one module until stopped: the shared row, rows of its own,
    a user's position, and unknown badges at its reader for the event log.
    Failures (a daemon that is down) are counted, not raised."""

    def __init__(self, module, rng, prefix):
        super().__init__(daemon=True)
        self.module, self.rng, self.prefix = module, rng, prefix
        self.stopping = threading.Event()
        self.done = self.failed = 0
        self.acknowledged = []  # ids of the zones whose insert was answered with success

    def step(self, n):
        m, rng = self.module, self.rng
        kind = rng.choice(("shared", "own", "own", "move", "badge"))
        if kind == "badge":
            m.ctl("badge", 1, badge_code(rng), check=False)
            return True
        if kind == "shared":
            sql = ("UPDATE zone SET max_users = ?1 WHERE id = %d" % SHARED_ZONE, "int:%d" % rng.randrange(1, 10 ** 6))
        elif kind == "move":
            sql = ("UPDATE user SET cur_position = ?1 WHERE id = 6001", "int64:%d" % rng.choice((STREET, LOBBY)))
        else:
            zone_id = 10 ** 6 * (m.index + 1) + self.prefix * 10 ** 4 + n
            sql = ("INSERT INTO zone (id, name) VALUES (?1, ?2)", "int64:%d" % zone_id,
                   "text:m%d-%d-%d" % (m.index, self.prefix, n))
            ok = m.mdbpctl("tx", *sql).returncode == 0
            if ok:
                self.acknowledged.append(zone_id)
            return ok
        return m.mdbpctl("tx", *sql).returncode == 0

    def run(self):
        n = 0
        while not self.stopping.is_set():
            n += 1
            try:
                ok = self.step(n)
            except Exception:  # noqa: BLE001 - a module that is down
                ok = False
            self.done += ok
            self.failed += not ok
            self.stopping.wait(self.rng.uniform(0.0, 0.1))

    def stop(self):
        self.stopping.set()
        self.join(timeout=30)


def walks(module):
    return module.ctl("state")["doors"]["1"]["walks"]


def door_opens(module, before, timeout):
    """Whether the door of the module's board started a new walk in time."""
    return nh.ot.wait_until(lambda: walks(module) > before, timeout, interval=0.05)


@unittest.skipIf(WHY_NOT, "netns tests skipped: %s" % WHY_NOT)
class ASite(unittest.TestCase):
    """The table of scenarios, in order, on one site of three modules of
    which only the first starts with a group of its own."""

    def setUp(self):
        self.rng = random.Random(SEED)
        # A fourth module joins late.
        self.site = nh.Site(4, founded=[])
        self.addCleanup(self.site.teardown)
        self.m = self.site.modules[:3]
        self.late = self.site.modules[3]
        self.report = []
        self.writers = []

    # Checks shared by the scenarios.
    def identical(self, modules, what):
        differences, seconds = nh.wait_identical(modules, CONVERGE)
        if differences:
            self.fail("%s: modules %s differ after %d s (seed %d): %s" % (
                what, [m.index for m in modules], CONVERGE, SEED, repr(differences[:3])[:3000]))
        return seconds

    def members(self, module):
        return sorted(record["hostname"] for record in module.members_file())

    def wait_members(self, modules, hostnames, timeout=30):
        expected = sorted(hostnames)
        for m in modules:
            self.assertTrue(nh.ot.wait_until(lambda: self.members(m) == expected, timeout, interval=0.2),
                            "module %d has members %s, not %s" % (m.index, self.members(m), expected))

    def ok(self, module, method, path, body=None):
        status, answer = module.curl(method, path, body)
        self.assertEqual(status, 200, "%s %s on module %d: %r" % (method, path, module.index, answer))
        return answer

    def write_for(self, modules, seconds, prefix, during=None):
        """Writers on the modules for the time given; `during` runs in the
        middle. The writes that went through."""
        writers = [Writer(m, random.Random(self.rng.random()), prefix) for m in modules]
        self.writers = writers
        for w in writers:
            w.start()
        try:
            if during:
                during(seconds)
            else:
                time.sleep(seconds)
        finally:
            for w in writers:
                w.stop()
        return {w.module.index: (w.done, w.failed) for w in writers}

    def acknowledged_everywhere(self, modules, what):
        """Every insert the last writers had answered with success is on
        every module: a repair never drops an acknowledged write."""
        expected = sorted(z for w in self.writers for z in w.acknowledged)
        for m in modules:
            present = {row["id"] for row in m.sql("SELECT id FROM zone WHERE id >= 1000000 AND id < 9000000")}
            missing = [z for z in expected if z not in present]
            if missing:
                self.dump_sync_lines()
            self.assertEqual(missing, [], "%s: module %d lacks %d of the %d acknowledged writes (seed %d): %s" % (
                what, m.index, len(missing), len(expected), SEED, self.whose(missing)))
        return len(expected)

    def whose(self, missing):
        """The missing writes by the module that acknowledged them, first and
        last of each: the repair that lost them is then found in the logs."""
        lost = set(missing)
        parts = []
        for w in self.writers:
            mine = [z for z in w.acknowledged if z in lost]
            if mine:
                parts.append("module %d: %d of %d (%d..%d)" % (w.module.index, len(mine), len(w.acknowledged),
                                                             mine[0], mine[-1]))
        return "; ".join(parts)

    def dump_sync_lines(self):
        """The database daemons' lines about copies and confirmations, kept
        past the teardown (ORVO_NETNS_DUMP=directory)."""
        where = os.environ.get("ORVO_NETNS_DUMP")
        if not where:
            return
        os.makedirs(where, exist_ok=True)
        for m in self.site.modules:
            if "distridb" in m.daemons:
                with open(os.path.join(where, "module%d-distridb.log" % m.index), "w") as out:
                    out.write("\n".join(m.output("distridb")) + "\n")

    def online_view(self, module):
        status, listed = module.curl("GET", "/apiv1/module/all")
        return {x["hostname"]: x["online"] for x in listed} if status == 200 else {}

    def all_online(self, modules, timeout=40):
        for m in modules:
            others = sorted(x.hostname for x in modules if x is not m)
            ok = nh.ot.wait_until(lambda m=m: all(self.online_view(m).get(h) for h in others), timeout, interval=0.3)
            self.assertTrue(ok, "module %d sees %r" % (m.index, self.online_view(m)))

    def grouptalk_lines(self, module, text, since=0):
        return [line for line in module.output("grouptalk")[since:] if text in line]

    # The scenarios.
    def join_two_modules(self):
        first = self.m[0]
        first.login()
        first.load_demo_site()
        # The first module founds the site by adding itself, without a key.
        self.ok(first, "POST", "/apiv1/module/new", first.module_request(first, "Module 1"))
        keys = {n["name"]: n["key"] for n in first.namespaces_file()}
        self.assertEqual(sorted(keys), sorted(["****", nh.NAMESPACE]))
        self.assertTrue(all(len(k) >= 32 for k in keys.values()), "a group founded without a key gets a random one")
        first.tx(("INSERT INTO zone (id, name, max_users) VALUES (?1, 'Shared', 1)", "int64:%d" % SHARED_ZONE))
        for other in self.m[1:]:
            started = time.monotonic()
            self.ok(first, "POST", "/apiv1/module/new", first.module_request(other))
            joined = [m for m in self.m if m.index <= other.index]
            self.wait_members(joined, [m.hostname for m in joined])
            for m in joined:
                self.assertEqual(m.namespaces_file(), first.namespaces_file(), "keys of module %d" % m.index)
            seconds = self.identical(joined, "after module %d joined" % other.index)
            self.report.append({"joined": other.index, "seconds": round(time.monotonic() - started, 1),
                                "identical_after_answer_s": round(seconds, 1)})
        for m in self.m[1:]:
            m.login()  # the site's operator came with the database
        # Each module has a door of its own: its board's door between the
        # street and the lobby, with a badge reader on the street side; the
        # first one also has a reader on the lobby side of its door.
        statements = [("INSERT INTO reader (id, name, moduleid, passage, zone, type, connection, port) "
                       "VALUES (4201, 'Lobby badge reader', ?1, 2001, %d, 4, 5, 2)" % LOBBY,
                       "text:" + first.module_id)]
        for m in self.m[1:]:
            statements += [
                ("INSERT INTO passage (id, name, zone_1, zone_2, direction, type, out_pulse_moduleid, out_pulse_io, "
                 "out_pulse_time, in_opened_moduleid, in_opened_io, in_closed_moduleid, in_closed_io) "
                 "VALUES (?1, ?2, %d, %d, 3, 1, ?3, 1, 500, ?3, 1, ?3, 2)" % (STREET, LOBBY),
                 "int64:%d" % (2100 + m.index), "text:Door %d" % m.index, "text:" + m.module_id),
                ("INSERT INTO reader (id, name, moduleid, passage, zone, type, connection, port) "
                 "VALUES (?1, ?2, ?3, ?4, %d, 4, 5, 1)" % STREET, "int64:%d" % (4100 + m.index),
                 "text:Reader %d" % m.index, "text:" + m.module_id, "int64:%d" % (2100 + m.index))]
        first.tx(*statements)
        status, modules = first.curl("GET", "/apiv1/module/all")
        self.assertEqual(status, 200, modules)
        self.assertEqual(sorted(x["hostname"] for x in modules), sorted(m.hostname for m in self.m))
        # Every module sees every other one online: the mesh is complete.
        for m in self.m:
            def all_online(m=m):
                status, listed = m.curl("GET", "/apiv1/module/all")
                return status == 200 and len(listed) == len(self.m) and all(
                    x["online"] for x in listed if x["hostname"] != m.hostname)
            self.assertTrue(nh.ot.wait_until(all_online, 30, interval=0.3), "module %d: %r" % (
                m.index, m.curl("GET", "/apiv1/module/all")))
        self.identical(self.m, "after the doors went in")

    def badge_made_on_two_opens_a_door_on_three(self):
        maker, door = self.m[1], self.m[2]
        code = badge_code(self.rng)
        user = 60000 + self.rng.randrange(1000)
        maker.tx(("INSERT INTO user (id, title, firstname, lastname, pin, cur_position, temp_start, temp_stop) "
                  "VALUES (?1, 0, 'Noor', 'New', ?2, %d, 0, 0)" % STREET, "int64:%d" % user, "text:%d" % user),
                 ("INSERT INTO grp_user (grp, user) VALUES (%d, ?1)" % STAFF, "int64:%d" % user),
                 ("INSERT INTO badge (id, code, type, active, user) VALUES (?1, ?2, 0, 1, ?3)",
                  "int64:%d" % (user + 10000), "text:" + code, "int64:%d" % user))
        made = time.monotonic()
        nh.ot.wait_until(lambda: door.sql("SELECT id FROM badge WHERE code = '%s'" % code), 5, interval=0.01)
        replicated = time.monotonic() - made
        before = walks(door)
        time.sleep(max(0.0, 1.0 - (time.monotonic() - made)))
        door.ctl("badge", 1, code)
        self.assertTrue(door_opens(door, before, 5), "the badge made on module 2 a second ago opens no door")
        self.report.append({"badge_row_replicated_s": round(replicated, 3)})

    def anti_passback_across_modules(self):
        first, second, third = self.m
        user = 61000 + self.rng.randrange(1000)
        code = badge_code(self.rng)
        first.tx(("UPDATE global_apb SET enabled = 1 WHERE id = 1",),
                 ("UPDATE passage SET apb_active = 1",),
                 ("UPDATE grp SET apb_enabled = 1, apb_reset_time = 3600, apb_strict_zone_check = 1 WHERE id = %d"
                  % STAFF,),
                 ("INSERT INTO user (id, title, firstname, lastname, pin, cur_position, temp_start, temp_stop) "
                  "VALUES (?1, 0, 'Ari', 'Passback', ?2, %d, 0, 0)" % STREET, "int64:%d" % user, "text:%d" % user),
                 ("INSERT INTO grp_user (grp, user) VALUES (%d, ?1)" % STAFF, "int64:%d" % user),
                 ("INSERT INTO badge (id, code, type, active, user) VALUES (?1, ?2, 0, 1, ?3)",
                  "int64:%d" % (user + 10000), "text:" + code, "int64:%d" % user))
        self.identical(self.m, "before the anti-passback walk")

        def position(m):
            rows = m.sql("SELECT cur_position FROM user WHERE id = %d" % user)
            return rows[0]["cur_position"] if rows else None
        # Into the lobby through the door of module 2.
        before = walks(second)
        second.ctl("badge", 1, code)
        self.assertTrue(door_opens(second, before, 5), "module 2 refused the user in the street")
        entered = time.monotonic()
        # Module 3 must know at once that the user is in the lobby.
        before = walks(third)
        third.ctl("badge", 1, code)
        self.assertFalse(door_opens(third, before, 2), "module 3 let a user in the lobby enter the lobby again")
        # Out to the street through the lobby reader of module 1.
        before = walks(first)
        first.ctl("badge", 2, code)
        self.assertTrue(door_opens(first, before, 5), "module 1 does not know the user is in the lobby")
        self.assertTrue(nh.ot.wait_until(lambda: all(position(m) == STREET for m in self.m), 5))
        self.report.append({"lobby_to_street_after_s": round(time.monotonic() - entered, 2)})
        first.tx(("UPDATE global_apb SET enabled = 0 WHERE id = 1",))

    def concurrent_writes(self):
        counts = self.write_for(self.m[:2], WRITE_SECONDS, prefix=1)
        seconds = self.identical(self.m, "after concurrent writes")
        acknowledged = self.acknowledged_everywhere(self.m, "after concurrent writes")
        self.report.append({"writes": counts, "converged_s": round(seconds, 1), "acknowledged": acknowledged})

    def link_cut_while_both_sides_write(self):
        a, b = self.m[0], self.m[1]

        def cut(seconds):
            self.site.cut(a, b)
            time.sleep(seconds)
            self.site.heal(a, b)
        counts = self.write_for([a, b], CUT_SECONDS, prefix=2, during=cut)
        seconds = self.identical(self.m, "after the cut link healed")
        acknowledged = self.acknowledged_everywhere(self.m, "after the cut link healed")
        self.report.append({"writes": counts, "converged_s": round(seconds, 1), "acknowledged": acknowledged})

    def database_daemon_killed_during_writes(self):
        victim = self.m[1]

        def kill(seconds):
            time.sleep(seconds / 3)
            self.assertEqual(victim.kill9("distridb"), -9)
            time.sleep(seconds / 3)
            victim.start("distridb")
            time.sleep(seconds / 3)
        counts = self.write_for(self.m[:2], WRITE_SECONDS, prefix=3, during=kill)
        seconds = self.identical(self.m, "after the killed database daemon came back")
        acknowledged = self.acknowledged_everywhere(self.m, "after the killed database daemon came back")
        self.report.append({"writes": counts, "converged_s": round(seconds, 1), "acknowledged": acknowledged})

    def remove_a_module(self):
        first, second, third = self.m
        self.ok(first, "DELETE", "/apiv1/module/delete", {"hostname": third.hostname})
        self.wait_members([first, second], [first.hostname, second.hostname])
        self.assertTrue(nh.ot.wait_until(lambda: third.namespaces_file() == [], 10),
                        "the removed module keeps its keys")
        # At most the record of the module that sent the removal is left.
        self.assertTrue(set(self.members(third)) <= {first.hostname}, self.members(third))
        modules = self.ok(first, "GET", "/apiv1/module/all")
        self.assertNotIn(third.hostname, [x["hostname"] for x in modules])
        self.identical([first, second], "after the module left")

    def module_used_alone_joins(self):
        first, second, alone = self.m
        alone.tx(("INSERT INTO zone (id, name) VALUES (9999001, 'Alone')",),
                 ("UPDATE zone SET name = 'Renamed alone' WHERE id = %d" % LOBBY,))
        for _ in range(20):  # well past the site's position
            alone.tx(("UPDATE zone SET max_users = max_users + 1 WHERE id = 9999001",))
        self.ok(first, "POST", "/apiv1/module/new", first.module_request(alone))
        self.wait_members(self.m, [m.hostname for m in self.m])
        self.identical(self.m, "after the module used alone joined")
        for m in self.m:
            self.assertEqual(m.sql("SELECT name FROM zone WHERE id IN (9999001, %d)" % LOBBY),
                             [{"name": "Lobby"}], "the site's data wins on module %d" % m.index)
        # Leaving stopped the module's readers; the site's copy brought them
        # back: a badge made on the first module opens its door.
        user = 62000 + self.rng.randrange(1000)
        code = badge_code(self.rng)
        first.tx(("INSERT INTO user (id, title, firstname, lastname, pin, cur_position, temp_start, temp_stop) "
                  "VALUES (?1, 0, 'Rio', 'Return', ?2, %d, 0, 0)" % STREET, "int64:%d" % user, "text:%d" % user),
                 ("INSERT INTO grp_user (grp, user) VALUES (%d, ?1)" % STAFF, "int64:%d" % user),
                 ("INSERT INTO badge (id, code, type, active, user) VALUES (?1, ?2, 0, 1, ?3)",
                  "int64:%d" % (user + 10000), "text:" + code, "int64:%d" % user))
        self.assertTrue(nh.ot.wait_until(lambda: alone.sql("SELECT id FROM badge WHERE code = '%s'" % code), 5))
        before = walks(alone)
        alone.ctl("badge", 1, code)
        self.assertTrue(door_opens(alone, before, 5), "the rejoined module's reader does not work")

    def a_member_away_while_another_joins(self):
        """Module 3 is off the network while the late module is added; back,
        it learns of it from the others and the four meet, no operator
        involved."""
        first, second, away = self.m
        late = self.late
        late.login()
        self.site.unplug(away)
        self.assertTrue(nh.ot.wait_until(lambda: self.online_view(first).get(away.hostname) is False, 30),
                        "module 3 still online for module 1: %r" % self.online_view(first))
        self.ok(first, "POST", "/apiv1/module/new", first.module_request(late, "Late module"))
        everyone = self.m + [late]
        self.wait_members([first, second, late], [m.hostname for m in everyone])
        self.assertNotIn(late.hostname, self.members(away))
        since = len(away.output("grouptalk"))
        started = time.monotonic()
        self.site.plug(away)
        self.wait_members(everyone, [m.hostname for m in everyone], timeout=60)
        self.assertTrue(self.grouptalk_lines(away, "Learnt member '%s' from the member list of" % late.hostname,
                                             since), "module 3 took the late module from no member list")
        self.all_online(everyone, timeout=60)
        learnt = time.monotonic() - started
        seconds = self.identical(everyone, "after the module that was away came back")
        self.report.append({"all_online_after_plug_s": round(learnt, 1), "identical_s": round(seconds, 1)})

    def a_silent_peer_is_closed_and_reconnects(self):
        """A link that drops everything without closing: both ends close
        their session after the configured ping timeout, and reconnect when
        the link is back; writes made meanwhile all arrive."""
        a, b = self.m[0], self.m[1]
        marks = {m.index: len(m.output("grouptalk")) for m in (a, b)}
        timeout_s = nh.PING_TIMEOUT_MS / 1000.0

        def cut(seconds):
            self.site.cut(a, b)
            cut_at = time.monotonic()
            for m, other in ((a, b), (b, a)):
                closed = nh.ot.wait_until(lambda m=m, other=other: self.grouptalk_lines(
                    m, "Nothing heard from member '%s'" % other.hostname, marks[m.index]), timeout_s + 10,
                    interval=0.2)
                self.assertTrue(closed, "module %d kept its silent session to module %d" % (m.index, other.index))
            closed_after = time.monotonic() - cut_at
            for m in (a, b):
                line = self.grouptalk_lines(m, "Nothing heard from member", marks[m.index])[0]
                silent_ms = int(line.split(" for ")[1].split(" ms")[0])
                self.assertGreaterEqual(silent_ms, nh.PING_TIMEOUT_MS, line)
            self.report.append({"closed_after_cut_s": round(closed_after, 1)})
            time.sleep(max(0.0, seconds - closed_after))
            self.site.heal(a, b)
        counts = self.write_for([a, b], max(CUT_SECONDS, timeout_s + 12), prefix=4, during=cut)
        self.all_online(self.m, timeout=40)
        seconds = self.identical(self.site.modules, "after the silent link came back")
        acknowledged = self.acknowledged_everywhere(self.site.modules, "after the silent link came back")
        self.report.append({"writes": counts, "converged_s": round(seconds, 1), "acknowledged": acknowledged})

    def cut_off_module_writes_and_takes_a_copy(self):
        """One module writes alone, cut off from the others who write on:
        the copy it takes when it comes back keeps what it acknowledged."""
        alone = self.m[2]
        others = [m for m in self.site.modules if m is not alone]

        def cut(seconds):
            for m in others:
                self.site.cut(alone, m)
            time.sleep(seconds)
            for m in others:
                self.site.heal(alone, m)
        counts = self.write_for([alone, self.m[0]], CUT_SECONDS, prefix=5, during=cut)
        seconds = self.identical(self.site.modules, "after the module cut off came back")
        acknowledged = self.acknowledged_everywhere(self.site.modules, "after the module cut off came back")
        self.report.append({"writes": counts, "converged_s": round(seconds, 1), "acknowledged": acknowledged})

    SCENARIOS = ("join_two_modules", "badge_made_on_two_opens_a_door_on_three", "anti_passback_across_modules",
                 "concurrent_writes", "link_cut_while_both_sides_write", "database_daemon_killed_during_writes",
                 "remove_a_module", "module_used_alone_joins", "a_member_away_while_another_joins",
                 "a_silent_peer_is_closed_and_reconnects", "cut_off_module_writes_and_takes_a_copy")

    def test_the_scenarios_in_order(self):
        report_path = os.environ.get("ORVO_NETNS_REPORT")
        for number, name in enumerate(self.SCENARIOS, 1):
            started = time.monotonic()
            self.report = []
            failed = True
            try:
                with self.subTest(scenario=number, name=name, seed=SEED):
                    getattr(self, name)()
                    failed = False
            finally:
                line = {"scenario": number, "name": name, "seed": SEED, "long": LONG, "ok": not failed,
                        "seconds": round(time.monotonic() - started, 1), "figures": self.report}
                print(json.dumps(line), flush=True)
                if report_path:
                    with open(report_path, "a") as out:
                        out.write(json.dumps(line) + "\n")
            if failed and name == "join_two_modules":
                break  # nothing after it can run without a site


if __name__ == "__main__":
    if WHY_NOT:
        print("netns tests skipped: %s" % WHY_NOT)
        sys.exit(77)
    unittest.main(verbosity=2)
