"""What a stream learned from labels: each estimator's record, and the trust that record earns.

Two ways to turn labels into trust, as `label_weights` says:
- "exponential": each estimator's discounted cumulative log loss, and exponential weights of it
  (`_label_weights`); a label's update is a few operations per estimator, in place.
- "linear": each estimator's whole record (a `Tally`), its weights following its scores by
  `label_score_share`, as releases before exponential weights had it.

Either way the stream's models take the trust under which the engine fuses by exactly those
weights (`trust_rows`), and keep their penalties. Learning a label changes the record only;
`refresh` works out the trust it earns, which the stream does once before it next fuses, however
many labels came since.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from math import log, log1p

import numpy as np
import numpy.typing as npt

from ._engine import Engine
from ._label_weights import exponential_trust, fade_of, faded_count
from ._settings import Settings
from ._trust import LOG_LOSS_CLIP, Tally, Trust, trust_of

_LOW, _HIGH = LOG_LOSS_CLIP, 1.0 - LOG_LOSS_CLIP

TrustRows = list[tuple[float, float, float]]


@dataclass(frozen=True)
class LabelRule:
    """How a stream's labels move its trust: the settings, and the exponential weights' rate and
    share (those given, or those fit chose)."""

    settings: Settings
    rate: float
    share: float

    @classmethod
    def of(cls, settings: Settings, choice: tuple[float, float] | None) -> LabelRule:
        """The rule of `settings`, the rate and share not given being those of `choice`, the
        pair that fit chose (None for an ensemble fitted before fit chose them)."""
        rate, share = settings.label_rate, settings.label_share
        if settings.label_weights == "exponential" and (rate is None or share is None):
            if choice is None:
                raise ValueError(
                    "this ensemble was fitted by an earlier release, which chose no rate and share "
                    "for exponential label weights: fit it again, or give label_rate and label_share"
                )
            rate = choice[0] if rate is None else rate
            share = choice[1] if share is None else share
        return cls(settings, 0.0 if rate is None else rate, 0.0 if share is None else share)

    @property
    def fade(self) -> float:
        return fade_of(self.settings.label_half_life)


class ExponentialLearned:
    """Each estimator's discounted cumulative log loss on the labels learned, the scoring data
    counting as labels learned just before the stream (each at the estimator's mean log loss
    there, faded as if learned one after the other), and the trust its weights earn."""

    kind = "exponential"

    def __init__(self, rule: LabelRule, losses: list[float], rows: TrustRows) -> None:
        """`rows`: the trust the losses earned when last refreshed."""
        self.rule = rule
        self.losses = losses
        self._fade = rule.fade
        # The trust as `refresh` works it out, beliefs and halves of their rests (each row is
        # (belief, half, half)), or as rows where a checkpoint held them.
        self.beliefs: list[float] = []
        self.halves: list[float] = []
        self._rows: TrustRows | None = rows

    @classmethod
    def start(cls, rule: LabelRule, fitted: Tally) -> ExponentialLearned:
        count = faded_count(fitted.samples, rule.fade)
        return cls(rule, [loss / fitted.samples * count for loss in fitted.log_losses.tolist()], [])

    def add(self, row: list[float], positive: bool) -> None:
        """One label of an event whose predictions were `row`; the trust is left as it was."""
        fade, losses = self._fade, self.losses
        # Each log loss of the probability capped as the estimators' record caps it; written out
        # for each class, as a call per estimator would cost more than the rest.
        if positive:
            self.losses = [loss * fade - log(_LOW if p < _LOW else _HIGH if p > _HIGH else p) for loss, p in zip(losses, row)]
        else:
            self.losses = [loss * fade - log1p(-(_LOW if p < _LOW else _HIGH if p > _HIGH else p)) for loss, p in zip(losses, row)]

    def learn(self, rows: npt.NDArray[np.float32], positive: npt.NDArray[np.bool_]) -> None:
        """The labels of samples in the order given, one by one, so that any batching of the
        same labels leaves the same record."""
        for row, label in zip(rows.T.tolist(), positive.tolist()):
            self.add(row, label)

    def refresh(self) -> None:
        """The trust that the record earns now: in "trust" mode, the leading estimator's weight
        carried by the base rate as far as it goes (`exponential_trust`)."""
        rule, settings = self.rule, self.rule.settings
        carried = settings.base_rate_choice == "trust"
        self.beliefs, self.halves = exponential_trust(
            self.losses, rule.rate, rule.share, settings.base_rate_share, carried
        )
        self._rows = None

    @property
    def rows(self) -> TrustRows:
        if self._rows is None:
            self._rows = list(zip(self.beliefs, self.halves, self.halves))
        return self._rows

    def set_on(self, engine: Engine) -> None:
        """Gives the engine's models the trust, keeping their penalties."""
        engine.set_trust_halves(self.beliefs, self.halves)

    def trust_array(self) -> Trust:
        return np.array(self.rows, dtype=np.float32).reshape(len(self.rows), 3)


