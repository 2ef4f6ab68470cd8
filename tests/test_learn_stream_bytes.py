"""A stream's state kept apart from the fitted estimators: saved as bytes that run no code to
load, it carries on bit for bit in an ensemble fitted alike, and damage is refused."""

import base64
import hashlib
import json
import pickle

import numpy as np
import pytest
from ensembles import bits
from learn_models import fitted_ensemble, flipped_rows, split_data

DIGEST = 32
MAGIC = b"qelt_learn stream\n"


def streamed(label_weights):
    """The fitted ensemble as a pickle made right after fit; the same ensemble after a stream
    over flows that learned labels (some by the key of their event, others still waiting) and
    left the tree in penalty; and the rest of the stream."""
    ensemble = fitted_ensemble("trust", bonuses={"tree": (0.05, 0.1)}, label_weights=label_weights, label_max_age=200)
    fitted = pickle.dumps(ensemble)
    rows = flipped_rows(ensemble, split_data()[2], 100)
    flows = np.arange(rows.shape[1]) % 3
    ensemble.partial_fuse_proba(rows[:, :120], flow_ids=flows[:120], keys=[("event", i) for i in range(120)])
    ensemble.learn_fused_labels(rows[:, :60], np.arange(60) % 2)
    ensemble.learn_keyed_labels([("event", i) for i in range(100)], np.arange(100) % 2)
    ensemble.partial_fuse_one(rows[:, 120], flow_id=0, key=b"\x00one")
    ensemble.partial_fuse_proba(rows[:, 121:150], flow_ids=flows[121:150])
    assert ensemble.flow_state_count_ > 1 and any(ensemble.conflicts_.values())
    assert ensemble.label_buffer_count_ == 21
    return fitted, ensemble, (rows[:, 150:], flows[150:])


@pytest.fixture(scope="module", params=["exponential", "linear"])
def stream(request):
    return streamed(request.param)


@pytest.fixture(scope="module")
def exponential():
    return streamed("exponential")


@pytest.fixture(scope="module")
def linear():
    return streamed("linear")


def carried_on(ensemble, rest):
    """The rest of the stream, before and after the labels of the events still waiting."""
    fused = bits(ensemble.partial_fuse_proba(rest[0][:, :20], flow_ids=rest[1][:20])[:, 1]).tolist()
    keys = [("event", i) for i in range(100, 120)]
    ensemble.learn_keyed_labels(keys, np.arange(20) % 2).learn_label(b"\x00one", 1)
    fused += bits(ensemble.partial_fuse_proba(rest[0][:, 20:], flow_ids=rest[1][20:])[:, 1]).tolist()
    return fused, ensemble.label_buffer_count_


def from_file(ensemble, fitted, tmp_path):
    path = tmp_path / "stream.qelt"
    ensemble.save_stream(path)
    return pickle.loads(fitted).load_stream(path)


def from_bytes(ensemble, fitted, tmp_path):
    return pickle.loads(fitted).stream_from_bytes(ensemble.stream_to_bytes())


@pytest.mark.parametrize("restore", [from_bytes, from_file])
def test_the_stream_carries_on_in_an_ensemble_fitted_alike(stream, restore, tmp_path):
    fitted, ensemble, rest = stream
    restored = restore(ensemble, fitted, tmp_path)
    assert restored.flow_state_count_ == ensemble.flow_state_count_
    assert restored.stream_to_bytes() == ensemble.stream_to_bytes()
    expected = carried_on(pickle.loads(pickle.dumps(ensemble)), rest)
    assert carried_on(restored, rest) == expected


def test_no_stream_saves_and_loads_as_none(stream):
    fitted, ensemble, _ = stream
    restored = pickle.loads(pickle.dumps(ensemble)).stream_from_bytes(pickle.loads(fitted).stream_to_bytes())
    assert restored.flow_state_count_ == 0 and restored.stream_to_bytes() == pickle.loads(fitted).stream_to_bytes()


