import numpy as np
import pytest

import qelt_cpp
from ensembles import make_classifier, make_model, predict_proba
from qelt_cpp import BSL_SM_cpp, QELT_cpp

ARRAY = "numpy.ndarray[dtype={}, shape=(*), order='C']"


def test_rendered_signatures():
    expected = {
        QELT_cpp.__init__: (
            "__init__(self) -> None\n"
            "__init__(self, conflict_threshold: float = 0.15, max_penalty: float = 0.5, b: float = 1.0, "
            "trust_restore_speed: float = 0.5, base_rate_choice: int = 0) -> None"
        ),
        QELT_cpp.__str__: "__str__(self) -> str",
        QELT_cpp.add_model: "add_model(self, model: qelt_cpp.BSL_SM_cpp) -> None",
        QELT_cpp.remove_model: "remove_model(self, name: str) -> None",
        QELT_cpp.clear_all_models: "clear_all_models(self) -> None",
        QELT_cpp.predict_proba: f"predict_proba(self, class1_predictions: {ARRAY.format('float32')}) -> None",
        QELT_cpp.predict: f"predict(self, predicted_labels: {ARRAY.format('uint8')}) -> None",
        BSL_SM_cpp.__init__: "__init__(self) -> None",
        BSL_SM_cpp.trust_from_mcc: "trust_from_mcc(self, mcc: float, w: int = 2) -> None",
        BSL_SM_cpp.set_bonuses: "set_bonuses(self, class_0: float, class_1: float) -> None",
        BSL_SM_cpp.set_initial_trust_opinion: "set_initial_trust_opinion(self, b: float, d: float, u: float) -> None",
    }
    for function, signature in expected.items():
        assert function.__doc__ == signature


def test_module_and_member_order():
    own = [name for name in vars(qelt_cpp) if not name.startswith("__")]
    assert own == ["QELT_cpp", "BSL_SM_cpp", "average_fusion", "modify_trust", "uncertainty_product", "Opinion"]
    members = [name for name in vars(QELT_cpp) if not name.startswith("__")]
    assert members == [
        "add_model", "remove_model", "clear_all_models", "predict_proba", "predict",
        "max_penalty", "b", "id_list", "true_labels", "slmodels_dict",
        "slm_dist_to_avg", "slm_uncertainty", "slm_penalties", "slm_weights",
        "multi_flow", "compare_to_true_labels", "enable_debugging", "conflict_threshold", "base_rate_choice",
        # Extensions come after the specified members.
        "record_diagnostics", "diagnostics",
    ]  # fmt: skip
    members = [name for name in vars(BSL_SM_cpp) if not name.startswith("__")]
    assert members == [
        "trust_from_mcc", "set_bonuses", "set_initial_trust_opinion", "prediction_cache", "trust",
        "modified_trust", "pclass_bonus", "nclass_bonus", "pcumulative_conflict", "pconflict_TP",
        "ncumulative_conflict", "nconflict_TN", "name",
    ]  # fmt: skip


def test_construction_and_defaults():
    for classifier in (QELT_cpp(), QELT_cpp(0.15, 0.5, 1.0, 0.5, 0), QELT_cpp(max_penalty=0.5)):
        assert classifier.conflict_threshold == 0.15000000596046448
        assert (classifier.max_penalty, classifier.b, classifier.base_rate_choice) == (0.5, 1.0, 0)
        assert (classifier.enable_debugging, classifier.compare_to_true_labels, classifier.multi_flow) == (
            False, False, False,
        )  # fmt: skip
        assert (classifier.id_list, classifier.true_labels) == (None, None)
        assert classifier.slm_weights == [] and classifier.slmodels_dict == {}
    with pytest.raises(TypeError):
        QELT_cpp(base_rate_choice=1.0)
    with pytest.raises(TypeError):
        QELT_cpp(0.1, 0.2, 0.3, 0.4, 0, 5)


