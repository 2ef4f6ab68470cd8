"""Keeps the C stdout stream quiet while a fuzz input runs, and ends a failing one."""

import ctypes
import os
import sys
import traceback


def abort_with_traceback():
    """Prints the exception being handled and aborts.

    libFuzzer saves the input of a deadly signal at once. An exception left
    to end the interpreter would reach it only through Python's exit, which
    races the fuzzer's timer and can lose the input.
    """
    traceback.print_exc()
    sys.stderr.flush()
    os.abort()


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
