"""Estimators and data for the tests of qelt_learn."""

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.datasets import make_classification
from sklearn.linear_model import LogisticRegression
from sklearn.naive_bayes import GaussianNB
from sklearn.tree import DecisionTreeClassifier

from qelt_cpp import BSL_SM_cpp, QELT_cpp
from qelt_learn import QELTVotingClassifier
from qelt_learn._settings import MODE_CODES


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


def split_data():
    """Samples to fit on, their labels, and samples to fuse."""
    X, y = tabular_data(900)
    return X[:500], y[:500], X[500:]


def three_estimators():
    return [
        ("logistic", LogisticRegression()),
        ("tree", DecisionTreeClassifier(max_depth=3, random_state=0)),
        ("bayes", GaussianNB()),
    ]


def bare_engine(rows, trust, mode, flow_ids=None, bonuses=None, **settings):
    """The same ensemble built by hand on the engine, with the given trust opinions."""
    classifier = QELT_cpp(base_rate_choice=MODE_CODES[mode], **settings)
    models = []
    for index, (row, opinion) in enumerate(zip(rows, np.asarray(trust, dtype=np.float32).tolist())):
        model = BSL_SM_cpp()
        model.name = f"m{index}"
        model.set_initial_trust_opinion(*opinion)
        model.set_bonuses(*(bonuses[index] if bonuses else (0.0, 0.0)))
        model.prediction_cache = np.ascontiguousarray(row, dtype=np.float32)
        classifier.add_model(model)
        models.append(model)
    if flow_ids is not None:
        classifier.id_list = np.asarray(flow_ids, dtype=np.int64)
        classifier.multi_flow = True
    return classifier, models


# Settings under which three estimators conflict readily (the engine's own threshold), and their
# trust follows their scores.
LIVELY = {
    "conflict_threshold": 0.15,
    "max_penalty": 0.5,
    "b": 1.0,
    "trust_restore_speed": 0.5,
    "score_share": 0.5,
}


def fitted_ensemble(mode, **settings):
    X, y, _ = split_data()
    ensemble = QELTVotingClassifier(
        three_estimators(), base_rate_choice=mode, random_state=0, **{**LIVELY, **settings}
    )
    return ensemble.fit(X, y)


def flipped_rows(ensemble, X, start):
    """The estimators' predictions with the tree inverted from sample `start` on: conflicts."""
    rows = ensemble.estimator_proba(X).astype(np.float64)
    rows[1, start:] = 1 - rows[1, start:]
    return rows


def by_hand_models(ensemble, rows, flow_ids=None, record=False):
    """What the bare engine, set up as `ensemble` is, makes of `rows`, and its models."""
    params = ensemble.get_params(deep=False)
    bonuses = params["bonuses"] or {}
    settings = ("conflict_threshold", "max_penalty", "b", "trust_restore_speed")
    classifier, models = bare_engine(
        rows,
        ensemble.trust_,
        params["base_rate_choice"],
        flow_ids,
        [bonuses.get(name, (0.0, 0.0)) for name in ensemble.named_estimators_],
        **{key: params[key] for key in settings},
    )
    classifier.record_diagnostics = record
    out = np.empty(len(rows[0]), dtype=np.float32)
    classifier.predict_proba(out)
    return (out, classifier.diagnostics) if record else out, models


def by_hand(ensemble, rows, flow_ids=None, record=False):
    """What the bare engine, set up as `ensemble` is, makes of `rows` (and its diagnostics)."""
    return by_hand_models(ensemble, rows, flow_ids, record)[0]
