"""The events that wait for their labels: each one's predictions, under the key it was fused with.

A stream's events may be fused with a key (an int, a str, bytes, or a tuple of them); their labels
then come by key, in any order, as late as the buffer keeps them. The buffer is bounded twice:
by count (`label_buffer_size`: a new event pushes out the oldest) and by age (`label_max_age`:
an event is dropped once that many events were fused after it). Each event costs one slot of
n single-precision predictions, its clock and its key's entry in an ordered dict.

Adding and taking an event are O(1): a dict entry, a slot reused from a free list, and an
eviction from the front of the arrival order.
"""

from __future__ import annotations

import base64
from array import array
from collections import OrderedDict
from typing import Any

import numpy as np
import numpy.typing as npt

Key = int | str | bytes | tuple[Any, ...]


def checked_key(key: object) -> Key:
    """`key` as the buffer holds it: an int, a str, bytes or a tuple of them, NumPy's integers
    and strings (and other subclasses) as Python's; anything else is refused, floats too."""
    kind = type(key)
    if kind is int or kind is str or kind is bytes:
        return key  # type: ignore[return-value]
    if isinstance(key, (int, np.integer)) and not isinstance(key, bool):
        return int(key)
    if isinstance(key, str):
        return str(key)
    if isinstance(key, bytes):
        return bytes(key)
    if isinstance(key, tuple):
        return tuple(checked_key(item) for item in key)
    raise TypeError(f"an event key must be an int, str, bytes or a tuple of them, got {key!r}")


def listed_keys(keys: object) -> list[Key]:
    """Keys given for a batch, each checked."""
    if isinstance(keys, (str, bytes)):
        raise TypeError("keys must be a sequence of keys; for one event's, use learn_label")
    listed = keys.tolist() if isinstance(keys, np.ndarray) else list(keys)  # type: ignore[call-overload]
    return [checked_key(key) for key in listed]


def _unknown(key: Key) -> ValueError:
    return ValueError(
        f"no event waits for its label under the key {key!r}: it was never fused with that "
        "key, its label was learned already, or it expired (pushed out by label_buffer_size "
        "newer events, or older than label_max_age events)"
    )


def check_batch_keys(keys: list[Key], n_samples: int, pending: PendingEvents | None) -> list[Key]:
    """The keys of a batch's samples (each by `checked_key`), one each, none repeated nor held
    by an event that waits (in `pending`, if any)."""
    if len(keys) != n_samples:
        raise ValueError(f"{n_samples} samples but {len(keys)} keys")
    if len(set(keys)) != len(keys):
        raise ValueError("a batch's keys must differ")
    if pending is not None:
        for key in keys:
            pending.refuse_taken(key)
    return keys


