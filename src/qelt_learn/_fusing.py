"""What a fusing call runs: the fitted state it starts from, and its results."""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass, replace
from typing import Any

import numpy as np
import numpy.typing as npt

import qelt_cpp

from ._contributions import contributions
from ._diagnostics import FusionDiagnostics
from ._engine import Blueprint, Engine
from ._inputs import FlowIds, OwnedRows, Probabilities
from ._params import check_parameters
from ._settings import Settings, held_by, in_place, still_held
from ._trust import Tally, Trust, trust_of

Proba = npt.NDArray[np.float64]
Fused = Proba | tuple[Proba, FusionDiagnostics]

# The engine's private helpers are not in its type stubs.
_probability_columns: Callable[[Probabilities, Proba], None] = getattr(qelt_cpp, "_probability_columns")


def _with_columns(p: Probabilities) -> Proba:
    # In double precision 1 - p is exact for any float32 p from 2^-30 up, and rounds below it
    # by less than the spacing of the doubles near 1: every row sums to exactly 1.
    proba = np.empty((p.shape[0], 2), dtype=np.float64)
    _probability_columns(p, proba)  # one pass; NumPy takes one per column
    return proba


@dataclass(frozen=True, eq=False)
class Fusion:
    """The fitted state, checked, as the calls after `fit` use it: made once, not per call."""

    blueprint: Blueprint
    held: tuple[Any, ...]  # the estimator's fusion parameters that `blueprint` was made with
    in_place: Any  # those of them that may be changed in place, as `read_in_place` reads them
    # The estimators' record on the scoring data, which their trust follows from; None for an
    # ensemble fitted by a release that kept only the trust.
    tally: Tally | None

    @classmethod
    def of(cls, estimator: Any, blueprint: Blueprint, tally: Tally | None) -> Fusion:
        held = held_by(estimator)
        return cls(blueprint, held, in_place(held), tally)

    @classmethod
    def fitted(cls, estimator: Any, settings: Settings, names: tuple[str, ...], tally: Tally) -> Fusion:
        return cls.of(estimator, Blueprint(settings, names, trust_of(tally, settings)), tally)

    def trust_under(self, settings: Settings) -> Trust:
        """The fitted trust under `settings`: from the record, or the trust an earlier release
        kept, whatever the settings."""
        return self.blueprint.trust if self.tally is None else trust_of(self.tally, settings)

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


def fused(
    engine: Engine,
    rows: OwnedRows,
    flow_ids: FlowIds | None,
    blueprint: Blueprint,
    return_diagnostics: bool,
) -> Fused:
    """The fused probabilities of both classes, and with `return_diagnostics` the diagnostics."""
    fused = engine.probabilities(rows, flow_ids, record=return_diagnostics)
    proba = _with_columns(fused)
    if not return_diagnostics:
        return proba
    recorded = engine.recorded()
    made_up = contributions(recorded, rows.shape[0])
    return proba, FusionDiagnostics.recorded(recorded, made_up, blueprint, engine.conflict_counts())
