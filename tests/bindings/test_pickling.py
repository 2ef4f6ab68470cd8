"""Pickling and copying the three classes: full state, bit for bit, nothing shared that adapts."""

import copy
import gc
import pickle
import sys
import tempfile
from pathlib import Path

import numpy as np
import pytest

import qelt_cpp
from checkpoints import full_state, in_penalty, run_batch, stream_batches, stream_ensemble
from ensembles import bits, make_classifier, make_model, predict_proba
from qelt_cpp import BSL_SM_cpp, Opinion, QELT_cpp


def pickle_roundtrip_protocol_2(value):
    return pickle.loads(pickle.dumps(value, protocol=2))


def pickle_roundtrip_protocol_highest(value):
    return pickle.loads(pickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL))


COPIES = [pickle_roundtrip_protocol_2, pickle_roundtrip_protocol_highest, copy.copy, copy.deepcopy]


@pytest.fixture(params=COPIES, ids=lambda f: f.__name__)
def copy_fn(request):
    return request.param


def checkpoint_roundtrip(classifier):
    return QELT_cpp.from_bytes(classifier.to_bytes())


def saved_and_loaded(classifier):
    with tempfile.TemporaryDirectory() as directory:
        path = Path(directory) / "classifier.qelt"
        classifier.save(path)
        return QELT_cpp.load(str(path))


# A classifier is also kept in its checkpoint, which runs no code to load.
CLASSIFIER_COPIES = [*COPIES, checkpoint_roundtrip, saved_and_loaded]


@pytest.fixture(params=CLASSIFIER_COPIES, ids=lambda f: f.__name__)
def classifier_copy_fn(request):
    return request.param


def shares_arrays(copy_fn):
    return copy_fn is copy.copy


def opinion_with_bits(*patterns):
    opinion = Opinion.__new__(Opinion)
    opinion.__setstate__((1, *patterns))
    return opinion


# --- Opinion ------------------------------------------------------------------------------------

QUIET_NAN, SIGNALING_NAN, NEGATIVE_ZERO = 0x7FC00001, 0x7F800001, 0x80000000


@pytest.mark.parametrize(
    "patterns",
    [
        (0x3F000000, 0x3E800000, 0x3E800000, 0x3F000000),  # valid: (0.5, 0.25, 0.25, 0.5)
        (QUIET_NAN, SIGNALING_NAN, NEGATIVE_ZERO, 0x40A00000),  # NaN payloads, -0 and 5: invalid
        (0xFF800000, 0x7F800000, 0x00000001, 0xFFFFFFFF),  # infinities, a subnormal, a negative NaN
    ],
)
def test_opinion_keeps_its_fields_bit_for_bit(copy_fn, patterns):
    original = opinion_with_bits(*patterns)
    copied = copy_fn(original)
    assert type(copied) is Opinion and copied is not original
    assert copied.__getstate__() == (1, *patterns)
    copied.b = 0.75  # independent of the original
    assert original.__getstate__() == (1, *patterns)


def test_a_copied_view_is_an_independent_opinion(copy_fn):
    model = make_model("m", [0.5], (0.6, 0.3, 0.1))
    copied = copy_fn(model.trust)
    copied.b = 0.0
    assert model.trust.b == np.float32(0.6) and copied.b == 0.0


def test_subclasses_stay_subclasses(copy_fn):
    copied = copy_fn(Derived(0.6, 0.4, 0.0))
    assert type(copied) is Derived and copied.__getstate__() == Derived(0.6, 0.4, 0.0).__getstate__()


class Derived(Opinion):
    pass


# --- Model --------------------------------------------------------------------------------------


def penalised_models():
    """Models left in penalty by a run, with bonuses, counters and opinions Python cannot see."""
    classifier, models = stream_ensemble(mode=1)
    run_batch(classifier, models, stream_batches(5, 200, [60])[0])
    assert any(in_penalty(m) for m in models)
    return models


