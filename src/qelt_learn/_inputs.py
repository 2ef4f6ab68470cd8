"""Checks and conversions of what the user hands over, done before the engine runs.

Everything the engine reads is converted here, once, into arrays this package owns: the engine
holds them by reference, so no caller's buffer is ever shared with it, and a refused input leaves
nothing changed.
"""

from __future__ import annotations

from collections.abc import Callable, Mapping, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

import qelt_cpp

from ._flow_ids import FlowIds as FlowIds
from ._flow_ids import Where as Where
from ._flow_ids import stable_ids, write_stable_id

Probabilities = npt.NDArray[np.float32]
# One row of class-1 probabilities per estimator, float32, C-contiguous, owned by this package.
OwnedRows = npt.NDArray[np.float32]
# One row of class-1 probabilities per estimator: a 2-D array, a sequence of 1-D arrays, or a
# mapping of estimator names to those. For one event, one probability per estimator: a 1-D
# array, a sequence of numbers, or a mapping of names to numbers.
Predictions = npt.ArrayLike | Sequence[npt.ArrayLike] | Mapping[str, npt.ArrayLike]

_REAL_KINDS = "fiu"

# Copies rows of class-1 probabilities (a 2-D array of float32, float64 or an integer dtype, any
# strides, or a sequence of 1-D ones) into a C-contiguous float32 array of their shape, in one
# native pass: the flat index of the first value that is not finite within [0, 1] once rounded,
# or -1; TypeError for another dtype, ValueError for another shape. (The engine's private
# helpers are not in its type stubs.)
copy_probabilities: Callable[[Any, OwnedRows], int] = getattr(qelt_cpp, "_owned_probabilities")

# The doubles that single precision rounds into [0, 1]: from -2^-150, a tie that goes to -0.0
# (which is not below 0), up to 1 + 2^-24, a tie that goes to 1, its even neighbour.
_LOWEST = -(2.0**-150)
_HIGHEST = 1.0 + 2.0**-24


def label_of(labels: Sequence[object], position: int) -> str:
    """How a message shows the row at `position`: its label as Python writes it."""
    label = labels[position]
    return repr(label.item() if isinstance(label, np.generic) else label)


def at_sample(position: int) -> str:
    """How a message names a sample of a call: by its position."""
    return f"sample {position}"


def in_partition(number: int, labels: Sequence[object]) -> Where:
    """How a message names a row of partition `number` of a frame, whose index labels are
    `labels`: by its position there, and its label (a flow id, say, when the flows are the
    index: the position tells which row it is)."""
    return lambda position: (
        f"row {position} of partition {number} (index label {label_of(labels, position)})"
    )


def in_order(predictions: Mapping[str, Any], names: Sequence[str]) -> list[Any]:
    """What each estimator gave, from a mapping of their names, in the estimators' order."""
    if len(predictions) != len(names) or any(name not in predictions for name in names):
        missing = [name for name in names if name not in predictions]
        others = [key for key in predictions if key not in names]
        raise ValueError(
            f"predictions must map each estimator ({', '.join(names)}) to its class-1 "
            f"probabilities, and nothing else; missing {missing}, not estimators {others}"
        )
    return [predictions[name] for name in names]


def one_event(predictions: Predictions, names: Sequence[str]) -> npt.NDArray[Any] | None:
    """`predictions` as a 1-D array when it is one event, one probability per estimator (a 1-D
    array, a sequence of numbers, or a mapping of names to numbers); None for anything else."""
    if isinstance(predictions, np.ndarray):
        return predictions if predictions.ndim == 1 else None
    if isinstance(predictions, Mapping):
        predictions = in_order(predictions, names)
    if isinstance(predictions, (list, tuple)) and predictions:
        if all(np.ndim(value) == 0 for value in predictions):
            return np.asarray(predictions)
    return None


def _bad_value_message(name: str, value: Any, where: str) -> str:
    return (
        f"estimator {name!r}: class-1 probability {float(value)} at {where}; "
        "expected a finite value within [0, 1]"
    )


def _event_values(event: npt.NDArray[Any], names: Sequence[str]) -> list[float]:
    """One event's class-1 probabilities (a 1-D array, one per estimator in the order of
    `names`) as Python numbers, checked as `owned_predictions` checks them: of a real dtype,
    finite and within [0, 1] once rounded to single precision."""
    if event.dtype.kind not in _REAL_KINDS:
        raise TypeError(f"class-1 probabilities must be real numbers, got dtype {event.dtype}")
    values: list[float] = _natively_read(event).tolist()  # exactly, as Python numbers
    if len(values) != len(names):
        raise ValueError(_count_message(names, "class-1 probability", str(len(values))))
    for index, value in enumerate(values):
        if not _LOWEST <= value <= _HIGHEST:  # also false for NaN
            raise ValueError(_bad_value_message(names[index], value, at_sample(0)))
    return values


