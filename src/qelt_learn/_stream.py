"""`QELTStream`: a fitted ensemble's stream, whose fusion carries on from one call to the next."""

from __future__ import annotations

import copy
import os
import threading
from dataclasses import replace
from typing import TYPE_CHECKING, Any, NamedTuple, Self

import numpy as np
import numpy.typing as npt
from sklearn.utils import Bunch
from sklearn.utils.validation import _num_samples

import qelt_cpp

from ._engine import Blueprint, Engine
from ._fault_log import FaultEpisode, FaultLog, OnFault, check_loggable, checked_limit, flow_label
from ._fitted_state import Fusion
from ._fitting import Features, known_labels, refuse_no_samples
from ._inputs import OwnedRows, Predictions, owned_flow_ids, owned_predictions, shape_of
from ._learned import started
from ._migration import EarlierCalls as Calls  # noqa: F401  (what earlier pickles name so)
from ._pending import Key, PendingEvents, check_batch_keys, checked_key, listed_keys
from ._results import Fused, fused
from ._signatures import streams_predictions, streams_samples
from ._stream_bytes import stream_bytes, stream_state_of
from ._stream_state import StreamState

if TYPE_CHECKING:
    import pandas as pd

    from ._voting import QELTVotingClassifier


class ConflictCounts(NamedTuple):
    """One estimator's conflicts in a call, by the class its own prediction was on."""

    class_1: int  # predicting classes_[1]
    class_0: int  # predicting classes_[0]


