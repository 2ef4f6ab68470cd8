"""The fault log of a stream: when each estimator was in penalty, per flow, as episodes.

An episode is an estimator in penalty without a break in one flow: it starts with the first
sample of the flow after which the estimator is in penalty and ends with the first sample of the
same flow after which it is not, or with the call that has the stream forget its flow
(`flow_idle_limit`), whose state held the penalty. Times are the stream's sample counts: the
first sample the stream fused after the log started is 0. Samples fused without a flow id carry
on the flow of the latest sample that had one (the engine carries on its state), or, before any,
the flow that `flow_id` None stands for.

The log reads each sample's penalties as the engine recorded them: an estimator is in penalty
while its conflict count is above zero, which its penalty shows (above 0) unless a bonus cancels
it or `max_penalty` is 0; the log refuses those settings. Its state is plain numbers, texts and
flow ids, so that it is the same, bit for bit, whether the samples came one at a time or in
batches, and across pickles and a stream's bytes.
"""

from __future__ import annotations

from collections import deque
from collections.abc import Callable, Sequence
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt

from ._inputs import FlowIds
from ._pending import key_of_state, key_state
from ._settings import Settings

# The key under which the engine keeps its state before any flow: where flow_id None belongs.
NO_FLOW = int(np.iinfo(np.int64).min)
COLUMNS = ("estimator", "flow_id", "start", "end", "peak_penalty", "samples")


class FaultEpisode(NamedTuple):
    """One episode; `end` is None while it lasts. What `on_fault` is called with."""

    estimator: str
    flow_id: object  # as given with the sample (None: no flow)
    start: int
    end: int | None
    peak_penalty: float  # the highest penalty of the estimator over the episode
    samples: int  # the episode's samples, its flow's only


OnFault = Callable[[FaultEpisode], object]


def check_loggable(settings: Settings) -> None:
    """Refuses settings under which a penalty does not tell whether an estimator is in penalty."""
    if not settings.max_penalty > 0:
        raise ValueError("the fault log needs max_penalty > 0: with 0, no penalty shows an estimator in penalty")
    if any(bonus != 0 for pair in settings.bonuses for bonus in pair):
        raise ValueError("the fault log needs no bonuses: a bonus can cancel the penalty that shows an estimator in penalty")


def checked_limit(limit: object) -> int:
    if isinstance(limit, bool) or not isinstance(limit, (int, np.integer)) or int(limit) < 1:
        raise ValueError(f"fault_log_size must be None or an integer of at least 1, got {limit!r}")
    return int(limit)


class _Open:
    """An episode that lasts: where it started, what it has held so far, and its flow's latest
    sample (in penalty at every sample of its flow, it sees them all)."""

    __slots__ = ("flow_id", "start", "peak", "samples", "last")

    def __init__(self, flow_id: object, start: int, peak: float, samples: int, last: int) -> None:
        self.flow_id, self.start, self.peak, self.samples, self.last = flow_id, start, peak, samples, last

    def episode(self, name: str, end: int | None) -> FaultEpisode:
        return FaultEpisode(name, self.flow_id, self.start, end, self.peak, self.samples)


