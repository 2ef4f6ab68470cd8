"""Builds each workload, measures its rows and prints the table as it goes."""

import argparse
import dataclasses
import json
import os
import sys
from importlib import metadata

import numpy as np

from . import measure, table
from .workload import make_workload, real_workload, uniform_workload

BASE_RATE_CHOICES = (0, 1)


def _int(text):
    return int(float(text))  # so that 1e7 is accepted


def _ints(text):
    return [_int(x) for x in text.split(",")]


def _floats(text):
    return [float(x) for x in text.split(",")]


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="python -m benchmarks",
        description="ns per sample of QELT_cpp.predict_proba beside NumPy baselines")
    parser.add_argument("--samples", type=_int, help="samples per call (default 1e7)")
    parser.add_argument("--repeats", type=_int, help="timed calls per row (default 5)")
    parser.add_argument("--quick", action="store_true",
                        help="a short run: 1e5 samples and 3 repeats unless given")
    parser.add_argument("--models", type=_ints, default=[2, 5, 16, 64],
                        help="model counts without multi_flow (default 2,5,16,64)")
    parser.add_argument("--flows", type=_ints, default=[1, 100, 100_000],
                        help="flow counts with multi_flow (default 1,100,1e5; 0 skips them)")
    parser.add_argument("--flow-models", type=_ints, default=[5, 16],
                        help="model counts of the multi_flow rows (default 5,16)")
    parser.add_argument("--shares", type=_floats, default=[0.0, 0.05, 0.3],
                        help="share of samples with a flipped model (default 0,0.05,0.3)")
    parser.add_argument("--uniform-models", type=_ints, default=[5, 64],
                        help="model counts of the independent uniform predictions "
                             "(default 5,64; 0 skips them)")
    parser.add_argument("--real", action=argparse.BooleanOptionalAction, default=True,
                        help="the row of real models' predictions (default on)")
    parser.add_argument("--max-cells", type=_int, default=16 * 10**7,
                        help="cap on models x samples of one workload; larger model counts "
                             "get fewer samples (default 1.6e8: 1e7 samples up to 16 models)")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--json", metavar="PATH",
                        help="also write every row to PATH, one JSON object per line")
    args = parser.parse_args(argv)
    if args.samples is None:
        args.samples = 10**5 if args.quick else 10**7
    if args.repeats is None:
        args.repeats = 3 if args.quick else 5
    args.flows = [f for f in args.flows if f > 0]
    args.uniform_models = [n for n in args.uniform_models if n > 0]
    return args


def measure_workload(workload, flows, share, repeats):
    """One row per base-rate choice, all over the very same arrays."""
    stacked = np.stack(workload.predictions)
    weights = measure.soft_vote_weights(workload)
    read = workload.predictions + ([workload.flow_ids] if flows else [])
    n, samples = stacked.shape
    for choice in BASE_RATE_CHOICES:
        pipeline_ns, wall_ns, conflict_share, growth, kernel = measure.time_pipeline(
            workload, choice, repeats)
        soft_ns, average_ns = measure.time_soft_vote(stacked, weights, repeats)
        read_ns = measure.time_plain_read(read, repeats)
        yield table.Row(workload.kind, flows, n, samples, choice, share, conflict_share,
                        pipeline_ns / samples, wall_ns / samples, soft_ns / samples, average_ns / samples,
                        read_ns / samples, growth, kernel)


def grid(args):
    """(kind, flows, models, share) of every workload; flows 0 means multi_flow off."""
    cells = [("agree", 0, n, s) for n in args.models for s in args.shares]
    cells += [("uniform", 0, n, 0.0) for n in args.uniform_models]
    if args.real:
        from .real_models import models
        cells.append(("real", 0, len(models()), 0.0))
    cells += [("agree", f, n, s) for f in args.flows for n in args.flow_models for s in args.shares]
    if args.real:
        cells += [("real", f, len(models()), 0.0) for f in args.flows]
    return cells


def build_workload(kind, flows, n, samples, share, seed):
    if kind == "uniform":
        return uniform_workload(n, samples, seed)
    if kind == "real":
        from .real_models import rain_stream
        workload = real_workload(samples, rain_stream())
        if flows:
            # The days spread at random over the flows, each flow's in date order.
            workload.flow_ids = np.random.default_rng(seed).integers(0, flows, samples, dtype=np.int64)
        return workload
    return make_workload(n, samples, share, flows or None, seed=seed)


def main(argv=None, out=sys.stdout):
    args = parse_args(argv)
    import qelt_cpp
    print(f"qelt_cpp {metadata.version('qelt_cpp')} from {qelt_cpp.__file__}; "
          f"run kernels on this CPU: {', '.join(qelt_cpp._kernels())}", file=out)
    print(f"numpy {np.__version__}; {args.repeats} repeats per row, median shown; "
          f"at most {args.samples} samples per call", file=out)
    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    print(f"load average {load} on {os.cpu_count()} CPUs (timings are only as quiet as the machine)",
          file=out)
    print(table.header(), file=out, flush=True)
    rows = []
    for index, (kind, flows, n, share) in enumerate(grid(args)):
        samples = min(args.samples, args.max_cells // n)
        workload = build_workload(kind, flows, n, samples, share, args.seed + index)
        for row in measure_workload(workload, flows, share, args.repeats):
            rows.append(row)
            print(table.line(row), file=out, flush=True)
        del workload
    if args.json:
        with open(args.json, "w") as written:
            for row in rows:
                print(json.dumps(dataclasses.asdict(row)), file=written)
    print(file=out)
    print(table.LEGEND, file=out)
    return rows
