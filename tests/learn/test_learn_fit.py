"""Fitting QELTVotingClassifier: the split, the MCC, the trust, the estimators it keeps."""

import threading
import warnings
from importlib import metadata

import joblib
import numpy as np
import pytest
from ensembles import bits
from learn_models import TableClassifier, index_features, tabular_data, three_estimators
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.frozen import FrozenEstimator
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import brier_score_loss, matthews_corrcoef
from sklearn.model_selection import cross_val_score, train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVC
from sklearn.utils._param_validation import InvalidParameterError

import qelt_cpp
import qelt_learn
from qelt_cpp import BSL_SM_cpp
from qelt_learn import QELTVotingClassifier


# Tables of one or two estimators stand in for real ones here; the warning has its own test.
pytestmark = pytest.mark.filterwarnings("ignore:.* in 'trust' mode:UserWarning")


def engine_trust(score):
    model = BSL_SM_cpp()
    model.trust_from_mcc(score)
    return np.array([model.trust.b, model.trust.d, model.trust.u], dtype=np.float32)


def ordered_split(X, y, test_size):
    n_train = len(y) - int(np.ceil(test_size * len(y)))
    return X[:n_train], X[n_train:], y[:n_train], y[n_train:]


def shuffled_split(X, y, test_size):
    return train_test_split(X, y, test_size=test_size, shuffle=True, stratify=y, random_state=5)


@pytest.mark.parametrize(("validation", "split"), [("shuffle", shuffled_split), ("ordered", ordered_split)])
@pytest.mark.parametrize("refit", [True, False])
def test_clones_are_scored_on_the_validation_split_and_refitted_on_everything(validation, split, refit):
    X, y = tabular_data()
    given = three_estimators()
    ensemble = QELTVotingClassifier(
        given, validation=validation, validation_fraction=0.3, refit=refit, random_state=5,
        trust_score="brier",
    ).fit(X, y)

    X_train, X_val, y_train, y_val = split(X, y, 0.3)
    rate = np.mean(y_val)
    for (name, original), fitted, mcc, skill in zip(
        given, ensemble.estimators_, ensemble.mcc_, ensemble.scores_
    ):
        assert fitted is not original and not hasattr(original, "classes_")
        scored = clone(original).fit(X_train, y_train)
        p = scored.predict_proba(X_val)[:, 1].astype(np.float32)
        assert mcc == matthews_corrcoef(y_val, p >= 0.5), name
        brier = brier_score_loss(y_val, p.astype(np.float64))
        assert skill == pytest.approx(1 - brier / (rate * (1 - rate)), rel=1e-12), name
        kept = clone(original).fit(X, y) if refit else scored
        np.testing.assert_array_equal(fitted.predict_proba(X), kept.predict_proba(X))
    assert list(ensemble.named_estimators_) == ["logistic", "tree", "bayes"]
    assert ensemble.trust_.dtype == np.float32 and ensemble.n_features_in_ == 8
    for name, row in zip(ensemble.named_estimators_, ensemble.trust_):
        assert ensemble.named_trust_[name] is not None
        np.testing.assert_array_equal(ensemble.named_trust_[name], row)


def test_ordered_validation_scores_on_the_last_samples_whatever_the_seed():
    X, y = tabular_data()
    fits = [
        QELTVotingClassifier(three_estimators(), validation="ordered", random_state=seed).fit(X, y)
        for seed in (0, 1)
    ]
    np.testing.assert_array_equal(fits[0].mcc_, fits[1].mcc_)
    shuffled = QELTVotingClassifier(three_estimators(), random_state=0).fit(X, y)
    assert not np.array_equal(shuffled.mcc_, fits[0].mcc_)


def test_mcc_counts_labels_at_the_single_precision_half_and_never_calls_predict():
    # 0.49999999 rounds to 0.5 in single precision, so the ensemble reads class 1 there.
    table = [0.49999999, 0.49999999, 0.2, 0.7, 0.9, 0.1, 0.4999999, 0.8]
    y = np.array([0, 0, 0, 1, 1, 0, 0, 1])
    model = TableClassifier(table).fit(None, None)
    ensemble = QELTVotingClassifier([("table", model)], prefit=True).fit(index_features(8), y)

    single = np.asarray(table, dtype=np.float32) >= np.float32(0.5)
    assert ensemble.mcc_[0] == matthews_corrcoef(y, single)
    assert ensemble.mcc_[0] != matthews_corrcoef(y, np.asarray(table) >= 0.5)


