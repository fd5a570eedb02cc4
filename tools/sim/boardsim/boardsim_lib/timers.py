"""A timer thread with cancellable entries keyed on time.monotonic_ns()."""

import heapq
import itertools
import threading
import time

from . import log


class Timer:
    __slots__ = ("when_ns", "fn", "cancelled")

    def __init__(self, when_ns, fn):
        self.when_ns = when_ns
        self.fn = fn
        self.cancelled = False

    def cancel(self):
        self.cancelled = True


class Timers:
    def __init__(self, lock):
        # Callbacks run under this lock, so a cancel() made under it is final.
        self.lock = lock
        self.heap = []
        self.seq = itertools.count()
        self.cond = threading.Condition(threading.Lock())
        self.stopping = False
        self.thread = threading.Thread(target=self._run, name="boardsim-timers", daemon=True)
        self.thread.start()

    def at(self, when_ns, fn):
        """fn(timer) runs at when_ns (nominal time; it may run a little later)."""
        timer = Timer(when_ns, fn)
        with self.cond:
            heapq.heappush(self.heap, (when_ns, next(self.seq), timer))
            self.cond.notify()
        return timer

    def after_ms(self, ms, fn, base_ns=None):
        base = time.monotonic_ns() if base_ns is None else base_ns
        return self.at(base + int(ms * 1_000_000), fn)

    def stop(self):
        with self.cond:
            self.stopping = True
            self.cond.notify()
        self.thread.join(timeout=2)

    def _run(self):
        while True:
            with self.cond:
                while not self.stopping:
                    if self.heap:
                        delay = (self.heap[0][0] - time.monotonic_ns()) / 1e9
                        if delay <= 0:
                            break
                        self.cond.wait(delay)
                    else:
                        self.cond.wait()
                if self.stopping:
                    return
                _, _, timer = heapq.heappop(self.heap)
            with self.lock:
                if timer.cancelled:
                    continue
                try:
                    timer.fn(timer)
                except Exception as exc:
                    log.info("timer callback failed: %r", exc)
