import numpy as np
import pytest

from ensembles import bits, drifting_workload, make_classifier, make_model, predict_proba

MATRICES = {
    "dist_to_avg": "slm_dist_to_avg",
    "penalties": "slm_penalties",
    "uncertainty": "slm_uncertainty",
    "weights": "slm_weights",
}
BASE_RATE_ROWS = {"base_rate": np.float32, "base_rate_model": np.int32, "base_rate_weight_model": np.int32}


def workload_classifier(mode, flows=None, **settings):
    predictions, _ = drifting_workload(11 + mode, 4, 500, outlier_share=0.2)
    models = [make_model(f"m{i}", p, bonuses=(0.05 * i, 0.1)) for i, p in enumerate(predictions)]
    classifier = make_classifier(models, base_rate_choice=mode, **settings)
    if flows is not None:
        classifier.id_list = flows
        classifier.multi_flow = True
    return classifier


def assert_traced_weights(traced, arrays, mode):
    """The record keeps each model's own weight and the base rate's (the final uncertainty) in a
    row of its own; the trace, as specified, shows the base rate's weight in "prior" mode as a last
    row, and in "trust" mode adds it to the weight of the model most trusted after the update."""
    n = arrays["weights"].shape[0] - 1
    own, base = arrays["weights"][:n], arrays["weights"][n]
    assert np.array_equal(bits(base), bits(arrays["uncertainty"][n]))
    assert (arrays["base_rate_weight_model"] == -1).all()
    shown = np.array(traced.slm_weights, dtype=np.float32)
    if mode == 0:
        assert np.array_equal(bits(shown), bits(arrays["weights"]))
        return
    assert shown.shape == own.shape
    folded = own + base  # float32, as the trace adds them
    differ = bits(shown) != bits(own)
    assert (differ.sum(axis=0) <= 1).all() and differ.any()
    assert np.array_equal(bits(shown[differ]), bits(folded[differ]))


@pytest.mark.parametrize("mode", [0, 1])
@pytest.mark.parametrize("flows", [None, np.arange(500, dtype=np.int64) % 3])
def test_recorded_arrays_equal_the_traced_matrices_and_nothing_is_printed(mode, flows, c_stdout):
    traced = workload_classifier(mode, flows, enable_debugging=True)
    traced_out = predict_proba(traced, 500)
    c_stdout()
    recorded = workload_classifier(mode, flows, record_diagnostics=True)
    recorded_out = predict_proba(recorded, 500)
    assert c_stdout() == ""
    assert np.array_equal(bits(recorded_out), bits(traced_out))
    assert recorded.slm_weights == []  # the matrices stay the trace's
    arrays = recorded.diagnostics
    assert sorted(arrays) == sorted([*MATRICES, *BASE_RATE_ROWS])
    for key, matrix in MATRICES.items():
        assert arrays[key].dtype == np.float32 and not arrays[key].flags.writeable
        if key != "weights":
            assert np.array_equal(bits(arrays[key]), bits(getattr(traced, matrix))), key
    assert_traced_weights(traced, arrays, mode)
    assert arrays["penalties"].any()  # the workload does penalise
    for key, dtype in BASE_RATE_ROWS.items():
        assert arrays[key].dtype == dtype and arrays[key].shape == (500,) and not arrays[key].flags.writeable


@pytest.mark.parametrize("mode", [0, 1])
@pytest.mark.parametrize("flows", [None, np.arange(500, dtype=np.int64) % 3])
def test_weights_and_base_rate_add_up_to_the_output(mode, flows):
    predictions = np.array(drifting_workload(11 + mode, 4, 500, outlier_share=0.2)[0], dtype=np.float32)
    classifier = workload_classifier(mode, flows, record_diagnostics=True)
    output = predict_proba(classifier, 500)
    arrays = classifier.diagnostics
    n, samples = 4, np.arange(500)
    weights = arrays["weights"].astype(np.float64)
    assert weights.shape == (n + 1, 500)
    assert np.array_equal(bits(arrays["weights"][n]), bits(arrays["uncertainty"][n]))
    assert (arrays["base_rate_weight_model"] == -1).all()
    if mode == 1:
        assert (arrays["base_rate_model"] >= 0).all()
        # The base rate is the prediction of the model most trusted before the update.
        assert np.array_equal(bits(arrays["base_rate"]), bits(predictions[arrays["base_rate_model"], samples]))
    else:
        assert (arrays["base_rate_model"] == -1).all()
    total = (weights[:n] * predictions).sum(axis=0) + weights[n] * arrays["base_rate"]
    np.testing.assert_allclose(total, output, rtol=0, atol=1e-6)


def test_arrays_outlive_later_calls_and_an_unrecorded_call_gives_none():
    classifier = workload_classifier(0, record_diagnostics=True)
    predict_proba(classifier, 500)
    first = classifier.diagnostics["weights"].copy()
    kept = classifier.diagnostics["weights"]
    predict_proba(classifier, 20)
    assert classifier.diagnostics["weights"].shape == (5, 20)
    assert np.array_equal(bits(kept), bits(first))
    classifier.record_diagnostics = False
    predict_proba(classifier, 20)
    assert classifier.diagnostics is None


def test_tracing_and_recording_together_fill_both(c_stdout):
    classifier = workload_classifier(1, enable_debugging=True, record_diagnostics=True)
    predict_proba(classifier, 50)
    assert "Iteration 49" in c_stdout()
    for key, matrix in MATRICES.items():
        if key != "weights":
            assert np.array_equal(bits(classifier.diagnostics[key]), bits(getattr(classifier, matrix)))
    assert_traced_weights(classifier, classifier.diagnostics, 1)


def test_a_call_ended_by_an_error_keeps_the_completed_samples():
    # Sample 1 brings a prediction far outside [0, 1]; its fused opinion is invalid.
    rows = [[0.5, 20.0, 0.5], [0.5, 0.2, 0.5], [0.5, 0.1, 0.5]]
    models = [make_model(f"m{i}", row, (0.8, 0.1, 0.1)) for i, row in enumerate(rows)]
    classifier = make_classifier(models, base_rate_choice=1, record_diagnostics=True)
    with pytest.raises(ValueError):
        predict_proba(classifier, 3)
    assert {key: array.shape for key, array in classifier.diagnostics.items()} == {
        "dist_to_avg": (3, 1), "penalties": (3, 1), "uncertainty": (4, 1), "weights": (4, 1),
        "base_rate": (1,), "base_rate_model": (1,), "base_rate_weight_model": (1,),
    }  # fmt: skip
