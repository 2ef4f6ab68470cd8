"""Bad input at the Python surface.

Every case either is refused with a clear exception, leaving everything as it
was, or has the documented outcome; either way nothing else is lost or changed.
"""

import ctypes
import gc
import re
import sys
import threading
import types
import weakref
from collections.abc import Mapping

import numpy as np
import pytest

import reference_pipeline as ref
from conftest import fields
from dlpack_tensors import KDL_CPU, KDL_CUDA, KDL_ROCM, Producer, Tensor, bare_capsule
from ensembles import bits, make_classifier, make_model, predict_proba, twin_ensembles
from qelt_cpp import BSL_SM_cpp, Opinion, QELT_cpp

INCOMPATIBLE = "incompatible function arguments"
HOST_MEMORY = "the array's data must be in host memory"
INVALID_OPINION = r"^b, d, u, a must be in range \[0;1\] and b\+d\+u=1$"
N = 4


# --- A classifier with state worth protecting -------------------------------------------------


def ensemble():
    """Two registered models, flow ids and labels, after a traced call that left a model in penalty."""
    models = [
        make_model("x", [0.9, 0.9, 0.9, 0.9], (0.7, 0.2, 0.1), (0.05, 0.1)),
        make_model("y", [0.1, 0.1, 0.2, 0.1], (0.6, 0.3, 0.1)),
        make_model("z", [0.2, 0.1, 0.1, 0.1], (0.6, 0.3, 0.1)),
    ]
    classifier = make_classifier(models, base_rate_choice=1, enable_debugging=True, conflict_threshold=0.1)
    classifier.id_list = np.arange(N, dtype=np.int64)
    classifier.true_labels = np.array([True, False, True, False])
    predict_proba(classifier, N)
    assert models[0].pcumulative_conflict > 0 and classifier.slm_weights  # a reset would show
    return classifier, models


def model_fields(model):
    cache = model.prediction_cache
    return (
        model.name,
        id(cache),
        None if cache is None else bits(cache).tolist(),
        fields(model.trust),
        fields(model.modified_trust),
        (model.nclass_bonus, model.pclass_bonus),
        (model.pcumulative_conflict, model.pconflict_TP, model.ncumulative_conflict, model.nconflict_TN),
    )


def snapshot(classifier, models):
    return (
        str(classifier),
        [getattr(classifier, p) for p in ("conflict_threshold", "max_penalty", "b", "base_rate_choice")],
        [getattr(classifier, p) for p in ("enable_debugging", "compare_to_true_labels", "multi_flow")],
        [(id(a), a.tolist()) for a in (classifier.id_list, classifier.true_labels)],
        {name: id(model) for name, model in classifier.slmodels_dict.items()},
        [classifier.slm_dist_to_avg, classifier.slm_uncertainty, classifier.slm_penalties, classifier.slm_weights],
        [model_fields(m) for m in models],
        [sys.getrefcount(m) for m in models],
    )


def read_only(dtype):
    array = np.zeros(N, dtype=dtype)
    array.flags.writeable = False
    return array


# --- Refused arguments ------------------------------------------------------------------------

