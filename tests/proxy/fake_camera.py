"""Fake network cameras on loopback (Python standard library only): an MJPEG
stream of numbered frames, still images behind Basic and Digest logins, a
chunked answer, and an endless stream. Answers are the same bytes every
time (fixed Date and Server), so a proxied copy can be compared with `cmp`
to a direct one.

    python3 fake_camera.py PORT [FRAMES]   # serves until killed
"""

import base64
import hashlib
import http.server
import os
import random
import socketserver
import sys
import threading
import time

USER, PASSWORD = "viewer", "cam-secret"
REALM = "camera"
NONCE = "5ca1ab1e0ddba11"
BOUNDARY = "frameboundary"


def frames(count, size=20000, seed=7):
    rng = random.Random(seed)
    return [bytes([0xFF, 0xD8]) + bytes(rng.getrandbits(8) for _ in range(size)) + bytes([0xFF, 0xD9])
            for _ in range(count)]


class Camera(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeCam/1.0"
    sys_version = ""
    still = frames(1, 50000, seed=11)[0]
    stream_frames = frames(int(os.environ.get("FAKE_CAMERA_FRAMES", "30")))

    def date_time_string(self, timestamp=None):
        return "Fri, 01 Jan 2027 00:00:00 GMT"

    def log_message(self, *args):
        pass

    def refuse(self, challenge):
        body = b"login needed\n"
        self.send_response(401)
        self.send_header("WWW-Authenticate", challenge)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def image(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "image/jpeg")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def basic_ok(self):
        expected = "Basic " + base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
        return self.headers.get("Authorization") == expected

    def digest_ok(self):
        header = self.headers.get("Authorization", "")
        if not header.startswith("Digest "):
            return False
        fields = {}
        for part in header[7:].split(","):
            key, _, value = part.strip().partition("=")
            fields[key] = value.strip('"')
        md5 = lambda text: hashlib.md5(text.encode()).hexdigest()  # noqa: E731
        ha1 = md5("%s:%s:%s" % (USER, REALM, PASSWORD))
        ha2 = md5("GET:%s" % fields.get("uri", ""))
        if fields.get("qop") == "auth":
            expected = md5(":".join([ha1, fields.get("nonce", ""), fields.get("nc", ""), fields.get("cnonce", ""),
                                     "auth", ha2]))
        else:
            expected = md5("%s:%s:%s" % (ha1, fields.get("nonce", ""), ha2))
        return fields.get("username") == USER and fields.get("response") == expected

    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/mjpeg":
            self.send_response(200)
            self.send_header("Content-Type", "multipart/x-mixed-replace; boundary=" + BOUNDARY)
            self.send_header("Connection", "close")
            self.end_headers()
            for frame in self.stream_frames:
                self.wfile.write(("--%s\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n"
                                  % (BOUNDARY, len(frame))).encode() + frame + b"\r\n")
            self.close_connection = True
        elif path == "/live":
            self.send_response(200)
            self.send_header("Content-Type", "multipart/x-mixed-replace; boundary=" + BOUNDARY)
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                while True:
                    frame = self.stream_frames[0]
                    self.wfile.write(("--%s\r\nContent-Length: %d\r\n\r\n" % (BOUNDARY, len(frame))).encode()
                                     + frame + b"\r\n")
                    time.sleep(0.02)
            except OSError:
                pass
            self.close_connection = True
        elif path in ("/file/still.jpg", "/file/mjpeg"):
            # A picture a test made (a real JPEG, for a browser to show).
            with open(os.environ["FAKE_CAMERA_JPEG"], "rb") as f:
                picture = f.read()
            if path == "/file/still.jpg":
                self.image(picture)
                return
            self.send_response(200)
            self.send_header("Content-Type", "multipart/x-mixed-replace; boundary=" + BOUNDARY)
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                for _ in range(600):
                    self.wfile.write(("--%s\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n"
                                      % (BOUNDARY, len(picture))).encode() + picture + b"\r\n")
                    time.sleep(0.1)
            except OSError:
                pass
            self.close_connection = True
        elif path == "/basic/still.jpg":
            if self.basic_ok():
                self.image(self.still)
            else:
                self.refuse('Basic realm="%s"' % REALM)
        elif path == "/digest/still.jpg":
            if self.digest_ok():
                self.image(self.still)
            else:
                self.refuse('Digest realm="%s", qop="auth", nonce="%s", algorithm=MD5' % (REALM, NONCE))
        elif path == "/chunked":
            self.send_response(200)
            self.send_header("Content-Type", "image/jpeg")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            body = self.still
            for at in range(0, len(body), 7000):
                piece = body[at:at + 7000]
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def start(port=0):
    """A camera on 127.0.0.1 in a thread of this process; returns the server."""
    server = Server(("127.0.0.1", port), Camera)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


if __name__ == "__main__":
    server = Server(("127.0.0.1", int(sys.argv[1])), Camera)
    print("fake camera on port %d" % server.server_address[1], flush=True)
    server.serve_forever()
