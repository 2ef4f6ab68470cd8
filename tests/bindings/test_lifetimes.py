"""Lifetimes of models and classifiers: a registered model lives while a classifier refers to it,
and no longer; models outlive their classifiers, and views keep their model alive."""

import gc
import weakref

import numpy as np
import pytest

from oracle import reference_pipeline as ref
from ensembles import Model, bits, make_classifier, make_model, model_fields, predict_proba, twin_ensembles
from qelt_cpp import BSL_SM_cpp, QELT_cpp


def watched_model(name, predictions):
    model = Model()
    model.name = name
    model.set_initial_trust_opinion(0.6, 0.3, 0.1)
    model.prediction_cache = np.asarray(predictions, dtype=np.float32)
    return model, weakref.ref(model)


@pytest.mark.parametrize("how", ["add_model", "slmodels_dict"])
def test_dropped_models_stay_alive_until_unregistered(how):
    classifier = QELT_cpp(conflict_threshold=10.0)
    first, first_ref = watched_model("a", [0.2, 0.4])
    second, second_ref = watched_model("b", [0.6, 0.8])
    if how == "add_model":
        classifier.add_model(first)
        classifier.add_model(second)
    else:
        classifier.add_model(BSL_SM_cpp())  # the list entry that runs predictions
        classifier.slmodels_dict = {"a": first, "b": second}
    del first, second
    gc.collect()
    assert first_ref() is not None and second_ref() is not None
    assert classifier.slmodels_dict["b"] is second_ref()
    if how == "add_model":
        expected = predict_proba(make_classifier([make_model("a", [0.2, 0.4], (0.6, 0.3, 0.1)),
                                                  make_model("b", [0.6, 0.8], (0.6, 0.3, 0.1))],
                                                 conflict_threshold=10.0), 2)  # fmt: skip
        assert np.array_equal(predict_proba(classifier, 2), expected)
    classifier.remove_model("a")
    gc.collect()
    assert first_ref() is None and second_ref() is not None
    del classifier
    gc.collect()
    assert second_ref() is None


def test_models_outlive_their_classifier():
    predictions = np.array([[0.9, 0.1], [0.2, 0.3]], dtype=np.float32)
    first, models, twin = twin_ensembles(predictions, [(0.5, 0.3, 0.2)] * 2, [(0.0, 0.0)] * 2, conflict_threshold=0.01)
    shared = make_classifier(models, conflict_threshold=0.01)  # the same models in a second classifier
    assert np.array_equal(bits(predict_proba(first, 2)), bits(twin.predict_proba(2)))
    state = [model_fields(m) for m in models]
    assert any(m.pcumulative_conflict + m.ncumulative_conflict for m in models)
    trust_view = models[0].modified_trust
    del first
    gc.collect()
    assert [model_fields(m) for m in models] == state  # destroying a classifier leaves its models be
    # The second classifier continues from the penalty state the first one left.
    second_twin = ref.Ensemble(twin.models, threshold=ref.f32(0.01))
    assert np.array_equal(bits(predict_proba(shared, 2)), bits(second_twin.predict_proba(2)))
    expected_view = float(twin.models[0].modified[0])
    del shared, models
    gc.collect()
    assert trust_view.b == expected_view  # the view keeps its model alive
