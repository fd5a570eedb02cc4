#!/usr/bin/python3
"""Parking tickets on one whole module: templates and tickets through the
REST API, the offline signature reproduced with openssl, the QR symbol read
back by zbarimg and scanned through the module's barcode events, the
WebSocket scan notices, the rows checked with sqlite3."""

import asyncio
import base64
import json
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import orvo_test as ot  # noqa: E402
import controller_fixture as cf  # noqa: E402
import ws_client  # noqa: E402

M = cf.MODULE_ID
STREET, CARPARK, PASSAGE = 1102, 1101, 2101
SCANNER = 4101
KEY = "lot-7 secret"
QR_PBM = ot.binary("ticket_qr_pbm")


def offline_template(credits, **extra):
    body = {"name": "Visitor", "type": 1, "title": "Car park", "subtitle": "Level 1", "message": "Welcome",
            "start_time_format": 3, "start_time": 0, "free_time_format": 1, "free_time": 3600,
            "max_pay_time_format": 0, "max_pay_time": 0, "max_pay_grace_period": 0,
            "leave_time_format": 0, "leave_time": 0, "credits": credits, "hmac_psk": KEY,
            "allowed_zones": [str(CARPARK)], "allowed_passages": []}
    body.update(extra)
    return body


def online_template(**extra):
    body = {"name": "Hourly", "type": 2, "title": "Car park", "subtitle": "", "message": "Pay at the machine",
            "free_time": 600, "max_pay_time": 0, "max_pay_grace_period": 0, "leave_time": 900,
            "expiration_date": 0, "allowed_zones": [str(CARPARK)], "allowed_passages": []}
    body.update(extra)
    return body


def signed_text(t):
    return "[%d,%d,%d,%d,%d,%d,%s]" % (t["rand"], t["version"], t["start_time_type"], t["start_time"],
                                      t["end_time_type"], t["end_time"], "%.2f" % float(t["credits"]))


def openssl_hmac(text, key):
    out = subprocess.run(["openssl", "dgst", "-sha224", "-hmac", key, "-binary"], input=text.encode(),
                         capture_output=True, timeout=10, check=True)
    return out.stdout


