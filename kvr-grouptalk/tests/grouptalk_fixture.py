"""A kvr-grouptalk of the test's own: generated configuration with free
loopback ports, files in a temporary directory, the mosquitto clients as
peers and a raw MQTT connection for what those clients cannot send."""

import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import time

SOURCE_DIR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "lib"))
import orvo_test as ot  # noqa: E402
import grouptalk_provision  # noqa: E402

DAEMON = ot.binary("kvr-grouptalk")
NB_IDENTITY = ot.binary("nb-identity")
DEADLINE = 5  # seconds for any single wait on the daemon or a client


def free_port():
    """A TCP port free on both 127.0.0.1 and ::1 at the time of asking."""
    for _ in range(100):
        port = ot.free_port()
        try:
            with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as v6:
                v6.bind(("::1", port))
        except OSError:
            continue
        return port
    raise AssertionError("no free loopback port")


def base_config(work, hostname="mod-a", serial="QVX0000001"):
    config = {
        "loglevel": "DEBUG",
        "logfile": "stdout",
        "member-port": free_port(),
        "member-server-cert": work.file("member.crt"),
        "member-server-key": work.file("member.key"),
        "client-port": free_port(),
        "member-db": work.file("members.json"),
        "namespace-db": work.file("namespaces.json"),
        "member-ping-timeout": 6000,
        "broker-address": "127.0.0.1",
        "broker-port": free_port(),
    }
    if hostname is not None:
        config.update({"localname-source": "CONFIG", "localname-value": hostname})
    if serial is not None:
        config.update({"localserialno-source": "CONFIG", "localserialno-value": serial})
    return config


class Grouptalk:
    """One running daemon."""

    def __init__(self, work, config=None, env=None, **identity):
        self.work = work
        self.config = config if config is not None else base_config(work, **identity)
        self.port = self.config["client-port"]
        self.path = work.write_json("grouptalk.json", self.config)
        self.daemon = ot.Daemon([DAEMON, self.path], env=env)
        self.daemon.wait_for_line(r"Started listening on port %d$" % self.port, timeout=DEADLINE)
        self._marks = {}

    def stop(self, sig=signal.SIGINT):
        """Ends the daemon; its exit status. Sanitizer reports fail the test."""
        if self.daemon.proc.returncode is not None:
            return self.daemon.proc.returncode
        status = self.daemon.stop(sig)
        reports = [line for line in self.daemon.rest_of_output()
                   if "Sanitizer" in line or "runtime error:" in line]
        if reports:
            raise AssertionError("kvr-grouptalk reported: %r" % reports)
        return status

    def finish(self):
        """For cleanups: the daemon must end cleanly."""
        status = self.stop()
        assert status == 0, "kvr-grouptalk exited with %r" % status

    def lines(self):
        with self.daemon._cond:
            return [ot.strip_colours(line) for line in self.daemon.output]

    def count(self, pattern):
        regex = re.compile(pattern)
        return sum(1 for line in self.lines() if regex.search(line))

    def wait_for_count(self, pattern, count, timeout=DEADLINE):
        if not ot.wait_until(lambda: self.count(pattern) >= count, timeout=timeout):
            raise AssertionError("fewer than %d lines matching %r: %r" % (count, pattern, self.lines()))

    def wait_for(self, pattern, timeout=DEADLINE):
        return self.daemon.wait_for_line(pattern, timeout=timeout)

    # Peers: the mosquitto clients, MQTT 3.1.1, QoS 0.
    def subscriber(self, *topics, count=1, verbose=False):
        """A mosquitto_sub that has subscribed when this returns."""
        before = {topic: self.count(subscribed(topic)) for topic in topics}
        args = ["mosquitto_sub", "-V", "mqttv311", "-h", "127.0.0.1", "-p", str(self.port), "-q", "0",
                "-C", str(count), "-W", str(DEADLINE)]
        if verbose:
            args.append("-v")
        for topic in topics:
            args += ["-t", topic]
        process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for topic in set(topics):
            self.wait_for_count(subscribed(topic), before[topic] + topics.count(topic))
        return process

    def publish(self, topic, payload):
        ot.run(["mosquitto_pub", "-V", "mqttv311", "-h", "127.0.0.1", "-p", str(self.port), "-q", "0",
                "-t", topic, "-m", payload], timeout=DEADLINE).check_returncode()

    def request(self, topic, payload="{}"):
        """A request on a system topic and its answer, through mosquitto_rr."""
        result = ot.run(["mosquitto_rr", "-V", "mqttv311", "-h", "127.0.0.1", "-p", str(self.port), "-q", "0",
                         "-t", topic, "-e", topic, "-m", payload, "-W", str(DEADLINE)], timeout=DEADLINE + 2)
        result.check_returncode()
        return json.loads(result.stdout)

    def provision(self, hostname="mod-a", key="group key"):
        answer = grouptalk_provision.provision(self.port, hostname, [("****", key)], timeout=DEADLINE,
                                               member_port=self.config["member-port"])
        assert answer == {"result": True, "hostname": hostname}, answer
        return answer


