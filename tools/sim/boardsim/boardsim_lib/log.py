"""One line per event on standard error, safe from every thread."""

import sys
import threading
import time

_lock = threading.Lock()
verbose = False


def info(fmt, *args):
    text = fmt % args if args else fmt
    stamp = time.strftime("%H:%M:%S")
    with _lock:
        sys.stderr.write("[%s.%03d] boardsim: %s\n" % (stamp, int(time.time() * 1000) % 1000, text))
        sys.stderr.flush()


def debug(fmt, *args):
    if verbose:
        info(fmt, *args)
