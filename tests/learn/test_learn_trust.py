"""Trust from scores: the tally of each estimator's record, its scores, and the weights that the
engine then fuses by."""

import numpy as np
import pytest
from sklearn.metrics import brier_score_loss, log_loss, matthews_corrcoef

import qelt_cpp
from qelt_learn._trust import (
    Tally,
    estimator_weights,
    fusion_weights,
    trust_from_scores,
    trust_of_weights,
)


@pytest.fixture
def record():
    rng = np.random.default_rng(3)
    y = rng.random(400) < 0.3
    # Three estimators: informative, noise, and one that is sure and often wrong.
    predictions = np.array(
        [
            np.clip(0.3 + 0.5 * (y - 0.3) + 0.2 * rng.standard_normal(400), 0, 1),
            rng.random(400),
            np.where(rng.random(400) < 0.7, y, ~y).astype(float),
        ],
        dtype=np.float32,
    )
    return predictions, y


def test_scores_are_the_skills_and_the_mcc_that_scikit_learn_computes(record):
    predictions, y = record
    tally = Tally.of(predictions, y)
    rate = y.mean()
    for row, brier, loss, mcc in zip(
        predictions, tally.scores("brier"), tally.scores("log_loss"), tally.scores("mcc")
    ):
        p = row.astype(np.float64)
        assert brier == pytest.approx(1 - brier_score_loss(y, p) / (rate * (1 - rate)), rel=1e-12)
        clipped = np.clip(p, 1e-6, 1 - 1e-6)
        assert loss == pytest.approx(1 - log_loss(y, clipped) / log_loss(y, np.full(400, rate)))
        assert mcc == matthews_corrcoef(y, row >= np.float32(0.5))  # the same formula, exactly


def test_labels_added_later_weigh_as_if_scored_at_once_and_fade_by_their_half_life(record):
    predictions, y = record
    tally = Tally.of(predictions[:, :150], y[:150])
    at_once = Tally.of(predictions, y)
    later = tally.with_labels(predictions[:, 150:], y[150:], half_life=None)
    for kind in ("brier", "log_loss", "mcc"):
        np.testing.assert_allclose(later.scores(kind), at_once.scores(kind), rtol=1e-12)
    # 150 labels later, with a half-life of 150, the first 150 weigh half.
    faded = tally.with_labels(predictions[:, 150:300], y[150:300], half_life=150)
    recent = np.sum(0.5 ** (np.arange(149, -1, -1) / 150))  # the batch's own labels fade too
    assert faded.samples == pytest.approx(0.5 * tally.samples + recent)


@pytest.mark.parametrize(
    ("scores", "share", "expected"),
    [
        ([0.2, 0.6, -0.5], 1.0, [0.25, 0.75, 0.0]),  # no weight for worse than the base rate
        ([0.2, 0.6, -0.5], 0.4, [0.3, 0.5, 0.2]),  # 60 % of it shared equally
        ([-0.1, 0.0], 1.0, [0.5, 0.5]),  # nobody earns anything: equal
    ],
)
def test_estimator_weights_follow_the_positive_scores_by_their_share(scores, share, expected):
    np.testing.assert_allclose(estimator_weights(np.array(scores), share), expected, atol=1e-5)


def test_equal_weights_leave_the_best_score_most_trusted():
    """Not the first registered: in "trust" mode the most trusted gives the base rate."""
    scores = np.array([0.1, 0.3, -0.2, 0.2])
    trust = trust_from_scores("brier", scores, base_rate_share=0.2, score_share=0.0)
    assert int(np.argmax(trust[:, 0])) == 1
    np.testing.assert_allclose(fusion_weights(trust)[:4], 0.2, rtol=1e-5)


@pytest.mark.parametrize("mode", [0, 1])
def test_the_engine_fuses_by_the_weights_the_trust_was_made_for(mode):
    weights = np.array([0.1, 0.45, 0.25, 0.2])
    trust = trust_of_weights(weights, base_rate_share=0.15)
    np.testing.assert_allclose(fusion_weights(trust), np.append(0.85 * weights, 0.15), rtol=1e-5)
    classifier = qelt_cpp.QELT_cpp(conflict_threshold=np.inf, base_rate_choice=mode)
    rng = np.random.default_rng(0)
    rows = rng.random((4, 50), dtype=np.float32)
    for i, (row, (b, d, u)) in enumerate(zip(rows, trust.tolist())):
        model = qelt_cpp.BSL_SM_cpp()
        model.name, model.prediction_cache = f"m{i}", row
        model.set_initial_trust_opinion(b, d, u)
        assert u > 0  # never dogmatic: no shift of the modified trust
        classifier.add_model(model)
    fused = np.empty(50, dtype=np.float32)
    classifier.predict_proba(fused)
    # "trust" mode: the base rate is the most trusted estimator's prediction; "prior" mode: the
    # previous fused probability (0 before the first sample).
    base = rows[1] if mode == 1 else np.concatenate([[0.0], fused[:-1]])
    expected = 0.85 * weights @ rows.astype(np.float64) + 0.15 * base
    np.testing.assert_allclose(fused, expected, atol=2e-6)


def test_mcc_trust_is_the_engines_own_and_other_scores_keep_a_valid_opinion():
    model = qelt_cpp.BSL_SM_cpp()
    model.trust_from_mcc(0.4)
    trust = trust_from_scores("mcc", np.array([0.4, -0.2]), base_rate_share=0.1, score_share=1)
    np.testing.assert_array_equal(trust[0], [model.trust.b, model.trust.d, model.trust.u])
    assert trust[1][0] == 0  # a negative MCC earns no belief
    # One estimator with every bit of weight and a tiny base rate share: belief just below 1.
    extreme = trust_from_scores("brier", np.array([0.9, 0.0]), base_rate_share=1e-9, score_share=1)
    for b, d, u in extreme.tolist():
        qelt_cpp.Opinion(b, d, u)  # valid
        assert b < 1 and u > 0
