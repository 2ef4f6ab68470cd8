"""What the scikit-learn layer costs on top of the engine, in CPU time, in the same run.

    python -m benchmarks.layer_speed [--samples N] [--rounds R] [--calls K]

Two comparisons, each over the same predictions and starting from the same state:

- one event at a time: `QELTVotingClassifier.partial_fuse_one` of one event (a float64 1-D
  array, one probability per estimator), without a flow id, with an integer one and with a
  string one, against the engine's `QELT_cpp.predict_proba` of one sample (with `multi_flow` and
  an integer id where the layer has a flow id), K calls of each per round, each side carrying
  its stream on over the same event. The ensemble of the README's quick start: three estimators
  fitted on scikit-learn's breast cancer data, and its first unseen sample's probabilities.
- a batch: `fuse_proba` of N samples (the float32 array `estimator_proba` gives) against
  `predict_proba` of a classifier built by hand with the same trust and settings. The workloads:
  "real", the five models of `benchmarks.real_models` fitted by the layer on Seattle's weather
  (ordered validation), their predictions on the held-out days repeated to length; "quiet", the
  same models' predictions where all five agree (no sample takes the full steps), the engine's
  fastest case.

Rounds alternate between the two sides, so that both see the same load; the medians are shown,
and for one event the median of the rounds' differences, layer minus engine. Every round checks
that both sides gave the same probabilities, bit for bit, or prints no number. Progress goes to
standard error.
"""

import argparse
import statistics
import sys
import time

import numpy as np

import qelt_cpp
from qelt_learn import QELTVotingClassifier
from qelt_learn._settings import MODE_CODES

from .real_models import models, weather_samples

clock = time.thread_time_ns  # CPU time of this thread: the machine may be shared

# What the layer's one-event rows pass as the flow id, and what the engine reads instead.
FLOW_IDS = {"no flow": (None, None), "integer flow id": (12345, 12345), "string flow id": ("sess-12345", 12345)}


def fitted_ensemble(mode):
    features, rained = weather_samples()
    fit_until = int(0.7 * len(rained))
    ensemble = QELTVotingClassifier(
        list(models().items()), validation="ordered", base_rate_choice=mode
    ).fit(features[:fit_until], rained[:fit_until])
    return ensemble, ensemble.estimator_proba(features[fit_until:])


def quick_start_ensemble(mode):
    """The README's quick start, in `mode`, and its first event: one probability per estimator
    for the first sample it has not seen."""
    from sklearn.datasets import load_breast_cancer
    from sklearn.ensemble import RandomForestClassifier
    from sklearn.linear_model import LogisticRegression
    from sklearn.naive_bayes import GaussianNB
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    X, y = load_breast_cancer(return_X_y=True)
    estimators = [
        ("logistic", make_pipeline(StandardScaler(), LogisticRegression())),
        ("forest", RandomForestClassifier(random_state=0)),
        ("bayes", GaussianNB()),
    ]
    ensemble = QELTVotingClassifier(estimators, base_rate_choice=mode, random_state=0)
    ensemble.fit(X[:400], y[:400])
    return ensemble, ensemble.estimator_proba(X[400:401])[:, 0].astype(np.float64)


def workload(held_out, kind, samples):
    if kind == "quiet":
        # Every model says what the first says: no conflict anywhere.
        held_out = np.repeat(held_out[:1], held_out.shape[0], axis=0)
    repeats = -(-samples // held_out.shape[1])
    return np.ascontiguousarray(np.tile(held_out, repeats)[:, :samples])


def engine_for(ensemble, rows):
    """The engine set up by hand as the ensemble's: its trust, its settings (the threshold as
    its diagnostics report the engine's, which a relative threshold makes)."""
    one_event = np.full((len(ensemble.named_estimators_), 1), 0.5)
    threshold = ensemble.fuse_proba(one_event, return_diagnostics=True)[1].conflict_threshold
    classifier = qelt_cpp.QELT_cpp(
        conflict_threshold=threshold,
        max_penalty=ensemble.max_penalty,
        b=ensemble.b,
        trust_restore_speed=ensemble.trust_restore_speed,
        base_rate_choice=MODE_CODES[ensemble.base_rate_choice],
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


def one_event_round(ensemble, event, flow_id, engine_flow_id, calls):
    """K one-event calls on each side, each continuing its stream on the same event; ns per
    call. `event` is a float64 1-D array, one probability per estimator."""
    classifier = engine_for(ensemble, [np.array([p], dtype=np.float32) for p in event])
    if engine_flow_id is not None:
        classifier.keep_flow_states = True
        classifier.id_list = np.array([engine_flow_id], dtype=np.int64)
        classifier.multi_flow = True
    out = np.empty(1, dtype=np.float32)
    ensemble.reset()
    fuse_one = ensemble.partial_fuse_one
    start = clock()
    for _ in range(calls):
        got = fuse_one(event, flow_id=flow_id)
    layer_ns = (clock() - start) / calls
    predict = classifier.predict_proba
    start = clock()
    for _ in range(calls):
        predict(out)
    engine_ns = (clock() - start) / calls
    _same(got, out[0])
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


def report(label, pairs, difference=False):
    layer = statistics.median(p[0] for p in pairs)
    engine = statistics.median(p[1] for p in pairs)
    ratio = statistics.median(p[0] / p[1] for p in pairs)
    more = statistics.median(p[0] - p[1] for p in pairs)
    extra = f" {more:.0f} |" if difference else " – |"
    print(f"| {label} | {engine:.1f} | {layer:.1f} | {ratio:.2f} |{extra}", flush=True)


def progress(text):
    print(f"... {text}", file=sys.stderr, flush=True)


def timing_arguments(module, doc, argv):
    """The samples, rounds and calls of a timing benchmark; prints the versions and rounds."""
    parser = argparse.ArgumentParser(prog=f"python -m benchmarks.{module}", description=doc.split("\n")[0])
    parser.add_argument("--samples", type=lambda s: int(float(s)), default=10**6)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--calls", type=int, default=20_000)
    args = parser.parse_args(argv)
    print(f"qelt_cpp {qelt_cpp.__version__}, numpy {np.__version__}; {args.rounds} rounds, medians")
    return args


def main(argv=None):
    args = timing_arguments("layer_speed", __doc__, argv)
    print("| comparison | engine | layer | layer ÷ engine | layer − engine (ns) |")
    print("| --- | ---: | ---: | ---: | ---: |")
    for mode in ("trust", "prior"):
        progress(f"fitting the quick start's ensemble, {mode} mode")
        ensemble, event = quick_start_ensemble(mode)
        for label, (flow_id, engine_flow_id) in FLOW_IDS.items():
            progress(f"one event, {label}, {mode} mode: {args.rounds} rounds of {args.calls} calls a side")
            pairs = [
                one_event_round(ensemble, event, flow_id, engine_flow_id, args.calls)
                for _ in range(args.rounds)
            ]
            report(f"one event, {label}, {mode} mode (ns per call)", pairs, difference=True)
        progress(f"fitting the five models on the weather data, {mode} mode")
        ensemble, held_out = fitted_ensemble(mode)
        for kind in ("real", "quiet"):
            progress(f"{args.samples:.0e} samples, {kind}, {mode} mode: {args.rounds} rounds")
            rows = workload(held_out, kind, args.samples)
            pairs = [batch_round(ensemble, rows) for _ in range(args.rounds)]
            report(f"{args.samples:.0e} samples, {kind}, {mode} mode (ns per sample)", pairs)


if __name__ == "__main__":
    main()