class FaultLog:
    """The episodes of a stream's estimators: those that ended (the latest `limit` of them, the
    rest counted in `dropped`) and those that last (always kept: an estimator of a flow has at
    most one)."""

    def __init__(self, names: Sequence[str], limit: int) -> None:
        self.names = tuple(names)
        self.limit = checked_limit(limit)
        self.clock = 0  # the stream's samples so far
        self.flow: tuple[int, object] = (NO_FLOW, None)  # what a sample without a flow carries on
        # By (flow key, estimator row), in the order of their latest samples (then keys, rows):
        # the idle ones come first, so forgetting them looks at no other.
        self.open: dict[tuple[int, int], _Open] = {}
        # How many of those each flow holds, so that a sample of a flow with none, and no
        # penalty, the usual sample, is passed over at once.
        self.held_flows: dict[int, int] = {}
        self.ended: deque[FaultEpisode] = deque()
        self.dropped = 0

    def resize(self, limit: int) -> None:
        self.limit = checked_limit(limit)
        self._trim()

    def _trim(self) -> None:
        while len(self.ended) > self.limit:
            self.ended.popleft()
            self.dropped += 1

    def episodes(self) -> list[FaultEpisode]:
        """Those that ended, in the order they ended, then those that last, in the order they
        started."""
        lasting = sorted(self.open.items(), key=lambda item: (item[1].start, item[0][1]))
        return [*self.ended, *(held.episode(self.names[row], None) for (_, row), held in lasting)]

    # ------------------------------------------------------------------------ following

    def add_event(
        self, penalties: npt.NDArray[np.float32], key: int | None, flow_id: object, idle_limit: int = 0
    ) -> list[FaultEpisode]:
        """One sample, its penalty per estimator; `key` the engine's id of its flow (None: no
        flow); `idle_limit` the stream's `flow_idle_limit` (see `_forget_idle`). What started
        and ended, in the order of the estimators."""
        if key is not None:
            self.flow = (key, flow_id)
        key, flow_id = self.flow
        values = penalties.tolist()
        at = self.clock
        self.clock = at + 1
        if key not in self.held_flows and not any(values):
            return self._forget_idle(idle_limit)
        changed = []
        for row, penalty in enumerate(values):
            held = self.open.get((key, row))
            if penalty != 0:
                if held is None:
                    held = self._opened(key, row, _Open(flow_id, at, penalty, 1, at))
                    changed.append(held.episode(self.names[row], None))
                else:
                    held.samples += 1
                    held.peak, held.last = max(held.peak, penalty), at
                    self.open[(key, row)] = self.open.pop((key, row))
            elif held is not None:
                changed.append(self._closed(key, row, at))
                self._keep(changed[-1])
        return changed + self._forget_idle(idle_limit)

    def add_batch(
        self, penalties: npt.NDArray[np.float32], keys: FlowIds | None, flow_ids: object, idle_limit: int = 0
    ) -> list[FaultEpisode]:
        """A batch of samples, (n_estimators, n_samples) penalties; `keys` the engine's id of
        each sample's flow (None: no flow), `flow_ids` as given, `idle_limit` as for
        `add_event`. What started and ended, in the order of the samples, then of the
        estimators: as `add_event` one sample after another, but for the flows forgotten."""
        n, rows = penalties.shape[1], range(penalties.shape[0])
        base, changes = self.clock, []
        flows = self._flows_of(keys, n, flow_ids)
        for key, columns, flow_id in flows:
            held_in = penalties[:, columns] != 0
            for row in rows:
                changes.extend(self._follow(row, key, flow_id, held_in[row], penalties[row, columns], columns, base))
        self.clock += n
        # The batch's flows held on to the end of the order, which those of earlier samples keep.
        touched = [(held.last, key, row) for key, _, _ in flows for row in rows if (held := self.open.get((key, row)))]
        for _, key, row in sorted(touched):
            self.open[(key, row)] = self.open.pop((key, row))
        changes.sort(key=lambda change: change[:2])
        for _, _, episode in changes:
            if episode.end is not None:
                self._keep(episode)
        return [episode for _, _, episode in changes] + self._forget_idle(idle_limit)

    def _forget_idle(self, idle_limit: int) -> list[FaultEpisode]:
        """Ends the episodes of the flows that the stream forgets at the end of a call, as it
        does with `flow_idle_limit`: those whose latest sample lies `idle_limit` samples back or
        more. The estimator's penalty goes with its flow's state: the episode ends at the next
        sample, in the order of the flows' latest samples, then of the estimators."""
        if idle_limit <= 0:
            return []
        oldest_kept = self.clock - idle_limit
        idle = []
        for flow_row, held in self.open.items():
            if held.last >= oldest_kept:
                break
            idle.append(flow_row)
        ended = []
        for key, row in idle:
            ended.append(self._closed(key, row, self.clock))
            self._keep(ended[-1])
        return ended

    def _flows_of(
        self, keys: FlowIds | None, n: int, flow_ids: object
    ) -> list[tuple[int, npt.NDArray[np.intp], object]]:
        """Each flow of a batch: its key, its columns in order, its flow id as given. The batch's
        last flow is what later samples without a flow carry on."""
        columns_all = np.arange(n)
        if keys is None:
            key, flow_id = self.flow
            return [(key, columns_all, flow_id)] if n else []
        if n == 0:
            return []
        unique, first, inverse = np.unique(keys, return_index=True, return_inverse=True)
        order = np.argsort(inverse, kind="stable")
        groups = np.split(order, np.cumsum(np.bincount(inverse))[:-1])
        flows = [(int(unique[g]), groups[g], flow_label(flow_ids, int(first[g]))) for g in range(len(unique))]
        self.flow = (int(keys[-1]), flow_label(flow_ids, n - 1))
        return flows

    def _follow(
        self,
        row: int,
        key: int,
        flow_id: object,
        inside: npt.NDArray[np.bool_],
        penalties: npt.NDArray[np.float32],
        columns: npt.NDArray[np.intp],
        base: int,
    ) -> list[tuple[int, int, FaultEpisode]]:
        """One estimator over the samples of one flow, in order: its episodes' changes, each
        with its column and row to be put in order by."""
        held = self.open.get((key, row))
        before = np.concatenate([[held is not None], inside])
        starts = np.flatnonzero(~before[:-1] & before[1:])
        ends = np.flatnonzero(before[:-1] & ~before[1:])
        changes: list[tuple[int, int, FaultEpisode]] = []
        name = self.names[row]
        ending: list[int | None] = [*ends.tolist()[int(held is not None):], None]
        if held is not None:  # the episode carried in, up to its end or the batch's
            carried = int(ends[0]) if ends.size else len(inside)
            self._extend(held, penalties[:carried], base + columns[:carried])
            if ends.size:
                changes.append((int(columns[carried]), row, self._closed(key, row, base + int(columns[carried]))))
        for start, stop in zip(starts.tolist(), ending):
            first = base + int(columns[start])
            held = self._opened(key, row, _Open(flow_id, first, float(penalties[start]), 0, first))
            changes.append((int(columns[start]), row, held.episode(name, None)._replace(samples=1)))
            self._extend(held, penalties[start:stop], base + columns[start:stop])
            if stop is not None:
                changes.append((int(columns[stop]), row, self._closed(key, row, base + int(columns[stop]))))
        return changes

    @staticmethod
    def _extend(held: _Open, penalties: npt.NDArray[np.float32], at: npt.NDArray[np.intp]) -> None:
        """The episode held on for samples `at` of its flow, with those penalties."""
        if penalties.size:
            held.samples += int(penalties.size)
            held.peak, held.last = max(held.peak, float(penalties.max())), int(at[-1])

    def _opened(self, key: int, row: int, held: _Open) -> _Open:
        """`held`, the episode that now lasts in flow `key` for estimator `row`."""
        self.open[(key, row)] = held
        self.held_flows[key] = self.held_flows.get(key, 0) + 1
        return held

    def _closed(self, key: int, row: int, at: int) -> FaultEpisode:
        """The episode that lasted, ended at sample `at`; not yet kept."""
        left = self.held_flows.pop(key) - 1
        if left:
            self.held_flows[key] = left
        return self.open.pop((key, row)).episode(self.names[row], at)

    def _keep(self, episode: FaultEpisode) -> None:
        self.ended.append(episode)
        self._trim()

    # ------------------------------------------------------------------------ saving

    def state(self) -> dict[str, Any]:
        """The log as JSON holds it: flow ids tagged by their type."""
        return {
            "limit": self.limit,
            "clock": self.clock,
            "dropped": self.dropped,
            "flow": [self.flow[0], tagged(self.flow[1])],
            "open": [
                [key, row, tagged(held.flow_id), held.start, held.peak, held.samples, held.last]
                for (key, row), held in sorted(self.open.items(), key=lambda item: item[0])
            ],
            "ended": [
                [self.names.index(e.estimator), tagged(e.flow_id), e.start, e.end, e.peak_penalty, e.samples]
                for e in self.ended
            ],
        }

    @classmethod
    def from_state(cls, state: object, names: Sequence[str]) -> FaultLog:
        """The log that `state` saved; ValueError naming what is wrong."""
        fields = {"limit", "clock", "dropped", "flow", "open", "ended"}
        if not isinstance(state, dict) or set(state) != fields:
            raise ValueError(f"its fault log must hold {sorted(fields)}")
        log = cls(names, state["limit"])
        try:
            log.clock, log.dropped = _count(state["clock"]), _count(state["dropped"])
            key, flow_id = state["flow"]
            log.flow = (_key(key), untagged(flow_id))
            for key, row, flow_id, start, peak, samples, last in state["open"]:
                opened = _Open(untagged(flow_id), _count(start), _penalty(peak), _count(samples), _count(last))
                log.open[(_key(key), _row(row, names))] = opened
            for row, flow_id, start, end, peak, samples in state["ended"]:
                log.ended.append(
                    FaultEpisode(names[_row(row, names)], untagged(flow_id), _count(start), _count(end), _penalty(peak), _count(samples))
                )
        except (TypeError, ValueError) as error:
            raise ValueError(f"its fault log is damaged: {error}") from None
        log.open = dict(sorted(log.open.items(), key=lambda item: (item[1].last, item[0])))
        for key, _ in log.open:
            log.held_flows[key] = log.held_flows.get(key, 0) + 1
        if len(log.ended) > log.limit:
            raise ValueError(f"its fault log holds {len(log.ended)} episodes that ended, above its limit {log.limit}")
        return log

    def __getstate__(self) -> dict[str, Any]:
        return {"names": self.names, **self.state()}

    def __setstate__(self, state: dict[str, Any]) -> None:
        names = state.pop("names")
        self.__dict__.update(FaultLog.from_state(state, names).__dict__)