def write_event(event: Predictions, names: Sequence[str], row: OwnedRows) -> None:
    """Writes one event's class-1 probabilities, one per estimator, into `row`, a (1,
    n_estimators) float32 array, each rounded to single precision; refused unless they are real
    numbers, finite and within [0, 1] once rounded (`row` may be written to by then).

    `event` is a 1-D array, a sequence of numbers or a mapping of estimator names to numbers.
    """
    array = one_event(event, names)
    if array is None:
        what = (
            "one event is one class-1 probability per estimator: a 1-D array, a sequence of "
            "numbers or a mapping of estimator names to numbers"
        )
        if isinstance(event, np.ndarray):
            raise ValueError(f"{what}; got an array of shape {event.shape}")
        raise TypeError(f"{what}, not {type(event).__name__}")
    row[0] = _event_values(array, names)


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
    where: Where = at_sample,
    into: Callable[[tuple[int, int]], OwnedRows] | None = None,
) -> OwnedRows:
    """One float32, C-contiguous copy of the estimators' class-1 probabilities, checked.

    `predictions` holds one row per estimator, in the order of `names` (or by name, in a
    mapping), or one event. Every row must be one-dimensional, as long as the others (and as
    `n_samples`, when given), of a real dtype, and hold finite values within [0, 1] once rounded
    to single precision, which is what the engine reads. A failure names the estimator and its
    first bad sample, as `where` names a position. The copy is an (n_estimators, n_samples)
    array, new or the one that `into` gives for that shape; row i is what estimator i's model
    reads.
    """
    if n_samples in (None, 1) and one_event(predictions, names) is not None:
        column = (len(names), 1)
        event: OwnedRows = np.empty(column, dtype=np.float32) if into is None else into(column)
        write_event(predictions, names, event.reshape(1, len(names)))
        return event
    if isinstance(predictions, Mapping):
        predictions = in_order(predictions, names)
    given: Any = predictions  # what a message quotes a bad value from
    if isinstance(predictions, np.ndarray) and predictions.ndim == 2 and predictions.dtype.kind in _REAL_KINDS:
        # The usual form: one pass, no row objects.
        if predictions.shape[0] != len(names):
            raise ValueError(_count_message(names, _ROW, f"{predictions.shape[0]} rows"))
        if n_samples is not None and predictions.shape[1] != n_samples:
            _checked_row(names[0], predictions[0], n_samples)
        source: npt.NDArray[np.generic] | list[npt.NDArray[np.generic]] = _natively_read(predictions)
        shape = predictions.shape
    else:
        rows = _rows_of(predictions)
        if len(rows) != len(names):
            raise ValueError(_count_message(names, _ROW, f"{len(rows)} rows"))
        for index, (name, row) in enumerate(zip(names, rows)):
            _checked_row(name, row, n_samples if index == 0 else rows[0].shape[0])
        given = rows
        source = [_natively_read(row) for row in rows]
        shape = (len(rows), rows[0].shape[0] if rows else 0)
    owned: OwnedRows = np.empty(shape, dtype=np.float32) if into is None else into(shape)
    bad = copy_probabilities(source, owned)
    if bad >= 0:
        row_index, sample = divmod(bad, shape[1])
        raise ValueError(
            _bad_value_message(names[row_index], given[row_index][sample], where(sample))
        )
    return owned


_ROW = "row of class-1 probabilities"


def _count_message(names: Sequence[str], unit: str, got: str) -> str:
    return f"expected one {unit} per estimator ({len(names)}: {', '.join(names)}), got {got}"


def shape_of(flow_ids: object) -> tuple[int, ...]:
    shape = getattr(flow_ids, "shape", None)
    if shape is not None:
        return tuple(shape)
    if isinstance(flow_ids, (str, bytes)) or not hasattr(flow_ids, "__len__"):
        return ()  # one label, not one per sample
    return (len(flow_ids),)


def owned_flow_ids(flow_ids: object, n_samples: int, where: Where = at_sample) -> FlowIds:
    """A fresh int64 array of the flow id of every sample, checked; for one sample, its one
    label (not a tuple, which is a sequence of labels here) will do too.

    Integers keep their value; texts, byte strings and tuples of these get a stable 64-bit hash
    (`_flow_ids`). A refusal names the sample, as `where` names a position.
    """
    shape = shape_of(flow_ids)
    if shape == () and n_samples == 1:
        ids = np.empty(1, dtype=np.int64)
        write_stable_id(flow_ids.item() if isinstance(flow_ids, np.generic) else flow_ids, ids, where)
        return ids
    if shape != (n_samples,):
        raise ValueError(
            f"flow_ids must hold one flow id per sample ({n_samples}), got shape {shape}"
        )
    return stable_ids(flow_ids, where)