# (what, call(classifier, models), expected exception, start of its message)
ARRAYS = {
    "a 2-D array": lambda dtype: np.zeros((N, 1), dtype=dtype),
    "a 0-D array": lambda dtype: np.array(0, dtype=dtype),
    "a NumPy scalar": lambda dtype: np.dtype(dtype).type(0),
    "a read-only array": read_only,
    "a complex array": lambda dtype: np.zeros(N, dtype=np.complex64),
    "a string array": lambda dtype: np.array(["0.5"] * N),
    "an object array": lambda dtype: np.array([0.5] * N, dtype=object),
    "a big-endian array": lambda dtype: np.zeros(N, dtype=np.dtype(dtype).newbyteorder(">")),
    "a datetime array": lambda dtype: np.zeros(N, dtype="datetime64[s]"),
    "bytes": lambda dtype: b"\0" * N,
    "a str": lambda dtype: "0000",
    "None": lambda dtype: None,
    "a tuple": lambda dtype: (0,) * N,
}
# Outputs are never converted, so these are refused there (inputs are read as converted copies).
NEEDS_CONVERSION = {
    "a float64 array": lambda dtype: np.zeros(N, dtype=np.float64),
    "an int64 array": lambda dtype: np.zeros(N, dtype=np.int64),
    "a bool array": lambda dtype: np.zeros(N, dtype=np.bool_),
    "a strided array": lambda dtype: np.zeros(2 * N, dtype=dtype)[::2],
    "a reversed array": lambda dtype: np.zeros(N, dtype=dtype)[::-1],
}
OUTPUT = "{}(): {} must be a writable, one-dimensional, C-contiguous {} NumPy array"
ARRAY_SLOTS = {
    "predict_proba": (
        "float32", lambda c, m, a: c.predict_proba(a), OUTPUT.format("predict_proba", "class1_predictions", "float32")
    ),
    "predict": ("uint8", lambda c, m, a: c.predict(a), OUTPUT.format("predict", "predicted_labels", "uint8")),
    "prediction_cache": ("float32", lambda c, m, a: setattr(m[0], "prediction_cache", a), "(): " + INCOMPATIBLE),
    "id_list": ("int64", lambda c, m, a: setattr(c, "id_list", a), "(): " + INCOMPATIBLE),
    "true_labels": ("bool", lambda c, m, a: setattr(c, "true_labels", a), "(): " + INCOMPATIBLE),
}
REFUSED_ARRAYS = [
    pytest.param(slot, kind, id=f"{slot}-{kind}")
    for slot in ARRAY_SLOTS
    for kind in [*ARRAYS, *(NEEDS_CONVERSION if slot in ("predict_proba", "predict") else ())]
    if not (kind == "a big-endian array" and ARRAY_SLOTS[slot][0] in ("uint8", "bool"))  # no byte order
]


@pytest.mark.parametrize(("slot", "kind"), REFUSED_ARRAYS)
def test_refused_arrays_change_nothing(slot, kind):
    dtype, call, prefix = ARRAY_SLOTS[slot]
    classifier, models = ensemble()
    array = {**ARRAYS, **NEEDS_CONVERSION}[kind](dtype)
    before, array_before = snapshot(classifier, models), getattr(array, "tobytes", lambda: array)()
    with pytest.raises(TypeError) as raised:
        call(classifier, models, array)
    assert str(raised.value).startswith(prefix)
    assert snapshot(classifier, models) == before
    assert getattr(array, "tobytes", lambda: array)() == array_before


def refused(what, call, prefix=""):
    return pytest.param(call, prefix + INCOMPATIBLE, id=what)


