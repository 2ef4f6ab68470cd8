"""Trust from scores: what each estimator's record against true labels earns it.

A `Tally` keeps, per estimator, the sums from which every score follows, so that the scores can be
taken at `fit` from the validation share and moved later by labels that arrive in a stream, older
labels fading. `trust_from_scores` turns scores into the trust opinions the engine takes.

With no estimator in penalty the engine fuses by weights known in closed form from the trust
beliefs t_i of n estimators: with r_i = t_i / (1 - t_i) and S = sum_j 1 / (1 - t_j), estimator i
weighs r_i / S and the base rate n / S (the same weights come out of averaging fusion when no trust
is modified). So weights are set exactly by choosing r_i = n w_i / w_base.
"""

from __future__ import annotations

import functools
import struct
from collections.abc import Sequence
from dataclasses import dataclass, field, fields
from typing import Any

import numpy as np
import numpy.typing as npt

import qelt_cpp

from ._settings import Settings, TrustScore

Floats = npt.NDArray[np.float64]
Trust = npt.NDArray[np.float32]  # (n_estimators, 3): belief, disbelief, uncertainty

# The log loss of a probability closer than this to the wrong class counts as if it were this
# close: one confident mistake then costs an estimator much, not everything.
LOG_LOSS_CLIP = 1e-6
# So no sample's log loss is above this, that of a prediction at the clip on the wrong side.
MAX_LOG_LOSS = -float(np.log(LOG_LOSS_CLIP))


def _log_losses(predictions: npt.NDArray[np.float32], positive: npt.NDArray[np.bool_]) -> Floats:
    p = np.clip(predictions.astype(np.float64), LOG_LOSS_CLIP, 1.0 - LOG_LOSS_CLIP)
    return -np.where(positive, np.log(p), np.log1p(-p))


def _entropy(rate: float) -> float:
    """The log loss of always predicting `rate`, on labels whose class-1 rate it is."""
    if rate <= 0.0 or rate >= 1.0:
        return 0.0
    return float(-(rate * np.log(rate) + (1.0 - rate) * np.log1p(-rate)))


def _sum(*shape: int | None) -> Any:
    """A field of the tally: weighted sums of this shape, None standing for the number of
    estimators (no dimension: one number)."""
    return field(metadata={"shape": shape})