def test_model_keeps_its_whole_state(copy_fn):
    for model in penalised_models():
        copied = copy_fn(model)
        assert type(copied) is BSL_SM_cpp and copied is not model
        assert full_state(copied) == full_state(model)
        assert (copied.prediction_cache is model.prediction_cache) == shares_arrays(copy_fn)


def test_a_model_without_an_array_or_name_round_trips(copy_fn):
    copied = copy_fn(BSL_SM_cpp())
    assert copied.prediction_cache is None and copied.name == ""
    assert full_state(copied) == full_state(BSL_SM_cpp())


# --- Classifier ---------------------------------------------------------------------------------


def traced_classifier(mode):
    """After a traced call that left a model in penalty, with a renamed model and a hand-set name map."""
    batches = stream_batches(5, 200, [60])
    classifier, models = stream_ensemble(mode, traced=True)
    run_batch(classifier, models, batches[0])
    assert any(in_penalty(m) for m in models) and classifier.slm_weights
    return classifier, models, batches[1]


@pytest.mark.parametrize("mode", [0, 1])
def test_classifier_continues_as_the_original_does(classifier_copy_fn, mode, capfd):
    classifier, models, next_batch = traced_classifier(mode)
    copied = classifier_copy_fn(classifier)
    assert full_state(copied) == full_state(classifier)
    recorded = {key: bits(array).tolist() for key, array in classifier.diagnostics.items()}
    assert {key: bits(array).tolist() for key, array in copied.diagnostics.items()} == recorded
    copied_models = list(copied.slmodels_dict[m.name] for m in models)
    assert not any(c is m for c, m in zip(copied_models, models))  # no adaptive state is shared
    assert (copied.id_list is classifier.id_list) == shares_arrays(classifier_copy_fn)

    expected = run_batch(classifier, models, next_batch)
    got = run_batch(copied, copied_models, next_batch)
    assert np.array_equal(bits(got), bits(expected))
    assert full_state(copied) == full_state(classifier)
    capfd.readouterr()  # the traces of both


def test_copies_never_share_adaptive_state(classifier_copy_fn, capfd):
    classifier, models, next_batch = traced_classifier(0)
    before = full_state(classifier)
    copied = classifier_copy_fn(classifier)
    run_batch(copied, [copied.slmodels_dict[m.name] for m in models], next_batch)
    assert full_state(copied) != before
    assert full_state(classifier) == before  # the original, its models and arrays as they were
    capfd.readouterr()


def test_the_name_map_keeps_its_keys_and_model_objects(classifier_copy_fn):
    a, b, c = make_model("a", [0.25]), make_model("b", [0.75]), make_model("c", [0.5])
    classifier = make_classifier([a, b])
    a.name = "b"  # renamed after registration: two models named b, keys a and b
    classifier.slmodels_dict = {"a": a, "b": b, "only in the map": c}
    copied = classifier_copy_fn(classifier)
    names = copied.slmodels_dict
    assert sorted(names) == ["a", "b", "only in the map"]
    assert [m.name for m in (names["a"], names["b"], names["only in the map"])] == ["b", "b", "c"]
    assert len({id(m) for m in names.values()} | {id(m) for m in (a, b, c)}) == 6
    # The registration list holds the same objects as the map: removing by key shows it.
    copied.remove_model("b")  # removes the first model now named b from the list: the copy of a
    assert predict_proba(copied, 1)[0] == predict_proba(make_classifier([make_model("b", [0.75])]), 1)[0]
    gc.collect()
    assert names["b"].name == "b"  # still alive through the map


def test_a_fresh_classifier_round_trips(classifier_copy_fn):
    for classifier in (QELT_cpp(), QELT_cpp(0.3, 0.2, 2.0, 0.125, 1)):
        copied = classifier_copy_fn(classifier)
        assert full_state(copied) == full_state(classifier)
        assert copied.id_list is None and copied.true_labels is None


def test_shared_models_stay_shared_within_one_pickle():
    model = make_model("m", [0.4, 0.6], (0.6, 0.3, 0.1))
    first, second = make_classifier([model]), make_classifier([model])
    loaded_first, loaded_second, loaded_model = pickle.loads(pickle.dumps((first, second, model)))
    assert loaded_first.slmodels_dict["m"] is loaded_model is loaded_second.slmodels_dict["m"]


