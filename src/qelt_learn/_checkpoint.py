"""Loading a pickled ensemble: its settings and trust are checked as `fit` checks them.

A pickle is data from outside: a damaged or tampered trust (a belief of 1.5, a NaN) would
otherwise load without a word and fuse into NaN probabilities.
"""

from __future__ import annotations

from typing import Any

import numpy as np
from sklearn.utils._param_validation import validate_parameter_constraints

from ._engine import Blueprint, Engine, Settings, checked_settings, trust_from_scores
from ._params import PARAMETER_CONSTRAINTS

FUSION_SCALARS = ("conflict_threshold", "max_penalty", "b", "trust_restore_speed")

# Parameters added since the first release, with the value that release behaved as.
_ADDED_PARAMETERS = {"refit": False, "validation": "shuffle"}


def _refuse(message: str) -> None:
    raise ValueError(f"cannot load this QELTVotingClassifier: {message}")


def _checked_trust(state: dict[str, Any], n_estimators: int) -> np.ndarray:
    mcc = np.asarray(state.get("mcc_"))
    if mcc.shape != (n_estimators,) or mcc.dtype.kind != "f" or not np.all((mcc >= -1) & (mcc <= 1)):
        _refuse(f"mcc_ must hold one MCC within [-1, 1] per estimator, got {mcc!r}")
    trust = state.get("trust_")
    expected = trust_from_scores([min(max(m, 0.0), 1.0) for m in mcc.tolist()])
    if (
        not isinstance(trust, np.ndarray)
        or trust.dtype != np.float32
        or trust.shape != expected.shape
        or not np.array_equal(trust.view(np.uint32), expected.view(np.uint32))
    ):
        _refuse(f"trust_ is not the trust that fit derives from mcc_ ({expected.tolist()}), got {trust!r}")
    return expected


def _check_stream(stream: Engine, settings: Settings, trust: np.ndarray, names: tuple[str, ...]) -> None:
    classifier = stream.classifier
    configured = (classifier.conflict_threshold, classifier.max_penalty, classifier.b)
    wanted = tuple(float(np.float32(v)) for v in (settings.conflict_threshold, settings.max_penalty, settings.b))
    if configured != wanted or classifier.base_rate_choice != {"prior": 0, "trust": 1}[settings.mode]:
        _refuse("the stream's engine is not configured as the ensemble's parameters say")
    models = stream.models
    if tuple(m.name for m in models) != names:
        _refuse("the stream's models are not the ensemble's estimators")
    bonuses = [(m.nclass_bonus, m.pclass_bonus) for m in models]
    if bonuses != [tuple(float(np.float32(v)) for v in pair) for pair in settings.bonuses]:
        _refuse("the bonuses of the stream's models are not those it started with")
    held = np.array([(m.trust.b, m.trust.d, m.trust.u) for m in models], dtype=np.float32)
    if not np.array_equal(held.view(np.uint32), trust.view(np.uint32)):
        _refuse("the trust of the stream's models is not trust_")


def checked_fusion(cls: type, state: dict[str, Any]) -> Blueprint | None:
    """What a fitted ensemble fuses with, from its pickled state, checked; None when unfitted.

    Brings the state of an earlier release up to date in place.
    """
    for name, value in _ADDED_PARAMETERS.items():
        state.setdefault(name, value)
    if "trust_" not in state:
        return None
    params: dict[str, Any] = {name: state.get(name) for name in PARAMETER_CONSTRAINTS}
    validate_parameter_constraints(PARAMETER_CONSTRAINTS, params, caller_name=cls.__name__)
    names = tuple(state.get("named_estimators_", {}))
    if not names or len(state.get("estimators_", ())) != len(names):
        _refuse("named_estimators_ and estimators_ must name the same estimators")
    trust = _checked_trust(state, len(names))
    settings = checked_settings(
        params["base_rate_choice"],
        params["conflict_threshold"],
        params["max_penalty"],
        params["b"],
        params["trust_restore_speed"],
        params["bonuses"],
        names,
    )
    if "_calls" not in state:
        _refuse("it was pickled by an earlier version of qelt_learn; fit it again")
    calls = state["_calls"]
    if calls.stream is not None:
        # The parameters may have changed since the stream started (it then waits for reset()),
        # so the stream is checked against the settings it started with.
        started = calls.stream_settings
        if not isinstance(started, Settings):
            _refuse(f"the stream's settings are missing, got {started!r}")
        validate_parameter_constraints(
            PARAMETER_CONSTRAINTS,
            {name: getattr(started, name) for name in FUSION_SCALARS} | {"base_rate_choice": started.mode},
            caller_name=f"{cls.__name__} stream",
        )
        _check_stream(calls.stream, started, trust, names)
    return Blueprint(settings, names, trust)
