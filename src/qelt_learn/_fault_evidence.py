"""Evidence that one estimator has gone wrong, accumulated over samples.

A penalty fires on a sample whose conflict stands out, and forgets it within a few samples: a
fault that grows slowly (a drifting input, a model decaying into noise) may never make one sample
stand out. This statistic sums the evidence instead, per estimator and flow, from what every
sample already holds (the estimators' predictions), without touching the engine.

For each sample, estimator i's distance from the others' mean, |p_i - mean of the others|, less
the mean of those distances over the estimators: its relative distance (the part that is its own,
not the whole ensemble's). The first `warm_up` samples of a flow set each estimator's baseline,
the median of its relative distance, and its scale, 1.4826 times their median absolute deviation
(at least `min_scale`). From then on, with z the relative distance less the baseline, over the
scale, a one-sided CUSUM: C_t = C_{t-1} + (z_t - allowance), S_t = C_t - min(0, C_1, ..., C_t).
S rises while the estimator lies farther from the others than it used to, by more than the
allowance, and is 0 whenever the evidence has drained away. An episode starts where S exceeds
`threshold` and lasts until S is back at 0.

Every step is an element-wise operation or a running sum or minimum in double precision, in a
fixed order: the results are the same, bit for bit, whether the samples come one at a time or in
batches of any size, and across a saved and restored state.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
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

    statistic: Values  # S after each sample (0 while the flow's baseline is being learned)
    in_episode: Mask  # the estimator is reported after the sample
    started: Mask  # an episode starts with the sample
    ended: Mask  # an episode ends with the sample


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
class _Flow:
    """One flow's state: its baseline samples until there are enough, then its baseline and its
    CUSUM per estimator."""

    learning: Values  # (samples so far, n) relative distances, until warm_up of them
    median: Values | None = None
    scale: Values | None = None
    cusum: Values | None = None  # C, per estimator
    low: Values | None = None  # min(0, C so far)
    in_episode: Mask | None = None

    def saved(self) -> dict[str, Any]:
        return {name: None if value is None else value.copy() for name, value in vars(self).items()}

    @classmethod
    def restored(cls, saved: dict[str, Any]) -> _Flow:
        flow = cls(np.array(saved["learning"]))
        for name, value in saved.items():
            setattr(flow, name, None if value is None else np.array(value))
        return flow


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
        The samples of each flow that set its baseline; none of them is reported.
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
        self._flows: dict[int | None, _Flow] = {}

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
            The flow of each sample, each flow with its own baseline and statistic; None: every
            sample in one flow (not any of the integer ones).

        A refused batch changes nothing.
        """
        p = self._checked_values(values)
        ids = self._checked_flow_ids(flow_ids, p.shape[1])
        relative = relative_distances(p)
        n, samples = p.shape
        statistic = np.zeros((n, samples))
        in_episode = np.zeros((n, samples), dtype=np.bool_)
        started = np.zeros_like(in_episode)
        ended = np.zeros_like(in_episode)
        for flow, columns in _flows_in_order(ids, samples):
            state = self._flows.get(flow)
            if state is None:
                state = self._flows[flow] = _Flow(np.zeros((0, n)))
            self._advance(
                state, relative[:, columns].T, columns, statistic, in_episode, started, ended
            )
        return Evidence(statistic, in_episode, started, ended)

    def _advance(
        self,
        state: _Flow,
        rows: Values,
        columns: npt.NDArray[np.intp] | slice,
        statistic: Values,
        in_episode: Mask,
        started: Mask,
        ended: Mask,
    ) -> None:
        """One flow's samples (rows: one per sample), written into its columns of the results."""
        learning = 0
        if state.median is None:
            learning = min(self.warm_up - state.learning.shape[0], rows.shape[0])
            state.learning = np.concatenate([state.learning, rows[:learning]])
            if state.learning.shape[0] < self.warm_up:
                return
            self._set_baseline(state)
        scored = rows[learning:]
        if scored.shape[0] == 0:
            return
        assert state.median is not None and state.scale is not None
        assert state.cusum is not None and state.low is not None and state.in_episode is not None
        steps = (scored - state.median) / state.scale - self.allowance
        cusum = np.add.accumulate(np.concatenate([state.cusum[None], steps]), axis=0)[1:]
        low = np.minimum.accumulate(np.concatenate([state.low[None], cusum]), axis=0)[1:]
        s = cusum - low
        # In an episode after a sample: the statistic went above the threshold since it was last
        # at 0 (an episode running before the batch counts as such a sample, at -1).
        index = np.arange(s.shape[0])[:, None]
        before = np.where(state.in_episode, -1, -2)
        last_above = np.maximum.accumulate(
            np.concatenate([before[None], np.where(s > self.threshold, index, -2)]), axis=0
        )[1:]
        last_zero = np.maximum.accumulate(
            np.concatenate([(-3 - before)[None], np.where(s == 0.0, index, -2)]), axis=0
        )[1:]
        episode = last_above > last_zero
        previous = np.concatenate([state.in_episode[None], episode[:-1]])
        at = _columns_after(columns, learning)
        statistic[:, at] = s.T
        in_episode[:, at] = episode.T
        started[:, at] = (episode & ~previous).T
        ended[:, at] = (previous & ~episode).T
        state.cusum, state.low = cusum[-1].copy(), low[-1].copy()
        state.in_episode = episode[-1].copy()

    def _set_baseline(self, state: _Flow) -> None:
        median = np.median(state.learning, axis=0)
        deviation = np.median(np.abs(state.learning - median), axis=0)
        state.median = median
        state.scale = np.maximum(_MAD_SCALE * deviation, self.min_scale)
        state.cusum = np.zeros(self.n_estimators)
        state.low = np.zeros(self.n_estimators)
        state.in_episode = np.zeros(self.n_estimators, dtype=np.bool_)
        state.learning = np.zeros((0, self.n_estimators))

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
        flows = {flow: s.saved() for flow, s in self._flows.items()}
        return {"settings": settings, "flows": flows}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self._configure(**state["settings"])
        self._flows = {flow: _Flow.restored(saved) for flow, saved in state["flows"].items()}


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


def _columns_after(
    columns: npt.NDArray[np.intp] | slice, skipped: int
) -> npt.NDArray[np.intp] | slice:
    if isinstance(columns, slice):
        start = 0 if columns.start is None else columns.start
        return slice(start + skipped, columns.stop)
    return columns[skipped:]
