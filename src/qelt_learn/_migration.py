"""What earlier releases saved, brought up to date: ensembles' pickles and their settings, and a
stream's bytes of formats 1 to 3.

Each reader turns what an earlier release wrote into what this one writes, so that the checks of
a load (`_load_checks`) and the readers of the current formats see one form only. A release that
changes what is saved adds its reader here.

Stream bytes of formats 1 and 2 came in an envelope of their own, under a BLAKE2b digest:

    offset  size  field
         0    18  magic b"qelt_learn stream\\n"
        18     4  format version (uint32)
        22     8  length of the description (uint64)
        30     n  the description (JSON in UTF-8)
      30+n     8  length of the engine's checkpoint (uint64)
           m      the engine's checkpoint
     38+n+m   32  BLAKE2b of the bytes before it

Format 2's description is format 3's; format 1's held the linear record as "tally" and
"trust", and no setting of keyed labels nor of exponential label weights. Format 3, sealed as the
current format is, held no fault log.
"""

from __future__ import annotations

import hashlib
import json
from dataclasses import fields
from typing import Any

import numpy as np

from ._learned import LabelRule, LinearLearned
from ._settings import Settings, held_value
from ._stream_state import StreamState, refuse_stream
from ._trust import Trust, trust_from_mcc

# The trust settings of the releases before they were parameters: trust from the MCC alone.
EARLIER_TRUST: dict[str, Any] = {
    "trust_score": "mcc",
    "base_rate_share": 0.1,
    "score_share": 1.0,
    "label_score_share": 1.0,
    "label_half_life": None,
}
# The settings of the releases before exponential label weights, a relative conflict threshold
# and keyed labels, as those releases behaved.
EARLIER_LABELS: dict[str, Any] = {
    "relative_conflict_threshold": None,
    "label_weights": "linear",
    "label_rate": None,
    "label_share": None,
    "label_buffer_size": 10_000,
    "label_max_age": None,
}
# Settings added since the first release, and the value that release behaved as.
ADDED_SETTINGS: dict[str, Any] = {"flow_idle_limit": 0, **EARLIER_TRUST, **EARLIER_LABELS}
# Parameters added since the first release, with the value that release behaved as.
ADDED_PARAMETERS: dict[str, Any] = {"refit": False, "validation": "shuffle", "n_jobs": None, "verbose": False, **ADDED_SETTINGS}


# ---------------------------------------------------------------------------------- pickles


def settings_state(state: dict[str, Any]) -> dict[str, Any]:
    """A pickled `Settings`' state as this release holds it: pickles made before the fields took
    the parameters' names call the base rate's `mode`; those made before a setting existed
    behaved as `ADDED_SETTINGS` says; those made before the settings were held in single
    precision hold doubles."""
    if "mode" in state:
        state = {**state, "base_rate_choice": state["mode"]}
        del state["mode"]
    return {name: held_value(value) for name, value in {**ADDED_SETTINGS, **state}.items()}


class EarlierCalls:
    """What pickles made before the stream was an object of its own hold as its state (they name
    this class `qelt_learn._voting._Calls` or `qelt_learn._stream.Calls`)."""

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.state = state


def _earlier_stream(state: dict[str, Any]) -> StreamState:
    """The stream's state that `EarlierCalls` held. Releases before labels were learned by keys
    kept the linear record itself ("tally", "trust"), and no event waited for its label."""
    started = state.get("stream_settings")
    learned = state.get("learned")
    if state.get("tally") is not None or state.get("trust") is not None:
        # Checked as the ensemble loads (`check_stream_state`), the settings included.
        learned = LinearLearned(LabelRule(started, 0.0, 0.0), state.get("tally"), state.get("trust"))  # type: ignore[arg-type]
    return StreamState(state.get("stream"), started, learned, state.get("pending"))


def upgraded(state: dict[str, Any]) -> StreamState | None:
    """Brings a pickled ensemble's state up to date in place, and takes its stream's state out
    of it (None when it holds none: unfitted, or fitted before the stream was kept); ValueError
    for a stream's state that is not one."""
    for name, value in ADDED_PARAMETERS.items():
        state.setdefault(name, value)
    if "stream_" in state:
        return StreamState.restored(state.pop("stream_"))
    calls = state.pop("_calls", None)
    return _earlier_stream(calls.state) if isinstance(calls, EarlierCalls) else None


