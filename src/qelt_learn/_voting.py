"""`QELTVotingClassifier`: scikit-learn estimators fused by the exact engine."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any, Literal, Self, overload

import numpy as np
import numpy.typing as npt
from sklearn.base import BaseEstimator, ClassifierMixin, clone
from sklearn.exceptions import NotFittedError
from sklearn.metrics import matthews_corrcoef
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import LabelEncoder
from sklearn.utils import Bunch
from sklearn.utils.multiclass import check_classification_targets, type_of_target
from sklearn.utils.validation import check_is_fitted, column_or_1d, validate_data

from ._diagnostics import FusionDiagnostics
from ._engine import Blueprint, Engine, Mode, Settings, checked_settings, real_number, trust_from_scores
from ._inputs import FlowIds, Predictions, Probabilities, owned_flow_ids, owned_predictions

Proba = npt.NDArray[np.float64]

# X goes to the estimators as it is (a DataFrame, a sparse matrix, text...): they decide what
# they accept.
Features = Any


def _n_samples(X: Features) -> int:
    shape = getattr(X, "shape", None)
    if shape is not None:
        return int(shape[0])
    return len(X) if hasattr(X, "__len__") else int(np.asarray(X).shape[0])


def _with_columns(p: Probabilities) -> Proba:
    # In double precision 1 - p is exact for any float32 p from 2^-30 up, and rounds below it
    # by less than the spacing of the doubles near 1: every row sums to exactly 1.
    proba = np.empty((p.shape[0], 2), dtype=np.float64)
    proba[:, 1] = p
    proba[:, 0] = 1.0 - proba[:, 1]
    return proba


def _already_fitted(name: str, est: Any) -> Any:
    try:
        check_is_fitted(est)
    except NotFittedError as error:
        raise NotFittedError(
            f"estimator {name!r} is not fitted, which prefit=True requires: {error}"
        ) from error
    return est


def _check_fitted_estimator(name: str, est: Any, classes: npt.NDArray[Any]) -> None:
    if not hasattr(est, "predict_proba"):
        raise TypeError(f"estimator {name!r} has no predict_proba")
    theirs = getattr(est, "classes_", None)
    ours = classes.tolist()
    if theirs is None or len(theirs) != 2 or set(np.asarray(theirs).tolist()) != set(ours):
        shown = None if theirs is None else np.asarray(theirs).tolist()
        raise ValueError(
            f"estimator {name!r} predicts the classes {shown}, but y has the classes "
            f"{ours}; all estimators must agree on these two classes"
        )


def _class1_rows(
    X: Features, names: Sequence[str], estimators: Sequence[Any], positive: Any
) -> list[Probabilities]:
    """Each estimator's probabilities of the class `positive`, checked and owned."""
    n_samples = _n_samples(X)
    rows = []
    for name, est in zip(names, estimators):
        proba = np.asarray(est.predict_proba(X))
        if proba.shape != (n_samples, 2):
            raise ValueError(
                f"estimator {name!r}: predict_proba gave shape {proba.shape} for "
                f"{n_samples} samples; expected ({n_samples}, 2)"
            )
        column = int(np.flatnonzero(np.asarray(est.classes_) == positive)[0])
        rows.append(proba[:, column])
    return owned_predictions(rows, names, n_samples)