def right_and_inverted(**params):
    table = [0.9, 0.8, 0.1, 0.2, 0.7, 0.3]
    y = np.array([1, 1, 0, 0, 1, 0])
    estimators = [
        ("right", TableClassifier(table).fit(None, None)),
        ("inverted", TableClassifier([1 - p for p in table]).fit(None, None)),
        ("unsure", TableClassifier([0.5] * 6).fit(None, None)),
    ]
    return QELTVotingClassifier(estimators, prefit=True, **params).fit(index_features(6), y)


def test_a_negative_mcc_earns_the_trust_of_zero():
    ensemble = right_and_inverted(trust_score="mcc")
    np.testing.assert_array_equal(ensemble.mcc_, [1.0, -1.0, 0.0])
    np.testing.assert_array_equal(ensemble.scores_, ensemble.mcc_)
    expected = [engine_trust(1.0), engine_trust(0.0), engine_trust(0.0)]
    np.testing.assert_array_equal(ensemble.trust_, expected)
    assert ensemble.trust_[1][0] == 0  # no belief in the inverted model


@pytest.mark.parametrize("trust_score", ["brier", "log_loss"])
@pytest.mark.parametrize(("base_rate_share", "score_share"), [(0.1, 0.3), (0.4, 1.0), (0.02, 0.0)])
def test_skill_weights_are_the_documented_shares(trust_score, base_rate_share, score_share):
    ensemble = right_and_inverted(
        trust_score=trust_score, base_rate_share=base_rate_share, score_share=score_share
    )
    skill = ensemble.scores_
    assert skill[0] > 0 and skill[1] < 0 and skill[2] == pytest.approx(0)  # 0.5 is the base rate
    # Only the better-than-the-base-rate estimator earns the share that follows the scores.
    own = (1 - score_share) / 3 + score_share * np.array([1.0, 0.0, 0.0])
    expected = np.append((1 - base_rate_share) * own, base_rate_share)
    np.testing.assert_allclose(ensemble.weights_, expected, rtol=1e-5, atol=1e-6)
    assert ensemble.trust_.dtype == np.float32 and np.all(ensemble.trust_[:, 2] > 0)


@pytest.mark.parametrize("trust_score", ["brier", "log_loss", "mcc"])
def test_the_weights_are_those_the_engine_fuses_by_to_the_bit(trust_score):
    ensemble = right_and_inverted(trust_score=trust_score, score_share=0.7, base_rate_choice="prior")
    event = np.array([0.3, 0.8, 0.55], dtype=np.float32)
    # The first sample in "prior" mode, whose base rate is 0: the weighted predictions, summed in
    # order in single precision.
    fused = np.float32(0.0)
    for weight, prediction in zip(ensemble.weights_[:-1].astype(np.float32), event):
        fused = np.float32(fused + prediction * weight)
    assert bits(ensemble.fuse_proba(event[:, None])[:, 1]) == bits(fused)
    assert ensemble.weights_.dtype == np.float64


def test_prefit_fits_nothing_and_scores_on_everything_given_to_fit():
    X, y = tabular_data()
    logistic = LogisticRegression().fit(X[:300], y[:300])
    coef = logistic.coef_.copy()
    ensemble = QELTVotingClassifier([("logistic", logistic)], prefit=True).fit(X[300:], y[300:])

    assert ensemble.estimators_[0] is logistic
    np.testing.assert_array_equal(logistic.coef_, coef)
    p = logistic.predict_proba(X[300:])[:, 1].astype(np.float32)
    assert ensemble.mcc_[0] == matthews_corrcoef(y[300:], p >= 0.5)

    unfitted = QELTVotingClassifier([("fresh", LogisticRegression())], prefit=True)
    with pytest.raises(NotFittedError, match="'fresh'"):
        unfitted.fit(X, y)


def test_frozen_estimators_are_neither_cloned_nor_refitted():
    X, y = tabular_data()
    logistic = LogisticRegression().fit(X[:200], y[:200])
    coef = logistic.coef_.copy()
    frozen = FrozenEstimator(logistic)
    ensemble = QELTVotingClassifier(
        [("frozen", frozen), ("tree", three_estimators()[1][1])], random_state=0
    )

    scores = cross_val_score(ensemble, X[200:], y[200:], cv=3)
    fitted = clone(ensemble).fit(X[200:], y[200:])

    assert scores.shape == (3,) and np.all(scores > 0.6)
    assert fitted.estimators_[0] is frozen and fitted.estimators[0][1] is frozen
    np.testing.assert_array_equal(logistic.coef_, coef)