def test_copies_release_what_they_hold():
    classifier, models, _ = traced_classifier(1)
    counts = [sys.getrefcount(m) for m in models] + [sys.getrefcount(m.prediction_cache) for m in models]
    for _ in range(50):
        for copy_fn in [*COPIES, checkpoint_roundtrip]:
            copy_fn(classifier)
    gc.collect()
    assert [sys.getrefcount(m) for m in models] + [sys.getrefcount(m.prediction_cache) for m in models] == counts


# --- Damaged and foreign states -----------------------------------------------------------------


def replaced(index, value):
    return lambda state: (*state[:index], value, *state[index + 1 :])


def diagnostics_replaced(index, value):
    return lambda state: replaced(20, replaced(index, value)(state[20]))(state)


def flows_replaced(index, value):
    return lambda state: replaced(24, replaced(index, value)(state[24]))(state)


def unloaded_model():
    model = BSL_SM_cpp.__new__(BSL_SM_cpp)
    with pytest.raises(ValueError):
        model.__setstate__((1,))
    return model


def sample(cls):
    if cls is Opinion:
        return Opinion(0.5, 0.25, 0.25, 0.5)
    if cls is BSL_SM_cpp:
        return penalised_models()[0]
    classifier = make_classifier([make_model("a", [0.5, 0.5]), make_model("b", [0.1, 0.2])])
    classifier.id_list = np.array([4, 7], dtype=np.int64)
    classifier.multi_flow = classifier.keep_flow_states = True
    classifier.record_diagnostics = True
    predict_proba(classifier, 2)
    classifier.slm_weights = [[0.5, 0.25]]
    return classifier


