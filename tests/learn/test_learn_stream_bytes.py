"""A stream's state kept apart from the fitted estimators: saved as bytes that run no code to
load, it carries on bit for bit in an ensemble fitted alike, and damage is refused."""

import base64
import hashlib
import json
import pickle
import tracemalloc
from pathlib import Path

import numpy as np
import pytest
from ensembles import bits
from learn_models import fitted_ensemble, flipped_rows, split_data
from oracle.sealing import CHECKSUM, HEADER, sealed as sealed_checkpoint

import qelt_cpp

# The envelope of the formats before the checkpoints' own: its magic, and a BLAKE2b digest.
EARLIER_MAGIC = b"qelt_learn stream\n"
EARLIER_DIGEST = 32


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


def test_a_stream_that_learned_labels_before_fusing_saves_and_carries_on(stream):
    fitted, _, rest = stream
    ensemble = pickle.loads(fitted)
    ensemble.learn_fused_labels(rest[0][:, :10], np.arange(10) % 2)  # starts the stream: no call fused
    restored = pickle.loads(fitted).stream_from_bytes(ensemble.stream_to_bytes())
    assert restored.stream_to_bytes() == ensemble.stream_to_bytes()
    fused = ensemble.partial_fuse_proba(rest[0][:, 10:], flow_ids=rest[1][10:])
    np.testing.assert_array_equal(restored.partial_fuse_proba(rest[0][:, 10:], flow_ids=rest[1][10:]), fused)


EARLIER_FILE = Path(__file__).resolve().parent / "pickles" / "qelt_learn-stream-2.bin"


@pytest.mark.parametrize("envelope", ["current", "earlier"])
def test_every_flipped_bit_and_every_cut_is_refused(stream, envelope):
    fitted, ensemble, _ = stream
    data = ensemble.stream_to_bytes() if envelope == "current" else EARLIER_FILE.read_bytes()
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
    payload = data[HEADER:-CHECKSUM]
    length = int.from_bytes(payload[:8], "little")
    return json.loads(payload[8 : 8 + length]), payload[8 + length :]


def sealed(description, engine, version=4, text=None):
    """A stream's bytes with a checksum that fits: what a state crafted elsewhere looks like."""
    text = json.dumps(description).encode() if text is None else text
    return sealed_checkpoint("STRM", version, len(text).to_bytes(8, "little") + text + engine)


def earlier_sealed(description, engine, version):
    """A stream's bytes of format 1 or 2, in the envelope of their own."""
    text = json.dumps(description).encode()
    body = (
        EARLIER_MAGIC + version.to_bytes(4, "little") + len(text).to_bytes(8, "little") + text
        + len(engine).to_bytes(8, "little") + engine
    )  # fmt: skip
    return body + hashlib.blake2b(body, digest_size=EARLIER_DIGEST).digest()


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
    ("another version", lambda d, e: sealed(d, e, version=5), "format version 5 cannot be read"),
    ("a fault log in format 3", lambda d, e: sealed(d, e, version=3), "must hold"),
    ("another kind", lambda d, e: sealed_checkpoint("QELT", 3, sealed(d, e)[HEADER:-CHECKSUM]), 'holds a "QELT" checkpoint, not a "STRM" one'),
    ("an earlier version in this envelope", lambda d, e: sealed(d, e, version=2), "format version 2 cannot be read"),
    ("a description beyond the payload", lambda d, e: sealed_checkpoint("STRM", 3, (10**6).to_bytes(8, "little") + b"{}"), "the description claims 1000000 bytes, only 2 remain"),
    ("no room for the description's length", lambda d, e: sealed_checkpoint("STRM", 3, b"{}"), "the description is cut short"),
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
    # Fields whose range is known, each refused by name.
    ("a bonus beyond 1", settings_changed(bonuses=[[1.5, 0], [0.05, 0.1], [0, 0]]), r"bonuses must be pairs of numbers within \[0, 1\]"),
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
    ("log losses beyond any", tally_changed(log_losses=[1e12] * 3), "log losses beyond"),
]  # fmt: skip


def refused(stream, craft, message):
    fitted, ensemble, _ = stream
    crafted = craft(*parts(ensemble.stream_to_bytes()))
    with pytest.raises(ValueError, match=message):
        pickle.loads(fitted).stream_from_bytes(crafted)


@pytest.mark.parametrize("given", [12, 10**10, "qelt_learn stream", None, [1, 2]])
def test_only_bytes_like_data_is_read_and_nothing_else_allocated(stream, given):
    target = pickle.loads(stream[0])
    tracemalloc.start()
    try:
        with pytest.raises(TypeError, match=f"bytes-like object, got {type(given).__name__}"):
            target.stream_from_bytes(given)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 1 << 20  # an int is not a length to allocate
    # Any bytes-like object holds a stream.
    data = stream[1].stream_to_bytes()
    for form in (bytearray(data), memoryview(data)):
        assert target.stream_from_bytes(form).stream_to_bytes() == data