@dataclass(frozen=True)
class Tally:
    """Each estimator's predictions scored against true labels, as weighted sums.

    Every label weighs 1 when it is added; `with_labels` lets older ones fade. Each field is a
    sum of the labels' terms, so that every operation on a tally reads the fields from here.
    """

    samples: float = _sum()
    positives: float = _sum()
    squared_errors: Floats = _sum(None)  # sum of (p - y)^2
    log_losses: Floats = _sum(None)  # sum of the clipped log loss
    # True positives, false positives, true negatives, false negatives, a prediction counting as
    # class 1 from 0.5 in single precision, as the engine decides labels.
    confusion: Floats = _sum(None, 4)

    @staticmethod
    def shapes(n_estimators: int) -> dict[str, tuple[int, ...]]:
        """Each field's shape, () for a number."""
        return {
            f.name: tuple(n_estimators if size is None else size for size in f.metadata["shape"])
            for f in fields(Tally)
        }

    def sums(self) -> dict[str, float | Floats]:
        """The fields by name."""
        return {f.name: getattr(self, f.name) for f in fields(Tally)}

    @classmethod
    def of(
        cls,
        predictions: npt.NDArray[np.float32],
        positive: npt.NDArray[np.bool_],
        sample_weight: Floats | None = None,
    ) -> Tally:
        """The sums over the samples given: `predictions` (n_estimators, n_samples) float32,
        each sample counting with its weight (None: alike)."""
        weights = np.ones(positive.shape[0]) if sample_weight is None else sample_weight
        return cls._sums(predictions, positive, weights)

    @classmethod
    def _sums(
        cls,
        predictions: npt.NDArray[np.float32],
        positive: npt.NDArray[np.bool_],
        weights: Floats,
    ) -> Tally:
        p = predictions.astype(np.float64)
        says_1 = predictions >= np.float32(0.5)
        y = positive
        confusion = np.stack(
            [
                (says_1 & y) @ weights,
                (says_1 & ~y) @ weights,
                (~says_1 & ~y) @ weights,
                (~says_1 & y) @ weights,
            ],
            axis=1,
        )
        return cls(
            samples=float(weights.sum()),
            positives=float(weights[y].sum()),
            squared_errors=((p - y) ** 2) @ weights,
            log_losses=_log_losses(predictions, y) @ weights,
            confusion=confusion,
        )

    def with_labels(
        self,
        predictions: npt.NDArray[np.float32],
        positive: npt.NDArray[np.bool_],
        half_life: float | None,
    ) -> Tally:
        """The tally after the labels of more samples, given in the order they arrived.

        With a `half_life` of h labels, every label's weight is halved by each h labels after it.
        """
        m = positive.shape[0]
        fade = 1.0 if half_life is None else 0.5 ** (1.0 / half_life)
        # The batch's own labels fade with the labels after them in the batch.
        added = Tally._sums(predictions, positive, fade ** np.arange(m - 1, -1, -1.0))
        old = fade**m
        return Tally(**{name: value * old + getattr(added, name) for name, value in self.sums().items()})

    def scores(self, kind: TrustScore) -> Floats:
        """Each estimator's score: a skill against the base rate for "brier" and "log_loss"
        (1 is perfect, 0 no better than always predicting the class-1 rate, negative worse),
        the Matthews correlation for "mcc"."""
        if kind == "mcc":
            return self.mcc()
        rate = self.positives / self.samples if self.samples > 0 else 0.0
        if kind == "brier":
            loss, reference = self.squared_errors, rate * (1.0 - rate)
        else:
            loss, reference = self.log_losses, _entropy(rate)
        if reference == 0.0:  # one class only: nothing beats its rate
            return np.zeros_like(loss)
        return 1.0 - (loss / self.samples) / reference

    def mcc(self) -> Floats:
        """The Matthews correlation, by scikit-learn's formula from the same confusion matrix."""
        tp, fp, tn, fn = self.confusion.T
        truly_0, truly_1 = tn + fp, fn + tp
        said_0, said_1 = tn + fn, fp + tp
        n = said_0 + said_1
        covariance = (tn + tp) * n - (truly_0 * said_0 + truly_1 * said_1)
        said = n**2 - (said_0 * said_0 + said_1 * said_1)
        truly = n**2 - (truly_0 * truly_0 + truly_1 * truly_1)
        spread = said * truly
        with np.errstate(invalid="ignore", divide="ignore"):
            correlation: Floats = np.where(spread == 0.0, 0.0, covariance / np.sqrt(spread))
        return correlation


# Equal weights would leave the most trusted estimator, whose prediction is the base rate in
# "trust" mode, to registration order: this much of the weight goes to the better scores instead,
# a difference that single precision still holds and the fusion does not feel.
TIE_BREAK = 1e-6


def estimator_weights(scores: Floats, score_share: float) -> Floats:
    """Weights that sum to 1: `score_share` of them in proportion to the positive scores (none
    for an estimator no better than the base rate), the rest equal (equal if no score is
    positive); equal weights are told apart by the scores' ranks."""
    earned = np.clip(scores, 0.0, None)
    n = earned.shape[0]
    by_score = earned / earned.sum() if earned.sum() > 0.0 else np.full(n, 1.0 / n)
    weights = (1.0 - score_share) / n + score_share * by_score
    ranks = np.argsort(np.argsort(scores, kind="stable"), kind="stable")
    weights = weights + TIE_BREAK * ranks / max(n - 1, 1)
    spread: Floats = weights / weights.sum()
    return spread


# The largest belief below 1: a belief of 1 would leave no room for disbelief or uncertainty.
_BELOW_1 = float(np.nextafter(np.float32(1), np.float32(0)))


