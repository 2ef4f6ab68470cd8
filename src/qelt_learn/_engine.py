"""The exact engine behind the estimator: one `QELT_cpp` with a model per estimator."""

from __future__ import annotations

import copy
import copyreg
from array import array
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, SupportsIndex

import numpy as np
import numpy.typing as npt

import qelt_cpp

from ._conflict_scale import engine_threshold
from ._flow_ids import write_stable_id
from ._inputs import (
    FlowIds,
    OwnedRows,
    Predictions,
    Probabilities,
    at_sample,
    copy_probabilities,
    write_event,
)
from ._settings import Settings  # also where pickles made before its own module find it
from ._trust import Trust


class Engine:
    """A classifier and its models; adaptive state carries from one run to the next."""

    def __init__(
        self, classifier: qelt_cpp.QELT_cpp, models: Sequence[qelt_cpp.BSL_SM_cpp]
    ) -> None:
        self.classifier = classifier
        self.models = list(models)  # one per row of predictions, in the same order
        # What the models read, the flow ids and the flags as last set, so that a call sets only
        # what changed; the arrays a call fills, and those single events are fused from. Each set
        # here, not through the instance's dictionary, which reading it would slow (`_scratch`
        # gives the same for a pickle).
        self._loaded: OwnedRows | None = None
        self._ids: FlowIds | None = None
        self._multi_flow = classifier.multi_flow
        self._record = classifier.record_diagnostics
        self._buffer: OwnedRows | None = None
        self._out = np.empty(0, dtype=np.float32)
        self._event: EventArrays | None = None

    def __getstate__(self) -> dict[str, object]:
        # A pickle copies each model's array apart from the buffer they were rows of; the
        # output array and the event's arrays are scratch.
        return {**self.__dict__, **_scratch()}

    def __setstate__(self, state: dict[str, Any]) -> None:
        # The flags as last set are read from the classifier, not from the pickle: a flag that
        # said otherwise would keep a call from setting it.
        classifier = state["classifier"]
        flags = {"_multi_flow": classifier.multi_flow, "_record": classifier.record_diagnostics}
        self.__dict__.update({**state, **_scratch(), **flags})

    def frozen(self) -> Frozen:
        """What pickles and copies as this engine, its classifier and its models would, as they
        stand now: their states are taken at once (as pickling takes them, without a copy), and
        written out later, while the engine may go on."""
        models: dict[int, Frozen] = {id(model): Frozen.of(model) for model in self.models}

        def frozen_models(part: object) -> object:
            if isinstance(part, tuple):  # the models of the classifier's state, as objects
                return tuple(models.get(id(item), item) for item in part)
            return part

        reduced = self.classifier.__reduce_ex__(_PROTOCOL)
        assert isinstance(reduced, tuple), "a classifier pickles by its state"
        function, arguments, state, *rest = reduced
        classifier = Frozen((function, arguments, tuple(map(frozen_models, state)), *rest))
        engine = {**self.__getstate__(), "classifier": classifier, "models": [models[id(m)] for m in self.models]}
        return Frozen((_NEWOBJ, (Engine,), engine))

    def checkpoint(self) -> bytes:
        """The classifier's checkpoint without the inputs of the latest call (each model's
        predictions, the flow ids), which are no part of the stream's state: every call brings
        its own, and one refused after filling them in place changed nothing else."""
        classifier, ids = self.classifier, self.classifier.id_list
        held = [(model, model.prediction_cache) for model in self.models]
        given = [(model, cache) for model, cache in held if cache is not None]  # none before a call
        empty = np.empty(0, dtype=np.float32)
        try:
            for model, _ in given:
                model.prediction_cache = empty
            if ids is not None:
                classifier.id_list = np.empty(0, dtype=np.int64)
            return classifier.to_bytes()
        finally:
            for model, cache in given:
                model.prediction_cache = cache
            if ids is not None:
                classifier.id_list = ids

    def buffer(self, shape: tuple[int, int]) -> OwnedRows:
        """An array of predictions that the models read from, kept from call to call: filled in
        place, it needs no new arrays handed to the models."""
        if self._buffer is None or self._buffer.shape != shape:
            self._buffer = np.empty(shape, dtype=np.float32)
        return self._buffer

    def _load(
        self, predictions: OwnedRows, flow_ids: FlowIds | None, record: bool
    ) -> None:
        """Sets what the next run reads, only what changed since the last call."""
        if predictions is not self._loaded:
            for model, cache in zip(self.models, predictions, strict=True):
                model.prediction_cache = cache
            self._loaded = predictions
        multi_flow = flow_ids is not None
        if flow_ids is not None and flow_ids is not self._ids:
            self.classifier.id_list = self._ids = flow_ids
        if multi_flow is not self._multi_flow:
            self.classifier.multi_flow = self._multi_flow = multi_flow
        if record is not self._record:
            self.classifier.record_diagnostics = self._record = record

    def probabilities(
        self, predictions: OwnedRows, flow_ids: FlowIds | None, record: bool = False
    ) -> Probabilities:
        """Fused class-1 probabilities of checked, owned predictions, in an array of the engine's
        that its next call overwrites.

        With `record`, the per-sample diagnostics of the run are then in `recorded`.
        """
        self._load(predictions, flow_ids, record)
        if self._out.shape[0] != predictions.shape[1]:
            self._out = np.empty(predictions.shape[1], dtype=np.float32)
        self.classifier.predict_proba(self._out)
        return self._out

    def fuse_event(self, event: Predictions, names: Sequence[str], flow_id: object, record: bool = False) -> float:
        """The fused class-1 probability of one event, checked and written into the same
        arrays every time, which the models and the classifier keep holding: nothing is
        allocated, nor handed to the engine again. `names` are the estimators', in the order of
        the models; `flow_id` is the event's flow (None: no flow), refused as `flow_ids` are.
        With `record`, the event's diagnostics are then in `recorded`.
        """
        arrays = self._event
        if arrays is None:
            arrays = self._event = EventArrays(self.classifier, len(self.models))
        try:
            # The usual event, a 1-D array of a dtype that the native copy reads, in one pass;
            # any other, and any value to refuse, the checks of `write_event` take.
            written = (
                type(event) is np.ndarray
                and event.ndim == 1
                and copy_probabilities(event[None], arrays.row) < 0
            )
        except (TypeError, ValueError):
            written = False
        if not written:
            write_event(event, names, arrays.row)
        ids = None
        if flow_id is not None:
            write_stable_id(flow_id, arrays.ids, at_sample)
            ids = arrays.ids
        # After the first event, only a call of another kind in between has anything to set.
        if self._loaded is not arrays.rows or self._multi_flow is not (ids is not None) or self._record is not record:
            self._load(arrays.rows, ids, record)
        arrays.predict(arrays.out)
        return arrays.out_value[0]

    def labels(
        self, predictions: OwnedRows, flow_ids: FlowIds | None
    ) -> npt.NDArray[np.uint8]:
        """Fused labels (0 or 1) by the engine's own rule."""
        self._load(predictions, flow_ids, record=False)
        out = np.empty(predictions.shape[1], dtype=np.uint8)
        self.classifier.predict(out)
        return out

    def event_flow(self) -> int:
        """The engine's id of the flow of the event `fuse_event` fused last with one."""
        assert self._event is not None
        return int(self._event.ids[0])

    def event_penalties(self) -> npt.NDArray[np.float32]:
        """Each model's penalty after the event `fuse_event` fused last, (n_models,), the same
        bits as its recorded diagnostics give, without recording them: overwritten by the next
        read."""
        arrays = self._event
        assert arrays is not None
        arrays.read_penalties(arrays.penalties)
        return arrays.penalties

    def last_event(self) -> Probabilities:
        """The predictions of the event `fuse_event` fused last, (n_models,): overwritten by the
        next."""
        assert self._event is not None
        return self._event.row[0]

    def set_trust(self, rows: Sequence[Sequence[float]]) -> None:
        """Gives each model a new trust (belief, disbelief, uncertainty), keeping its penalty: the
        next call fuses by it, in every flow."""
        for model, (belief, disbelief, uncertainty) in zip(self.models, rows, strict=True):
            model.set_initial_trust_opinion(belief, disbelief, uncertainty)

    def set_trust_halves(self, beliefs: Sequence[float], halves: Sequence[float]) -> None:
        """As `set_trust`, each model's trust (belief, half, half)."""
        for model, belief, half in zip(self.models, beliefs, halves, strict=True):
            model.set_initial_trust_opinion(belief, half, half)

    def conflict_counts(self) -> npt.NDArray[np.int64]:
        """Conflicts of each model in the latest run, over all flows: (n_models, 2), the columns
        counting those on the class-1 side and on the class-0 side."""
        return np.array(
            [[model.pcumulative_conflict, model.ncumulative_conflict] for model in self.models],
            dtype=np.int64,
        ).reshape(len(self.models), 2)

    def recorded(self) -> dict[str, npt.NDArray[Any]]:
        """The diagnostics of the latest run, which must have been recorded: float32 matrices
        and rows, and int32 rows of model indices."""
        arrays = self.classifier.diagnostics
        assert arrays is not None, "diagnostics are read only after a recorded run"
        return arrays