REFUSED_ARGUMENTS = [
    # None, where an object of another kind is declared
    refused("add_model None", lambda c, m: c.add_model(None), "add_model(): "),
    refused("remove_model None", lambda c, m: c.remove_model(None), "remove_model(): "),
    refused("trust_from_mcc None", lambda c, m: m[0].trust_from_mcc(None), "trust_from_mcc(): "),
    refused("set_bonuses None", lambda c, m: m[0].set_bonuses(None, 0.0), "set_bonuses(): "),
    refused("set_initial_trust None", lambda c, m: m[0].set_initial_trust_opinion(0.5, 0.5, None)),
    refused("name None", lambda c, m: setattr(m[0], "name", None)),
    refused("trust None", lambda c, m: setattr(m[0], "trust", None)),
    refused("modified_trust None", lambda c, m: setattr(m[1], "modified_trust", None)),
    refused("slm_weights None", lambda c, m: setattr(c, "slm_weights", None)),
    refused("conflict_threshold None", lambda c, m: setattr(c, "conflict_threshold", None)),
    refused("base_rate_choice None", lambda c, m: setattr(c, "base_rate_choice", None)),
    # objects of another class
    refused("add_model of a classifier", lambda c, m: c.add_model(c), "add_model(): "),
    refused("add_model of an opinion", lambda c, m: c.add_model(Opinion()), "add_model(): "),
    refused("add_model of the class", lambda c, m: c.add_model(BSL_SM_cpp), "add_model(): "),
    refused("trust from a tuple", lambda c, m: setattr(m[0], "trust", (0.5, 0.5, 0.0, 0.0))),
    refused("slm_weights from a str", lambda c, m: setattr(c, "slm_weights", "ab")),
    refused("slm_weights with bytes rows", lambda c, m: setattr(c, "slm_weights", [b"ab"])),
    # integers out of the 32-bit range, and numbers out of the double range
    refused("base_rate_choice 2**31", lambda c, m: setattr(c, "base_rate_choice", 2**31)),
    refused("base_rate_choice -2**31-1", lambda c, m: setattr(c, "base_rate_choice", -(2**31) - 1)),
    refused("trust_from_mcc w 2**63", lambda c, m: m[0].trust_from_mcc(0.5, 2**63), "trust_from_mcc(): "),
    refused("trust_from_mcc w -2**40", lambda c, m: m[0].trust_from_mcc(0.5, -(2**40)), "trust_from_mcc(): "),
    refused("max_penalty 10**400", lambda c, m: setattr(c, "max_penalty", 10**400)),
    refused("set_bonuses 10**400", lambda c, m: m[0].set_bonuses(10**400, 0.0), "set_bonuses(): "),
    # strings for numbers, even numeric ones
    refused("conflict_threshold '0.1'", lambda c, m: setattr(c, "conflict_threshold", "0.1")),
    refused("base_rate_choice '1'", lambda c, m: setattr(c, "base_rate_choice", "1")),
    refused("trust_from_mcc '0.5'", lambda c, m: m[0].trust_from_mcc("0.5"), "trust_from_mcc(): "),
    refused("trust_from_mcc w '2'", lambda c, m: m[0].trust_from_mcc(0.5, "2"), "trust_from_mcc(): "),
    refused("set_bonuses '0'", lambda c, m: m[0].set_bonuses("0", "0"), "set_bonuses(): "),
    refused("set_initial_trust '1'", lambda c, m: m[0].set_initial_trust_opinion("1", 0.0, 0.0)),
    refused("enable_debugging 'True'", lambda c, m: setattr(c, "enable_debugging", "True")),
    # names that are no str, or no valid text
    refused("remove_model bytes", lambda c, m: c.remove_model(b"x"), "remove_model(): "),
    refused("name with a lone surrogate", lambda c, m: setattr(m[0], "name", "\ud800")),
    refused("remove_model lone surrogate", lambda c, m: c.remove_model("\udfff"), "remove_model(): "),
]


@pytest.mark.parametrize(("call", "message"), REFUSED_ARGUMENTS)
def test_refused_arguments_change_nothing(call, message):
    classifier, models = ensemble()
    before = snapshot(classifier, models)
    with pytest.raises(TypeError) as raised:
        call(classifier, models)
    assert message in str(raised.value)
    assert snapshot(classifier, models) == before


@pytest.mark.parametrize("args", [("0.15",), (None,), (0.1, 0.2, 0.3, 0.4, 2**31), (0.1, 0.2, 0.3, 0.4, "0")])
def test_refused_constructor_arguments(args):
    with pytest.raises(TypeError, match=r"^__init__\(\): " + INCOMPATIBLE):
        QELT_cpp(*args)


@pytest.mark.parametrize("value", [2**31 - 1, -(2**31), -1])
def test_extreme_base_rate_choices_are_stored_and_refused_by_runs(value):
    classifier, models = ensemble()
    classifier.base_rate_choice = value
    assert classifier.base_rate_choice == value
    message = f'^Unrecognized operation mode "{value}"$'
    with pytest.raises(RuntimeError, match=message):
        str(classifier)
    counters = [model_fields(m) for m in models]
    out = np.full(N, -7.0, dtype=np.float32)
    with pytest.raises(RuntimeError, match=message):
        classifier.predict_proba(out)
    assert (out == -7.0).all() and [model_fields(m) for m in models] == counters


