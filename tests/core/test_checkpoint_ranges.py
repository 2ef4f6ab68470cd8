"""Checkpoints whose checksum fits but that hold a field outside the range its setters and calls
keep it in: refused with ValueError naming the field on every way in (QELT_cpp.from_bytes and
load, the pickled states of QELT_cpp and BSL_SM_cpp, and the tuples of the formats before the
checked bytes), and the edges of every range still load."""

import copy
import math
import pickle
import struct

import pytest

import qelt_cpp
from checkpoints import SAVED_FIELDS, field_index, full_state, named_state, run_batch, stream_batches, stream_ensemble
from qelt_cpp import BSL_SM_cpp, QELT_cpp
from oracle.sealing import payload_of, resealed


@pytest.fixture(scope="module")
def kept():
    """A "trust"-mode classifier of four models (m0 first) that keeps its flows, some of them filed
    with a model in penalty."""
    classifier, _ = stream_ensemble(1)
    classifier.keep_flow_states = True
    run_batch(classifier, classifier.registered_models, stream_batches(5, 200, [60])[0])
    assert named_state(classifier)["flow_states"]["entries"]
    return classifier


def bits_of(value):
    return struct.unpack("<I", struct.pack("<f", value))[0]


def replaced(data, offset, fmt, value):
    return data[:offset] + struct.pack(fmt, value) + data[offset + struct.calcsize(fmt) :]


# --- a model's fields ---------------------------------------------------------------------------

OPINIONS = ("trust", "modified_trust", "information_opinion", "discounted_opinion")
COUNTERS = ("pcumulative_conflict", "pconflict_TP", "ncumulative_conflict", "nconflict_TN")


def model_field_at(payload, start, field, component):
    """(offset, format) of a field of the model record whose checked bytes start at `start`: after
    its name (a count and the bytes) and its prediction_cache (a byte 0 or 1, a count, the floats)."""
    at = start + 8 + int.from_bytes(payload[start : start + 8], "little")
    at += 1 + (8 + 4 * int.from_bytes(payload[at + 1 : at + 9], "little") if payload[at] else 0)
    for name in SAVED_FIELDS["BSL_SM_cpp"][2:]:
        fmt = "<16s" if name in OPINIONS else "<q" if name in COUNTERS else "<f"
        if name == field:
            return (at + 4 * component, "<f") if component is not None else (at, fmt)
        at += struct.calcsize(fmt)
    raise KeyError(field)


def model_from_bytes(classifier, field, component, value):
    data = classifier.to_bytes()
    payload = payload_of(data)
    start = payload.index((2).to_bytes(8, "little") + b"m0")  # the first model of the table
    QELT_cpp.from_bytes(resealed(data, replaced(payload, *model_field_at(payload, start, field, component), value)))


def model_pickle(classifier, field, component, value):
    version, sealed = classifier.registered_models[0].__getstate__()
    payload = payload_of(sealed)
    BSL_SM_cpp.__new__(BSL_SM_cpp).__setstate__(
        (version, resealed(sealed, replaced(payload, *model_field_at(payload, 0, field, component), value)))
    )


def model_tuple(classifier, field, component, value):
    state = list(qelt_cpp._saved_state(classifier.registered_models[0]))
    at = field_index(BSL_SM_cpp, field)
    if component is not None:
        state[at] = tuple(bits_of(value) if k == component else v for k, v in enumerate(state[at]))
    else:
        state[at] = value if field in COUNTERS else bits_of(value)
    BSL_SM_cpp.__new__(BSL_SM_cpp).__setstate__(tuple(state))


MODEL_PATHS = {
    "from_bytes": (model_from_bytes, "QELT_cpp checkpoint: model 0: "),
    "pickle": (model_pickle, "BSL_SM_cpp state: "),
    "format 1": (model_tuple, "BSL_SM_cpp state: "),
}

# m0 holds the trust (0.8, 0.1, 0.1) and counted conflicts in the call.
MODEL_CASES = [
    ("a trust belief of 1.6", "trust", 0, 1.6, "trust holds b = 1.6, d = 0.1, u = 0.1, a = 0: b, d, u, a must be in range [0;1] and b+d+u=1"),
    ("a trust belief of 2.7e38", "trust", 0, 2.7e38, "trust holds b = 2.7e+38,"),
    ("trust masses that add up to 1.2", "trust", 2, 0.3, "trust holds b = 0.8, d = 0.1, u = 0.3, a = 0:"),
    ("a negative trust base rate", "trust", 3, -0.5, "trust holds b = 0.8, d = 0.1, u = 0.1, a = -0.5:"),
    ("a modified belief above 2", "modified_trust", 0, 2.5, "modified_trust holds b = 2.5,"),
    ("a modified belief below -0.05", "modified_trust", 0, -0.0500001, "modified_trust holds b = -0.0500001,"),
    ("a negative modified disbelief", "modified_trust", 1, -0.01, "modified_trust holds b = 0.8, d = -0.01, u = 0.1, a = 0, which no penalty leaves"),
    ("a modified uncertainty of 1.5", "modified_trust", 2, 1.5, "which no penalty leaves of a trust"),
    ("an information opinion with uncertainty", "information_opinion", 2, 0.5, "information_opinion holds b = 0.0666047, d = 0.933395, u = 0.5, a = 0.0666047, which is not dogmatic (u = 0)"),
    ("a negative conflict", "conflict", None, -0.25, "conflict is -0.25, below 0"),
    ("a negative conflict count", "conflict_count", None, -1.0, "conflict_count is -1, below 0"),
    ("a negative count of conflicts", "ncumulative_conflict", None, -1, "ncumulative_conflict is -1, not a count of samples"),
    ("more true positives than conflicts", "pconflict_TP", None, 10**6, "pconflict_TP is 1000000, not a count of the "),
    ("a negative count of true negatives", "nconflict_TN", None, -1, "nconflict_TN is -1, not a count of the "),
]  # fmt: skip


