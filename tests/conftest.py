import ctypes
import os

import numpy as np
import pytest

f32 = np.float32

# Under the sanitizers (tools/sanitize.sh) the suite looks for memory errors in the native code;
# checks that run none of it are left to the plain run.
SANITIZED = os.environ.get("QELT_SANITIZED") == "1"
no_native_code = pytest.mark.skipif(SANITIZED, reason="runs no native code: left to the plain run")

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


@pytest.fixture(scope="session")
def dask_cluster():
    """A local cluster of two single-threaded worker processes, started once for every test that
    computes on one. Not the default client: only `on_cluster` tests compute there."""
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
    ) as cluster, distributed.Client(cluster, set_as_default=False) as client:
        yield client


@pytest.fixture
def on_cluster(dask_cluster):
    """Dask computes on the two-worker cluster for the length of the test."""
    with dask_cluster.as_current():
        yield dask_cluster