def test_every_flipped_bit_and_every_cut_is_refused(stream):
    fitted, ensemble, _ = stream
    data = ensemble.stream_to_bytes()
    target = pickle.loads(fitted)
    for bit in range(8 * len(data)):
        damaged = bytearray(data)
        damaged[bit // 8] ^= 1 << (bit % 8)
        with pytest.raises(ValueError, match="^cannot load this stream: "):
            target.stream_from_bytes(bytes(damaged))
    for length in range(len(data)):
        with pytest.raises(ValueError, match="^cannot load this stream: "):
            target.stream_from_bytes(data[:length])
    assert target.flow_state_count_ == 0  # nothing was set


def parts(data):
    """The description and the engine's checkpoint of a stream's bytes."""
    at = len(MAGIC) + 4
    length = int.from_bytes(data[at : at + 8], "little")
    description = json.loads(data[at + 8 : at + 8 + length])
    return description, data[at + 16 + length : -DIGEST]


def sealed(description, engine, version=2, text=None):
    """A stream's bytes with a digest that fits: what a state crafted elsewhere looks like."""
    text = json.dumps(description).encode() if text is None else text
    body = (
        MAGIC + version.to_bytes(4, "little") + len(text).to_bytes(8, "little") + text
        + len(engine).to_bytes(8, "little") + engine
    )  # fmt: skip
    return body + hashlib.blake2b(body, digest_size=DIGEST).digest()


def changed(**fields):
    return lambda d, e: sealed({**d, **fields}, e)


def settings_changed(**fields):
    return lambda d, e: sealed({**d, "settings": {**d["settings"], **fields}}, e)


def learned_changed(**fields):
    return lambda d, e: sealed({**d, "learned": {**d["learned"], **fields}}, e)


def tally_changed(**fields):
    return lambda d, e: sealed({**d, "learned": {**d["learned"], "tally": {**d["learned"]["tally"], **fields}}}, e)


def pending_changed(**fields):
    return lambda d, e: sealed({**d, "pending": {**d["pending"], **fields}}, e)


def engine_flipped(d, e):
    return sealed(d, e[:40] + bytes([e[40] ^ 1]) + e[41:])


# States that damage does not explain but that a state crafted elsewhere might hold, sealed with
# a digest that fits: each refused by the check of what it breaks.
CRAFTED = [
    ("another version", lambda d, e: sealed(d, e, version=3), "format version 3"),
    ("other estimators", changed(names=["logistic", "bayes", "tree"]), "not of"),
    ("a field missing", lambda d, e: sealed({k: v for k, v in d.items() if k != "pending"}, e), "must hold"),
    ("settings missing one", lambda d, e: sealed({**d, "settings": {"b": 1.0}}, e), "settings must name"),
    ("a setting out of range", settings_changed(max_penalty=7.0), "max_penalty"),
    ("a label setting out of range", settings_changed(label_buffer_size=0), "label_buffer_size"),
    ("bonuses of another length", settings_changed(bonuses=[[0, 0]]), "settings are damaged"),
    ("a trust its record does not earn", learned_changed(trust=[[0.5, 0.3, 0.2]] * 3), "trust is not the trust"),
    ("labels but no stream", lambda d, e: sealed(d, b""), "but no stream"),
    ("a damaged engine", engine_flipped, "its engine: QELT_cpp checkpoint: the checksum"),
    ("not JSON", lambda d, e: sealed(d, e, text=b"{names"), "not JSON"),
    ("an unknown way of learning", learned_changed(kind="quadratic"), "what it learned must be"),
    ("an event after the clock", pending_changed(clock=3), "times must rise"),
    ("events out of order", pending_changed(times=[5, 4] + list(range(6, 25))), "times must rise"),
    ("a key twice", pending_changed(keys=[1, 1] + list(range(2, 21))), "the key 1 twice"),
    ("a key of another type", pending_changed(keys=[1.5] + list(range(1, 21))), "no int, str, bytes"),
    ("predictions out of range", pending_changed(values=base64.b64encode(np.full(63, 1.5, "<f4").tobytes()).decode()), "within \\[0, 1\\]"),
    ("too few predictions", pending_changed(values=""), "not n_models per event"),
]  # fmt: skip
EXPONENTIAL = [
    ("a negative loss", learned_changed(losses=[-1.0, 2.0, 3.0]), "finite sums, none negative"),
    ("too few losses", learned_changed(losses=[1.0, 2.0]), "finite sums, none negative"),
    ("a rate out of range", learned_changed(rate=-1.0), "rate must be finite"),
    ("a share out of range", learned_changed(share=1.5), "share must lie"),
]  # fmt: skip
LINEAR = [
    ("a record with a negative sum", tally_changed(samples=-1.0), "negative or non-finite"),
    ("a record of text", tally_changed(confusion="many"), "must be a number"),
    ("a ragged record", tally_changed(confusion=[[1.0], [1.0, 2.0]]), "not a table of numbers"),
]  # fmt: skip


def refused(stream, craft, message):
    fitted, ensemble, _ = stream
    crafted = craft(*parts(ensemble.stream_to_bytes()))
    with pytest.raises(ValueError, match=message):
        pickle.loads(fitted).stream_from_bytes(crafted)


@pytest.mark.parametrize(("craft", "message"), [pytest.param(c, m, id=i) for i, c, m in CRAFTED])
def test_crafted_states_are_refused_by_what_they_break(stream, craft, message):
    refused(stream, craft, message)


@pytest.mark.parametrize(("craft", "message"), [pytest.param(c, m, id=i) for i, c, m in EXPONENTIAL])
def test_crafted_exponential_records_are_refused(exponential, craft, message):
    refused(exponential, craft, message)


@pytest.mark.parametrize(("craft", "message"), [pytest.param(c, m, id=i) for i, c, m in LINEAR])
def test_crafted_linear_records_are_refused(linear, craft, message):
    refused(linear, craft, message)


def test_a_stream_saved_before_keyed_labels_loads_as_it_was(linear):
    """Format 1 held the linear record as "tally" and "trust" and no setting of keyed labels."""
    fitted, ensemble, rest = linear
    before = pickle.loads(pickle.dumps(ensemble))
    before._calls.pending = None  # that release kept no events waiting
    description, engine = parts(before.stream_to_bytes())
    learned = description.pop("learned")
    del description["pending"]
    description.update(tally=learned["tally"], trust=learned["trust"])
    for name in ("relative_conflict_threshold", "label_weights", "label_rate", "label_share", "label_buffer_size", "label_max_age"):
        del description["settings"][name]
    # The ensemble streamed with the settings that release behaved as.
    assert before.label_weights == "linear" and before.label_half_life == 3000.0
    loaded = pickle.loads(fitted).stream_from_bytes(sealed(description, engine, version=1))
    loaded.set_params(label_max_age=None)  # as that release behaved
    expected = bits(before.partial_fuse_proba(rest[0], flow_ids=rest[1])[:, 1]).tolist()
    assert bits(loaded.partial_fuse_proba(rest[0], flow_ids=rest[1])[:, 1]).tolist() == expected
