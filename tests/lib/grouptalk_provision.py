#!/usr/bin/python3
"""Provisions one module through the local broker of its group messaging
daemon: the module adds itself as the first member of a new group, with the
namespaces given (a random default key when none is).

    grouptalk_provision.py --port 2001 --hostname mod-a [--member-port 2002]
        [--address 127.0.0.1] [--namespace NAME=KEY ...] [--timeout 5]

Prints the broker's answer ({"result", "hostname"}). Exit status: 0 when the
result is true, 1 when it is false, 2 on bad usage or without an answer in
time. Importable: provision() returns the answer as a dict."""

import argparse
import json
import secrets
import sys
import time

import paho.mqtt.client as mqtt

ADD_TOPIC = "$SYS/member/add"


class ProvisionError(Exception):
    pass


def add_request(hostname, namespaces, member_port=2002, connection_method="LAN", resolve_mechanism="STATIC",
                address="127.0.0.1"):
    request = {
        "hostname": hostname,
        "port": member_port,
        "connection_method": connection_method,
        "resolve_mechanism": resolve_mechanism,
        "namespaces": [{"name": name, "key": key} for name, key in namespaces],
    }
    if resolve_mechanism == "STATIC":
        request["address"] = address
    return request


def request_answer(port, request, host="127.0.0.1", timeout=5.0):
    """Publishes an add request and waits for the answer on the same topic."""
    answers = []
    state = {"subscribed": False, "error": None}
    client = mqtt.Client(client_id="", clean_session=True, protocol=mqtt.MQTTv311)

    def on_connect(c, userdata, flags, rc):
        if rc != 0:
            state["error"] = "connection refused (%d)" % rc
            return
        c.subscribe(ADD_TOPIC, qos=0)

    def on_subscribe(c, userdata, mid, granted_qos):
        # The answer goes to the subscribers of the topic: subscribe first.
        state["subscribed"] = True
        c.publish(ADD_TOPIC, json.dumps(request), qos=0)

    def on_message(c, userdata, message):
        try:
            answers.append(json.loads(message.payload.decode("utf-8")))
        except ValueError:
            state["error"] = "unreadable answer %r" % message.payload

    client.on_connect = on_connect
    client.on_subscribe = on_subscribe
    client.on_message = on_message
    deadline = time.monotonic() + timeout
    try:
        client.connect(host, port, keepalive=30)
        while not answers and state["error"] is None and time.monotonic() < deadline:
            client.loop(timeout=0.05)
    except OSError as error:
        raise ProvisionError("cannot reach the broker at %s:%d: %s" % (host, port, error))
    finally:
        try:
            client.disconnect()
        except Exception:
            pass
    if state["error"] is not None:
        raise ProvisionError(state["error"])
    if not answers:
        raise ProvisionError("no answer on %s within %ss" % (ADD_TOPIC, timeout))
    return answers[0]


def provision(port, hostname, namespaces=None, host="127.0.0.1", timeout=5.0, **member):
    """Adds the module `hostname` as the first member of its own group."""
    if not namespaces:
        namespaces = [("****", secrets.token_hex(32))]
    return request_answer(port, add_request(hostname, namespaces, **member), host=host, timeout=timeout)


def parse_namespace(text):
    name, sep, key = text.partition("=")
    if not sep or len(name.encode("utf-8")) != 4 or not key:
        raise argparse.ArgumentTypeError("expected NAME=KEY with a 4-character name, not %r" % text)
    return name, key


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=2001, help="client port of the daemon")
    parser.add_argument("--hostname", required=True, help="host name of the module being provisioned")
    parser.add_argument("--member-port", type=int, default=2002)
    parser.add_argument("--address", default="127.0.0.1", help="static address of the module")
    parser.add_argument("--namespace", action="append", type=parse_namespace, default=[], metavar="NAME=KEY")
    parser.add_argument("--timeout", type=float, default=5.0)
    args = parser.parse_args(argv)
    try:
        answer = provision(args.port, args.hostname, args.namespace, host=args.host, timeout=args.timeout,
                           member_port=args.member_port, address=args.address)
    except ProvisionError as error:
        print("grouptalk_provision: %s" % error, file=sys.stderr)
        return 2
    print(json.dumps(answer))
    return 0 if answer.get("result") is True else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
