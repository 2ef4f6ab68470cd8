"""The demo's base models: four scikit-learn classifiers on a data set that ships with scikit-learn.

The task is binary: is an 8x8 handwritten digit one of 5 to 9 (class 1) or one of 0 to 4 (class 0)?
The models differ a lot in quality on it, which is what makes trust worth having.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt
from sklearn.datasets import load_digits
from sklearn.ensemble import GradientBoostingClassifier, RandomForestClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import accuracy_score, matthews_corrcoef
from sklearn.model_selection import train_test_split
from sklearn.naive_bayes import GaussianNB
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

Probabilities = npt.NDArray[np.float32]
Labels = npt.NDArray[np.uint8]


@dataclass(frozen=True)
class TrainedModel:
    name: str
    validation_mcc: float
    test_probabilities: Probabilities  # class-1 probability of every test sample


@dataclass(frozen=True)
class Experiment:
    models: list[TrainedModel]
    test_labels: Labels
    train_size: int
    validation_size: int


def labels_of(probabilities: Probabilities) -> Labels:
    """Hard labels as the ensemble draws them: class 1 from a probability of one half up."""
    return (probabilities >= np.float32(0.5)).astype(np.uint8)


def accuracy(truth: Labels, predicted: Labels) -> float:
    return float(accuracy_score(truth, predicted))


def mcc(truth: Labels, predicted: Labels) -> float:
    return float(matthews_corrcoef(truth, predicted))


def _estimators(seed: int) -> dict[str, Any]:
    # Deliberately different families, and one of them (naive Bayes) weak on pixels.
    return {
        "logistic": make_pipeline(StandardScaler(), LogisticRegression(max_iter=2000)),
        "forest": RandomForestClassifier(n_estimators=100, random_state=seed),
        "naive_bayes": GaussianNB(),
        "boosting": GradientBoostingClassifier(n_estimators=50, max_depth=2, random_state=seed),
    }


def _class1_probabilities(estimator: Any, features: npt.NDArray[np.float64]) -> Probabilities:
    # The ensemble reads float32 in C order; make that copy here, once.
    column = np.asarray(estimator.predict_proba(features))[:, 1]
    return np.ascontiguousarray(column, dtype=np.float32)


def train(seed: int = 0) -> Experiment:
    """Train every model on one half, score it on a fifth, predict the remaining 30 %."""
    digits = load_digits()
    features = np.asarray(digits.data, dtype=np.float64)
    target = (np.asarray(digits.target) >= 5).astype(np.uint8)

    x_train, x_rest, y_train, y_rest = train_test_split(
        features, target, test_size=0.5, random_state=seed, stratify=target
    )
    x_val, x_test, y_val, y_test = train_test_split(
        x_rest, y_rest, test_size=0.6, random_state=seed, stratify=y_rest
    )
    y_val = np.asarray(y_val, dtype=np.uint8)

    models = []
    for name, estimator in _estimators(seed).items():
        estimator.fit(x_train, y_train)
        validation = labels_of(_class1_probabilities(estimator, x_val))
        models.append(
            TrainedModel(
                name=name,
                validation_mcc=mcc(y_val, validation),
                test_probabilities=_class1_probabilities(estimator, x_test),
            )
        )
    return Experiment(
        models=models,
        test_labels=np.asarray(y_test, dtype=np.uint8),
        train_size=len(y_train),
        validation_size=len(y_val),
    )
