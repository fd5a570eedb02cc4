"""The HTTPS server: answers by the rules, records every request of the
device API, and serves the control routes under /_fake/."""

import base64
import email.parser
import email.policy
import http.server
import json
import socketserver
import ssl
import threading
import time
import urllib.parse

from . import rules as rules_module

MAX_BODY = 16 * 1024 * 1024
CONTROL = "/_fake/"


def _text(data):
    return data.decode("utf-8", errors="replace")


def _parse_multipart(content_type, body):
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + body)
    if not message.is_multipart():
        return None
    parts = []
    for part in message.iter_parts():
        data = part.get_payload(decode=True) or b""
        parts.append({
            "name": part.get_param("name", header="content-disposition"),
            "filename": part.get_filename(),
            "content_type": part.get_content_type(),
            "body": _text(data),
            "body_b64": base64.b64encode(data).decode("ascii"),
        })
    return parts


class Recorder:
    """Every device API request in arrival order, in memory and, when a path
    is given, as one JSON line each (written before the answer, so that a
    request the client gave up on is there too)."""

    def __init__(self, path):
        self._lock = threading.Lock()
        self._records = []
        self._file = open(path, "a", encoding="utf-8") if path else None
        self._sequence = 0

    def add(self, record):
        with self._lock:
            self._sequence += 1
            record["seq"] = self._sequence
            self._records.append(record)
            if self._file:
                self._file.write(json.dumps(record, sort_keys=True) + "\n")
                self._file.flush()

    def all(self):
        with self._lock:
            return list(self._records)

    def clear(self):
        with self._lock:
            self._records = []


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-cloud/1.0"

    def log_message(self, format, *args):  # pylint: disable=redefined-builtin
        if self.server.verbose:
            super().log_message(format, *args)

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = bytearray()
            while True:
                size = int(self.rfile.readline(64).split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline(64)
                    return bytes(body)
                if len(body) + size > MAX_BODY:
                    raise ValueError("body too large")
                body += self.rfile.read(size)
                self.rfile.readline(64)
        length = int(self.headers.get("Content-Length", "0"))
        if length > MAX_BODY:
            raise ValueError("body too large")
        return self.rfile.read(length)

    def _send(self, status, body=b"", content_type="application/json", headers=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _send_json(self, status, value):
        self._send(status, json.dumps(value).encode("utf-8"))

    def _handle(self):
        try:
            body = self._read_body()
        except ValueError as error:
            self._send_json(400, {"error": str(error)})
            return
        url = urllib.parse.urlsplit(self.path)
        if url.path.startswith(CONTROL):
            self._control(url.path[len(CONTROL):], body)
            return
        record = {
            "time": time.time(),
            "method": self.command,
            "path": url.path,
            "query": url.query,
            "headers": {name.lower(): value for name, value in self.headers.items()},
            "body": _text(body),
            "body_b64": base64.b64encode(body).decode("ascii"),
            "tls_version": self.connection.version(),
            "sni": getattr(self.connection, "fake_cloud_sni", None),
        }
        body_json = None
        content_type = self.headers.get("Content-Type", "")
        if content_type.startswith("multipart/"):
            record["parts"] = _parse_multipart(content_type, body)
        else:
            try:
                body_json = json.loads(body) if body else None
                record["json"] = body_json
            except ValueError:
                pass
        rule = self.server.rules.answer(self.command, url.path, body_json)
        record["status"] = rule.get("status", 200) if rule else 404
        self.server.recorder.add(record)
        if rule is None:
            self._send_json(404, {"error": "no such route"})
            return
        if rule.get("delay_ms"):
            time.sleep(rule["delay_ms"] / 1000.0)
        if rule.get("close"):
            self.close_connection = True
            self.connection.shutdown_and_close = True
            return
        if "json" in rule:
            payload, kind = json.dumps(rule["json"]).encode("utf-8"), "application/json"
        elif "body_file" in rule:
            with open(rule["body_file"], "rb") as served:
                payload, kind = served.read(), "application/octet-stream"
        else:
            payload, kind = rule.get("body", "").encode("utf-8"), "text/plain"
        self._send(record["status"], payload, kind, rule.get("headers"))

    def _control(self, what, body):
        try:
            if what == "requests" and self.command == "GET":
                self._send_json(200, self.server.recorder.all())
            elif what == "requests" and self.command == "DELETE":
                self.server.recorder.clear()
                self._send_json(200, {})
            elif what == "rules" and self.command == "GET":
                self._send_json(200, self.server.rules.scripted())
            elif what == "rules" and self.command == "POST":
                request = json.loads(body)
                self.server.rules.add(request.get("rules", []), bool(request.get("replace")))
                self._send_json(200, {})
            elif what == "rules" and self.command == "DELETE":
                self.server.rules.clear()
                self._send_json(200, {})
            else:
                self._send_json(404, {"error": "no such control route"})
        except (ValueError, AttributeError) as error:
            self._send_json(400, {"error": str(error)})

    def do_GET(self):  # pylint: disable=invalid-name
        self._handle()

    do_POST = do_PUT = do_DELETE = do_HEAD = do_GET


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, context, rules, recorder, verbose=False):
        super().__init__(address, Handler)
        self.context = context
        self.rules = rules
        self.recorder = recorder
        self.verbose = verbose

    def get_request(self):
        raw, address = self.socket.accept()
        # The handshake runs on the request's own thread: a client that
        # never finishes it must not stall the others.
        return self.context.wrap_socket(raw, server_side=True, do_handshake_on_connect=False), address

    def handle_error(self, request, client_address):
        if self.verbose:
            super().handle_error(request, client_address)

    def shutdown_request(self, request):
        # An abrupt close (rule "close") answers nothing at all.
        if getattr(request, "shutdown_and_close", False):
            request.close()
            return
        super().shutdown_request(request)


def make_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)

    def remember_name(sock, name, _context):
        sock.fake_cloud_sni = name

    context.sni_callback = remember_name
    return context


def serve(host, port, cert, key, record_path=None, script=None, verbose=False, ready=None):
    rules = rules_module.Rules()
    if script:
        rules.add(script)
    server = Server((host, port), make_context(cert, key), rules, Recorder(record_path), verbose)
    if ready:
        ready(server.server_address[1])
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
