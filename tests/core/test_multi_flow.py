import numpy as np
import pytest

from conftest import f32
from ensembles import bits, drifting_workload, make_classifier, make_model, predict_proba, twin_ensembles
from test_pipeline import model_state, twin_state

INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1
N = 400


def flow_pattern(kind, rng):
    if kind == "alternating":
        return np.tile(np.array([1, 2], dtype=np.int64), N // 2)
    if kind == "blocks":
        return np.repeat(np.array([3, -3, 3, 9], dtype=np.int64), N // 4)
    if kind == "single":
        return np.full(N, 11, dtype=np.int64)
    ids = np.array([INT64_MIN, INT64_MAX, -1, 0, 2**40, *range(20)], dtype=np.int64)
    return rng.choice(ids, N)


@pytest.mark.parametrize("mode", [0, 1])
@pytest.mark.parametrize("kind", ["alternating", "blocks", "single", "random"])
def test_flows_match_the_reference_model(mode, kind):
    rng = np.random.default_rng(len(kind) + mode)
    predictions, labels = drifting_workload(7 + mode, 4, N, outlier_share=0.2)
    trusts = [(0.8, 0.1, 0.1), (0.6, 0.3, 0.1), (0.7, 0.3, 0.0), (0.5, 0.4, 0.1)]
    bonuses = [(0.05, 0.1), (0.0, 0.0), (0.2, 0.0), (0.1, 0.1)]
    flows = flow_pattern(kind, rng)
    classifier, models, twin = twin_ensembles(
        predictions, trusts, bonuses, labels, flows, base_rate_choice=mode
    )
    for call in range(2):  # the second call files its starting state under the last flow id
        assert np.array_equal(bits(predict_proba(classifier, N)), bits(twin.predict_proba(N))), call
        assert [model_state(m) for m in models] == [twin_state(m) for m in twin.models]
    assert sum(m.pcumulative_conflict + m.ncumulative_conflict for m in models) > 0


def two_models(n_samples, predictions=(0.6, 0.3)):
    return [make_model(name, [p] * n_samples) for name, p in zip("AB", predictions)]


def weighted(last_probability, predictions=(0.6, 0.3)):
    """Probability of two half-trusted models (weights 0.25, 0.25, 0.5) without penalties."""
    belief = f32(0) + f32(predictions[0]) * f32(0.25) + f32(predictions[1]) * f32(0.25)
    return f32(last_probability) * f32(0.5) + belief


def test_a_new_flow_starts_from_the_reset_prior():
    classifier = make_classifier(two_models(3), conflict_threshold=10.0, multi_flow=True)
    classifier.id_list = np.array([7, 8, 7], dtype=np.int64)
    out = predict_proba(classifier, 3)
    assert out[0] == out[1] == weighted(0.49)
    assert out[2] == weighted(out[0])  # flow 7 resumes its own last probability


def test_the_first_flow_after_construction_continues_the_classifier_state():
    # previous_flow_id starts at the smallest int64: that flow inherits last_probability 0.
    classifier = make_classifier(two_models(2), conflict_threshold=10.0, multi_flow=True)
    classifier.id_list = np.array([INT64_MIN, 0], dtype=np.int64)
    assert predict_proba(classifier, 2).tolist() == [weighted(0.0), weighted(0.49)]


def test_state_filed_at_the_start_of_a_run_survives_a_registry_change():
    models = two_models(2)
    classifier = make_classifier(models, conflict_threshold=10.0, multi_flow=True)
    classifier.id_list = np.array([5, 5], dtype=np.int64)
    first = predict_proba(classifier, 2)
    classifier.remove_model("B")
    classifier.add_model(models[1])
    classifier.id_list = np.array([5, 6], dtype=np.int64)
    second = predict_proba(classifier, 2)
    assert second.tolist() == [weighted(first[1]), weighted(0.49)]


def test_single_flow_runs_leave_the_flow_memory_alone():
    classifier = make_classifier(two_models(2), conflict_threshold=10.0, multi_flow=True)
    classifier.id_list = np.array([4, 4], dtype=np.int64)
    predict_proba(classifier, 2)
    classifier.multi_flow = False
    plain = predict_proba(classifier, 1)
    classifier.multi_flow = True
    classifier.id_list = np.array([4, 9], dtype=np.int64)  # 4 is still the remembered flow
    assert predict_proba(classifier, 2).tolist() == [weighted(plain[0]), weighted(0.49)]


def test_a_flow_resumes_its_penalties():
    # Flow 1: model x stands out and is penalised; flow 2 starts clean; back in
    # flow 1, x is still in penalty and its modified trust is recomputed.
    x = [1.0, 0.5, 0.5]
    others = [0.0, 0.5, 0.5]
    models = [make_model("x", x, (0.8, 0.1, 0.1)), make_model("y", others), make_model("z", others)]
    classifier = make_classifier(models, base_rate_choice=1, multi_flow=True, enable_debugging=True)
    classifier.id_list = np.array([1, 2, 1], dtype=np.int64)
    predict_proba(classifier, 3)
    half = f32(0.5)
    assert classifier.slm_penalties[0] == [0.25, 0.0, (half * half) / (half + f32(1))]
    expected_belief = f32(0.8) - (half * half) / (half + f32(1))
    assert models[0].modified_trust.b == expected_belief


def test_a_call_ended_by_an_error_files_the_live_state_under_the_last_finished_flow():
    # Flow 1 comes back at sample 2, which changes no state; sample 3, of the
    # same flow, fails averaging fusion. The last finished sample is flow 1's,
    # so the next call files the live state under flow 1 and flow 2 starts afresh.
    predictions = np.array([[0.5, 0.6, 0.5, 20.0], [0.5, 0.3, 0.5, 0.2], [0.5, 0.3, 0.5, 0.1]], dtype=np.float32)
    flows = np.array([1, 2, 1, 1], dtype=np.int64)
    classifier, models, twin = twin_ensembles(predictions, [(0.8, 0.1, 0.1)] * 3, [(0, 0)] * 3, flows=flows, base_rate_choice=1)
    for run in (lambda: predict_proba(classifier, 4), lambda: twin.predict_proba(4)):
        with pytest.raises(ValueError, match=r"^b, d, u, a must be in range"):
            run()
    classifier.id_list = twin.id_list = np.array([2, 2], dtype=np.int64)
    assert np.array_equal(bits(predict_proba(classifier, 2)), bits(twin.predict_proba(2)))
    assert [model_state(m) for m in models] == [twin_state(m) for m in twin.models]
