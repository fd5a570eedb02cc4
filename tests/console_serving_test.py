"""The controller serving the console's files beside the API, on a whole
module: hostile paths never reach a file outside the directory, the files'
types, compression and cache headers, and the browser-session mends (cookie
attributes, WebSocket origin, JSON sent as a form, logout)."""

import base64
import gzip
import http.client
import json
import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import orvo_test as ot  # noqa: E402
import controller_fixture as cf  # noqa: E402

SECRET = b"SECRET-OUTSIDE-THE-CONSOLE"
INDEX = b"<!doctype html><title>console</title>" + b"x" * 300
SCRIPT = b"console.log('hashed');" * 50


class ConsoleServing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = ot.WorkDir()
        cls.addClassCleanup(cls.work.cleanup)
        root = cls.work.file("www")
        os.makedirs(os.path.join(root, "assets", "sub"))
        with open(cls.work.file("secret.txt"), "wb") as f:
            f.write(SECRET)
        with open(os.path.join(root, "index.html"), "wb") as f:
            f.write(INDEX)
        with open(os.path.join(root, "index.html.gz"), "wb") as f:
            f.write(gzip.compress(INDEX))
        with open(os.path.join(root, "assets", "app-3fA9x_2b.js"), "wb") as f:
            f.write(SCRIPT)
        with open(os.path.join(root, "assets", "app-3fA9x_2b.js.gz"), "wb") as f:
            f.write(gzip.compress(SCRIPT))
        with open(os.path.join(root, ".hidden"), "wb") as f:
            f.write(SECRET)
        os.symlink(cls.work.file("secret.txt"), os.path.join(root, "link.txt"))
        os.symlink(cls.work.path, os.path.join(root, "linkdir"))
        os.symlink("../../secret.txt", os.path.join(root, "assets", "up.txt"))
        cls.c = cf.started_controller(cls, work=cls.work, config={"console_dir": root}, log_level="INFO")
        cls.c.login()

    def request(self, method, path, headers=None, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.c.port, timeout=10)
        try:
            conn.putrequest(method, path, skip_accept_encoding=True)
            for name, value in (headers or {}).items():
                conn.putheader(name, value)
            if body is not None:
                conn.putheader("Content-Length", str(len(body)))
            conn.endheaders(body)
            answer = conn.getresponse()
            return answer.status, {k.lower(): v for k, v in answer.getheaders()}, answer.read()
        finally:
            conn.close()

    def token(self):
        return {"Cookie": "acs_token=" + self.c.cookie}

    def test_hostile_paths_never_reach_a_file_outside(self):
        cases = [
            "/../secret.txt", "/assets/../../secret.txt", "/assets/../index.html", "/%2e%2e/secret.txt",
            "/%2E%2E/secret.txt", "/.%2e/secret.txt", "/%2e%2e%2fsecret.txt", "/assets%2f..%2f..%2fsecret.txt",
            "/assets/%2e%2e/%2e%2e/secret.txt", "/..%5csecret.txt", "/assets/..\\..\\secret.txt", "/link.txt",
            "/linkdir/secret.txt", "/assets/up.txt", "/.hidden", "/assets/", "/assets", "/assets/sub", "//secret.txt",
            "/index.html%00.js", "/index.html/", "/%", "/%zz", "/" + "a/" * 600 + "x", "/" + "a" * 5000,
            "/assets/" + "%2e%2e/" * 40 + "secret.txt", "/./index.html", "/apiv1/../secret.txt",
        ]
        for path in cases:
            with self.subTest(path=path[:80]):
                status, _, body = self.request("GET", path, {"Accept-Encoding": "gzip"})
                self.assertIn(status, (400, 404, 413, 414))
                self.assertNotIn(SECRET, body)
                self.assertNotIn(INDEX[:30], body)

    def test_files_go_out_with_their_type_compression_and_cache_headers(self):
        status, headers, body = self.request("GET", "/")
        self.assertEqual((status, body), (200, INDEX))
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        self.assertEqual(headers["cache-control"], "no-cache")
        self.assertNotIn("content-encoding", headers)
        self.assertIn("frame-ancestors 'none'", headers["content-security-policy"])

        status, headers, body = self.request("GET", "/assets/app-3fA9x_2b.js", {"Accept-Encoding": "br, gzip"})
        self.assertEqual((status, headers.get("content-encoding")), (200, "gzip"))
        self.assertEqual(gzip.decompress(body), SCRIPT)
        self.assertEqual(headers["content-type"], "text/javascript; charset=utf-8")
        self.assertEqual(headers["cache-control"], "public, max-age=31536000, immutable")
        self.assertEqual(headers["vary"], "Accept-Encoding")

        for refused in ("gzip;q=0", "identity", "deflate"):
            with self.subTest(accept=refused):
                status, headers, body = self.request("GET", "/assets/app-3fA9x_2b.js", {"Accept-Encoding": refused})
                self.assertEqual((status, body), (200, SCRIPT))
                self.assertNotIn("content-encoding", headers)

        status, headers, body = self.request("HEAD", "/index.html")
        self.assertEqual((status, body, headers["content-length"]), (200, b"", str(len(INDEX))))
        # Only GET and HEAD; the guard still stands in front of the API.
        self.assertEqual(self.request("POST", "/index.html", body=b"{}")[0], 404)
        self.assertEqual(self.request("DELETE", "/index.html")[0], 404)
        self.assertEqual(self.request("GET", "/apiv1/user/all")[0], 401)
        self.assertEqual(self.request("GET", "/apiv1/no/such/route", self.token())[0], 404)

    def test_the_token_cookie_is_http_only_and_strict(self):
        _, headers, _ = self.request("POST", "/apiv1/auth/login", {"Content-Type": "application/json"},
                                     json.dumps({"username": cf.OPERATOR["email"],
                                                 "password": cf.OPERATOR["password"]}).encode())
        parts = [p.strip() for p in headers["set-cookie"].split(";")]
        self.assertTrue(parts[0].startswith("acs_token="))
        self.assertIn("HttpOnly", parts)
        self.assertIn("SameSite=Strict", parts)
        self.assertIn("Path=/", parts)

    def upgrade(self, origin):
        key = base64.b64encode(os.urandom(16)).decode()
        lines = ["GET /ws HTTP/1.1", "Host: 127.0.0.1:%d" % self.c.port, "Upgrade: websocket", "Connection: Upgrade",
                 "Sec-WebSocket-Key: " + key, "Sec-WebSocket-Version: 13", "Cookie: acs_token=" + self.c.cookie]
        if origin is not None:
            lines.append("Origin: " + origin)
        with socket.create_connection(("127.0.0.1", self.c.port), timeout=10) as s:
            s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
            return int(s.recv(4096).split(b" ", 2)[1])

    def test_a_websocket_from_another_sites_page_is_refused(self):
        own = "http://127.0.0.1:%d" % self.c.port
        for origin, status in [(None, 101), (own, 101), (own.upper().replace("HTTP", "http"), 101),
                               ("http://evil.example", 403), ("http://127.0.0.1:%d" % (self.c.port + 1), 403),
                               ("null", 403), (own + ".evil.example", 403), ("http://127.0.0.1", 403)]:
            with self.subTest(origin=origin):
                self.assertEqual(self.upgrade(origin), status)

    def test_json_sent_as_a_form_is_refused_except_on_the_reader_routes(self):
        body = json.dumps({"name": "Form zone", "max_users": 5}).encode()
        for kind in ("application/x-www-form-urlencoded", "multipart/form-data; boundary=x", "text/plain",
                     "Text/Plain; charset=utf-8"):
            with self.subTest(kind=kind):
                status, _, answer = self.request("POST", "/apiv1/zone/create", dict(self.token(), **{"Content-Type": kind}), body)
                self.assertEqual((status, json.loads(answer)), (400, {"err": 21, "info": "Bad parameter"}))
        names = [z["name"] for z in self.c.ok("GET", "/apiv1/zone/all")]
        self.assertNotIn("Form zone", names)
        status, _, answer = self.request("POST", "/apiv1/zone/create",
                                         dict(self.token(), **{"Content-Type": "application/json"}), body)
        self.assertEqual((status, json.loads(answer)["name"]), (200, "Form zone"))
        # Readers post with whatever type they have; the route is not refused as a form.
        status, _, answer = self.request("POST", "/apiv1/reader/scan", dict(self.token(), **{"Content-Type": "text/plain"}),
                                         json.dumps({"id": "1", "code": "1"}).encode())
        self.assertNotEqual(answer and json.loads(answer).get("err"), 21, (status, answer))

    def test_logout_forgets_the_token_and_clears_the_cookie(self):
        token = self.c.login()
        headers = {"Cookie": "acs_token=" + token}
        self.assertEqual(self.request("GET", "/apiv1/user/all", headers)[0], 200)
        status, answer_headers, _ = self.request("POST", "/apiv1/auth/logout", headers)
        self.assertEqual(status, 200)
        cookie = [p.strip() for p in answer_headers["set-cookie"].split(";")]
        self.assertEqual(cookie[0], "acs_token=")
        self.assertIn("Max-Age=0", cookie)
        self.assertEqual(self.request("GET", "/apiv1/user/all", headers)[0], 401)
        # Without any cookie it still answers (and clears).
        self.assertEqual(self.request("POST", "/apiv1/auth/logout")[0], 200)
        self.c.login()


if __name__ == "__main__":
    unittest.main()
