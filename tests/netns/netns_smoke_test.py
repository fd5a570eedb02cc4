#!/usr/bin/python3
"""The site harness itself: modules of a site in network namespaces of their
own on the system's fixed ports, each a group of one with its own board,
reachable from each other over the bridge and never from the host's side,
links cut and healed, and nothing left behind after a run, a terminated run
or a killed one."""

import json
import os
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns_harness as nh  # noqa: E402

WHY_NOT = nh.available()
TEARDOWN_BOUND = 15  # seconds


def host_links():
    out = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True, check=True).stdout
    return sorted(line.split(":")[1].strip().split("@")[0] for line in out.splitlines())


def gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def leftovers(names, pids, links_before):
    """What a torn-down site left behind: namespaces, processes and links
    of the host's namespace that were not there before."""
    nh.ot.wait_until(lambda: all(gone(p) for p in pids), 5)
    return {"namespaces": [n for n in nh.namespaces() if n in names], "processes": [p for p in pids if not gone(p)],
            "links": sorted(set(host_links()) ^ set(links_before))}


NOTHING = {"namespaces": [], "processes": [], "links": []}


@unittest.skipIf(WHY_NOT, "netns tests skipped: %s" % WHY_NOT)
class SiteOf2(unittest.TestCase):
    COUNT = 2

    @classmethod
    def setUpClass(cls):
        cls.links_before = host_links()
        cls.site = nh.Site(cls.COUNT)
        cls.m = cls.site.modules
        try:
            cls.first_install = [m.curl("GET", "/apiv1/system/first_install") for m in cls.m]
            for m in cls.m:
                m.login()
                m.load_demo_site()
        except BaseException:
            cls.site.teardown()
            raise

    @classmethod
    def tearDownClass(cls):
        names, pids = cls.site.namespaces(), cls.site.pids()
        started = time.monotonic()
        cls.site.teardown()
        elapsed = time.monotonic() - started
        left = leftovers(names, pids, cls.links_before)
        if left != NOTHING or elapsed >= TEARDOWN_BOUND or os.path.exists(cls.site.dir):
            raise AssertionError("teardown took %.1f s and left %r (state %s)" % (elapsed, left, cls.site.dir))

    def pairs(self):
        return [(a, b) for a in self.m for b in self.m if a is not b]

    def reach(self, a, b, port=nh.HTTP_PORT):
        return a.connect(b.address, port, timeout=0.5)

    def test_every_module_is_a_group_of_one_answering_rest_with_its_own_identity(self):
        for m, (status, state) in zip(self.m, self.first_install):
            with self.subTest(module=m.index):
                self.assertEqual((status, state["wizard"], state["user_created"]), (200, True, False))
                self.assertEqual(m.provisioned, {"result": True, "hostname": m.hostname})
                self.assertTrue(any("Local hostname: '%s'" % m.hostname in line for line in m.output("distridb")))
                status, zones = m.curl("GET", "/apiv1/zone/all")
                self.assertEqual(status, 200)
                self.assertIn("Lobby", [z["name"] for z in zones])
                # Every id the module makes carries the last three bytes of
                # its interface's hardware address.
                status, zone = m.curl("POST", "/apiv1/zone/create", {"name": "Hall %d" % m.index, "max_users": 5})
                self.assertEqual(status, 200, zone)
                self.assertEqual((int(zone["id"]) >> 8) & 0xFFFFFF, int(m.mac.replace(":", "")[-6:], 16))
        self.assertEqual(len({m.device_id for m in self.m}), len(self.m))

    def test_a_badge_opens_the_door_of_its_own_module_only(self):
        walks = {m.index: m.ctl("state")["doors"]["1"]["walks"] for m in self.m}
        for m in self.m:
            with self.subTest(module=m.index):
                self.assertEqual(m.ctl("badge", 1, "0012345678")["delivered"], True)
                m.ctl("wait-door", 1, "open", 5000, timeout=10)
                walks[m.index] += 1
                self.assertEqual({o.index: o.ctl("state")["doors"]["1"]["walks"] for o in self.m}, walks)

    def test_modules_reach_each_other_over_the_bridge_but_never_the_host(self):
        for a, b in self.pairs():
            with self.subTest(source=a.index, target=b.index):
                self.assertTrue(self.reach(a, b))
                # The database serves its own loopback only.
                self.assertFalse(self.reach(a, b, nh.DISTRIDB_PORT))
        with socket.socket() as host_service:
            host_service.bind(("127.0.0.1", 0))
            host_service.listen(8)
            port = host_service.getsockname()[1]
            self.assertTrue(nh.ot.port_open(port))
            for m in self.m:
                with self.subTest(module=m.index):
                    self.assertFalse(m.connect("127.0.0.1", port, timeout=0.5))
                    self.assertTrue(m.connect("127.0.0.1", nh.HTTP_PORT, timeout=0.5))

    def test_cut_and_heal_change_reachability_between_that_pair_only(self):
        a, b = self.m[0], self.m[1]
        self.site.cut(a, b)
        try:
            for x, y in self.pairs():
                with self.subTest(cut=True, source=x.index, target=y.index):
                    self.assertEqual(self.reach(x, y), {x, y} != {a, b})
        finally:
            self.site.heal(a, b)
        for x, y in self.pairs():
            with self.subTest(cut=False, source=x.index, target=y.index):
                self.assertTrue(self.reach(x, y))

    def test_unplugging_a_module_isolates_it_until_plugged_again(self):
        a = self.m[-1]
        self.site.unplug(a)
        try:
            for x, y in self.pairs():
                with self.subTest(plugged=False, source=x.index, target=y.index):
                    self.assertEqual(self.reach(x, y), a not in (x, y))
        finally:
            self.site.plug(a)
        for x, y in self.pairs():
            with self.subTest(plugged=True, source=x.index, target=y.index):
                self.assertTrue(nh.ot.wait_until(lambda: self.reach(x, y), 5))

    def test_every_module_has_its_own_tmp(self):
        marker = "harness-%d-%d" % (os.getpid(), time.monotonic_ns())
        for m in self.m:
            result = m.run(["/bin/sh", "-c", 'echo %d > "/tmp/$1"' % m.index, "sh", marker])
            self.assertEqual(result.returncode, 0, result.stderr)
        for m in self.m:
            with open(os.path.join(m.tmp, marker)) as f:
                self.assertEqual(f.read(), "%d\n" % m.index)
        self.assertFalse(os.path.exists(os.path.join("/tmp", marker)))

    def test_a_killed_controller_starts_again_on_its_fixed_port(self):
        m = self.m[0]
        self.assertEqual(m.kill9("controller"), -signal.SIGKILL)
        self.assertFalse(self.reach(self.m[1], m))
        m.start("controller")
        m.login()
        self.assertEqual(m.curl("GET", "/apiv1/zone/all")[0], 200)
        self.assertTrue(self.reach(self.m[1], m))
        m.restart("distridb")
        self.assertTrue(m.running("distridb"))

    def test_dump_and_compare_see_the_module_databases(self):
        dump = nh.sql_dump(self.m[0])
        self.assertIn("Main entrance", dump)
        self.assertIn(self.m[0].module_id, dump)
        self.assertNotIn(self.m[1].module_id, dump)
        self.assertEqual(nh.compare([self.m[0], self.m[0]]), [])
        # Groups of one: each module's own id is in its own rows only.
        differences = nh.compare(self.m)
        self.assertEqual(sorted({(kind, a, b) for kind, a, b, _ in differences if kind == "sql"}),
                         [("sql", 0, m.index) for m in self.m[1:]])


