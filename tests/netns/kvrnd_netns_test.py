#!/usr/bin/python3
"""kvrnd on a network of namespaces: two modules run it, a third namespace
without it is the probe that speaks to them with socat and curl. Answers
byte for byte, one per broadcast network, look-ups and discovery through the
REST interface, repeats dropped, a look-up nobody answers, and a REST
interface that the network cannot reach. kvrnd broadcasts on every
interface: it runs only inside the namespaces this test makes."""

import json
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns_harness as nh  # noqa: E402

WHY_NOT = nh.available()
SECOND_NET = "10.78.0"  # a second broadcast network on the same cable


def probe_exchange(probe, datagrams, wait=1.2):
    """Sends each datagram from the probe to the site's broadcast address
    and returns the bytes that came back on the discovery port."""
    script = "".join("printf '%%s' '%s' | socat -u - UDP-DATAGRAM:%s.255:5354,broadcast\n"
                     % (d.replace("'", "'\\''"), nh.SUBNET) for d in datagrams)
    # One datagram per forked child, appended to the file in arrival order.
    listener = ("socat -u UDP-RECVFROM:5354,reuseaddr,broadcast,fork OPEN:/tmp/probe.out,creat,append & L=$!\n"
                "sleep 0.3\n%s sleep %s\nkill $L\nwait $L 2>/dev/null\ncat /tmp/probe.out\n" % (script, wait))
    out = probe.path("tmp", "probe.out")
    if os.path.exists(out):
        os.remove(out)
    result = probe.run(["/bin/sh", "-c", listener], timeout=15)
    # The probe hears its own broadcasts too: what is left are the answers.
    text = result.stdout
    for d in datagrams:
        text = text.replace(d, "", 1)
    return text


def split_datagrams(text):
    """The concatenated JSON objects socat wrote, one per datagram."""
    decoder = json.JSONDecoder()
    objects, raw, at = [], [], 0
    while at < len(text):
        value, end = decoder.raw_decode(text, at)
        objects.append(value)
        raw.append(text[at:end])
        at = end
    return raw, objects


