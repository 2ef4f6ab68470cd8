"""What loading checks: a pickled ensemble's settings and trust as `fit` checks them, and a
stream's state, from a pickle or from its bytes, as the settings it started with account for it.

A pickle or a stream's bytes are data from outside: a damaged or tampered trust (a belief of 1.5,
a NaN) would otherwise load without a word and fuse into NaN probabilities. What earlier releases
saved is brought up to date first (`_migration`), so that these checks see one form only.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Sequence
from dataclasses import fields
from typing import Any, NoReturn

import numpy as np

import qelt_cpp

from . import _migration
from ._engine import Blueprint, Engine
from ._learned import checked_trust
from ._params import PARAMETER_CONSTRAINTS, check_parameters
from ._pending import PendingEvents
from ._settings import Settings
from ._stream_state import StreamState
from ._trust import MAX_LOG_LOSS, Tally, Trust, trust_of


def _refuse(message: str) -> NoReturn:
    raise ValueError(f"cannot load this QELTVotingClassifier: {message}")


def _checked_mcc(state: dict[str, Any], n_estimators: int) -> np.ndarray:
    mcc = np.asarray(state.get("mcc_"))
    if mcc.shape != (n_estimators,) or mcc.dtype.kind != "f" or not np.all((mcc >= -1) & (mcc <= 1)):
        _refuse(f"mcc_ must hold one MCC within [-1, 1] per estimator, got {mcc!r}")
    return mcc


def checked_tally(tally: object, n_estimators: int, what: str) -> Tally:
    """A record of predictions against labels whose sums could have been made by adding
    labels: finite, none negative, each estimator's confusion counting every sample."""
    if not isinstance(tally, Tally):
        _refuse(f"{what} must be a Tally, got {type(tally).__name__}")
    sums = tally.sums()
    for name, shape in Tally.shapes(n_estimators).items():
        value = sums[name]
        if shape and (not isinstance(value, np.ndarray) or value.dtype != np.float64 or value.shape != shape):
            _refuse(f"{what}.{name} must be a float64 array of shape {shape}")
    numbers = np.concatenate([np.ravel(value) for value in sums.values()])
    if not np.all(np.isfinite(numbers)) or np.any(numbers < 0):
        _refuse(f"{what} holds a negative or non-finite sum")
    counted = tally.confusion.sum(axis=1)
    positives = tally.confusion[:, 0] + tally.confusion[:, 3]
    if (
        not tally.samples > 0
        or tally.positives > tally.samples
        or not np.allclose(counted, tally.samples, rtol=1e-9)
        or not np.allclose(positives, tally.positives, rtol=1e-9, atol=1e-9 * tally.samples)
        or np.any(tally.squared_errors > tally.samples * (1 + 1e-9))
    ):
        _refuse(f"{what} does not add up: its counts disagree")
    if np.any(tally.log_losses > tally.samples * MAX_LOG_LOSS * (1 + 1e-9)):
        _refuse(f"{what} holds log losses beyond any prediction's, {MAX_LOG_LOSS:.4f} a sample")
    return tally


def _checked_classes(state: dict[str, Any]) -> None:
    classes = np.asarray(state.get("classes_"))
    if classes.shape != (2,) or classes[0] == classes[1]:
        _refuse(f"classes_ must hold two distinct classes, got {classes!r}")


def _check_bonuses(bonuses: object) -> None:
    """The bonuses of the settings a stream started with, which are checked only when they are
    parameters: a pair of real numbers within [0, 1] per estimator."""
    if not isinstance(bonuses, tuple) or not all(
        isinstance(pair, tuple)
        and len(pair) == 2
        and all(isinstance(v, (int, float)) and not isinstance(v, bool) and 0 <= v <= 1 for v in pair)
        for pair in bonuses
    ):
        _refuse(f"the stream's settings are damaged: its bonuses must be pairs of numbers within [0, 1], got {bonuses!r}")


def _same_bits(a: Trust, b: Trust) -> bool:
    return a.shape == b.shape and np.array_equal(a.view(np.uint32), b.view(np.uint32))


def _trust_rows(models: Sequence[qelt_cpp.BSL_SM_cpp]) -> Trust:
    return np.array([(m.trust.b, m.trust.d, m.trust.u, m.trust.a) for m in models], dtype=np.float32)


def _configuration(classifier: qelt_cpp.QELT_cpp) -> tuple[Any, ...]:
    """Every setting that a classifier holds, the restore speed (which it has no property for)
    included."""
    return (
        classifier.base_rate_choice,
        classifier.conflict_threshold,
        classifier.max_penalty,
        classifier.b,
        getattr(classifier, "_trust_restore_speed"),  # not in the engine's type stubs
        classifier.flow_idle_limit,
    )


