"""Streams over many flows: events one at a time with a flow bound, and batches over 10^6 and
10^7 flows with what each kept flow costs in memory. CPU time, in one process.

    python -m benchmarks.flow_streams [--bounds LIST] [--rounds R] [--calls K] [--flows-fed N] [--batch-flows LIST]

- one event at a time, every event a new flow: `QELT_cpp.predict_proba` of one sample (with
  `multi_flow` and `keep_flow_states`) and `QELTVotingClassifier.partial_fuse_one`, after as many
  events as the largest bound, so that every bounded table is full and each event forgets one
  flow; the ensemble of the README's quick start (three estimators). Each bound's rounds alternate
  with the unbounded ones, and the ratio is the median of the rounds' ratios.
- N flows fed one event at a time (N engine calls, each a new flow) with a bound of 10^4, against
  none.
- batches: one `predict_proba` call of 2 samples per flow over the given flow counts (5 models,
  5 % flips, "trust" and "prior"), keeping the flows: ns per sample, and the growth of the peak
  resident set during the call per flow kept.

Progress goes to standard error.
"""

import argparse
import pickle
import statistics
import sys

import numpy as np

import qelt_cpp

from . import measure
from .layer_speed import clock, engine_for, quick_start_ensemble
from .workload import make_workload

BOUNDS = [100, 1_000, 10_000, 100_000]


def progress(text):
    print(f"... {text}", file=sys.stderr, flush=True)


class EngineEvents:
    """The engine fed one event at a time, each of a new flow, in place."""

    def __init__(self, ensemble, event, bound):
        self.classifier = engine_for(ensemble, [np.array([p], dtype=np.float32) for p in event])
        self.classifier.keep_flow_states = True
        self.classifier.flow_idle_limit = bound
        self.ids = np.zeros(1, dtype=np.int64)
        self.classifier.id_list = self.ids
        self.classifier.multi_flow = True
        self.out = np.empty(1, dtype=np.float32)
        self.next_flow = 0

    def feed(self, events):
        """ns per event."""
        ids, predict, out = self.ids, self.classifier.predict_proba, self.out
        flow = self.next_flow
        start = clock()
        for flow in range(flow, flow + events):
            ids[0] = flow
            predict(out)
        self.next_flow = flow + 1
        return (clock() - start) / events


class LayerEvents:
    """`partial_fuse_one`, each event of a new flow."""

    def __init__(self, ensemble, event, bound):
        self.ensemble = ensemble
        self.event = event
        self.bound = bound
        ensemble.set_params(flow_idle_limit=bound)
        ensemble.reset()
        self.next_flow = 0

    def feed(self, events):
        fuse_one, event, flow = self.ensemble.partial_fuse_one, self.event, self.next_flow
        if self.ensemble.flow_idle_limit != self.bound:
            raise RuntimeError("another stream changed the bound")
        start = clock()
        for flow in range(flow, flow + events):
            fuse_one(event, flow_id=flow)
        self.next_flow = flow + 1
        return (clock() - start) / events


def one_event_rows(mode, bounds, rounds, calls):
    ensemble, event = quick_start_ensemble(mode)
    warm = max(bounds)
    print(f"\n| one event, a new flow each, {mode} mode | bound | none (ns) | bound (ns) | ratio |")
    print("| --- | ---: | ---: | ---: | ---: |")
    for side, make in (("engine call", EngineEvents), ("partial_fuse_one", LayerEvents)):
        for bound in bounds:
            progress(f"{side}, bound {bound}, {mode} mode: {rounds} rounds of {calls} events")
            # Each stream its own fitted ensemble (a layer's stream lives in it), with its own bound.
            streams = {limit: make(pickle.loads(pickle.dumps(ensemble)), event, limit) for limit in (0, bound)}
            for stream in streams.values():
                stream.feed(warm)
            pairs = []
            for _ in range(rounds):
                unbounded = streams[0].feed(calls)
                bounded = streams[bound].feed(calls)
                pairs.append((unbounded, bounded))
            none = statistics.median(p[0] for p in pairs)
            some = statistics.median(p[1] for p in pairs)
            ratio = statistics.median(p[1] / p[0] for p in pairs)
            print(f"| {side} | {bound:,} | {none:.0f} | {some:.0f} | {ratio:.2f} |", flush=True)