def subscribed(topic):
    return r"Added '%s' to the subscription list$" % re.escape(topic)


def received(process):
    """Lines a mosquitto_sub printed before it ended."""
    out, err = process.communicate(timeout=DEADLINE + 2)
    assert process.returncode in (0, 27), (process.returncode, err)  # 27: its -W time-out
    return out.splitlines()


def identity_image(work, device_id="00A1B2C3", type_id="ORVHW002", serial="QVX7654321"):
    """Environment that makes the daemon read this identity from an image."""
    pem = work.file("firmware.pem")
    with open(pem, "w") as out:
        out.write("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n")
    image = work.file("mtd2.img")
    ot.run([NB_IDENTITY, "factory", "--out", image, "--type-id", type_id, "--device-id", device_id,
            "--device-key", "key", "--firmware-key-file", pem, "--mac", "02:00:00:00:00:01",
            "--serial", serial]).check_returncode()
    env = dict(os.environ)
    env["NB_MTD2_PATH"] = image
    env["NB_MTD1_PATH"] = work.file("mtd1.img")
    return env


# Raw MQTT, for what well-behaved clients never send.
def remaining_length(length):
    out = bytearray()
    while True:
        digit = length & 0x7F
        length >>= 7
        out.append(digit | (0x80 if length else 0))
        if not length:
            return bytes(out)


def string(text):
    data = text.encode() if isinstance(text, str) else text
    return struct.pack(">H", len(data)) + data


def packet(control, body=b""):
    return bytes([control]) + remaining_length(len(body)) + body


def connect_packet(level=4, client_id="raw", name=None):
    if name is None:
        name = "MQIsdp" if level == 3 else "MQTT"
    return packet(0x10, string(name) + bytes([level, 0x02]) + struct.pack(">H", 60) + string(client_id))


def subscribe_packet(packet_id, *topics):
    return packet(0x82, struct.pack(">H", packet_id) + b"".join(string(t) + b"\x00" for t in topics))


def unsubscribe_packet(packet_id, *topics):
    return packet(0xA2, struct.pack(">H", packet_id) + b"".join(string(t) for t in topics))


def publish_packet(topic, payload, qos=0, packet_id=1):
    body = string(topic) + (struct.pack(">H", packet_id) if qos else b"") + payload
    return packet(0x30 | (qos << 1), body)


PINGREQ = b"\xc0\x00"
PINGRESP = b"\xd0\x00"
CONNACK = b"\x20\x02\x00\x00"


class ByteStream:
    """A TCP connection read into a buffer of whole packets."""

    def __init__(self, sock, who="the daemon"):
        self.sock = sock
        self.who = who
        self.buffer = b""

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self, deadline):
        self.sock.settimeout(max(0.01, deadline - time.monotonic()))
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed by %s" % self.who)
        self.buffer += chunk

    def closed_by_peer(self, timeout=DEADLINE):
        """Whether the other end closes the connection (everything it still
        sends is read and dropped)."""
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                self._fill(deadline)
        except (ConnectionError, ConnectionResetError):
            return True
        except socket.timeout:
            return False
        return False


class RawClient(ByteStream):
    def __init__(self, port, family=socket.AF_INET):
        address = "127.0.0.1" if family == socket.AF_INET else "::1"
        super().__init__(socket.create_connection((address, port), timeout=DEADLINE), "the broker")
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def send_bytewise(self, data):
        for i in range(len(data)):
            self.sock.sendall(data[i:i + 1])
            time.sleep(0.001)

    def read_packet(self, timeout=DEADLINE):
        """The bytes of the next whole packet."""
        deadline = time.monotonic() + timeout
        while True:
            if len(self.buffer) >= 2:
                length, used, shift = 0, 1, 0
                while used < len(self.buffer):
                    digit = self.buffer[used]
                    length |= (digit & 0x7F) << shift
                    shift += 7
                    used += 1
                    if not digit & 0x80:
                        if len(self.buffer) >= used + length:
                            whole, self.buffer = self.buffer[:used + length], self.buffer[used + length:]
                            return whole
                        break
            self._fill(deadline)

    def connect(self, level=4):
        self.send(connect_packet(level))
        assert self.read_packet() == CONNACK
