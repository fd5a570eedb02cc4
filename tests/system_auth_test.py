#!/usr/bin/python3
"""The operator's side of a whole module on loopback: which update routes
pass the guard without a token, and the login through the cloud account
service (tools/fake-cloud over TLS) while the board reports its cloud link
up, with the local users as the fallback."""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import orvo_test as ot  # noqa: E402
import controller_fixture as cf  # noqa: E402
from fake_cloud import FakeCloud  # noqa: E402



class UpdateRoutesNeedAToken(unittest.TestCase):
    """Loading or discarding an update package is an operator's action, on a
    new module too; the state alone is open, because an install restarts the
    daemon and takes the console's token with it."""

    def setUp(self):
        self.work = ot.WorkDir()
        self.addCleanup(self.work.cleanup)
        self.c = cf.started_controller(self, self.work)
        # A verified package is loaded (start-up settles the file, so after
        # it): an unguarded DELETE would drop it.
        self.work.write_json("ota-state.json", {"target_version": 7, "state": 1})

    def state(self):
        with open(self.work.file("ota-state.json")) as f:
            return json.load(f)

    def refused_without_token(self):
        package = self.work.file("junk.tar")
        with open(package, "wb") as f:
            f.write(b"not a package")
        for method, path, extra in (("POST", "/apiv1/system/ota", ["--data-binary", "@" + package]),
                                    ("DELETE", "/apiv1/system/ota", []),
                                    ("POST", "/apiv1/system/ota_install", ["-d", '{"ota_version":7}'])):
            result = ot.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", method] + extra +
                            ["http://127.0.0.1:%d%s" % (self.c.port, path)])
            self.assertEqual(result.stdout, "401", "%s %s" % (method, path))
        self.assertEqual(self.state(), {"target_version": 7, "state": 1})

    def test_without_a_token_only_the_state_is_answered(self):
        # Before the first user: the set-up wizard needs none of them.
        self.refused_without_token()
        self.assertEqual(self.c.curl("GET", "/apiv1/system/ota", cookie=False),
                         (200, {"ota_state": 1, "loaded_version": 7}))
        self.c.login()
        self.refused_without_token()
        self.assertEqual(self.c.curl("GET", "/apiv1/system/ota", cookie=False)[0], 200)

        # With the token the operator's actions go through.
        self.assertEqual(self.c.curl("POST", "/apiv1/system/ota_install", {"ota_version": 8})[1]["err"], 100)
        self.assertEqual(self.c.curl("DELETE", "/apiv1/system/ota"), (200, {"ota_state": 0, "loaded_version": 0}))
        self.assertEqual(self.state(), {"target_version": 0, "state": 0})
        status, answer = self.c.curl("POST", "/apiv1/system/ota", raw="not a package")
        self.assertNotEqual(status, 401)
        self.assertEqual(answer["err"], 80, answer)


