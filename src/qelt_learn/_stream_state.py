"""A stream's state as one record: what an ensemble's pickle and a stream's bytes hold, and what
loading either checks before a stream takes it."""

from __future__ import annotations

from dataclasses import dataclass, fields
from typing import Any, NoReturn

from ._engine import Engine, Frozen
from ._fault_log import FaultLog
from ._learned import Learned
from ._pending import PendingEvents
from ._settings import Settings


def refuse_stream(message: str) -> NoReturn:
    """Refuses a stream's bytes, saying what is wrong with them."""
    raise ValueError(f"cannot load this stream: {message}")


@dataclass
class StreamState:
    """The state a stream carries from call to call; all None before its first call."""

    engine: Engine | None = None  # what the streaming calls carry on, penalties and flows
    started: Settings | None = None  # the settings it started with, which it goes on with
    learned: Learned | None = None  # its record of the labels it learned, and the trust it earns
    pending: PendingEvents | None = None  # the events fused with a key that wait for their label
    faults: FaultLog | None = None  # the episodes of its estimators in penalty, when kept

    def saved(self) -> dict[str, Any]:
        """The fields by name, as an ensemble's pickle holds them."""
        return {f.name: getattr(self, f.name) for f in fields(StreamState)}

    @classmethod
    def restored(cls, saved: object) -> StreamState:
        """The state that `saved` gave, unchecked; ValueError when it is not a state's fields.

        A copy that was not pickled holds the engine as `Engine.frozen` took it: it is rebuilt.
        """
        names = [f.name for f in fields(StreamState)]
        if isinstance(saved, dict) and "faults" not in saved:  # pickled before the fault log
            saved = {**saved, "faults": None}
        if not isinstance(saved, dict) or sorted(saved) != sorted(names):
            raise ValueError(f"the stream's state must hold {names}, got {saved!r:.200}")
        faults = saved["faults"]
        if faults is not None and not isinstance(faults, FaultLog):
            raise ValueError(f"the stream's fault log must be a FaultLog, got {type(faults).__name__}")
        engine = saved["engine"]
        return cls(**{**saved, "engine": engine.thawed() if isinstance(engine, Frozen) else engine})
