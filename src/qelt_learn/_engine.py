"""The exact engine behind the estimator: one `QELT_cpp` with a model per estimator."""

from __future__ import annotations

import math
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from numbers import Real
from typing import Literal, cast

import numpy as np
import numpy.typing as npt

import qelt_cpp

from ._inputs import FlowIds, Probabilities

Mode = Literal["prior", "trust"]
MODES: dict[str, int] = {"prior": 0, "trust": 1}

Trust = npt.NDArray[np.float32]  # (n_estimators, 3): belief, disbelief, uncertainty


@dataclass(frozen=True)
class Settings:
    """What an engine is configured with, besides the trust of its models."""

    mode: Mode
    conflict_threshold: float
    max_penalty: float
    b: float
    trust_restore_speed: float
    bonuses: tuple[tuple[float, float], ...]  # (class 0, class 1) per estimator


def real_number(name: str, value: object) -> float:
    """`value` as a float, refused when it is not a real number or is NaN."""
    if isinstance(value, bool) or not isinstance(value, Real) or math.isnan(value):
        raise ValueError(f"{name} must be a real number, got {value!r}")
    return float(value)


def checked_settings(
    mode: object,
    conflict_threshold: object,
    max_penalty: object,
    b: object,
    trust_restore_speed: object,
    bonuses: Mapping[str, tuple[float, float]] | None,
    names: Sequence[str],
) -> Settings:
    """The estimator's parameters, checked, in the form the engine takes them."""
    if not isinstance(mode, str) or mode not in MODES:
        raise ValueError(f"base_rate_choice must be 'prior' or 'trust', got {mode!r}")
    given = dict(bonuses or {})
    unknown = sorted(set(given) - set(names))
    if unknown:
        raise ValueError(f"bonuses name no estimator: {', '.join(map(repr, unknown))}")
    pairs = []
    for name in names:
        pair = tuple(given.get(name, (0.0, 0.0)))
        if len(pair) != 2:
            raise ValueError(f"bonuses of {name!r} must be a pair (class 0, class 1), got {pair!r}")
        label = f"the bonus of {name!r}"
        pairs.append((real_number(label, pair[0]), real_number(label, pair[1])))
    return Settings(
        mode=cast(Mode, mode),
        conflict_threshold=real_number("conflict_threshold", conflict_threshold),
        max_penalty=real_number("max_penalty", max_penalty),
        b=real_number("b", b),
        trust_restore_speed=real_number("trust_restore_speed", trust_restore_speed),
        bonuses=tuple(pairs),
    )


def trust_from_scores(scores: Sequence[float]) -> Trust:
    """Each score's trust opinion as the engine's `trust_from_mcc` derives it."""
    trust = np.empty((len(scores), 3), dtype=np.float32)
    model = qelt_cpp.BSL_SM_cpp()
    for row, score in enumerate(scores):
        model.trust_from_mcc(score)
        trust[row] = (model.trust.b, model.trust.d, model.trust.u)
    return trust


class Engine:
    """A configured classifier and its models; adaptive state carries from one run to the next."""

    def __init__(self, settings: Settings, names: Sequence[str], trust: Trust) -> None:
        self.settings = settings
        self.classifier = qelt_cpp.QELT_cpp(
            conflict_threshold=settings.conflict_threshold,
            max_penalty=settings.max_penalty,
            b=settings.b,
            trust_restore_speed=settings.trust_restore_speed,
            base_rate_choice=MODES[settings.mode],
        )
        self.models: list[qelt_cpp.BSL_SM_cpp] = []
        for name, (belief, disbelief, uncertainty), bonus in zip(
            names, trust.tolist(), settings.bonuses, strict=True
        ):
            model = qelt_cpp.BSL_SM_cpp()
            model.name = name
            model.set_initial_trust_opinion(belief, disbelief, uncertainty)
            model.set_bonuses(*bonus)
            self.classifier.add_model(model)
            self.models.append(model)

    def _load(
        self, predictions: Sequence[Probabilities], flow_ids: FlowIds | None, record: bool
    ) -> None:
        for model, cache in zip(self.models, predictions, strict=True):
            model.prediction_cache = cache
        if flow_ids is not None:
            self.classifier.id_list = flow_ids
        self.classifier.multi_flow = flow_ids is not None
        self.classifier.record_diagnostics = record

    def probabilities(
        self, predictions: Sequence[Probabilities], flow_ids: FlowIds | None, record: bool = False
    ) -> Probabilities:
        """Fused class-1 probabilities of checked, owned predictions.

        With `record`, the per-sample diagnostics of the run are then in `recorded`.
        """
        self._load(predictions, flow_ids, record)
        out = np.empty(len(predictions[0]), dtype=np.float32)
        self.classifier.predict_proba(out)
        return out

    def labels(
        self, predictions: Sequence[Probabilities], flow_ids: FlowIds | None
    ) -> npt.NDArray[np.uint8]:
        """Fused labels (0 or 1) by the engine's own rule."""
        self._load(predictions, flow_ids, record=False)
        out = np.empty(len(predictions[0]), dtype=np.uint8)
        self.classifier.predict(out)
        return out

    def recorded(self) -> dict[str, npt.NDArray[np.float32]]:
        """The diagnostics of the latest run, which must have been recorded."""
        arrays = self.classifier.diagnostics
        assert arrays is not None, "diagnostics are read only after a recorded run"
        return arrays