# --- Inputs of another layout or element type: read as converted copies -----------------------


def strided(values, dtype):
    """The values as every other element of a larger array."""
    wide = np.zeros(2 * len(values), dtype=dtype)
    wide[::2] = values
    return wide[::2]


@pytest.mark.parametrize(
    "layout",
    [
        pytest.param(lambda v, d: strided(v, d), id="strided"),
        pytest.param(lambda v, d: np.array(v[::-1], dtype=d)[::-1], id="reversed"),
        pytest.param(lambda v, d: np.asarray(v, dtype=np.float64 if d != np.bool_ else np.int8), id="other-dtype"),
    ],
)
def test_non_contiguous_and_other_dtype_inputs_are_read_as_copies_but_outputs_refused(layout):
    predictions = [[0.9, 0.2, 0.8, 0.1], [0.3, 0.2, 0.9, 0.4], [0.5, 0.5, 0.5, 0.1]]
    ids, labels = [5, 6, 5, 6], [True, False, False, True]

    def build(arrange):
        models = [make_model(f"m{i}", [0.0] * N, (0.7, 0.2, 0.1)) for i in range(3)]
        for model, row in zip(models, predictions):
            model.prediction_cache = arrange(row, np.float32)
        classifier = make_classifier(models, multi_flow=True, compare_to_true_labels=True, conflict_threshold=0.05)
        classifier.id_list = arrange(ids, np.int64)
        classifier.true_labels = arrange(labels, np.bool_)
        return classifier, models

    contiguous, contiguous_models = build(lambda v, d: np.array(v, dtype=d))
    arranged, arranged_models = build(layout)
    sources = [layout(row, np.float32) for row in predictions]
    for model, source in zip(arranged_models, sources):
        model.prediction_cache = source
        assert model.prediction_cache is not source and model.prediction_cache.flags.c_contiguous
        source[:] = 0.0  # the copy does not follow the caller's array
    assert np.array_equal(bits(predict_proba(arranged, N)), bits(predict_proba(contiguous, N)))
    assert [model_fields(m)[2:] for m in arranged_models] == [model_fields(m)[2:] for m in contiguous_models]
    assert any(m.pconflict_TP + m.nconflict_TN for m in arranged_models)  # the labels were read

    before = snapshot(arranged, arranged_models)
    for call, dtype in ((arranged.predict_proba, np.float32), (arranged.predict, np.uint8)):
        out = layout([7] * N, dtype)
        with pytest.raises(TypeError, match="C-contiguous"):
            call(out)  # results written into a converted copy would be lost: refused
        assert out.tolist() == [7] * N
    assert snapshot(arranged, arranged_models) == before


# --- NaN, infinite and out-of-range predictions and trusts ------------------------------------

NAN, INF = float("nan"), float("inf")
TRUSTED = (0.8, 0.1, 0.1)


def reference_run(twin, n):
    """The reference model's outputs, written as each sample finishes, and its error."""
    out = np.full(n, -7.0, dtype=np.float32)
    sample = twin.sample

    def recorded(i):
        out[i] = sample(i)
        return out[i]

    twin.sample = recorded
    try:
        twin.predict_proba(n)
    except ValueError as error:
        return out, error
    return out, None


