"""A prediction call refuses what it cannot run on, before it changes anything."""

import numpy as np
import pytest

from ensembles import make_classifier, make_model
from qelt_cpp import BSL_SM_cpp


def unknown_mode(classifier, models, n):
    classifier.base_rate_choice = 2


def no_models(classifier, models, n):
    classifier.clear_all_models()


def model_without_cache(classifier, models, n):
    model = BSL_SM_cpp()
    model.name = "bare"
    classifier.add_model(model)


def short_cache(classifier, models, n):
    models[1].prediction_cache = np.zeros(n - 1, dtype=np.float32)


def missing_labels(classifier, models, n):
    classifier.compare_to_true_labels = True


def short_labels(classifier, models, n):
    classifier.compare_to_true_labels = True
    classifier.true_labels = np.zeros(n - 1, dtype=bool)


def missing_ids(classifier, models, n):
    classifier.multi_flow = True


def short_ids(classifier, models, n):
    classifier.multi_flow = True
    classifier.id_list = np.zeros(n - 1, dtype=np.int64)


CASES = [
    (unknown_mode, RuntimeError, 'Unrecognized operation mode "2"'),
    (no_models, RuntimeError, "No model is registered!"),
    (model_without_cache, ValueError, 'The prediction_cache of model "bare" is not set'),
    (missing_labels, ValueError, "true_labels is not set"),
    (missing_ids, ValueError, "id_list is not set"),
]
SHORT_CASES = [
    (short_cache, ValueError, 'The prediction_cache of model "y" holds 2 elements, fewer than the 3 samples to predict'),
    (short_labels, ValueError, "true_labels holds 2 elements, fewer than the 3 samples to predict"),
    (short_ids, ValueError, "id_list holds 2 elements, fewer than the 3 samples to predict"),
]


def snapshot(classifier, models):
    return (
        classifier.slm_weights,
        classifier.slm_penalties,
        [(m.pcumulative_conflict, m.ncumulative_conflict, m.modified_trust.b) for m in models],
    )


@pytest.mark.parametrize(
    ("n_samples", "breakage", "error", "message"),
    [(n, *case) for case in CASES for n in (0, 3)] + [(3, *case) for case in SHORT_CASES],
)
def test_refused_calls_change_nothing(n_samples, breakage, error, message):
    # An earlier traced call left matrices, counters and a model in penalty.
    models = [make_model("x", [1.0] * 4), make_model("y", [0.0] * 4), make_model("z", [0.0] * 4)]
    classifier = make_classifier(models, base_rate_choice=1, enable_debugging=True)
    classifier.predict_proba(np.zeros(4, dtype=np.float32))
    breakage(classifier, models, n_samples)
    before = snapshot(classifier, models)
    assert before[0] and before[2][0][0] == 4  # a reset would show
    out = np.full(n_samples, -7.0, dtype=np.float32)
    labels = np.full(n_samples, 7, dtype=np.uint8)
    for call, array in ((classifier.predict_proba, out), (classifier.predict, labels)):
        with pytest.raises(error) as raised:
            call(array)
        assert str(raised.value) == message
    assert snapshot(classifier, models) == before
    assert (out == -7.0).all() and (labels == 7).all()