class PendingEvents:
    """The predictions of the stream's keyed events whose labels have not come yet.

    `clock` counts the events the stream fused since the buffer started, keyed or not: an
    event's time is its place in that count.
    """

    def __init__(self, n_models: int, size: int, max_age: int | None) -> None:
        self.n_models = n_models
        self.size, self.max_age = size, max_age
        self.clock = 0
        self._order: OrderedDict[Key, int] = OrderedDict()  # key -> slot, oldest first
        self._times = array("q")  # per slot: when its event was fused
        self._values = np.empty((0, n_models), dtype=np.float32)  # per slot: its predictions
        self._free: list[int] = []

    def __len__(self) -> int:
        return len(self._order)

    # ------------------------------------------------------------------------ fusing

    def refuse_taken(self, key: Key) -> None:
        """Refuses a key that an event waiting for its label holds already."""
        if key in self._order:
            raise ValueError(f"an event fused with the key {key!r} still waits for its label: keys must differ")

    def add(self, key: Key, predictions: npt.NDArray[np.float32]) -> None:
        """Keeps the predictions of the event just fused under `key` (checked by `refuse_taken`),
        then counts it."""
        slot = self._slot()
        self._values[slot] = predictions
        self._times[slot] = self.clock
        self._order[key] = slot
        self.passed(1)

    def add_batch(self, keys: list[Key], rows: npt.NDArray[np.float32]) -> None:
        """As `add` for each sample of a batch just fused, in order; `rows` is (n_models, n)."""
        for key, column in zip(keys, rows.T):
            slot = self._slot()
            self._values[slot] = column
            self._times[slot] = self.clock
            self._order[key] = slot
            self.clock += 1
        self._expire()

    def passed(self, n_events: int) -> None:
        """Counts events the stream fused, and drops those that grew too old."""
        self.clock += n_events
        if self.max_age is not None and self._order:
            self._expire()

    def _slot(self) -> int:
        if len(self._order) >= self.size:
            self._free.append(self._order.popitem(last=False)[1])
        if self._free:
            return self._free.pop()
        slot = len(self._times)
        if slot == self._values.shape[0]:
            grown = np.empty((min(max(8, 2 * slot), self.size), self.n_models), dtype=np.float32)
            grown[:slot] = self._values
            self._values = grown
        self._times.append(0)
        return slot

    def _expire(self) -> None:
        if self.max_age is None:
            return
        # An event expires once more than max_age events were fused after it.
        oldest = self.clock - 1 - self.max_age
        order, times = self._order, self._times
        while order and times[order[next(iter(order))]] < oldest:
            self._free.append(order.popitem(last=False)[1])

    # ------------------------------------------------------------------------ labels

    def peek(self, key: Key) -> int:
        """The slot of the event waiting under `key`; ValueError when none waits."""
        slot = self._order.get(key)
        if slot is None:
            raise _unknown(key)
        return slot

    def take(self, key: Key) -> list[float]:
        """The predictions of the event waiting under `key`, which then waits no more."""
        slot = self._order.pop(key, None)
        if slot is None:
            raise _unknown(key)
        self._free.append(slot)
        values: list[float] = self._values[slot].tolist()
        return values

    def take_all(self, keys: list[Key]) -> npt.NDArray[np.float32]:
        """As `take` for each key, all looked up before any is taken: (n_models, n keys)."""
        slots = [self.peek(key) for key in keys]
        if len(set(slots)) != len(slots):
            raise ValueError("a key's label can be learned once: the keys must differ")
        for key in keys:
            del self._order[key]
        self._free.extend(slots)
        return np.ascontiguousarray(self._values[slots].T)

    # --------------------------------------------------------------------- its state

    def state(self) -> dict[str, Any]:
        """The buffer as data: the waiting events oldest first, their keys tagged by type."""
        slots = list(self._order.values())
        return {
            "clock": self.clock,
            "keys": [key_state(key) for key in self._order],
            "times": [self._times[slot] for slot in slots],
            "values": base64.b64encode(self._values[slots].astype("<f4").tobytes()).decode(),
        }

    @classmethod
    def from_state(cls, state: object, n_models: int, size: int, max_age: int | None) -> PendingEvents:
        """The buffer that `state` describes, checked: ValueError naming what is wrong."""
        if not isinstance(state, dict) or set(state) != {"clock", "keys", "times", "values"}:
            raise ValueError("its waiting events must hold clock, keys, times and values")
        clock, keys, times = state["clock"], state["keys"], state["times"]
        if type(clock) is not int or not 0 <= clock < 2**62:
            raise ValueError(f"its waiting events' clock must be an int within 0..2^62, got {clock!r}")
        if not isinstance(keys, list) or not isinstance(times, list) or len(keys) != len(times):
            raise ValueError("its waiting events need a time per key")
        if len(keys) > size:
            raise ValueError(f"{len(keys)} events wait, more than label_buffer_size={size}")
        try:
            raw = base64.b64decode(state["values"], validate=True)
        except (TypeError, ValueError) as error:
            raise ValueError(f"its waiting events' predictions are not base64: {error}") from None
        if len(raw) != 4 * n_models * len(keys):
            raise ValueError("its waiting events' predictions are not n_models per event")
        values = np.frombuffer(raw, dtype="<f4").astype(np.float32).reshape(len(keys), n_models)
        if not np.all((values >= 0) & (values <= 1)):
            raise ValueError("its waiting events' predictions must lie within [0, 1]")
        earliest = 0 if max_age is None else max(0, clock - 1 - max_age)
        rising = all(type(t) is int for t in times) and all(a < b for a, b in zip(times, times[1:]))
        if not rising or (times and not earliest <= times[0] <= times[-1] < clock):
            raise ValueError(
                "its waiting events' times must rise, each before the clock and within label_max_age"
            )
        pending = cls(n_models, size, max_age)
        pending.clock = clock
        for key, time, row in zip(keys, times, values):
            held = key_of_state(key)
            if held in pending._order:
                raise ValueError(f"its waiting events hold the key {held!r} twice")
            slot = pending._slot()
            pending._values[slot] = row
            pending._times[slot] = time
            pending._order[held] = slot
        return pending


def key_state(key: Key) -> Any:
    """A key as JSON holds it: an int or a str as it is, bytes and tuples tagged."""
    if isinstance(key, bytes):
        return {"bytes": key.hex()}
    if isinstance(key, tuple):
        return {"tuple": [key_state(item) for item in key]}
    return key


def key_of_state(value: object, holder: str = "its waiting events hold") -> Key:
    """What `key_state` wrote; ValueError, saying what `holder` holds, for anything else."""
    if type(value) is int or type(value) is str:
        return value
    if isinstance(value, dict) and len(value) == 1:
        if isinstance(value.get("bytes"), str):
            try:
                return bytes.fromhex(value["bytes"])
            except ValueError:
                pass
        elif isinstance(value.get("tuple"), list):
            return tuple(key_of_state(item, holder) for item in value["tuple"])
    raise ValueError(f"{holder} a key that is no int, str, bytes nor tuple: {value!r}")
