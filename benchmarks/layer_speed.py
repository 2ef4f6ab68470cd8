"""What the scikit-learn layer costs on top of the engine, in CPU time, in the same run.

    python -m benchmarks.layer_speed [--samples N] [--rounds R] [--calls K]

Two comparisons, each over the same predictions and starting from the same state:

- one event at a time: `QELTVotingClassifier.partial_fuse_proba` of one sample (a float64
  (n_estimators, 1) array) against the engine's `QELT_cpp.predict_proba` of one sample, K calls
  of each per round, each side carrying its stream on over the same event;
- a batch: `fuse_proba` of N samples (the float32 array `estimator_proba` gives) against
  `predict_proba` of a classifier built by hand with the same trust and settings.

Rounds alternate between the two sides, so that both see the same load; the medians are shown.
Every round checks that both sides gave the same probabilities, bit for bit, or prints no number.
The workloads: "real", the five models of `benchmarks.real_models` fitted by the layer on
Seattle's weather (ordered validation), their predictions on the held-out days repeated to length;
"quiet", the same models' predictions where all five agree (no sample takes the full steps), the
engine's fastest case.
"""

import argparse
import statistics
import time

import numpy as np

import qelt_cpp
from qelt_learn import QELTVotingClassifier

from .real_models import models, weather_samples

clock = time.thread_time_ns  # CPU time of this thread: the machine may be shared


def fitted_ensemble(mode):
    features, rained = weather_samples()
    fit_until = int(0.7 * len(rained))
    ensemble = QELTVotingClassifier(
        list(models().items()), validation="ordered", base_rate_choice=mode
    ).fit(features[:fit_until], rained[:fit_until])
    return ensemble, ensemble.estimator_proba(features[fit_until:])


def workload(held_out, kind, samples):
    if kind == "quiet":
        # Every model says what the first says: no conflict anywhere.
        held_out = np.repeat(held_out[:1], held_out.shape[0], axis=0)
    repeats = -(-samples // held_out.shape[1])
    return np.ascontiguousarray(np.tile(held_out, repeats)[:, :samples])


def engine_for(ensemble, rows):
    """The engine set up by hand as the ensemble's: its trust, its settings."""
    classifier = qelt_cpp.QELT_cpp(
        conflict_threshold=ensemble.conflict_threshold,
        max_penalty=ensemble.max_penalty,
        b=ensemble.b,
        trust_restore_speed=ensemble.trust_restore_speed,
        base_rate_choice={"prior": 0, "trust": 1}[ensemble.base_rate_choice],
    )
    for name, trust, row in zip(ensemble.named_estimators_, ensemble.trust_.tolist(), rows):
        model = qelt_cpp.BSL_SM_cpp()
        model.name = name
        model.set_initial_trust_opinion(*trust)
        model.prediction_cache = row
        classifier.add_model(model)
    return classifier


def _same(a, b):
    if not np.array_equal(np.asarray(a, np.float32).view(np.uint32), np.asarray(b, np.float32).view(np.uint32)):
        raise RuntimeError("the layer and the engine gave different probabilities")


def one_event_round(ensemble, event, calls):
    """K one-sample calls on each side, each continuing its stream on the same event; ns per
    call. `event` is a float64 (n_estimators, 1) array."""
    classifier = engine_for(ensemble, [np.array(p, dtype=np.float32) for p in event])
    out = np.empty(1, dtype=np.float32)
    ensemble.reset()
    start = clock()
    for _ in range(calls):
        got = ensemble.partial_fuse_proba(event)
    layer_ns = (clock() - start) / calls
    start = clock()
    for _ in range(calls):
        classifier.predict_proba(out)
    engine_ns = (clock() - start) / calls
    _same(got[0, 1], out[0])
    return layer_ns, engine_ns


def batch_round(ensemble, rows):
    classifier = engine_for(ensemble, list(rows))
    out = np.empty(rows.shape[1], dtype=np.float32)
    start = clock()
    classifier.predict_proba(out)
    engine_ns = clock() - start
    start = clock()
    proba = ensemble.fuse_proba(rows)
    layer_ns = clock() - start
    _same(proba[:, 1], out)
    return layer_ns / rows.shape[1], engine_ns / rows.shape[1]


def report(label, pairs):
    layer = statistics.median(p[0] for p in pairs)
    engine = statistics.median(p[1] for p in pairs)
    ratio = statistics.median(p[0] / p[1] for p in pairs)
    print(f"| {label} | {engine:.1f} | {layer:.1f} | {ratio:.2f} |", flush=True)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m benchmarks.layer_speed", description=__doc__.split("\n")[0])
    parser.add_argument("--samples", type=lambda s: int(float(s)), default=10**6)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--calls", type=int, default=20_000)
    args = parser.parse_args(argv)
    print(f"qelt_cpp {qelt_cpp.__version__}, numpy {np.__version__}; {args.rounds} rounds, medians")
    print("| comparison | engine | layer | layer ÷ engine (median of rounds) |")
    print("| --- | ---: | ---: | ---: |")
    for mode in ("trust", "prior"):
        ensemble, held_out = fitted_ensemble(mode)
        event = held_out[:, :1].astype(np.float64)
        pairs = [one_event_round(ensemble, event, args.calls) for _ in range(args.rounds)]
        report(f"one sample, {mode} mode (ns per call)", pairs)
        for kind in ("real", "quiet"):
            rows = workload(held_out, kind, args.samples)
            pairs = [batch_round(ensemble, rows) for _ in range(args.rounds)]
            report(f"{args.samples:.0e} samples, {kind}, {mode} mode (ns per sample)", pairs)


if __name__ == "__main__":
    main()
