"""Doors: a lock output coupled with door contacts on the digital inputs.

A lock that is on for less than release_ms is a glitch (the driver switches
an output off by pulsing the opposite level for 1 ms) and does not move the
door. All times are nominal: each step is scheduled from the nominal time of
the one before, so the walk does not drift with thread latency."""

import collections
import time

CLOSED, OPENING, OPEN, CLOSING = "closed", "opening", "open", "closing"
DEFAULTS = {"travel_ms": 300, "hold_ms": 1000, "release_ms": 20}


def parse_option(text):
    """N:lock=L[,opened=I][,closed=J][,travel_ms=T][,hold_ms=H][,release_ms=R]"""
    number, sep, rest = text.partition(":")
    if not sep or not number.isdigit() or int(number) < 1:
        raise ValueError("door %r: expected N:lock=L,..." % text)
    fields = {}
    for item in rest.split(","):
        key, sep, value = item.partition("=")
        key = key.strip()
        if not sep or not value.strip().isdigit():
            raise ValueError("door %r: bad field %r" % (text, item))
        if key not in ("lock", "opened", "closed") and key not in DEFAULTS:
            raise ValueError("door %r: unknown field %r" % (text, key))
        if key in fields:
            raise ValueError("door %r: field %r given twice" % (text, key))
        fields[key] = int(value)
    if "lock" not in fields:
        raise ValueError("door %r: lock=L is required" % text)
    if not 1 <= fields["lock"] <= 4:
        raise ValueError("door %r: lock output must be 1-4" % text)
    for key in ("opened", "closed"):
        if key in fields and not 1 <= fields[key] <= 4:
            raise ValueError("door %r: %s input must be 1-4" % (text, key))
    if "opened" in fields and fields.get("opened") == fields.get("closed"):
        raise ValueError("door %r: opened and closed must be different inputs" % text)
    for key in DEFAULTS:
        if key in fields and fields[key] > 600_000:
            raise ValueError("door %r: %s too large" % (text, key))
    return Door(int(number), fields["lock"], fields.get("opened"), fields.get("closed"),
                **{k: fields.get(k, v) for k, v in DEFAULTS.items()})


class Door:
    def __init__(self, number, lock, opened=None, closed=None, travel_ms=300, hold_ms=1000, release_ms=20):
        self.number = number
        self.lock = lock
        self.opened = opened
        self.closed = closed
        self.travel_ms = travel_ms
        self.hold_ms = hold_ms
        self.release_ms = release_ms
        self.board = None
        self.state = CLOSED
        self.forced = False
        self.changed_ns = time.monotonic_ns()
        self.step = None      # the next timed step of the walk
        self.confirm = None   # pending check that a lock-on is not a glitch
        self.lock_on_ns = 0
        self.lock_off_ns = 0
        self.walks = 0
        self.history = collections.deque(maxlen=16)

    # Everything below runs under the board lock.

    def attach(self, board):
        self.board = board
        if self.closed:
            board.set_input_locked(self.closed, True, send=False)
        if self.opened:
            board.set_input_locked(self.opened, False, send=False)

    def as_json(self):
        return {"state": self.state, "lock": self.lock, "opened": self.opened, "closed": self.closed,
                "travel_ms": self.travel_ms, "hold_ms": self.hold_ms, "release_ms": self.release_ms,
                "forced": self.forced, "changed_ns": self.changed_ns, "walks": self.walks,
                "history": [{"state": s, "time_ns": t} for s, t in self.history]}

    def _enter(self, state, at_ns):
        self.state = state
        self.changed_ns = at_ns
        self.history.append((state, at_ns))
        self.board.door_changed(self)

    def _schedule(self, when_ns, fn):
        if self.step:
            self.step.cancel()
        self.step = self.board.timers.at(when_ns, fn)

    def _lock_effectively_on(self):
        return self.board.output_state_locked(self.lock) and self.confirm is None

    def lock_changed(self, on, at_ns):
        if on:
            self.lock_on_ns = at_ns
            if self.confirm:
                self.confirm.cancel()
            self.confirm = self.board.timers.at(at_ns + self.release_ms * 1_000_000, self._lock_released)
            return
        self.lock_off_ns = at_ns
        if self.confirm:
            self.confirm.cancel()
            self.confirm = None
            return
        if self.state == OPEN and not self.forced:
            self._start_hold(at_ns)

    def _lock_released(self, timer):
        self.confirm = None
        if self.forced:
            return
        if self.state in (CLOSED, CLOSING):
            self._begin_opening(self.lock_on_ns)
        elif self.state == OPEN and self.step:
            self.step.cancel()
            self.step = None

    def _begin_opening(self, start_ns):
        self.walks += 1
        self._enter(OPENING, start_ns)
        self._schedule(start_ns + self.travel_ms * 1_000_000, self._arrive_open)

    def _arrive_open(self, timer):
        self.step = None
        self._enter(OPEN, timer.when_ns)
        if self.closed:
            self.board.set_input_locked(self.closed, False, only_change=True)
        if self.opened:
            self.board.set_input_locked(self.opened, True, only_change=True)
        if not self.forced and not self._lock_effectively_on():
            self._start_hold(max(self.lock_off_ns, timer.when_ns))

    def _start_hold(self, base_ns):
        self._schedule(base_ns + self.hold_ms * 1_000_000, self._begin_closing)

    def _begin_closing(self, timer):
        self._close_from(timer.when_ns)

    def _close_from(self, start_ns):
        self._enter(CLOSING, start_ns)
        if self.opened:
            self.board.set_input_locked(self.opened, False, only_change=True)
        self._schedule(start_ns + self.travel_ms * 1_000_000, self._arrive_closed)

    def _arrive_closed(self, timer):
        self.step = None
        self._enter(CLOSED, timer.when_ns)
        if self.closed:
            self.board.set_input_locked(self.closed, True, only_change=True)

    def force(self, opened):
        """Someone pushes the door open (it stays open until forced closed)
        or pulls it shut."""
        now = time.monotonic_ns()
        if opened:
            self.forced = True
            if self.state in (CLOSED, CLOSING):
                self._begin_opening(now)
            elif self.state == OPEN and self.step:
                self.step.cancel()
                self.step = None
        else:
            self.forced = False
            if self.state in (OPEN, OPENING):
                if self.step:
                    self.step.cancel()
                    self.step = None
                self._close_from(now)