def many_flows_fed_one_at_a_time(mode, flows, rounds):
    ensemble, event = quick_start_ensemble(mode)
    print(f"\n| {flows:.0e} flows fed one event at a time, engine, {mode} mode | none (s) | bound 10^4 (s) | ratio |")
    print("| --- | ---: | ---: | ---: |")
    pairs = []
    for _ in range(rounds):
        progress(f"{flows:.0e} events, with and without a bound, {mode} mode")
        times = [EngineEvents(ensemble, event, bound).feed(flows) * flows / 1e9 for bound in (0, 10_000)]
        pairs.append(times)
    none = statistics.median(p[0] for p in pairs)
    some = statistics.median(p[1] for p in pairs)
    ratio = statistics.median(p[1] / p[0] for p in pairs)
    print(f"| every event a new flow | {none:.2f} | {some:.2f} | {ratio:.2f} |", flush=True)


def batch_rows(flow_counts, repeats):
    print("\n| flows | samples | mode | ns per sample | peak RSS growth per kept flow (bytes) | kept flows |")
    print("| ---: | ---: | --- | ---: | ---: | ---: |")
    for flows in flow_counts:
        progress(f"a batch over {flows:.0e} flows")
        workload = make_workload(5, 2 * flows, 0.05, flows, seed=flows % 1000)
        for mode, name in ((1, "trust"), (0, "prior")):
            times, growths = [], []
            for _ in range(repeats):
                classifier, _ = measure.build_classifier(workload, mode)
                classifier.keep_flow_states = True
                out = np.zeros(workload.samples, dtype=np.float32)
                measure.release_free_heap()
                windowed = measure.reset_peak_rss()
                before = measure._status_kib("VmRSS")
                start = clock()
                classifier.predict_proba(out)
                times.append(clock() - start)
                growths.append(measure._status_kib("VmHWM" if windowed else "VmRSS") - before)
                kept = classifier.flow_state_count
                del classifier
            ns = statistics.median(times) / workload.samples
            print(f"| {flows:,} | {workload.samples:,} | {name} | {ns:.1f} | {1024 * max(growths) / kept:.0f} | {kept:,} |",
                  flush=True)
        del workload


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m benchmarks.flow_streams", description=__doc__.split("\n")[0])
    parser.add_argument("--bounds", type=lambda s: [int(float(x)) for x in s.split(",")], default=BOUNDS,
                        help="flow bounds of the one-event rows (default 100,1e3,1e4,1e5)")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--calls", type=int, default=20_000, help="events per round (default 2e4)")
    parser.add_argument("--flows-fed", type=lambda s: int(float(s)), default=10**6,
                        help="flows fed one event at a time (default 1e6; 0 skips it)")
    parser.add_argument("--batch-flows", type=lambda s: [int(float(x)) for x in s.split(",") if x],
                        default=[10**6, 10**7], help="flow counts of the batches (default 1e6,1e7)")
    parser.add_argument("--modes", default="trust,prior")
    args = parser.parse_args(argv)
    print(f"qelt_cpp {qelt_cpp.__version__}, numpy {np.__version__}; {args.rounds} rounds, medians; CPU time")
    for mode in args.modes.split(","):
        one_event_rows(mode, args.bounds, args.rounds, args.calls)
        if args.flows_fed:
            many_flows_fed_one_at_a_time(mode, args.flows_fed, max(1, args.rounds // 2))
    if args.batch_flows:
        batch_rows(args.batch_flows, 1)


if __name__ == "__main__":
    main()
