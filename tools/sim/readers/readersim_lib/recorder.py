"""What a simulated device received, with a wait for the next match."""

import threading
import time


class Recorder:
    def __init__(self, limit=1000):
        self.items = []
        self.limit = limit
        self.cond = threading.Condition()

    def add(self, item):
        with self.cond:
            self.items.append(item)
            del self.items[:-self.limit]
            self.cond.notify_all()

    def all(self):
        with self.cond:
            return list(self.items)

    def clear(self):
        with self.cond:
            self.items.clear()

    def wait(self, predicate, timeout=5):
        """The first item that matches, waiting up to timeout seconds."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for item in self.items:
                    if predicate(item):
                        return item
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("nothing matching within %ss; got %r" % (timeout, self.items))
                self.cond.wait(left)