@pytest.mark.parametrize("mode", [0, 1])
@pytest.mark.parametrize(
    ("predictions", "trusts", "fails"),
    [
        pytest.param([[0.5, NAN, 0.5], [0.4, 0.4, 0.4], [0.6, 0.6, 0.6]], [TRUSTED] * 3, False, id="nan-prediction"),
        pytest.param([[0.5, INF, 0.5], [0.4, 0.4, 0.4], [0.6, 0.6, 0.6]], [TRUSTED] * 3, False, id="inf-prediction"),
        pytest.param([[0.5, -INF, 0.5], [0.4, 0.4, 0.4], [0.6, 0.6, 0.6]], [TRUSTED] * 3, False, id="-inf-prediction"),
        pytest.param([[0.5, 20.0, 0.5], [0.4, 0.2, 0.4], [0.6, 0.1, 0.6]], [TRUSTED] * 3, True, id="prediction-above-1"),
        pytest.param([[0.5, -3.0, 0.5], [0.4, 0.8, 0.4], [0.6, 0.9, 0.6]], [TRUSTED] * 3, False, id="prediction-below-0"),
        pytest.param([[0.9, 0.1, 0.5], [0.4, 0.4, 0.4], [0.6, 0.6, 0.6]], [(NAN,) * 3, TRUSTED, TRUSTED], False, id="nan-trust"),
        pytest.param([[0.9, 0.1, 0.5], [0.4, 0.4, 0.4], [0.6, 0.6, 0.6]], [(NAN,) * 3] * 3, False, id="all-trusts-nan"),
    ],
)
def test_unusual_values_match_the_reference_model(mode, predictions, trusts, fails):
    """NaN passes the opinion check; a fused opinion out of range ends the call where it fails."""
    predictions = np.array(predictions, dtype=np.float32)
    classifier, models, twin = twin_ensembles(predictions, trusts, [(0.0, 0.0)] * 3, base_rate_choice=mode)
    expected, expected_error = reference_run(twin, 3)
    out = np.full(3, -7.0, dtype=np.float32)
    if fails:
        with pytest.raises(ValueError, match=INVALID_OPINION):
            classifier.predict_proba(out)
        assert expected_error is not None
        done = int(np.argmax(expected == -7.0))
        assert 0 < done < 3 and (expected[done:] == -7.0).all()
    else:
        classifier.predict_proba(out)
        assert expected_error is None
    assert np.array_equal(bits(out), bits(expected))
    # The failing sample's state changes stay, as in the reference model.
    assert np.array_equal(
        bits([fields(m.modified_trust)[:2] for m in models]), bits([m.modified for m in twin.models])
    )
    assert [m.pcumulative_conflict + m.ncumulative_conflict for m in models] == [
        m.counters[0] + m.counters[2] for m in twin.models
    ]


@pytest.mark.parametrize("mode", [0, 1])
@pytest.mark.parametrize("trust", [(INF, 0.0, 0.0), (NAN, 0.0, 0.0), (-1.0, 1.0, 1.0), (0.5, 0.5, 0.5)])
@pytest.mark.parametrize("call", ["predict_proba", "predict"])
def test_trust_written_through_a_view_is_used_unchecked(mode, trust, call):
    predictions = np.array([[0.9, 0.1, 0.5, 0.7], [0.2, 0.2, 0.2, 0.6], [0.3, 0.4, 0.1, 0.9]], dtype=np.float32)
    classifier, models, twin = twin_ensembles(predictions, [TRUSTED] * 3, [(0.0, 0.0)] * 3, base_rate_choice=mode)
    view = models[0].trust
    view.b, view.d, view.u = trust  # the modified trust is not recomputed
    twin.models[0].trust = tuple(ref.f32(v) for v in trust)
    expected, expected_error = reference_run(twin, 4)
    assert expected_error is None
    if call == "predict_proba":
        assert np.array_equal(bits(predict_proba(classifier, 4)), bits(expected))
    else:
        labels = np.full(4, 7, dtype=np.uint8)
        classifier.predict(labels)
        assert labels.tolist() == [int(not abs(p) < 0.5) for p in expected]
    assert np.array_equal(bits(fields(models[0].trust)[:3]), bits(twin.models[0].trust))


# --- Arrays whose data are not in host memory --------------------------------------------------

