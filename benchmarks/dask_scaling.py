"""`fuse_dask` on a Parquet dataset and a local cluster, against the bare Dask pipelines.

    python -m benchmarks.dask_scaling [--samples N] [--flows F] [--files P] [--repeats R]
                                      [--workers 1,2] [--directory DIR]

Writes the estimators' predictions and a flow column as Parquet twice (under a temporary
directory unless --directory names one): in the order the samples came, and partitioned by flow
(sorted by flow, a flow's samples in their order, divisions known). Then, on a LocalCluster of
single-threaded worker processes, each row times the wall time of a computation from the files
(the median of the repeats, bare pipeline and fusion taking turns) and its ratio to the bare
Dask pipeline that moves the same data:

- shuffled: `fuse_dask` on the first dataset against `frame.shuffle(on=flow).map_partitions(len)`;
- partitioned by flow: `fuse_dask` on the second, which skips the shuffle, against
  `frame.map_partitions(len)` plus the CPU time of the same fusion in this process.

Each fusion computes its counters and the length of every partition of its probabilities, so
that no row comes back to this process, as in the bare pipelines; before timing, its
probabilities are checked bit for bit against the fusion in this process. The machine may be
shared: the load average is printed.
"""

import argparse
import os
import statistics
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd
from distributed import Client, LocalCluster
from sklearn.datasets import make_classification
from sklearn.discriminant_analysis import LinearDiscriminantAnalysis
from sklearn.linear_model import LogisticRegression
from sklearn.naive_bayes import GaussianNB
from sklearn.tree import DecisionTreeClassifier

from qelt_learn import QELTVotingClassifier
from qelt_learn.dask import fuse_dask

from .workload import make_workload

ESTIMATORS = ["logistic", "shallow_tree", "bayes", "deep_tree", "lda"]
TARGETS = {"shuffled": 1.3, "partitioned by flow": 1.5}


def fitted_ensemble():
    X, y = make_classification(n_samples=2000, n_features=8, flip_y=0.1, random_state=0)
    estimators = [
        ("logistic", LogisticRegression()),
        ("shallow_tree", DecisionTreeClassifier(max_depth=3, random_state=0)),
        ("bayes", GaussianNB()),
        ("deep_tree", DecisionTreeClassifier(max_depth=8, random_state=0)),
        ("lda", LinearDiscriminantAnalysis()),
    ]
    return QELTVotingClassifier(estimators, random_state=0).fit(X, y)


@dataclass
class Dataset:
    """The two Parquet copies of a workload and what one process makes of it."""

    shuffled: Path  # samples in the order they came, indexed by their number
    by_flow: Path  # indexed by flow, sorted by it (stably), divisions known
    by_flow_order: np.ndarray  # the sample numbers in the order of `by_flow`
    expected: np.ndarray  # the in-process probabilities, by sample number
    fusion_cpu: float  # CPU seconds of the in-process fusion (median)


def written_dataset(ensemble, samples, flows, files, directory, repeats):
    workload = make_workload(len(ESTIMATORS), samples, 0.05, flows=flows)
    table = pd.DataFrame(dict(zip(ESTIMATORS, workload.predictions)))
    table["flow"] = workload.flow_ids
    table.index.name = "sample"

    cpu = []
    for _ in range(repeats):
        start = time.process_time()
        expected = ensemble.fuse_proba(workload.predictions, flow_ids=workload.flow_ids)
        cpu.append(time.process_time() - start)

    shuffled, by_flow = directory / "shuffled", directory / "by_flow"
    dd.from_pandas(table, npartitions=files, sort=True).to_parquet(shuffled)
    order = np.argsort(workload.flow_ids, kind="stable")
    sorted_table = table.iloc[order].reset_index(drop=True).set_index("flow")
    dd.from_pandas(sorted_table, npartitions=files, sort=True).to_parquet(by_flow)
    return Dataset(shuffled, by_flow, order, expected[:, 1].astype(np.float32),
                   statistics.median(cpu))


def frames(dataset):
    shuffled = dd.read_parquet(dataset.shuffled, index="sample", calculate_divisions=True)
    by_flow = dd.read_parquet(dataset.by_flow, index="flow", calculate_divisions=True)
    return shuffled, by_flow