class CloudLogin(unittest.TestCase):
    CLOUD_USER = "cloud@example.com"
    CLOUD_PASSWORD = "sky-high pass"
    NEW_PASSWORD = "renewed in the cloud"

    def setUp(self):
        self.work = ot.WorkDir()
        self.addCleanup(self.work.cleanup)
        self.cloud = FakeCloud(self.work.file("cloud"))
        self.addCleanup(self.cloud.stop)
        self.c = cf.started_controller(self, self.work, config={
            "cloud_platform_host": "localhost:%d" % self.cloud.port, "cloud_platform_ca_file": self.cloud.ca})
        # The board's cloud link: the connector's state file says "connected"
        # and an ssh client runs (the stand-in for killall says so).
        with open(os.path.join(self.c.board_bin, "killall"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(self.c.board_bin, "killall"), 0o700)
        os.makedirs(os.path.join(self.c.board.root, "var", "run"), exist_ok=True)
        # The operator exists before the link comes up.
        self.c.login()
        self.operator = self.c.cookie
        self.set_link(True)

    def logins(self):
        return [r["json"] for r in self.cloud.requests("/devapi/login")]

    def set_link(self, up):
        with open(os.path.join(self.c.board.root, "var", "run", "kvr-connector.ipc"), "w") as f:
            f.write("5\n" if up else "2\n")

    def login(self, name, password):
        return self.c.curl("POST", "/apiv1/auth/login", {"username": name, "password": password}, cookie=False)

    def users(self):
        self.c.cookie = self.operator
        return {u["email"]: u for u in self.c.ok("GET", "/apiv1/user/all")}

    def test_an_account_the_cloud_accepts_is_kept_as_a_local_user(self):
        self.assertEqual(self.login(self.CLOUD_USER, self.CLOUD_PASSWORD), (200, {"role": 100}))
        token = self.c.jar_token()
        self.c.cookie = token
        self.assertEqual(self.c.curl("GET", "/apiv1/user/all")[0], 200, "the cloud login's token works")
        sent = self.logins()
        self.assertEqual([(s["email"], s["password"]) for s in sent], [(self.CLOUD_USER, self.CLOUD_PASSWORD)])
        self.assertEqual(sent[0]["dev_id"].lower(), cf.DEVICE_ID)
        user = self.users()[self.CLOUD_USER]
        self.assertEqual((user["firstname"], user["lastname"], user["company"]), (self.CLOUD_USER, "", ""))
        self.assertNotIn("passwd", user)

        # A second login changes nothing locally.
        self.assertEqual(self.login(self.CLOUD_USER, self.CLOUD_PASSWORD)[0], 200)
        self.assertEqual(list(self.users()).count(self.CLOUD_USER), 1)

        # Without the link the local copy lets the same account in, and only
        # with that password; the cloud is not asked.
        self.set_link(False)
        self.cloud.control("DELETE", "requests")
        self.assertEqual(self.login(self.CLOUD_USER, self.CLOUD_PASSWORD), (200, {"role": 100}))
        self.assertEqual(self.login(self.CLOUD_USER, "guess")[0], 401)
        self.assertEqual(self.login("only-in-cloud@example.com", "whatever")[0], 401)
        self.assertEqual(self.logins(), [])

    def test_a_new_cloud_password_replaces_the_local_one(self):
        operator = cf.OPERATOR["email"]
        self.assertEqual(self.login(operator, self.NEW_PASSWORD)[0], 200)
        self.set_link(False)
        self.assertEqual(self.login(operator, self.NEW_PASSWORD)[0], 200)
        self.assertEqual(self.login(operator, cf.OPERATOR["password"])[0], 401)
        user = self.users()[operator]
        self.assertEqual((user["firstname"], user["lastname"]), ("Ada", "Admin"), "only the password changes")

    def test_a_refusing_or_unreachable_cloud_leaves_the_local_rules(self):
        operator, password = cf.OPERATOR["email"], cf.OPERATOR["password"]
        # The platform refuses, answers garbage or hangs up: local rules.
        for rule in ({"path": "/devapi/login", "status": 401}, {"path": "/devapi/login", "status": 500},
                     {"path": "/devapi/login", "close": True}):
            with self.subTest(rule=rule):
                self.cloud.script([rule])
                self.cloud.control("DELETE", "requests")
                self.assertEqual(self.login(operator, password), (200, {"role": 100}))
                self.assertEqual(self.login(operator, "wrong")[0], 401)
                self.assertEqual(self.login(self.CLOUD_USER, self.CLOUD_PASSWORD)[0], 401)
                self.assertEqual(len(self.logins()), 3, "the cloud is asked first every time")
        self.assertNotIn(self.CLOUD_USER, self.users())
        # Refused with a password the local user does not have: the stored
        # hash stays.
        self.cloud.script([{"path": "/devapi/login", "status": 403}])
        self.assertEqual(self.login(operator, self.NEW_PASSWORD)[0], 401)

        self.cloud.stop()
        started = time.monotonic()
        self.assertEqual(self.login(operator, password), (200, {"role": 100}))
        self.assertEqual(self.login(self.CLOUD_USER, self.CLOUD_PASSWORD)[0], 401)
        self.assertLess(time.monotonic() - started, 9, "a refused connection does not wait for the time-out")
        self.set_link(False)
        self.assertEqual(self.login(operator, password)[0], 200)

    def tearDown(self):
        # No password reaches the daemon's log, whatever the cloud said.
        output = "\n".join(self.c.daemon.output)
        for secret in (self.CLOUD_PASSWORD, self.NEW_PASSWORD, cf.OPERATOR["password"]):
            self.assertNotIn(secret, output)
        self.assertIn("Successfully authenticated user", output)


if __name__ == "__main__":
    unittest.main()
