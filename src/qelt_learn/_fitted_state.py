"""The fitted state, checked, as the calls after `fit` use it: what engines are built from, the
estimators' record, and the parameters it was made with."""

from __future__ import annotations

from dataclasses import dataclass, replace
from typing import Any

from ._engine import Blueprint
from ._learned import LabelRule
from ._params import check_parameters
from ._settings import Settings, held_by, in_place, still_held
from ._trust import Tally, Trust, trust_of

@dataclass(frozen=True, eq=False)
class Fusion:
    """The fitted state, checked, as the calls after `fit` use it: made once, not per call."""

    blueprint: Blueprint
    held: tuple[Any, ...]  # the estimator's fusion parameters that `blueprint` was made with
    in_place: Any  # those of them that may be changed in place, as `read_in_place` reads them
    # The estimators' record on the scoring data, which their trust follows from; None for an
    # ensemble fitted by a release that kept only the trust.
    tally: Tally | None
    # The rate and share of exponential label weights that fit chose; None for an ensemble
    # fitted before fit chose them.
    choice: tuple[float, float] | None

    @classmethod
    def of(cls, estimator: Any, blueprint: Blueprint, tally: Tally | None) -> Fusion:
        held = held_by(estimator)
        return cls(blueprint, held, in_place(held), tally, estimator.__dict__.get("_rate_and_share"))

    @classmethod
    def fitted(cls, estimator: Any, settings: Settings, names: tuple[str, ...], tally: Tally) -> Fusion:
        return cls.of(estimator, Blueprint(settings, names, trust_of(tally, settings)), tally)

    def trust_under(self, settings: Settings) -> Trust:
        """The fitted trust under `settings`: from the record, or the trust an earlier release
        kept, whatever the settings."""
        return self.blueprint.trust if self.tally is None else trust_of(self.tally, settings)

    def label_rule(self, started: Settings | None = None) -> LabelRule:
        """How labels move a stream's trust: by the settings it started with (`started`), or
        those of this fusion."""
        return LabelRule.of(started or self.blueprint.settings, self.choice)

    def labelled(self) -> Tally:
        """The record that labels are added to."""
        if self.tally is None:
            raise ValueError(
                "this ensemble was fitted by an earlier release, which kept no record of its "
                "estimators' predictions to add labels to: fit it again to learn labels"
            )
        return self.tally

    def current(self, estimator: Any) -> Fusion:
        """This fusion while the estimator holds the fusion parameters it was made with; else
        one with the parameters that it holds now, checked as `fit` checks them."""
        if still_held(estimator, self.held):
            return self
        parameters = estimator.get_params(deep=False)
        check_parameters(parameters, type(estimator).__name__)
        settings = Settings.checked(parameters, self.blueprint.names)
        if self.tally is not None:
            return Fusion.fitted(estimator, settings, self.blueprint.names, self.tally)
        if _trust_settings(settings) != _trust_settings(self.blueprint.settings):
            raise ValueError(
                "this ensemble was fitted by an earlier release, which kept only its trust: fit it "
                "again to derive its trust otherwise"
            )
        return Fusion.of(estimator, replace(self.blueprint, settings=settings), None)


def _trust_settings(settings: Settings) -> tuple[Any, ...]:
    return (settings.trust_score, settings.base_rate_share, settings.score_share, settings.label_score_share)