DEVICE_SLOTS = {
    "predict_proba": ("float32", lambda c, m, a: c.predict_proba(a)),
    "predict": ("uint8", lambda c, m, a: c.predict(a)),
    "prediction_cache": ("float32", lambda c, m, a: setattr(m[0], "prediction_cache", a)),
    "id_list": ("int64", lambda c, m, a: setattr(c, "id_list", a)),
    "true_labels": ("bool", lambda c, m, a: setattr(c, "true_labels", a)),
}


@pytest.mark.parametrize("slot", DEVICE_SLOTS)
@pytest.mark.parametrize("device", [KDL_CUDA, KDL_ROCM])
@pytest.mark.parametrize("producer", ["capsule", "__dlpack__"])
def test_tensors_on_other_devices_are_refused_before_their_data_is_touched(slot, device, producer):
    dtype, call = DEVICE_SLOTS[slot]
    classifier, models = ensemble()
    before = snapshot(classifier, models)
    tensor = Tensor(dtype, N, device)  # its data pointer is unmapped
    argument = tensor.capsule if producer == "capsule" else Producer(tensor, device)
    with pytest.raises(TypeError, match=f"^{HOST_MEMORY}$"):
        call(classifier, models, argument)
    assert tensor.deleted == 1  # taken over, then released
    assert snapshot(classifier, models) == before


def test_host_tensors_are_used_in_place():
    buffer = (ctypes.c_float * 3)(0.9, 0.2, 0.7)
    tensor = Tensor("float32", 3, KDL_CPU, ctypes.addressof(buffer))
    model = make_model("t", [], (1.0, 0.0, 0.0))
    model.prediction_cache = tensor.capsule
    classifier = make_classifier([model], conflict_threshold=10.0)
    assert predict_proba(classifier, 3).tolist() == pytest.approx([0.9, 0.2, 0.7])
    buffer[1] = 0.6  # the caller's memory, read at the next call
    assert predict_proba(classifier, 3)[1] == pytest.approx(0.6)
    with pytest.raises(TypeError):  # a capsule is consumed once
        model.prediction_cache = tensor.capsule
    del model, classifier
    gc.collect()
    assert tensor.deleted == 1


@pytest.mark.parametrize(
    "dlpack",
    [
        pytest.param(lambda: None, id="returns-None"),
        pytest.param(lambda: 1 / 0, id="raises"),
        pytest.param(lambda: NAMELESS.capsule, id="capsule-of-another-name"),
    ],
)
def test_broken_dlpack_producers_are_refused(dlpack):
    """A producer that fails, or hands out no DLPack tensor, gives the plain conversion error."""
    class Broken:
        def __dlpack__(self, **kwargs):
            return dlpack()

    classifier, models = ensemble()
    before = snapshot(classifier, models)
    with pytest.raises(TypeError, match=INCOMPATIBLE):
        models[0].prediction_cache = Broken()
    with pytest.raises(TypeError, match="^" + re.escape(ARRAY_SLOTS["predict_proba"][2])):
        classifier.predict_proba(Broken())
    assert snapshot(classifier, models) == before


FLOATS = (ctypes.c_float * 4)()
NAMELESS = types.SimpleNamespace(capsule=bare_capsule(ctypes.addressof(FLOATS), b"not_a_tensor"))


# --- Lifetimes of models and classifiers -------------------------------------------------------


class Model(BSL_SM_cpp):
    """A subclass, so that weak references can watch the object."""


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


# --- Renamed models ----------------------------------------------------------------------------


