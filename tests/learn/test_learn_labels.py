"""Labels that arrive after their samples move the stream's trust."""

import numpy as np
import pandas as pd
import pytest
from ensembles import bits
from learn_models import TableClassifier, bare_engine, index_features

from qelt_learn import QELTVotingClassifier

N = 300


@pytest.fixture(scope="module")
def stream():
    """Three estimators' predictions of 300 samples and the truth: the second decays into noise
    from sample 100 on, too gently to stand out from the others on most samples."""
    rng = np.random.default_rng(11)
    truth = rng.random(N) < 0.4
    rows = np.clip(truth + rng.normal(0, 0.3, (3, N)), 0.01, 0.99)
    rows[1, 100:] = 0.4 * rows[1, 100:] + 0.6 * rng.random(N - 100)
    return rows.astype(np.float32), truth.astype(np.int64)


def prefit(rows, truth, **params):
    """An ensemble of table estimators scored on the first 100 samples."""
    estimators = [(f"m{i}", TableClassifier(row).fit(None, None)) for i, row in enumerate(rows)]
    ensemble = QELTVotingClassifier(estimators, prefit=True, **params)
    return ensemble.fit(index_features(100), truth[:100])


def stream_trust(ensemble):
    return ensemble.partial_fuse_proba(np.full((3, 1), 0.5), return_diagnostics=True)[1].trust


@pytest.mark.parametrize("trust_score", ["brier", "log_loss", "mcc"])
def test_linear_labels_learned_without_fading_weigh_as_samples_scored_at_fit(stream, trust_score):
    rows, truth = stream
    ensemble = prefit(
        rows, truth, trust_score=trust_score, label_half_life=None, label_score_share=1.0, label_weights="linear"
    )
    ensemble.learn_labels(index_features(N)[100:250], truth[100:250])

    # The learned record's weights follow the scores by label_score_share (1 by default).
    scored_at_once = prefit(rows, truth, trust_score=trust_score, score_share=1.0)
    scored_at_once.fit(index_features(250), truth[:250])
    np.testing.assert_allclose(stream_trust(ensemble), scored_at_once.trust_, rtol=1e-6)
    assert stream_trust(ensemble)[1, 0] < ensemble.trust_[1, 0]  # the failing one lost belief
    # The fitted state is untouched: fusing from it uses the fitted trust.
    np.testing.assert_array_equal(bits(ensemble.trust_), bits(prefit(rows, truth, trust_score=trust_score).trust_))


@pytest.mark.parametrize("label_weights", ["exponential", "linear"])
@pytest.mark.parametrize("flows", [False, True])
def test_the_stream_carries_on_by_the_learned_trust_in_every_flow(stream, flows, label_weights):
    rows, truth = stream
    # The engine's own threshold, to set up the engine by hand alike.
    ensemble = prefit(rows, truth, label_weights=label_weights, conflict_threshold=0.15)
    flow_ids = np.arange(N) % 4 if flows else None
    first, rest = slice(0, 200), slice(200, N)
    ids = (lambda part: None) if flow_ids is None else (lambda part: flow_ids[part])

    ensemble.partial_fuse_proba(rows[:, first], flow_ids=ids(first))
    ensemble.learn_fused_labels(rows[:, 100:200], truth[100:200])
    proba, diagnostics = ensemble.partial_fuse_proba(
        rows[:, rest], flow_ids=ids(rest), return_diagnostics=True
    )
    learned = diagnostics.trust

    # By hand: one engine, its models given the learned trust between the two calls.
    params = ensemble.get_params(deep=False)
    settings = {k: params[k] for k in ("conflict_threshold", "max_penalty", "b", "trust_restore_speed")}
    engine, models = bare_engine(rows[:, first], ensemble.trust_, "trust", ids(first), **settings)
    engine.keep_flow_states = True
    engine.predict_proba(np.empty(200, dtype=np.float32))
    for model, row, opinion in zip(models, rows[:, rest], learned.tolist()):
        model.prediction_cache = np.ascontiguousarray(row)
        model.set_initial_trust_opinion(*opinion)
    if flows:
        engine.id_list = flow_ids[rest].astype(np.int64)
    expected = np.empty(N - 200, dtype=np.float32)
    engine.predict_proba(expected)
    np.testing.assert_array_equal(bits(proba[:, 1]), bits(expected))
    assert not np.array_equal(bits(learned), bits(ensemble.trust_))


