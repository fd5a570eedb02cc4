"""The REST description the controller serves (made from its route table)
against the controller itself and the committed docs/openapi.json: every
described route is there, the document is the committed one, and refusals
carry exactly err and info. ORVO_WRITE_OPENAPI=1 rewrites the committed file."""

import http.client
import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import orvo_test as ot  # noqa: E402
import controller_fixture as cf  # noqa: E402

SOURCE = os.environ.get("ORVO_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
COMMITTED = os.path.join(SOURCE, "docs", "openapi.json")


class RestDescription(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.c = cf.started_controller(cls, log_level="INFO")
        cls.c.login()
        cls.doc = cls.c.ok("GET", "/apiv1/openapi.json")
        if os.environ.get("ORVO_WRITE_OPENAPI") == "1":
            with open(COMMITTED, "w") as f:
                json.dump(cls.doc, f, indent=1, sort_keys=True)
                f.write("\n")

    def raw(self, method, path, body=None, token=False):
        conn = http.client.HTTPConnection("127.0.0.1", self.c.port, timeout=10)
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Cookie"] = "acs_token=" + self.c.cookie
        conn.request(method, path, body=body, headers=headers)
        answer = conn.getresponse()
        data = answer.read()
        conn.close()
        return answer.status, data

    def operations(self):
        for path, item in self.doc["paths"].items():
            for method, op in item.items():
                yield path, method.upper(), op

    def test_the_served_description_is_the_committed_one(self):
        with open(COMMITTED) as f:
            committed = json.load(f)
        self.assertEqual(self.doc, committed, "docs/openapi.json is out of date: ORVO_WRITE_OPENAPI=1 ctest -R openapi")
        self.assertEqual(self.doc["openapi"][:2], "3.")

    def test_every_described_route_is_served(self):
        # Without a token nothing but the open routes reaches a handler, and
        # those get a body that does not parse: no route is carried out.
        for path, method, op in self.operations():
            concrete = re.sub(r"\{id\}", "1", path)
            with self.subTest(route="%s %s" % (method, path)):
                body = "{" if "requestBody" in op else None
                status, _ = self.raw(method, concrete, body)
                self.assertNotEqual(status, 404)
                # The guard refuses on the head, before any body is read.
                if op.get("x-token") == "needed":
                    self.assertEqual(status, 401)
        self.assertEqual(self.raw("GET", "/apiv1/not/described")[0], 404)

    def test_refusals_carry_err_and_info(self):
        family = [(p, m) for p, m, op in self.operations()
                  if re.search(r"/(create|update|delete|delete/list)$", p) and "requestBody" in op]
        self.assertTrue(family)
        for path, method in family:
            with self.subTest(route="%s %s" % (method, path)):
                status, data = self.raw(method, path, "{}" if not path.endswith("/delete/list") else "{}", token=True)
                self.assertGreaterEqual(status, 400)
                answer = json.loads(data)
                self.assertEqual(set(answer), {"err", "info"})
                self.assertIsInstance(answer["err"], int)
                self.assertIsInstance(answer["info"], str)
        error = self.doc["components"]["schemas"]["Error"]
        self.assertEqual(sorted(error["required"]), ["err", "info"])


if __name__ == "__main__":
    unittest.main()