DAMAGED = [
    # anything's state: not a tuple, no version, another version, truncated, too long
    *[
        pytest.param(cls, damage, error, id=f"{cls.__name__}-{what}")
        for cls in (Opinion, BSL_SM_cpp, QELT_cpp)
        for what, damage, error in [
            ("list", list, TypeError),
            ("empty", lambda state: (), TypeError),
            ("version 0", replaced(0, 0), ValueError),
            ("a later version", lambda state: (state[0] + 1, *state[1:]), ValueError),
            ("version str", replaced(0, "1"), ValueError),
            ("truncated", lambda state: state[:-1], ValueError),
            ("one field too many", lambda state: (*state, 0), ValueError),
            ("another class's state", lambda state: Opinion().__getstate__() if len(state) > 5 else (1,) * 17, ValueError),
        ]
    ],
    pytest.param(Opinion, replaced(1, 0.5), TypeError, id="Opinion-float-for-bits"),
    pytest.param(Opinion, replaced(2, -1), TypeError, id="Opinion-negative-bits"),
    pytest.param(Opinion, replaced(3, 2**32), TypeError, id="Opinion-bits-over-32"),
    pytest.param(BSL_SM_cpp, replaced(1, b"name"), TypeError, id="model-bytes-name"),
    pytest.param(BSL_SM_cpp, replaced(2, [0.5, 0.5]), TypeError, id="model-list-cache"),
    pytest.param(BSL_SM_cpp, replaced(2, np.zeros((2, 2), np.float32)), TypeError, id="model-2d-cache"),
    pytest.param(BSL_SM_cpp, replaced(3, (0, 0, 0)), ValueError, id="model-short-opinion"),
    pytest.param(BSL_SM_cpp, replaced(4, [0, 0, 0, 0]), TypeError, id="model-opinion-list"),
    pytest.param(BSL_SM_cpp, replaced(5, (0, 0, 0, "0")), TypeError, id="model-opinion-str-field"),
    pytest.param(BSL_SM_cpp, replaced(8, 1.0), TypeError, id="model-float-count"),
    pytest.param(BSL_SM_cpp, replaced(16, 2**63), TypeError, id="model-counter-over-64"),
    pytest.param(QELT_cpp, replaced(5, 2**31), TypeError, id="classifier-mode-over-32"),
    pytest.param(QELT_cpp, replaced(6, 1), TypeError, id="classifier-int-flag"),
    pytest.param(QELT_cpp, replaced(9, None), TypeError, id="classifier-none-flag"),
    pytest.param(QELT_cpp, replaced(11, 1.5), TypeError, id="classifier-float-flow-id"),
    pytest.param(QELT_cpp, replaced(12, (make_model("t"),)), TypeError, id="classifier-tuple-models"),
    pytest.param(QELT_cpp, replaced(12, [Opinion()]), TypeError, id="classifier-opinion-model"),
    pytest.param(QELT_cpp, replaced(12, [None]), TypeError, id="classifier-none-model"),
    pytest.param(QELT_cpp, lambda state: replaced(12, [unloaded_model()])(state), TypeError, id="classifier-unloaded-model"),
    pytest.param(QELT_cpp, replaced(13, {1: make_model("k")}), TypeError, id="classifier-int-key"),
    pytest.param(QELT_cpp, replaced(13, {"k": "model"}), TypeError, id="classifier-str-value"),
    pytest.param(QELT_cpp, replaced(13, [("k", make_model("k"))]), TypeError, id="classifier-pairs-for-map"),
    pytest.param(QELT_cpp, replaced(14, "ids"), TypeError, id="classifier-str-id-list"),
    pytest.param(QELT_cpp, replaced(15, np.zeros((1, 2), bool)), TypeError, id="classifier-2d-labels"),
    pytest.param(QELT_cpp, replaced(16, [b"\0\0\0"]), ValueError, id="classifier-partial-float-row"),
    pytest.param(QELT_cpp, replaced(19, [[0.5, 0.25]]), TypeError, id="classifier-float-row"),
    pytest.param(QELT_cpp, replaced(19, b"\0" * 4), TypeError, id="classifier-bytes-matrix"),
    pytest.param(QELT_cpp, diagnostics_replaced(0, -1), TypeError, id="diagnostics-negative-count"),
    pytest.param(QELT_cpp, diagnostics_replaced(1, 5), ValueError, id="diagnostics-weight-rows"),
    pytest.param(QELT_cpp, diagnostics_replaced(2, 3), ValueError, id="diagnostics-more-samples"),
    pytest.param(QELT_cpp, replaced(20, (2, 2, 2**63, b"", b"", b"", b"", b"", b"", b"")), ValueError, id="diagnostics-overflowing-size"),
    pytest.param(QELT_cpp, diagnostics_replaced(0, 2**40), ValueError, id="diagnostics-huge-model-count"),
    pytest.param(QELT_cpp, diagnostics_replaced(5, b""), ValueError, id="diagnostics-empty-matrix"),
    pytest.param(QELT_cpp, diagnostics_replaced(7, b"\0" * 4), ValueError, id="diagnostics-short-base-rates"),
    pytest.param(QELT_cpp, diagnostics_replaced(8, np.int32([0, 2]).tobytes()), ValueError, id="diagnostics-model-index"),
    pytest.param(QELT_cpp, diagnostics_replaced(9, np.int32([-2, 0]).tobytes()), ValueError, id="diagnostics-negative-index"),
    pytest.param(QELT_cpp, diagnostics_replaced(6, [0.5] * 6), TypeError, id="diagnostics-list-matrix"),
    pytest.param(QELT_cpp, lambda state: replaced(20, state[20][:6])(state), ValueError, id="diagnostics-truncated"),
    pytest.param(QELT_cpp, replaced(20, [0]), TypeError, id="diagnostics-list"),
    pytest.param(QELT_cpp, replaced(21, 1), TypeError, id="classifier-int-keep-flag"),
    pytest.param(QELT_cpp, replaced(22, -1), ValueError, id="classifier-negative-idle-limit"),
    pytest.param(QELT_cpp, replaced(23, 1.5), TypeError, id="classifier-float-clock"),
    pytest.param(QELT_cpp, replaced(23, -1), ValueError, id="classifier-negative-clock"),
    pytest.param(QELT_cpp, replaced(23, 2**63 - 1), ValueError, id="classifier-clock-at-its-end"),
    pytest.param(QELT_cpp, replaced(24, [b""] * 6), TypeError, id="flows-list"),
    pytest.param(QELT_cpp, lambda state: replaced(24, state[24][:5])(state), ValueError, id="flows-truncated"),
    pytest.param(QELT_cpp, flows_replaced(0, b"\0" * 7), ValueError, id="flows-partial-id"),
    pytest.param(QELT_cpp, flows_replaced(2, b""), ValueError, id="flows-lengths-disagree"),
    pytest.param(QELT_cpp, flows_replaced(4, b"\2\1"), ValueError, id="flows-clean-flag-2"),
    pytest.param(QELT_cpp, flows_replaced(5, b"\0" * 4), ValueError, id="flows-entries-for-clean-flows"),
    pytest.param(QELT_cpp, lambda state: replaced(24, tuple(f + f for f in state[24]))(state), ValueError, id="flows-twice"),
]  # fmt: skip


