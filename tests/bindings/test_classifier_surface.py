import re

import numpy as np
import pytest

import qelt_cpp
from conftest import rendered_signature
from ensembles import make_classifier, make_model, predict_proba
from qelt_cpp import BSL_SM_cpp, QELT_cpp

ARRAY = "numpy.ndarray[dtype={}, shape=(*), order='C']"


def read_only(array):
    array.flags.writeable = False
    return array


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
        assert rendered_signature(function) == signature


def test_default_constructor_names_the_defaults_of_the_other():
    # Both come from the engine's one list of settings: the text must name each default as the
    # signature renders it, in its order.
    overloads = QELT_cpp.__init__.__doc__.split("\n\n")
    documented = next(text for text in overloads if text.startswith("A classifier with the default settings: "))
    parameters = rendered_signature(QELT_cpp.__init__).splitlines()[1]
    defaults = re.findall(r"(\w+): \w+ = ([^,)]+)", parameters)
    assert len(defaults) == 5
    named = [f"{name} {value}" for name, value in defaults]
    assert documented == f"A classifier with the default settings: {', '.join(named[:-1])} and {named[-1]}."


def test_module_and_member_order():
    own = [name for name in vars(qelt_cpp) if not name.startswith("_")]  # public names
    assert own == ["QELT_cpp", "BSL_SM_cpp", "average_fusion", "modify_trust", "uncertainty_product", "Opinion"]
    members = [name for name in vars(QELT_cpp) if not name.startswith("_")]  # public names
    assert members == [
        "add_model", "remove_model", "clear_all_models", "predict_proba", "predict",
        "max_penalty", "b", "id_list", "true_labels", "slmodels_dict",
        "slm_dist_to_avg", "slm_uncertainty", "slm_penalties", "slm_weights",
        "multi_flow", "compare_to_true_labels", "enable_debugging", "conflict_threshold", "base_rate_choice",
        # Extensions come after the specified members.
        "record_diagnostics", "diagnostics", "keep_flow_states", "flow_idle_limit", "flow_state_count", "flow_count",
        "clear_flow_states", "to_bytes", "from_bytes", "save", "load", "registered_models",
    ]  # fmt: skip
    members = [name for name in vars(BSL_SM_cpp) if not name.startswith("_")]  # public names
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
    with pytest.raises(TypeError):
        BSL_SM_cpp().prediction_cache = read_only(np.zeros(3, dtype=np.float32))


REQUIRED = "{}(): {} must be a writable, one-dimensional, C-contiguous {} NumPy array, "


@pytest.mark.parametrize(
    ("given", "described"),
    [
        (np.zeros(3), "numpy.ndarray of dtype float64 and shape (3,)"),
        (np.zeros(6, dtype=np.float32)[::2], "numpy.ndarray of dtype float32 and shape (3,), not C-contiguous"),
        (read_only(np.zeros(3, dtype=np.float32)), "numpy.ndarray of dtype float32 and shape (3,), read-only"),
        (np.zeros((3, 1), dtype=np.float32), "numpy.ndarray of dtype float32 and shape (3, 1)"),
        (np.zeros((2, 3), dtype=np.uint8).T, "numpy.ndarray of dtype uint8 and shape (3, 2), not C-contiguous"),
        (np.float32(0), "numpy.float32"),
        ([0.0, 0.0], "list"),
        (None, "None"),
    ],
)
@pytest.mark.parametrize(
    ("method", "parameter", "dtype"),
    [("predict_proba", "class1_predictions", "float32"), ("predict", "predicted_labels", "uint8")],
)
def test_output_arrays_are_never_converted(given, described, method, parameter, dtype):
    """Results written into a converted copy would be lost, so anything else is refused, saying why."""
    classifier = make_classifier([make_model("m", [0.9, 0.2, 0.6], (1.0, 0.0, 0.0))], conflict_threshold=10.0)
    before = np.array(given, copy=True) if given is not None else None
    for pass_by_keyword in (False, True):
        with pytest.raises(TypeError) as raised:
            if pass_by_keyword:
                getattr(classifier, method)(**{parameter: given})
            else:
                getattr(classifier, method)(given)
        message = str(raised.value)
        assert message.startswith(REQUIRED.format(method, parameter, dtype)) and message.endswith("; got " + described)
    if before is not None:
        assert np.array_equal(np.asarray(given), before)


def test_output_arrays_of_the_declared_form_are_written_in_place():
    classifier = make_classifier([make_model("m", [0.9, 0.2, 0.6], (1.0, 0.0, 0.0))], conflict_threshold=10.0)
    probabilities = np.full(3, -1.0, dtype=np.float32)
    assert classifier.predict_proba(probabilities) is None
    assert probabilities.tolist() == pytest.approx([0.9, 0.2, 0.6])
    labels = np.full(3, 5, dtype=np.uint8)
    classifier.predict(labels)
    assert labels.tolist() == [1, 0, 1]
    view = np.full(6, 5, dtype=np.uint8)[1:4]  # a contiguous slice is the caller's memory too
    classifier.predict(view)
    assert view.base.tolist() == [5, 1, 0, 1, 5, 5]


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
