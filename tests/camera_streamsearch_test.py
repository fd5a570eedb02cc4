#!/usr/bin/python3
"""The camera stream lookup over real sockets, from this machine and from
another address: with a valid token it answers from anywhere, without one
only this machine (the camera proxy), and the stream's password never goes
to another host.

"This machine" is every loopback address (127.0.0.0/8, ::1). The other
address is one the test gives its own network namespace, so the caller
really comes from outside loopback; the namespace ends with the test's
process. Without the right to make one, a non-loopback address of this
machine's own interfaces stands in; with neither the test is skipped."""

import ctypes
import json
import os
import subprocess
import sys
import unittest

CLONE_NEWNET = 0x40000000
NAMESPACE_ADDRESS = "10.77.99.1"


def other_address():
    """A source address outside loopback that connections to this machine
    can use, or None."""
    libc = ctypes.CDLL(None, use_errno=True)
    # Before any thread starts: the whole process, and every daemon it
    # starts, moves to the namespace.
    if libc.unshare(CLONE_NEWNET) == 0:
        for args in (["ip", "link", "set", "lo", "up"],
                     ["ip", "addr", "add", NAMESPACE_ADDRESS + "/32", "dev", "lo"]):
            subprocess.run(args, check=True, timeout=10)
        return NAMESPACE_ADDRESS
    result = subprocess.run(["ip", "-j", "-4", "addr", "show"], capture_output=True, text=True, timeout=10)
    for link in json.loads(result.stdout or "[]"):
        for address in link.get("addr_info", []):
            if not address.get("local", "127.").startswith("127."):
                return address["local"]
    return None


OTHER = other_address()

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import orvo_test as ot  # noqa: E402
import controller_fixture as cf  # noqa: E402

CAMERA = {"name": "Gate camera", "display_on_control_page": True, "passage": "0", "zone": "0",
          "video": {"alias": "gate", "url": "rtsp://cam.local/gate", "auth": 2, "username": "viewer",
                    "password": "gate-secret"},
          "still": {"alias": "gate-still", "url": "http://cam.local/still.jpg", "auth": 1, "username": "viewer",
                    "password": "still-secret"}}


class StreamSearch(unittest.TestCase):
    def setUp(self):
        self.c = cf.started_controller(self, log_level="INFO")
        self.token = self.c.login()
        self.c.ok("POST", "/apiv1/camera/create", CAMERA)

    def search(self, source, token, alias="gate"):
        """POST camera/streamsearch from the source address, to this
        machine's loopback or (from elsewhere) to the address itself."""
        host = "127.0.0.1" if source.startswith("127.") else source
        args = ["curl", "-s", "--interface", source, "-w", "\n%{http_code}", "-H", "Content-Type: application/json",
                "-d", json.dumps({"alias": alias})]
        if token is not None:
            args += ["-b", "acs_token=" + token]
        result = ot.run(args + ["http://%s:%d/apiv1/camera/streamsearch" % (host, self.c.port)])
        self.assertEqual(result.returncode, 0, result.stderr)
        text, _, status = result.stdout.rpartition("\n")
        return int(status), text

    def test_token_answers_from_anywhere_password_only_to_this_machine(self):
        stream = {k: v for k, v in CAMERA["video"].items() if k != "password"}
        bad_token = "A" * 64
        cases = [
            # source, token, status, answer (None: refused)
            ("127.0.0.1", None, 200, dict(stream, password="gate-secret")),
            ("127.0.0.1", self.token, 200, dict(stream, password="gate-secret")),
            # Every loopback address is this machine.
            ("127.0.0.2", None, 200, dict(stream, password="gate-secret")),
            (OTHER, self.token, 200, stream),
            (OTHER, None, 401, None),
            (OTHER, bad_token, 401, None),
        ]
        for source, token, status, answer in cases:
            with self.subTest(source=source, token=token and token[:6]):
                got_status, text = self.search(source, token)
                self.assertEqual(got_status, status, text)
                if answer is None:
                    # Refused by the route guard, as every route without a token.
                    self.assertNotIn("rtsp:", text)
                else:
                    self.assertEqual(json.loads(text), answer)
                if source == OTHER:
                    self.assertNotIn("secret", text)
        # The still stream from elsewhere, with a token, also without its password.
        status, text = self.search(OTHER, self.token, alias="gate-still")
        self.assertEqual(status, 200, text)
        self.assertEqual(json.loads(text)["url"], "http://cam.local/still.jpg")
        self.assertNotIn("secret", text)


if __name__ == "__main__":
    if OTHER is None:
        print("no address outside loopback to call from: skipped")
        sys.exit(77)  # ctest's skip status for this test
    unittest.main(verbosity=2)