def earlier_trust(state: dict[str, Any], mcc: np.ndarray) -> Trust:
    """The trust that a release before the estimators' record kept, which it derived from the
    MCC alone: checked against the MCC (ValueError), and taken out of the state (the attributes
    are made from the record now)."""
    trust = state.pop("trust_", None)
    state.pop("named_trust_", None)
    expected = trust_from_mcc(mcc)
    if (
        not isinstance(trust, np.ndarray)
        or trust.dtype != np.float32
        or trust.shape != expected.shape
        or not np.array_equal(trust.view(np.uint32), expected.view(np.uint32))
    ):
        raise ValueError(f"trust_ is not the trust that fit derives from mcc_ ({expected.tolist()}), got {trust!r}")
    return expected


# ----------------------------------------------------------------------------- stream bytes

# The oldest format sealed as the engine's checkpoints are.
OLDEST_SEALED = 3


_FORMAT_3 = {"names", "settings", "learned", "pending"}


def description_of_format_3(description: object) -> dict[str, Any]:
    """Format 3's description (and format 2's) in the current form: no fault log kept."""
    if not isinstance(description, dict) or set(description) != _FORMAT_3:
        refuse_stream(f"its description must hold {sorted(_FORMAT_3)}")
    return {**description, "faults": None}

EARLIER_MAGIC = b"qelt_learn stream\n"
_DIGEST = 32
_DESCRIPTION = {1: {"names", "settings", "tally", "trust"}, 2: _FORMAT_3}


class _Reader:
    """The bytes after the header, each length checked against what remains."""

    def __init__(self, data: bytes, at: int) -> None:
        self.data, self.at = data, at

    def counted(self, what: str) -> bytes:
        if len(self.data) - self.at < 8:
            refuse_stream(f"{what} is cut short")
        length = int.from_bytes(self.data[self.at : self.at + 8], "little")
        start = self.at + 8
        if length > len(self.data) - start:
            refuse_stream(f"{what} claims {length} bytes, only {len(self.data) - start} remain")
        self.at = start + length
        return self.data[start : self.at]


def earlier_stream_parts(data: bytes) -> tuple[dict[str, Any], bytes]:
    """The description, in the current form, and the engine's checkpoint of stream bytes of
    format 1 or 2, their digest and every length checked."""
    header = len(EARLIER_MAGIC) + 4
    if len(data) < header + 16 + _DIGEST:
        refuse_stream("it is cut short")
    if hashlib.blake2b(data[:-_DIGEST], digest_size=_DIGEST).digest() != data[-_DIGEST:]:
        refuse_stream("its digest does not match its bytes: it is damaged")
    version = int.from_bytes(data[len(EARLIER_MAGIC) : header], "little")
    if version not in _DESCRIPTION:
        refuse_stream(f"format version {version} cannot be read: this qelt_learn reads versions 1 and 2 in this envelope")
    reader = _Reader(data[:-_DIGEST], header)
    text, engine = reader.counted("the description"), reader.counted("the engine's checkpoint")
    if reader.at != len(reader.data):
        refuse_stream(f"{len(reader.data) - reader.at} bytes follow the engine's checkpoint")
    try:
        description = json.loads(text)
    except ValueError as error:
        refuse_stream(f"its description is not JSON: {error}")
    if not isinstance(description, dict) or set(description) != _DESCRIPTION[version]:
        refuse_stream(f"its description must hold {sorted(_DESCRIPTION[version])}")
    current = description if version == 2 else _description_of_format_1(description)
    return description_of_format_3(current), engine


def _description_of_format_1(description: dict[str, Any]) -> dict[str, Any]:
    """Format 1's description in the form of format 2: the record as a linear one learned, the
    settings of keyed labels and exponential weights as that release behaved."""
    settings, tally, trust = description["settings"], description["tally"], description["trust"]
    if settings is not None:
        named = {f.name for f in fields(Settings)} - set(EARLIER_LABELS)
        if not isinstance(settings, dict) or set(settings) != named:
            refuse_stream(f"its settings must name each of {sorted(named)}")
        settings = {**settings, **EARLIER_LABELS}
    if tally is None and trust is not None:
        refuse_stream("the stream holds a learned trust but no record it was learned from")
    learned = None if tally is None else {"kind": "linear", "tally": tally, "trust": trust}
    return {"names": description["names"], "settings": settings, "learned": learned, "pending": None}
