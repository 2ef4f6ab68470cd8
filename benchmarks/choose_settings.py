"""How the default settings of `QELTVotingClassifier` are chosen, without reporting on the data
that chose them.

    python -m benchmarks.choose_settings [--cache DIR] [--quick]

The data sets of `benchmarks.datasets` fall into two groups. Settings are chosen on one group
and reported on the other, then the groups swap roles; the defaults are those chosen on the
first group, and the figures that describe them are the second group's.

1. The fusion settings ("trust" mode, without labels): every combination of the grid below is
   run on every data set and condition, by `fuse_proba` on an ensemble fitted once per data set.
   The choice is the combination with the most cells (data set and condition) in which it is at
   least as good as soft voting in MCC after the fault (to three decimals), plus the most cells
   no more than 0.01 worse, plus the most cells with a lower log loss after; ties go to the
   larger mean MCC margin.
2. Then, with those settings, the label settings (half-life and score share): the stream learns
   each label `delay` samples after its own (as in `benchmarks.quality`); the choice is the pair
   with the most cells at least as good as the online Hedge in MCC after, plus the most with a
   lower log loss after (the count of cells within 0.01 counts too, as above).
"""

from __future__ import annotations

import argparse
import itertools
import sys
import time
from dataclasses import dataclass
from functools import cache
from pathlib import Path
from typing import Any

import numpy as np

from . import anchors
from .quality import fitted_ensemble, fused_with_labels, metrics
from .quality_streams import CONDITIONS, Streams, cached_streams

GROUPS = (
    ("football", "rain", "glucose", "volatility", "seattle_hourly"),
    ("sunspots", "england_rain", "co2", "nox"),
)
FUSION_GRID: dict[str, tuple[Any, ...]] = {
    "trust_score": ("brier", "log_loss", "mcc"),
    "base_rate_share": (0.03, 0.1, 0.2),
    "score_share": (0.0, 0.15, 0.3, 0.5, 1.0),
    "conflict_threshold": (0.2, 0.25, 0.3, 0.35),
    "max_penalty": (0.15, 0.25, 0.5),
    "trust_restore_speed": (0.03, 0.1, 0.25),
    "b": (1.0, 3.0),
}
LABEL_GRID: dict[str, tuple[Any, ...]] = {
    "label_half_life": (100.0, 300.0, 1000.0, None),
    "label_score_share": (0.3, 0.6, 1.0),
}


def fusion_settings() -> list[dict[str, Any]]:
    """Every combination of the grid, once: the shares do not apply to "mcc"."""
    seen, out = set(), []
    for values in itertools.product(*FUSION_GRID.values()):
        setting = dict(zip(FUSION_GRID, values))
        if setting["trust_score"] == "mcc":
            setting.update(base_rate_share=0.1, score_share=1.0)
        key = tuple(setting.values())
        if key not in seen:
            seen.add(key)
            out.append(setting)
    return out


@dataclass
class Margins:
    """Per setting, data set and condition: MCC after minus the anchor's, and the anchor's log
    loss after minus the setting's (positive is better for both)."""

    settings: list[dict[str, Any]]
    names: list[str]
    mcc: np.ndarray  # (settings, data sets, conditions)
    log_loss: np.ndarray

    def score(self, setting: int, names: tuple[str, ...]) -> tuple[float, float]:
        rows = [self.names.index(n) for n in names]
        mcc, loss = self.mcc[setting, rows].ravel(), self.log_loss[setting, rows].ravel()
        counted = np.mean(np.round(mcc, 3) >= 0) + np.mean(mcc >= -0.01) + np.mean(loss > 0)
        return float(counted), float(mcc.mean())

    def best(self, names: tuple[str, ...]) -> int:
        return max(range(len(self.settings)), key=lambda i: self.score(i, names))

    def report(self, setting: int, names: tuple[str, ...]) -> str:
        rows = [self.names.index(n) for n in names]
        mcc, loss = self.mcc[setting, rows].ravel(), self.log_loss[setting, rows].ravel()
        return (f"MCC after at least as good in {np.mean(np.round(mcc, 3) >= 0):.0%} of {mcc.size} cells, "
                f"within 0.01 in {np.mean(mcc >= -0.01):.0%}, mean {mcc.mean():+.4f}, worst {mcc.min():+.3f}; "
                f"log loss after lower in {np.mean(loss > 0):.0%}, mean {loss.mean():+.4f}")


