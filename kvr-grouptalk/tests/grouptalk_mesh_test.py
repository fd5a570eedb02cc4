#!/usr/bin/python3
"""Several kvr-grouptalk daemons on loopback forming one group: provisioning,
member and key distribution, forwarding of publications, pings and roles,
removal of members, random keys of keyless groups and reconnection."""

import json
import os
import re
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import grouptalk_fixture as gf  # noqa: E402

ot = gf.ot
provision = gf.grouptalk_provision
ADD_DEADLINE = 20  # a whole member add finishes within 16 s
RECONNECT_CAP = 16


class Module:
    """One daemon with its own directory, as one module of a site."""

    def __init__(self, case, hostname, config=None):
        self.hostname = hostname
        self.work = ot.WorkDir()
        case.addCleanup(self.work.cleanup)
        self.config = config if config is not None else gf.base_config(self.work, hostname=hostname)
        self.start(case)

    def start(self, case):
        gt = gf.Grouptalk(self.work, config=self.config)
        self.gt = gt
        case.addCleanup(lambda: gt.daemon.kill() if gt.daemon.proc.returncode == -signal.SIGKILL else gt.finish())
        gt.wait_for(r"Started listening on port %d$" % self.config["member-port"])

    def kill(self):
        self.gt.daemon.kill()

    @property
    def client_port(self):
        return self.config["client-port"]

    @property
    def member_port(self):
        return self.config["member-port"]

    def found(self, namespaces):
        answer = provision.request_answer(
            self.client_port,
            provision.add_request(self.hostname, namespaces, member_port=self.member_port),
            timeout=gf.DEADLINE)
        assert answer == {"result": True, "hostname": self.hostname}, answer

    def add(self, other):
        """Asks this module to add `other` to its group; the answer."""
        request = provision.add_request(other.hostname, [("****", "ignored")], member_port=other.member_port)
        return provision.request_answer(self.client_port, request, timeout=ADD_DEADLINE)

    def remove(self, hostname):
        result = ot.run(["mosquitto_rr", "-V", "mqttv311", "-h", "127.0.0.1", "-p", str(self.client_port),
                         "-q", "0", "-t", "$SYS/member/del", "-e", "$SYS/member/del",
                         "-m", json.dumps({"hostname": hostname}), "-W", str(ADD_DEADLINE)],
                        timeout=ADD_DEADLINE + 2)
        result.check_returncode()
        return json.loads(result.stdout)

    def members(self):
        with open(self.config["member-db"]) as f:
            return json.load(f)

    def member_names(self):
        return sorted(member["hostname"] for member in self.members())

    def namespaces(self):
        with open(self.config["namespace-db"]) as f:
            return json.load(f)

    def state(self):
        return {entry["hostname"]: entry for entry in self.gt.request("$SYS/members/state")}

    def online(self, *hostnames):
        state = self.state()
        return all(name in state and state[name]["online"] for name in hostnames)


def wait(predicate, what, timeout=gf.DEADLINE * 2):
    if not ot.wait_until(predicate, timeout=timeout, interval=0.1):
        raise AssertionError("not in time: %s" % what)


def connections_to(port):
    """Process ids holding established TCP connections to the port."""
    out = subprocess.run(["ss", "-Htnp", "state", "established", "( dport = :%d )" % port],
                         capture_output=True, text=True, timeout=5).stdout
    return sorted(int(pid) for pid in re.findall(r"pid=(\d+)", out))


