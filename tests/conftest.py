import ctypes

import numpy as np
import pytest

f32 = np.float32

_libc = ctypes.CDLL(None)


@pytest.fixture
def c_stdout(capfd):
    """Text the extension wrote to the C stdout stream (it never flushes itself)."""

    def read():
        _libc.fflush(None)
        return capfd.readouterr().out

    read()
    return read


def fields(opinion):
    return (opinion.b, opinion.d, opinion.u, opinion.a)



def rendered_signature(function):
    """The signatures that open a bound callable's docstring, before the text that describes it."""
    return function.__doc__.split("\n\n", 1)[0]
