"""Exponential weights learnt from labels: the weights they give, the rate and share fit chooses,
and penalties that still meet a fault before its labels come."""

import math
import pickle

import numpy as np
import pytest
from ensembles import bits
from learn_models import TableClassifier, index_features

from qelt_learn import QELTVotingClassifier
from qelt_learn._label_weights import chosen_rate_and_share

N = 400
FIT = 100


@pytest.fixture(scope="module")
def stream():
    """Five estimators' predictions of 400 samples and the truth: the first is good, the others
    worse and worse."""
    rng = np.random.default_rng(3)
    truth = rng.random(N) < 0.4
    noise = np.array([0.15, 0.3, 0.4, 0.5, 0.6])[:, None]
    rows = np.clip(truth + rng.normal(0, 1, (5, N)) * noise, 0.01, 0.99)
    return rows.astype(np.float32), truth.astype(np.int64)


def prefit(rows, **params):
    estimators = [(f"m{i}", TableClassifier(row).fit(None, None)) for i, row in enumerate(rows)]
    return QELTVotingClassifier(estimators, prefit=True, **params)


def log_losses(rows, truth):
    p = np.clip(rows.astype(np.float64), 1e-6, 1 - 1e-6)
    return -np.where(truth.astype(bool), np.log(p), np.log1p(-p))


def fused_weights(ensemble):
    """The weights the stream fuses by while no estimator is penalised, in "trust" mode: each
    estimator's own, the base rate's added to the most trusted one's, whose prediction it is."""
    trust = ensemble.partial_fuse_proba(np.full((5, 1), 0.5), return_diagnostics=True)[1].trust
    belief = trust[:, 0].astype(np.float64)
    total = (1 / (1 - belief)).sum()
    weights = belief / (1 - belief) / total
    weights[np.argmax(belief)] += len(belief) / total
    return weights


def effective(diagnostics, model):
    """An estimator's weight in each sample of a call, the base rate's included when it is its."""
    n = len(diagnostics.names)
    return diagnostics.weights[model] + diagnostics.weights[n] * (diagnostics.base_rate_model == model)


@pytest.mark.parametrize(("half_life", "rate", "share"), [(None, 0.05, 0.01), (50.0, 0.3, 0.0), (200.0, 1.0, 0.2)])
def test_the_stream_fuses_by_exponential_weights_of_the_discounted_log_losses(stream, half_life, rate, share):
    rows, truth = stream
    ensemble = prefit(rows, label_half_life=half_life, label_rate=rate, label_share=share)
    ensemble.fit(index_features(FIT), truth[:FIT])
    ensemble.learn_fused_labels(rows[:, FIT:300], truth[FIT:300])

    # By hand: the scoring data counts as FIT labels at each one's mean loss there, faded as if
    # learnt one after the other, then each label learnt fades those before it.
    fade = 1.0 if half_life is None else 0.5 ** (1 / np.float32(half_life).item())
    fitted = log_losses(rows[:, :FIT], truth[:FIT]).mean(axis=1)
    losses = fitted * (FIT if half_life is None else (1 - fade**FIT) / (1 - fade))
    for column in log_losses(rows[:, FIT:300], truth[FIT:300]).T:
        losses = losses * fade + column
    share, rate = np.float32(share).item(), np.float32(rate).item()
    raw = np.exp(-rate * (losses - losses.min()))
    expected = 0.9 * ((1 - share) * raw / raw.sum() + share / 5)
    expected[np.argmax(expected)] += 0.1
    np.testing.assert_allclose(fused_weights(ensemble), expected, rtol=2e-5, atol=1e-9)


def test_labels_one_at_a_time_or_in_a_batch_leave_the_same_stream(stream):
    rows, truth = stream
    by_event, by_key, by_batch = (prefit(rows).fit(index_features(FIT), truth[:FIT]) for _ in range(3))
    for t in range(FIT, 200):
        by_event.learn_fused_labels(rows[:, t], truth[t])
        by_key.partial_fuse_one(rows[:, t], key=t)
        by_key.learn_label(t, truth[t])
    by_batch.learn_fused_labels(rows[:, FIT:200], truth[FIT:200])
    by_event.partial_fuse_proba(rows[:, FIT:200])
    by_batch.partial_fuse_proba(rows[:, FIT:200])
    rest = rows[:, 200:]
    expected = bits(by_batch.partial_fuse_proba(rest)[:, 1])
    for ensemble in (by_event, by_key):
        assert ensemble.stream_._learned.losses == by_batch.stream_._learned.losses
        np.testing.assert_array_equal(bits(ensemble.partial_fuse_proba(rest)[:, 1]), expected)


def test_weights_concentrate_on_the_best_estimator_and_keep_a_floor(stream):
    rows, truth = stream
    ensemble = prefit(rows, label_share=0.05).fit(index_features(FIT), truth[:FIT])
    ensemble.learn_fused_labels(rows[:, FIT:], truth[FIT:])
    weights = fused_weights(ensemble)
    assert weights[0] > 0.8 and np.all(weights[1:] >= 0.9 * 0.05 / 5 * (1 - 1e-5))


