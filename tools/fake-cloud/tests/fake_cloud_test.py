"""The fake cloud as its later users script it, driven by the curl command:
the built-in answers, scripted statuses, delays, one-shot rules, JSON
matching, abrupt closes, the record file and the control routes."""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_CLOUD = os.path.join(HERE, "..", "fake-cloud")


class FakeCloudTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="fake-cloud-test-")
        cls.record = os.path.join(cls.dir.name, "requests.jsonl")
        script = os.path.join(cls.dir.name, "script.json")
        with open(script, "w", encoding="utf-8") as out:
            json.dump([{"method": "GET", "path": "/devapi/hello", "status": 503, "times": 1}], out)
        port_file = os.path.join(cls.dir.name, "port")
        cls.process = subprocess.Popen(  # pylint: disable=consider-using-with
            ["/usr/bin/python3", FAKE_CLOUD, "--pki-dir", os.path.join(cls.dir.name, "pki"), "--record", cls.record,
             "--port-file", port_file, "--script", script], stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file):
            if time.monotonic() > deadline or cls.process.poll() is not None:
                raise RuntimeError("fake-cloud did not start")
            time.sleep(0.05)
        with open(port_file, encoding="ascii") as port:
            cls.port = int(port.read())
        cls.ca = os.path.join(cls.dir.name, "pki", "ca.pem")
        # Before any test clears the rules: the script file's one-shot rule.
        cls.hello_statuses = [cls.curl(cls, "GET", "/devapi/hello")[1] for _ in range(2)]

    @classmethod
    def tearDownClass(cls):
        cls.process.terminate()
        cls.process.wait(timeout=10)
        cls.dir.cleanup()

    def curl(self, method, path, data=None, ca=None, host="localhost", extra=()):
        """(exit status, HTTP status, answer body, seconds taken)."""
        command = ["curl", "-sS", "--max-time", "10", "--cacert", ca or self.ca, "-X", method, "-o", "-", "-w",
                   "\n%{http_code}", "https://%s:%d%s" % (host, self.port, path)]
        if data is not None:
            command += ["-H", "Content-Type: application/json", "--data-binary", data]
        command += list(extra)
        started = time.monotonic()
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30, check=False)
        took = time.monotonic() - started
        body, _, status = result.stdout.decode().rpartition("\n")
        return result.returncode, int(status or 0), body, took

    def control(self, method, path, value=None):
        code, status, body, _ = self.curl(method, "/_fake/" + path, None if value is None else json.dumps(value))
        self.assertEqual((code, status), (0, 200), body)
        return json.loads(body)

    def setUp(self):
        self.control("DELETE", "rules")
        self.control("DELETE", "requests")

    def test_built_in_answers_of_every_route(self):
        cases = [
            ("POST", "/devapi/messages", 200, {"result": True}),
            ("POST", "/devapi/multipartmessages", 200, {"result": True}),
            ("POST", "/devapi/messages/destinations", 200, {"result": True}),
            ("POST", "/devapi/login", 200, {"result": True}),
            ("POST", "/devapi/newkey", 201, {"result": True}),
            ("POST", "/devapi/ota/checkupdate", 200, {"update_available": False}),
            ("POST", "/devapi/nothing", 404, {"error": "no such route"}),
        ]
        for method, path, status, answer in cases:
            with self.subTest(path=path):
                code, got, body, _ = self.curl(method, path, "{}")
                self.assertEqual((code, got), (0, status))
                self.assertEqual(json.loads(body), answer)
        code, status, body, _ = self.curl("POST", "/devapi/platformconnect", "{}")
        self.assertEqual((code, status), (0, 200))
        self.assertEqual(set(json.loads(body)), {"result", "port", "ipv4", "ipv6", "serverport", "hostkey"})

    def test_scripted_statuses_delays_matches_and_closes(self):
        self.control("POST", "rules", {"rules": [
            {"path": "/devapi/login", "match_json": {"password": "wrong"}, "status": 401, "json": {"result": False}},
            {"path": "/devapi/messages", "status": 500, "times": 2},
            {"path": "/devapi/messages/destinations", "delay_ms": 800},
            {"method": "GET", "path": "/devapi/hello", "close": True},
        ]})
        self.assertEqual(self.curl("POST", "/devapi/login", '{"password": "wrong"}')[1], 401)
        self.assertEqual(self.curl("POST", "/devapi/login", '{"password": "right"}')[1], 200)
        self.assertEqual([self.curl("POST", "/devapi/messages", "{}")[1] for _ in range(3)], [500, 500, 200])
        code, status, _, took = self.curl("POST", "/devapi/messages/destinations", "{}")
        self.assertEqual((code, status), (0, 200))
        self.assertGreaterEqual(took, 0.8)
        # Abrupt close: curl gets no answer at all (exit 52).
        self.assertEqual(self.curl("GET", "/devapi/hello")[0], 52)
        # Rules are added after those in place unless they replace them.
        self.control("POST", "rules", {"replace": True, "rules": [{"path": "/devapi/login", "status": 403}]})
        self.assertEqual(len(self.control("GET", "rules")), 1)
        self.assertEqual(self.curl("POST", "/devapi/login", '{"password": "wrong"}')[1], 403)

    def test_the_script_file_answers_first(self):
        self.assertEqual(self.hello_statuses, [503, 200])

    def test_bad_rules_are_refused_whole(self):
        for rule in [{"status": 200}, {"path": "/x", "colour": "red"}, {"path": "/x", "times": 0},
                     {"path": "/x", "json": {}, "body": ""}, {"path": "/x", "delay_ms": -1}]:
            with self.subTest(rule=rule):
                code, status, _, _ = self.curl("POST", "/_fake/rules",
                                               json.dumps({"rules": [{"path": "/ok", "status": 200}, rule]}))
                self.assertEqual((code, status), (0, 400))
        self.assertEqual(self.control("GET", "rules"), [])

    def test_every_request_is_recorded_in_order(self):
        self.curl("POST", "/devapi/messages", '{"a":"\\u00e9/x"}')
        self.curl("POST", "/devapi/multipartmessages", None,
                  extra=["-F", 'data={"b":1}', "-F", "file_0=@%s;filename=a.bin" % self.ca])
        # Refused by the client during the handshake: never reaches the record.
        self.assertEqual(self.curl("POST", "/devapi/messages", "{}", host="127.0.0.1")[0], 60)
        records = self.control("GET", "requests")
        self.assertEqual([r["path"] for r in records], ["/devapi/messages", "/devapi/multipartmessages"])
        first, second = records
        self.assertEqual(first["body"], '{"a":"\\u00e9/x"}')
        self.assertEqual(first["json"], {"a": "\u00e9/x"})
        self.assertEqual(first["headers"]["content-type"], "application/json")
        self.assertEqual(first["sni"], "localhost")
        self.assertIn(first["tls_version"], ("TLSv1.2", "TLSv1.3"))
        self.assertEqual(first["status"], 200)
        with open(self.ca, encoding="ascii") as ca:
            ca_text = ca.read()
        self.assertEqual([(p["name"], p["filename"], p["body"]) for p in second["parts"]],
                         [("data", None, '{"b":1}'), ("file_0", "a.bin", ca_text)])
        self.assertGreater(second["seq"], first["seq"])
        # The record file holds the same, one JSON object a line.
        with open(self.record, encoding="utf-8") as record:
            lines = [json.loads(line) for line in record]
        self.assertEqual([r["seq"] for r in lines[-2:]], [first["seq"], second["seq"]])
        self.control("DELETE", "requests")
        self.assertEqual(self.control("GET", "requests"), [])

    def test_a_client_trusting_another_ca_is_refused(self):
        other = os.path.join(self.dir.name, "pki", "other-ca.pem")
        self.assertEqual(self.curl("GET", "/devapi/hello", ca=other)[0], 60)
        self.assertEqual(self.control("GET", "requests"), [])


if __name__ == "__main__":
    unittest.main(verbosity=2, argv=sys.argv[:1])
