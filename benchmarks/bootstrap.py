"""Whether one method beats another on a stream beyond chance: a paired moving-block bootstrap.

The samples of a time-ordered stream are not independent (a fault, a season, a spell of rain),
so the margin between two methods is resampled in blocks of consecutive samples, the same blocks
for both (paired). A margin is significant when the bootstrap's 95 % interval excludes 0.

The block length is chosen from the data by Politis and White's rule (2004, with the correction
of Patton, Politis and White, 2009) on the per-sample differences of the log losses: about
n^(1/3) scaled by how long the differences stay correlated.
"""

from __future__ import annotations

import math

import numpy as np
import numpy.typing as npt

REPLICATES = 1000
LEVEL = 0.95
Floats = npt.NDArray[np.float64]


def log_losses(y: npt.NDArray[np.bool_], p: Floats) -> Floats:
    clipped = np.clip(p, 1e-15, 1 - 1e-15)
    return -np.where(y, np.log(clipped), np.log1p(-clipped))


def block_length(x: Floats) -> int:
    """Politis and White's block length for a block bootstrap of the mean of `x` (the form for
    circular and moving blocks), as the `arch` package computes it."""
    n = len(x)
    e = x - x.mean()
    if n < 10 or not np.any(e):
        return 1
    kn = max(5, int(math.log10(n)))
    m_max = int(math.ceil(math.sqrt(n))) + kn
    most = int(math.ceil(min(3 * math.sqrt(n), n / 3)))
    lags = range(min(m_max, n - 2) + 1)
    autocovariance = np.array([float(e[i:] @ e[: n - i]) / n for i in lags])
    correlation = np.array(
        [abs(float(e[i:] @ e[: n - i])) / math.sqrt(float(e[i + 1 :] @ e[i + 1 :]) * float(e[: -(i + 1)] @ e[: -(i + 1)]))
         for i in lags]
    )  # fmt: skip
    # The first lag after which kn correlations in a row are insignificant.
    bound = 2 * math.sqrt(math.log10(n) / n)
    first = next((i - kn for i in range(kn, len(lags)) if np.all(correlation[i - kn : i] < bound)), None)
    m = min(m_max, len(lags) - 1, 2 * max(first, 1) if first is not None else m_max)
    k = np.arange(1, m + 1)
    flat_top = np.where(k / m <= 0.5, 1.0, 2 * (1 - k / m))
    g = float(np.sum(2 * flat_top * k * autocovariance[1 : m + 1]))
    long_run = autocovariance[0] + float(np.sum(2 * flat_top * autocovariance[1 : m + 1]))
    if long_run <= 0:
        return 1
    b = ((2 * g**2) / (4 / 3 * long_run**2)) ** (1 / 3) * n ** (1 / 3)
    return int(min(max(1, round(b)), most))


def resamples(n: int, block: int, seed: int = 0) -> npt.NDArray[np.int32]:
    """REPLICATES rows of sample indices, each made of blocks of `block` consecutive samples
    starting anywhere in the stream, cut to n."""
    rng = np.random.default_rng(seed)
    blocks = -(-n // block)
    starts = rng.integers(0, n - block + 1, size=(REPLICATES, blocks))
    rows = (starts[:, :, None] + np.arange(block)).reshape(REPLICATES, -1)[:, :n]
    return rows.astype(np.int32)


def mcc_of(y: npt.NDArray[np.bool_], labels: npt.NDArray[np.bool_]) -> Floats:
    """The Matthews correlation of each row (0 where either side holds one class only)."""
    tp = np.sum(labels & y, axis=-1, dtype=np.float64)
    fp = np.sum(labels & ~y, axis=-1, dtype=np.float64)
    tn = np.sum(~labels & ~y, axis=-1, dtype=np.float64)
    fn = np.sum(~labels & y, axis=-1, dtype=np.float64)
    spread = (tp + fp) * (tp + fn) * (tn + fp) * (tn + fn)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(spread > 0, (tp * tn - fp * fn) / np.sqrt(spread), 0.0)


class Paired:
    """The resampled indices of one stream's samples, shared by every pair of methods compared
    on it, with a block length fitted to the pair's own log-loss differences."""

    def __init__(self, y: npt.NDArray[np.bool_], seed: int = 0) -> None:
        self.y, self.seed = y, seed
        self._by_block: dict[int, npt.NDArray[np.int32]] = {}

    def _indices(self, block: int) -> npt.NDArray[np.int32]:
        if block not in self._by_block:
            self._by_block[block] = resamples(len(self.y), block, self.seed + block)
        return self._by_block[block]

    def intervals(self, method: Floats, anchor: Floats) -> tuple[tuple[float, float], tuple[float, float]]:
        """The 95 % intervals of `method`'s margin over `anchor`: its MCC minus the anchor's,
        and the anchor's log loss minus its (positive: the method is better)."""
        y = self.y
        losses = log_losses(y, anchor) - log_losses(y, method)
        rows = self._indices(block_length(losses))
        tail = (1.0 - LEVEL) / 2.0
        loss_means = np.concatenate([losses[part].mean(axis=1) for part in np.array_split(rows, 10)])
        ours, theirs = method >= 0.5, anchor >= 0.5
        mcc = np.concatenate([
            mcc_of(y[part], ours[part]) - mcc_of(y[part], theirs[part]) for part in np.array_split(rows, 10)
        ])
        return (
            (float(np.quantile(mcc, tail)), float(np.quantile(mcc, 1.0 - tail))),
            (float(np.quantile(loss_means, tail)), float(np.quantile(loss_means, 1.0 - tail))),
        )


def verdict(interval: tuple[float, float]) -> int:
    """+1 for a significant win, -1 for a significant loss, 0 when the interval holds 0."""
    return 1 if interval[0] > 0 else -1 if interval[1] < 0 else 0