@pytest.mark.parametrize("n_estimators", [3, 5])
def test_fit_chooses_rate_and_share_by_replaying_the_scoring_data(n_estimators):
    rng = np.random.default_rng(8)
    truth = rng.random(2000) < 0.5
    # One plainly best estimator: the replay leans on it, fast.
    noise = np.array([0.1] + [0.8] * (n_estimators - 1))[:, None]
    rows = np.clip(truth + rng.normal(0, 1, (n_estimators, 2000)) * noise, 0.01, 0.99).astype(np.float32)
    rate, share = chosen_rate_and_share(rows, truth, None, 1000.0, 0.1)
    assert rate >= 0.2 and share <= 0.01
    # Alike estimators, each right by chance: nothing to lean on.
    alike = rng.random((n_estimators, 2000)).astype(np.float32)
    assert chosen_rate_and_share(alike, truth, None, 1000.0, 0.1)[0] <= 0.01
    # Sample weights weigh the replay's losses: a weight of 0 is a sample left out (without
    # fading, which every sample brings).
    weights = (np.arange(2000) % 3 != 0).astype(np.float64)
    kept = weights > 0
    assert chosen_rate_and_share(rows, truth, weights, None, 0.1) == chosen_rate_and_share(
        rows[:, kept], truth[kept], None, None, 0.1
    )


def test_fit_keeps_the_choice_and_parameters_override_it(stream):
    rows, truth = stream
    ensemble = prefit(rows).fit(index_features(FIT), truth[:FIT])
    chosen = (ensemble.label_rate_, ensemble.label_share_)
    assert chosen == chosen_rate_and_share(rows[:, :FIT], truth[:FIT] == 1, None, 1000.0, np.float32(0.1).item())
    ensemble.set_params(label_rate=0.25)
    assert (ensemble.label_rate_, ensemble.label_share_) == (0.25, chosen[1])
    # A pickle keeps the choice.
    assert pickle.loads(pickle.dumps(ensemble)).label_share_ == chosen[1]


def test_an_ensemble_fitted_before_fit_chose_needs_a_rate_and_share(stream):
    rows, truth = stream
    ensemble = prefit(rows).fit(index_features(FIT), truth[:FIT])
    del ensemble._rate_and_share  # as an ensemble fitted before exponential weights, loaded
    ensemble = pickle.loads(pickle.dumps(ensemble))
    with pytest.raises(ValueError, match="give label_rate and label_share"):
        ensemble.learn_fused_labels(rows[:, FIT:120], truth[FIT:120])
    assert ensemble.stream_._learned is None
    ensemble.set_params(label_rate=0.1, label_share=0.01).learn_fused_labels(rows[:, FIT:120], truth[FIT:120])
    assert ensemble.stream_._learned is not None


def test_a_penalty_meets_a_fault_of_the_best_estimator_before_its_labels_come(stream):
    rows, truth = stream
    ensemble = prefit(rows).fit(index_features(FIT), truth[:FIT])
    ensemble.learn_fused_labels(rows[:, FIT:300], truth[FIT:300])
    assert fused_weights(ensemble)[0] > 0.8
    healthy = ensemble.partial_fuse_proba(rows[:, 300:320], return_diagnostics=True)[1]
    assert np.median(effective(healthy, 0)) > 0.8
    flipped = rows[:, 320:].copy()
    flipped[0] = 1 - flipped[0]  # the trusted estimator turns against the others
    proba, diagnostics = ensemble.partial_fuse_proba(flipped, return_diagnostics=True)
    # Penalised on the first sample where it strays, its weight falls at once: no label came.
    strays = np.abs(flipped[0] - flipped[1:].mean(axis=0)) > 0.6
    first = int(np.argmax(strays))
    assert strays[first] and not np.any(diagnostics.penalties[0, :first] > 0)
    assert diagnostics.penalties[0, first] > 0
    # Its weight, the base rate's included, goes to the next estimator from the next sample on
    # (a sample's base rate is the prediction of the estimator most trusted before it).
    assert effective(diagnostics, 0)[first + 1] < 0.1 < 0.8 < effective(diagnostics, 1)[first + 1]
    followed = np.abs(proba[:, 1] - flipped[0]) < np.abs(proba[:, 1] - flipped[1:].mean(axis=0))
    assert followed[first:].mean() < 0.2


def test_nan_free_weights_when_the_losses_differ_beyond_any_exponent(stream):
    rows, truth = stream
    ensemble = prefit(rows, label_rate=1000.0, label_share=0.0, label_half_life=None)
    ensemble.fit(index_features(FIT), truth[:FIT]).learn_fused_labels(rows[:, FIT:], truth[FIT:])
    weights = fused_weights(ensemble)
    assert np.all(np.isfinite(weights)) and math.isclose(weights.sum(), 1.0, rel_tol=1e-6)
