"""Estimators and data for the tests of qelt_learn."""

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.datasets import make_classification
from sklearn.linear_model import LogisticRegression
from sklearn.naive_bayes import GaussianNB
from sklearn.tree import DecisionTreeClassifier

from qelt_cpp import BSL_SM_cpp, QELT_cpp


class TableClassifier(ClassifierMixin, BaseEstimator):
    """Gives the class-1 probability `table[i]` for a sample whose first feature is i.

    Its `predict` fails: the ensemble must draw labels from the probabilities itself.
    """

    def __init__(self, table=(), classes=(0, 1)):
        self.table = table
        self.classes = classes

    def fit(self, X, y):
        self.classes_ = np.asarray(self.classes)
        return self

    def predict_proba(self, X):
        p = np.asarray(self.table, dtype=np.float64)[np.asarray(X)[:, 0].astype(int)]
        return np.column_stack([1 - p, p])

    def predict(self, X):
        raise AssertionError("the ensemble called predict")


def index_features(n_samples):
    """X for TableClassifier: one column holding each sample's index."""
    return np.arange(n_samples, dtype=np.float64).reshape(-1, 1)


def tabular_data(n_samples=600, seed=0):
    X, y = make_classification(
        n_samples=n_samples, n_features=8, n_informative=4, flip_y=0.1, random_state=seed
    )
    return X, y


def three_estimators():
    return [
        ("logistic", LogisticRegression()),
        ("tree", DecisionTreeClassifier(max_depth=3, random_state=0)),
        ("bayes", GaussianNB()),
    ]


def engine_probabilities(rows, mccs, mode, flow_ids=None, bonuses=None, **settings):
    """The same fusion built by hand on the bare engine: trust from max(MCC, 0)."""
    classifier = QELT_cpp(base_rate_choice={"prior": 0, "trust": 1}[mode], **settings)
    models = []
    for index, (row, mcc) in enumerate(zip(rows, mccs)):
        model = BSL_SM_cpp()
        model.name = f"m{index}"
        model.trust_from_mcc(max(float(mcc), 0.0))
        model.set_bonuses(*(bonuses[index] if bonuses else (0.0, 0.0)))
        model.prediction_cache = np.ascontiguousarray(row, dtype=np.float32)
        classifier.add_model(model)
        models.append(model)
    if flow_ids is not None:
        classifier.id_list = np.asarray(flow_ids, dtype=np.int64)
        classifier.multi_flow = True
    out = np.empty(len(rows[0]), dtype=np.float32)
    classifier.predict_proba(out)
    return out