def check_bits(ensemble, dataset, n_workers):
    """Refuses to time a fusion whose probabilities differ from the in-process ones."""
    shuffled, by_flow = frames(dataset)
    result = fuse_dask(ensemble, shuffled, ESTIMATORS, "flow")
    by_sample = result.proba.compute().sort_index().to_numpy()
    pre = fuse_dask(ensemble, by_flow, ESTIMATORS, "flow")
    assert result.shuffled and not pre.shuffled
    in_frame_order = pre.proba.compute().to_numpy()
    for name, got, want in [
        ("shuffled", by_sample, dataset.expected),
        ("partitioned by flow", in_frame_order, dataset.expected[dataset.by_flow_order]),
    ]:
        if not np.array_equal(got.view(np.uint32), want.view(np.uint32)):
            raise AssertionError(f"{name}, {n_workers} worker(s): other bits than one process")


def fusion(ensemble, frame):
    result = fuse_dask(ensemble, frame, ESTIMATORS, "flow")
    return dask.compute(result.proba.map_partitions(len), result.conflicts)


def timings(ensemble, dataset, repeats):
    """Median wall seconds of each pipeline, the bare one and the fusion taking turns."""
    shuffled, by_flow = frames(dataset)
    pipelines = {
        ("shuffled", "bare"): lambda: shuffled.shuffle(on="flow").map_partitions(len).compute(),
        ("shuffled", "fusion"): lambda: fusion(ensemble, shuffled),
        ("partitioned by flow", "bare"): lambda: by_flow.map_partitions(len).compute(),
        ("partitioned by flow", "fusion"): lambda: fusion(ensemble, by_flow),
    }
    for run in pipelines.values():
        run()  # warms the workers up: imports, the first shuffle
    times = {key: [] for key in pipelines}
    for _ in range(repeats):
        for key, run in pipelines.items():
            start = time.perf_counter()
            run()
            times[key].append(time.perf_counter() - start)
    return {key: statistics.median(values) for key, values in times.items()}


def on_cluster(n_workers, ensemble, dataset, repeats):
    with LocalCluster(
        n_workers=n_workers, threads_per_worker=1, processes=True, dashboard_address=":0"
    ) as cluster, Client(cluster):
        check_bits(ensemble, dataset, n_workers)
        return timings(ensemble, dataset, repeats)


def report(dataset, measured, samples, flows, files, repeats):
    print(f"{samples} samples, {flows} flows, {len(ESTIMATORS)} estimators, "
          f"{files} Parquet files; wall time, median of {repeats} runs; "
          f"load average {os.getloadavg()[0]:.1f}; in-process fusion {dataset.fusion_cpu:.2f} s CPU")
    print(f"{'path':<20} {'workers':>7} {'bare pipeline':>14} {'fuse_dask':>10} {'ratio':>6} "
          f"{'target':>7}")
    for path, target in TARGETS.items():
        for n_workers, times in measured.items():
            bare = times[path, "bare"]
            label = f"{bare:.2f} s"
            if path == "partitioned by flow":
                bare += dataset.fusion_cpu
                label = f"{bare:.2f} s (+cpu)"
            fused = times[path, "fusion"]
            print(f"{path:<20} {n_workers:>7} {label:>14} {fused:>8.2f} s {fused / bare:>5.2f}x "
                  f"{'<= ' + str(target):>7}")
    if len(measured) == 2:
        (few, few_times), (many, many_times) = sorted(measured.items())
        for path in TARGETS:
            speedup = few_times[path, "fusion"] / many_times[path, "fusion"]
            print(f"{path}: {many} workers against {few}: {speedup:.2f}x as fast")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--samples", type=int, default=10**7)
    parser.add_argument("--flows", type=int, default=10**5)
    parser.add_argument("--files", type=int, default=20)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--workers", default="1,2", help="cluster sizes, comma-separated")
    parser.add_argument("--directory", type=Path, default=None,
                        help="where to write the datasets (default: a temporary directory)")
    args = parser.parse_args()

    ensemble = fitted_ensemble()
    with tempfile.TemporaryDirectory(dir=args.directory) as directory:
        dataset = written_dataset(ensemble, args.samples, args.flows, args.files,
                                  Path(directory), args.repeats)
        measured = {int(n): on_cluster(int(n), ensemble, dataset, args.repeats)
                    for n in args.workers.split(",")}
    report(dataset, measured, args.samples, args.flows, args.files, args.repeats)

if __name__ == "__main__":
    main()
