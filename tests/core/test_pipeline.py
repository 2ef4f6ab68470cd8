import numpy as np
import pytest

from conftest import f32
from ensembles import (
    bits,
    drifting_workload,
    make_classifier,
    make_model,
    predict_proba,
    twin_ensembles,
)

HALF_TRUST = (0.5, 0.3, 0.2)


def model_state(model):
    return (
        model.modified_trust.b,
        model.modified_trust.d,
        model.pcumulative_conflict,
        model.pconflict_TP,
        model.ncumulative_conflict,
        model.nconflict_TN,
    )


def twin_state(model):
    return (float(model.modified[0]), float(model.modified[1]), *model.counters)


@pytest.mark.parametrize("mode", [0, 1])
@pytest.mark.parametrize(
    ("seed", "n_models", "n_samples", "outliers", "settings"),
    [
        (1, 2, 600, 0.15, {}),
        (2, 3, 600, 0.15, {"conflict_threshold": 0.05}),
        (3, 5, 600, 0.15, {"max_penalty": 0.9, "b": 0.5, "trust_restore_speed": 0.25}),
        (4, 7, 600, 0.15, {"conflict_threshold": 0.1, "trust_restore_speed": 2.0}),
        (5, 4, 4000, 0.003, {}),  # long quiet stretches broken by rare conflicts
    ],
)
def test_matches_the_reference_model_bit_for_bit(mode, seed, n_models, n_samples, outliers, settings):
    predictions, labels = drifting_workload(seed, n_models, n_samples, outlier_share=outliers)
    rng = np.random.default_rng(seed)
    trusts = [(b, 0.95 - b, 0.05) for b in rng.uniform(0.3, 0.9, n_models)]
    trusts[0] = (0.8, 0.2, 0.0)  # dogmatic trust takes the 0.05 shift
    bonuses = [tuple(rng.uniform(0, 0.3, 2)) for _ in range(n_models)]
    classifier, models, twin = twin_ensembles(
        predictions, trusts, bonuses, labels, base_rate_choice=mode, **settings
    )
    for call in range(3):  # state carries from call to call
        expected = twin.predict_proba(n_samples)
        assert np.array_equal(bits(predict_proba(classifier, n_samples)), bits(expected)), call
        assert [model_state(m) for m in models] == [twin_state(m) for m in twin.models]
    # (Two models never stand out from their own mean.)
    assert any(m.pcumulative_conflict + m.ncumulative_conflict for m in models) or n_models == 2

    labels_out = np.full(n_samples, 9, dtype=np.uint8)
    classifier.predict(labels_out)
    expected = twin.predict_proba(n_samples)
    assert np.array_equal(labels_out, (np.abs(expected) >= 0.5).astype(np.uint8))


def first_probability(trusts, predictions, **settings):
    models = [make_model(f"m{i}", [p], t) for i, (t, p) in enumerate(zip(trusts, predictions))]
    return predict_proba(make_classifier(models, conflict_threshold=10.0, **settings), 1)[0]


@pytest.mark.parametrize(
    ("trust_beliefs", "weights"),
    [
        ([0.8], [0.8, 0.19999999]),
        ([0.5, 0.5], [0.25, 0.25, 0.5]),
        ([0.5, 0.5, 0.5], [0.16666667, 0.16666667, 0.16666667, 0.5]),
        ([0.8, 0.6], [0.53333336, 0.2, 0.26666665]),
        ([1.0, 1.0], [0.5, 0.5, 0.0]),  # no product of distrust is left
        ([1.0, 0.5, 1.0], [0.5, 0.0, 0.5, 0.0]),
        ([0.9999] * 64, [float(f32(float(f32(0.9999)) / 64))] * 64 + [None]),  # products underflow
    ],
)
def test_prior_weights(trust_beliefs, weights):
    """With last_probability 0 and a one-hot prediction, the first probability is that model's weight."""
    trusts = [(t, 1 - t, 0.0) for t in trust_beliefs]
    n = len(trusts)
    for k in {0, n - 1}:
        one_hot = [1.0 if i == k else 0.0 for i in range(n)]
        assert first_probability(trusts, one_hot) == f32(weights[k])
    if weights[-1] is not None:
        # With every prediction 0 the probability is last_probability x the base-rate weight.
        models = [make_model(f"m{i}", [0.0, 0.0], t) for i, t in enumerate(trusts)]
        classifier = make_classifier(models, conflict_threshold=10.0, enable_debugging=True)
        predict_proba(classifier, 2)
        assert classifier.slm_uncertainty[-1] == [f32(weights[-1])] * 2