def test_any_two_labels_and_the_class1_column_found_by_label():
    table = [0.9, 0.2, 0.6, 0.1]
    # The estimator lists its classes in the other order: its column 0 is "benign".
    model = TableClassifier(table, classes=("benign", "attack")).fit(None, None)
    labels = np.array(["attack", "benign", "benign", "benign"])
    ensemble = QELTVotingClassifier([("table", model)], prefit=True).fit(index_features(4), labels)

    assert ensemble.classes_.tolist() == ["attack", "benign"]
    np.testing.assert_array_equal(
        ensemble.estimator_proba(index_features(4)), [np.float32(1 - np.asarray(table))]
    )
    assert set(ensemble.predict(index_features(4)).tolist()) <= {"attack", "benign"}


BAD_PARAMETERS = [
    ("base_rate_choice", "both"),
    ("conflict_threshold", -1),
    ("conflict_threshold", float("nan")),
    ("conflict_threshold", -float("inf")),
    ("max_penalty", -1),
    ("max_penalty", 1.5),
    ("b", -1),
    ("trust_restore_speed", -1),
    ("validation", "random"),
    ("validation_fraction", 1.0),
    ("validation_fraction", 0),
    ("refit", "yes"),
    ("prefit", None),
    ("bonuses", [("a", (0.1, 0.1))]),
    ("flow_idle_limit", -1),
    ("flow_idle_limit", 0.5),
    ("n_jobs", "all"),
    ("verbose", "loud"),
]


def fitted_table(table=np.linspace(0, 1, 60)):
    return TableClassifier(table).fit(None, None)


@pytest.mark.parametrize(
    ("change", "error", "match"),
    [
        ({"y": [0, 1, 2] * 20}, ValueError, "binary.*multiclass.*OneVsRestClassifier"),
        ({"y": [1] * 60}, ValueError, "two classes"),
        ({"y": np.linspace(0, 1, 60)}, ValueError, "Unknown label type"),
        ({"y": ["a", "b"] * 30}, ValueError, r"predicts the classes \[0, 1\]"),
        ({"y": [0, 1] * 20}, ValueError, "40"),
        ({"estimators": []}, ValueError, "non-empty"),
        ({"estimators": [("a", fitted_table()), ("a", fitted_table())]}, ValueError, "not unique"),
        ({"estimators": [("a__b", fitted_table())]}, ValueError, "__"),
        ({"estimators": [("svc", SVC())], "prefit": False}, TypeError, "'svc' has no predict_"),
        ({"estimators": [("b", fitted_table())]}, ValueError, "conflict with constructor"),
        ({"bonuses": {"nobody": (0.1, 0.1)}}, ValueError, "'nobody'"),
        ({"bonuses": {"a": (0.1,)}}, ValueError, "pair"),
        ({"bonuses": {"a": (0.1, float("inf"))}}, ValueError, r"bonus of 'a' .*within \[0, 1\], got inf"),
        ({"bonuses": {"a": (-0.1, 0.1)}}, ValueError, r"within \[0, 1\], got -0.1"),
        ({"bonuses": {"a": (0.1, 1.5)}}, ValueError, r"within \[0, 1\], got 1.5"),
        ({"validation_fraction": 0.99, "prefit": False, "validation": "ordered"}, ValueError, "none to train on"),
    ]
    + [({name: value}, InvalidParameterError, f"'{name}' parameter") for name, value in BAD_PARAMETERS],
)
def test_a_refused_fit_changes_nothing(change, error, match):
    ensemble = QELTVotingClassifier([("a", fitted_table())], prefit=True, base_rate_choice="prior")
    ensemble.fit(index_features(60), [0, 1] * 30)
    fitted = {key: value for key, value in vars(ensemble).items() if key.endswith("_")}

    change = dict(change)
    y = np.asarray(change.pop("y", [0, 1] * 30))
    ensemble.set_params(**change)
    with pytest.raises(error, match=match):
        ensemble.fit(index_features(60), y)

    now = {key: value for key, value in vars(ensemble).items() if key.endswith("_")}
    assert now.keys() == fitted.keys()
    assert all(now[key] is fitted[key] for key in fitted)