@pytest.mark.parametrize("path", MODEL_PATHS)
@pytest.mark.parametrize(
    ("field", "component", "value", "message"), [pytest.param(*case[1:], id=case[0]) for case in MODEL_CASES]
)
def test_a_model_field_out_of_range_is_refused(kept, path, field, component, value, message):
    load, prefix = MODEL_PATHS[path]
    with pytest.raises(ValueError) as refused:
        load(kept, field, component, value)
    assert str(refused.value).startswith(prefix), refused.value
    assert message in str(refused.value)


# --- a classifier's fields ----------------------------------------------------------------------

FLOW_FIELDS = {
    "flow_ids": "<q", "last_seen": "<q", "last_probability": "<f", "conflicted_count": "<i", "clean": "<B", "entries": "<f",
}  # fmt: skip
SETTINGS = ("conflict_threshold", "max_penalty", "b", "trust_restore_speed")


def classifier_field_at(payload, state, field, index):
    """(offset, format) of a field, or of element `index` of a field of its flows, in the checked bytes
    of a classifier whose tuple state, by name, is `state`."""
    if field == "base_rate_choice":  # after the four settings
        settings = struct.pack("<4I", *(state[k] for k in SETTINGS))
        return payload.index(settings) + len(settings), "<i"
    flows = state["flow_states"]
    at = payload.index(struct.pack("<Q", len(flows["flow_ids"]) // 8) + flows["flow_ids"])
    for name, fmt in FLOW_FIELDS.items():
        if name == field:
            return at + 8 + index * struct.calcsize(fmt), fmt
        at += 8 + len(flows[name])
    raise KeyError(field)


def classifier_from_bytes(classifier, field, index, value):
    data = classifier.to_bytes()
    payload = payload_of(data)
    at = classifier_field_at(payload, named_state(classifier), field, index)
    QELT_cpp.from_bytes(resealed(data, replaced(payload, *at, value)))


def classifier_file(classifier, field, index, value, directory):
    data = classifier.to_bytes()
    payload = payload_of(data)
    at = classifier_field_at(payload, named_state(classifier), field, index)
    path = directory / "classifier.qelt"
    path.write_bytes(resealed(data, replaced(payload, *at, value)))
    QELT_cpp.load(path)


def classifier_pickle(classifier, field, index, value):
    version, sealed, models = classifier.__getstate__()
    payload = payload_of(sealed)
    at = classifier_field_at(payload, named_state(classifier), field, index)
    QELT_cpp.__new__(QELT_cpp).__setstate__((version, resealed(sealed, replaced(payload, *at, value)), models))


def classifier_tuple(classifier, field, index, value):
    state = list(qelt_cpp._saved_state(classifier))
    if field == "base_rate_choice":
        state[field_index(QELT_cpp, field)] = value
    else:
        at = field_index(QELT_cpp, "flow_states")
        flows = list(state[at])
        k = SAVED_FIELDS["flow_states"].index(field)
        fmt = FLOW_FIELDS[field]
        flows[k] = replaced(flows[k], index * struct.calcsize(fmt), fmt, value)
        state[at] = tuple(flows)
    QELT_cpp.__new__(QELT_cpp).__setstate__(tuple(state))


CLASSIFIER_PATHS = {
    "from_bytes": (classifier_from_bytes, "QELT_cpp checkpoint: "),
    "load": (classifier_file, "QELT_cpp checkpoint: "),
    "pickle": (classifier_pickle, "QELT_cpp state: "),
    "format 3": (classifier_tuple, "QELT_cpp state: "),
}

# Flow 0, the smallest id, is the one filed at the first sample, under the previous_flow_id that a
# new classifier starts with; the first entry is the conflict count of model 0 in the first flow
# that had a model in penalty. The call ran 60 samples.
FLOW_0 = "flow_states: flow -9223372036854775808"
CLASSIFIER_CASES = [
    ("mode 3", "base_rate_choice", None, 3, 'base_rate_choice 3 is no operation mode: 0 ("prior") or 1 ("trust")'),
    ("mode -1", "base_rate_choice", None, -1, "base_rate_choice -1 is no operation mode"),
    ("more models in penalty than models", "conflicted_count", 0, 5, f"{FLOW_0} has a conflicted_count of 5, not a count of its 4 models"),
    ("fewer than no models in penalty", "conflicted_count", 0, -1, f"{FLOW_0} has a conflicted_count of -1"),
    ("a flow seen at the clock", "last_seen", 0, 60, f"{FLOW_0} was last seen at sample 60, not before the flow_clock 60"),
    ("a flow seen before the first sample", "last_seen", 0, -2, f"{FLOW_0} was last seen at sample -2"),
    ("a negative conflict count filed", "entries", 0, -1.0, "has a negative conflict_count for model 0"),
]  # fmt: skip


@pytest.mark.parametrize("path", CLASSIFIER_PATHS)
@pytest.mark.parametrize(
    ("field", "index", "value", "message"), [pytest.param(*case[1:], id=case[0]) for case in CLASSIFIER_CASES]
)
def test_a_classifier_field_out_of_range_is_refused(kept, tmp_path, path, field, index, value, message):
    load, prefix = CLASSIFIER_PATHS[path]
    assert named_state(kept)["flow_clock"] == 60
    with pytest.raises(ValueError) as refused:
        load(kept, field, index, value, *([tmp_path] if path == "load" else []))
    assert str(refused.value).startswith(prefix), refused.value
    assert message in str(refused.value)


# --- the edges ----------------------------------------------------------------------------------


def edge_models():
    """Models at the edges of the ranges, as the setters and the trust shift leave them: a fresh
    model (the zero trust), a NaN in the trust (which passes the opinion check), a dogmatic trust
    shifted to the least belief a penalty leaves, one shifted to (-0.05, 1.05), and masses of 2 with
    a NaN uncertainty shifted to a belief of 2."""
    fresh = BSL_SM_cpp()
    fresh.name = "fresh"
    shifted = []
    for name, trust, offset in [
        ("nan", (math.nan, 0.5, 0.5), 0.25),
        ("least", (0.2000000179, 0.8, 0.0), 1.0),
        ("distrusted", (0.0, 1.0, 0.0), 0.0),
        ("most", (1.0, 1.0, math.nan), -1.0),
    ]:
        model = BSL_SM_cpp()
        model.name = name
        model.set_initial_trust_opinion(*trust)
        qelt_cpp.modify_trust(model.trust, offset, model.modified_trust)
        shifted.append(model)
    assert shifted[1].modified_trust.b == float.fromhex("-0x1.9999ap-5")
    assert (shifted[2].modified_trust.b, shifted[3].modified_trust.b) == (pytest.approx(-0.05), 2.0)
    return [fresh, *shifted]


def test_the_edges_of_every_range_load_bit_for_bit(kept):
    models = edge_models()
    classifier = QELT_cpp()
    for model in models:
        classifier.add_model(model)
    for model in models:
        version, sealed = model.__getstate__()
        loaded = BSL_SM_cpp.__new__(BSL_SM_cpp)
        loaded.__setstate__((version, sealed))
        assert full_state(loaded) == full_state(model)
        old = BSL_SM_cpp.__new__(BSL_SM_cpp)
        old.__setstate__(qelt_cpp._saved_state(model))
        assert full_state(old) == full_state(model)
    for sound in (classifier, kept):  # kept: a flow last seen at sample -1, flows in penalty
        data = sound.to_bytes()
        assert QELT_cpp.from_bytes(data).to_bytes() == data



# --- saving ---------------------------------------------------------------------------------------


def out_of_range_mode(classifier):
    classifier.base_rate_choice = 7  # taken by the property; no call and no load takes it


def out_of_range_trust(classifier):
    classifier.registered_models[0].trust.b = 1.6  # written through the view


SAVES = {
    "to_bytes": lambda classifier, _: classifier.to_bytes(),
    "save": lambda classifier, directory: classifier.save(directory / "classifier.qelt"),
    "pickle": lambda classifier, _: pickle.dumps(classifier),
    "deepcopy": lambda classifier, _: copy.deepcopy(classifier),
}


@pytest.mark.parametrize("save", SAVES)
@pytest.mark.parametrize(
    ("damage", "message"),
    [(out_of_range_mode, "base_rate_choice 7 is no operation mode"), (out_of_range_trust, "model 0: trust holds b = 1.6")],
)
def test_a_state_that_no_load_would_take_is_not_saved(tmp_path, save, damage, message):
    classifier, _ = stream_ensemble(1)
    damage(classifier)
    with pytest.raises(ValueError, match="cannot save this state, which no load would take") as refused:
        SAVES[save](classifier, tmp_path)
    assert message in str(refused.value)
    assert not list(tmp_path.iterdir())  # nothing written, not even a temporary file
