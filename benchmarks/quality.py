"""How well the fusion predicts, against what users would use instead, on real time-ordered data.

    python -m benchmarks.quality [--quick] [--data NAME,...] [--cache DIR] [--cells]

The data sets are those of `benchmarks.datasets`, the test streams and their five conditions
(healthy, stuck, flipped, drift, decay) those of `benchmarks.quality_streams`: five
scikit-learn models fitted on the first 70 % in time, the last 30 % the test stream in order,
a fault in the best model from the middle of the stream on.

The methods:
- QELT in "trust" and "prior" mode, `QELTVotingClassifier` with its default settings and ordered
  validation on the last 2/7 of the fitting share (so every method is scored on the same
  samples), fused with `fuse_proba`;
- QELT in "trust" mode that also learns the true labels as they become known, each
  `delay` samples after its own: in batches (`learn_fused_labels` between `partial_fuse_proba`
  calls of `delay` samples), and one event at a time (`partial_fuse_one` with the event's key,
  `learn_label` by that key as soon as the label is known);
- soft voting (the mean probability), voting weighted by validation MCC, the median, the best
  single model by validation MCC, `StackingClassifier` (its own 5-fold cross-validation over the
  fitting share), and an online Hedge (exponential weights on the log loss, its learning rate
  chosen on the validation share, each label seen `delay` samples after its own sample).

Metrics over the whole stream and over its second half ("after", where the fault is): Matthews
correlation at 0.5, accuracy, log loss and Brier score. The summary counts, over every data set
and condition (a cell), the wins, ties (equal to three decimals) and losses of QELT against each
anchor in MCC and log loss after the fault, and beside them the significant ones: those whose
95 % interval from a paired moving-block bootstrap (`benchmarks.bootstrap`) excludes 0.

Last, what labels cost on the first data set's ensemble: one label in a batch of keyed labels,
a call that learns one label, a streamed event with its key and its label, and the memory of a
full buffer of events waiting for their labels.
"""

from __future__ import annotations

import argparse
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from . import anchors
from .bootstrap import Paired, verdict
from .datasets import DATA_SETS
from .quality_streams import CONDITIONS, VALIDATION_SHARE, Streams, cached_streams, splits

QUICK = ("rain",)
TRUST, PRIOR, LABELS = "QELT trust", "QELT prior", "QELT trust, labels"
BY_EVENT = "QELT trust, labels by event"
ANCHORS = ("soft voting", "MCC-weighted", "median", "best single", "stacking", "Hedge, labels")
METRICS = ("MCC", "accuracy", "log loss", "Brier")
# The pairs the summary compares: "trust" mode against every anchor, then the other ways.
PAIRS = (
    [(TRUST, a) for a in ANCHORS]
    + [(PRIOR, "soft voting")]
    + [(m, a) for m in (LABELS, BY_EVENT) for a in ("Hedge, labels", "soft voting", TRUST)]
)


def fitted_ensemble(name: str, **settings: Any) -> Any:
    """`QELTVotingClassifier` over the five models, fitted on the data set's fitting share."""
    from qelt_learn import QELTVotingClassifier

    from .real_models import models

    data = DATA_SETS[name]()
    _, fit = splits(len(data.labels))
    ensemble = QELTVotingClassifier(list(models().items()), validation="ordered",
                                    validation_fraction=VALIDATION_SHARE, **settings)
    return ensemble.fit(data.features[:fit], data.labels[:fit])


def checked_ensemble(name: str, s: Streams, **settings: Any) -> Any:
    """`fitted_ensemble`, checked to fuse the models whose predictions the streams hold."""
    ensemble = fitted_ensemble(name, **settings)
    if not np.allclose(ensemble.estimator_proba(_test_features(name)), s.rows["healthy"], atol=1e-6):
        raise RuntimeError(f"{name}: the ensemble's estimators are not the streams' models")
    return ensemble


