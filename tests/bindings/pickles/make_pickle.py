"""Writes the pickle that this release of qelt_cpp makes, for the tests that load it in later releases.

    .venv/bin/python tests/bindings/pickles/make_pickle.py

`build()` makes the objects again; tests/bindings/test_pickles.py checks that the committed file loads into
the same state. A new format version adds a new file beside the old ones, which must keep loading.
"""

import contextlib
import ctypes
import os
import pickle
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parents[1]), str(HERE.parents[2])]  # the tests' helpers, and the oracle they build on


import qelt_cpp  # noqa: E402
from checkpoints import run_batch, stream_batches, stream_ensemble  # noqa: E402

FILE = HERE / "qelt_cpp-format-4.pkl"


@contextlib.contextmanager
def c_stdout_silenced():
    """The trace goes to the C standard output, below Python's sys.stdout."""
    sys.stdout.flush()
    saved = os.dup(1)
    with open(os.devnull, "wb") as null:
        os.dup2(null.fileno(), 1)
    try:
        yield
    finally:
        ctypes.CDLL(None).fflush(None)  # what is still buffered goes to /dev/null too
        os.dup2(saved, 1)
        os.close(saved)


def build():
    """A traced "trust"-mode classifier over flows, whose states it keeps, after a call that left a
    model in penalty, with a renamed model, a model only in the name map, and an opinion no
    validation would let through."""
    classifier, models = stream_ensemble(mode=1, traced=True)
    classifier.keep_flow_states = True
    classifier.flow_idle_limit = 1000
    with c_stdout_silenced():
        run_batch(classifier, models, stream_batches(5, 200, [60])[0])
    models[1].name = "renamed"
    extra = qelt_cpp.BSL_SM_cpp()
    extra.name = "only in the map"
    classifier.slmodels_dict = {**classifier.slmodels_dict, extra.name: extra}
    odd = qelt_cpp.Opinion()
    odd.b, odd.d, odd.u, odd.a = float("nan"), -0.0, 5.0, 1e-45
    return {"classifier": classifier, "models": models, "opinion": odd}


if __name__ == "__main__":
    FILE.write_bytes(pickle.dumps(build(), protocol=pickle.HIGHEST_PROTOCOL))
    print(f"wrote {FILE.relative_to(HERE.parents[2])} with qelt_cpp {qelt_cpp.__version__}")