def _check_stream(stream: Engine, started: Blueprint) -> None:
    """Refuses a stream configured otherwise than a new engine from the settings it started with."""
    try:
        like = started.build()
    except (TypeError, ValueError) as error:
        _refuse(f"the stream's settings are damaged: {error}")
    classifier = stream.classifier
    if _configuration(classifier) != _configuration(like.classifier):
        _refuse("the stream's engine is not configured as the ensemble's parameters say")
    # What every stream's engine holds, whichever the settings.
    if not classifier.keep_flow_states:
        _refuse("the stream's engine keeps no flow states from call to call")
    if classifier.enable_debugging:
        _refuse("the stream's engine traces its calls (enable_debugging)")
    if classifier.compare_to_true_labels:
        _refuse("the stream's engine compares its calls with true labels (compare_to_true_labels)")
    models = stream.models
    if tuple(m.name for m in models) != started.names:
        _refuse("the stream's models are not the ensemble's estimators")
    if [(m.nclass_bonus, m.pclass_bonus) for m in models] != [
        (m.nclass_bonus, m.pclass_bonus) for m in like.models
    ]:
        _refuse("the bonuses of the stream's models are not those it started with")
    if not _same_bits(_trust_rows(models), _trust_rows(like.models)):
        _refuse("the trust of the stream's models is not the trust of its record")


def _checked_started(started: object, owner: str) -> Settings:
    """The settings a stream started with, checked as parameters are (the bonuses apart: the
    settings hold them per estimator)."""
    if not isinstance(started, Settings):
        _refuse(f"the stream's settings are missing, got {started!r}")
    parameters = {f.name: getattr(started, f.name) for f in fields(Settings) if f.name != "bonuses"}
    check_parameters(parameters, f"{owner} stream")
    _check_bonuses(started.bonuses)
    return started


def _checked_choice(state: dict[str, Any]) -> None:
    """The rate and share that fit chose for exponential label weights, if it chose them."""
    choice = state.get("_rate_and_share")
    if choice is None:
        return
    if (
        not isinstance(choice, tuple)
        or len(choice) != 2
        or not all(type(value) is float and math.isfinite(value) for value in choice)
        or choice[0] < 0
        or not 0 <= choice[1] <= 1
    ):
        _refuse(f"_rate_and_share must be a rate of at least 0 and a share within [0, 1], got {choice!r}")


def checked_fusion(cls: type, state: dict[str, Any]) -> tuple[Blueprint, Tally | None, StreamState] | None:
    """What a fitted ensemble fuses with, from its pickled state, checked: the fitted state, the
    record its trust comes from (None from a release that kept the trust only) and its stream's
    state; None when unfitted.

    Brings the state of an earlier release up to date in place, the stream's state taken out.
    """
    try:
        stream = _migration.upgraded(state)
    except ValueError as error:
        _refuse(str(error))
    if "mcc_" not in state:
        return None
    params: dict[str, Any] = {name: state.get(name) for name in PARAMETER_CONSTRAINTS}
    check_parameters(params, cls.__name__)
    names = tuple(state.get("named_estimators_", {}))
    if not names or len(state.get("estimators_", ())) != len(names):
        _refuse("named_estimators_ and estimators_ must name the same estimators")
    mcc = _checked_mcc(state, len(names))
    _checked_classes(state)
    _checked_choice(state)
    settings = Settings.checked(params, names)
    tally: Tally | None = None
    if "_tally" in state:
        tally = checked_tally(state["_tally"], len(names), "the estimators' record")
        if not np.array_equal(tally.mcc(), mcc):
            _refuse("mcc_ is not the MCC of the estimators' record")
        earlier: Trust | None = None
    else:
        try:
            earlier = _migration.earlier_trust(state, mcc)
        except ValueError as error:
            _refuse(str(error))

    def trust_under(settings: Settings) -> Trust:
        if tally is not None:
            return trust_of(tally, settings)
        assert earlier is not None
        return earlier

    if stream is None:
        _refuse("it was pickled by an earlier version of qelt_learn; fit it again")
    check_stream_state(stream, names, trust_under, cls.__name__)
    return Blueprint(settings, names, trust_under(settings)), tally, stream


def check_stream_state(
    state: StreamState, names: tuple[str, ...], trust_under: Callable[[Settings], Trust], owner: str
) -> None:
    """Refuses a stream's state that the settings it started with, its record and the fitted
    trust (`trust_under` its settings) do not account for; its waiting events are rebuilt from
    their data."""
    if state.engine is None:
        if state.learned is not None or state.pending is not None:
            _refuse("it holds what a stream learned or waits for, but no stream")
        return
    # The parameters may have changed since the stream started (it then waits for reset()),
    # so the stream is checked against the settings it started with.
    started = _checked_started(state.started, owner)
    if state.learned is not None:
        learned = state.learned
        if hasattr(learned, "tally"):
            checked_tally(learned.tally, len(names), "the stream's record")
        try:
            stream_trust = checked_trust(learned, len(names), started)
        except ValueError as error:
            _refuse(str(error))
    else:
        stream_trust = trust_under(started)
    _check_stream(state.engine, Blueprint(started, names, stream_trust))
    if state.pending is not None:
        state.pending = _checked_pending(state.pending, len(names), started)


def _checked_pending(pending: object, n_estimators: int, started: Settings) -> PendingEvents:
    """The stream's waiting events, rebuilt from their data: what loading its bytes checks."""
    try:
        state = pending.state()  # type: ignore[attr-defined]
    except Exception as error:  # anything a damaged buffer may raise
        _refuse(f"its waiting events are damaged: {error!r}")
    try:
        return PendingEvents.from_state(state, n_estimators, started.label_buffer_size, started.label_max_age)
    except ValueError as error:
        _refuse(str(error))
