"""Bad input at the Python surface.

Every case either is refused with a clear exception, leaving everything as it
was, or has the documented outcome; either way nothing else is lost or changed.
"""

import ctypes
import gc
import re
import sys
import types

import numpy as np
import pytest

from oracle import reference_pipeline as ref
from conftest import fields
from oracle.dlpack_tensors import KDL_CPU, KDL_CUDA, KDL_ROCM, Producer, Tensor, bare_capsule
from ensembles import bits, make_classifier, make_model, model_fields, predict_proba, twin_ensembles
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