def test_trust_restore_speed_is_not_a_property():
    classifier = QELT_cpp(trust_restore_speed=0.25)
    with pytest.raises(AttributeError):
        classifier.trust_restore_speed
    with pytest.raises(AttributeError):
        classifier.trust_restore_speed = 1.0
    assert "trust_restore_speed=0.25" in str(classifier)


@pytest.mark.parametrize(
    ("name", "good", "bad"),
    [
        ("enable_debugging", True, 1),
        ("compare_to_true_labels", True, np.bool_(True)),
        ("multi_flow", False, None),
        ("base_rate_choice", 7, 1.0),
        ("base_rate_choice", -(2**31), 2**31),
        ("conflict_threshold", 0.1, "0.1"),
        ("max_penalty", 2, None),
    ],
)
def test_property_conversions(name, good, bad):
    classifier = QELT_cpp()
    setattr(classifier, name, good)
    assert getattr(classifier, name) == pytest.approx(good)
    with pytest.raises(TypeError):
        setattr(classifier, name, bad)
    assert getattr(classifier, name) == pytest.approx(good)
    with pytest.raises(AttributeError):
        delattr(classifier, name)


def test_no_instance_attributes():
    with pytest.raises(AttributeError):
        QELT_cpp().unknown = 1
    with pytest.raises(AttributeError):
        BSL_SM_cpp().unknown = 1


@pytest.mark.parametrize(("name", "dtype"), [("id_list", np.int64), ("true_labels", np.bool_)])
def test_array_properties(name, dtype):
    classifier = QELT_cpp()
    exact = np.zeros(4, dtype=dtype)
    setattr(classifier, name, exact)
    assert getattr(classifier, name) is exact
    other = np.zeros(4, dtype=np.int32)
    setattr(classifier, name, other)  # converted: later changes to `other` are not seen
    stored = getattr(classifier, name)
    assert stored is not other and stored.dtype == dtype
    for refused in ([0, 1], None, np.zeros((2, 2), dtype=dtype)):
        with pytest.raises(TypeError):
            setattr(classifier, name, refused)
    assert getattr(classifier, name) is stored


def test_read_only_arrays_are_refused():
    array = np.zeros(3, dtype=np.float32)
    array.flags.writeable = False
    with pytest.raises(TypeError):
        QELT_cpp().predict_proba(array)
    with pytest.raises(TypeError):
        BSL_SM_cpp().prediction_cache = array


def test_output_arrays():
    classifier = make_classifier([make_model("m", [0.9, 0.2, 0.6], (1.0, 0.0, 0.0))], conflict_threshold=10.0)
    out64 = np.zeros(3)
    classifier.predict_proba(out64)  # writes into a converted copy
    assert out64.tolist() == [0.0, 0.0, 0.0]
    strided = np.zeros(6, dtype=np.float32)[::2]
    classifier.predict_proba(strided)
    assert strided.tolist() == [0.0, 0.0, 0.0]
    labels = np.full(3, 5, dtype=np.uint8)
    classifier.predict(labels)
    assert labels.tolist() == [1, 0, 1]
    for refused in ([0.0, 0.0], np.zeros((3, 1), dtype=np.float32), None, "abc"):
        with pytest.raises(TypeError):
            classifier.predict_proba(refused)


def test_matrices_read_as_new_lists_and_take_sequences():
    classifier = QELT_cpp()
    classifier.slm_weights = ((0.1, 2), [3.5])
    rows = classifier.slm_weights
    assert rows == [[0.10000000149011612, 2.0], [3.5]]
    rows.append([1.0])
    rows[0].append(9.0)
    assert classifier.slm_weights == [[0.10000000149011612, 2.0], [3.5]]
    with pytest.raises(TypeError):
        classifier.slm_penalties = [["x"]]
    with pytest.raises(TypeError):
        classifier.slm_penalties = [1.0, 2.0]


def test_untraced_calls_empty_the_matrices():
    classifier = make_classifier([make_model("m", [0.5])])
    classifier.slm_weights = [[1.0]]
    predict_proba(classifier, 1)
    assert classifier.slm_weights == []