@pytest.mark.parametrize(
    "other",
    [{"conflict_threshold": 0.2}, {"trust_restore_speed": 0.25}, {"score_share": 0.9}, {"bonuses": None}],
    ids=lambda other: next(iter(other)),
)
@pytest.mark.parametrize("restore", ["bytes", "file"])
def test_a_stream_this_ensemble_cannot_carry_on_is_refused_and_its_own_kept(stream, other, restore, tmp_path):
    fitted, ensemble, rest = stream
    elsewhere = fitted_ensemble("trust", **{"bonuses": {"tree": (0.05, 0.1)}, **other})
    elsewhere.partial_fuse_proba(rest[0][:, :20], flow_ids=rest[1][:20])
    target = pickle.loads(pickle.dumps(ensemble))
    before = target.stream_to_bytes()
    path = tmp_path / "stream.qelt"
    elsewhere.save_stream(path)
    name = next(iter(other))
    with pytest.raises(ValueError, match=rf"^cannot load this stream: it started with {name}=.*, where this ensemble has {name}="):
        if restore == "bytes":
            target.stream_from_bytes(elsewhere.stream_to_bytes())
        else:
            target.load_stream(path)
    assert target.stream_to_bytes() == before
    assert carried_on(target, rest) == carried_on(pickle.loads(pickle.dumps(ensemble)), rest)


def reconfigured(**flags):
    """The stream's bytes, sealed again around an engine whose flags were set otherwise."""

    def craft(d, e):
        classifier = qelt_cpp.QELT_cpp.from_bytes(e)
        for name, value in flags.items():
            setattr(classifier, name, value)
        return sealed(d, classifier.to_bytes())

    return craft


def engine_models_changed(change):
    def craft(d, e):
        classifier = qelt_cpp.QELT_cpp.from_bytes(e)
        for model in classifier.registered_models:
            change(model)
        return sealed(d, classifier.to_bytes())

    return craft


# What an ensemble could not carry on although the settings in the bytes are its own: the engine
# inside them holds others, or settings out of their range agree with an engine crafted to match.
RECONFIGURED = [
    ("engine's restore speed", {"trust_restore_speed": 0.25}, settings_changed(trust_restore_speed=0.25), "not configured as"),
    ("kept flows off", {}, reconfigured(keep_flow_states=False), "keeps no flow states"),
    ("a trace", {}, reconfigured(enable_debugging=True), "traces"),
    ("labels compared", {}, reconfigured(compare_to_true_labels=True), "compares"),
    ("trust's base rate", {}, engine_models_changed(lambda m: setattr(m.trust, "a", 0.5)), "trust of the stream's models"),
]  # fmt: skip


@pytest.mark.parametrize(("params", "craft", "message"), [pytest.param(*r[1:], id=r[0]) for r in RECONFIGURED])
def test_an_engine_otherwise_configured_than_its_settings_is_refused(stream, params, craft, message):
    fitted, ensemble, _ = stream
    target = pickle.loads(fitted).set_params(**params)
    with pytest.raises(ValueError, match=message):
        target.stream_from_bytes(craft(*parts(ensemble.stream_to_bytes())))
    assert target.flow_state_count_ == 0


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
    before.stream_._pending = None  # that release kept no events waiting
    description, engine = parts(before.stream_to_bytes())
    learned = description.pop("learned")
    del description["pending"], description["faults"]
    description.update(tally=learned["tally"], trust=learned["trust"])
    for name in ("relative_conflict_threshold", "label_weights", "label_rate", "label_share", "label_buffer_size", "label_max_age"):
        del description["settings"][name]
    # The ensemble streamed with the settings that release behaved as.
    assert before.label_weights == "linear" and before.label_half_life == 3000.0
    # As that release behaved; a stream carries on only with the settings it started with.
    loaded = pickle.loads(fitted).set_params(label_max_age=None)
    loaded.stream_from_bytes(earlier_sealed(description, engine, version=1))
    expected = bits(before.partial_fuse_proba(rest[0], flow_ids=rest[1])[:, 1]).tolist()
    assert bits(loaded.partial_fuse_proba(rest[0], flow_ids=rest[1])[:, 1]).tolist() == expected


def latest_batch(ensemble, rest):
    ensemble.partial_fuse_proba(rest[0][:, :29], flow_ids=rest[1][:29])


def latest_event(ensemble, rest):
    ensemble.partial_fuse_one(rest[0][:, 29], flow_id=2)


def bad_value_at_the_end(ensemble, rest):
    rows = rest[0][:, :29].copy()  # the shape of the stream's latest batch
    rows[2, -1] = 1.5
    ensemble.partial_fuse_proba(rows, flow_ids=rest[1][:29])


def bad_flow_ids(ensemble, rest):
    ensemble.partial_fuse_proba(rest[0][:, :29], flow_ids=[1.5] * 29)


def bad_keys(ensemble, rest):
    ensemble.partial_fuse_proba(rest[0][:, :29], keys=[("event", 0)] * 29)  # a key twice


def bad_event_value(ensemble, rest):
    ensemble.partial_fuse_one([0.25, 0.5, 1.5], flow_id=2)


def bad_event_flow(ensemble, rest):
    ensemble.partial_fuse_one(rest[0][:, 0], flow_id=1.5)


REFUSED_CALLS = [
    (latest_batch, bad_value_at_the_end), (latest_batch, bad_flow_ids), (latest_batch, bad_keys),
    (latest_event, bad_event_value), (latest_event, bad_event_flow),
]  # fmt: skip


@pytest.mark.parametrize(("latest", "refused_call"), REFUSED_CALLS, ids=lambda f: f.__name__)
def test_a_refused_streaming_call_leaves_the_streams_bytes_as_they_were(stream, latest, refused_call):
    _, streamed_ensemble, rest = stream
    ensemble = pickle.loads(pickle.dumps(streamed_ensemble))
    latest(ensemble, rest)  # its inputs are what the refused call would overwrite
    before = ensemble.stream_to_bytes()
    with pytest.raises((TypeError, ValueError)):
        refused_call(ensemble, rest)
    assert ensemble.stream_to_bytes() == before
