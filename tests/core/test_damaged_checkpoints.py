"""Damaged checkpoints of a small classifier mid-stream: every bit flipped in its checked bytes is
refused with ValueError before anything is allocated for it, and no bit flipped anywhere in its
pickle loads into a classifier that predicts differently."""

import os
import pickle
import tracemalloc
import warnings
from collections import Counter

import numpy as np
import pytest

from checkpoints import full_state, in_penalty, run_batch, stream_batches, stream_ensemble
from ensembles import bits
from qelt_cpp import QELT_cpp
from oracle.sealing import HEADER, payload_of, resealed

MAGIC = b"qelt_cpp"  # then the kind: QELT or BSLM


@pytest.fixture(scope="module")
def midstream():
    """A "trust"-mode classifier of four models after a call of 20 samples over interleaved flows,
    which it keeps, with a model in penalty; and the next batch of the stream."""
    first, rest = stream_batches(3, 60, [20])
    classifier, models = stream_ensemble(1)
    classifier.keep_flow_states = True
    run_batch(classifier, models, first)
    assert any(in_penalty(m) for m in models) and classifier.flow_state_count > 1
    return classifier, rest


def flipped(data, bit):
    damaged = bytearray(data)
    damaged[bit // 8] ^= 1 << (bit % 8)
    return bytes(damaged)


# What Python allocates for a refusal: the error and its message. (The core's own allocations,
# which tracemalloc does not see, are counted by tests/core/native/checkpoint_test.cpp.)
ERROR_BYTES = 1024


def refusal_allocating(damaged):
    """Loads a damaged checkpoint, which must be refused with ValueError; returns what Python
    allocated at most during the load."""
    refusal = None
    before = tracemalloc.get_traced_memory()[0]
    tracemalloc.reset_peak()
    try:
        QELT_cpp.from_bytes(damaged)
    except ValueError as error:
        refusal = error
    allocated = tracemalloc.get_traced_memory()[1] - before
    assert str(refusal).startswith("QELT_cpp checkpoint: "), refusal
    return allocated


def refusals_allocating(damages, tries=5):
    """The most that Python allocated during one of the refused loads. tracemalloc sees every
    thread's allocations (a Dask client's, say), which only ever add to a load's: a load over
    the bound is tried again, and its least count kept."""
    most = 0
    tracemalloc.start()
    try:
        for damaged in damages:
            allocated = refusal_allocating(damaged)
            for _ in range(tries - 1):
                if allocated < ERROR_BYTES:
                    break
                allocated = min(allocated, refusal_allocating(damaged))
            most = max(most, allocated)
    finally:
        tracemalloc.stop()
    return most


def test_every_flipped_bit_and_every_cut_is_refused(midstream):
    data = midstream[0].to_bytes()
    flips = (flipped(data, bit) for bit in range(8 * len(data)))
    cuts = (data[:length] for length in range(len(data)))
    # The checksum refuses them before a byte of the payload is read: only the error is made.
    assert refusals_allocating([*flips, *cuts, data + b"\0"]) < ERROR_BYTES


def test_a_checkpoint_round_trips_to_the_same_bytes(midstream):
    data = midstream[0].to_bytes()
    assert QELT_cpp.from_bytes(data).to_bytes() == data
    assert QELT_cpp.from_bytes(resealed(data, payload_of(data))).to_bytes() == data  # the tests' sealing is the format's


def first_replaced(data, old, new):
    assert old in data
    return data.replace(old, new, 1)


def named_classifier():
    """Models whose names and labels the crafted checkpoints below find in the bytes."""
    classifier, models = stream_ensemble(0)
    for model, name in zip(models, ("NAME_A", "NAME_B", "NAME_C", "NAME_D")):
        classifier.remove_model(model.name)
        model.name = name
        classifier.add_model(model)
    classifier.true_labels = np.array([True, False, True, True, False, False, True, False, True, True, False])
    return classifier


LENGTH_OF_A = (6).to_bytes(8, "little") + b"NAME_A"
LABELS = (11).to_bytes(8, "little") + bytes([1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0])

# Payloads that damage does not explain but a checkpoint crafted elsewhere might hold, sealed with
# a checksum that fits: each refused by the check of what it breaks.
CRAFTED = [
    ("a name that is not UTF-8", lambda p: first_replaced(p, b"NAME_A", b"\xffAME_A"), "not UTF-8"),
    ("two names alike in the name map", lambda p: p.replace(b"NAME_B", b"NAME_A"), "a name twice"),
    ("a length far beyond the bytes", lambda p: first_replaced(p, LENGTH_OF_A, (1 << 40).to_bytes(8, "little") + b"NAME_A"), "claims 1099511627776 elements"),
    ("a length just beyond the bytes", lambda p: p[: p.index(LENGTH_OF_A)] + (len(p) - p.index(LENGTH_OF_A) - 7).to_bytes(8, "little") + p[p.index(LENGTH_OF_A) + 8 :], "remain"),
    ("a true label of 2", lambda p: first_replaced(p, LABELS, LABELS[:-1] + b"\2"), "not a bool"),
    ("a byte after the fields", lambda p: p + b"\0", "1 bytes follow"),
    ("no fields", lambda p: b"", "remain"),
    ("models of a later format", lambda p: (3).to_bytes(4, "little") + p[4:], "models of format version 3"),
    ("a table of fewer models than the registry names", lambda p: p[:4] + (3).to_bytes(8, "little") + p[12:], "."),
]  # fmt: skip


@pytest.mark.parametrize(("craft", "message"), [pytest.param(c, m, id=i) for i, c, m in CRAFTED])
def test_crafted_payloads_are_refused_by_what_they_break(craft, message):
    data = named_classifier().to_bytes()
    crafted = resealed(data, craft(payload_of(data)))
    assert refusals_allocating([crafted]) < ERROR_BYTES
    with pytest.raises(ValueError, match=message):
        QELT_cpp.from_bytes(crafted)


@pytest.mark.parametrize(
    ("header", "message"),
    [({"version": 5}, "format version 5 cannot be read"), ({"layout": 2}, "its layout is a pickle's")],
)
def test_a_later_version_or_the_pickles_layout_is_refused(midstream, header, message):
    data = midstream[0].to_bytes()
    with pytest.raises(ValueError, match=message):
        QELT_cpp.from_bytes(resealed(data, payload_of(data), **header))


def checked_ranges(pickled):
    """Where the checked bytes of each record lie in a pickle."""
    ranges = []
    for kind in (b"QELT", b"BSLM"):
        at = pickled.find(MAGIC + kind)
        while at >= 0:
            length = int.from_bytes(pickled[at + 20 : at + HEADER], "little")
            ranges.append(range(8 * at, 8 * (at + HEADER + length + 8)))
            at = pickled.find(MAGIC + kind, at + 1)
    return ranges


def test_no_flipped_bit_of_a_pickle_loads_into_a_classifier_that_predicts_differently(midstream):
    classifier, rest = midstream
    pickled = pickle.dumps(classifier, protocol=pickle.HIGHEST_PROTOCOL)
    sound = pickle.loads(pickled)
    state = full_state(sound)
    expected = bits(run_batch(sound, sound.registered_models, rest)).tolist()
    ranges = checked_ranges(pickled)
    assert len(ranges) == 5  # the classifier's and its four models'
    outcomes = Counter()
    # Under the sanitizers a flip in pickle's framing that claims a huge length ends the process
    # (ASan refuses the allocation that CPython reports as MemoryError): only the checked bytes.
    everywhere = os.environ.get("QELT_SANITIZED") != "1"
    for bit in range(8 * len(pickled)) if everywhere else [bit for r in ranges for bit in r]:
        inside = any(bit in r for r in ranges)
        try:
            with warnings.catch_warnings():  # nanobind's, when pickle's framing builds an object twice
                warnings.simplefilter("ignore", RuntimeWarning)
                loaded = pickle.loads(flipped(pickled, bit))
        except Exception as error:  # noqa: BLE001 - what pickle's framing raises is pickle's
            assert type(error) is ValueError or not inside, f"bit {bit}: {error!r}"
            outcomes[type(error).__name__] += 1
            continue
        assert not inside, f"bit {bit} of checked bytes loaded"
        if not isinstance(loaded, QELT_cpp):  # pickle's framing built something else
            outcomes[f"loaded a {type(loaded).__name__}"] += 1
            continue
        assert full_state(loaded) == state, f"bit {bit} loaded another state"
        assert bits(run_batch(loaded, loaded.registered_models, rest)).tolist() == expected
        outcomes["loaded the same classifier"] += 1
    assert outcomes["ValueError"] >= sum(len(r) for r in ranges)
    print(dict(outcomes))