def test_renaming_onto_another_registered_name():
    a, b = make_model("a", [0.25], (1.0, 0.0, 0.0)), make_model("b", [0.75], (1.0, 0.0, 0.0))
    base = sys.getrefcount(a), sys.getrefcount(b)
    classifier = make_classifier([a, b], conflict_threshold=10.0)
    a.name = "b"
    classifier.remove_model("b")  # drops the key of b, and the first model now named b: a
    assert classifier.slmodels_dict == {"a": a} and str(classifier).endswith("nb_of_classifiers = 1")
    assert predict_proba(classifier, 1)[0] == np.float32(0.75)  # only b is left to predict
    classifier.remove_model("a")  # no model bears that name: the list keeps b
    assert classifier.slmodels_dict == {} and str(classifier).endswith("nb_of_classifiers = 1")
    assert (sys.getrefcount(a), sys.getrefcount(b)) == (base[0], base[1] + 1)
    classifier.add_model(a)  # now under its new name b, beside the other b in the list
    assert classifier.slmodels_dict == {"b": a} and str(classifier).endswith("nb_of_classifiers = 2")
    with pytest.raises(RuntimeError, match="^The model with name b already exists!$"):
        classifier.add_model(b)
    classifier.clear_all_models()
    assert (sys.getrefcount(a), sys.getrefcount(b)) == base


@pytest.mark.parametrize("name", ["a\0b", "\0", "x\0\0y\0"])
def test_messages_quote_names_with_nul_characters_whole(name):
    classifier = make_classifier([make_model(name, [0.5])])
    with pytest.raises(RuntimeError) as raised:
        classifier.add_model(make_model(name))
    assert str(raised.value) == f"The model with name {name} already exists!"
    with pytest.raises(IndexError) as raised:
        classifier.remove_model(name + "?")
    assert str(raised.value) == f'The model with name "{name}?" doesn\'t exist!'
    with pytest.raises(ValueError) as raised:
        predict_proba(classifier, 2)
    assert str(raised.value) == f'The prediction_cache of model "{name}" holds 1 elements, fewer than the 2 samples to predict'
    bare = BSL_SM_cpp()
    bare.name = name + name
    classifier.add_model(bare)
    labels = np.full(1, 7, dtype=np.uint8)
    with pytest.raises(ValueError) as raised:
        classifier.predict(labels)
    assert str(raised.value) == f'The prediction_cache of model "{name + name}" is not set'
    assert labels.tolist() == [7] and str(classifier).endswith("nb_of_classifiers = 2")


# --- Odd slmodels_dict assignments -------------------------------------------------------------


class Keys(Mapping):
    def __init__(self, items, fail=False):
        self.items_, self.fail = dict(items), fail

    def __getitem__(self, key):
        if self.fail:
            raise ZeroDivisionError("broken mapping")
        return self.items_[key]

    def __iter__(self):
        return iter(self.items_)

    def __len__(self):
        return len(self.items_)


class Name(str):
    pass


@pytest.mark.parametrize(
    ("build", "keys"),
    [
        pytest.param(lambda m: {"s": m["sub"]}, ["s"], id="subclass-instance"),
        pytest.param(lambda m: {Name("n"): m["plain"]}, ["n"], id="str-subclass-key"),
        pytest.param(lambda m: types.MappingProxyType({"p": m["plain"]}), ["p"], id="mapping-proxy"),
        pytest.param(lambda m: Keys({"k": m["sub"]}), ["k"], id="abc-mapping"),
        pytest.param(lambda m: {"1": m["plain"], "2": m["plain"]}, ["1", "2"], id="one-model-twice"),
        pytest.param(lambda m: {"": m["sub"], "é\0x": m["plain"]}, ["", "é\0x"], id="odd-names"),
        pytest.param(lambda m: {}, [], id="empty"),
        pytest.param(lambda m: {b"b": m["plain"]}, None, id="bytes-key"),
        pytest.param(lambda m: {("t",): m["plain"]}, None, id="tuple-key"),
        pytest.param(lambda m: {"c": BSL_SM_cpp}, None, id="class-value"),
        pytest.param(lambda m: {"o": Opinion()}, None, id="opinion-value"),
        pytest.param(lambda m: {"ok": m["plain"], "bad": "x"}, None, id="one-bad-value"),
        pytest.param(lambda m: Keys({"k": m["sub"]}, fail=True), None, id="raising-mapping"),
        pytest.param(lambda m: (x for x in ()), None, id="generator"),
    ],
)
def test_slmodels_dict_assignments(build, keys):
    registered = make_model("r", [0.5])
    classifier = make_classifier([registered])
    sub = Model()
    sub.name = "sub"
    candidates = {"sub": sub, "plain": make_model("plain")}
    bases = {name: sys.getrefcount(m) for name, m in candidates.items()}
    value = build(candidates)
    if keys is None:
        with pytest.raises(TypeError, match=INCOMPATIBLE):
            classifier.slmodels_dict = value
        assert classifier.slmodels_dict == {"r": registered}
        del value
    else:
        classifier.slmodels_dict = value
        assert sorted(classifier.slmodels_dict) == sorted(keys)
        assert all(type(k) is str for k in classifier.slmodels_dict)
        assert all(any(v is m for m in candidates.values()) for v in classifier.slmodels_dict.values())
        del value
        gc.collect()
        # The list entry still predicts; the map is only for lookups.
        assert str(classifier).endswith("nb_of_classifiers = 1")
        assert predict_proba(classifier, 1)[0] == predict_proba(make_classifier([make_model("r", [0.5])]), 1)[0]
        classifier.slmodels_dict = {}
    assert {name: sys.getrefcount(m) for name, m in candidates.items()} == bases


