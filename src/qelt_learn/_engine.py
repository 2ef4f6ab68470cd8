"""The exact engine behind the estimator: one `QELT_cpp` with a model per estimator."""

from __future__ import annotations

import copy
import math
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from numbers import Real
from typing import Literal, cast

import numpy as np
import numpy.typing as npt

import qelt_cpp

from ._inputs import FlowIds, Probabilities

Mode = Literal["prior", "trust"]
MODES: dict[str, int] = {"prior": 0, "trust": 1}

Trust = npt.NDArray[np.float32]  # (n_estimators, 3): belief, disbelief, uncertainty


@dataclass(frozen=True)
class Settings:
    """What an engine is configured with, besides the trust of its models."""

    mode: Mode
    conflict_threshold: float
    max_penalty: float
    b: float
    trust_restore_speed: float
    bonuses: tuple[tuple[float, float], ...]  # (class 0, class 1) per estimator


def real_number(name: str, value: object) -> float:
    """`value` as a float, refused when it is not a real number or is NaN."""
    if isinstance(value, bool) or not isinstance(value, Real) or math.isnan(value):
        raise ValueError(f"{name} must be a real number, got {value!r}")
    return float(value)


def checked_settings(
    mode: object,
    conflict_threshold: object,
    max_penalty: object,
    b: object,
    trust_restore_speed: object,
    bonuses: Mapping[str, tuple[float, float]] | None,
    names: Sequence[str],
) -> Settings:
    """The estimator's parameters, checked, in the form the engine takes them."""
    if not isinstance(mode, str) or mode not in MODES:
        raise ValueError(f"base_rate_choice must be 'prior' or 'trust', got {mode!r}")
    given = dict(bonuses or {})
    unknown = sorted(set(given) - set(names))
    if unknown:
        raise ValueError(f"bonuses name no estimator: {', '.join(map(repr, unknown))}")
    pairs = []
    for name in names:
        pair = tuple(given.get(name, (0.0, 0.0)))
        if len(pair) != 2:
            raise ValueError(f"bonuses of {name!r} must be a pair (class 0, class 1), got {pair!r}")
        label = f"the bonus of {name!r}"
        pairs.append((real_number(label, pair[0]), real_number(label, pair[1])))
    return Settings(
        mode=cast(Mode, mode),
        conflict_threshold=real_number("conflict_threshold", conflict_threshold),
        max_penalty=real_number("max_penalty", max_penalty),
        b=real_number("b", b),
        trust_restore_speed=real_number("trust_restore_speed", trust_restore_speed),
        bonuses=tuple(pairs),
    )


def trust_from_scores(scores: Sequence[float]) -> Trust:
    """Each score's trust opinion as the engine's `trust_from_mcc` derives it."""
    trust = np.empty((len(scores), 3), dtype=np.float32)
    model = qelt_cpp.BSL_SM_cpp()
    for row, score in enumerate(scores):
        model.trust_from_mcc(score)
        trust[row] = (model.trust.b, model.trust.d, model.trust.u)
    return trust


class Engine:
    """A classifier and its models; adaptive state carries from one run to the next."""

    def __init__(
        self, classifier: qelt_cpp.QELT_cpp, models: Sequence[qelt_cpp.BSL_SM_cpp]
    ) -> None:
        self.classifier = classifier
        self.models = list(models)  # one per row of predictions, in the same order

    def _load(
        self, predictions: Sequence[Probabilities], flow_ids: FlowIds | None, record: bool
    ) -> None:
        for model, cache in zip(self.models, predictions, strict=True):
            model.prediction_cache = cache
        if flow_ids is not None:
            self.classifier.id_list = flow_ids
        self.classifier.multi_flow = flow_ids is not None
        self.classifier.record_diagnostics = record

    def probabilities(
        self, predictions: Sequence[Probabilities], flow_ids: FlowIds | None, record: bool = False
    ) -> Probabilities:
        """Fused class-1 probabilities of checked, owned predictions.

        With `record`, the per-sample diagnostics of the run are then in `recorded`.
        """
        self._load(predictions, flow_ids, record)
        out = np.empty(len(predictions[0]), dtype=np.float32)
        self.classifier.predict_proba(out)
        return out

    def labels(
        self, predictions: Sequence[Probabilities], flow_ids: FlowIds | None
    ) -> npt.NDArray[np.uint8]:
        """Fused labels (0 or 1) by the engine's own rule."""
        self._load(predictions, flow_ids, record=False)
        out = np.empty(len(predictions[0]), dtype=np.uint8)
        self.classifier.predict(out)
        return out

    def conflict_counts(self) -> npt.NDArray[np.int64]:
        """Conflicts of each model in the latest run, over all flows: (n_models, 2), the columns
        counting those on the class-1 side and on the class-0 side."""
        return np.array(
            [[model.pcumulative_conflict, model.ncumulative_conflict] for model in self.models],
            dtype=np.int64,
        ).reshape(len(self.models), 2)

    def recorded(self) -> dict[str, npt.NDArray[np.float32]]:
        """The diagnostics of the latest run, which must have been recorded."""
        arrays = self.classifier.diagnostics
        assert arrays is not None, "diagnostics are read only after a recorded run"
        return arrays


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
        settings = self.settings
        classifier = qelt_cpp.QELT_cpp(
            conflict_threshold=settings.conflict_threshold,
            max_penalty=settings.max_penalty,
            b=settings.b,
            trust_restore_speed=settings.trust_restore_speed,
            base_rate_choice=MODES[settings.mode],
        )
        models = []
        for name, (belief, disbelief, uncertainty), bonus in zip(
            self.names, self.trust.tolist(), settings.bonuses, strict=True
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
