#!/usr/bin/python3
"""Publishes DBTALK messages as another module would, on a local broker.

    eventlog_peer.py PORT TOPIC PAYLOAD [TOPIC PAYLOAD ...]

Each payload is published with QoS 0 (the local broker acknowledges
nothing), in order; exits 0 once all are written out, 1 on any failure or
after 10 s.
"""

import sys
import threading

import paho.mqtt.client as mqtt


def main():
    port = int(sys.argv[1])
    pairs = list(zip(sys.argv[2::2], sys.argv[3::2]))
    connected = threading.Event()
    client = mqtt.Client(client_id="eventlog-peer-test", clean_session=True)
    client.on_connect = lambda c, u, f, rc: rc == 0 and connected.set()
    client.connect("127.0.0.1", port, keepalive=10)
    client.loop_start()
    try:
        if not connected.wait(10):
            print("no connection to the broker", file=sys.stderr)
            return 1
        for topic, payload in pairs:
            info = client.publish(topic, payload, qos=0)
            info.wait_for_publish(timeout=10)
            if not info.is_published():
                print("not published:", topic, file=sys.stderr)
                return 1
    finally:
        client.disconnect()
        client.loop_stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
