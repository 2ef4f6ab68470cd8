"""What users would fuse with instead: the anchors of the quality comparison.

Each takes the models' class-1 probabilities on the test stream, (models, samples), and returns
one probability per sample. The online Hedge also learns from labels, each seen only `delay`
samples after its own sample, as it would really be known.
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from .quality_streams import Rows, Streams

Probability = npt.NDArray[np.float64]

# Log losses of probabilities this close to 0 or 1 are capped, so that one confident mistake
# costs a model much, not everything.
CLIP = 1e-6
HEDGE_RATES = (0.0, 0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1.0)


def mcc(y: npt.NDArray[np.bool_], labels: npt.NDArray[np.bool_]) -> float:
    """The Matthews correlation; 0 when either side holds one class only."""
    tp, fp = float(np.sum(labels & y)), float(np.sum(labels & ~y))
    tn, fn = float(np.sum(~labels & ~y)), float(np.sum(~labels & y))
    spread = (tp + fp) * (tp + fn) * (tn + fp) * (tn + fn)
    return (tp * tn - fp * fn) / np.sqrt(spread) if spread > 0 else 0.0


def soft_voting(rows: Rows) -> Probability:
    return rows.astype(np.float64).mean(axis=0)


def weighted_voting(rows: Rows, scores: npt.NDArray[np.float64]) -> Probability:
    """Voting weighted by scores, negative ones counting as 0 (equal weights if all are)."""
    weights = np.clip(scores, 0.0, None)
    if weights.sum() == 0:
        weights = np.ones_like(weights)
    return weights @ rows.astype(np.float64) / weights.sum()


def median(rows: Rows) -> Probability:
    return np.median(rows.astype(np.float64), axis=0)


def losses(rows: Rows, y: npt.NDArray[np.bool_]) -> npt.NDArray[np.float64]:
    """Each model's log loss on each sample, (models, samples)."""
    p = np.clip(rows.astype(np.float64), CLIP, 1.0 - CLIP)
    return -np.where(y, np.log(p), np.log1p(-p))


def hedge(rows: Rows, y: npt.NDArray[np.bool_], delay: int, rate: float,
          seen: npt.NDArray[np.float64] | None = None) -> Probability:
    """Exponential weights on the cumulative log loss of the labels known so far.

    Sample t is fused with the losses of samples up to t - delay, added to `seen` (the losses
    already known before the stream, per model).
    """
    loss = losses(rows, y)
    known = np.zeros((rows.shape[0], 1)) if seen is None else seen[:, None]
    # The cumulative loss known at sample t: samples 0..t-delay.
    cumulative = np.concatenate([np.zeros((rows.shape[0], delay)), np.cumsum(loss, axis=1)],
                                axis=1)[:, :rows.shape[1]] + known
    logits = -rate * (cumulative - cumulative.min(axis=0))
    weights = np.exp(logits)
    weights /= weights.sum(axis=0)
    return (weights * rows.astype(np.float64)).sum(axis=0)


def hedge_rate(s: Streams) -> float:
    """The learning rate with the lowest log loss when Hedge runs over the validation share."""
    best, best_loss = 0.0, np.inf
    for rate in HEDGE_RATES:
        p = np.clip(hedge(s.validation, s.y_validation, s.delay, rate), CLIP, 1.0 - CLIP)
        loss = -np.mean(np.where(s.y_validation, np.log(p), np.log1p(-p)))
        if loss < best_loss - 1e-12:
            best, best_loss = rate, loss
    return best


def online_hedge(s: Streams, rows: Rows, rate: float) -> Probability:
    """Hedge that has run over the validation share and goes on over the stream."""
    seen = losses(s.validation, s.y_validation).sum(axis=1)
    return hedge(rows, s.y_test, s.delay, rate, seen)