def refused_and_nothing_built(cls, state, damaged, error):
    fresh = cls.__new__(cls)
    with pytest.raises(error, match=f"^{cls.__name__} state"):
        fresh.__setstate__(damaged)
    with pytest.raises(TypeError):  # left unusable, not half built
        fresh.__getstate__()
    fresh.__setstate__(state)  # and still loads a sound state
    assert full_state(fresh) == full_state(sample(cls))
    with pytest.raises(error):  # the same through pickle: nothing comes out
        pickle.loads(pickle.dumps(Carrier(cls, damaged)))
    del fresh
    gc.collect()


@pytest.mark.parametrize(("cls", "damage", "error"), DAMAGED)
def test_damaged_tuple_states_build_nothing(cls, damage, error, recwarn):
    state = qelt_cpp._saved_state(sample(cls))  # the tuples of the formats before the checked bytes
    refused_and_nothing_built(cls, state, damage(state), error)


def flipped(index, byte):
    """The state with one bit flipped in byte `byte` of the bytes at `index` (negative: from the end)."""

    def damage(state):
        data = bytearray(state[index])
        data[byte] ^= 0x10
        return replaced(index, bytes(data))(state)

    return damage


def models_replaced(models):
    return lambda state: replaced(2, models(state[2]))(state)


def another_model(models):
    """The first model replaced by a copy of it whose state differs in one counter-like field."""
    other = copy.copy(models[0])
    other.set_bonuses(0.5, 0.5)
    return (other, *models[1:])


def copy_state(value):
    """The state that copy.copy builds a copy of `value` from: the arrays shared, beside the bytes."""
    states = []

    class Capturing(type(value)):
        def __setstate__(self, state):
            states.append(state)
            super().__setstate__(state)

    capturing = Capturing.__new__(Capturing)
    capturing.__setstate__(value.__getstate__())
    copy.copy(capturing)
    return states[-1]


CHECKED_DAMAGE = [
    # the bytes: one bit anywhere, cut short, of the other class, of a later version, not bytes
    *[
        pytest.param(cls, damage, error, id=f"{cls.__name__}-{what}")
        for cls in (BSL_SM_cpp, QELT_cpp)
        for what, damage, error in [
            ("flipped header", flipped(1, 13), ValueError),
            ("flipped payload", flipped(1, 40), ValueError),
            ("flipped checksum", flipped(1, -1), ValueError),
            ("truncated", lambda state: replaced(1, state[1][:-9])(state), ValueError),
            ("str", lambda state: replaced(1, state[1].decode("latin-1"))(state), TypeError),
            ("a later version", lambda state: replaced(0, state[0] + 1)(state), ValueError),
            ("a field too many", lambda state: (*state, None), ValueError),
            ("the other class's bytes", lambda state: replaced(1, sample(BSL_SM_cpp if len(state) > 2 else QELT_cpp).__getstate__()[1])(state), ValueError),
        ]
    ],
    # the models beside a classifier's bytes: swapped, one missing, one twice, another, not models
    pytest.param(QELT_cpp, models_replaced(lambda m: m[::-1]), ValueError, id="classifier-models-swapped"),
    pytest.param(QELT_cpp, models_replaced(lambda m: m[:1]), ValueError, id="classifier-model-missing"),
    pytest.param(QELT_cpp, models_replaced(lambda m: (m[0], m[0])), ValueError, id="classifier-model-twice"),
    pytest.param(QELT_cpp, models_replaced(lambda m: (*m, make_model("x"))), ValueError, id="classifier-model-more"),
    pytest.param(QELT_cpp, models_replaced(another_model), ValueError, id="classifier-another-model"),
    pytest.param(QELT_cpp, models_replaced(list), TypeError, id="classifier-models-list"),
    pytest.param(QELT_cpp, models_replaced(lambda m: (Opinion(), *m[1:])), TypeError, id="classifier-opinion-model"),
]  # fmt: skip

