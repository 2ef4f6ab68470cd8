"""What the fusing calls leave behind between calls: the stream and the latest conflict counts."""

from __future__ import annotations

import threading
from typing import Any

import numpy as np
import numpy.typing as npt

from ._engine import Blueprint, Engine, Frozen
from ._inputs import Predictions
from ._settings import Settings
from ._trust import Tally, Trust, trust_of


class Calls:
    """The stream, and the latest call's conflict counters.

    Created by `fit` and changed in place, so that a call changes no attribute of the estimator.

    The stream is one sequence of samples, and its engine holds arrays that every call refills:
    each call that reads or changes it runs whole while it holds `lock`, so that calls from
    several threads give what some serial order of them gives. The methods here take it; a
    caller that works on the stream itself (`stream_from`, `ran`) holds it around that work.

    Attributes
    ----------
    stream : Engine or None
        The engine that the streaming calls carry on; None until the first one.
    stream_settings : Settings or None
        The settings that the stream started with: the estimator's parameters may have changed
        since (the stream then refuses to go on until reset).
    tally : Tally or None
        The estimators' record with the labels the stream learned; None until it learns some.
    trust : Trust or None
        The trust that record earns, which the stream fuses by; None until it learns labels.
    """

    def __init__(self) -> None:
        self.stream: Engine | None = None
        self.stream_settings: Settings | None = None
        self.tally: Tally | None = None
        self.trust: Trust | None = None
        # An engine whose counters are the latest call's (the stream's are read when asked for),
        # or the counters themselves.
        self.latest: Engine | npt.NDArray[np.int64] | None = None
        # What single events were last fused from: the stream was checked against it.
        self._event_blueprint: Blueprint | None = None
        self.lock = threading.Lock()

    def __getstate__(self) -> dict[str, Engine | Frozen | Any]:
        # The counters belong to a call in this process; the stream carries on in the next. A
        # pickle or copy is written after `__getstate__` returns, while another thread may go on
        # with the stream: its state is taken now, as one call left it.
        with self.lock:
            return {
                "stream": None if self.stream is None else self.stream.frozen(),
                "stream_settings": self.stream_settings,
                "tally": self.tally,
                "trust": self.trust,
                "latest": None,
            }

    def __setstate__(self, state: dict[str, Any]) -> None:
        # Earlier releases learned no labels.
        self.__dict__.update({"tally": None, "trust": None, **state})
        self._event_blueprint = None
        self.lock = threading.Lock()

    def take(self, loaded: Calls) -> None:
        """Carries on the stream of `loaded`, a checked state that nothing else holds."""
        with self.lock:
            self.stream, self.stream_settings = loaded.stream, loaded.stream_settings
            self.tally, self.trust = loaded.tally, loaded.trust
            self.latest = self._event_blueprint = None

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

    def learn(self, blueprint: Blueprint, fitted: Tally, rows: Any, positive: Any) -> None:
        """Moves the stream's trust by the labels of samples it fused, added to what the
        estimators' record held: `fitted` at first, then what the stream learned before."""
        with self.lock:
            stream = self.stream_from(blueprint)
            settings = self.stream_settings
            assert settings is not None
            base = fitted if self.tally is None else self.tally
            tally = base.with_labels(rows, positive, settings.label_half_life)
            trust = trust_of(tally, settings, learned=True)
            stream.set_trust(trust)
            self.tally, self.trust = tally, trust

    def fused_event(self, blueprint: Blueprint, event: Predictions, flow_id: object) -> float:
        """The stream's fused class-1 probability of one event (see `stream_from`)."""
        lock = self.lock
        lock.acquire()  # half the cost of `with` on this path, which is also the engine's
        try:
            stream = self.stream
            if blueprint is not self._event_blueprint or stream is None:
                stream = self.stream_from(blueprint)
                self._event_blueprint = blueprint
            probability = stream.fuse_event(event, blueprint.names, flow_id)
            self.latest = stream
            return probability
        finally:
            lock.release()

    def reset(self) -> None:
        """Forget the stream and the labels it learned."""
        with self.lock:
            self.stream = self.stream_settings = self.tally = self.trust = None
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
