"""Keeps the C stdout stream quiet while a fuzz input runs."""

import ctypes
import os
import sys


class CStdoutSilenced:
    """Sends the C stdout stream to /dev/null while an input runs.

    The debug trace is written there, below Python's sys.stdout; the
    fuzzer's own reports go to the same file descriptor, so it is put back
    (the trace flushed first) before they can be written.
    """

    def __init__(self):
        self.libc = ctypes.CDLL(None)
        self.devnull = os.open(os.devnull, os.O_WRONLY)
        self.saved = os.dup(1)

    def __enter__(self):
        sys.stdout.flush()
        os.dup2(self.devnull, 1)

    def __exit__(self, *exc):
        self.libc.fflush(None)
        os.dup2(self.saved, 1)