class LinearLearned:
    """Each estimator's record with the labels learned (the scoring data's first), and the trust
    its scores earn by `label_score_share`."""

    kind = "linear"

    def __init__(self, rule: LabelRule, tally: Tally, trust: Trust) -> None:
        self.rule = rule
        self.tally = tally
        self.trust = trust

    @property
    def rows(self) -> TrustRows:
        rows: TrustRows = self.trust.tolist()
        return rows

    @classmethod
    def start(cls, rule: LabelRule, fitted: Tally) -> LinearLearned:
        return cls(rule, fitted, np.empty((0, 3), dtype=np.float32))

    def add(self, row: list[float], positive: bool) -> None:
        """One label, as a batch of one; the trust is left as it was."""
        self.tally = self.tally.with_labels(
            np.array(row, dtype=np.float32)[:, None], np.array([positive]), self.rule.settings.label_half_life
        )

    def learn(self, rows: npt.NDArray[np.float32], positive: npt.NDArray[np.bool_]) -> None:
        self.tally = self.tally.with_labels(rows, positive, self.rule.settings.label_half_life)

    def refresh(self) -> None:
        self.trust = trust_of(self.tally, self.rule.settings, learned=True)

    def set_on(self, engine: Engine) -> None:
        engine.set_trust(self.rows)

    def trust_array(self) -> Trust:
        return self.trust


Learned = ExponentialLearned | LinearLearned


def started(rule: LabelRule, fitted: Tally) -> Learned:
    """What a stream has learned before its first label: the scoring data's record."""
    if rule.settings.label_weights == "exponential":
        return ExponentialLearned.start(rule, fitted)
    return LinearLearned.start(rule, fitted)


def checked_losses(losses: object, n_estimators: int) -> list[float]:
    """Discounted sums of log losses, as a stream could have made them: finite, none negative."""
    if (
        not isinstance(losses, list)
        or len(losses) != n_estimators
        or not all(type(v) is float and math.isfinite(v) and v >= 0.0 for v in losses)
    ):
        raise ValueError(f"its losses must be {n_estimators} finite sums, none negative")
    return losses


def checked_trust(learned: object, n_estimators: int, settings: Settings) -> Trust:
    """The trust of what a stream learned, which must be what its record earns under the
    settings it started with; ValueError naming what is wrong."""
    if isinstance(learned, LinearLearned):
        if not isinstance(learned.tally, Tally):
            raise ValueError("the stream holds a learned trust but no record it was learned from")
        expected = trust_of(learned.tally, settings, learned=True)
        held = learned.trust
    elif isinstance(learned, ExponentialLearned):
        rule = learned.rule
        if not isinstance(rule, LabelRule) or rule.settings != settings:
            raise ValueError("the stream's label rule is not the one of the settings it started with")
        if not (type(rule.rate) is float and math.isfinite(rule.rate) and rule.rate >= 0.0):
            raise ValueError(f"the stream's label rate must be finite and not negative, got {rule.rate!r}")
        if not (type(rule.share) is float and 0.0 <= rule.share <= 1.0):
            raise ValueError(f"the stream's label share must lie within [0, 1], got {rule.share!r}")
        learned.losses = checked_losses(learned.losses, n_estimators)
        held = np.asarray(learned.rows, dtype=np.float32)
        learned.refresh()
        expected = learned.trust_array()
    else:
        raise ValueError(f"what the stream learned must be a record of labels, got {type(learned).__name__}")
    if not (
        isinstance(held, np.ndarray)
        and held.dtype == np.float32
        and held.shape == expected.shape
        and np.array_equal(held.view(np.uint32), expected.view(np.uint32))
    ):
        raise ValueError("the stream's trust is not the trust of its record")
    if isinstance(learned, LinearLearned):
        learned.rule = LabelRule(settings, 0.0, 0.0)
    return expected
