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

from qelt_learn import QELTVotingClassifier

Probabilities = npt.NDArray[np.float32]
Labels = npt.NDArray[np.uint8]

TEST_SHARE = 0.3  # of all samples, to fuse
VALIDATION_SHARE = 0.2  # of all samples, to score the models


@dataclass(frozen=True)
class Experiment:
    ensemble: QELTVotingClassifier  # fitted: the models and their trust
    test_probabilities: Probabilities  # (models, test samples): each model's class-1 probability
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


def _estimators(seed: int) -> list[tuple[str, Any]]:
    # Deliberately different families, and one of them (naive Bayes) weak on pixels.
    return [
        ("logistic", make_pipeline(StandardScaler(), LogisticRegression(max_iter=2000))),
        ("forest", RandomForestClassifier(n_estimators=100, random_state=seed)),
        ("naive_bayes", GaussianNB()),
        ("boosting", GradientBoostingClassifier(n_estimators=50, max_depth=2, random_state=seed)),
    ]


def train(seed: int = 0) -> Experiment:
    """Keep 30 % of the samples to fuse; the ensemble trains on half and scores on a fifth."""
    digits = load_digits()
    features = np.asarray(digits.data, dtype=np.float64)
    target = (np.asarray(digits.target) >= 5).astype(np.uint8)
    x_fit, x_test, y_fit, y_test = train_test_split(
        features, target, test_size=TEST_SHARE, random_state=seed, stratify=target
    )
    validation_fraction = VALIDATION_SHARE / (1 - TEST_SHARE)
    # refit=False: each model stays trained on half, as the demo's table describes it.
    ensemble = QELTVotingClassifier(
        _estimators(seed), validation_fraction=validation_fraction, refit=False, random_state=seed
    ).fit(x_fit, y_fit)
    validation_size = int(np.ceil(validation_fraction * len(y_fit)))  # as train_test_split rounds
    return Experiment(
        ensemble=ensemble,
        test_probabilities=ensemble.estimator_proba(x_test),
        test_labels=np.asarray(y_test, dtype=np.uint8),
        train_size=len(y_fit) - validation_size,
        validation_size=validation_size,
    )
