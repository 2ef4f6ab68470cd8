"""A stream's state as bytes that run no code to load, kept apart from the fitted estimators.

    offset  size  field
         0    18  magic b"qelt_learn stream\\n"
        18     4  format version (uint32)
        22     8  length of the description (uint64)
        30     n  the description, JSON in UTF-8: the estimators' names, the settings the stream
                  started with, what it learned from labels (its record of them, the trust that
                  record earns; null for none) and the events that wait for their labels (null
                  for none)
      30+n     8  length of the engine's checkpoint (uint64): QELT_cpp.to_bytes() without the
                  inputs of the latest call (its predictions and flow ids), none without
                  a stream
           m      the engine's checkpoint
     38+n+m   32  BLAKE2b of the bytes before it

Integers are little-endian; floats are written as Python writes them, which reads them back
exactly. Loading checks the digest first, then every length against what remains, then the
stream as loading a pickle checks it (`check_calls`), and last that the ensemble loading it holds
the settings the stream started with, so that it can carry the stream on. Format 1, from before
keyed labels and exponential label weights, held the linear record as "tally" and "trust"; it
still loads.
"""

from __future__ import annotations

import hashlib
import json
import os
from collections.abc import Buffer, Callable
from dataclasses import asdict, fields
from typing import Any, NoReturn

import numpy as np

import qelt_cpp

from ._checkpoint import check_calls, checked_tally
from ._engine import Engine
from ._learned import ExponentialLearned, LabelRule, Learned, LinearLearned
from ._pending import PendingEvents
from ._settings import EARLIER_LABELS, Settings
from ._stream import Calls
from ._trust import Tally, Trust

# The engine's private helpers, not in its type stubs: write and read a file as QELT_cpp.save and
# QELT_cpp.load do (each removes what saves of the path that crashed left).
write_atomically: Callable[[str | os.PathLike[str], bytes], None] = getattr(qelt_cpp, "_write_atomically")
read_whole: Callable[[str | os.PathLike[str]], bytes] = getattr(qelt_cpp, "_read_whole")

MAGIC = b"qelt_learn stream\n"
VERSION = 2
_DIGEST = 32
_SETTINGS = frozenset(f.name for f in fields(Settings))
_TALLY = frozenset(f.name for f in fields(Tally))
_DESCRIPTION = frozenset({"names", "settings", "learned", "pending"})
# What format 1 held: no setting of the keyed labels nor of exponential weights.
_DESCRIPTION_1 = frozenset({"names", "settings", "tally", "trust"})
_SETTINGS_1 = _SETTINGS - set(EARLIER_LABELS)


def _refuse(message: str) -> NoReturn:
    raise ValueError(f"cannot load this stream: {message}")


def _digest(data: bytes) -> bytes:
    return hashlib.blake2b(data, digest_size=_DIGEST).digest()


def _counted(data: bytes) -> bytes:
    return len(data).to_bytes(8, "little") + data


def _as_json(value: Any) -> Any:
    return value.tolist() if isinstance(value, np.ndarray) else value


def stream_bytes(calls: Calls, names: tuple[str, ...]) -> bytes:
    """The stream's state: the engine as it stands, the settings it started with and its record."""
    description: dict[str, Any] = dict.fromkeys(_DESCRIPTION)
    description["names"] = list(names)
    engine = b""
    with calls.lock:  # all of it as one call left it
        calls.settle()
        stream = calls.stream
        if stream is not None:
            assert calls.stream_settings is not None
            description["settings"] = asdict(calls.stream_settings)
            if calls.learned is not None:
                description["learned"] = _learned_json(calls.learned)
            if calls.pending is not None:
                description["pending"] = calls.pending.state()
            engine = stream.checkpoint()
    text = json.dumps(description, sort_keys=True).encode()  # equal states, equal bytes
    body = MAGIC + VERSION.to_bytes(4, "little") + _counted(text) + _counted(engine)
    return body + _digest(body)


class _Reader:
    """The bytes after the header, each length checked against what remains."""

    def __init__(self, data: bytes, at: int) -> None:
        self.data, self.at = data, at

    def counted(self, what: str) -> bytes:
        if len(self.data) - self.at < 8:
            _refuse(f"{what} is cut short")
        length = int.from_bytes(self.data[self.at : self.at + 8], "little")
        start = self.at + 8
        if length > len(self.data) - start:
            _refuse(f"{what} claims {length} bytes, only {len(self.data) - start} remain")
        self.at = start + length
        return self.data[start : self.at]


def _tuples(value: Any) -> Any:
    """JSON's lists as the settings hold them: tuples."""
    return tuple(_tuples(item) for item in value) if isinstance(value, list) else value


def _learned_json(learned: Learned) -> dict[str, Any]:
    trust = _as_json(learned.trust_array())
    if isinstance(learned, LinearLearned):
        tally = {name: _as_json(value) for name, value in asdict(learned.tally).items()}
        return {"kind": learned.kind, "tally": tally, "trust": trust}
    rule = learned.rule
    return {"kind": learned.kind, "rate": rule.rate, "share": rule.share, "losses": learned.losses, "trust": trust}


