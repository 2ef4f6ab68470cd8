"""Evidence that one estimator has gone wrong, accumulated over samples.

A penalty fires on a sample whose conflict stands out, and forgets it within a few samples: a
fault that grows slowly (a drifting input, a model decaying into noise) may never make one sample
stand out. This statistic sums the evidence instead, per estimator and flow, from what every
sample already holds (the estimators' predictions), without touching the engine.

For each sample, estimator i's distance from the others' mean, |p_i - mean of the others|, less
the mean of those distances over the estimators: its relative distance (the part that is its own,
not the whole ensemble's). Each estimator of a flow first learns its baseline from `warm_up`
samples: the median of its relative distance, and its scale, 1.4826 times their median absolute
deviation (at least `min_scale`). It then watches: with z the relative distance less the baseline,
over the scale, a one-sided CUSUM, C_t = C_{t-1} + (z_t - allowance) from C = 0 and
S_t = C_t - min(0, C_1, ..., C_t). S rises while the estimator lies farther from the others than
it used to, by more than the allowance, and is 0 whenever that evidence has drained away. Where S
exceeds `threshold` the estimator is reported, and learns its baseline anew from the next
`warm_up` samples: a lasting change is reported once, and what it has become is watched from then
on, as a drift detector starts again after a detection.

Every step is an element-wise operation or a running sum or minimum in double precision, in a
fixed order: the results are the same, bit for bit, whether the samples come one at a time or in
batches of any size, and across a saved and restored state.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from numbers import Integral, Real
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt

Values = npt.NDArray[np.float64]
Mask = npt.NDArray[np.bool_]

# The median absolute deviation of a normal distribution, in standard deviations.
_MAD_SCALE = 1.4826


class Evidence(NamedTuple):
    """What one `update` saw: one row per estimator, one column per sample of the batch."""

    statistic: Values  # S after each sample (0 while the estimator learns its baseline)
    reported: Mask  # the estimator is reported with the sample
    relearning: Mask  # after the sample, it learns its baseline anew after a report


def relative_distances(p: Values) -> Values:
    """Each estimator's distance from the others' mean, less the mean of those distances; sums
    over the estimators in their order, so that each sample's values depend on it alone."""
    n = p.shape[0]
    total = p[0].copy()
    for row in p[1:]:
        total += row
    distance = np.abs(p - (total - p) / (n - 1))
    spread = distance[0].copy()
    for row in distance[1:]:
        spread += row
    relative: Values = distance - spread / n
    return relative


@dataclass
class _Watch:
    """One estimator of one flow: the samples of its baseline until there are enough, then its
    baseline and its CUSUM."""

    learning: list[float] = field(default_factory=list)
    watching: bool = False
    reported: bool = False  # it has been reported since it last watched
    median: float = 0.0
    scale: float = 0.0
    cusum: float = 0.0  # C
    low: float = 0.0  # min(0, C so far)

    def saved(self) -> dict[str, Any]:
        return {**vars(self), "learning": list(self.learning)}


def _integer(name: str, value: object, low: int) -> int:
    if isinstance(value, bool) or not isinstance(value, Integral) or int(value) < low:
        raise ValueError(f"{name} must be an integer of at least {low}, got {value!r}")
    return int(value)


def _finite_real(name: str, value: object, low: float, low_open: bool) -> float:
    if isinstance(value, bool) or not isinstance(value, Real) or not math.isfinite(float(value)):
        raise ValueError(f"{name} must be a finite real number, got {value!r}")
    number = float(value)
    if number < low or (low_open and number == low):
        bound = f"above {low:g}" if low_open else f"at least {low:g}"
        raise ValueError(f"{name} must be {bound}, got {value!r}")
    return number


