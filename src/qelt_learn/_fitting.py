"""What `fit` does with the estimators and the labels: check, split, train, score and refit."""

from __future__ import annotations

import math
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.frozen import FrozenEstimator
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import LabelEncoder
from sklearn.utils import _safe_indexing
from sklearn.utils.multiclass import check_classification_targets, type_of_target
from sklearn.utils.validation import _num_samples, check_is_fitted, column_or_1d

from ._inputs import OwnedRows, owned_predictions
from ._trust import Tally

# X goes to the estimators as it is (a DataFrame, a sparse matrix, text...): they decide what
# they accept.
Features = Any


def checked_estimators(
    estimators: Sequence[Any], validate_names: Callable[[list[str]], None]
) -> tuple[list[str], list[Any]]:
    """The names and the estimators, each name checked by `validate_names`."""
    pairs = list(estimators)
    if not pairs:
        raise ValueError("estimators must be a non-empty list of (name, estimator) tuples")
    for pair in pairs:
        if not isinstance(pair, tuple) or len(pair) != 2 or not isinstance(pair[0], str):
            raise ValueError(f"estimators must be (name, estimator) tuples, got {pair!r}")
    names = [name for name, _ in pairs]
    validate_names(names)
    for name, est in pairs:
        if not hasattr(est, "fit"):
            raise TypeError(f"estimator {name!r} is not an estimator: {est!r}")
    return names, [est for _, est in pairs]


def checked_target(
    y: npt.ArrayLike, n_samples: int, owner: str
) -> tuple[npt.NDArray[Any], npt.NDArray[Any]]:
    """y as a column, and its two classes in order; `owner` names the estimator in errors."""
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


def scoring_split(
    X: Features,
    y: npt.NDArray[Any],
    validation: str,
    fraction: float,
    random_state: Any,
) -> tuple[Features, Features, npt.NDArray[Any], npt.NDArray[Any]]:
    """X and y for training, then for scoring: the scoring share drawn at random and stratified
    by class ("shuffle"), or the last samples in the order given ("ordered")."""
    if validation == "shuffle":
        split: list[Any] = train_test_split(
            X, y, test_size=fraction, shuffle=True, stratify=y, random_state=random_state
        )
        return split[0], split[1], split[2], split[3]
    n_samples = len(y)
    # As many as a shuffled split of the same fraction scores on.
    n_train = n_samples - math.ceil(fraction * n_samples)
    if n_train < 1:
        raise ValueError(
            f"validation_fraction={fraction} of {n_samples} samples leaves none to train on"
        )
    train, score = np.arange(n_train), np.arange(n_train, n_samples)
    return _safe_indexing(X, train), _safe_indexing(X, score), y[train], y[score]


def is_frozen(estimator: Any) -> bool:
    return isinstance(estimator, FrozenEstimator)


def trained_on(estimators: Sequence[Any], X: Features, y: npt.NDArray[Any]) -> list[Any]:
    """A clone of each estimator trained on X and y; frozen ones as they are."""
    return [est if is_frozen(est) else clone(est).fit(X, y) for est in estimators]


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
    labels = column_or_1d(y)
    if labels.shape[0] != n_samples:
        raise ValueError(f"{n_samples} samples but {labels.shape[0]} labels")
    unknown = np.setdiff1d(labels, classes)
    if unknown.size:
        raise ValueError(f"labels {unknown.tolist()} are not among classes_ {classes.tolist()}")
    positive: npt.NDArray[np.bool_] = labels == classes[1]
    return positive


def fitted_and_scored(
    names: Sequence[str],
    estimators: Sequence[Any],
    X: Features,
    target: npt.NDArray[Any],
    classes: npt.NDArray[Any],
    *,
    prefit: bool,
    refit: bool,
    validation: str,
    validation_fraction: float,
    random_state: Any,
) -> tuple[list[Any], Tally]:
    """The estimators to fuse, and the tally of their predictions on the scoring data.

    Prefit estimators are scored on all of X; the others are trained on a split and scored on
    the rest, then with `refit` trained again on all of X.
    """
    if prefit:
        fitted = [already_fitted(name, est) for name, est in zip(names, estimators)]
        X_score, y_score = X, target
    else:
        X_train, X_score, y_train, y_score = scoring_split(
            X, target, validation, validation_fraction, random_state
        )
        fitted = trained_on(estimators, X_train, y_train)
    for name, est in zip(names, fitted):
        check_fitted_estimator(name, est, classes)
    positive = np.asarray(y_score) == classes[1]
    tally = Tally.of(class1_rows(X_score, names, fitted, classes[1]), positive)
    if not prefit and refit and not all(map(is_frozen, estimators)):
        fitted = trained_on(estimators, X, target)
        for name, est in zip(names, fitted):
            check_fitted_estimator(name, est, classes)
    return fitted, tally