def _learned(values: object, settings: Settings, names: tuple[str, ...]) -> Learned:
    """What a stream learned, as its description holds it; `check_calls` checks its trust."""
    kinds = {"linear": {"kind", "tally", "trust"}, "exponential": {"kind", "rate", "share", "losses", "trust"}}
    if not isinstance(values, dict) or kinds.get(values.get("kind")) != set(values):  # type: ignore[arg-type]
        _refuse(f"what it learned must be one of {kinds}")
    trust = _array(values["trust"], np.float32, "its trust")
    if values["kind"] == "linear":
        return LinearLearned(LabelRule(settings, 0.0, 0.0), _tally(values["tally"], names), trust)
    rate, share = (values[name] for name in ("rate", "share"))
    if not all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in (rate, share)):
        _refuse(f"its label rate and share must be numbers, got {rate!r} and {share!r}")
    losses = values["losses"]
    if not isinstance(losses, list) or not all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in losses):
        _refuse("its losses must be a list of numbers")
    rule = LabelRule(settings, float(rate), float(share))
    return ExponentialLearned(rule, [float(v) for v in losses], trust.tolist())


def _settings(values: object, names: frozenset[str] = _SETTINGS) -> Settings:
    if not isinstance(values, dict) or set(values) != names:
        _refuse(f"its settings must name each of {sorted(names)}")
    settings = Settings.__new__(Settings)
    settings.__setstate__({name: _tuples(value) for name, value in values.items()})
    return settings


def _array(value: object, dtype: type, what: str) -> np.ndarray:
    try:
        return np.array(value, dtype=dtype)
    except (TypeError, ValueError) as error:  # not numbers, or rows of different lengths
        _refuse(f"{what} is not a table of numbers: {error}")


def _tally(values: object, names: tuple[str, ...]) -> Tally:
    if not isinstance(values, dict) or set(values) != _TALLY:
        _refuse(f"its record must name each of {sorted(_TALLY)}")
    sums: dict[str, Any] = {}
    for name, value in values.items():
        if isinstance(value, list):
            sums[name] = _array(value, np.float64, f"its record's {name}")
        elif isinstance(value, (int, float)) and not isinstance(value, bool):
            sums[name] = float(value)
        else:
            _refuse(f"its record's {name} must be a number, got {value!r}")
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
        _refuse(
            f"it started with {theirs}, where this ensemble has {ours}: a stream carries on only "
            "with the settings it started with"
        )


def calls_from_bytes(
    data: object,
    names: tuple[str, ...],
    trust_under: Callable[[Settings], Trust],
    owner: str,
    settings: Settings,
) -> Calls:
    """The stream that `stream_bytes` wrote, checked as a pickled one is, and refused unless an
    ensemble of `settings` can carry it on; raises ValueError, and TypeError for an object that
    is not bytes-like."""
    if not isinstance(data, Buffer):  # bytes(n) of an int n would make n zero bytes
        raise TypeError(f"a stream's state is a bytes-like object, got {type(data).__name__}")
    data = memoryview(data).tobytes()
    header = len(MAGIC) + 4
    if len(data) < header + 16 + _DIGEST or not data.startswith(MAGIC):
        _refuse("it is not a qelt_learn stream, or it is cut short")
    if _digest(data[:-_DIGEST]) != data[-_DIGEST:]:
        _refuse("its digest does not match its bytes: it is damaged")
    version = int.from_bytes(data[len(MAGIC) : header], "little")
    if version not in (1, VERSION):
        _refuse(f"format version {version} cannot be read: this qelt_learn reads versions 1 to {VERSION}")
    reader = _Reader(data[:-_DIGEST], header)
    text, engine = reader.counted("the description"), reader.counted("the engine's checkpoint")
    if reader.at != len(reader.data):
        _refuse(f"{len(reader.data) - reader.at} bytes follow the engine's checkpoint")
    try:
        description = json.loads(text)
    except ValueError as error:
        _refuse(f"its description is not JSON: {error}")
    expected = _DESCRIPTION if version == VERSION else _DESCRIPTION_1
    if not isinstance(description, dict) or set(description) != expected:
        _refuse(f"its description must hold {sorted(expected)}")
    if description["names"] != list(names):
        _refuse(f"it is the stream of estimators {description['names']!r}, not of {list(names)!r}")
    calls = Calls()
    if not engine:
        if any(description[name] is not None for name in expected - {"names"}):
            _refuse("it holds what a stream started with or learned, but no stream")
        return calls
    try:
        classifier = qelt_cpp.QELT_cpp.from_bytes(engine)
    except ValueError as error:
        _refuse(f"its engine: {error}")
    calls.stream = Engine(classifier, classifier.registered_models)
    started = calls.stream_settings = _settings(description["settings"], _SETTINGS if version == VERSION else _SETTINGS_1)
    if version == 1:
        if description["tally"] is not None or description["trust"] is not None:
            if description["tally"] is None:
                _refuse("the stream holds a learned trust but no record it was learned from")
            trust = _array(description["trust"], np.float32, "its trust")
            calls.learned = LinearLearned(LabelRule(started, 0.0, 0.0), _tally(description["tally"], names), trust)
    else:
        if description["learned"] is not None:
            calls.learned = _learned(description["learned"], started, names)
        if description["pending"] is not None:
            try:
                calls.pending = PendingEvents.from_state(
                    description["pending"], len(names), started.label_buffer_size, started.label_max_age
                )
            except ValueError as error:
                _refuse(str(error))
    check_calls(calls, names, trust_under, owner)
    _check_carries_on(started, settings)
    return calls
