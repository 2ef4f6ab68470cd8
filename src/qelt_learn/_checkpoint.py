"""Loading a pickled ensemble: its settings and trust are checked as `fit` checks them.

A pickle is data from outside: a damaged or tampered trust (a belief of 1.5, a NaN) would
otherwise load without a word and fuse into NaN probabilities.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any, NoReturn

import numpy as np

import qelt_cpp

from ._engine import Blueprint, Engine
from ._params import PARAMETER_CONSTRAINTS, check_parameters
from ._settings import ADDED, Settings
from ._stream import Calls
from ._trust import Trust, trust_from_mcc

# Parameters added since the first release, with the value that release behaved as.
_ADDED_PARAMETERS = {"refit": False, "validation": "shuffle", "n_jobs": None, "verbose": False, **ADDED}


def _refuse(message: str) -> NoReturn:
    raise ValueError(f"cannot load this QELTVotingClassifier: {message}")


def _checked_trust(state: dict[str, Any], n_estimators: int) -> Trust:
    mcc = np.asarray(state.get("mcc_"))
    if mcc.shape != (n_estimators,) or mcc.dtype.kind != "f" or not np.all((mcc >= -1) & (mcc <= 1)):
        _refuse(f"mcc_ must hold one MCC within [-1, 1] per estimator, got {mcc!r}")
    trust = state.get("trust_")
    expected = trust_from_mcc(mcc)
    if (
        not isinstance(trust, np.ndarray)
        or trust.dtype != np.float32
        or trust.shape != expected.shape
        or not np.array_equal(trust.view(np.uint32), expected.view(np.uint32))
    ):
        _refuse(f"trust_ is not the trust that fit derives from mcc_ ({expected.tolist()}), got {trust!r}")
    return expected


def _trust_rows(models: Sequence[qelt_cpp.BSL_SM_cpp]) -> Trust:
    return np.array([(m.trust.b, m.trust.d, m.trust.u) for m in models], dtype=np.float32)


def _check_stream(stream: Engine, started: Blueprint) -> None:
    """Refuses a stream configured otherwise than a new engine from the settings it started with."""
    try:
        like = started.build()
    except (TypeError, ValueError) as error:
        _refuse(f"the stream's settings are damaged: {error}")
    classifier = stream.classifier
    # The classifier reports each setting it takes but trust_restore_speed.
    reported = [name for name in started.settings.classifier_settings() if hasattr(classifier, name)]
    if any(getattr(classifier, name) != getattr(like.classifier, name) for name in reported):
        _refuse("the stream's engine is not configured as the ensemble's parameters say")
    models = stream.models
    if tuple(m.name for m in models) != started.names:
        _refuse("the stream's models are not the ensemble's estimators")
    if [(m.nclass_bonus, m.pclass_bonus) for m in models] != [
        (m.nclass_bonus, m.pclass_bonus) for m in like.models
    ]:
        _refuse("the bonuses of the stream's models are not those it started with")
    held, expected = _trust_rows(models), _trust_rows(like.models)
    if not np.array_equal(held.view(np.uint32), expected.view(np.uint32)):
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
    check_parameters(params, cls.__name__)
    names = tuple(state.get("named_estimators_", {}))
    if not names or len(state.get("estimators_", ())) != len(names):
        _refuse("named_estimators_ and estimators_ must name the same estimators")
    trust = _checked_trust(state, len(names))
    settings = Settings.checked(params, names)
    if "_calls" not in state:
        _refuse("it was pickled by an earlier version of qelt_learn; fit it again")
    calls: Calls = state["_calls"]
    if calls.stream is not None:
        # The parameters may have changed since the stream started (it then waits for reset()),
        # so the stream is checked against the settings it started with.
        started = calls.stream_settings
        if not isinstance(started, Settings):
            _refuse(f"the stream's settings are missing, got {started!r}")
        check_parameters(started.classifier_settings(), f"{cls.__name__} stream")
        _check_stream(calls.stream, Blueprint(started, names, trust))
    return Blueprint(settings, names, trust)
