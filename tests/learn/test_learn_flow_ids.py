"""Flow ids of any kind: integers as they are, other labels by a stable 64-bit hash."""

import os
import subprocess
import sys

import numpy as np
import pytest
from ensembles import bits, misaligned
from learn_models import fitted_ensemble, flipped_rows, split_data

import qelt_cpp
from qelt_learn._inputs import in_partition, owned_flow_ids

pd = pytest.importorskip("pandas")
pa = pytest.importorskip("pyarrow")


def ids(labels):
    return owned_flow_ids(labels, len(labels)).tolist()


def signed(value):
    return value - (1 << 64) if value >= 1 << 63 else value


# XXH64 as the xxHash reference computes it: texts over their UTF-8 with seed 0 (the published
# test vectors), byte strings with seed 1, tuples over their elements' ids with seed 2.
KNOWN = [
    ("", signed(0xEF46DB3751D8E999)),
    ("a", signed(0xD24EC4F1A98C6E5B)),
    ("abc", signed(0x44BC2CF5AD770999)),
    ("héllo", 4310053764713069540),
    ("x" * 40, -7894996728292697899),  # the 32-byte stripes of a long input
    (b"abc", -4708009277469325048),
    (b"0123456789abcdef0123456789abcdefXYZW12345", -7226109649620425684),
    ((0, 1, 2), -5689936201199559897),
]


def test_known_labels_get_the_reference_hash():
    labels = [label for label, _ in KNOWN]
    assert ids(labels) == [expected for _, expected in KNOWN]


TEXTS = ["", "a", "abc", "héllo", "x" * 40, "10.0.0.1:443", "a\0b"]
BYTES = [b"", b"a", b"abc\xff", b"0123456789abcdef0123456789abcdefXYZW12345"]


def arrow_with_misaligned_offsets(labels):
    array = pa.array(labels, pa.large_string())
    _, offsets, data = array.buffers()
    moved = misaligned(np.frombuffer(offsets, dtype=np.int64))
    return pa.Array.from_buffers(pa.large_string(), len(array), [None, pa.py_buffer(moved), data])


@pytest.mark.parametrize(
    "container",
    [
        np.array,
        lambda v: np.array(v, dtype=object),
        lambda v: pd.Series(v, dtype="str", index=np.arange(len(v)) * 2),
        lambda v: pd.Series(v, dtype=object),
        lambda v: pd.Series(v, dtype="category"),
        lambda v: pd.Index(v),
        pa.array,
        lambda v: pa.chunked_array([v[:2], v[2:]]),
        lambda v: pa.array(v).dictionary_encode(),
        lambda v: np.array(v, dtype=np.dtypes.StringDType()),
        lambda v: misaligned(np.array(v)),
        arrow_with_misaligned_offsets,
    ],
    ids=["numpy", "object", "arrow-str", "pandas-object", "category", "index", "pyarrow",
         "chunked", "dictionary", "StringDType", "numpy-misaligned", "arrow-misaligned"],
)
def test_texts_get_the_same_ids_from_every_container(container):
    assert ids(container(TEXTS)) == ids(TEXTS)
    assert len(set(ids(TEXTS))) == len(TEXTS)


@pytest.mark.parametrize(
    "container",
    [np.array, lambda v: np.array(v, dtype=object), lambda v: pa.array(v, pa.binary()),
     lambda v: pa.array(v, pa.large_binary())],
    ids=["numpy", "object", "arrow", "arrow-large"],
)
def test_bytes_get_the_same_ids_from_every_container(container):
    assert ids(container(BYTES)) == ids(BYTES)
    # A text and the byte string of its UTF-8 form are two labels.
    assert set(ids(BYTES)).isdisjoint(ids([b.decode("latin-1") for b in BYTES]))


INTEGERS = [0, -1, 7, 2**63 - 1, -(2**63)]


@pytest.mark.parametrize(
    "container",
    [
        lambda v: np.array(v, dtype=np.int64),
        lambda v: np.array(v, dtype=object),
        list,
        lambda v: pd.Series(v, dtype="Int64"),
        lambda v: pd.Series(v, dtype="int64[pyarrow]"),
        lambda v: pd.Series(v, dtype="category"),
        lambda v: pa.array(v),
    ],
    ids=["int64", "object", "list", "masked", "arrow", "category", "pyarrow"],
)
def test_integers_keep_their_value(container):
    assert ids(container(INTEGERS)) == INTEGERS


def test_small_integer_kinds_and_tuples_mixed_with_them():
    assert ids(np.array([3, 250], dtype=np.uint8)) == [3, 250]
    assert ids(np.array([True, False])) == [1, 0]
    five_tuple = ("10.0.0.1", 5353, "10.0.0.2", 53, "udp")
    mixed = ids([five_tuple, np.int16(-4), ("a", ("b", 1)), 2**40])
    assert mixed[1::2] == [-4, 2**40]
    assert mixed[0] == ids([five_tuple])[0] != ids([("10.0.0.1", 5353)])[0]