class QELTStream:
    """The stream of a fitted `QELTVotingClassifier`: samples fused one call after another, the
    fusion carrying on from where the last call left it.

    Each fitted ensemble holds one, `stream_`, made by `fit`; the ensemble's streaming methods
    and attributes (`partial_fuse_one`, `learn_labels`, `stream_to_bytes`, `flow_state_count_`...)
    are this stream's. Its state is the engine's adaptive state (penalties, kept flows and
    counters), the settings it started with, the labels it learned and the trust they earned, and
    the events fused with a key that wait for their labels; `reset` forgets it all, and
    `to_bytes` and `from_bytes` save and restore it apart from the fitted estimators. It fuses by
    its ensemble's estimators and fitted state, so a pickle or a copy of a stream is one of its
    ensemble, whose stream it is.

    The first call after `fit` or `reset` starts from the fitted state. With flow ids, each flow
    carries on from where its latest sample left it, in whichever call that was. The ensemble's
    fusion parameters must stay as they were when the stream started (else ValueError: call
    `reset`). A refused call changes nothing.

    Threads may share a stream: each call that reads or changes it runs whole, while it holds
    the stream's lock, so that calls from several threads give what some serial order of them
    gives.

    Attributes
    ----------
    conflicts_ : Bunch
        By estimator name, its conflicts in the latest fusing call of the ensemble, streaming or
        not (`ConflictCounts`: those while predicting `classes_[1]`, those while predicting
        `classes_[0]`). Absent before the first call.
    flow_state_count_ : int
        How many flows the stream keeps (see `flow_idle_limit`); 0 before its first call with
        flow ids. A flow id of -2**63, under which the stream keeps its state from before its
        first flow, is not counted.
    label_buffer_count_ : int
        How many events fused with a key wait for their label.
    fault_log_dropped_ : int
        How many episodes that ended the fault log dropped, the oldest first, to keep at most
        `fault_log_size`; 0 without a fault log.
    """

    def __init__(self, ensemble: QELTVotingClassifier, state: StreamState | None = None) -> None:
        """The stream of `ensemble`, fitted, in `state` (None: a new one); `fit` makes it."""
        self._ensemble = ensemble
        self._lock = threading.RLock()
        self._on_fault: OnFault | None = None
        state = state or StreamState()
        # Whether a fault log is kept, and how long: the stream's own choice, which reset and
        # fit keep, and a loaded stream brings.
        self._fault_limit = None if state.faults is None else state.faults.limit
        self._take(state)

    def _take(self, state: StreamState) -> None:
        """Carries on from `state`, checked, which nothing else holds (its trust settled), no
        call fused yet."""
        # An engine whose counters are the latest call's (the stream's are read when asked for),
        # or the counters themselves.
        self._latest: Engine | npt.NDArray[np.int64] | None = None
        self._engine, self._started = state.engine, state.started
        self._learned, self._pending = state.learned, state.pending
        self._faults = state.faults
        # What single events were last fused from: the stream was checked against it.
        self._event_blueprint: Blueprint | None = None
        # The fitted classes, and their values as Python's, that single labels are checked by.
        self._classes: tuple[Any, tuple[Any, ...]] | None = None
        # Whether labels came since the stream's models last took the trust they earn.
        self._unsettled = False

    # --------------------------------------------------------------------------- fusing

    @streams_samples
    def partial_predict_proba(
        self,
        X: Features,
        *,
        flow_ids: npt.ArrayLike | None = None,
        keys: npt.ArrayLike | None = None,
        return_diagnostics: bool = False,
    ) -> Fused:
        """As the ensemble's `predict_proba`, continuing the stream. Diagnostics cover this
        call's samples.

        keys : array-like of shape (n_samples,), default=None
            A key per sample (ints, strs, bytes or tuples of them, all different and none held
            by an event still waiting), under which its predictions wait for its label, learned
            later by `learn_label` or `learn_keyed_labels`; see `label_buffer_size`.
        """
        blueprint = self._ensemble._fitted_fusion().blueprint
        # The estimators predict outside the stream's lock.
        predicted = self._ensemble.estimator_proba(X)
        return self._fuse(blueprint, X, predicted, flow_ids, keys, return_diagnostics)

    @streams_predictions
    def partial_fuse_proba(
        self,
        predictions: Predictions,
        *,
        flow_ids: npt.ArrayLike | None = None,
        keys: npt.ArrayLike | None = None,
        return_diagnostics: bool = False,
    ) -> Fused:
        """As the ensemble's `fuse_proba`, continuing the stream; `keys` as for
        `partial_predict_proba`."""
        blueprint = self._ensemble._fitted_fusion().blueprint
        return self._fuse(blueprint, predictions, None, flow_ids, keys, return_diagnostics)

    def _fuse(
        self,
        blueprint: Blueprint,
        inputs: Features | Predictions,
        predicted: OwnedRows | None,
        flow_ids: npt.ArrayLike | None,
        keys: object,
        return_diagnostics: bool,
    ) -> Fused:
        """Fuses the estimators' predictions of the samples `inputs` (`predicted`), or those
        predictions, `inputs`, given."""
        with self._lock:
            engine = self._stream_of(blueprint)
            self._settle()
            # Given predictions fill the arrays the stream's models already read, in place.
            rows = owned_predictions(inputs, blueprint.names, into=engine.buffer) if predicted is None else predicted
            flows = None if flow_ids is None else owned_flow_ids(flow_ids, rows.shape[1])
            held = None if keys is None else check_batch_keys(listed_keys(keys), rows.shape[1], self._pending)
            if self._learned is not None:  # diagnostics show the trust the stream learned
                blueprint = replace(blueprint, trust=self._learned.trust_array())
            faults = self._faults
            result = fused(engine, rows, flows, blueprint, return_diagnostics, record=faults is not None)
            self._latest = engine
            if faults is not None:
                labels = None if flow_ids is None else [flow_ids] if shape_of(flow_ids) == () else flow_ids
                assert self._started is not None  # the stream runs
                idle = self._started.flow_idle_limit
                self._tell(faults.add_batch(engine.recorded()["penalties"], flows, labels, idle))
            if held is not None:
                self._waiting(engine).add_batch(held, rows)
            elif self._pending is not None:
                self._pending.passed(rows.shape[1])
        return result

    def partial_fuse_one(self, probabilities: Predictions, *, flow_id: object = None, key: object = None) -> float:
        """Fuse one event, continuing the stream: its fused class-1 probability.

        The same stream as `partial_fuse_proba`'s, for a stream that hands over one event at a
        time, at little more than the engine's own cost.

        Parameters
        ----------
        probabilities : array-like of shape (n_estimators,), or mapping of str to float
            The class-1 probability that each estimator gave for the event, in the order of
            `estimators_` (a 1-D array or a sequence of numbers of any real type), or by
            estimator name. Checked as `fuse_proba` checks predictions.
        flow_id : int, str, bytes or tuple of them, default=None
            The event's flow, as an element of `flow_ids`; None: no flow.
        key : int, str, bytes or tuple of them, default=None
            A key under which the event's predictions wait for its label (`learn_label`); None:
            the event waits for none.

        Returns
        -------
        float
            The fused probability of `classes_[1]` (a single-precision value).
        """
        return self._fused_event(self._ensemble._fitted_fusion().blueprint, probabilities, flow_id, key)

    def _fused_event(self, blueprint: Blueprint, event: Predictions, flow_id: object, key: object) -> float:
        """`partial_fuse_one` from the fitted state `blueprint`, its arguments in order: what the
        ensemble's own `partial_fuse_one` calls, each call on this path costing what it does."""
        lock = self._lock
        lock.acquire()  # half the cost of `with` on this path, which is also the engine's
        try:
            engine = self._engine
            if blueprint is not self._event_blueprint or engine is None:
                engine = self._stream_of(blueprint)
                self._event_blueprint = blueprint
            if self._unsettled:
                self._settle()
            if key is not None:
                held = checked_key(key)
                if self._pending is not None:
                    self._pending.refuse_taken(held)
            faults = self._faults
            if faults is None:
                probability = engine.fuse_event(event, blueprint.names, flow_id)
            else:
                probability = self._logged_event(engine, faults, event, blueprint.names, flow_id)
            if key is not None:
                self._waiting(engine).add(held, engine.last_event())
            elif self._pending is not None:
                self._pending.passed(1)
            self._latest = engine
            return probability
        finally:
            lock.release()

    def _logged_event(
        self, engine: Engine, faults: FaultLog, event: Predictions, names: tuple[str, ...], flow_id: object
    ) -> float:
        """`Engine.fuse_event`, its penalties added to the fault log: read from the models, which
        hold them after the event, rather than recorded, which costs several times the event."""
        probability = engine.fuse_event(event, names, flow_id)
        key = None if flow_id is None else engine.event_flow()
        label = None if flow_id is None else flow_label([flow_id], 0)
        assert self._started is not None  # the stream runs
        self._tell(faults.add_event(engine.event_penalties(), key, label, self._started.flow_idle_limit))
        return probability

    def _tell(self, changes: list[FaultEpisode]) -> None:
        """Calls `on_fault` with each episode that started or ended, in order."""
        on_fault = self._on_fault
        if on_fault is not None:
            for episode in changes:
                on_fault(episode)

    def _stream_of(self, blueprint: Blueprint) -> Engine:
        """The stream's engine, started from `blueprint` if there is none; refused when the
        settings changed since it started. The caller holds the lock."""
        if self._engine is None:
            if self._fault_limit is not None:
                check_loggable(blueprint.settings)  # before anything changes
                if self._faults is None:
                    self._faults = FaultLog(blueprint.names, self._fault_limit)
            self._engine, self._started = blueprint.build(), blueprint.settings
            # Each flow carries on from batch to batch, as in one call over the whole stream.
            self._engine.classifier.keep_flow_states = True
        elif self._started is not blueprint.settings and self._started != blueprint.settings:
            raise ValueError(
                "the parameters changed since the stream started; call reset() to start a new "
                "stream with them"
            )
        return self._engine

    def _settle(self) -> None:
        """Gives the stream's models the trust that the labels learned since earn."""
        if self._unsettled:
            learned, engine = self._learned, self._engine
            assert learned is not None and engine is not None
            learned.refresh()
            learned.set_on(engine)
            self._unsettled = False

    def _waiting(self, engine: Engine) -> PendingEvents:
        """The events that wait for their labels, the buffer made by the first."""
        if self._pending is None:
            settings = self._started
            assert settings is not None
            self._pending = PendingEvents(len(engine.models), settings.label_buffer_size, settings.label_max_age)
        return self._pending

    @classmethod
    def fitted(cls, ensemble: QELTVotingClassifier) -> QELTStream:
        """The stream of `ensemble` just fitted: the one it holds, started afresh (so that those
        who hold it hold the ensemble's stream still), or a new one."""
        stream: QELTStream | None = ensemble.__dict__.get("stream_")
        if stream is None:
            return cls(ensemble)
        with stream._lock:
            stream._take(StreamState())
            stream._fresh_log()
        return stream

    def reset(self) -> Self:
        """Forget the stream, the labels it learned and the events that wait for theirs: the
        next streaming call starts from the fitted state."""
        with self._lock:
            latest = self._latest
            self._take(StreamState())
            self._fresh_log()
            self._latest = latest  # the latest call's conflicts stay the ensemble's
        return self

    def _fresh_log(self) -> None:
        """An empty fault log when one is kept and the fitted settings allow it; otherwise the
        stream's first call refuses them."""
        if self._fault_limit is None:
            return
        blueprint = self._ensemble._fitted_fusion().blueprint
        try:
            check_loggable(blueprint.settings)
        except ValueError:
            return
        self._faults = FaultLog(blueprint.names, self._fault_limit)

    def _ran(self, engine: Engine) -> None:
        """Keeps the conflict counts of a call of the ensemble that `engine` ran from the fitted
        state."""
        self._latest = engine.conflict_counts()

    # --------------------------------------------------------------------------- labels

    def learn_labels(self, X: Features, y: npt.ArrayLike) -> Self:
        """Move each estimator's trust in the stream by the true labels of samples.

        For labels known only after their samples were fused (a fraud confirmed, an alarm
        checked), late and in batches: each estimator's predictions of X are scored against y
        and added to its record, which holds the scoring data of `fit` and the labels learned
        before, older labels fading by `label_half_life` in the order given. From the next
        streaming call on, in every flow, the stream fuses by the trust that record earns by
        `trust_score`, its weights following the scores by `label_score_share`; penalties and
        flows carry on. With `label_weights="exponential"`, the weights are exponential
        weights of each estimator's faded log loss instead. The stream starts if none runs,
        and `reset` forgets what it learned. A refused call changes nothing. For labels of
        events fused with a key, `learn_label` and `learn_keyed_labels` need no predictions.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Samples whose labels are now known, in the order the labels arrived.
        y : array-like of shape (n_samples,)
            Their labels, from `classes_`.

        Returns
        -------
        self
        """
        refuse_no_samples(_num_samples(X), "learn_labels")
        return self._learn(self._ensemble.estimator_proba(X), y)

    def learn_fused_labels(self, predictions: Predictions, y: npt.ArrayLike) -> Self:
        """As `learn_labels`, from the estimators' class-1 probabilities of the samples, as
        `partial_fuse_proba` takes them."""
        return self._learn(owned_predictions(predictions, self._ensemble._fitted_fusion().blueprint.names), y)

    def _learn(self, rows: OwnedRows, y: npt.ArrayLike) -> Self:
        fusion = self._ensemble._fitted_fusion()
        refuse_no_samples(rows.shape[1], "learn_fused_labels")
        positive = known_labels(y, self._ensemble.classes_, rows.shape[1])
        labelled = fusion.labelled()
        with self._lock:
            self._learn_rows(fusion, labelled, rows, positive)
        return self

    def _learn_rows(self, fusion: Fusion, labelled: Any, rows: OwnedRows, positive: npt.NDArray[np.bool_]) -> None:
        """Adds labels to what the estimators' record held: `labelled` at first, then what the
        stream learned before. The caller holds the lock."""
        rule = None if self._learned else fusion.label_rule(self._started)
        self._stream_of(fusion.blueprint)
        learned = self._learned or started(rule, labelled)  # type: ignore[arg-type]
        learned.learn(rows, positive)
        self._learned, self._unsettled = learned, True

    def learn_label(self, key: object, label: object) -> Self:
        """Move each estimator's trust in the stream by the label of the event fused with `key`.

        As `learn_fused_labels`, from the predictions the event was fused with, kept since under
        its key (see `partial_fuse_one`, `keys` of `partial_fuse_proba`); the event then waits no
        more. Raises ValueError for a key under which no event waits (never given, learned
        already or expired: see `label_buffer_size` and `label_max_age`) and for a label not
        among `classes_`; a refused call changes nothing.
        """
        fusion = self._ensemble._fitted_fusion()
        positive = self._is_positive(label, self._ensemble.classes_)
        labelled = fusion.labelled()
        with self._lock:
            pending = self._pending
            if pending is None:
                raise _no_event(key)
            if fusion.blueprint is not self._event_blueprint:
                self._stream_of(fusion.blueprint)
                self._event_blueprint = fusion.blueprint
            learned = self._learned or started(fusion.label_rule(self._started), labelled)
            learned.add(pending.take(checked_key(key)), positive)
            self._learned, self._unsettled = learned, True
        return self

    def learn_keyed_labels(self, keys: npt.ArrayLike, y: npt.ArrayLike) -> Self:
        """As `learn_label` for each key and label, in the order given: every key is looked up,
        and every label checked, before any is learned."""
        fusion = self._ensemble._fitted_fusion()
        listed = listed_keys(keys)
        positive = known_labels(y, self._ensemble.classes_, len(listed))
        labelled = fusion.labelled()
        with self._lock:
            pending = self._pending
            if pending is None:
                if listed:
                    raise _no_event(listed[0])
                return self
            self._stream_of(fusion.blueprint)
            if self._learned is None:
                fusion.label_rule(self._started)  # refused before any event is taken
            self._learn_rows(fusion, labelled, pending.take_all(listed), positive)
        return self

    def _is_positive(self, label: object, classes: Any) -> bool:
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

    # --------------------------------------------------------------------------- its state

    def to_bytes(self) -> bytes:
        """The stream's state, apart from the fitted estimators, as bytes that run no code to
        load: the engine as it stands (its penalties, kept flows and counters), the settings the
        stream started with, and the labels it learned with the trust they earned, sealed as the
        engine's checkpoints are, under an XXH64 checksum. Without a stream, a state that says
        so.

        `from_bytes` restores it into this stream, or into the stream of an ensemble fitted alike
        that was kept elsewhere (the estimators need pickle; the stream does not).
        """
        names = self._ensemble._fitted_fusion().blueprint.names
        with self._lock:  # all of it as one call left it
            self._settle()
            state = StreamState(self._engine, self._started, self._learned, self._pending, self._faults)
            return stream_bytes(state, names)

    def from_bytes(self, data: bytes) -> Self:
        """Carry on the stream that `to_bytes` saved, bit for bit (in place of this one's).

        The bytes are checked before anything is set: their checksum, every length, the format
        version, the stream as loading a pickle checks it (the estimators' names, the settings it
        started with, its engine's configuration and trust, its record), and that those settings
        are the ensemble's, so that it can carry the stream on. Raises ValueError
        (`InvalidParameterError` for a setting out of its range) naming what is wrong, and
        TypeError for `data` that is not bytes-like. Bytes that earlier releases saved load too.
        """
        ensemble = self._ensemble
        fusion = ensemble._fitted_fusion()
        blueprint = fusion.blueprint
        loaded = stream_state_of(data, blueprint.names, fusion.trust_under, type(ensemble).__name__, blueprint.settings)
        with self._lock:
            self._take(loaded)
            self._fault_limit = None if loaded.faults is None else loaded.faults.limit
        return self

    def save(self, path: str | os.PathLike[str]) -> None:
        """Write `to_bytes()` to `path` atomically: to a new file in the same directory, flushed
        to the disk and renamed over `path`, so that a crash leaves the previous file or this
        one, whole. The new files that crashed saves of `path` left are removed first, as
        `QELT_cpp.save` removes them."""
        qelt_cpp._write_atomically(path, self.to_bytes())

    def load(self, path: str | os.PathLike[str]) -> Self:
        """Carry on the stream that `save` wrote to `path` (see `from_bytes`), after removing the
        new files that crashed saves of `path` left."""
        return self.from_bytes(qelt_cpp._read_whole(path))

    def _saved(self) -> dict[str, Any]:
        """The state as the ensemble's pickle holds it. A pickle or copy is written after this
        returns, while another thread may go on with the stream: its state is taken now, as one
        call left it."""
        with self._lock:
            self._settle()
            engine = None if self._engine is None else self._engine.frozen()
            held = (copy.deepcopy(self._learned), copy.deepcopy(self._pending), copy.deepcopy(self._faults))
            return StreamState(engine, self._started, *held).saved()  # type: ignore[arg-type]

    def __reduce_ex__(self, protocol: Any) -> tuple[Any, ...]:
        # A stream fuses by its ensemble's estimators and fitted state: it pickles and copies as
        # the stream of its ensemble, pickled or copied with it.
        return (getattr, (self._ensemble, "stream_"))

    @property
    def conflicts_(self) -> Bunch:
        with self._lock:
            latest = self._latest
            counts = latest.conflict_counts() if isinstance(latest, Engine) else latest
        if counts is None:
            raise AttributeError("conflicts_ is set by the first fusing call after fit")
        names = self._ensemble.named_estimators_
        return Bunch(**{name: ConflictCounts(int(p), int(n)) for name, (p, n) in zip(names, counts.tolist())})

    @property
    def flow_state_count_(self) -> int:
        # Not the engine's count of its records, among which the state from before the stream's
        # first flow (see `QELT_cpp.flow_count`).
        with self._lock:
            return 0 if self._engine is None else self._engine.classifier.flow_count

    @property
    def label_buffer_count_(self) -> int:
        pending = self._pending
        return 0 if pending is None else len(pending)

    # --------------------------------------------------------------------------- faults

    @property
    def fault_log_size(self) -> int | None:
        """int or None, default None: keep a fault log of the stream (see `fault_log`), of at
        most this many episodes that ended (the oldest dropped first, counted in
        `fault_log_dropped_`); None keeps none.

        It counts from when it is set: set before the stream's first call, or after `reset`, it
        logs the whole stream; `reset` and `fit` empty it and keep it on, `from_bytes` and a
        pickle bring the log the stream had, or none. Setting it anew keeps what it holds (a
        smaller size drops the oldest); None forgets it. It needs `max_penalty` above 0 and no
        `bonuses`, with which the penalties show whether an estimator is in penalty (else
        ValueError). While kept, it costs time: about one and a half times the cost of
        `partial_fuse_one` without it, and tens of times a batch's, whose penalties are recorded.
        """
        return self._fault_limit

    @fault_log_size.setter
    def fault_log_size(self, limit: int | None) -> None:
        with self._lock:
            if limit is None:
                self._fault_limit = self._faults = None
                return
            limit = checked_limit(limit)
            if self._faults is not None:
                self._faults.resize(limit)
            else:
                blueprint = self._ensemble._fitted_fusion().blueprint
                check_loggable(self._started or blueprint.settings)
                self._faults = FaultLog(blueprint.names, limit)
            self._fault_limit = limit

    @property
    def on_fault(self) -> OnFault | None:
        """callable or None, default None: called with a `FaultEpisode` when an episode of the
        fault log starts (its `end` None, its `samples` 1) and when it ends, in the order of
        the samples and then of the estimators, while the call that fused the sample holds the
        stream. An exception it raises ends that call, after every sample of it was fused and
        logged. A pickle and the stream's bytes do not keep it."""
        return self._on_fault

    @on_fault.setter
    def on_fault(self, function: OnFault | None) -> None:
        if function is not None and not callable(function):
            raise TypeError(f"on_fault must be callable or None, got {type(function).__name__}")
        self._on_fault = function

    def fault_log(self) -> pd.DataFrame:
        """The episodes of the stream's estimators in penalty, one row per episode: an
        estimator in penalty without a break, in one flow.

        Columns: "estimator" (its name), "flow_id" (as given; None without flows), "start" and
        "end" (the stream's sample counts, the first sample it fused after the log started being
        0: the first sample in penalty, and the first of the same flow out of it, or the first after
        the call that forgot its flow by `flow_idle_limit`; `end` is <NA> while the episode
        lasts), "peak_penalty" (the estimator's highest penalty in the
        episode) and "samples" (the episode's samples, of its flow only). The episodes that
        ended come first, in the order they ended, then those that last, by start. `attrs`
        holds "dropped", `fault_log_dropped_`. Raises ValueError when no fault log is kept (see
        `fault_log_size`), ImportError without pandas.
        """
        from ._fault_frame import episode_frame

        with self._lock:
            faults = self._faults
            if faults is None:
                raise ValueError("no fault log is kept: set fault_log_size to keep one")
            return episode_frame(faults.episodes(), faults.dropped)

    @property
    def fault_log_dropped_(self) -> int:
        faults = self._faults
        return 0 if faults is None else faults.dropped

    def __repr__(self) -> str:
        return f"QELTStream(flows={self.flow_state_count_}, waiting={self.label_buffer_count_})"


def _no_event(key: Key | object) -> ValueError:
    return ValueError(
        f"no event waits for its label under the key {key!r}: no event of this stream was fused "
        "with a key"
    )