# Every call that needs the fitted state, as a user would make it on an ensemble never fitted.
UNFITTED_CALLS = {
    "partial_fuse_one": lambda e, path: e.partial_fuse_one([0.5, 0.5, 0.5], flow_id=1),
    "partial_fuse_proba": lambda e, path: e.partial_fuse_proba(np.full((3, 2), 0.5)),
    "partial_predict_proba": lambda e, path: e.partial_predict_proba(tabular_data()[0]),
    "fuse_proba": lambda e, path: e.fuse_proba(np.full((3, 2), 0.5)),
    "predict": lambda e, path: e.predict(tabular_data()[0]),
    "learn_labels": lambda e, path: e.learn_labels(tabular_data()[0][:2], [0, 1]),
    "learn_fused_labels": lambda e, path: e.learn_fused_labels(np.full((3, 2), 0.5), [0, 1]),
    "reset": lambda e, path: e.reset(),
    "stream_to_bytes": lambda e, path: e.stream_to_bytes(),
    "save_stream": lambda e, path: e.save_stream(path),
    "stream_from_bytes": lambda e, path: e.stream_from_bytes(b"qelt_learn stream\n"),
    "load_stream": lambda e, path: e.load_stream(path),
    "flow_state_count_": lambda e, path: e.flow_state_count_,
    "conflicts_": lambda e, path: e.conflicts_,
}


@pytest.mark.parametrize("call", UNFITTED_CALLS.values(), ids=UNFITTED_CALLS)
def test_an_ensemble_never_fitted_says_so_in_every_call(call, tmp_path):
    path = tmp_path / "stream.qelt"
    path.write_bytes(b"not read")
    with pytest.raises(NotFittedError, match="not fitted yet"):
        call(QELTVotingClassifier(three_estimators()), path)
    assert path.read_bytes() == b"not read"  # no save went through either


def test_no_samples_are_refused_as_such():
    X, y = tabular_data(100)
    with pytest.raises(ValueError, match=r"0 sample\(s\) \(shape=\(0, 8\)\) while a minimum of 1 is required"):
        QELTVotingClassifier(three_estimators()).fit(X[:0], y[:0])
    with pytest.raises(ValueError, match=r"0 sample\(s\) while a minimum of 1 is required"):
        QELTVotingClassifier(three_estimators()).fit([], [])
    # A scaler inside a pipeline would otherwise speak first, from inside an estimator.
    ensemble = QELTVotingClassifier(
        [("scaled", make_pipeline(StandardScaler(), LogisticRegression())), ("plain", LogisticRegression())]
    ).fit(X, y)
    for learn, given in [(ensemble.learn_labels, X[:0]), (ensemble.learn_fused_labels, np.empty((2, 0)))]:
        with pytest.raises(ValueError, match=rf"^{learn.__name__} got no samples: it needs at least one"):
            learn(given, y[:0])
    # Nothing was learned: the stream fuses by the fitted trust, not by one its labels earn.
    trust = ensemble.partial_fuse_proba(np.full((2, 1), 0.5), return_diagnostics=True)[1].trust
    np.testing.assert_array_equal(trust, ensemble.trust_)


@pytest.mark.parametrize(
    ("mode", "n_estimators", "thresholds", "warning"),
    [
        ("trust", 1, {"conflict_threshold": 0.15}, "three or more"),
        ("trust", 2, {}, "three or more"),
        ("trust", 3, {"conflict_threshold": 0.15}, None),
        ("trust", 3, {"conflict_threshold": 0.35}, "at most 0.222 further"),  # the earlier default
        ("trust", 3, {}, None),  # the default, relative
        ("trust", 20, {"relative_conflict_threshold": 1.0}, "no probability strays by more than 1"),
        ("trust", 5, {"conflict_threshold": 0.35}, None),
        ("prior", 2, {"conflict_threshold": 0.35}, None),
    ],
)
def test_trust_mode_warns_at_fit_when_no_estimator_can_be_penalised_alone(mode, n_estimators, thresholds, warning):
    estimators = [(f"m{i}", fitted_table()) for i in range(n_estimators)]
    ensemble = QELTVotingClassifier(estimators, prefit=True, base_rate_choice=mode, **thresholds)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        ensemble.fit(index_features(60), [0, 1] * 30)
        ensemble.predict_proba(index_features(60))
    found = [w for w in caught if issubclass(w.category, UserWarning)]
    assert len(found) == (warning is not None)
    if warning:
        assert warning in str(found[0].message)
        assert found[0].filename == __file__  # where fit was called


def test_the_version_is_the_packages():
    assert qelt_learn.__version__ == metadata.version("qelt_cpp") == qelt_cpp.__version__


class WeighedTable(TableClassifier):
    """A TableClassifier whose fit takes sample weights and keeps each fit's, in order."""

    fits: list = []

    def fit(self, X, y, sample_weight=None):
        WeighedTable.fits.append(None if sample_weight is None else np.asarray(sample_weight))
        return super().fit(X, y)