class QELTVotingClassifier(ClassifierMixin, BaseEstimator):  # type: ignore[misc]
    """Binary classifiers fused with adaptive, conflict-driven trust.

    Each estimator's class-1 probability becomes an opinion; the ensemble measures how far each
    one strays from a reference, penalises estimators whose conflict stands out, restores their
    trust when they agree again, and fuses the opinions into one probability per sample. Each
    estimator's trust comes from its Matthews correlation coefficient (MCC) on held-out data.

    Samples are fused in order and the fusion adapts as it goes: a sample's result depends on the
    samples before it in the same call. Every call of `predict_proba`, `predict`, `fuse_proba` and
    `fuse_predict` starts from the fitted state, so the same input gives the same answer. To carry
    the adaptive state from one batch to the next, use `partial_predict_proba` or
    `partial_fuse_proba`, and `reset` to start over.

    Parameters
    ----------
    estimators : list of (str, estimator) tuples
        Binary classifiers with `predict_proba`, each under a unique name without "__". They must
        all be trained on the same two classes.
    prefit : bool, default=False
        False: `fit` trains a clone of each estimator on a training split and scores it on the
        validation split. True: the estimators are already trained; `fit` trains nothing and
        scores them on all the data it is given. Estimators wrapped in
        `sklearn.frozen.FrozenEstimator` are never cloned nor refitted either way; wrap prefit
        models that way when the ensemble is cloned (cross-validation, grid search).
    base_rate_choice : {"trust", "prior"}, default="trust"
        "trust": a sample's base rate is the prediction of the currently most trusted estimator
        and the reference is the mean prediction, so samples stand on their own; suited to
        independent or shuffled samples. "prior": the base rate and the reference are the
        previous sample's fused probability (0 for the first sample of a call, 0.49 for the first
        sample of a flow), suited to streams whose consecutive samples belong together.
    conflict_threshold : float, default=0.15
        An estimator is in conflict when its distance to the reference exceeds the average
        distance by more than this.
    max_penalty : float, default=0.5
        The penalty approaches this as an estimator's conflicts pile up.
    b : float, default=1.0
        Softness of the penalty curve: after `b` conflicts the penalty is half of `max_penalty`.
    trust_restore_speed : float, default=0.5
        How much an estimator's conflict count falls on each sample on which it agrees.
    bonuses : dict of str to (float, float), default=None
        Per estimator name, the bonuses (for predicting `classes_[0]`, for predicting
        `classes_[1]`) subtracted from its penalty when it conflicts; 0 for estimators not named.
    validation_fraction : float, default=0.25
        With `prefit=False`, the share of the samples given to `fit` that scores the estimators.
        The split is shuffled and stratified by class (`train_test_split` with `random_state`).
    random_state : int, RandomState instance or None, default=None
        Seeds the shuffling of that split.

    Attributes
    ----------
    estimators_ : list of estimators
        The fitted estimators: clones trained on the training split (`prefit=False`) or the given
        objects themselves (`prefit=True`, and `FrozenEstimator` wrappers either way).
    named_estimators_ : Bunch
        The same, by name.
    classes_ : ndarray of shape (2,)
        The two class labels; `classes_[1]` is the class whose probability is fused.
    mcc_ : ndarray of shape (n_estimators,)
        Each estimator's MCC on the scoring data, for labels drawn as the ensemble draws them:
        class 1 when the class-1 probability, in single precision, is at least 0.5.
    trust_ : ndarray of shape (n_estimators, 3), float32
        Each estimator's trust opinion (belief, disbelief, uncertainty), from its MCC by
        `qelt_cpp.BSL_SM_cpp.trust_from_mcc`. A negative MCC counts as 0: no belief at all.
    n_features_in_ : int
        Number of features seen by `fit`, when X has a shape.
    feature_names_in_ : ndarray of str
        Column names seen by `fit`, when X has string column names.
    """

    def __init__(
        self,
        estimators: Sequence[tuple[str, Any]],
        *,
        prefit: bool = False,
        base_rate_choice: Mode = "trust",
        conflict_threshold: float = 0.15,
        max_penalty: float = 0.5,
        b: float = 1.0,
        trust_restore_speed: float = 0.5,
        bonuses: Mapping[str, tuple[float, float]] | None = None,
        validation_fraction: float = 0.25,
        random_state: int | np.random.RandomState | None = None,
    ) -> None:
        self.estimators = estimators
        self.prefit = prefit
        self.base_rate_choice = base_rate_choice
        self.conflict_threshold = conflict_threshold
        self.max_penalty = max_penalty
        self.b = b
        self.trust_restore_speed = trust_restore_speed
        self.bonuses = bonuses
        self.validation_fraction = validation_fraction
        self.random_state = random_state

    # Typed forms of what BaseEstimator and ClassifierMixin provide, for type checkers.

    def get_params(self, deep: bool = True) -> dict[str, Any]:
        """The constructor's parameters by name."""
        params: dict[str, Any] = super().get_params(deep=deep)
        return params

    def set_params(self, **params: Any) -> Self:
        """Set constructor parameters.

        The fusion settings take effect at the next call (a stream refuses them until `reset`);
        `estimators`, `prefit`, `validation_fraction` and `random_state` at the next `fit`.
        """
        super().set_params(**params)
        return self

    def score(
        self, X: Features, y: npt.ArrayLike, sample_weight: npt.ArrayLike | None = None
    ) -> float:
        """Accuracy of `predict(X)` against `y`."""
        return float(super().score(X, y, sample_weight=sample_weight))

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.classifier_tags.multi_class = False
        return tags

    # ----------------------------------------------------------------------------------- fit

    def fit(self, X: Features, y: npt.ArrayLike) -> Self:
        """Train (or take) the estimators and derive each one's trust from its MCC.

        Nothing is changed when fitting fails.

        Returns
        -------
        self
        """
        names, estimators = self._checked_estimators()
        self._checked_settings(names)
        target, classes = self._checked_target(y, _n_samples(X))
        if self.prefit:
            fitted = [_already_fitted(name, est) for name, est in zip(names, estimators)]
            X_score, y_score = X, target
        else:
            fraction = real_number("validation_fraction", self.validation_fraction)
            if not 0 < fraction < 1:
                raise ValueError(f"validation_fraction must lie in (0, 1), got {fraction!r}")
            X_train, X_score, y_train, y_score = train_test_split(
                X,
                target,
                test_size=fraction,
                shuffle=True,
                stratify=target,
                random_state=self.random_state,
            )
            fitted = [clone(est).fit(X_train, y_train) for est in estimators]
        for name, est in zip(names, fitted):
            _check_fitted_estimator(name, est, classes)
        predicted = _class1_rows(X_score, names, fitted, classes[1])
        positive = np.asarray(y_score) == classes[1]
        mcc = np.array(
            [float(matthews_corrcoef(positive, row >= np.float32(0.5))) for row in predicted]
        )

        validate_data(self, X, reset=True, skip_check_array=True)
        self.classes_ = classes
        self.estimators_ = fitted
        self.named_estimators_ = Bunch(**dict(zip(names, fitted)))
        self.mcc_ = mcc
        self.trust_ = trust_from_scores([min(max(m, 0.0), 1.0) for m in mcc.tolist()])
        self._stream: Engine | None = None
        self._stream_settings: Settings | None = None
        return self

    def _checked_estimators(self) -> tuple[list[str], list[Any]]:
        pairs = list(self.estimators) if self.estimators is not None else []
        if not pairs:
            raise ValueError("estimators must be a non-empty list of (name, estimator) tuples")
        for pair in pairs:
            if not isinstance(pair, tuple) or len(pair) != 2 or not isinstance(pair[0], str):
                raise ValueError(f"estimators must be (name, estimator) tuples, got {pair!r}")
        names = [name for name, _ in pairs]
        duplicated = sorted({name for name in names if names.count(name) > 1})
        if duplicated:
            raise ValueError(f"Names provided are not unique: {duplicated}")
        invalid = [name for name in names if "__" in name]
        if invalid:
            raise ValueError(f"Estimator names must not contain __: got {invalid}")
        for name, est in pairs:
            if not hasattr(est, "fit"):
                raise TypeError(f"estimator {name!r} is not an estimator: {est!r}")
        return names, [est for _, est in pairs]

    def _checked_target(
        self, y: npt.ArrayLike, n_samples: int
    ) -> tuple[npt.NDArray[Any], npt.NDArray[Any]]:
        check_classification_targets(y)
        y_type = type_of_target(y, input_name="y", raise_unknown=True)
        if y_type != "binary":
            raise ValueError(
                f"Only binary classification is supported. The type of the target is {y_type}."
            )
        target: npt.NDArray[Any] = column_or_1d(y, warn=True)
        if target.shape[0] != n_samples:
            raise ValueError(f"X holds {n_samples} samples but y holds {target.shape[0]}")
        classes: npt.NDArray[Any] = LabelEncoder().fit(target).classes_
        if len(classes) != 2:
            raise ValueError(
                f"{type(self).__name__} needs two classes in y; got {len(classes)} "
                f"class: {classes.tolist()}"
            )
        return target, classes

    def _checked_settings(self, names: Sequence[str]) -> Settings:
        return checked_settings(
            self.base_rate_choice,
            self.conflict_threshold,
            self.max_penalty,
            self.b,
            self.trust_restore_speed,
            self.bonuses,
            names,
        )

    # ------------------------------------------------------------------------ the estimators

    @property
    def _names(self) -> list[str]:
        return list(self.named_estimators_)

    def _class1_rows(self, X: Features) -> list[Probabilities]:
        return _class1_rows(X, self._names, self.estimators_, self.classes_[1])

    def _checked_features(self, X: Features) -> Features:
        check_is_fitted(self)
        # Tabular at fit, so a 1-D array now is one sample or one feature: say which to make it.
        if hasattr(self, "n_features_in_") and getattr(X, "ndim", 2) == 1:
            raise ValueError(
                "Expected a 2D array, got a 1D array instead. Reshape your data either using "
                "array.reshape(-1, 1) if your data has a single feature or array.reshape(1, -1) "
                "if it contains a single sample."
            )
        return validate_data(self, X, reset=False, skip_check_array=True)

    def estimator_proba(self, X: Features) -> Probabilities:
        """Each estimator's class-1 probabilities, as `fuse_proba` takes them.

        Returns
        -------
        ndarray of shape (n_estimators, n_samples), float32
            Row i holds the probabilities of `classes_[1]` from estimator i, rounded to single
            precision as the ensemble reads them.
        """
        return np.stack(self._class1_rows(self._checked_features(X)))

    # --------------------------------------------------------------------------- the fusion

    def _blueprint(self) -> Blueprint:
        """The fitted state, checked, as an engine is built from it."""
        check_is_fitted(self)
        names = tuple(self._names)
        return Blueprint(self._checked_settings(names), names, self.trust_)

    def _engine(self, stream: bool) -> Engine:
        blueprint = self._blueprint()
        if not stream:
            return blueprint.build()
        if self._stream is None:
            self._stream, self._stream_settings = blueprint.build(), blueprint.settings
            # Each flow carries on from batch to batch, as in one call over the whole stream.
            self._stream.classifier.keep_flow_states = True
        elif self._stream_settings != blueprint.settings:
            raise ValueError(
                "the parameters changed since the stream started; call reset() to start a new "
                "stream with them"
            )
        return self._stream

    def _flows(self, flow_ids: npt.ArrayLike | None, rows: list[Probabilities]) -> FlowIds | None:
        return None if flow_ids is None else owned_flow_ids(flow_ids, rows[0].shape[0])

    def _fuse(
        self,
        rows: list[Probabilities],
        flow_ids: npt.ArrayLike | None,
        stream: bool,
        return_diagnostics: bool,
    ) -> Proba | tuple[Proba, FusionDiagnostics]:
        flows = self._flows(flow_ids, rows)
        engine = self._engine(stream)
        proba = _with_columns(engine.probabilities(rows, flows, record=return_diagnostics))
        if not return_diagnostics:
            return proba
        names = tuple(self._names)
        # The mode is checked, and a stream refuses any other than its own.
        return proba, FusionDiagnostics.recorded(engine.recorded(), names, self.base_rate_choice)

    def _label(self, rows: list[Probabilities], flow_ids: npt.ArrayLike | None) -> npt.NDArray[Any]:
        flows = self._flows(flow_ids, rows)
        labels: npt.NDArray[Any] = self.classes_[self._engine(False).labels(rows, flows)]
        return labels

    def _given_rows(self, predictions: Predictions) -> list[Probabilities]:
        check_is_fitted(self)
        return owned_predictions(predictions, self._names)

    def _predicted_rows(self, X: Features) -> list[Probabilities]:
        return self._class1_rows(self._checked_features(X))

    @overload
    def predict_proba(
        self,
        X: Features,
        *,
        flow_ids: npt.ArrayLike | None = ...,
        return_diagnostics: Literal[False] = ...,
    ) -> Proba: ...

    @overload
    def predict_proba(
        self,
        X: Features,
        *,
        flow_ids: npt.ArrayLike | None = ...,
        return_diagnostics: Literal[True],
    ) -> tuple[Proba, FusionDiagnostics]: ...

    @overload
    def predict_proba(
        self,
        X: Features,
        *,
        flow_ids: npt.ArrayLike | None = ...,
        return_diagnostics: bool,
    ) -> Proba | tuple[Proba, FusionDiagnostics]: ...

    def predict_proba(
        self,
        X: Features,
        *,
        flow_ids: npt.ArrayLike | None = None,
        return_diagnostics: bool = False,
    ) -> Proba | tuple[Proba, FusionDiagnostics]:
        """Fused probabilities of the two classes, from the fitted state.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Samples in the order they are to be fused.
        flow_ids : array-like of shape (n_samples,), default=None
            The flow of each sample: each flow then adapts on its own, a new flow starting
            afresh. None: all samples form one stream. Integers, strings, bytes or tuples of
            them (a NumPy array, a list, a pandas column...). Integers are the flow ids;
            other labels get a stable 64-bit hash (XXH64), the same in every process, run
            and machine: among k distinct labels, two share a flow with a chance of about
            k^2 / 2^65.
        return_diagnostics : bool, default=False
            Also return what the ensemble did on each sample (`FusionDiagnostics`). Recording
            costs little; nothing is printed.

        Returns
        -------
        ndarray of shape (n_samples, 2), float64
            Columns `classes_[0]` and `classes_[1]`: 1 - p and the fused single-precision p.
        FusionDiagnostics
            Only with `return_diagnostics`.
        """
        rows = self._predicted_rows(X)
        return self._fuse(rows, flow_ids, stream=False, return_diagnostics=return_diagnostics)

    def predict(self, X: Features, *, flow_ids: npt.ArrayLike | None = None) -> npt.NDArray[Any]:
        """Fused labels from `classes_`: `classes_[1]` where the fused probability is at least 0.5.

        Parameters are those of `predict_proba`.
        """
        return self._label(self._predicted_rows(X), flow_ids)

    @overload
    def fuse_proba(
        self,
        predictions: Predictions,
        *,
        flow_ids: npt.ArrayLike | None = ...,
        return_diagnostics: Literal[False] = ...,
    ) -> Proba: ...

    @overload
    def fuse_proba(
        self,
        predictions: Predictions,
        *,
        flow_ids: npt.ArrayLike | None = ...,
        return_diagnostics: Literal[True],
    ) -> tuple[Proba, FusionDiagnostics]: ...

    @overload
    def fuse_proba(
        self,
        predictions: Predictions,
        *,
        flow_ids: npt.ArrayLike | None = ...,
        return_diagnostics: bool,
    ) -> Proba | tuple[Proba, FusionDiagnostics]: ...

    def fuse_proba(
        self,
        predictions: Predictions,
        *,
        flow_ids: npt.ArrayLike | None = None,
        return_diagnostics: bool = False,
    ) -> Proba | tuple[Proba, FusionDiagnostics]:
        """Fuse class-1 probabilities that the estimators already gave, from the fitted state.

        Parameters
        ----------
        predictions : array-like of shape (n_estimators, n_samples), or sequence of 1-D arrays
            Row i holds the probabilities of `classes_[1]` from estimator i, in the order of
            `estimators_`; any real dtype. They are copied once into single-precision arrays
            that the ensemble owns, so later changes to yours are not seen.
        flow_ids : array-like of shape (n_samples,), default=None
            As for `predict_proba`.
        return_diagnostics : bool, default=False
            Also return what the ensemble did on each sample (`FusionDiagnostics`). Recording
            costs little; nothing is printed.

        Returns
        -------
        As for `predict_proba`.
        """
        rows = self._given_rows(predictions)
        return self._fuse(rows, flow_ids, stream=False, return_diagnostics=return_diagnostics)

    def fuse_predict(
        self, predictions: Predictions, *, flow_ids: npt.ArrayLike | None = None
    ) -> npt.NDArray[Any]:
        """Fused labels of class-1 probabilities that the estimators already gave.

        Parameters are those of `fuse_proba`; labels as by `predict`.
        """
        return self._label(self._given_rows(predictions), flow_ids)

    # ---------------------------------------------------------------------------- streaming

    @overload
    def partial_predict_proba(
        self,
        X: Features,
        *,
        flow_ids: npt.ArrayLike | None = ...,
        return_diagnostics: Literal[False] = ...,
    ) -> Proba: ...

    @overload
    def partial_predict_proba(
        self,
        X: Features,
        *,
        flow_ids: npt.ArrayLike | None = ...,
        return_diagnostics: Literal[True],
    ) -> tuple[Proba, FusionDiagnostics]: ...

    @overload
    def partial_predict_proba(
        self,
        X: Features,
        *,
        flow_ids: npt.ArrayLike | None = ...,
        return_diagnostics: bool,
    ) -> Proba | tuple[Proba, FusionDiagnostics]: ...

    def partial_predict_proba(
        self,
        X: Features,
        *,
        flow_ids: npt.ArrayLike | None = None,
        return_diagnostics: bool = False,
    ) -> Proba | tuple[Proba, FusionDiagnostics]:
        """As `predict_proba`, continuing from where the last streaming call stopped.

        The first streaming call after `fit` or `reset` starts from the fitted state. With
        `flow_ids`, each flow carries on from where its latest sample left it, in whichever
        call that was. The parameters must stay as they were when the stream started (else
        ValueError: call `reset`). A refused call changes nothing. Diagnostics cover this
        call's samples.
        """
        rows = self._predicted_rows(X)
        return self._fuse(rows, flow_ids, stream=True, return_diagnostics=return_diagnostics)

    @overload
    def partial_fuse_proba(
        self,
        predictions: Predictions,
        *,
        flow_ids: npt.ArrayLike | None = ...,
        return_diagnostics: Literal[False] = ...,
    ) -> Proba: ...

    @overload
    def partial_fuse_proba(
        self,
        predictions: Predictions,
        *,
        flow_ids: npt.ArrayLike | None = ...,
        return_diagnostics: Literal[True],
    ) -> tuple[Proba, FusionDiagnostics]: ...

    @overload
    def partial_fuse_proba(
        self,
        predictions: Predictions,
        *,
        flow_ids: npt.ArrayLike | None = ...,
        return_diagnostics: bool,
    ) -> Proba | tuple[Proba, FusionDiagnostics]: ...

    def partial_fuse_proba(
        self,
        predictions: Predictions,
        *,
        flow_ids: npt.ArrayLike | None = None,
        return_diagnostics: bool = False,
    ) -> Proba | tuple[Proba, FusionDiagnostics]:
        """As `fuse_proba`, continuing from where the last streaming call stopped."""
        rows = self._given_rows(predictions)
        return self._fuse(rows, flow_ids, stream=True, return_diagnostics=return_diagnostics)

    def reset(self) -> Self:
        """Forget the stream: the next streaming call starts from the fitted state."""
        check_is_fitted(self)
        self._stream = None
        return self