def flow_label(flow_ids: object, position: int) -> object:
    """The flow id of one sample as the caller gave it, as a plain Python value."""
    value = flow_ids.iloc[position] if hasattr(flow_ids, "iloc") else flow_ids[position]  # type: ignore[index]
    if hasattr(value, "as_py"):  # Arrow's scalars
        value = value.as_py()
    return value.item() if isinstance(value, np.generic) else value


def tagged(flow_id: object) -> Any:
    """A flow id as JSON holds it: ints and texts as they are, byte strings and tuples tagged."""
    return None if flow_id is None else key_state(flow_id)  # type: ignore[arg-type]


def untagged(value: Any) -> object:
    return None if value is None else key_of_state(value, "it holds as a flow id")


def _count(value: object) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise ValueError(f"a count must be a non-negative integer, got {value!r}")
    return value


def _key(value: object) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not NO_FLOW <= value < -NO_FLOW:
        raise ValueError(f"a flow key must be a 64-bit integer, got {value!r}")
    return value


def _row(value: object, names: Sequence[str]) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value < len(names):
        raise ValueError(f"an estimator's row must be below {len(names)}, got {value!r}")
    return value


def _penalty(value: object) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not 0 < value <= 1:
        raise ValueError(f"a peak penalty must lie in (0, 1], got {value!r}")
    return float(value)
