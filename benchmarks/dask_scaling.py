"""Fusing flows on a local Dask cluster: one worker against two, and against one in-process call.

    python -m benchmarks.dask_scaling [--samples N] [--flows F] [--partitions P] [--repeats R]

The table (3 estimators' predictions and a flow column) is first persisted on the workers, as
if read there from storage; each timing then covers `fuse_dask` and computing its result back
into this process (shuffles, fusion, realignment). Wall time, the median of the repeats: the
workers are separate processes, and the machine may be shared.
"""

import argparse
import statistics
import time

import dask.dataframe as dd
import numpy as np
import pandas as pd
from distributed import Client, LocalCluster, wait
from sklearn.datasets import make_classification
from sklearn.linear_model import LogisticRegression
from sklearn.naive_bayes import GaussianNB
from sklearn.tree import DecisionTreeClassifier

from qelt_learn import QELTVotingClassifier
from qelt_learn.dask import fuse_dask

from .workload import make_workload

COLUMNS = ["logistic", "tree", "bayes"]


def fitted_ensemble():
    X, y = make_classification(n_samples=2000, n_features=8, flip_y=0.1, random_state=0)
    estimators = [
        ("logistic", LogisticRegression()),
        ("tree", DecisionTreeClassifier(max_depth=3, random_state=0)),
        ("bayes", GaussianNB()),
    ]
    return QELTVotingClassifier(estimators, random_state=0).fit(X, y)


def wall_seconds(fn, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def on_cluster(n_workers, ensemble, table, partitions, expected, repeats):
    """Median seconds of fuse_dask on `n_workers` single-threaded worker processes."""
    with LocalCluster(
        n_workers=n_workers, threads_per_worker=1, processes=True, dashboard_address=None
    ) as cluster, Client(cluster) as client:
        frame = client.persist(dd.from_pandas(table, npartitions=partitions))
        wait(frame)

        def run():
            return fuse_dask(ensemble, frame, COLUMNS, "flow").compute()

        proba, _ = run()  # also warms the workers up
        if not np.array_equal(proba.to_numpy().view(np.uint32), expected.view(np.uint32)):
            raise AssertionError(f"{n_workers} worker(s) gave other bits than one process")
        return wall_seconds(run, repeats)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--samples", type=int, default=10**7)
    parser.add_argument("--flows", type=int, default=10**5)
    parser.add_argument("--partitions", type=int, default=20)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    ensemble = fitted_ensemble()
    workload = make_workload(len(COLUMNS), args.samples, 0.05, flows=args.flows)
    table = pd.DataFrame(dict(zip(COLUMNS, workload.predictions)))
    table["flow"] = workload.flow_ids

    def in_process():
        return ensemble.fuse_proba(workload.predictions, flow_ids=workload.flow_ids)

    expected = in_process()[:, 1].astype(np.float32)
    alone = wall_seconds(in_process, args.repeats)
    one = on_cluster(1, ensemble, table, args.partitions, expected, args.repeats)
    two = on_cluster(2, ensemble, table, args.partitions, expected, args.repeats)

    print(f"{args.samples} samples, {args.flows} flows, {len(COLUMNS)} estimators, "
          f"{args.partitions} partitions; median wall time of {args.repeats} runs")
    print(f"{'in process':>12} {'1 worker':>10} {'2 workers':>10} {'2 vs 1':>8} "
          f"{'1 worker / in process':>22} {'2 workers / in process':>23}")
    print(f"{alone:>11.2f}s {one:>9.2f}s {two:>9.2f}s {one / two:>7.2f}x "
          f"{one / alone:>21.2f}x {two / alone:>22.2f}x")


if __name__ == "__main__":
    main()
