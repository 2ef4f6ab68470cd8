"""Checks and conversions of what the user hands over, done before the engine runs.

Everything the engine reads is converted here, once, into arrays this package owns: the engine
holds them by reference, so no caller's buffer is ever shared with it, and a refused input leaves
nothing changed.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

import qelt_cpp

from ._flow_ids import FlowIds as FlowIds
from ._flow_ids import stable_ids

Probabilities = npt.NDArray[np.float32]
# One row of class-1 probabilities per estimator, float32, C-contiguous, owned by this package.
OwnedRows = npt.NDArray[np.float32]
# One row of class-1 probabilities per estimator: a 2-D array, or a sequence of 1-D arrays.
Predictions = npt.ArrayLike | Sequence[npt.ArrayLike]

_REAL_KINDS = "fiu"


def label_of(labels: Sequence[object], position: int) -> str:
    """How a message shows the row at `position`: its label as Python writes it."""
    label = labels[position]
    return repr(label.item() if isinstance(label, np.generic) else label)


def _rows_of(predictions: Predictions) -> list[npt.NDArray[np.generic]]:
    if isinstance(predictions, np.ndarray):
        if predictions.ndim != 2:
            raise ValueError(
                "predictions must be an (n_estimators, n_samples) array or a sequence of 1-D "
                f"arrays; got an array of shape {predictions.shape}"
            )
        return list(predictions)
    if isinstance(predictions, (str, bytes)) or not isinstance(predictions, Sequence):
        raise TypeError(
            "predictions must be an (n_estimators, n_samples) array or a sequence of 1-D "
            f"arrays, not {type(predictions).__name__}"
        )
    return [np.asarray(row) for row in predictions]


# The engine's private helpers are not in its type stubs.
_owned_probabilities: Callable[[Any, OwnedRows], int] = getattr(qelt_cpp, "_owned_probabilities")

# What the native copy reads as it is; any other real dtype goes through NumPy first.
_NATIVE_DTYPES = frozenset(
    np.dtype(t) for t in (np.float32, np.float64, np.int8, np.int16, np.int32, np.int64,
                          np.uint8, np.uint16, np.uint32, np.uint64)
)


def _natively_read(array: npt.NDArray[np.generic]) -> npt.NDArray[np.generic]:
    if array.dtype in _NATIVE_DTYPES:
        return array
    with np.errstate(over="ignore"):  # a value too large for float32 is reported as bad
        return np.asarray(array, dtype=np.float32)


def _checked_row(name: str, row: npt.NDArray[np.generic], expected: int | None) -> None:
    if row.dtype.kind not in _REAL_KINDS:
        raise TypeError(
            f"estimator {name!r}: class-1 probabilities must be real numbers, got dtype {row.dtype}"
        )
    if row.ndim != 1:
        raise ValueError(
            f"estimator {name!r}: class-1 probabilities must be one-dimensional, got shape {row.shape}"
        )
    if expected is not None and row.shape[0] != expected:
        raise ValueError(f"estimator {name!r}: {row.shape[0]} class-1 probabilities for {expected} samples")


def owned_predictions(
    predictions: Predictions,
    names: Sequence[str],
    n_samples: int | None = None,
    sample_labels: Sequence[object] | None = None,
    into: Callable[[tuple[int, int]], OwnedRows] | None = None,
) -> OwnedRows:
    """One float32, C-contiguous copy of the estimators' class-1 probabilities, checked.

    `predictions` holds one row per estimator, in the order of `names`. Every row must be
    one-dimensional, as long as the others (and as `n_samples`, when given), of a real dtype, and
    hold finite values within [0, 1] once rounded to single precision, which is what the engine
    reads. A failure names the estimator and its first bad sample: its position, or its entry in
    `sample_labels` when given. The copy is an (n_estimators, n_samples) array, new or the one
    that `into` gives for that shape; row i is what estimator i's model reads.
    """
    given: Any = predictions  # what a message quotes a bad value from
    if isinstance(predictions, np.ndarray) and predictions.ndim == 2 and predictions.dtype.kind in _REAL_KINDS:
        # The usual form: one pass, no row objects.
        if predictions.shape[0] != len(names):
            raise ValueError(_row_count_message(names, predictions.shape[0]))
        if n_samples is not None and predictions.shape[1] != n_samples:
            _checked_row(names[0], predictions[0], n_samples)
        source: npt.NDArray[np.generic] | list[npt.NDArray[np.generic]] = _natively_read(predictions)
        shape = predictions.shape
    else:
        rows = _rows_of(predictions)
        if len(rows) != len(names):
            raise ValueError(_row_count_message(names, len(rows)))
        for index, (name, row) in enumerate(zip(names, rows)):
            _checked_row(name, row, n_samples if index == 0 else rows[0].shape[0])
        given = rows
        source = [_natively_read(row) for row in rows]
        shape = (len(rows), rows[0].shape[0] if rows else 0)
    owned: OwnedRows = np.empty(shape, dtype=np.float32) if into is None else into(shape)
    bad = _owned_probabilities(source, owned)
    if bad >= 0:
        row_index, sample = divmod(bad, shape[1])
        where = f"sample {sample}" if sample_labels is None else f"row {label_of(sample_labels, sample)}"
        raise ValueError(
            f"estimator {names[row_index]!r}: class-1 probability "
            f"{float(given[row_index][sample])} at {where}; expected a finite value within [0, 1]"
        )
    return owned


def _row_count_message(names: Sequence[str], rows: int) -> str:
    return (
        f"expected one row of class-1 probabilities per estimator ({len(names)}: "
        f"{', '.join(names)}), got {rows} rows"
    )


def _shape_of(flow_ids: object) -> tuple[int, ...]:
    shape = getattr(flow_ids, "shape", None)
    if shape is not None:
        return tuple(shape)
    if isinstance(flow_ids, (str, bytes)) or not hasattr(flow_ids, "__len__"):
        return ()  # one label, not one per sample
    return (len(flow_ids),)


def owned_flow_ids(
    flow_ids: object, n_samples: int, sample_labels: Sequence[object] | None = None
) -> FlowIds:
    """A fresh int64 array of the flow id of every sample, checked.

    Integers keep their value; texts, byte strings and tuples of these get a stable 64-bit hash
    (`_flow_ids`). A refusal names the sample: its position, or its entry in `sample_labels`
    when given.
    """
    shape = _shape_of(flow_ids)
    if shape != (n_samples,):
        raise ValueError(
            f"flow_ids must hold one flow id per sample ({n_samples}), got shape {shape}"
        )

    def where(position: int) -> str:
        if sample_labels is None:
            return f"sample {position}"
        return f"row {label_of(sample_labels, position)}"

    return stable_ids(flow_ids, where)
