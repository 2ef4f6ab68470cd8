"""A worker that dies while a fusion runs: Dask recomputes what it held, and the fused
probabilities are still bit for bit those of one process."""

import os
import signal

import numpy as np
import pytest
from ensembles import bits
from learn_models import fitted_ensemble
from test_learn_dask import COLUMNS, one_process, table

distributed = pytest.importorskip("distributed")
dd = pytest.importorskip("dask.dataframe")

from qelt_learn.dask import fuse_dask  # noqa: E402  (after the skip when Dask is missing)

pytestmark = pytest.mark.other_processes


@pytest.fixture(scope="module")
def cluster():
    """Its own two workers, each under a nanny that starts a new one when it dies, so that the
    other tests' cluster keeps its workers."""
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
    ) as local, distributed.Client(local, set_as_default=False) as client:
        yield client


@pytest.fixture(scope="module")
def prior():
    return fitted_ensemble("prior")


def killed_once(part, marker, when):
    """Passes a partition through, except that the first worker to meet `when` true claims
    the marker and dies on the spot, losing whatever results it held. Given its meta, so that
    Dask never calls it on a made-up partition in this process."""
    if len(part) and when(part):
        try:
            os.close(os.open(marker, os.O_CREAT | os.O_EXCL))
        except FileExistsError:
            return part
        os.kill(os.getpid(), signal.SIGKILL)
    return part


def worker_pids(client):
    return set(client.run(os.getpid).values())


@pytest.mark.parametrize("stage", ["reading its input", "after it fused"])
def test_a_worker_killed_mid_fusion_leaves_the_result_as_one_process_gives(
    cluster, prior, tmp_path, stage
):
    _, whole = table(prior)
    frame = dd.from_pandas(whole, npartitions=8)
    marker = str(tmp_path / "killed")
    last_row = whole.index[-1]
    if stage == "reading its input":
        # The last partition read: the dying worker holds the prepared pieces of the others.
        frame = frame.map_partitions(
            killed_once, marker, lambda part: last_row in part.index, meta=frame._meta
        )
    result = fuse_dask(prior, frame, COLUMNS, "flow", npartitions=3)
    proba = result.proba
    if stage == "after it fused":
        proba = proba.map_partitions(killed_once, marker, lambda part: True, meta=proba._meta)
    cluster.wait_for_workers(2)  # the one that replaced an earlier test's dead worker included
    before = worker_pids(cluster)

    with cluster.as_current():
        fused, conflicts = cluster.compute([proba, result.conflicts], sync=True)

    expected, totals = one_process(prior, whole)
    assert os.path.exists(marker) and worker_pids(cluster) != before
    np.testing.assert_array_equal(bits(fused.loc[whole.index]), bits(expected))
    assert conflicts.to_numpy().tolist() == totals
