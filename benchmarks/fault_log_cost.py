"""What keeping a stream's fault log costs, in CPU time, in the same run.

    python -m benchmarks.fault_log_cost [--samples N] [--rounds R] [--calls K]

The five models of `benchmarks.real_models` fitted by the layer on Seattle's weather (ordered
validation), their predictions on the held-out days repeated to length, fused by the stream with
`fault_log_size` None (no log) and 10,000 (a log):

- one event at a time: K calls of `partial_fuse_one`, each of the next held-out day (a float64
  1-D array), without a flow id and with an integer one (ten flows in turn);
- a batch: `partial_fuse_proba` of N samples, without flow ids and with ten flows interleaved.

Each round starts both streams afresh and alternates the two sides, so that both see the same
load; the medians are shown, with the median of the rounds' ratios. Every round checks that both
sides gave the same probabilities, bit for bit, or prints no number. Progress goes to standard
error.
"""

import statistics

import numpy as np

from .layer_speed import clock, fitted_ensemble, progress, timing_arguments, workload

LOG_SIZE = 10_000
FLOWS = 10


def _same(a, b):
    if not np.array_equal(np.asarray(a, np.float32).view(np.uint32), np.asarray(b, np.float32).view(np.uint32)):
        raise RuntimeError("the stream gave other probabilities with its fault log")


def _events_round(ensemble, rows, with_flows, logged):
    ensemble.reset()
    ensemble.fault_log_size = LOG_SIZE if logged else None
    fuse_one = ensemble.partial_fuse_one
    events = [rows[:, i].astype(np.float64) for i in range(rows.shape[1])]
    flows = [i % FLOWS if with_flows else None for i in range(rows.shape[1])]
    got = np.empty(len(events), dtype=np.float32)
    start = clock()
    for i, (event, flow_id) in enumerate(zip(events, flows)):
        got[i] = fuse_one(event, flow_id=flow_id)
    return (clock() - start) / len(events), got


def _batch_round(ensemble, rows, with_flows, logged):
    ensemble.reset()
    ensemble.fault_log_size = LOG_SIZE if logged else None
    flow_ids = np.arange(rows.shape[1]) % FLOWS if with_flows else None
    start = clock()
    proba = ensemble.partial_fuse_proba(rows, flow_ids=flow_ids)
    return (clock() - start) / rows.shape[1], proba[:, 1]


def _compare(label, run, rounds):
    pairs = []
    for _ in range(rounds):
        off, without = run(False)
        on, with_log = run(True)
        _same(without, with_log)
        pairs.append((off, on))
    off = statistics.median(p[0] for p in pairs)
    on = statistics.median(p[1] for p in pairs)
    ratio = statistics.median(p[1] / p[0] for p in pairs)
    print(f"| {label} | {off:.1f} | {on:.1f} | {ratio:.2f} |", flush=True)


def main(argv=None):
    args = timing_arguments("fault_log_cost", __doc__, argv)
    print("| workload | no log | fault log | with ÷ without |")
    print("| --- | ---: | ---: | ---: |")
    progress("fitting the five models on the weather data")
    ensemble, held_out = fitted_ensemble("trust")
    events = workload(held_out, "real", args.calls)
    batch = workload(held_out, "real", args.samples)
    for with_flows in (False, True):
        flows = f"{FLOWS} flows" if with_flows else "no flow"
        progress(f"one event at a time, {flows}: {args.rounds} rounds of {args.calls} calls a side")
        _compare(
            f"one event, {flows} (ns per call)",
            lambda logged: _events_round(ensemble, events, with_flows, logged),
            args.rounds,
        )
        progress(f"{args.samples:.0e} samples, {flows}: {args.rounds} rounds")
        _compare(
            f"{args.samples:.0e} samples, {flows} (ns per sample)",
            lambda logged: _batch_round(ensemble, batch, with_flows, logged),
            args.rounds,
        )


if __name__ == "__main__":
    main()