class FaultEvidence:
    """Accumulated evidence of a fault, per estimator and flow (see the module's text).

    The defaults are the setting that `python -m benchmarks.detection` chooses on its choosing
    data sets for at most 5 false reports per 10,000 healthy samples there. Each event costs
    O(n_estimators); a flow keeps a few floats per estimator, and the samples of a baseline while
    it is being learned.

    Parameters
    ----------
    n_estimators : int
        The number of estimators: the rows of every batch. With two, neither can stand out from
        the other (their distances are the same), and nothing is reported.
    allowance : float, default=0.25
        Evidence drained per sample, in units of the estimator's scale.
    threshold : float, default=80
        The statistic above which an episode starts.
    warm_up : int, default=100
        The samples from which each estimator of a flow learns its baseline, at first and after
        each report; none of them is reported.
    min_scale : float, default=0.01
        The least scale of a relative distance, so that an estimator that barely moved while the
        baseline was learned is not reported for its first small move.
    """

    def __init__(
        self,
        n_estimators: int,
        *,
        allowance: float = 0.25,
        threshold: float = 80.0,
        warm_up: int = 100,
        min_scale: float = 0.01,
    ) -> None:
        self._configure(n_estimators, allowance, threshold, warm_up, min_scale)

    def _configure(
        self, n_estimators: int, allowance: float, threshold: float, warm_up: int, min_scale: float
    ) -> None:
        """Checks and takes the settings, with no flow yet."""
        self.n_estimators = _integer("n_estimators", n_estimators, 2)
        self.allowance = _finite_real("allowance", allowance, 0.0, low_open=False)
        self.threshold = _finite_real("threshold", threshold, 0.0, low_open=True)
        self.warm_up = _integer("warm_up", warm_up, 1)
        self.min_scale = _finite_real("min_scale", min_scale, 0.0, low_open=True)
        self._flows: dict[int | None, list[_Watch]] = {}

    def __repr__(self) -> str:
        return (
            f"FaultEvidence(n_estimators={self.n_estimators}, allowance={self.allowance!r}, "
            f"threshold={self.threshold!r}, warm_up={self.warm_up}, min_scale={self.min_scale!r})"
        )

    @property
    def flow_count(self) -> int:
        """How many flows have state."""
        return len(self._flows)

    def update(self, values: npt.ArrayLike, flow_ids: npt.ArrayLike | None = None) -> Evidence:
        """Take a batch of samples, in order, and say what each did to each estimator's evidence.

        Parameters
        ----------
        values : array-like of shape (n_estimators, n_samples)
            Each estimator's class-1 probability for each sample: real and finite.
        flow_ids : array-like of shape (n_samples,) of int, default=None
            The flow of each sample, each flow with its own baselines and statistics; None: every
            sample in one flow (not any of the integer ones).

        A refused batch changes nothing.
        """
        p = self._checked_values(values)
        ids = self._checked_flow_ids(flow_ids, p.shape[1])
        relative = relative_distances(p)
        evidence = Evidence(
            np.zeros(p.shape), np.zeros(p.shape, dtype=np.bool_), np.zeros(p.shape, dtype=np.bool_)
        )
        for flow, columns in _flows_in_order(ids, p.shape[1]):
            watches = self._flows.get(flow)
            if watches is None:
                watches = self._flows[flow] = [_Watch() for _ in range(self.n_estimators)]
            for i, watch in enumerate(watches):
                self._advance(watch, relative[i, columns], i, np.arange(p.shape[1])[columns], evidence)
        return evidence

    def _advance(
        self, watch: _Watch, x: Values, row: int, columns: npt.NDArray[np.intp], out: Evidence
    ) -> None:
        """One estimator's samples of one flow, in order, written into their columns of `out`."""
        at = 0
        while at < x.shape[0]:
            if not watch.watching:
                taken = min(self.warm_up - len(watch.learning), x.shape[0] - at)
                watch.learning.extend(x[at:at + taken].tolist())
                out.relearning[row, columns[at:at + taken]] = watch.reported
                at += taken
                if len(watch.learning) == self.warm_up:
                    self._set_baseline(watch)
                continue
            steps = (x[at:] - watch.median) / watch.scale - self.allowance
            cusum = np.add.accumulate(np.concatenate([[watch.cusum], steps]))[1:]
            low = np.minimum.accumulate(np.concatenate([[watch.low], cusum]))[1:]
            s = cusum - low
            above = np.flatnonzero(s > self.threshold)
            stop = x.shape[0] - at if above.size == 0 else int(above[0]) + 1
            out.statistic[row, columns[at:at + stop]] = s[:stop]
            if above.size == 0:
                watch.cusum, watch.low = float(cusum[-1]), float(low[-1])
            else:
                out.reported[row, columns[at + stop - 1]] = True
                # Learn anew from the next samples, and watch again from 0.
                watch.watching, watch.reported, watch.learning = False, True, []
                watch.cusum = watch.low = 0.0
            at += stop

    def _set_baseline(self, watch: _Watch) -> None:
        samples = np.array(watch.learning)
        median = float(np.median(samples))
        deviation = float(np.median(np.abs(samples - median)))
        watch.median, watch.scale = median, max(_MAD_SCALE * deviation, self.min_scale)
        watch.learning, watch.watching, watch.reported = [], True, False

    def _checked_values(self, values: npt.ArrayLike) -> Values:
        array = np.asarray(values)
        if array.dtype.kind not in "biuf" or array.dtype == np.bool_:
            raise ValueError(f"values must be real numbers, got an array of {array.dtype}")
        if array.ndim != 2 or array.shape[0] != self.n_estimators:
            raise ValueError(
                f"values must have shape (n_estimators={self.n_estimators}, n_samples), got "
                f"{array.shape}"
            )
        p = array.astype(np.float64)
        if not np.isfinite(p).all():
            raise ValueError("values must be finite")
        return p

    @staticmethod
    def _checked_flow_ids(
        flow_ids: npt.ArrayLike | None, samples: int
    ) -> npt.NDArray[np.int64] | None:
        if flow_ids is None:
            return None
        ids = np.asarray(flow_ids)
        if ids.dtype.kind not in "iu" or ids.ndim != 1 or ids.shape[0] != samples:
            raise ValueError(
                f"flow_ids must be {samples} integers, one per sample, got {ids.dtype} of shape "
                f"{ids.shape}"
            )
        if ids.dtype.kind == "u" and ids.size and ids.max() > np.iinfo(np.int64).max:
            raise ValueError("flow_ids must fit in 64-bit signed integers")
        return ids.astype(np.int64)

    def __getstate__(self) -> dict[str, Any]:
        settings = {
            "n_estimators": self.n_estimators,
            "allowance": self.allowance,
            "threshold": self.threshold,
            "warm_up": self.warm_up,
            "min_scale": self.min_scale,
        }
        flows = {flow: [watch.saved() for watch in watches] for flow, watches in self._flows.items()}
        return {"settings": settings, "flows": flows}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self._configure(**state["settings"])
        self._flows = {
            flow: [_Watch(**{**saved, "learning": list(saved["learning"])}) for saved in watches]
            for flow, watches in state["flows"].items()
        }


def _flows_in_order(
    ids: npt.NDArray[np.int64] | None, samples: int
) -> list[tuple[int | None, npt.NDArray[np.intp] | slice]]:
    """Each flow of a batch with its samples' columns, in the order of the samples."""
    if ids is None:
        return [(None, slice(0, samples))]
    flows, first, inverse = np.unique(ids, return_index=True, return_inverse=True)
    order = np.argsort(inverse, kind="stable")
    bounds = np.cumsum(np.bincount(inverse, minlength=len(flows)))[:-1]
    groups = np.split(order, bounds)
    return [(int(flows[g]), groups[g]) for g in np.argsort(first, kind="stable")]