def test_ids_are_the_same_in_another_process_with_another_hash_seed():
    code = (
        "from qelt_learn._inputs import in_partition, owned_flow_ids; "
        "print(owned_flow_ids(['abc', b'abc', ('a', 1), 5], 4).tolist())"
    )
    result = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        check=True,
        env={**os.environ, "PYTHONHASHSEED": "12345"},
    )
    assert result.stdout.strip() == str(ids(["abc", b"abc", ("a", 1), 5]))


@pytest.mark.parametrize(
    "labels, error, message",
    [
        (np.zeros(3), TypeError, "flow_ids must be integers, strings, bytes or tuples of them, "
         "got dtype float64"),
        (["a", 1.5, "b"], TypeError, "flow id 1.5 at sample 1: flow ids must be integers"),
        (["a", "b", {"c"}], TypeError, r"flow id \{'c'\} at sample 2"),
        (["a", ("b", 2.0), "c"], TypeError, r"flow id \('b', 2.0\) at sample 1"),
        (["a", None, "c"], ValueError, "the flow id is missing at sample 1"),
        (np.array(["a", "b", np.nan], dtype=object), ValueError, "missing at sample 2"),
        (pd.Series(["a", None, "c"], dtype="str"), ValueError, "missing at sample 1"),
        (pd.Series(["a", "b", None], dtype="category"), ValueError, "missing at sample 2"),
        (pd.Series([1, 2, None], dtype="Int64"), ValueError, "missing at sample 2"),
        (pa.chunked_array([["a"], ["b", None]]), ValueError, "missing at sample 2"),
        (np.array(["a", "b", "\ud800"]), ValueError, r"'\\ud800' at sample 2 has no UTF-8 form"),
        (["a", "\udfff", "c"], ValueError, "at sample 1 has no UTF-8 form"),
        ([1, 2**64, 3], ValueError, "flow id 18446744073709551616 at sample 1 does not fit"),
        (np.array([1, 2, 2**63], dtype=np.uint64), ValueError, "at sample 2 does not fit in int64"),
    ],
)
def test_labels_without_an_id_are_refused_with_their_sample(labels, error, message):
    with pytest.raises(error, match=message):
        owned_flow_ids(labels, 3)


def test_a_refusal_names_the_row_as_asked():
    where = in_partition(3, pd.Index(["a", "b"]))
    with pytest.raises(ValueError, match=r"missing at row 1 of partition 3 \(index label 'b'\)"):
        owned_flow_ids(["x", None], 2, where)


@pytest.mark.parametrize("labels", ["abc", b"ab", 5, np.array([["a", "b"]])])
def test_anything_but_one_label_per_sample_is_refused(labels):
    with pytest.raises(ValueError, match="one flow id per sample"):
        owned_flow_ids(labels, 2)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda out: qelt_cpp._hash_spans(np.zeros(4, np.uint8), np.array([0, 5]), True, out),
         "offsets must rise within the data"),
        (lambda out: qelt_cpp._hash_spans(np.zeros(4, np.uint8), np.array([3, 1]), True, out),
         "offsets must rise within the data"),
        (lambda out: qelt_cpp._hash_byte_strings(np.zeros(5, np.uint8), 2, out),
         "whole labels"),
        (lambda out: qelt_cpp._hash_objects(["a", "b"], out), "one id per label"),
    ],
)
def test_the_native_helpers_refuse_inconsistent_buffers(call, message):
    with pytest.raises((IndexError, ValueError), match=message):
        call(np.empty(1, dtype=np.int64))


def test_an_ensemble_fuses_labelled_flows_as_it_fuses_their_integer_codes():
    ensemble = fitted_ensemble("prior")
    rows = flipped_rows(ensemble, split_data()[2], 150)
    codes = np.random.default_rng(5).integers(0, 6, rows.shape[1])
    names = np.array(["web", "dns", "ssh", ("10.0.0.1", 22), b"raw", "ntp"], dtype=object)[codes]

    expected = ensemble.fuse_proba(rows, flow_ids=codes)
    np.testing.assert_array_equal(bits(ensemble.fuse_proba(rows, flow_ids=names)[:, 1]),
                                  bits(expected[:, 1]))
    # A stream keeps each labelled flow's state from batch to batch.
    ensemble.reset()
    batches = [ensemble.partial_fuse_proba(rows[:, s], flow_ids=list(names[s]))[:, 1]
               for s in (slice(0, 170), slice(170, None))]
    ensemble.reset()
    np.testing.assert_array_equal(bits(np.concatenate(batches)), bits(expected[:, 1]))
