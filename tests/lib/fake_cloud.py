"""tools/fake-cloud as a test fixture: started on a free port with a CA of its
own, scripted and read through its control routes."""

import json
import os
import subprocess

import orvo_test as ot

FAKE_CLOUD = os.path.join(ot.SOURCE_DIR, "tools", "fake-cloud", "fake-cloud")


class FakeCloud:
    def __init__(self, directory, host="127.0.0.1", cert_hosts=("localhost",), wrap=()):
        """wrap: a command prefix (e.g. ip netns exec NS) to start it under."""
        self.dir = directory
        os.makedirs(self.dir, exist_ok=True)
        port_file = os.path.join(self.dir, "port")
        args = list(wrap) + ["/usr/bin/python3", FAKE_CLOUD, "--pki-dir", os.path.join(self.dir, "pki"),
                             "--port-file", port_file, "--host", host]
        for name in cert_hosts:
            args += ["--cert-host", name]
        self.wrap = list(wrap)
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not ot.wait_until(lambda: os.path.exists(port_file) or self.proc.poll() is not None, timeout=30) \
                or self.proc.poll() is not None:
            raise AssertionError("fake-cloud did not start")
        with open(port_file) as f:
            self.port = int(f.read())
        self.host = host
        self.name = cert_hosts[0]
        self.ca = os.path.join(self.dir, "pki", "ca.pem")

    @property
    def address(self):
        """host:port as the device settings name the platform."""
        return "%s:%d" % (self.name, self.port)

    def url(self, path):
        return "https://%s%s" % (self.address, path)

    def control(self, method, path, value=None):
        args = self.wrap + ["curl", "-sS", "--max-time", "10", "--cacert", self.ca, "-X", method,
                            "--resolve", "%s:%d:%s" % (self.name, self.port, self.host),
                            self.url("/_fake/" + path)]
        if value is not None:
            args += ["-H", "Content-Type: application/json", "--data-binary", json.dumps(value)]
        result = ot.run(args, timeout=20)
        assert result.returncode == 0, result.stderr
        return json.loads(result.stdout) if result.stdout.strip() else None

    def script(self, rules):
        """Replaces the scripted rules."""
        self.control("POST", "rules", {"rules": rules, "replace": True})

    def requests(self, path=None):
        return [r for r in self.control("GET", "requests") if path is None or r["path"] == path]

    def forget(self):
        self.control("DELETE", "requests")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