def test_sample_weights_reach_the_estimators_that_take_them_and_the_validation_score():
    table = np.random.default_rng(5).random(80)
    y = np.arange(80) % 2
    weights = np.random.default_rng(6).integers(0, 4, 80).astype(float)
    WeighedTable.fits = []
    ensemble = QELTVotingClassifier(
        [("weighed", WeighedTable(table)), ("plain", TableClassifier(table))],
        validation="ordered",
        validation_fraction=0.25,
    )
    with pytest.warns(UserWarning, match="the fit of 'plain' takes no sample_weight") as caught:
        ensemble.fit(index_features(80), y, sample_weight=weights.tolist())
    assert caught[0].filename == __file__  # where fit was called
    # Trained on the first 60 samples with theirs, then on all of them with all.
    assert [w.tolist() for w in WeighedTable.fits] == [weights[:60].tolist(), weights.tolist()]
    expected = matthews_corrcoef(y[60:], np.float32(table[60:]) >= 0.5, sample_weight=weights[60:])
    assert ensemble.mcc_.tolist() == [expected] * 2
    assert expected != matthews_corrcoef(y[60:], np.float32(table[60:]) >= 0.5)

    prefit = QELTVotingClassifier([("plain", fitted_table(table))], prefit=True)
    prefit.fit(index_features(80), y, sample_weight=weights)  # nothing trained: no warning
    expected = matthews_corrcoef(y, np.float32(table) >= 0.5, sample_weight=weights)
    assert prefit.mcc_.tolist() == [expected]
    with pytest.raises(ValueError, match="Negative values"):
        prefit.fit(index_features(80), y, sample_weight=-weights)
    with pytest.raises(ValueError, match="79"):
        prefit.fit(index_features(80), y, sample_weight=weights[:79])


@pytest.mark.parametrize("prefit", [False, True])
def test_dropped_estimators_are_left_out(prefit):
    X, y = tabular_data()
    estimators = three_estimators()
    if prefit:
        estimators = [(name, FrozenEstimator(est.fit(X, y))) for name, est in estimators]
    ensemble = QELTVotingClassifier(estimators, prefit=prefit, random_state=0, bonuses={"tree": (0.1, 0.1)})
    ensemble.set_params(tree="drop").fit(X, y)
    assert list(ensemble.named_estimators_) == ["logistic", "bayes"] and ensemble.mcc_.shape == (2,)
    assert ensemble.estimator_proba(X).shape == (2, len(X))
    without = QELTVotingClassifier([estimators[0], estimators[2]], prefit=prefit, random_state=0)
    np.testing.assert_array_equal(ensemble.predict_proba(X), without.fit(X, y).predict_proba(X))
    with pytest.raises(ValueError, match="All estimators are dropped"):
        ensemble.set_params(logistic="drop", bayes="drop").fit(X, y)


class MeetingTable(TableClassifier):
    """A TableClassifier whose fits wait at `meeting`, when set, for one another: they pass
    only when both run at once."""

    meeting = None

    def fit(self, X, y):
        if MeetingTable.meeting is not None:
            MeetingTable.meeting.wait()
        return super().fit(X, y)


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_n_jobs_trains_the_estimators_side_by_side_with_the_same_results(n_jobs):
    X, y = tabular_data(300)
    X = np.column_stack([np.arange(300), X])  # the table reads the first column
    estimators = [*three_estimators()[1:], ("table", MeetingTable(np.random.default_rng(7).random(300)))]
    alone = QELTVotingClassifier(estimators, random_state=0).fit(X, y)
    # Its fit on the split and its fit on everything run at once, or the meeting times out.
    MeetingTable.meeting = threading.Barrier(2, timeout=30) if n_jobs == 2 else None
    try:
        with joblib.parallel_backend("threading"):
            ensemble = QELTVotingClassifier(estimators, n_jobs=n_jobs, random_state=0).fit(X, y)
    finally:
        MeetingTable.meeting = None
    np.testing.assert_array_equal(ensemble.mcc_, alone.mcc_)
    np.testing.assert_array_equal(ensemble.predict_proba(X), alone.predict_proba(X))


def test_verbose_prints_each_training_as_it_completes(capsys):
    X, y = tabular_data(200)
    QELTVotingClassifier(three_estimators(), verbose=True, random_state=0).fit(X, y)
    lines = capsys.readouterr().out.splitlines()
    # Trained on the split, then again on everything.
    assert [line.split(" Processing ")[1].split(",")[0] for line in lines] == ["logistic", "tree", "bayes"] * 2
    assert all(line.startswith("[QELTVotingClassifier] ") and "total=" in line for line in lines)
    QELTVotingClassifier(three_estimators(), random_state=0).fit(X, y)
    assert capsys.readouterr().out == ""
