"""Flow ids of any kind as the engine's int64 ids.

Integers keep their value. Texts, byte strings and tuples of these get a stable 64-bit hash:
XXH64 (the 64-bit xxHash) of a text's UTF-8 bytes with seed 0, of a byte
string's bytes with seed 1, and of a tuple's element ids (each as 8 little-endian bytes, in order)
with seed 2, read as a signed integer. Unlike Python's `hash()`, which is salted per process, the
id is the same in every process, every run and on every machine, so that flow states kept from
one call to the next, and rows that Dask moves between processes, agree on each flow.

Collision odds: two distinct labels share an id with probability 2^-64; among k distinct labels
(integers included) the chance that any two share one is about k^2 / 2^65, some 3e-8 for a
million flows and 3e-4 for 10^8. Labels chosen to collide can be found, though: XXH64 is not a
cryptographic hash. Flows that share an id share one adaptive state.

NumPy text and byte-string arrays, Arrow-backed pandas columns and categorical columns are hashed
natively, without a Python object per label.
"""

from __future__ import annotations

import sys
from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt

import qelt_cpp

FlowIds = npt.NDArray[np.int64]
# How a message names the label at a position: "sample 3", "row 'a'".
Where = Callable[[int], str]

KINDS = "integers, strings, bytes or tuples of them"
_INTEGER_KINDS = "iub"


def is_flow_dtype(dtype: object) -> bool:
    """Whether a column of this dtype may hold flow ids: integers, texts, bytes or objects
    (pandas' text and categorical columns included); which objects is seen per label."""
    return getattr(dtype, "kind", "O") in _INTEGER_KINDS + "USOT"


def _is_missing(label: object) -> bool:
    try:
        return label is None or bool(label != label)  # NaN and NaT differ from themselves
    except TypeError:  # pandas' NA, whose comparisons are NA too
        return True


def _refusal(label: object, position: int, where: Where) -> Exception:
    """Why the label at `position` has no id."""
    at = where(position)
    if _is_missing(label):
        return ValueError(f"the flow id is missing at {at}")
    if isinstance(label, str):
        return ValueError(f"the flow id {label!r} at {at} has no UTF-8 form")
    if hasattr(label, "__index__") and not isinstance(label, tuple):
        return ValueError(f"flow id {label} at {at} does not fit in int64")
    return TypeError(f"flow id {label!r} at {at}: flow ids must be {KINDS}")


def _integer_ids(values: npt.NDArray[Any], where: Where) -> FlowIds:
    if values.dtype.kind == "u" and values.size and values.max() > np.iinfo(np.int64).max:
        position = int(np.argmax(values > np.iinfo(np.int64).max))
        raise ValueError(f"flow id {values[position]} at {where(position)} does not fit in int64")
    return np.array(values, dtype=np.int64, order="C", copy=True)


def _object_ids(labels: list[object], where: Where) -> FlowIds:
    ids = np.empty(len(labels), dtype=np.int64)
    refused = qelt_cpp._hash_objects(labels, ids)
    if refused >= 0:
        raise _refusal(labels[refused], refused, where)
    return ids


def _numpy_ids(values: npt.NDArray[Any], where: Where) -> FlowIds:
    kind = values.dtype.kind
    if kind in _INTEGER_KINDS:
        return _integer_ids(values, where)
    ids = np.empty(values.shape[0], dtype=np.int64)
    if kind == "U" and values.size:
        texts = np.ascontiguousarray(values, dtype=values.dtype.newbyteorder("<"))
        refused = qelt_cpp._hash_utf32_texts(
            texts.view(np.uint32), values.dtype.itemsize // 4, ids
        )
        if refused >= 0:
            raise _refusal(str(values[refused]), refused, where)
        return ids
    if kind == "S" and values.size:
        strings = np.ascontiguousarray(values)
        qelt_cpp._hash_byte_strings(strings.view(np.uint8), values.dtype.itemsize, ids)
        return ids
    if kind in "US":
        return ids
    if kind in "OT":  # Python objects, or NumPy's variable-width texts
        return _object_ids(values.astype(object, copy=False).tolist(), where)
    raise TypeError(f"flow_ids must be {KINDS}, got dtype {values.dtype}")


def _shifted(where: Where, start: int) -> Where:
    return lambda position: where(start + position)


