"""What the fusing calls leave behind between calls: the stream and the latest conflict counts."""

from __future__ import annotations

import copy
import threading
from typing import Any

import numpy as np
import numpy.typing as npt

from ._engine import Blueprint, Engine, Frozen
from ._inputs import Predictions
from ._learned import LabelRule, Learned, LinearLearned, started
from ._pending import Key, PendingEvents, check_batch_keys, checked_key
from ._settings import Settings
from ._trust import Tally, Trust


class Calls:
    """The stream, and the latest call's conflict counters.

    Created by `fit` and changed in place, so that a call changes no attribute of the estimator.

    The stream is one sequence of samples, and its engine holds arrays that every call refills:
    each call that reads or changes it runs whole while it holds `lock`, so that calls from
    several threads give what some serial order of them gives. The methods here take it (it is
    reentrant: one may call another); a caller that works on the stream itself (`stream_from`,
    `trusted_stream`, `checked_keys`, `streamed`, `ran`) holds it around that work.

    Attributes
    ----------
    stream : Engine or None
        The engine that the streaming calls carry on; None until the first one.
    stream_settings : Settings or None
        The settings that the stream started with: the estimator's parameters may have changed
        since (the stream then refuses to go on until reset).
    learned : Learned or None
        The estimators' record with the labels the stream learned, and the trust it earns,
        which the stream fuses by; None until it learns labels.
    pending : PendingEvents or None
        The events fused with a key whose labels have not come yet; None until the first.
    """

    def __init__(self) -> None:
        self.stream: Engine | None = None
        self.stream_settings: Settings | None = None
        self.learned: Learned | None = None
        self.pending: PendingEvents | None = None
        # An engine whose counters are the latest call's (the stream's are read when asked for),
        # or the counters themselves.
        self.latest: Engine | npt.NDArray[np.int64] | None = None
        # What single events were last fused from: the stream was checked against it.
        self._event_blueprint: Blueprint | None = None
        # The fitted classes, and their values as Python's, that single labels are checked by.
        self._classes: tuple[Any, tuple[Any, ...]] | None = None
        # Whether labels came since the stream's models last took the trust they earn.
        self._unsettled = False
        self.lock = threading.RLock()

    def __getstate__(self) -> dict[str, Engine | Frozen | Any]:
        # The counters belong to a call in this process; the stream carries on in the next. A
        # pickle or copy is written after `__getstate__` returns, while another thread may go on
        # with the stream: its state is taken now, as one call left it.
        with self.lock:
            self.settle()
            return {
                "stream": None if self.stream is None else self.stream.frozen(),
                "stream_settings": self.stream_settings,
                "learned": copy.deepcopy(self.learned),
                "pending": copy.deepcopy(self.pending),
                "latest": None,
            }

    def __setstate__(self, state: dict[str, Any]) -> None:
        # Earlier releases learned no labels, then kept a record for the linear blend alone,
        # and no event waited for its label.
        state = {"learned": None, "pending": None, **state}
        tally, trust = state.pop("tally", None), state.pop("trust", None)
        if tally is not None or trust is not None:
            # Checked when the ensemble loads (`check_calls`), the settings included.
            started: Any = state.get("stream_settings")
            state["learned"] = LinearLearned(LabelRule(started, 0.0, 0.0), tally, trust)
        self.__dict__.update(state)
        self._event_blueprint = None
        self._classes = None
        self._unsettled = False
        self.lock = threading.RLock()

    def take(self, loaded: Calls) -> None:
        """Carries on the stream of `loaded`, a checked state that nothing else holds."""
        with self.lock:
            self.stream, self.stream_settings = loaded.stream, loaded.stream_settings
            self.learned, self.pending = loaded.learned, loaded.pending
            self._unsettled = loaded._unsettled
            self.latest = self._event_blueprint = None

    @property
    def trust(self) -> Trust | None:
        """The trust the stream learned, which it fuses by; None until it learns labels."""
        with self.lock:
            self.settle()
            return None if self.learned is None else self.learned.trust_array()

    def settle(self) -> None:
        """Gives the stream's models the trust that the labels learned since earn."""
        if self._unsettled:
            learned, stream = self.learned, self.stream
            assert learned is not None and stream is not None
            learned.refresh()
            learned.set_on(stream)
            self._unsettled = False

    def trusted_stream(self, blueprint: Blueprint) -> Engine:
        """`stream_from`, its models holding the trust the labels learned earn."""
        stream = self.stream_from(blueprint)
        self.settle()
        return stream

    def stream_from(self, blueprint: Blueprint) -> Engine:
        """The stream, started from `blueprint` if there is none; refused when the settings
        changed since it started. The caller holds `lock`."""
        if self.stream is None:
            self.stream, self.stream_settings = blueprint.build(), blueprint.settings
            # Each flow carries on from batch to batch, as in one call over the whole stream.
            self.stream.classifier.keep_flow_states = True
        elif self.stream_settings is not blueprint.settings and self.stream_settings != blueprint.settings:
            raise ValueError(
                "the parameters changed since the stream started; call reset() to start a new "
                "stream with them"
            )
        return self.stream

    def learn(
        self, blueprint: Blueprint, fitted: Tally, choice: Any, rows: Any, positive: Any
    ) -> None:
        """Moves the stream's trust by the labels of samples it fused, added to what the
        estimators' record held: `fitted` at first (with the rate and share fit chose,
        `choice`), then what the stream learned before."""
        with self.lock:
            rule = None if self.learned else self._rule(blueprint, choice)
            self.stream_from(blueprint)
            learned = self.learned or started(rule, fitted)  # type: ignore[arg-type]
            learned.learn(rows, positive)
            self.learned, self._unsettled = learned, True

    def learn_key(self, blueprint: Blueprint, fitted: Tally, choice: Any, key: object, positive: bool) -> None:
        """Moves the stream's trust by the label of the event it fused with `key`."""
        with self.lock:
            pending = self.pending
            if pending is None:
                raise _no_event(key)
            if blueprint is not self._event_blueprint:
                self.stream_from(blueprint)
                self._event_blueprint = blueprint
            learned = self.learned or started(self._rule(blueprint, choice), fitted)
            learned.add(pending.take(checked_key(key)), positive)
            self.learned, self._unsettled = learned, True

    def learn_keys(self, blueprint: Blueprint, fitted: Tally, choice: Any, keys: list[Key], positive: Any) -> None:
        """Moves the stream's trust by the labels of the events it fused with `keys`, all found
        before any is learned."""
        with self.lock:
            pending = self.pending
            if pending is None:
                if not keys:
                    return
                raise _no_event(keys[0])
            self.stream_from(blueprint)
            if self.learned is None:
                self._rule(blueprint, choice)
            rows = pending.take_all(keys)
            self.learn(blueprint, fitted, choice, rows, positive)

    def is_positive(self, label: object, classes: Any) -> bool:
        """Whether one label is `classes[1]`, checked against the fitted classes."""
        known = self._classes
        if known is None or known[0] is not classes:
            known = self._classes = (classes, tuple(classes.tolist()))
        negative, positive = known[1]
        if label == positive:
            return True
        if label == negative:
            return False
        raise ValueError(f"labels [{label!r}] are not among classes_ {list(known[1])}")

    @staticmethod
    def listed_keys(keys: object) -> list[Key]:
        """Keys given for labels, each checked."""
        if isinstance(keys, (str, bytes)):
            raise TypeError("keys must be a sequence of keys; for one event's, use learn_label")
        listed = keys.tolist() if isinstance(keys, np.ndarray) else list(keys)  # type: ignore[call-overload]
        return [checked_key(key) for key in listed]

    def _rule(self, blueprint: Blueprint, choice: Any) -> LabelRule:
        """How labels move the stream's trust: by the settings it started with, or starts with."""
        return LabelRule.of(self.stream_settings or blueprint.settings, choice)

    def fused_event(
        self, blueprint: Blueprint, event: Predictions, flow_id: object, key: object = None
    ) -> float:
        """The stream's fused class-1 probability of one event (see `stream_from`), kept under
        `key` for its label when one is given."""
        lock = self.lock
        lock.acquire()  # half the cost of `with` on this path, which is also the engine's
        try:
            stream = self.stream
            if blueprint is not self._event_blueprint or stream is None:
                stream = self.stream_from(blueprint)
                self._event_blueprint = blueprint
            if self._unsettled:
                self.settle()
            if key is None:
                probability = stream.fuse_event(event, blueprint.names, flow_id)
                if self.pending is not None:
                    self.pending.passed(1)
            else:
                held = checked_key(key)
                if self.pending is not None:
                    self.pending.refuse_taken(held)
                probability = stream.fuse_event(event, blueprint.names, flow_id)
                self._pending(stream).add(held, stream.last_event())
            self.latest = stream
            return probability
        finally:
            lock.release()

    def checked_keys(self, keys: object, n_samples: int) -> list[Key] | None:
        """The keys of a streaming call's samples, checked before it fuses (None for none)."""
        if keys is None:
            return None
        return check_batch_keys(self.listed_keys(keys), n_samples, self.pending)

    def streamed(self, rows: Any, keys: list[Key] | None) -> None:
        """Counts the samples a streaming call just fused, keeping those with a key."""
        if keys is not None:
            assert self.stream is not None
            self._pending(self.stream).add_batch(keys, rows)
        elif self.pending is not None:
            self.pending.passed(rows.shape[1])

    def _pending(self, stream: Engine) -> PendingEvents:
        if self.pending is None:
            settings = self.stream_settings
            assert settings is not None
            self.pending = PendingEvents(len(stream.models), settings.label_buffer_size, settings.label_max_age)
        return self.pending

    def reset(self) -> None:
        """Forget the stream, the labels it learned and the events that wait for theirs."""
        with self.lock:
            self.stream = self.stream_settings = self.learned = self.pending = None
            self._unsettled = False
            self._event_blueprint = None

    def ran(self, engine: Engine) -> None:
        """Keep the conflict counts of a call that `engine` just ran (the stream's with `lock`
        held)."""
        self.latest = engine if engine is self.stream else engine.conflict_counts()

    def flow_state_count(self) -> int:
        """How many flows the stream keeps: not the engine's count of its records, among which
        the state from before the stream's first flow (see `QELT_cpp.flow_count`)."""
        with self.lock:
            return 0 if self.stream is None else self.stream.classifier.flow_count

    def latest_counts(self) -> npt.NDArray[np.int64] | None:
        """The conflict counts of the latest call, (n_models, 2); None before the first."""
        with self.lock:
            latest = self.latest
            return latest.conflict_counts() if isinstance(latest, Engine) else latest


def _no_event(key: object) -> ValueError:
    return ValueError(
        f"no event waits for its label under the key {key!r}: no event of this stream was fused "
        "with a key"
    )