def _scratch() -> dict[str, object]:
    """An engine's arrays and marks that its next call sets anew."""
    empty = np.empty(0, dtype=np.float32)
    return {"_loaded": None, "_ids": None, "_buffer": None, "_out": empty, "_event": None}


# Pickling's way to rebuild a class's object from its state, which every protocol since 2 reads,
# and the function it names (not in the standard library's type stubs).
_PROTOCOL = 2
_NEWOBJ: Any = getattr(copyreg, "__newobj__")


class Frozen:
    """Pickles and copies as the object that `of` took it from would have at that moment."""

    __slots__ = ("reduced",)

    def __init__(self, reduced: tuple[Any, ...]) -> None:
        # Pickling checks that an object rebuilt by `copyreg.__newobj__` is of the class it
        # names, which this is not: the same call, as the class's own `__new__`.
        function, arguments, *rest = reduced
        if function is _NEWOBJ:
            function = arguments[0].__new__
        self.reduced = (function, arguments, *rest)

    @classmethod
    def of(cls, value: Any) -> Frozen:
        reduced = value.__reduce_ex__(_PROTOCOL)
        assert isinstance(reduced, tuple), "the object pickles by its state"
        return cls(reduced)

    def __reduce_ex__(self, protocol: SupportsIndex) -> tuple[Any, ...]:
        return self.reduced

    def thawed(self) -> Any:
        """A new object as the one taken stood then (what a pickle of this loads as)."""
        return copy.deepcopy(self)


