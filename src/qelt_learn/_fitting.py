"""What `fit` does with the estimators and the labels: check, split, train, score and refit."""

from __future__ import annotations

import math
import warnings
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.frozen import FrozenEstimator
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import LabelEncoder
from sklearn.utils import _safe_indexing, indexable
from sklearn.utils._user_interface import _print_elapsed_time
from sklearn.utils.multiclass import check_classification_targets, type_of_target
from sklearn.utils.parallel import Parallel, delayed  # joblib's, passing on scikit-learn's settings
from sklearn.utils.validation import (
    _check_sample_weight,
    _num_samples,
    check_is_fitted,
    column_or_1d,
    has_fit_parameter,
)

from ._inputs import OwnedRows, owned_predictions
from ._settings import is_dropped
from ._trust import Tally

# X goes to the estimators as it is (a DataFrame, a sparse matrix, text...): they decide what
# they accept.
Features = Any


def checked_estimators(
    estimators: Sequence[Any], validate_names: Callable[[list[str]], None]
) -> tuple[list[str], list[Any]]:
    """The names and the estimators to fuse, each name checked by `validate_names` (those of
    dropped estimators too)."""
    pairs = list(estimators)
    if not pairs:
        raise ValueError("estimators must be a non-empty list of (name, estimator) tuples")
    for pair in pairs:
        if not isinstance(pair, tuple) or len(pair) != 2 or not isinstance(pair[0], str):
            raise ValueError(f"estimators must be (name, estimator) tuples, got {pair!r}")
    validate_names([name for name, _ in pairs])
    kept = [(name, est) for name, est in pairs if not is_dropped(est)]
    if not kept:
        raise ValueError("All estimators are dropped. At least one is required to be an estimator.")
    for name, est in kept:
        if not hasattr(est, "fit"):
            raise TypeError(f"estimator {name!r} is not an estimator: {est!r}")
    return [name for name, _ in kept], [est for _, est in kept]


def refuse_no_samples(n_samples: int, call: str) -> None:
    """Refuses a call that learns labels when it got no samples: its estimators would fail
    inside, and learning none would still switch the stream to the shares of learned labels."""
    if n_samples == 0:
        raise ValueError(f"{call} got no samples: it needs at least one sample and its label")


def checked_target(
    y: npt.ArrayLike, n_samples: int, owner: str, shape: object = None
) -> tuple[npt.NDArray[Any], npt.NDArray[Any]]:
    """y as a column, and its two classes in order; `owner` names the estimator in errors, and
    `shape` is X's, if it has one."""
    if n_samples == 0:  # as scikit-learn's own validation says it
        shown = "" if shape is None else f" (shape={shape})"
        raise ValueError(f"Found array with 0 sample(s){shown} while a minimum of 1 is required by {owner}.")
    check_classification_targets(y)
    y_type = type_of_target(y, input_name="y", raise_unknown=True)
    if y_type != "binary":
        raise ValueError(
            f"Only binary classification is supported. The type of the target is {y_type}. "
            "For more classes, fuse one ensemble per class: wrap it in "
            "sklearn.multiclass.OneVsRestClassifier."
        )
    target: npt.NDArray[Any] = column_or_1d(y, warn=True)
    if target.shape[0] != n_samples:
        raise ValueError(f"X holds {n_samples} samples but y holds {target.shape[0]}")
    classes: npt.NDArray[Any] = LabelEncoder().fit(target).classes_
    if len(classes) != 2:
        raise ValueError(
            f"{owner} needs two classes in y; got {len(classes)} class: {classes.tolist()}"
        )
    return target, classes


class Samples(NamedTuple):
    """Samples, their labels and their weights (None: all alike)."""

    X: Features
    y: npt.NDArray[Any]
    sample_weight: npt.NDArray[np.float64] | None


def scoring_split(
    samples: Samples, validation: str, fraction: float, random_state: Any
) -> tuple[Samples, Samples]:
    """The samples for training, then those for scoring: the scoring share drawn at random and
    stratified by class ("shuffle"), or the last samples in the order given ("ordered")."""
    X, y, weights = samples
    X = indexable(X)[0]  # as train_test_split takes it: what cannot be indexed, as an array
    n_samples = len(y)
    if validation == "shuffle":
        train, score = train_test_split(
            np.arange(n_samples),
            test_size=fraction,
            shuffle=True,
            stratify=y,
            random_state=random_state,
        )
    else:
        # As many as a shuffled split of the same fraction scores on.
        n_train = n_samples - math.ceil(fraction * n_samples)
        if n_train < 1:
            raise ValueError(
                f"validation_fraction={fraction} of {n_samples} samples leaves none to train on"
            )
        train, score = np.arange(n_train), np.arange(n_train, n_samples)

    def taken(rows: npt.NDArray[np.intp]) -> Samples:
        return Samples(
            _safe_indexing(X, rows), y[rows], None if weights is None else weights[rows]
        )

    return taken(train), taken(score)


def is_frozen(estimator: Any) -> bool:
    return isinstance(estimator, FrozenEstimator)


