import numpy as np
import pytest

from conftest import f32
from ensembles import make_classifier, make_model, predict_proba

HALF_TRUST = (0.5, 0.3, 0.2)
SEPARATOR = "-" * 44 + "\n"

EXAMPLE = """\
--------------------------------------------
Iteration 1
* Initialization
Information opinions:
Model A: b = 0.6, d = 0.4, u = 0, a = 0.4
Model B: b = 0.3, d = 0.7, u = 0, a = 0.4

* Before trust update
Discounted information opinions:
Model A: b = 0.3, d = 0.2, u = 0.5, a = 0.4
Model B: b = 0.15, d = 0.35, u = 0.5, a = 0.4
Reference opinion: b = 0.4, d = 0.6, u = 0, a = 0
* Conflict statistics
Conflict:0.2 0.1 
Average conflict = 0.15
Distance to average: 0.05 -0.05 

Model A: Conflict count = 0, curr_penalty = 0, bonus = 0
Model B: Conflict count = 0, curr_penalty = 0, bonus = 0

* After trust update
Discounted information opinions:
Model A: b = 0.3, d = 0.2, u = 0.5, a = 0.4
Model B: b = 0.15, d = 0.35, u = 0.5, a = 0.4

* Effective weights:
Model A: 0.25
Model B: 0.25
Previous prediction: 0.5

* Final opinion:b = 0.225, d = 0.275, u = 0.5, a = 0.4
Base rate contribution = 0.2
Class 1 Probability = 0.425
"""


def example_classifier(**settings):
    # The first sample leaves last_probability at exactly 0.4.
    models = [make_model("A", [0.8, 0.6], HALF_TRUST), make_model("B", [0.8, 0.3], HALF_TRUST)]
    return make_classifier(models, enable_debugging=True, **settings)


def test_trace_of_the_worked_example(c_stdout):
    classifier = example_classifier()
    predict_proba(classifier, 2)
    text = c_stdout()
    assert text.count(SEPARATOR) == 2
    assert text[text.rindex(SEPARATOR) :] == EXAMPLE
    assert "Flow ID" not in text
    conflicts = [abs(f32(p) - f32(0.4)) for p in (0.6, 0.3)]
    average = (f32(0) + conflicts[0] + conflicts[1]) / f32(2)
    assert [row[1] for row in classifier.slm_dist_to_avg] == [c - average for c in conflicts]
    assert [row[1] for row in classifier.slm_penalties] == [0.0, 0.0]
    assert [row[1] for row in classifier.slm_uncertainty] == [0.5, 0.5, 0.5]
    assert [row[1] for row in classifier.slm_weights] == [0.25, 0.25, 0.5]


def test_flow_id_line_follows_the_iteration_line(c_stdout):
    classifier = example_classifier(multi_flow=True)
    classifier.id_list = np.array([-42, 2**62], dtype=np.int64)
    predict_proba(classifier, 2)
    text = c_stdout()
    assert f"{SEPARATOR}Iteration 0\nFlow ID: -42 \n* Initialization\n" in text
    assert f"{SEPARATOR}Iteration 1\nFlow ID: {2**62} \n* Initialization\n" in text


@pytest.mark.parametrize(("mode", "weight_rows"), [(0, 4), (1, 3)])
@pytest.mark.parametrize("n_samples", [0, 5])
def test_matrix_shapes(mode, weight_rows, n_samples, c_stdout):
    models = [make_model(f"m{i}", np.linspace(0, 1, 5)[::k], HALF_TRUST) for i, k in enumerate((1, 1, -1))]
    classifier = make_classifier(models, base_rate_choice=mode, enable_debugging=True)
    predict_proba(classifier, n_samples)
    shapes = [
        [len(row) for row in matrix]
        for matrix in (classifier.slm_dist_to_avg, classifier.slm_penalties, classifier.slm_uncertainty, classifier.slm_weights)
    ]
    assert shapes == [[n_samples] * 3, [n_samples] * 3, [n_samples] * 4, [n_samples] * weight_rows]
    assert ("Previous prediction" in c_stdout()) == (mode == 0 and n_samples > 0)


def test_trust_mode_adds_the_final_uncertainty_to_the_most_trusted_model(c_stdout):
    models = [
        make_model("low", [0.2], (0.4, 0.4, 0.2)),
        make_model("high", [0.3], (0.7, 0.1, 0.2)),
        make_model("mid", [0.25], (0.5, 0.3, 0.2)),
    ]
    classifier = make_classifier(models, base_rate_choice=1, enable_debugging=True)
    predict_proba(classifier, 1)
    u = [f32(1) - f32(t) * f32(p) - (f32(1) - f32(p)) * f32(t) for t, p in ((0.4, 0.2), (0.7, 0.3), (0.5, 0.25))]
    products = [u[1] * u[2], u[0] * u[2], u[0] * u[1]]
    total = f32(0) + products[0] + products[1] + products[2]
    final_u = classifier.slm_uncertainty[3][0]
    expected = [(products[j] * f32(t)) / total for j, t in enumerate((0.4, 0.7, 0.5))]
    expected[1] = expected[1] + f32(final_u)
    assert [row[0] for row in classifier.slm_weights] == expected
    assert f"Model high: {float(expected[1]):.3g}\n" in c_stdout()


def test_averaging_fusion_weights_add_up_to_one(c_stdout):
    models = [make_model("x", [1.0, 0.9]), make_model("y", [0.0, 0.8]), make_model("z", [0.0, 0.85])]
    classifier = make_classifier(models, enable_debugging=True)
    predict_proba(classifier, 2)
    assert models[0].pcumulative_conflict == 1  # sample 0 penalises x: both samples average
    for sample in range(2):
        column = [row[sample] for row in classifier.slm_weights]
        assert sum(column) == pytest.approx(1.0, abs=1e-6)


def test_conflict_line_shows_the_gross_penalty(c_stdout):
    models = [make_model("x", [1.0], bonuses=(0.0, 0.2)), make_model("y", [0.0]), make_model("z", [0.0])]
    classifier = make_classifier(models, enable_debugging=True)
    predict_proba(classifier, 1)
    assert "Model x: Conflict count = 1, curr_penalty = 0.25, bonus = 0.2\n" in c_stdout()
    assert classifier.slm_penalties[0] == [f32(0.25) - f32(0.2)]


def test_trace_stops_after_the_conflict_block_when_fusion_fails(c_stdout):
    models = [make_model(f"m{i}", [p], (0.8, 0.1, 0.1)) for i, p in enumerate((20.0, 0.2, 0.1))]
    classifier = make_classifier(models, base_rate_choice=1, enable_debugging=True)
    with pytest.raises(ValueError):
        predict_proba(classifier, 1)
    text = c_stdout()
    after = text.split("* After trust update\nDiscounted information opinions:\n")[1]
    assert [line.split(":")[0] for line in after.splitlines()] == ["Model m0", "Model m1", "Model m2"]


def test_untraced_calls_print_nothing(c_stdout):
    classifier = example_classifier()
    classifier.enable_debugging = False
    predict_proba(classifier, 2)
    assert c_stdout() == ""
    assert classifier.slm_dist_to_avg == []
