#!/usr/bin/python3
"""scripts/run-demo makes one module alone on this machine: the module
claims itself as an installer would, so it is in its own module list, and
as the only module of its site it is the one that runs the hourly purge.
Started again on the same state it keeps the one module it is."""

import json
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import orvo_test as ot  # noqa: E402

SCRIPT = os.path.join(ot.SOURCE_DIR, "scripts", "run-demo")
HOSTNAME = "0a1b2c3d.orvhw002.nimbra.local"
READY = "run-demo: the demo site is in place"


class RunDemo(unittest.TestCase):
    def setUp(self):
        self.work = ot.WorkDir()
        self.addCleanup(self.work.cleanup)
        self.http_port = ot.free_port()
        self.env = dict(os.environ, ORVO_BUILD_DIR=ot.BINARY_DIR, ORVO_DEMO_PORT=str(self.http_port),
                        ORVO_GROUPTALK_PORT=str(ot.free_port()), ORVO_GROUPTALK_MEMBER_PORT=str(ot.free_port()),
                        ORVO_DISTRIDB_PORT=str(ot.free_port()))

    def start(self):
        """run-demo until its site is in place; its output lines so far and
        from then on, as they come."""
        script = subprocess.Popen([SCRIPT, "--no-build", "--dir", self.work.path], env=self.env,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                  start_new_session=True)
        self.addCleanup(lambda: script.poll() is None and os.killpg(script.pid, signal.SIGKILL))
        lines = []
        deadline = time.monotonic() + 90
        for line in script.stdout:
            lines.append(ot.strip_colours(line.rstrip("\n")))
            if READY in line:
                break
            if time.monotonic() > deadline:
                break
        else:
            self.fail("run-demo ended before its site was in place:\n" + "\n".join(lines[-40:]))
        self.assertIn(READY, lines[-1], "\n".join(lines[-40:]))
        # The daemons log to the same pipe: keep it flowing.
        drain = threading.Thread(target=lambda: [lines.append(ot.strip_colours(x.rstrip("\n")))
                                                 for x in script.stdout], daemon=True)
        drain.start()
        return script, drain, lines

    def stop(self, script, drain):
        os.killpg(script.pid, signal.SIGINT)
        # Every daemon of the demo ends on the signal; a loaded machine may
        # take a while over it.
        self.assertEqual(script.wait(timeout=60), 130)
        drain.join(timeout=5)
        script.stdout.close()

    def curl(self, method, path, body=None):
        args = ["curl", "-s", "-X", method, "-w", "\n%{http_code}", "-b", self.work.file("jar"),
                "-c", self.work.file("jar")]
        if body is not None:
            args += ["-H", "Content-Type: application/json", "-d", json.dumps(body)]
        result = ot.run(args + ["http://127.0.0.1:%d%s" % (self.http_port, path)])
        text, _, status = result.stdout.rpartition("\n")
        return int(status), (json.loads(text) if text else None)

    def modules(self):
        with open(self.work.file("operator.txt")) as f:
            email, password = f.read().split()
        status, answer = self.curl("POST", "/apiv1/auth/login", {"username": email, "password": password})
        self.assertEqual(status, 200, answer)
        status, modules = self.curl("GET", "/apiv1/module/all")
        self.assertEqual(status, 200, modules)
        return modules

    def test_the_demo_module_is_its_own_site(self):
        script, drain, lines = self.start()
        modules = self.modules()
        self.assertEqual([(m["hostname"], m["moduleid"], m["online"]) for m in modules],
                         [(HOSTNAME, "0a1b2c3dorvhw002", True)])
        self.assertEqual(modules[0]["name"], "Demo module")
        # The purge's first pass, at start-up, found this module elected:
        # with the purge off it says so instead of passing silently.
        self.assertTrue(ot.wait_until(lambda: any("[USER] Autopurge is not enabled" in x for x in lines)),
                        "\n".join(lines[-60:]))
        self.stop(script, drain)

        # Again on the same state: the same single module, claimed once.
        script, drain, lines = self.start()
        self.assertEqual([m["hostname"] for m in self.modules()], [HOSTNAME])
        self.assertFalse([x for x in lines if "could not claim" in x])
        self.stop(script, drain)


if __name__ == "__main__":
    unittest.main(verbosity=2)