# --- Several Python threads at once ------------------------------------------------------------


def test_registry_changes_and_predictions_from_several_threads():
    """Calls are serialised by the interpreter lock: no interleaving corrupts the registry."""
    rounds, n_threads, n = 150, 3, 64
    classifier = QELT_cpp(conflict_threshold=0.05)
    classifier.id_list = np.arange(n, dtype=np.int64) % 3
    anchor = make_model("anchor", np.linspace(0, 1, n))
    classifier.add_model(anchor)  # never removed: every run has a model
    per_thread = [
        [make_model(f"t{t}-{i}", np.random.default_rng(t * 10 + i).random(n)) for i in range(3)]
        for t in range(n_threads)
    ]
    bases = [[sys.getrefcount(m) for m in models] for models in per_thread]
    errors, done = [], threading.Event()
    start = threading.Barrier(n_threads + 1)

    def reporting(task):
        def run(*args):
            start.wait()
            try:
                task(*args)
            except BaseException as error:  # reported below, with its traceback
                errors.append(error)

        return run

    def worker(models):
        for r in range(rounds):
            for model in models:
                classifier.add_model(model)
            out = np.empty(n, dtype=np.float32)
            classifier.predict_proba(out)
            assert np.isfinite(out).all() and ((-1e-6 <= out) & (out <= 1 + 1e-6)).all()
            assert {m.name for m in models} <= set(classifier.slmodels_dict)
            models[r % 3].prediction_cache = np.random.default_rng(r).random(n)
            for model in models:
                classifier.remove_model(model.name)

    def meddler():
        # Settings and reads that take no lock, between the workers' calls.
        flip = False
        while not done.is_set():
            flip = not flip
            classifier.multi_flow = flip
            classifier.base_rate_choice = int(flip)
            labels = np.full(n, 7, dtype=np.uint8)
            classifier.predict(labels)
            assert set(labels.tolist()) <= {0, 1}
            assert "anchor" in classifier.slmodels_dict and str(classifier)

    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # switch threads as often as possible
    try:
        workers = [threading.Thread(target=reporting(worker), args=(models,)) for models in per_thread]
        helper = threading.Thread(target=reporting(meddler))
        for thread in [*workers, helper]:
            thread.start()
        for thread in workers:
            thread.join()
        done.set()
        helper.join()
    finally:
        sys.setswitchinterval(previous)
    assert errors == []
    assert classifier.slmodels_dict == {"anchor": anchor} and str(classifier).endswith("nb_of_classifiers = 1")
    assert [[sys.getrefcount(m) for m in models] for models in per_thread] == bases