class Tickets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = ot.WorkDir()
        cls.c = cf.Controller(cls.work)
        cls.c.start()
        cls.c.login()
        cls.c.module.tx(
            ("INSERT INTO zone (id, name) VALUES (?1, 'Street'), (?2, 'Car park')", "int64:%d" % STREET,
             "int64:%d" % CARPARK),
            ("INSERT INTO passage (id, name, zone_1, zone_2, direction, type) VALUES (?1, 'Entry lane', ?2, ?3, 3, 1)",
             "int64:%d" % PASSAGE, "int64:%d" % STREET, "int64:%d" % CARPARK),
            ("INSERT INTO reader (id, name, moduleid, passage, zone, type, connection, port, address) VALUES "
             "(?1, 'Lane scanner', ?2, ?3, ?4, 13, 8, 1, '127.0.0.1')", "int64:%d" % SCANNER, "text:" + M,
             "int64:%d" % PASSAGE, "int64:%d" % STREET))
        cls.c.daemon.wait_for_line(r"Initializing reader Lane scanner on this module$", timeout=10)

    @classmethod
    def tearDownClass(cls):
        cls.c.finish()
        cls.work.cleanup()

    def sql(self, query):
        out = subprocess.run(["sqlite3", self.c.module.sql_path, query], capture_output=True, text=True, timeout=10)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout.strip()

    def scan(self, text):
        self.c.mqtt_pub("/orvo/olep/evt/barcode", {"m": M, "r": str(SCANNER), "z": str(STREET),
                                                  "p": str(PASSAGE), "t": 1, "c": text})

    def scans(self, texts):
        """Each text scanned in turn; the validation state of each notice."""
        async def body():
            states = []
            async with self.c.ws() as ws:
                await self.c.ws_ready(ws)
                for text in texts:
                    self.scan(text)
                    _, notice = await asyncio.wait_for(ws_client.event(ws, "/v1/ticket/scan"), 10)
                    self.assertEqual(notice["reader"], str(SCANNER))
                    states.append(notice["validation_state"])
            return states
        return asyncio.run(body())

    def qr_read_back(self, text):
        path = self.work.file("ticket.pbm")
        ot.run([QR_PBM, text, path]).check_returncode()
        out = ot.run(["zbarimg", "--quiet", "--raw", "-Sdisable", "-Sqrcode.enable", path])
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout.rstrip("\n")

    def test_offline_ticket_signed_read_back_and_paid_for_on_each_scan(self):
        status, tpl = self.c.curl("POST", "/apiv1/ticket/template/create", offline_template(10, hmac_psk=KEY))
        self.assertEqual(status, 200, tpl)
        # The key signs tickets: it never comes back, from any route.
        self.assertNotIn("hmac_psk", tpl)
        self.assertNotIn(KEY, json.dumps(self.c.ok("GET", "/apiv1/ticket/template/all")))
        self.assertNotIn(KEY, json.dumps(self.c.ok("GET", "/apiv1/ticket/template/" + tpl["id"])))

        ticket = self.c.ok("POST", "/apiv1/ticket/create", {"template": tpl["id"]})
        self.assertEqual((ticket["type"], ticket["start_time_type"], ticket["end_time_type"]), (1, 0, 1))
        self.assertEqual(ticket["end_time"] - ticket["start_time"], 3600)
        hmac = openssl_hmac(signed_text(ticket), KEY)
        expected_qr = signed_text(ticket)[:-1] + ',"%s"]' % base64.b64encode(hmac).decode()
        self.assertEqual(ticket["qr"], expected_qr)
        self.assertEqual(self.qr_read_back(ticket["qr"]), ticket["qr"])
        # No row until its first use.
        ticket_id = int.from_bytes(hmac[:8], "big", signed=True)
        self.assertEqual(self.sql("SELECT COUNT(*) FROM ticket WHERE id = %d" % ticket_id), "0")

        # Each use now costs 4 of its 10 credits; the key stays although the
        # update does not carry it.
        update = offline_template(4.0, id=tpl["id"])
        del update["hmac_psk"]
        self.c.ok("PUT", "/apiv1/ticket/template/update", update)
        scanned = self.qr_read_back(ticket["qr"])
        credits = []
        states = []
        for _ in range(3):
            states += self.scans([scanned])
            credits.append(self.sql("SELECT printf('%%.2f', flt_field_0) FROM ticket WHERE id = %d" % ticket_id))
        self.assertEqual(states, [0, 0, 7])
        self.assertEqual(credits, ["6.00", "2.00", "2.00"])

    def lines_after(self, before, pattern, timeout=10):
        """The daemon's lines from index before on, once one matches."""
        regex = re.compile(pattern)
        self.assertTrue(ot.wait_until(lambda: any(regex.search(ot.strip_colours(line))
                                                  for line in self.c.daemon.output[before:]), timeout), pattern)
        return "\n".join(ot.strip_colours(line) for line in self.c.daemon.output[before:])

    def test_a_tampered_offline_ticket_matches_no_template(self):
        tpl = self.c.ok("POST", "/apiv1/ticket/template/create",
                        offline_template(1, name="Tamper", hmac_psk="tamper key"))
        ticket = self.c.ok("POST", "/apiv1/ticket/create", {"template": tpl["id"]})
        rand, version, start_type, start, end_type, end, credits, mac = json.loads(ticket["qr"])
        self.assertEqual(self.scans([ticket["qr"]]), [0])
        changes = {
            "random number": (rand + 1, start_type, start, end_type, end, credits),
            "start type": ((rand, 1, start, end_type, end, credits)),
            "start time": ((rand, start_type, start - 60, end_type, end, credits)),
            "end type": ((rand, start_type, start, 3, end, credits)),
            "end time": ((rand, start_type, start, end_type, end + 3600, credits)),
            "credits": ((rand, start_type, start, end_type, end, credits + 10)),
        }
        for what, (r, st, s, et, e, cr) in changes.items():
            with self.subTest(changed=what):
                text = '[%d,0,%d,%d,%d,%d,%.2f,"%s"]' % (r, st, s, et, e, cr, mac)
                before = len(self.c.daemon.output)
                self.scan(text)
                tail = self.lines_after(before, r"No ticket matching the barcode$")
                self.assertIn("No matching Orvo offline template found", tail)
                self.assertNotIn("Scanned ticket with id", tail)
        # A version other than 0 is not an offline ticket at all.
        before = len(self.c.daemon.output)
        self.scan('[%d,1,%d,%d,%d,%d,%.2f,"%s"]' % (rand, start_type, start, end_type, end, credits, mac))
        self.assertIn("Parsing ticket data as type: unknown", self.lines_after(before, r"No ticket matching the barcode$"))

    def test_online_ticket_state_changes_free_and_leave_time(self):
        tpl = self.c.ok("POST", "/apiv1/ticket/template/create", online_template())
        ticket = self.c.ok("POST", "/apiv1/ticket/create", {"template": tpl["id"], "zone": str(STREET),
                                                           "passage": str(PASSAGE)})
        self.assertEqual((ticket["state"], ticket["created_zone"], ticket["created_passage"]),
                         (0, str(STREET), str(PASSAGE)))
        uuid = ticket["qr"]
        self.assertEqual(self.qr_read_back(uuid), uuid)
        self.assertEqual(self.c.ok("GET", "/apiv1/ticket/" + uuid)["id"], ticket["id"])
        row = "SELECT int_field_0, int_field_1, int_field_2 FROM ticket WHERE id = " + ticket["id"]
        # Within the free time: valid, and used up at the exit.
        self.assertEqual(self.scans([uuid]), [0])
        self.assertTrue(ot.wait_until(lambda: self.sql(row) == "", 5))
        status, _ = self.c.curl("GET", "/apiv1/ticket/" + uuid)
        self.assertEqual(status, 404)

        # Free time over: payment required; paid: valid again until the
        # leave time after the payment runs out.
        ticket = self.c.ok("POST", "/apiv1/ticket/create", {"template": tpl["id"]})
        uuid = ticket["qr"]
        row = "SELECT int_field_0, int_field_1, int_field_2 FROM ticket WHERE id = " + ticket["id"]
        long_ago = int(time.time()) - 3600
        self.c.module.tx(("UPDATE ticket SET int_field_1 = ?1, int_field_2 = ?1 WHERE id = ?2",
                          "int64:%d" % long_ago, "int64:" + ticket["id"]))
        self.assertEqual(self.scans([uuid]), [1])
        paid = self.c.ok("PUT", "/apiv1/ticket/%s/state" % uuid, {"state": 3})
        self.assertEqual(paid["state"], 3)
        self.assertGreaterEqual(paid["last_state_change"], int(time.time()) - 5)
        self.c.module.tx(("UPDATE ticket SET int_field_2 = ?1 WHERE id = ?2", "int64:%d" % (int(time.time()) - 901),
                          "int64:" + ticket["id"]))
        self.assertEqual(self.scans([uuid]), [2])
        self.c.ok("PUT", "/apiv1/ticket/%s/state" % ticket["id"], {"state": 4})
        self.assertEqual(self.scans([uuid]), [0])
        self.assertTrue(ot.wait_until(lambda: self.sql(row) == "", 5))

    def test_expired_state_and_offline_state_route(self):
        tpl = self.c.ok("POST", "/apiv1/ticket/template/create", online_template(name="Expiring"))
        ticket = self.c.ok("POST", "/apiv1/ticket/create", {"template": tpl["id"]})
        self.c.ok("PUT", "/apiv1/ticket/%s/state" % ticket["id"], {"state": 5})
        self.assertEqual(self.scans([ticket["qr"]]), [2])
        # An offline ticket with a row has no state to set: answered unchanged.
        off = self.c.ok("POST", "/apiv1/ticket/template/create", offline_template(1, name="Stateless", hmac_psk="stateless key"))
        offline = self.c.ok("POST", "/apiv1/ticket/create", {"template": off["id"]})
        self.assertEqual(self.scans([offline["qr"]]), [0])
        ticket_id = int.from_bytes(base64.b64decode(json.loads(offline["qr"])[7])[:8], "big", signed=True)
        stored = self.c.ok("GET", "/apiv1/ticket/%d" % ticket_id)
        self.assertEqual(self.c.ok("PUT", "/apiv1/ticket/%d/state" % ticket_id, {"state": 3}), stored)

    def test_template_rules_and_ticket_config(self):
        status, answer = self.c.curl("POST", "/apiv1/ticket/template/create", offline_template(1, type=5))
        self.assertEqual((status, answer["err"]), (400, 20))
        status, answer = self.c.curl("POST", "/apiv1/ticket/template/create", offline_template(1, hmac_psk=""))
        self.assertEqual(answer["err"], 20)
        status, answer = self.c.curl("POST", "/apiv1/ticket/template/create", online_template(allowed_zones=7))
        self.assertEqual(answer["err"], 20)
        many = self.c.ok("POST", "/apiv1/ticket/template/create",
                         online_template(name="Many", allowed_zones=[str(z) for z in range(1, 11)]))
        self.assertEqual(many["allowed_zones"], [str(z) for z in range(1, 9)])
        status, answer = self.c.curl("POST", "/apiv1/ticket/create", {})
        self.assertEqual(answer["err"], 20)

        self.assertEqual(self.c.ok("GET", "/apiv1/ticket/config"), {"autopurge": True, "autopurge_age": 2592000})
        status, answer = self.c.curl("PUT", "/apiv1/ticket/config", {"autopurge": False})
        self.assertEqual(answer["err"], 20)
        self.assertEqual(self.c.ok("PUT", "/apiv1/ticket/config", {"autopurge": False, "autopurge_age": 60}),
                         {"autopurge": False, "autopurge_age": 60})
        self.assertEqual(self.sql("SELECT autopurge, autopurge_age FROM ticket_config"), "0|60")


if __name__ == "__main__":
    unittest.main(verbosity=2)
