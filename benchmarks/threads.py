"""Prediction calls in threads: two threads, each with a classifier of its own, against one thread
that makes the same two calls one after the other. The calls free the interpreter while they run,
so on a machine with two free cores the threads approach twice the throughput.

    python -m benchmarks.threads [--samples N] [--repeats R]

Wall time (the threads' point is to overlap), the median of the repeats; each call's output is
checked bit for bit against the same call made alone.
"""

import argparse
import os
import threading

import numpy as np

from .measure import build_classifier, wall_seconds
from .workload import make_workload


def call(workload, out):
    classifier, _ = build_classifier(workload, 1)
    classifier.predict_proba(out)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m benchmarks.threads", description=__doc__.split("\n\n")[0])
    parser.add_argument("--samples", type=lambda text: int(float(text)), default=4 * 10**6)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args(argv)

    workloads = [make_workload(5, args.samples, 0.05, seed=seed) for seed in (1, 2)]
    outs = [np.empty(args.samples, dtype=np.float32) for _ in workloads]
    expected = []
    for workload, out in zip(workloads, outs):
        call(workload, out)
        expected.append(out.copy())

    def one_thread():
        for workload, out in zip(workloads, outs):
            call(workload, out)

    def two_threads():
        threads = [threading.Thread(target=call, args=pair) for pair in zip(workloads, outs)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    serial = wall_seconds(one_thread, args.repeats)
    overlapped = wall_seconds(two_threads, args.repeats)
    for out, wanted in zip(outs, expected):
        if not np.array_equal(out.view(np.uint32), wanted.view(np.uint32)):
            raise AssertionError("a call in a thread gave other bits than alone")
    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    print(f"2 calls of {args.samples} samples, 5 models, \"trust\" mode, 5 % flips; median wall time of "
          f"{args.repeats}; load average {load} on {os.cpu_count()} CPUs")
    print(f"{'one thread':>11} {'two threads':>12} {'throughput two / one':>21}")
    print(f"{serial:>10.3f}s {overlapped:>11.3f}s {serial / overlapped:>20.2f}x")


if __name__ == "__main__":
    main()