class SiteOf3(SiteOf2):
    COUNT = 3


CHILD = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
import netns_harness as nh
site = nh.Site(2)
print(json.dumps({"names": site.namespaces(), "pids": site.pids(), "dir": site.dir}), flush=True)
time.sleep(60)
"""


@unittest.skipIf(WHY_NOT, "netns tests skipped: %s" % WHY_NOT)
class Teardown(unittest.TestCase):
    def child_site(self):
        child = subprocess.Popen(["/usr/bin/python3", "-c", CHILD, os.path.dirname(os.path.abspath(__file__))],
                                 stdout=subprocess.PIPE, text=True, env=dict(os.environ))
        self.addCleanup(child.stdout.close)
        self.addCleanup(lambda: child.poll() is None and (child.kill(), child.wait()))
        line = child.stdout.readline()
        self.assertTrue(line, "the child site did not start")
        return child, json.loads(line)

    def test_a_terminated_run_tears_its_site_down(self):
        links = host_links()
        child, site = self.child_site()
        self.assertTrue(set(site["names"]) <= set(nh.namespaces()))
        started = time.monotonic()
        child.send_signal(signal.SIGTERM)
        self.assertEqual(child.wait(timeout=TEARDOWN_BOUND), -signal.SIGTERM)
        self.assertLess(time.monotonic() - started, TEARDOWN_BOUND)
        self.assertEqual(leftovers(site["names"], site["pids"], links), NOTHING)
        self.assertFalse(os.path.exists(site["dir"]))

    def test_the_leftovers_of_a_killed_run_are_removed_and_a_live_run_is_spared(self):
        links = host_links()
        child, site = self.child_site()
        # A namespace of a run that is still alive, by the harness's naming.
        live = subprocess.Popen(["sleep", "30"])
        self.addCleanup(lambda: (live.kill(), live.wait()))
        live_name = "%s%d-feed00-br" % (nh.PREFIX, live.pid)
        nh.ip("netns", "add", live_name)
        self.addCleanup(lambda: nh.ip("netns", "del", live_name, check=False))
        child.kill()
        child.wait(timeout=10)
        self.assertTrue(set(site["names"]) <= set(nh.namespaces()))
        removed = nh.cleanup_stale()
        # Only runs whose owner has died; a parallel run may have removed
        # some of these first.
        self.assertTrue(all(nh._stale(n) for n in removed), removed)
        self.assertIn(live_name, nh.namespaces())
        self.assertEqual(leftovers(site["names"], site["pids"], links), NOTHING)
        nh.ip("netns", "del", live_name)
        self.assertNotIn(live_name, nh.namespaces())
        self.assertFalse(os.path.exists(site["dir"]))


if __name__ == "__main__":
    if WHY_NOT:
        print("netns tests skipped: %s" % WHY_NOT)
        sys.exit(77)  # ctest's skip status for this test
    unittest.main(verbosity=2)