@functools.cache
def _single_precision(n: int) -> struct.Struct:
    """Packs n floats in single precision: unpacked again, each is rounded as a cast rounds."""
    return struct.Struct(f"{n}f")


def trust_rows(weights: Sequence[float], base_rate_share: float) -> list[tuple[float, float, float]]:
    """Trust opinions (belief, disbelief, uncertainty) under which the engine gives estimator i
    the weight (1 - base_rate_share) * weights[i] and the base rate `base_rate_share`, each value
    a single-precision one.

    Each belief is t_i = r_i / (1 + r_i) with r_i = n (1 - base_rate_share) weights[i] /
    base_rate_share (`beliefs_of_odds`); the rest of each opinion is split evenly between
    disbelief and uncertainty, so that no trust is dogmatic.
    """
    scale = len(weights) * (1.0 - base_rate_share)
    beliefs, halves = beliefs_of_odds([scale * weight / base_rate_share for weight in weights])
    return list(zip(beliefs, halves, halves))


def beliefs_of_odds(odds: Sequence[float]) -> tuple[list[float], list[float]]:
    """The beliefs t_i = r_i / (1 + r_i) in single precision (below 1), and half of each 1 - t_i
    in single precision: the disbelief and the uncertainty of trust opinions that are not
    dogmatic.

    Plain Python, for the few estimators of a label's update: 1 - t is exact in double precision
    for every single-precision t the rounding can reach, and the halves of a single-precision
    value are exact, so the values are those of single-precision arithmetic.
    """
    single = _single_precision(len(odds))
    rounded = single.unpack(single.pack(*[r / (1.0 + r) for r in odds]))
    beliefs = [_BELOW_1 if t > _BELOW_1 else t for t in rounded]
    return beliefs, [rest / 2 for rest in single.unpack(single.pack(*[1.0 - t for t in beliefs]))]


def trust_of_weights(weights: Floats, base_rate_share: float) -> Trust:
    """`trust_rows` of weights as an array, (n, 3)."""
    rows = trust_rows(weights.tolist(), base_rate_share)
    return np.array(rows, dtype=np.float32).reshape(len(rows), 3)


def trust_from_mcc(scores: Floats) -> Trust:
    """Each score's trust opinion as the engine's `trust_from_mcc` derives it, a negative score
    counting as 0 (no belief)."""
    trust = np.empty((scores.shape[0], 3), dtype=np.float32)
    model = qelt_cpp.BSL_SM_cpp()
    for row, score in enumerate(scores.tolist()):
        model.trust_from_mcc(min(max(score, 0.0), 1.0))
        trust[row] = (model.trust.b, model.trust.d, model.trust.u)
    return trust


def trust_from_scores(
    kind: TrustScore, scores: Floats, base_rate_share: float, score_share: float
) -> Trust:
    """The trust each estimator's score earns: for "mcc" by the engine's `trust_from_mcc`, else
    by the weights of `estimator_weights` and `trust_of_weights`."""
    if kind == "mcc":
        return trust_from_mcc(scores)
    return trust_of_weights(estimator_weights(scores, score_share), base_rate_share)


def trust_of(tally: Tally, settings: Settings, *, learned: bool = False) -> Trust:
    """The trust that a tally earns under the settings' choice of score and shares; `learned`
    for a tally that holds labels a stream learned."""
    kind = settings.trust_score
    share = settings.label_score_share if learned else settings.score_share
    return trust_from_scores(kind, tally.scores(kind), settings.base_rate_share, share)


def fusion_weights(trust: Trust) -> Floats:
    """The weights the engine fuses by with no estimator in penalty, each estimator's then the
    base rate's (`weight_rows`), as the engine computes them from the trust beliefs (its
    single-precision values, in double precision)."""
    weights: Floats = qelt_cpp._prior_weights(np.ascontiguousarray(trust[:, 0])).astype(np.float64)
    return weights
