"""Whether a fault report should also lower the reported estimator's trust: measured, not assumed.

    python -m benchmarks.report_trust [--quick] [--data NAME,...] [--cache DIR] [--budget B]

On the data sets and conditions of `benchmarks.quality`, "QELT trust" as it fuses, against the same
fusion in which an estimator that the accumulated evidence (`qelt_learn._fault_evidence`) reports
has its fusion weight cut by a share (the other estimators' growing in proportion, the base
rate's unchanged) from the sample after the report, while its baseline is learned anew; its
penalties carry on as they are.

The evidence takes the setting that `benchmarks.detection` chooses for it on the first group of data
sets, with at most `--budget` false reports per 10,000 healthy samples there (5 unless told); the
share is chosen on the same group as `benchmarks.choose_settings` chooses (the most cells at least
as good as the plain fusion in MCC after the fault, plus the most within 0.01, plus the most with a
lower log loss after), and measured on the other group.
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from . import anchors, detection, detectors
from .choose_settings import GROUPS, Margins
from .quality import checked_ensemble, metrics
from .quality_streams import CONDITIONS, Streams, cached_streams

CUTS = (0.0, 0.25, 0.5, 0.75, 1.0)  # 0: the plain fusion


def cut_trust(trust: npt.NDArray[np.float32], reported: npt.NDArray[np.bool_], cut: float) -> npt.NDArray[np.float32]:
    """The trust under which each reported estimator's fusion weight is cut by `cut`, the others'
    growing in proportion and the base rate's staying as it is."""
    from qelt_learn._trust import fusion_weights, trust_of_weights

    if cut == 0.0 or not reported.any():
        return trust
    weights = fusion_weights(trust)
    own = weights[:-1] * np.where(reported, 1.0 - cut, 1.0)
    return trust_of_weights(own / own.sum(), float(weights[-1]))


def fused_with_cuts(blueprint: Any, rows: npt.NDArray[np.float32], lowered_after: npt.NDArray[np.bool_],
                    cut: float) -> npt.NDArray[np.float64]:
    """The stream fused in stretches of constant trust: sample t with the weights cut that
    `lowered_after` holds for sample t - 1."""
    engine = blueprint.build()
    lowered = np.zeros_like(lowered_after)
    lowered[:, 1:] = lowered_after[:, :-1]
    changes = np.flatnonzero((lowered[:, 1:] != lowered[:, :-1]).any(axis=0)) + 1
    bounds = [0, *changes.tolist(), rows.shape[1]]
    fused = np.empty(rows.shape[1])
    for start, stop in zip(bounds[:-1], bounds[1:]):
        engine.set_trust(cut_trust(blueprint.trust, lowered[:, start], cut))
        fused[start:stop] = engine.probabilities(np.ascontiguousarray(rows[:, start:stop]), None)
    return fused


def _after(s: Streams, p: npt.NDArray[np.float64]) -> tuple[float, float]:
    scores = metrics(s.y_test[s.middle:], p[s.middle:])
    return scores[0], scores[2]


def evidence_setting(names: tuple[str, ...], cache: Path | None, budget: float) -> dict[str, Any]:
    """The evidence's setting as the detection benchmark chooses it on `names`."""
    grid = detectors.GRIDS[detectors.EVIDENCE]
    per_setting: list[dict[str, detection.Outcome]] = [{} for _ in grid]
    for name in names:
        stream = detectors.Stream(cached_streams(name, cache), {})
        for i, setting in enumerate(grid):
            found = detectors.reports(detectors.EVIDENCE, setting, stream)
            per_setting[i][name] = detection.outcome(found, stream)
    index = detection.choose(per_setting, names, budget)
    if index is None:
        raise SystemExit(f"no setting of the evidence has at most {budget:g} false reports on {', '.join(names)}")
    return grid[index]


def margins(names: list[str], cache: Path | None, setting: dict[str, Any], progress: Any = sys.stderr
            ) -> tuple[Margins, Margins]:
    """Against the plain fusion, and against soft voting, per cut, data set and condition."""
    from qelt_learn._fault_evidence import FaultEvidence
    from qelt_learn._voting import fitted_blueprint

    settings = [{"cut": c} for c in CUTS]
    plain = np.zeros((2, len(CUTS), len(names), len(CONDITIONS)))
    soft = np.zeros_like(plain)
    for d, name in enumerate(names):
        started = time.perf_counter()
        s = cached_streams(name, cache)
        ensemble = checked_ensemble(name, s)
        blueprint = fitted_blueprint(ensemble)
        for c, condition in enumerate(CONDITIONS):
            rows = s.rows[condition]
            base = _after(s, ensemble.fuse_proba(rows)[:, 1])
            voting = _after(s, anchors.soft_voting(rows))
            evidence = FaultEvidence(rows.shape[0], **setting).update(rows)
            lowered = evidence.reported | evidence.relearning
            for i, cut in enumerate(CUTS):
                fused = _after(s, fused_with_cuts(blueprint, rows, lowered, cut))
                for against, into in ((base, plain), (voting, soft)):
                    into[0, i, d, c] = fused[0] - against[0]
                    into[1, i, d, c] = against[1] - fused[1]
        print(f"{name}: {time.perf_counter() - started:.0f} s", file=progress, flush=True)
    return (Margins(settings, names, plain[0], plain[1]), Margins(settings, names, soft[0], soft[1]))


def main(argv: list[str] | None = None) -> dict[str, Any]:
    parser = argparse.ArgumentParser(prog="python -m benchmarks.report_trust",
                                     description=(__doc__ or "").split("\n")[0])
    parser.add_argument("--quick", action="store_true", help=f"only {', '.join(detection.QUICK)}")
    parser.add_argument("--data", help="data sets, comma-separated (of both groups)")
    parser.add_argument("--cache", type=Path, help="keep the fitted streams here between runs")
    parser.add_argument("--budget", type=float, default=5.0, help="false reports per 10,000 for the evidence's setting")
    args = parser.parse_args(argv)
    names = list(detection.QUICK) if args.quick else args.data.split(",") if args.data else [n for g in GROUPS for n in g]
    chooser, judge = detection.directions(names)[0]
    setting = evidence_setting(chooser, args.cache, args.budget)
    plain, soft = margins(list(chooser + judge), args.cache, setting)
    best = plain.best(chooser)
    print(f"evidence chosen on {', '.join(chooser)}: {setting}; cut chosen there: {CUTS[best]:g}")
    for i, cut in enumerate(CUTS[1:], start=1):
        print(f"\ncut {cut:g}{' (chosen)' if i == best else ''}:")
        for group, label in ((chooser, "there"), (judge, f"on {', '.join(judge)}")):
            print(f"  against the plain fusion {label}: {plain.report(i, group)}")
            print(f"  against soft voting {label}: {soft.report(i, group)}")
    print(f"\nthe plain fusion against soft voting on {', '.join(judge)}: {soft.report(0, judge)}")
    return {"setting": setting, "cut": CUTS[best]}


if __name__ == "__main__":
    main()
