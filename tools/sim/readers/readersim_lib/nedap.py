"""The long-range badge reader: ASCII messages ending in CR LF, on a serial
line or on TCP port 10001.

From the reader: "4001" badge reads (8 characters of header, 3 reserved
hexadecimal characters, the EPC length in bytes as one hexadecimal digit,
the EPC as hexadecimal text, optionally a TAG length digit and the TAG),
"4201" answers to LED commands, "S..." at power-up, "DONE". To the reader:
"0201" and the LED state byte as two hexadecimal digits."""

import re
import socket
import threading
import time

from .line import PtyEnd
from .recorder import Recorder

PORT = 10001
LED_COMMAND = re.compile(rb"0201([0-9A-F]{2})\r\n")


def badge_message(epc, tag=None):
    if len(epc) % 2 or len(epc) > 30 or (tag is not None and (len(tag) % 2 or len(tag) > 30)):
        raise ValueError("EPC and TAG are whole bytes, at most 15")
    text = "4001" + "0" + "01" + "0" + "0000" + "000" + "%X" % (len(epc) // 2) + epc
    if tag is not None:
        text += "%X" % (len(tag) // 2) + tag
    return (text + "\r\n").encode()


def wiegand_epc(facility, card):
    """An EPC that carries a 26-bit Wiegand number: marker 4E2019 at offset
    4, then the number (facility from bit 19, card in bits 3 to 18) as seven
    hexadecimal digits."""
    return "3000" + "4E2019" + "%07X" % ((facility << 19) | (card << 3)) + "0000000"


def power_up_message(kind="T", version="2.4"):
    return ("S" + "NEDAPSIM-00000001" + kind + "-reader v" + version + "\r\n").encode()


class NedapReader:
    """serial: a link path for the line's device end; else listen on
    (host, 10001)."""

    def __init__(self, link=None, host=None, answer_leds=True, piece=0):
        self.leds = Recorder()  # LED state bytes from the controller
        self.buffer = b""
        self.answer_leds = answer_leds
        self.piece = piece  # >0: messages go out in pieces of this size
        self.lock = threading.Lock()
        # One message at a time on the line: an LED answer never lands in
        # the middle of a badge read that goes out in pieces.
        self.send_lock = threading.Lock()
        self.line = None
        self.listener = None
        self.peer = None
        self.connected = threading.Event()
        self.stopping = False
        if link:
            self.line = PtyEnd(link, self._received)
            self.line.publish()
        else:
            self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.listener.bind((host, PORT))
            self.listener.listen(2)
            self.listener.settimeout(0.3)
            self.thread = threading.Thread(target=self._serve, daemon=True)
            self.thread.start()

    def _serve(self):
        while not self.stopping:
            try:
                peer, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                if self.peer:
                    self.peer.close()
                self.peer = peer
            self.connected.set()
            peer.settimeout(0.3)
            while not self.stopping:
                try:
                    data = peer.recv(4096)
                except socket.timeout:
                    continue
                except OSError:
                    break
                if not data:
                    break
                self._received(data)
            self.connected.clear()

    def _received(self, data):
        self.buffer += data
        while True:
            match = LED_COMMAND.search(self.buffer)
            if not match:
                self.buffer = self.buffer[-16:]
                return
            self.buffer = self.buffer[match.end():]
            state = int(match.group(1), 16)
            self.leds.add(state)
            if self.answer_leds:
                self.send(b"4201" + b"%02X" % state + b"0" * 14 + b"\r\n")

    def send(self, data):
        with self.send_lock:
            self._send(data)

    def _send(self, data):
        step = self.piece or len(data)
        for at in range(0, len(data), step):
            chunk = data[at:at + step]
            if self.line:
                self.line.write(chunk)
            else:
                with self.lock:
                    peer = self.peer
                if peer is None:
                    raise AssertionError("no controller connected")
                peer.sendall(chunk)
            if self.piece:
                time.sleep(0.01)

    def badge(self, epc, tag=None):
        self.send(badge_message(epc, tag))

    def power_up(self, kind="T", version="2.4"):
        self.send(power_up_message(kind, version))

    def done(self):
        self.send(b"DONE\r\n")

    def close(self):
        self.stopping = True
        if self.line:
            self.line.close()
        if self.listener:
            self.listener.close()
            self.thread.join(timeout=2)
        with self.lock:
            if self.peer:
                self.peer.close()
