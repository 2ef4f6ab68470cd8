"""Exponential weights learnt from labels, and the rate and share they take, chosen at fit.

Each estimator i weighs w_i = (1 - share) * exp(-rate * L_i) / sum_j exp(-rate * L_j) + share / n,
L_i being its discounted cumulative log loss on the labels learnt: the weights of an online Hedge
whose every estimator keeps at least share / n, and whose losses fade, so that one that recovers
is never out of reach (`exponential_trust` gives the engine's models the trust that fuses by
them).

`chosen_rate_and_share` replays the scoring data as a labelled stream, each sample fused by the
weights of the labels before it, and keeps the pair of the grid with the lowest log loss: the
rate and share come from the fitting data only.

The per-label arithmetic is plain Python over the n estimators: for a handful of them, a NumPy
call costs more than the whole update.
"""

from __future__ import annotations

import math
from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

from ._trust import LOG_LOSS_CLIP, beliefs_of_odds

RATES = (0.0, 0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1.0, 2.0)
# No floor is among the shares: where one estimator is plainly best all along, any floor is a
# loss on every sample (a paired comparison finds even 1e-6 / n). The label half-life keeps
# every estimator within reach then: the gap of a faded loss sum is bounded.
SHARES = (0.0, 1e-4, 1e-3, 0.01, 0.03, 0.1)
_UPPER = 1.0 - LOG_LOSS_CLIP


# How much more of the weight the leading estimator keeps as its own than the next: enough that
# its trust stays above the next one's in single precision, so that the base rate is its.
LEAD = 1e-4


def exponential_trust(
    losses: Sequence[float], rate: float, share: float, base_rate_share: float, carried: bool
) -> tuple[list[float], list[float]]:
    """The trust under which the engine fuses by the exponential weights of `losses`.

    The weights w_i are (1 - share) * exp(-rate * L_i) / sum_j exp(-rate * L_j) + share / n.
    The engine fuses, while no estimator is penalised, by E_i = (1 - base_rate_share) * w_i,
    plus base_rate_share for the leading estimator k, whose prediction is the base rate in
    "trust" mode. The trust gives each estimator the weight E_i / s', k its E_k - s', and the
    base rate s' (r_i = n E_i / s'): the trust beliefs, and the halves of their rests that are
    each trust's disbelief and uncertainty (`beliefs_of_odds`).

    `carried` ("trust" mode): s' is E_k - E_second - LEAD where that is above base_rate_share,
    so that k's own weight, and so its trust, is only just above the next one's: a penalty can
    then take the lead, and with it the base rate, from an estimator that holds most of the
    weight, as it can from one among equals. Otherwise s' is base_rate_share.
    """
    n = len(losses)
    least = min(losses)
    raw = [math.exp(rate * (least - loss)) for loss in losses]  # the least loss gives 1
    lead = raw.index(1.0)  # the first of equals, as the engine takes the most trusted
    kept = 1.0 - base_rate_share
    scale, even = (1.0 - share) * kept / sum(raw), share * kept / n
    fused = [value * scale + even for value in raw]
    fused[lead] += base_rate_share
    base = base_rate_share
    if carried and n > 1:
        base = max(base, fused[lead] - max(fused[:lead] + fused[lead + 1 :]) - LEAD)
    odds = [n * weight / base for weight in fused]
    odds[lead] = n * (fused[lead] - base) / base
    return beliefs_of_odds(odds)


def fade_of(half_life: float | None) -> float:
    """Each label's weight is multiplied by this at every label after it."""
    return 1.0 if half_life is None else 0.5 ** (1.0 / half_life)


def faded_count(samples: float, fade: float) -> float:
    """What `samples` labels of weight 1 weigh once faded as if learnt one after the other."""
    return samples if fade == 1.0 else (1.0 - fade**samples) / (1.0 - fade)


def faded_sums(values: npt.NDArray[np.float64], fade: float) -> npt.NDArray[np.float64]:
    """Along each row, the sum after each value of the values so far, each faded by `fade` at
    every value after it: s_t = fade * s_(t-1) + v_t.

    In chunks, each a cumulative sum of the values scaled by fade^-i and scaled back, short
    enough that fade^-i stays below 2^500: the terms are not negative, so the sums keep their
    relative precision.
    """
    if fade == 1.0:
        return np.cumsum(values, axis=1)
    out = np.empty_like(values)
    chunk = max(1, int(500 / -math.log2(fade)))
    carried = np.zeros(values.shape[0])
    for start in range(0, values.shape[1], chunk):
        part = values[:, start : start + chunk]
        powers = fade ** np.arange(part.shape[1], dtype=np.float64)
        sums = np.cumsum(part / powers, axis=1) * powers
        out[:, start : start + part.shape[1]] = sums + carried[:, None] * (powers * fade)
        carried = out[:, start + part.shape[1] - 1]
    return out


def chosen_rate_and_share(
    predictions: npt.NDArray[np.float32],
    positive: npt.NDArray[np.bool_],
    sample_weight: npt.NDArray[np.float64] | None,
    half_life: float | None,
    base_rate_share: float,
) -> tuple[float, float]:
    """The (rate, share) of the grid whose weights, replayed over the scoring data in order
    (each sample fused by the labels before it, faded by `half_life`), give the lowest log loss.

    A sample's fused probability is, as in "trust" mode, (1 - base_rate_share) times the weighted
    mean of the predictions plus base_rate_share times the prediction of the estimator that
    weighs most. Sample weights weigh each sample's losses.
    """
    p = predictions.astype(np.float64)
    n, m = p.shape
    weight = np.ones(m) if sample_weight is None else sample_weight
    clipped = np.clip(p, LOG_LOSS_CLIP, _UPPER)
    losses = -np.where(positive, np.log(clipped), np.log1p(-clipped)) * weight
    # The discounted sum after each label, then the one known before each sample.
    after = faded_sums(losses, fade_of(half_life))
    known = np.concatenate([np.zeros((n, 1)), after[:, :-1]], axis=1)
    known -= known.min(axis=0)
    samples = np.arange(m)
    best, best_loss = (RATES[0], SHARES[0]), math.inf
    for rate in RATES:
        raw = np.exp(-rate * known)
        raw /= raw.sum(axis=0)
        for share in SHARES:
            w = (1.0 - share) * raw + share / n
            fused = (1.0 - base_rate_share) * (w * p).sum(axis=0)
            fused += base_rate_share * p[np.argmax(w, axis=0), samples]
            f = np.clip(fused, LOG_LOSS_CLIP, _UPPER)
            loss = float(-np.where(positive, np.log(f), np.log1p(-f)) @ weight)
            if loss < best_loss * (1.0 - 1e-12):
                best, best_loss = (rate, share), loss
    return best