def test_older_linear_labels_fade_and_reset_forgets_them(stream):
    rows, truth = stream
    settings = {"score_share": 1.0, "label_weights": "linear"}
    slow, fast = (prefit(rows, truth, label_half_life=h, **settings) for h in (1000, 20))
    for ensemble in (slow, fast):
        ensemble.learn_fused_labels(rows[:, 100:], truth[100:])
    # With a short half-life the fitted record is forgotten: the failing estimator's trust is
    # what its recent labels earn.
    assert stream_trust(fast)[1, 0] < stream_trust(slow)[1, 0] < slow.trust_[1, 0]
    fast.reset()
    np.testing.assert_array_equal(bits(stream_trust(fast)), bits(fast.trust_))


@pytest.mark.parametrize(
    ("labels", "match"),
    [
        (np.array([0, 1, 2]), r"labels \[2\] are not among classes_"),
        (np.array([0, 1]), "3 samples but 2 labels"),
    ],
)
def test_refused_labels_change_nothing(stream, labels, match):
    rows, truth = stream
    ensemble = prefit(rows, truth)
    ensemble.partial_fuse_proba(rows[:, :10])
    before = stream_trust(ensemble)
    with pytest.raises(ValueError, match=match):
        ensemble.learn_fused_labels(rows[:, 10:13], labels)
    np.testing.assert_array_equal(bits(stream_trust(ensemble)), bits(before))


def test_labels_wait_for_reset_when_the_parameters_changed(stream):
    rows, truth = stream
    ensemble = prefit(rows, truth)
    ensemble.partial_fuse_proba(rows[:, :10])
    ensemble.set_params(score_share=0.9)
    with pytest.raises(ValueError, match=r"call reset\(\)"):
        ensemble.learn_fused_labels(rows[:, :10], truth[:10])
    ensemble.reset().learn_fused_labels(rows[:, :10], truth[:10])


def test_one_event_and_its_label_learn_as_a_batch_of_one(stream):
    rows, truth = stream
    by_event, by_batch = prefit(rows, truth), prefit(rows, truth)
    by_event.learn_fused_labels(rows[:, 120], truth[120])
    by_batch.learn_fused_labels(rows[:, 120:121], truth[120:121])
    np.testing.assert_array_equal(bits(stream_trust(by_event)), bits(stream_trust(by_batch)))


@pytest.mark.parametrize(
    "given",
    [list, np.asarray, lambda y: pd.Series(y), lambda y: np.asarray(y).reshape(-1, 1), lambda y: np.array(y, dtype=object)],
    ids=["list", "array", "series", "column", "objects"],
)
@pytest.mark.filterwarnings("ignore:A column-vector y was passed")
def test_labels_of_any_array_like_learn_alike(stream, given):
    rows, truth = stream
    words = np.array(["no", "yes"])[truth]
    estimators = [(f"m{i}", TableClassifier(row, classes=("no", "yes")).fit(None, None)) for i, row in enumerate(rows)]
    by_array, by_given = (QELTVotingClassifier(estimators, prefit=True).fit(index_features(100), words[:100]) for _ in range(2))
    by_array.learn_fused_labels(rows[:, 100:110], words[100:110]).learn_fused_labels(rows[:, 110], "yes")
    by_given.learn_fused_labels(rows[:, 100:110], given(words[100:110])).learn_fused_labels(rows[:, 110], np.str_("yes"))
    np.testing.assert_array_equal(bits(stream_trust(by_array)), bits(stream_trust(by_given)))
    with pytest.raises(ValueError, match=r"labels \['maybe'\] are not among"):
        by_given.learn_fused_labels(rows[:, 111], "maybe")
