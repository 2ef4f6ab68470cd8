"""A stream's state as bytes that run no code to load, kept apart from the fitted estimators.

They are sealed as the engine's checkpoints are, under the same checksum (`qelt_cpp._seal`): kind
"STRM", the format version, a self-contained layout. The payload:

    offset  size  field
         0     8  length of the description (uint64)
         8     n  the description, JSON in UTF-8: the estimators' names, the settings the stream
                  started with, what it learned from labels (its record of them, the trust that
                  record earns; null for none), the events that wait for their labels (null
                  for none) and the fault log (null when none is kept)
       8+n     m  the engine's checkpoint: QELT_cpp.to_bytes() without the inputs of the latest
                  call (its predictions and flow ids); none without a stream

Integers are little-endian; floats are written as Python writes them, which reads them back
exactly. Loading checks the envelope first (its checksum, its length, the kind and the version),
then the description's length against what remains, then the stream as loading a pickle checks
it (`check_stream_state`), and last that the ensemble loading it holds the settings the stream
started with, so that it can carry the stream on. Format 3, without a fault log, and formats 1
and 2, of their own envelope, still load (`_migration`).
"""

from __future__ import annotations

import json
from collections.abc import Buffer, Callable
from dataclasses import asdict, fields
from typing import Any

import numpy as np

import qelt_cpp

from ._engine import Engine
from ._learned import ExponentialLearned, LabelRule, Learned, LinearLearned
from ._load_checks import check_stream_state, checked_tally
from ._fault_log import FaultLog
from ._migration import EARLIER_MAGIC, OLDEST_SEALED, description_of_format_3, earlier_stream_parts
from ._pending import PendingEvents
from ._settings import Settings
from ._stream_state import StreamState, refuse_stream
from ._trust import Tally, Trust

KIND = "STRM"
VERSION = 4
_SETTINGS = frozenset(f.name for f in fields(Settings))
_TALLY = frozenset(f.name for f in fields(Tally))
_DESCRIPTION = frozenset({"names", "settings", "learned", "pending", "faults"})


def _as_json(value: Any) -> Any:
    return value.tolist() if isinstance(value, np.ndarray) else value


def stream_bytes(state: StreamState, names: tuple[str, ...]) -> bytes:
    """The stream's state: the engine as it stands, the settings it started with and its record.
    The caller holds the stream still while this runs."""
    description: dict[str, Any] = dict.fromkeys(_DESCRIPTION)
    description["names"] = list(names)
    engine = b""
    if state.engine is not None:
        assert state.started is not None
        description["settings"] = asdict(state.started)
        if state.learned is not None:
            description["learned"] = _learned_json(state.learned)
        if state.pending is not None:
            description["pending"] = state.pending.state()
        engine = state.engine.checkpoint()
    if state.faults is not None:  # kept before the stream's first call too
        description["faults"] = state.faults.state()
    text = json.dumps(description, sort_keys=True).encode()  # equal states, equal bytes
    return qelt_cpp._seal(KIND, VERSION, len(text).to_bytes(8, "little") + text + engine)


def _parts(data: bytes) -> tuple[dict[str, Any], bytes]:
    """The description and the engine's checkpoint of sealed stream bytes, every length checked."""
    try:
        version, payload = qelt_cpp._open_sealed(data, KIND, OLDEST_SEALED, VERSION)
    except ValueError as error:
        refuse_stream(str(error))
    if len(payload) < 8:
        refuse_stream("the description is cut short")
    length = int.from_bytes(payload[:8], "little")
    if length > len(payload) - 8:
        refuse_stream(f"the description claims {length} bytes, only {len(payload) - 8} remain")
    try:
        description = json.loads(payload[8 : 8 + length])
    except ValueError as error:
        refuse_stream(f"its description is not JSON: {error}")
    if version < VERSION:
        description = description_of_format_3(description)
    if not isinstance(description, dict) or set(description) != _DESCRIPTION:
        refuse_stream(f"its description must hold {sorted(_DESCRIPTION)}")
    return description, payload[8 + length :]


def _tuples(value: Any) -> Any:
    """JSON's lists as the settings hold them: tuples."""
    return tuple(_tuples(item) for item in value) if isinstance(value, list) else value


def _learned_json(learned: Learned) -> dict[str, Any]:
    trust = _as_json(learned.trust_array())
    if isinstance(learned, LinearLearned):
        tally = {name: _as_json(value) for name, value in learned.tally.sums().items()}
        return {"kind": learned.kind, "tally": tally, "trust": trust}
    rule = learned.rule
    return {"kind": learned.kind, "rate": rule.rate, "share": rule.share, "losses": learned.losses, "trust": trust}