def fused_with_labels(ensemble: Any, s: Streams, rows: npt.NDArray[np.float32]) -> npt.NDArray[np.float64]:
    """The stream fused `delay` samples at a time, the labels known by then learned in between."""
    ensemble.reset()
    fused = np.empty(rows.shape[1])
    known = 0
    for start in range(0, rows.shape[1], s.delay):
        # Sample t's label is known at sample t + delay.
        upto = max(known, start - s.delay + 1)
        if upto > known:
            ensemble.learn_fused_labels(rows[:, known:upto], s.y_test[known:upto])
            known = upto
        stop = min(start + s.delay, rows.shape[1])
        fused[start:stop] = ensemble.partial_fuse_proba(rows[:, start:stop])[:, 1]
    ensemble.reset()
    return fused


def fused_by_event(ensemble: Any, s: Streams, rows: npt.NDArray[np.float32]) -> npt.NDArray[np.float64]:
    """The stream fused one event at a time, each under its key; each label learned by its key
    as soon as it is known, before the event it comes with."""
    ensemble.reset()
    fused = np.empty(rows.shape[1])
    events = np.ascontiguousarray(rows.T)
    labels = s.y_test.tolist()
    for t, event in enumerate(events):
        if t >= s.delay:  # sample t - delay's label is known at sample t
            ensemble.learn_label(t - s.delay, labels[t - s.delay])
        fused[t] = ensemble.partial_fuse_one(event, key=t)
    ensemble.reset()
    return fused


def probabilities(ensemble: Any, s: Streams, condition: str, hedge_rate: float) -> dict[str, npt.NDArray[np.float64]]:
    rows = s.rows[condition]
    validation_mcc = np.array([anchors.mcc(s.y_validation, r >= np.float32(0.5)) for r in s.validation])
    out = {
        TRUST: ensemble.fuse_proba(rows)[:, 1],
        LABELS: fused_with_labels(ensemble, s, rows),
        BY_EVENT: fused_by_event(ensemble, s, rows),
        "soft voting": anchors.soft_voting(rows),
        "MCC-weighted": anchors.weighted_voting(rows, validation_mcc),
        "median": anchors.median(rows),
        "best single": rows[s.best].astype(np.float64),
        "stacking": s.stacking[condition],
        "Hedge, labels": anchors.online_hedge(s, rows, hedge_rate),
    }
    mode = ensemble.base_rate_choice
    out[PRIOR] = ensemble.set_params(base_rate_choice="prior").fuse_proba(rows)[:, 1]
    ensemble.set_params(base_rate_choice=mode)
    return out


@dataclass(frozen=True)
class Cell:
    data: str
    condition: str
    scores: dict[str, tuple[tuple[float, ...], tuple[float, ...]]]  # method: (whole, after)
    # (method, anchor): the bootstrap's verdicts after the fault, in MCC and in log loss (+1 a
    # significant win of the method, -1 a significant loss, 0 neither).
    significance: dict[tuple[str, str], tuple[int, int]]


def metrics(y: npt.NDArray[np.bool_], p: npt.NDArray[np.float64]) -> tuple[float, ...]:
    p = np.clip(p, 0.0, 1.0)
    labels = p >= 0.5
    clipped = np.clip(p, 1e-15, 1 - 1e-15)
    log_loss = float(-np.mean(np.where(y, np.log(clipped), np.log1p(-clipped))))
    return (anchors.mcc(y, labels), float(np.mean(labels == y)), log_loss, float(np.mean((p - y) ** 2)))


def evaluate(names: list[str], cache: Path | None, progress: Any = sys.stderr, **settings: Any) -> list[Cell]:
    cells = []
    for name in names:
        started = time.perf_counter()
        s = cached_streams(name, cache)
        ensemble = checked_ensemble(name, s, **settings)
        rate = anchors.hedge_rate(s)
        for condition in CONDITIONS:
            scores = {}
            fused = probabilities(ensemble, s, condition, rate)
            for method, p in fused.items():
                scores[method] = (metrics(s.y_test, p), metrics(s.y_test[s.middle:], p[s.middle:]))
            paired = Paired(s.y_test[s.middle:])
            significance = {}
            for method, anchor in PAIRS:
                mcc, loss = paired.intervals(fused[method][s.middle:], fused[anchor][s.middle:])
                significance[method, anchor] = (verdict(mcc), verdict(loss))
            cells.append(Cell(name, condition, scores, significance))
        print(f"{name}: {time.perf_counter() - started:.0f} s", file=progress, flush=True)
    return cells