@cache
def _fitted(name: str) -> Any:
    return fitted_ensemble(name)  # trained once per run: the settings change, not the models


def _after(s: Streams, p: np.ndarray) -> tuple[float, float]:
    scores = metrics(s.y_test[s.middle:], p[s.middle:])
    return scores[0], scores[2]


def fusion_margins(names: list[str], cache: Path | None, quick: bool) -> Margins:
    settings = fusion_settings()
    if quick:
        settings = settings[:: max(1, len(settings) // 24)]
    mcc = np.zeros((len(settings), len(names), len(CONDITIONS)))
    loss = np.zeros_like(mcc)
    for d, name in enumerate(names):
        started = time.perf_counter()
        s, ensemble = cached_streams(name, cache), _fitted(name)
        for c, condition in enumerate(CONDITIONS):
            rows = s.rows[condition]
            soft = _after(s, anchors.soft_voting(rows))
            for i, setting in enumerate(settings):
                fused = _after(s, ensemble.set_params(**setting).fuse_proba(rows)[:, 1])
                mcc[i, d, c], loss[i, d, c] = fused[0] - soft[0], soft[1] - fused[1]
        print(f"{name}: {len(settings)} settings, {time.perf_counter() - started:.0f} s",
              file=sys.stderr, flush=True)
    return Margins(settings, names, mcc, loss)


def label_margins(names: list[str], cache: Path | None, chosen: dict[str, Any]) -> Margins:
    settings = [{**chosen, **dict(zip(LABEL_GRID, v))} for v in itertools.product(*LABEL_GRID.values())]
    mcc = np.zeros((len(settings), len(names), len(CONDITIONS)))
    loss = np.zeros_like(mcc)
    for d, name in enumerate(names):
        started = time.perf_counter()
        s, ensemble = cached_streams(name, cache), _fitted(name)
        rate = anchors.hedge_rate(s)
        for c, condition in enumerate(CONDITIONS):
            rows = s.rows[condition]
            hedge = _after(s, anchors.online_hedge(s, rows, rate))
            for i, setting in enumerate(settings):
                fused = _after(s, fused_with_labels(ensemble.set_params(**setting), s, rows))
                mcc[i, d, c], loss[i, d, c] = fused[0] - hedge[0], hedge[1] - fused[1]
        print(f"{name}: label settings, {time.perf_counter() - started:.0f} s", file=sys.stderr, flush=True)
    return Margins(settings, names, mcc, loss)


def main(argv: list[str] | None = None) -> dict[str, Any]:
    parser = argparse.ArgumentParser(prog="python -m benchmarks.choose_settings",
                                     description=(__doc__ or "").split("\n")[0])
    parser.add_argument("--cache", type=Path, help="keep the fitted streams here between runs")
    parser.add_argument("--quick", action="store_true", help="a sparse grid on the first data set of each group")
    args = parser.parse_args(argv)
    groups = tuple(g[:1] for g in GROUPS) if args.quick else GROUPS
    names = [n for g in groups for n in g]
    fusion = fusion_margins(names, args.cache, args.quick)
    chosen_first: dict[str, Any] = {}
    for chooser, judge in (groups, groups[::-1]):
        best = fusion.best(chooser)
        setting = fusion.settings[best]
        labels = label_margins(list(chooser + judge), args.cache, setting)
        learned = labels.best(chooser)
        learning = {k: labels.settings[learned][k] for k in LABEL_GRID}
        print(f"\nchosen on {', '.join(chooser)}: {setting}, {learning}")
        print(f"  against soft voting there: {fusion.report(best, chooser)}")
        print(f"  against soft voting on {', '.join(judge)}: {fusion.report(best, judge)}")
        print(f"  with labels, against Hedge there: {labels.report(learned, chooser)}")
        print(f"  with labels, against Hedge on {', '.join(judge)}: {labels.report(learned, judge)}")
        if not chosen_first:
            chosen_first = labels.settings[learned]
    return chosen_first


if __name__ == "__main__":
    main()