def _learned(values: object, settings: Settings, names: tuple[str, ...]) -> Learned:
    """What a stream learned, as its description holds it; `check_stream_state` checks its trust."""
    kinds = {"linear": {"kind", "tally", "trust"}, "exponential": {"kind", "rate", "share", "losses", "trust"}}
    if not isinstance(values, dict) or kinds.get(values.get("kind")) != set(values):  # type: ignore[arg-type]
        refuse_stream(f"what it learned must be one of {kinds}")
    trust = _array(values["trust"], np.float32, "its trust")
    if values["kind"] == "linear":
        return LinearLearned(LabelRule(settings, 0.0, 0.0), _tally(values["tally"], names), trust)
    rate, share = (values[name] for name in ("rate", "share"))
    if not all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in (rate, share)):
        refuse_stream(f"its label rate and share must be numbers, got {rate!r} and {share!r}")
    losses = values["losses"]
    if not isinstance(losses, list) or not all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in losses):
        refuse_stream("its losses must be a list of numbers")
    rule = LabelRule(settings, float(rate), float(share))
    return ExponentialLearned(rule, [float(v) for v in losses], trust.tolist())


def _settings(values: object) -> Settings:
    if not isinstance(values, dict) or set(values) != _SETTINGS:
        refuse_stream(f"its settings must name each of {sorted(_SETTINGS)}")
    settings = Settings.__new__(Settings)
    settings.__setstate__({name: _tuples(value) for name, value in values.items()})
    return settings


def _array(value: object, dtype: type, what: str) -> np.ndarray:
    try:
        return np.array(value, dtype=dtype)
    except (TypeError, ValueError) as error:  # not numbers, or rows of different lengths
        refuse_stream(f"{what} is not a table of numbers: {error}")


def _tally(values: object, names: tuple[str, ...]) -> Tally:
    if not isinstance(values, dict) or set(values) != _TALLY:
        refuse_stream(f"its record must name each of {sorted(_TALLY)}")
    sums: dict[str, Any] = {}
    for name, value in values.items():
        if isinstance(value, list):
            sums[name] = _array(value, np.float64, f"its record's {name}")
        elif isinstance(value, (int, float)) and not isinstance(value, bool):
            sums[name] = float(value)
        else:
            refuse_stream(f"its record's {name} must be a number, got {value!r}")
    return checked_tally(Tally(**sums), len(names), "the stream's record")


def _shown(value: object) -> str:
    """A setting as the estimator's parameters would give it: single-precision numbers as
    short as they read back."""
    if isinstance(value, float):
        return str(np.float32(value))
    if isinstance(value, tuple):
        return f"({', '.join(map(_shown, value))})"
    return repr(value)


def _check_carries_on(started: Settings, settings: Settings) -> None:
    """Refuses a stream that started with other settings than `settings`, the ensemble's: it
    would refuse to go on until reset."""
    differ = [f.name for f in fields(Settings) if getattr(started, f.name) != getattr(settings, f.name)]
    if differ:
        theirs = ", ".join(f"{name}={_shown(getattr(started, name))}" for name in differ)
        ours = ", ".join(f"{name}={_shown(getattr(settings, name))}" for name in differ)
        refuse_stream(
            f"it started with {theirs}, where this ensemble has {ours}: a stream carries on only "
            "with the settings it started with"
        )


def stream_state_of(
    data: object,
    names: tuple[str, ...],
    trust_under: Callable[[Settings], Trust],
    owner: str,
    settings: Settings,
) -> StreamState:
    """The stream's state that `stream_bytes` wrote (or an earlier release), checked as a
    pickled one is, and refused unless an ensemble of `settings` can carry it on; raises
    ValueError, and TypeError for an object that is not bytes-like."""
    if not isinstance(data, Buffer):  # bytes(n) of an int n would make n zero bytes
        raise TypeError(f"a stream's state is a bytes-like object, got {type(data).__name__}")
    data = memoryview(data).tobytes()
    description, engine = earlier_stream_parts(data) if data.startswith(EARLIER_MAGIC) else _parts(data)
    if description["names"] != list(names):
        refuse_stream(f"it is the stream of estimators {description['names']!r}, not of {list(names)!r}")
    faults = None
    if description["faults"] is not None:
        try:
            faults = FaultLog.from_state(description["faults"], names)
        except ValueError as error:
            refuse_stream(str(error))
    if not engine:
        if any(description[name] is not None for name in _DESCRIPTION - {"names", "faults"}):
            refuse_stream("it holds what a stream started with or learned, but no stream")
        return StreamState(faults=faults)
    try:
        classifier = qelt_cpp.QELT_cpp.from_bytes(engine)
    except ValueError as error:
        refuse_stream(f"its engine: {error}")
    started = _settings(description["settings"])
    state = StreamState(Engine(classifier, classifier.registered_models), started, faults=faults)
    if description["learned"] is not None:
        state.learned = _learned(description["learned"], started, names)
    if description["pending"] is not None:
        try:
            state.pending = PendingEvents.from_state(
                description["pending"], len(names), started.label_buffer_size, started.label_max_age
            )
        except ValueError as error:
            refuse_stream(str(error))
    check_stream_state(state, names, trust_under, owner)
    _check_carries_on(started, settings)
    return state