class EventArrays:
    """What one event is fused from and into."""

    __slots__ = ("rows", "row", "ids", "out_value", "out", "predict", "penalties", "read_penalties")

    def __init__(self, classifier: qelt_cpp.QELT_cpp, n_models: int) -> None:
        values = np.empty(n_models, dtype=np.float32)
        self.rows = values.reshape(n_models, 1)  # row i, one value, is what model i reads
        self.row = values.reshape(1, n_models)  # the same values, written as one row
        self.ids = np.empty(1, dtype=np.int64)
        # The engine writes the probability where Python reads it as a float.
        self.out_value = array("f", [0.0])
        self.out = np.frombuffer(self.out_value, dtype=np.float32)
        self.predict = classifier.predict_proba
        # The models in registration order, which is theirs in a blueprint's engine.
        self.penalties = np.empty(n_models, dtype=np.float32)
        self.read_penalties = classifier._current_penalties


@dataclass(frozen=True, eq=False)
class Blueprint:
    """What an engine in the fitted state is built from.

    Small and picklable, it holds no estimator and no stream, so it is what goes to other
    processes that fuse.
    """

    settings: Settings
    names: tuple[str, ...]
    trust: Trust

    def build(self) -> Engine:
        """A new classifier with a model per estimator, in the fitted state."""
        keywords = self.settings.classifier_keywords()
        keywords["conflict_threshold"] = engine_threshold(self.settings, len(self.names))
        classifier = qelt_cpp.QELT_cpp(**keywords)
        for name, value in self.settings.classifier_attributes().items():
            setattr(classifier, name, value)
        models = []
        for name, (belief, disbelief, uncertainty), bonus in zip(
            self.names, self.trust.tolist(), self.settings.bonuses, strict=True
        ):
            model = qelt_cpp.BSL_SM_cpp()
            model.name = name
            model.set_initial_trust_opinion(belief, disbelief, uncertainty)
            model.set_bonuses(*bonus)
            classifier.add_model(model)
            models.append(model)
        return Engine(classifier, models)


@dataclass(frozen=True, eq=False)
class ClassifierCopy:
    """A configured classifier to fuse on copies of, as it stands, its state included.

    Made by `of`, it holds a copy stripped of its arrays, so that it travels light; each `build`
    is a deep copy of that, sharing nothing. `names` are its models' names, in the order in which
    the predictions come.
    """

    classifier: qelt_cpp.QELT_cpp
    names: tuple[str, ...]

    @classmethod
    def of(cls, classifier: qelt_cpp.QELT_cpp) -> ClassifierCopy:
        stripped = copy.copy(classifier)  # its own models and state, the arrays still shared
        models = stripped.slmodels_dict
        if not models:
            raise ValueError("the classifier has no model registered")
        for model in models.values():
            model.prediction_cache = np.empty(0, dtype=np.float32)
        if stripped.id_list is not None:
            stripped.id_list = np.empty(0, dtype=np.int64)
        if stripped.true_labels is not None:
            stripped.true_labels = np.empty(0, dtype=np.bool_)
        # Neither changes a probability nor the counters returned: the copies need no labels
        # and print no trace.
        stripped.compare_to_true_labels = False
        stripped.enable_debugging = False
        stripped.record_diagnostics = False
        # A call without samples drops the matrices of the caller's latest call, which would
        # travel with every copy; each call starts by resetting what this one resets.
        stripped.predict_proba(np.empty(0, dtype=np.float32))
        return cls(stripped, tuple(classifier.slmodels_dict))  # in the order the caller sees

    def build(self) -> Engine:
        """A deep copy of the classifier and its models."""
        classifier = copy.deepcopy(self.classifier)
        models = classifier.slmodels_dict
        return Engine(classifier, [models[name] for name in self.names])


# What flows are fused on: the fitted state of an estimator, or a configured classifier.
Configured = Blueprint | ClassifierCopy