@unittest.skipIf(WHY_NOT, "netns tests skipped: %s" % WHY_NOT)
class Discovery(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = nh.Site(3, boot=False)
        cls.a, cls.b, cls.probe = cls.site.modules
        try:
            # Module a and the probe are on a second network too.
            for index, module in ((11, cls.a), (13, cls.probe)):
                nh.ip("-n", module.netns, "addr", "add", "%s.%d/24" % (SECOND_NET, index), "brd", "+", "dev",
                      "eth0")
            cls.a.start("kvrnd")
            cls.b.start("kvrnd")
        except BaseException:
            cls.site.teardown()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.site.teardown()

    def rest(self, module, method, path, body=None, host="127.0.0.1"):
        args = ["curl", "-s", "-m", "5", "-X", method, "-w", "\n%{http_code}"]
        if body is not None:
            args += ["-H", "Content-Type: application/json", "-d", body if isinstance(body, str) else json.dumps(body)]
        started = time.monotonic()
        result = module.run(args + ["http://%s:%d%s" % (host, nh.KVRND_PORT, path)], timeout=15)
        text, _, status = result.stdout.rpartition("\n")
        try:
            answer = json.loads(text) if text else None
        except ValueError:
            answer = text
        return int(status or 0), answer, time.monotonic() - started

    def test_address_request_answered_once_per_broadcast_network_with_exact_bytes(self):
        raw, _ = split_datagrams(probe_exchange(self.probe, ['{"rd":4001,"pt":1,"nm":"%s"}' % self.a.hostname]))
        expected = sorted('{"rd":N,"pt":2,"nm":"%s","sn":"QVX0000001","i4":"%s","tl":500}' % (self.a.hostname, addr)
                          for addr in (self.a.address, SECOND_NET + ".11"))
        self.assertEqual(sorted(re.sub(r'^\{"rd":\d+,', '{"rd":N,', d) for d in raw), expected, raw)
        ids = [json.loads(d)["rd"] for d in raw]
        self.assertEqual(len(set(ids)), 2, raw)  # each answer has its own id

    def test_other_names_and_repeated_ids_get_no_answer(self):
        name = '{"rd":%d,"pt":1,"nm":"%s"}'
        raw, _ = split_datagrams(probe_exchange(self.probe, [
            name % (4101, "nobody.nimbra.local"),
            name % (4102, self.b.hostname),
            name % (4102, self.b.hostname),  # the same id again: dropped
            '{"rd":4102,"pt":3,"dc":"","dt":""}',  # whatever it carries
            '{"rd":0,"pt":3,"dc":"","dt":""}',  # 0 is in every fresh ring
            '{"pt":1,"nm":"%s"}' % self.b.hostname,
            'not json']))
        answers = [json.loads(d) for d in raw]
        self.assertEqual([(x["pt"], x["nm"], x["i4"]) for x in answers], [(2, self.b.hostname, self.b.address)], raw)
        out = "\n".join(self.b.output("kvrnd"))
        self.assertIn("Packet does not contain packet random parameter", out)
        self.assertIn("packet is not valid JSON", out)

    def test_queries_answered_by_class_and_type(self):
        cases = [('{"rd":4201,"pt":3,"dc":"","dt":""}', {self.a.hostname, self.b.hostname}),
                 ('{"rd":4202,"pt":3,"dc":"nimbra","dt":"%s"}' % nh.TYPE_ID, {self.a.hostname, self.b.hostname}),
                 ('{"rd":4203,"pt":3,"dc":"other","dt":""}', set()),
                 ('{"rd":4204,"pt":3,"dc":"","dt":"orvhw001"}', set())]
        for query, names in cases:
            _, answers = split_datagrams(probe_exchange(self.probe, [query]))
            self.assertEqual({x["nm"] for x in answers}, names, query)
            for x in answers:
                self.assertEqual((x["pt"], x["dc"], x["dt"], x["tl"]), (4, "nimbra", nh.TYPE_ID, 500))

    def test_rest_name_lookup_and_discovery(self):
        status, body, _ = self.rest(self.b, "GET", "/nbdv1/host/name")
        self.assertEqual((status, body), (200, {"name": self.b.hostname, "serial": "QVX0000002"}))
        status, body, _ = self.rest(self.b, "POST", "/nbdv1/host/lookup", {"name": self.a.hostname})
        self.assertEqual(status, 200, body)
        self.assertEqual(body["name"], self.a.hostname)
        self.assertEqual(body["serialno"], "QVX0000001")
        self.assertIn(body["ipv4"], (self.a.address,))  # b is on the first network only
        self.assertEqual(body["ipv6"], "none")
        status, body, _ = self.rest(self.b, "POST", "/nbdv1/host/discovery", {"class": "nimbra"})
        self.assertEqual(status, 200, body)
        found = {(x["name"], x["ipv4"]) for x in body}
        # Module a on the network b shares with it, and b itself (its own
        # broadcasts reach it, on the cable and on loopback).
        self.assertIn((self.a.hostname, self.a.address), found)
        self.assertIn((self.b.hostname, self.b.address), found)
        for x in body:
            self.assertEqual((x["class"], x["type"], x["ipv6"]), ("nimbra", nh.TYPE_ID, "none"))
        status, body, _ = self.rest(self.b, "POST", "/nbdv1/host/discovery", {"class": "other"})
        self.assertEqual((status, body), (200, []))

    def test_lookup_without_answer_fails_after_three_attempts(self):
        status, body, took = self.rest(self.b, "POST", "/nbdv1/host/lookup", {"name": "nobody.nimbra.local"})
        self.assertEqual((status, body), (400, {"err": "Could not perform the host lookup"}))
        self.assertGreaterEqual(took, 0.85)
        self.assertLess(took, 3.0)
        self.assertIn("Timed out while lookup up hostname 'nobody.nimbra.local' (3/3)",
                      "\n".join(self.b.output("kvrnd")))
        for body in ({"nm": "x"}, {"name": 5}):
            status, answer, _ = self.rest(self.b, "POST", "/nbdv1/host/lookup", body)
            self.assertEqual((status, answer), (400, {"err": "Missing 'name' field in lookup request"}), body)
        status, _, _ = self.rest(self.b, "POST", "/nbdv1/host/lookup", "{not json")
        self.assertEqual(status, 400)

    def test_rest_interface_is_reachable_from_this_module_only(self):
        status, _, _ = self.rest(self.probe, "GET", "/nbdv1/host/name", host=self.b.address)
        self.assertEqual(status, 0)  # refused: it listens on loopback
        status, _, _ = self.rest(self.b, "GET", "/nbdv1/host/name", host=self.b.address)
        self.assertEqual(status, 0)


@unittest.skipIf(WHY_NOT, "netns tests skipped: %s" % WHY_NOT)
class JoinByDiscovery(unittest.TestCase):
    """A module added by host name alone: its messaging daemon asks kvrnd
    where that name is, and the module joins the site."""

    def test_a_module_found_through_discovery_joins_the_site(self):
        site = nh.Site(2, boot=False)
        self.addCleanup(site.teardown)
        first, second = site.modules
        for module in site.modules:
            module.start("kvrnd")
            module.boot(found=False)
        first.login()
        status, answer = first.curl("POST", "/apiv1/module/new", first.module_request(first, "Module 1"))
        self.assertEqual(status, 200, answer)
        request = dict(first.module_request(second), resolve_mechanism=3)
        request.pop("resolved_address")
        status, answer = first.curl("POST", "/apiv1/module/new", request)
        self.assertEqual(status, 200, answer)
        names = sorted([first.hostname, second.hostname])
        self.assertTrue(nh.ot.wait_until(
            lambda: all(sorted(x["hostname"] for x in m.members_file()) == names for m in site.modules), 30),
            [m.members_file() for m in site.modules])
        record = [x for x in first.members_file() if x["hostname"] == second.hostname][0]
        self.assertEqual(record["resolve_mechanism"], "KVR-NETWORK-DISCOVERY")
        self.assertNotIn("address", record)  # nothing static was stored
        self.assertEqual(second.namespaces_file(), first.namespaces_file())
        differences, _ = nh.wait_identical(site.modules, 30)
        self.assertEqual(differences, [])


if __name__ == "__main__":
    if WHY_NOT:
        print("netns tests skipped: %s" % WHY_NOT)
        sys.exit(77)
    unittest.main(verbosity=2)