def test_worked_example_of_weighted_fusion():
    # The first sample leaves last_probability at exactly 0.4.
    models = [make_model("A", [0.8, 0.6], HALF_TRUST), make_model("B", [0.8, 0.3], HALF_TRUST)]
    out = predict_proba(make_classifier(models), 2)
    assert out[0] == f32(0.4)
    expected = f32(0.4) * f32(0.5) + (f32(0) + f32(0.6) * f32(0.25) + f32(0.3) * f32(0.25))
    assert out[1] == expected
    assert f"{out[1]:.6g}" == "0.425"
    assert [m.pcumulative_conflict + m.ncumulative_conflict for m in models] == [0, 0]


def test_penalty_and_restoration_sequence():
    # Trust mode: the reference is the mean prediction. Conflicts 0.5, 0.2 and 0.3
    # average 1/3, so only the first model stands out (by about 0.1667).
    rows = [[0.9, 0.5, 0.5, 0.5, 0.5], [0.2, 0.5, 0.5, 0.5, 0.5], [0.1, 0.5, 0.5, 0.5, 0.5]]
    models = [make_model(f"m{i}", row, (0.8, 0.1, 0.1)) for i, row in enumerate(rows)]
    classifier = make_classifier(models, base_rate_choice=1, enable_debugging=True)
    predict_proba(classifier, 5)
    half = f32(0.5)
    assert classifier.slm_penalties[0] == [0.25, (half * half) / (half + f32(1)), 0.0, 0.0, 0.0]
    assert classifier.slm_penalties[1:] == [[0.0] * 5] * 2
    assert [m.pcumulative_conflict for m in models] == [1, 0, 0]
    assert models[0].modified_trust.b == f32(0.8)


def test_threshold_is_strict():
    predictions = [0.9, 0.2, 0.1]
    p = [f32(x) for x in predictions]
    mean = (f32(0) + p[0] + p[1] + p[2]) / f32(3)
    conflicts = [abs(x - mean) for x in p]
    distance = conflicts[0] - (f32(0) + conflicts[0] + conflicts[1] + conflicts[2]) / f32(3)
    for threshold, conflicts_expected in [(distance, 0), (np.nextafter(distance, f32(0)), 1)]:
        models = [make_model(f"m{i}", [x]) for i, x in enumerate(predictions)]
        classifier = make_classifier(models, base_rate_choice=1, conflict_threshold=float(threshold))
        predict_proba(classifier, 1)
        assert models[0].pcumulative_conflict == conflicts_expected


@pytest.mark.parametrize(
    ("prediction", "side", "bonus"), [(0.5, "p", 0.2), (0.49999997, "n", 0.1), (1.0, "p", 0.2)]
)
def test_conflict_side_and_bonus_follow_the_prediction(prediction, side, bonus):
    # Prior mode, first sample: the reference is 0, so the first model stands out.
    models = [make_model("x", [prediction], bonuses=(0.1, 0.2)), make_model("y", [0.0]), make_model("z", [0.0])]
    classifier = make_classifier(models, enable_debugging=True)
    predict_proba(classifier, 1)
    assert (models[0].pcumulative_conflict, models[0].ncumulative_conflict) == (
        (1, 0) if side == "p" else (0, 1)
    )
    assert classifier.slm_penalties[0] == [f32(0.25) - f32(bonus)]


def test_bonus_above_the_penalty_raises_trust():
    models = [make_model("x", [1.0], (0.6, 0.3, 0.1), bonuses=(0, 0.4)), make_model("y", [0.0]), make_model("z", [0.0])]
    predict_proba(make_classifier(models), 1)
    offset = f32(0.25) - f32(0.4)
    assert models[0].modified_trust.b == f32(0.6) - offset