class Mesh(unittest.TestCase):
    def group(self, *hostnames, namespaces=(("****", "group key"), ("ABCD", "door key"))):
        modules = [Module(self, name) for name in hostnames]
        modules[0].found(list(namespaces))
        for other in modules[1:]:
            told = other.gt.subscriber("$SYS/provisioned")
            self.assertEqual(modules[0].add(other), {"result": True, "hostname": other.hostname})
            # The new module's own daemons hear that it now has a group.
            out, _ = told.communicate(timeout=gf.DEADLINE + 2)
            self.assertEqual(out.strip(), "{}")
            # Only members online at the time hear of the next one.
            wait(lambda: modules[0].online(other.hostname), "%s online" % other.hostname)
        names = [m.hostname for m in modules]
        for module in modules:
            wait(lambda: module.member_names() == sorted(names), "%s knows all members" % module.hostname)
            wait(lambda: module.online(*[n for n in names if n != module.hostname]),
                 "%s sees the others online" % module.hostname)
        return modules

    def test_members_keys_forwarding_pings_and_roles(self):
        a, b, c = self.group("mod-a", "mod-b", "mod-c")
        for module in (b, c):
            self.assertEqual(module.namespaces(), a.namespaces())
            self.assertEqual(module.members(), a.members())
        self.assertEqual({m["address"] for m in a.members()}, {"127.0.0.1"})

        # A publication reaches the subscribers on every other module, in
        # both directions, through the default and a named namespace.
        for sender in (a, c):
            for topic in ("ABCD/door/1", "/EFGH/other"):
                receivers = [m for m in (a, b, c) if m is not sender]
                subs = [m.gt.subscriber(topic) for m in receivers]
                sender.gt.publish(topic, "payload from %s" % sender.hostname)
                for module, sub in zip(receivers, subs):
                    self.assertEqual(gf.received(sub), ["payload from %s" % sender.hostname],
                                     (sender.hostname, topic, module.hostname))

        # Only the module whose name sorts first connects, and it pings;
        # the other learns the round-trip time from the pings.
        pids = {m.hostname: m.gt.daemon.proc.pid for m in (a, b, c)}
        self.assertEqual(connections_to(a.member_port), [])
        self.assertEqual(connections_to(b.member_port), [pids["mod-a"]])
        self.assertEqual(connections_to(c.member_port), sorted([pids["mod-a"], pids["mod-b"]]))
        c.gt.wait_for(r"Ping to member 'mod-b' is \d+ms$")
        self.assertEqual(c.gt.count(r"Could not connect|Timed out while connecting"), 0)
        for module in (a, b, c):
            state = module.state()
            for name, entry in state.items():
                self.assertTrue(entry["online"], (module.hostname, name))
                self.assertEqual(entry["state"], 2, (module.hostname, name))
                self.assertIsInstance(entry["ping"], int)

    def test_removing_another_member_and_oneself(self):
        a, b, c = self.group("mod-a", "mod-b", "mod-c")
        # c is told to leave by a: it keeps only a's record and no keys.
        watch = c.gt.subscriber("$SYS/member/del")
        self.assertEqual(a.remove("mod-c"), {"result": True, "hostname": "mod-c"})
        self.assertEqual([json.loads(line) for line in gf.received(watch)],
                         [{"result": True, "hostname": "mod-c"}])
        c.gt.wait_for(r"Removing local instance from the group$")
        wait(lambda: c.namespaces() == [] and c.member_names() == ["mod-a"], "c left the group")
        for module in (a, b):
            wait(lambda: module.member_names() == ["mod-a", "mod-b"], "%s dropped c" % module.hostname)
        b.gt.wait_for(r"Removing 'mod-c' from the group$")
        wait(lambda: connections_to(c.member_port) == [], "links to c closed")

        # b leaves on its own request: a drops it and tells its subscribers.
        watch = a.gt.subscriber("$SYS/member/del")
        self.assertEqual(b.remove("mod-b"), {"result": True, "hostname": "mod-b"})
        self.assertEqual([json.loads(line) for line in gf.received(watch)],
                         [{"result": True, "hostname": "mod-b"}])
        wait(lambda: b.namespaces() == [] and b.members() == [], "b left the group")
        wait(lambda: a.member_names() == ["mod-a"], "a dropped b")
        self.assertEqual(len(a.namespaces()), 2)
        # Without keys b's publications stay local.
        sub = a.gt.subscriber("ABCD/after")
        b.gt.publish("ABCD/after", "late")
        self.assertEqual(gf.received(sub), [])

    def test_keyless_group_gets_a_random_key_shared_by_its_members(self):
        first = Module(self, "mod-a")
        first.found([("****", ""), ("ABCD", ""), ("WXYZ", "given")])
        keys = {entry["name"]: entry["key"] for entry in first.namespaces()}
        self.assertRegex(keys["****"], r"^[0-9a-f]{64}$")
        self.assertEqual(keys["ABCD"], keys["****"])
        self.assertEqual(keys["WXYZ"], "given")
        self.assertNotIn(keys["****"], "\n".join(first.gt.lines()))
        other = Module(self, "mod-x")
        other.found([("****", "")])
        self.assertNotEqual(other.namespaces()[0]["key"], keys["****"])
        joiner = Module(self, "mod-b")
        self.assertEqual(first.add(joiner), {"result": True, "hostname": "mod-b"})
        self.assertEqual(joiner.namespaces(), first.namespaces())

    def test_restarted_member_is_reconnected(self):
        a, b = self.group("mod-a", "mod-b")
        b.kill()
        a.gt.wait_for(r"Session with member 'mod-b' is closed$")
        before = a.gt.count(r"Connection to member 'mod-b' established$")
        b.start(self)
        a.gt.wait_for_count(r"Connection to member 'mod-b' established$", before + 1, timeout=RECONNECT_CAP + 5)
        wait(lambda: a.online("mod-b") and b.online("mod-a"), "online again")
        sub = b.gt.subscriber("ABCD/again")
        a.gt.publish("ABCD/again", "back")
        self.assertEqual(gf.received(sub), ["back"])

    def test_add_fails_for_existing_or_unreachable_members(self):
        a = Module(self, "mod-a")
        a.found([("****", "k")])
        # Already a member (itself): refused without contacting anybody.
        self.assertEqual(a.add(a), {"result": False, "hostname": "mod-a"})
        # Nobody listens there: provisioning fails within its deadlines.
        ghost = Module(self, "mod-g")
        ghost.kill()
        self.assertEqual(a.add(ghost), {"result": False, "hostname": "mod-g"})
        a.gt.wait_for(r"Could not provision new member 'mod-g'$")
        self.assertEqual(a.member_names(), ["mod-a"])


if __name__ == "__main__":
    unittest.main()
