#!/usr/bin/python3
"""The HTTP server as curl sees it, over IPv4 and IPv6 loopback: routing and
slugs, bodies, middleware, cookies, error pages and the upgrade answer."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.environ.get("ORVO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")), "tests", "lib"))
from demo_server import TOKEN, DemoServer  # noqa: E402

HOSTS = ("127.0.0.1", "::1")
UUID = "0123abcd-4567-89ab-cdef-0123456789AB"


def error_page(status, reason):
    return ("<html><head><meta charset=\"utf-8\"><title>%s - Nimbra IoT</title></head><body><h1>%d %s</h1><hr/>"
            "<p>Nimbra Embedded HTTP/Websocket server</p></body></html>") % (reason, status, reason)


def curl(*args, timeout=30):
    """(status, headers as (name, value) list, body) of the last response."""
    with tempfile.NamedTemporaryFile() as head:
        proc = subprocess.run(["curl", "-sS", "-D", head.name, *args], capture_output=True, timeout=timeout)
        raw = open(head.name, "rb").read().decode("latin-1")
    blocks = [b for b in raw.split("\r\n\r\n") if b.strip()]
    if not blocks:
        raise AssertionError("no answer: %r" % proc.stderr)
    lines = blocks[-1].split("\r\n")
    # Values keep their trailing blanks: cookie texts end in "; ".
    headers = [(n.strip(), v[1:] if v.startswith(" ") else v) for n, v in (line.split(":", 1) for line in lines[1:])]
    return int(lines[0].split()[1]), headers, proc.stdout


def header(headers, name):
    values = [v for n, v in headers if n.lower() == name.lower()]
    return values[0] if values else None


class CurlTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = DemoServer()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def get_json(self, path, host="127.0.0.1", *args):
        status, headers, body = curl(self.server.url(path, host), *args)
        self.assertEqual(header(headers, "Content-Type"), "application/json", path)
        return status, json.loads(body)

    def test_routes_and_slugs_on_both_families(self):
        cases = [
            ("/apiv1/hal/input/7/", 200, {"route": "input", "id": "7"}),
            ("/apiv1/hal/input/0042", 200, {"route": "input", "id": "0042"}),
            ("/apiv1/user/-9223372036854775808", 200, {"route": "user", "id": "-9223372036854775808"}),
            ("/apiv1/ticket/%s/state" % UUID, 200, {"route": "ticket_state", "id": UUID}),
            ("/apiv1/ticket/-12/state", 200, {"route": "ticket_state", "id": "-12"}),
            ("/apiv1/ticket/%s" % UUID, 200, {"route": "ticket", "id": UUID}),
            ("/", 200, {"path": "/"}),
        ]
        for host in HOSTS:
            for path, status, body in cases:
                with self.subTest(host=host, path=path):
                    self.assertEqual(self.get_json(path, host), (status, body))

    def test_paths_that_no_slug_takes(self):
        for path in ["/apiv1/hal/input/-1", "/apiv1/hal/input/7a", "/apiv1/hal/input/",
                     "/apiv1/user/12345678901234567890", "/apiv1/ticket/zz/state",
                     "/apiv1/ticket/%s/state/x" % UUID, "/apiv1/ticket/%s0/state" % UUID, "/nowhere"]:
            with self.subTest(path=path):
                status, headers, body = curl(self.server.url(path))
                self.assertEqual(status, 404)
                self.assertEqual(header(headers, "Content-Type"), "text/html")
                self.assertEqual(body.decode(), error_page(404, "Not Found"))

    def test_methods_reach_their_codes(self):
        # The method code the handler sees: GET 1, PUT 2, POST 3, DELETE 4.
        for method, code in [("GET", 1), ("PUT", 2), ("POST", 3), ("DELETE", 4)]:
            with self.subTest(method=method):
                self.assertEqual(self.get_json("/apiv1/method", "127.0.0.1", "-X", method), (200, {"method": code}))

    def test_head_is_answered_like_get_and_other_methods_501(self):
        page = error_page(501, "Not Implemented")
        for host in HOSTS:
            status, headers, received = curl(self.server.url("/apiv1/hello", host), "-I", "--max-time", "10",
                                             "-o", "/dev/null", "-w", "%{size_download}")
            self.assertEqual((status, received), (200, b"0"), host)
            self.assertEqual(header(headers, "Content-Length"), str(len('{"hello":"world"}')))
        status, _, body = curl(self.server.url("/apiv1/hello"), "-X", "OPTIONS")
        self.assertEqual((status, body.decode()), (501, page))

    def test_json_bodies(self):
        url = self.server.url("/apiv1/echo")
        for body in ["", "{", "{\"a\":1} x", "nul"]:
            with self.subTest(body=body):
                status, _, page = curl(url, "-X", "POST", "--data-binary", body)
                self.assertEqual((status, page.decode()), (400, error_page(400, "Bad Request")))
        status, _, echoed = curl(url, "-X", "POST", "-H", "Content-Type: application/json",
                                 "--data-binary", '{"a":[1,2,{"b":"c"}]}')
        self.assertEqual((status, json.loads(echoed)), (200, {"a": [1, 2, {"b": "c"}]}))
        # A GET never has its body parsed.
        status, _, answer = curl(url, "-X", "GET", "--data-binary", "{")
        self.assertEqual((status, json.loads(answer)), (200, {"parsed": False}))

    def test_middleware_refuses_without_running_the_handler(self):
        before = self.get_json("/apiv1/stats")[1]["secure_calls"]
        status, body = self.get_json("/apiv1/secure/data")
        self.assertEqual((status, body), (401, {"err": 15, "info": "Not authorized"}))
        status, body = self.get_json("/apiv1/secure/data", "127.0.0.1", "-b", "acs_token=wrong")
        self.assertEqual(status, 401)
        self.assertEqual(self.get_json("/apiv1/stats")[1]["secure_calls"], before)
        status, body = self.get_json("/apiv1/secure/data", "::1", "-b", "acs_token=" + TOKEN)
        self.assertEqual((status, body), (200, {"secret": True}))
        self.assertEqual(self.get_json("/apiv1/stats")[1]["secure_calls"], before + 1)

    def test_login_cookie_opens_the_guarded_route(self):
        with tempfile.NamedTemporaryFile() as jar:
            status, headers, _ = curl(self.server.url("/apiv1/auth/login"), "-c", jar.name, "-X", "POST",
                                      "--data-binary", "{}")
            self.assertEqual(status, 200)
            cookies = [v for n, v in headers if n == "Set-Cookie"]
            # Set twice by the handler: one header holds the second value.
            self.assertEqual(cookies, ["acs_token=%s; Path=/; " % TOKEN, "acs_token_hint=1; Max-Age=60; HttpOnly; "])
            status, body = self.get_json("/apiv1/secure/data", "127.0.0.1", "-b", jar.name)
            self.assertEqual((status, body), (200, {"secret": True}))
        self.server.wait_for_log(r"\[WARN \]\[SERV\] Cookie with name 'acs_token' already present")

    def test_query_cookies_and_decoding(self):
        status, body = self.get_json("/apiv1/request/a%20b?a=1&b=%41&flag&c=x%2Fy", "127.0.0.1",
                                     "-b", "one=1; two=; three")
        self.assertEqual(status, 200)
        self.assertEqual(body["query"], {"a": "1", "b": "A", "flag": "", "c": "x/y"})
        self.assertEqual(body["params"], {"name": "a b"})
        self.assertEqual(body["cookies"], {"one": "1", "two": "", "three": ""})

    def test_handler_headers_win(self):
        status, headers, _ = curl(self.server.url("/apiv1/header"))
        self.assertEqual(status, 200)
        self.assertEqual([v for n, v in headers if n.lower() == "content-type"], ["application/vnd.demo+json"])
        self.assertEqual(header(headers, "Connection"), "keep-alive")

    def test_requests_from_this_machine_are_local(self):
        for host in HOSTS:
            self.assertTrue(self.get_json("/apiv1/stats", host)[1]["local"], host)

    def test_large_upload_with_expect_continue(self):
        with tempfile.NamedTemporaryFile() as data:
            data.write(os.urandom(24 * 1024 * 1024))
            data.flush()
            digest = subprocess.run(["sha256sum", data.name], capture_output=True, text=True).stdout.split()[0]
            # Without the interim answer curl would wait the full 60 s and
            # run into its 30 s limit.
            status, _, body = curl(self.server.url("/apiv1/upload/large"), "-H", "Expect: 100-continue",
                                   "--expect100-timeout", "60", "--max-time", "30", "--data-binary", "@" + data.name)
        self.assertEqual((status, json.loads(body)), (200, {"size": 24 * 1024 * 1024, "sha256": digest}))

    def test_rfc6455_sample_handshake(self):
        key = "dGhlIHNhbXBsZSBub25jZQ=="
        oracle = subprocess.run("printf '%s' | openssl dgst -sha1 -binary | base64" % (key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"),
                                shell=True, capture_output=True, text=True).stdout.strip()
        self.assertEqual(oracle, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=")
        with tempfile.NamedTemporaryFile() as head:
            # curl keeps the upgraded connection open until its time limit.
            subprocess.run(["curl", "-sS", "-D", head.name, "--max-time", "2", "-H", "Upgrade: websocket",
                            "-H", "Connection: Upgrade", "-H", "Sec-WebSocket-Key: " + key,
                            "-H", "Sec-WebSocket-Version: 13", self.server.url("/ws")], capture_output=True, timeout=20)
            answer = open(head.name, "rb").read().decode()
        self.assertTrue(answer.startswith("HTTP/1.1 101 Switching Protocols\r\n"), answer)
        self.assertIn("\r\nSec-WebSocket-Accept: %s\r\n" % oracle, answer)
        self.assertIn("\r\nUpgrade: websocket\r\n", answer)


class LimitsTest(unittest.TestCase):
    def test_oversized_head_and_body_are_refused(self):
        with DemoServer("--max-head", "2048", "--max-body", "1000") as server:
            status, _, body = curl(server.url("/apiv1/upload"), "--data-binary", "x" * 1001)
            self.assertEqual((status, body.decode()), (413, error_page(413, "Payload Too Large")))
            status, _, _ = curl(server.url("/apiv1/upload"), "--data-binary", "x" * 1000)
            self.assertEqual(status, 200)
            status, headers, _ = curl(server.url("/apiv1/hello"), "-H", "X-Big: " + "y" * 4000)
            self.assertEqual((status, header(headers, "Connection")), (431, "close"))
            # Chunked bodies are counted as they arrive.
            status, _, _ = curl(server.url("/apiv1/upload"), "-H", "Transfer-Encoding: chunked",
                                "--data-binary", "z" * 1500)
            self.assertEqual(status, 413)


if __name__ == "__main__":
    unittest.main(verbosity=2)