# A copy's state holds the arrays it shares beside its bytes: they must be those saved.
SHARED_ARRAYS_DAMAGE = [
    pytest.param(BSL_SM_cpp, lambda state: replaced(2, state[2][::-1].copy())(state), ValueError, id="model-other-cache"),
    pytest.param(BSL_SM_cpp, replaced(2, None), TypeError, id="model-no-cache"),
    pytest.param(BSL_SM_cpp, lambda state: replaced(2, state[2].astype(np.float64))(state), TypeError, id="model-float64-cache"),
    pytest.param(BSL_SM_cpp, lambda state: state[:2], ValueError, id="model-cache-left-out"),
    pytest.param(QELT_cpp, lambda state: replaced(3, state[3] + 1)(state), ValueError, id="classifier-other-ids"),
    pytest.param(QELT_cpp, replaced(4, np.zeros(2, bool)), ValueError, id="classifier-labels-never-saved"),
    pytest.param(QELT_cpp, lambda state: replaced(3, state[3].astype(np.int32))(state), TypeError, id="classifier-int32-ids"),
    pytest.param(QELT_cpp, lambda state: state[:3], ValueError, id="classifier-arrays-left-out"),
]  # fmt: skip


@pytest.mark.parametrize(("cls", "damage", "error"), CHECKED_DAMAGE)
def test_damaged_checked_states_build_nothing(cls, damage, error, recwarn):
    state = sample(cls).__getstate__()
    refused_and_nothing_built(cls, state, damage(state), error)


@pytest.mark.parametrize("taken", [lambda c: c.__getstate__(), copy_state], ids=["pickled", "copied"])
def test_a_state_loads_with_models_that_ran_after_it_was_taken(taken):
    # What a pickle or copy made while another thread runs the classifier holds: the models,
    # pickled after the classifier's bytes, may carry a later adaptive state.
    classifier = sample(QELT_cpp)
    state = taken(classifier)
    models = list(classifier.slmodels_dict.values())
    before = [full_state(m) for m in models]
    predict_proba(classifier, 2)
    assert [full_state(m) for m in models] != before

    loaded = QELT_cpp.__new__(QELT_cpp)
    loaded.__setstate__(state)
    assert [full_state(m) for m in loaded.slmodels_dict.values()] == [full_state(m) for m in state[2]]


@pytest.mark.parametrize(("cls", "damage", "error"), SHARED_ARRAYS_DAMAGE)
def test_a_copys_state_must_share_the_arrays_saved(cls, damage, error, recwarn):
    state = copy_state(sample(cls))
    refused_and_nothing_built(cls, state, damage(state), error)


class Carrier:
    """Pickles as an object of `cls` whose saved state is `state`."""

    def __init__(self, cls, state):
        self.cls, self.state = cls, state

    def __reduce__(self):
        return (self.cls.__new__, (self.cls,), self.state)


@pytest.mark.parametrize("cls", [Opinion, BSL_SM_cpp, QELT_cpp], ids=lambda c: c.__name__)
def test_a_live_object_cannot_be_overwritten(cls, recwarn):
    live = sample(cls)
    before = full_state(live)
    with pytest.raises(TypeError):
        live.__setstate__(live.__getstate__())
    assert full_state(live) == before