@pytest.mark.parametrize("compare", [False, True])
def test_conflict_counters(compare):
    # Model x contradicts the others on every sample: class 1 on samples 0-2, class 0 on 3-5.
    x = [1.0, 1.0, 1.0, 0.0, 0.0, 0.0]
    y = [0.0, 0.0, 0.0, 1.0, 1.0, 1.0]
    models = [make_model("x", x), make_model("y", y), make_model("z", y)]
    classifier = make_classifier(models, base_rate_choice=1)
    labels = np.array([1, 1, 0, 0, 1, 0], dtype=bool)
    classifier.true_labels = labels
    classifier.compare_to_true_labels = compare
    predict_proba(classifier, 6)
    counters = (
        models[0].pcumulative_conflict,
        models[0].pconflict_TP,
        models[0].ncumulative_conflict,
        models[0].nconflict_TN,
    )
    assert counters == ((3, 2, 3, 2) if compare else (3, 0, 3, 0))
    predict_proba(classifier, 2)  # counters restart with every call
    assert models[0].pcumulative_conflict == 2


def test_restore_speed_above_the_count_ends_the_penalty_at_once():
    rows = [[1.0, 0.5], [0.0, 0.5], [0.0, 0.5]]
    models = [make_model(f"m{i}", row) for i, row in enumerate(rows)]
    classifier = make_classifier(models, base_rate_choice=1, trust_restore_speed=5.0, enable_debugging=True)
    predict_proba(classifier, 2)
    assert classifier.slm_penalties[0] == [0.25, 0.0]


def test_repeated_conflict_counts_up_without_a_new_entry():
    rows = [[1.0, 1.0], [0.0, 0.0], [0.0, 0.0]]
    models = [make_model(f"m{i}", row) for i, row in enumerate(rows)]
    classifier = make_classifier(models, base_rate_choice=1, enable_debugging=True)
    predict_proba(classifier, 2)
    two = f32(2)
    assert classifier.slm_penalties[0] == [0.25, (two * f32(0.5)) / (two + f32(1))]


def test_most_trusted_model_sets_the_base_rate_and_ties_go_first():
    models = [make_model("a", [0.3], (0.6, 0.3, 0.1)), make_model("b", [0.7], (0.6, 0.3, 0.1))]
    classifier = make_classifier(models, base_rate_choice=1, conflict_threshold=10.0)
    out = predict_proba(classifier, 1)
    w = f32(0.6) * f32(0.4) / (f32(0.4) + f32(0.4))
    uncertainty = f32(1) - (f32(0) + w + w)
    assert out[0] == f32(0.3) * uncertainty + (f32(0) + f32(0.3) * w + f32(0.7) * w)


def test_second_call_continues_from_the_first():
    models = [make_model("a", [0.9, 0.9]), make_model("b", [0.8, 0.8])]
    classifier = make_classifier(models)
    first = predict_proba(classifier, 2)
    second = predict_proba(classifier, 2)
    assert second[0] == first[1] * f32(0.5) + (f32(0) + f32(0.9) * f32(0.25) + f32(0.8) * f32(0.25))
    assert first[0] != second[0]


def test_a_model_still_in_penalty_keeps_averaging_fusion_in_the_next_call():
    # Sample 0 penalises x; a second call that starts where no model conflicts
    # must still fuse by averaging while x is in penalty.
    rows = [[1.0, 0.5, 0.5], [0.0, 0.5, 0.5], [0.0, 0.5, 0.5]]
    predictions = np.array(rows, dtype=np.float32)
    classifier, models, twin = twin_ensembles(
        predictions, [(0.7, 0.2, 0.1)] * 3, [(0, 0)] * 3, base_rate_choice=1, trust_restore_speed=0.25
    )
    for n in (1, 3):
        assert np.array_equal(bits(predict_proba(classifier, n)), bits(twin.predict_proba(n)))
    one_sample = predict_proba(make_classifier([make_model(f"n{i}", r[1:2], (0.7, 0.2, 0.1)) for i, r in enumerate(rows)], base_rate_choice=1), 1)
    assert predict_proba(classifier, 1)[0] != one_sample[0]