@dataclass(frozen=True)
class Training:
    """How `fit` trains the estimators: `n_jobs` and `verbose` as the estimator's parameters."""

    n_jobs: int | None
    verbose: bool
    owner: str  # the estimator class that prints the times

    def weighted(self, names: Sequence[str], estimators: Sequence[Any]) -> list[bool]:
        """Which estimators take weights; warns, naming those that will train without them."""
        takes = [is_frozen(est) or has_fit_parameter(est, "sample_weight") for est in estimators]
        left = [name for name, took in zip(names, takes) if not took]
        if left:
            warnings.warn(
                f"the fit of {', '.join(map(repr, left))} takes no sample_weight: trained without "
                "it (the weights still count in its validation score)",
                UserWarning,
                stacklevel=6,  # the caller of fit, past the wrapper that checks its parameters
            )
        return takes

    def trained(
        self, names: Sequence[str], estimators: Sequence[Any], splits: Sequence[Samples]
    ) -> list[list[Any]]:
        """For each of `splits`, a clone of each estimator trained on it (frozen ones as they
        are), all trained at once with `n_jobs`."""
        takes = (
            self.weighted(names, estimators)
            if any(split.sample_weight is not None for split in splits)
            else [False] * len(estimators)
        )
        jobs = [
            (split, index, name, est, took)
            for split in splits
            for index, (name, est, took) in enumerate(zip(names, estimators, takes))
            if not is_frozen(est)
        ]
        done = iter(
            Parallel(n_jobs=self.n_jobs)(
                delayed(self._trained)(clone(est), split, took, self._message(name, index, len(names)))
                for split, index, name, est, took in jobs
            )
        )
        return [[est if is_frozen(est) else next(done) for est in estimators] for _ in splits]

    def _message(self, name: str, index: int, total: int) -> str | None:
        return f"({index + 1} of {total}) Processing {name}" if self.verbose else None

    def _trained(self, est: Any, split: Samples, weighted: bool, message: str | None) -> Any:
        weights = {"sample_weight": split.sample_weight} if weighted else {}
        with _print_elapsed_time(self.owner, message):
            return est.fit(split.X, split.y, **weights)


def already_fitted(name: str, est: Any) -> Any:
    try:
        check_is_fitted(est)
    except NotFittedError as error:
        raise NotFittedError(
            f"estimator {name!r} is not fitted, which prefit=True requires: {error}"
        ) from error
    return est


def check_fitted_estimator(name: str, est: Any, classes: npt.NDArray[Any]) -> None:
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


def class1_rows(
    X: Features, names: Sequence[str], estimators: Sequence[Any], positive: Any
) -> OwnedRows:
    """Each estimator's probabilities of the class `positive`, checked and owned."""
    n_samples = _num_samples(X)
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


def known_labels(y: npt.ArrayLike, classes: npt.NDArray[Any], n_samples: int) -> npt.NDArray[np.bool_]:
    """Whether each label is `classes[1]`, the labels checked against the fitted classes."""
    # A flat list, a 1-D array or one label is already what scikit-learn's check makes of it,
    # which costs more than a label's learning.
    if isinstance(y, (int, float, str, bytes, np.generic)):
        labels = np.asarray([y])
    else:
        labels = np.asarray(y) if isinstance(y, (list, np.ndarray)) else np.empty((0, 0))
        if labels.ndim != 1 or labels.dtype == object:
            labels = column_or_1d(np.atleast_1d(y))  # one event's label may come alone
    if labels.shape[0] != n_samples:
        raise ValueError(f"{n_samples} samples but {labels.shape[0]} labels")
    positive: npt.NDArray[np.bool_] = labels == classes[1]
    if not np.all(positive | (labels == classes[0])):
        unknown = np.setdiff1d(labels, classes)
        raise ValueError(f"labels {unknown.tolist()} are not among classes_ {classes.tolist()}")
    return positive


def checked_weights(sample_weight: npt.ArrayLike | None, X: Features) -> npt.NDArray[np.float64] | None:
    """The weights as a float64 array, one per sample, none negative; None for none given."""
    if sample_weight is None:
        return None
    weights: npt.NDArray[np.float64] = _check_sample_weight(
        sample_weight, X, dtype=np.float64, ensure_non_negative=True
    )
    return weights


class Scored(NamedTuple):
    """The estimators' predictions of the scoring data, and its labels and weights."""

    predictions: OwnedRows  # (n_estimators, n_samples)
    positive: npt.NDArray[np.bool_]
    sample_weight: npt.NDArray[np.float64] | None

    def tally(self) -> Tally:
        """Their record, each sample counting with its weight."""
        return Tally.of(self.predictions, self.positive, sample_weight=self.sample_weight)


def fitted_and_scored(
    names: Sequence[str],
    estimators: Sequence[Any],
    samples: Samples,
    classes: npt.NDArray[Any],
    training: Training,
    *,
    prefit: bool,
    refit: bool,
    validation: str,
    validation_fraction: float,
    random_state: Any,
) -> tuple[list[Any], Scored]:
    """The estimators to fuse, and their predictions of the scoring data.

    Prefit estimators are scored on all the samples; the others are trained on a split and
    scored on the rest, then with `refit` trained again on all the samples (both trainings at
    once, as `training` runs them).
    """
    if prefit:
        fitted = [already_fitted(name, est) for name, est in zip(names, estimators)]
        scored, final = samples, fitted
    else:
        train, scored = scoring_split(samples, validation, validation_fraction, random_state)
        again = refit and not all(map(is_frozen, estimators))
        fitted, *refitted = training.trained(names, estimators, [train, samples] if again else [train])
        final = refitted[0] if again else fitted
    for name, est, refitted_est in zip(names, fitted, final):
        check_fitted_estimator(name, est, classes)
        if refitted_est is not est:
            check_fitted_estimator(name, refitted_est, classes)
    predictions = class1_rows(scored.X, names, fitted, classes[1])
    return final, Scored(predictions, np.asarray(scored.y) == classes[1], scored.sample_weight)
