"""The engine's trace, caught from the C standard output into a string.

The engine prints with C's stdio onto file descriptor 1, past `sys.stdout`: a notebook, which
shows only what goes through `sys.stdout`, never shows it, and `contextlib.redirect_stdout`
cannot catch it.
"""

from __future__ import annotations

import ctypes
import os
import sys
import tempfile
from collections.abc import Iterator
from contextlib import contextmanager

_libc = ctypes.CDLL(None)


class CapturedOutput:
    """What was written to the C standard output inside the `with` block; `text` is set on exit."""

    text: str = ""

    def __repr__(self) -> str:
        return f"CapturedOutput({len(self.text)} characters)"


def _flush_all() -> None:
    sys.stdout.flush()
    _libc.fflush(None)  # the engine never flushes its own output


@contextmanager
def capture_engine_output() -> Iterator[CapturedOutput]:
    """Catch everything written to file descriptor 1 (the engine's trace, `print_opinion`) into
    a string, at the file-descriptor level.

    >>> with capture_engine_output() as output:  # doctest: +SKIP
    ...     classifier.predict_proba(out)  # with enable_debugging set
    >>> print(output.text)  # doctest: +SKIP

    Python's own `print` inside the block is caught too when `sys.stdout` writes to descriptor 1
    (a terminal, a script), but not in a notebook, whose `sys.stdout` is its own.
    """
    captured = CapturedOutput()
    with tempfile.TemporaryFile(mode="w+b") as sink:
        _flush_all()
        saved = os.dup(1)
        try:
            os.dup2(sink.fileno(), 1)
            yield captured
        finally:
            _flush_all()
            os.dup2(saved, 1)
            os.close(saved)
            sink.seek(0)
            captured.text = sink.read().decode("utf-8", errors="replace")
