"""What `fit` does with the estimators: split, train, score and refit them."""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.frozen import FrozenEstimator
from sklearn.model_selection import train_test_split
from sklearn.utils import _safe_indexing
from sklearn.utils.validation import check_is_fitted

from ._inputs import OwnedRows, owned_predictions

# X goes to the estimators as it is (a DataFrame, a sparse matrix, text...): they decide what
# they accept.
Features = Any


def n_samples_of(X: Features) -> int:
    shape = getattr(X, "shape", None)
    if shape is not None:
        return int(shape[0])
    return len(X) if hasattr(X, "__len__") else int(np.asarray(X).shape[0])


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
    n_samples = n_samples_of(X)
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