def _arrow_ids(array: Any, where: Where) -> FlowIds:
    import pyarrow as pa

    if isinstance(array, pa.ChunkedArray):
        parts, start = [], 0
        for chunk in array.chunks:
            parts.append(_arrow_ids(chunk, _shifted(where, start)))
            start += len(chunk)
        return np.concatenate(parts) if parts else np.empty(0, dtype=np.int64)
    if array.null_count:
        position = int(np.argmax(array.is_null().to_numpy(zero_copy_only=False)))
        raise ValueError(f"the flow id is missing at {where(position)}")
    kind = array.type
    if pa.types.is_dictionary(kind):
        categories = _arrow_ids(array.dictionary, lambda p: f"category {p}")
        picked: FlowIds = categories[array.indices.to_numpy()]
        return picked
    if pa.types.is_integer(kind) or pa.types.is_boolean(kind):
        return _integer_ids(array.to_numpy(zero_copy_only=False), where)
    text = pa.types.is_string(kind) or pa.types.is_large_string(kind) or pa.types.is_string_view(kind)
    if text or pa.types.is_binary(kind) or pa.types.is_large_binary(kind) or pa.types.is_binary_view(kind):
        spans = array.cast(pa.large_string() if text else pa.large_binary())
        _, offsets, data = spans.buffers()
        ids = np.empty(len(spans), dtype=np.int64)
        qelt_cpp._hash_spans(
            np.frombuffer(data, dtype=np.uint8) if data is not None else np.empty(0, np.uint8),
            np.frombuffer(offsets, dtype=np.int64)[spans.offset : spans.offset + len(spans) + 1],
            text,
            ids,
        )
        return ids
    return _numpy_ids(array.to_numpy(zero_copy_only=False), where)


def _pandas_ids(values: Any, where: Where) -> FlowIds | None:
    """The ids of a pandas column, index or array, or None when `values` is none of these."""
    pd = sys.modules.get("pandas")  # loaded whenever a pandas object is given
    if pd is None:
        return None
    if isinstance(values, (pd.Series, pd.Index)):
        values = values.array
    if isinstance(values, pd.Categorical):
        codes = values.codes
        if (codes < 0).any():
            raise ValueError(f"the flow id is missing at {where(int(np.argmax(codes < 0)))}")
        categories = stable_ids(values.categories, lambda p: f"category {p}")
        picked: FlowIds = categories[codes]
        return picked
    if not isinstance(values, pd.api.extensions.ExtensionArray):
        return None
    if hasattr(values, "__arrow_array__"):
        return _arrow_ids(values.__arrow_array__(), where)
    missing = np.asarray(values.isna())
    if missing.any():
        raise ValueError(f"the flow id is missing at {where(int(np.argmax(missing)))}")
    return _numpy_ids(values.to_numpy(), where)


# The ids of texts met lately, one label at a time: the events of a flow named by a text need
# its hash once. A text's id never changes, so the table only ever forgets, all at once when full.
_RECENT_TEXTS: dict[str, int] = {}
_RECENT_TEXTS_KEPT = 4096


def write_stable_id(label: object, out: FlowIds, where: Where) -> None:
    """Writes the id of one label into `out[0]`, refused as by `stable_ids`. A Python integer
    is written as it is (int64 refuses one beyond its range); any other label is hashed."""
    if type(label) is int:
        try:
            out[0] = label
            return
        except OverflowError:
            raise _refusal(label, 0, where) from None
    text = label if type(label) is str else None  # exactly a text: equal ones share one id
    if text is not None and (known := _RECENT_TEXTS.get(text)) is not None:
        out[0] = known
        return
    if qelt_cpp._hash_objects([label], out) >= 0:
        raise _refusal(label, 0, where)
    if text is not None:
        if len(_RECENT_TEXTS) >= _RECENT_TEXTS_KEPT:
            _RECENT_TEXTS.clear()
        _RECENT_TEXTS[text] = int(out[0])


def stable_ids(labels: Any, where: Where) -> FlowIds:
    """A fresh int64 id for each label of a one-dimensional collection.

    `labels` may be a NumPy array, a pandas Series, Index or array, a pyarrow array, or a
    sequence. `where` names a position in messages. Refused: missing labels, floats and any
    other kind than integers (within int64), texts, byte strings and tuples of these.
    """
    ids = _pandas_ids(labels, where)
    if ids is not None:
        return ids
    if "pyarrow" in sys.modules:
        import pyarrow as pa

        if isinstance(labels, (pa.Array, pa.ChunkedArray)):
            return _arrow_ids(labels, where)
    if isinstance(labels, np.ndarray):
        return _numpy_ids(labels, where)
    # A sequence's labels as they are: NumPy would turn (1, 2) into two columns and 1 beside
    # "a" into "1".
    return _object_ids(list(labels), where)