@pytest.mark.parametrize("mode", [0, 1])
def test_many_trusted_models_never_give_nan(mode):
    # Averaging fusion over 64 well-trusted models multiplies 63 small
    # uncertainties: the products underflow, yet the probabilities stay finite.
    predictions, _ = drifting_workload(9, 64, 300, outlier_share=0.3)
    models = [make_model(f"m{i}", p) for i, p in enumerate(predictions)]
    for model in models:
        model.trust_from_mcc(0.9)
    classifier = make_classifier(models, base_rate_choice=mode)
    out = predict_proba(classifier, 300)
    assert sum(m.pcumulative_conflict + m.ncumulative_conflict for m in models) > 0
    assert np.isfinite(out).all() and ((out >= 0) & (out <= 1)).all()


def test_averaging_fusion_error_ends_the_call_with_its_partial_state():
    # Sample 1 brings a prediction far outside [0, 1]; the fused opinion is invalid.
    rows = [[0.5, 20.0, 0.5], [0.5, 0.2, 0.5], [0.5, 0.1, 0.5]]
    models = [make_model(f"m{i}", row, (0.8, 0.1, 0.1)) for i, row in enumerate(rows)]
    classifier = make_classifier(models, base_rate_choice=1, enable_debugging=True)
    out = np.full(3, -7.0, dtype=np.float32)
    with pytest.raises(ValueError, match=r"^b, d, u, a must be in range \[0;1\] and b\+d\+u=1$"):
        classifier.predict_proba(out)
    assert out[0] == f32(0.5) and out[1:].tolist() == [-7.0, -7.0]
    assert models[0].pcumulative_conflict == 1  # the failing sample's changes stay
    assert [len(row) for row in classifier.slm_dist_to_avg] == [2, 2, 2]
    assert [len(row) for row in classifier.slm_uncertainty] == [2, 2, 2, 1]
    assert [len(row) for row in classifier.slm_weights] == [1, 1, 1]


@pytest.mark.parametrize(
    ("probability", "label"),
    [(0.5, 1), (0.49999997, 0), (1.0, 1), (0.0, 0), (float("nan"), 1), (float("inf"), 1), (-0.5, 1), (-0.4, 0)],
)
def test_labels(probability, label):
    # One model with trust belief 1 passes its prediction straight through.
    model = make_model("m", [probability], (1.0, 0.0, 0.0))
    out = np.full(1, 7, dtype=np.uint8)
    make_classifier([model], conflict_threshold=10.0).predict(out)
    assert out[0] == label
    assert predict_proba(make_classifier([make_model("n", [probability], (1.0, 0.0, 0.0))], conflict_threshold=10.0), 1)[0] == pytest.approx(probability, nan_ok=True)


def test_with_no_most_trusted_model_the_base_rate_stays_that_of_the_latest_sample():
    # One model never conflicts, so every sample of the first call is quiet.
    model = make_model("m", [0.2, 0.3, 0.9], (0.8, 0.1, 0.1))
    classifier = make_classifier([model], base_rate_choice=1)
    predict_proba(classifier, 3)
    model.modified_trust.b = float("nan")  # now no model is most trusted
    model.prediction_cache = np.array([0.4], dtype=np.float32)
    weight = f32(0.8)
    expected = f32(0.9) * (f32(1) - (f32(0) + weight)) + (f32(0) + f32(0.4) * weight)
    assert predict_proba(classifier, 1)[0] == expected


@pytest.mark.parametrize("mode", [0, 1])
def test_a_model_registered_twice_takes_every_step_twice(mode):
    # Renamed after its registration, a model can be registered again: both
    # entries are the same record, updated twice per sample.
    predictions, _ = drifting_workload(21, 3, 300, outlier_share=0.3)
    classifier, models, twin = twin_ensembles(predictions, [(0.7, 0.2, 0.1)] * 3, [(0.05, 0.1)] * 3, base_rate_choice=mode)
    models[0].name = "again"
    classifier.add_model(models[0])
    twin.models.append(twin.models[0])
    assert np.array_equal(bits(predict_proba(classifier, 300)), bits(twin.predict_proba(300)))
    assert [model_state(m) for m in models] == [twin_state(m) for m in twin.models[:3]]
    assert sum(m.pcumulative_conflict + m.ncumulative_conflict for m in models) > 0