def _test_features(name: str) -> npt.NDArray[np.float64]:
    data = DATA_SETS[name]()
    return data.features[splits(len(data.labels))[1]:]


def cell_table(cells: list[Cell]) -> str:
    head = " | ".join(METRICS) + " | " + " | ".join(f"{m} after" for m in METRICS)
    lines = [f"| data | condition | method | {head} |", "| --- | --- | --- |" + " ---: |" * 8]
    for cell in cells:
        for method, (whole, after) in cell.scores.items():
            numbers = " | ".join(f"{v:.3f}" for v in (*whole, *after))
            lines.append(f"| {cell.data} | {cell.condition} | {method} | {numbers} |")
    return "\n".join(lines)


def tally(cells: list[Cell], method: str, anchor: str, metric: int) -> tuple[int, int, int, float, float]:
    """Wins, ties (equal to three decimals), losses, mean and worst margin of `method` over
    `anchor` after the fault; a lower log loss or Brier score is a win."""
    sign = 1.0 if metric < 2 else -1.0
    margins = np.array([sign * (c.scores[method][1][metric] - c.scores[anchor][1][metric]) for c in cells])
    rounded = np.round(margins, 3)
    return (int(np.sum(rounded > 0)), int(np.sum(rounded == 0)), int(np.sum(rounded < 0)),
            float(margins.mean()), float(margins.min()))


def significant(cells: list[Cell], method: str, anchor: str, metric: int) -> tuple[int, int, int]:
    """Significant wins, cells where the interval holds 0, and significant losses."""
    verdicts = [c.significance[method, anchor][0 if metric == 0 else 1] for c in cells]
    return verdicts.count(1), verdicts.count(0), verdicts.count(-1)


def summary(cells: list[Cell]) -> str:
    lines = ["| method | against | MCC after: W / T / L | significant | mean | worst "
             "| log loss after: W / T / L | significant | mean |",
             "| --- | --- | --- | --- | ---: | ---: | --- | --- | ---: |"]
    for method, anchor in PAIRS:
        w, t, l, mean, worst = tally(cells, method, anchor, 0)
        sw, st, sl = significant(cells, method, anchor, 0)
        lw, lt, ll, lmean, _ = tally(cells, method, anchor, 2)
        lsw, lst, lsl = significant(cells, method, anchor, 2)
        lines.append(f"| {method} | {anchor} | {w} / {t} / {l} | {sw} / {st} / {sl} | {mean:+.3f} "
                     f"| {worst:+.3f} | {lw} / {lt} / {ll} | {lsw} / {lst} / {lsl} | {lmean:+.3f} |")
    return "\n".join(lines)


def label_costs(name: str, cache: Path | None) -> str:
    """What labels cost on the data set's ensemble, per call and per label, and what a full
    buffer of events waiting for their labels holds in memory."""
    from .label_costs import measured

    return measured(fitted_ensemble(name), cached_streams(name, cache))


def main(argv: list[str] | None = None) -> list[Cell]:
    parser = argparse.ArgumentParser(prog="python -m benchmarks.quality",
                                     description=(__doc__ or "").split("\n")[0])
    parser.add_argument("--quick", action="store_true", help=f"only {', '.join(QUICK)}")
    parser.add_argument("--data", help=f"data sets, comma-separated (of {', '.join(DATA_SETS)})")
    parser.add_argument("--cache", type=Path, help="keep the fitted streams here between runs")
    parser.add_argument("--cells", action="store_true", help="also print every cell's scores")
    args = parser.parse_args(argv)
    names = list(QUICK) if args.quick else args.data.split(",") if args.data else list(DATA_SETS)
    cells = evaluate(names, args.cache)
    if args.cells:
        print(cell_table(cells) + "\n")
    print(summary(cells))
    print("\n" + label_costs(names[0], args.cache))
    return cells


if __name__ == "__main__":
    main()
