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
   larger mean MCC margin. The grid holds the relative conflict thresholds only: the other
   fusion settings keep the defaults that an earlier run of this choice took from 2,232
   combinations of `trust_score`, `base_rate_share`, `score_share`, `conflict_threshold` (then
   the engine's own), `max_penalty`, `b` and `trust_restore_speed` (`--full` runs that grid
   again, its thresholds relative).
2. Then, with those settings, the label settings (how labels become weights, their half-life,
   and the linear blend's score share): the stream learns each label by its event's key as
   soon as it is known, `delay` samples after its own (as in `benchmarks.quality`); the choice
   is the setting with the largest share of cells at least as good as the online Hedge in log
   loss after (to three decimals), less the share of cells where it is significantly worse in
   log loss after (`benchmarks.bootstrap`); ties go to the larger mean log-loss margin. Log
   loss alone: MCC at 0.5 over half a stream is too noisy to choose by (an oracle that drops the
   faulty model at the fault beats soft voting in MCC after in only 22 of 36 fault cells).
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
from .bootstrap import Paired, verdict
from .quality import fitted_ensemble, fused_by_event, metrics
from .quality_streams import CONDITIONS, Streams, cached_streams

GROUPS = (
    ("football", "rain", "glucose", "volatility", "seattle_hourly"),
    ("sunspots", "england_rain", "co2", "nox"),
)
# Relative thresholds: with five estimators, 0.42 to 0.94 are the engine's 0.2 to 0.45, the
# earlier grid's 0.2 to 0.35 among them.
THRESHOLDS = (0.42, 0.52, 0.625, 0.73, 0.83, 0.94)
FULL_GRID: dict[str, tuple[Any, ...]] = {
    "trust_score": ("brier", "log_loss", "mcc"),
    "base_rate_share": (0.03, 0.1, 0.2),
    "score_share": (0.0, 0.15, 0.3, 0.5, 1.0),
    "relative_conflict_threshold": THRESHOLDS,
    "max_penalty": (0.15, 0.25, 0.5),
    "trust_restore_speed": (0.03, 0.1, 0.25),
    "b": (1.0, 3.0),
}
FUSION_GRID: dict[str, tuple[Any, ...]] = {"relative_conflict_threshold": THRESHOLDS}
HALF_LIVES = (100.0, 300.0, 1000.0, 3000.0, None)
LABEL_SETTINGS: list[dict[str, Any]] = [
    {"label_weights": "exponential", "label_half_life": h} for h in HALF_LIVES
] + [
    {"label_weights": "linear", "label_half_life": h, "label_score_share": share}
    for h in HALF_LIVES
    for share in (0.3, 0.6, 1.0)
]


def fusion_settings(grid: dict[str, tuple[Any, ...]]) -> list[dict[str, Any]]:
    """Every combination of the grid, once: the shares do not apply to "mcc"."""
    seen, out = set(), []
    for values in itertools.product(*grid.values()):
        setting = dict(zip(grid, values))
        if setting.get("trust_score") == "mcc":
            setting.update(base_rate_share=0.1, score_share=1.0)
        key = tuple(setting.values())
        if key not in seen:
            seen.add(key)
            out.append(setting)
    return out


@dataclass
class Margins:
    """Per setting, data set and condition: MCC after minus the anchor's, and the anchor's log
    loss after minus the setting's (positive is better for both); with labels, the bootstrap's
    verdict on the log-loss margin (-1 a significant loss)."""

    settings: list[dict[str, Any]]
    names: list[str]
    mcc: np.ndarray  # (settings, data sets, conditions)
    log_loss: np.ndarray
    significance: np.ndarray | None = None

    def _cells(self, setting: int, names: tuple[str, ...]) -> tuple[np.ndarray, ...]:
        rows = [self.names.index(n) for n in names]
        sig = None if self.significance is None else self.significance[setting, rows].ravel()
        return self.mcc[setting, rows].ravel(), self.log_loss[setting, rows].ravel(), sig  # type: ignore[return-value]

    def score(self, setting: int, names: tuple[str, ...]) -> tuple[float, float]:
        mcc, loss, sig = self._cells(setting, names)
        if sig is None:  # the fusion settings, against soft voting
            counted = np.mean(np.round(mcc, 3) >= 0) + np.mean(mcc >= -0.01) + np.mean(loss > 0)
            return float(counted), float(mcc.mean())
        return float(np.mean(np.round(loss, 3) >= 0) - np.mean(sig < 0)), float(loss.mean())

    def best(self, names: tuple[str, ...]) -> int:
        return max(range(len(self.settings)), key=lambda i: self.score(i, names))

    def report(self, setting: int, names: tuple[str, ...]) -> str:
        mcc, loss, sig = self._cells(setting, names)
        text = (f"MCC after at least as good in {np.mean(np.round(mcc, 3) >= 0):.0%} of {mcc.size} cells, "
                f"within 0.01 in {np.mean(mcc >= -0.01):.0%}, mean {mcc.mean():+.4f}, worst {mcc.min():+.3f}; "
                f"log loss after lower in {np.mean(loss > 0):.0%}, at least as good in "
                f"{np.mean(np.round(loss, 3) >= 0):.0%}, mean {loss.mean():+.4f}")
        if sig is not None:
            text += f"; significantly worse in log loss after in {int(np.sum(sig < 0))}, better in {int(np.sum(sig > 0))}"
        return text


@cache
def _fitted(name: str, half_life: float | None = 1000.0) -> Any:
    """Trained once per run and label half-life: the settings change, not the models, but fit
    chooses the exponential label weights' rate and share with the half-life it is given."""
    return fitted_ensemble(name, label_half_life=half_life)


def _after(s: Streams, p: np.ndarray) -> tuple[float, float]:
    scores = metrics(s.y_test[s.middle:], p[s.middle:])
    return scores[0], scores[2]


def fusion_margins(names: list[str], cache: Path | None, quick: bool, full: bool) -> Margins:
    settings = fusion_settings(FULL_GRID if full else FUSION_GRID)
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
    settings = [{**chosen, **setting} for setting in LABEL_SETTINGS]
    mcc = np.zeros((len(settings), len(names), len(CONDITIONS)))
    loss = np.zeros_like(mcc)
    significance = np.zeros(mcc.shape, dtype=np.int64)
    for d, name in enumerate(names):
        started = time.perf_counter()
        s = cached_streams(name, cache)
        rate = anchors.hedge_rate(s)
        for i, setting in enumerate(settings):
            ensemble = _fitted(name, setting["label_half_life"]).set_params(**setting)
            for c, condition in enumerate(CONDITIONS):
                rows = s.rows[condition]
                hedged = anchors.online_hedge(s, rows, rate)
                hedge = _after(s, hedged)
                fused_p = fused_by_event(ensemble, s, rows)
                fused = _after(s, fused_p)
                mcc[i, d, c], loss[i, d, c] = fused[0] - hedge[0], hedge[1] - fused[1]
                paired = Paired(s.y_test[s.middle:])
                significance[i, d, c] = verdict(paired.intervals(fused_p[s.middle:], hedged[s.middle:])[1])
        print(f"{name}: label settings, {time.perf_counter() - started:.0f} s", file=sys.stderr, flush=True)
    return Margins(settings, names, mcc, loss, significance)


def main(argv: list[str] | None = None) -> dict[str, Any]:
    parser = argparse.ArgumentParser(prog="python -m benchmarks.choose_settings",
                                     description=(__doc__ or "").split("\n")[0])
    parser.add_argument("--cache", type=Path, help="keep the fitted streams here between runs")
    parser.add_argument("--quick", action="store_true", help="a sparse grid on the first data set of each group")
    parser.add_argument("--full", action="store_true", help="the whole fusion grid (hours), not the thresholds alone")
    args = parser.parse_args(argv)
    groups = tuple(g[:1] for g in GROUPS) if args.quick else GROUPS
    names = [n for g in groups for n in g]
    fusion = fusion_margins(names, args.cache, args.quick, args.full)
    chosen_first: dict[str, Any] = {}
    for chooser, judge in (groups, groups[::-1]):
        best = fusion.best(chooser)
        setting = fusion.settings[best]
        labels = label_margins(list(chooser + judge), args.cache, setting)
        learned = labels.best(chooser)
        print(f"\nlabel settings on {', '.join(chooser)}, best first:")
        for i in sorted(range(len(labels.settings)), key=lambda i: labels.score(i, chooser), reverse=True):
            tried = {k: v for k, v in labels.settings[i].items() if k.startswith("label_")}
            print(f"  {tried}: {labels.report(i, chooser)}")
        learning = {k: v for k, v in labels.settings[learned].items() if k.startswith("label_")}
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
