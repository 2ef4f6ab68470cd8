"""Checks and conversions of what the user hands over, done before the engine runs.

Everything the engine reads is converted here, once, into arrays this package owns: the engine
holds them by reference, so no caller's buffer is ever shared with it, and a refused input leaves
nothing changed.
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

from ._flow_ids import FlowIds as FlowIds
from ._flow_ids import stable_ids

Probabilities = npt.NDArray[np.float32]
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


def owned_predictions(
    predictions: Predictions,
    names: Sequence[str],
    n_samples: int | None = None,
    sample_labels: Sequence[object] | None = None,
) -> list[Probabilities]:
    """One float32, C-contiguous copy of each estimator's class-1 probabilities, checked.

    `predictions` holds one row per estimator, in the order of `names`. Every row must be
    one-dimensional, as long as the others (and as `n_samples`, when given), of a real dtype, and
    hold finite values within [0, 1] once rounded to single precision, which is what the engine
    reads. A failure names the estimator and its first bad sample: its position, or its entry in
    `sample_labels` when given.
    """
    rows = _rows_of(predictions)
    if len(rows) != len(names):
        raise ValueError(
            f"expected one row of class-1 probabilities per estimator ({len(names)}: "
            f"{', '.join(names)}), got {len(rows)} rows"
        )
    owned: list[Probabilities] = []
    for name, row in zip(names, rows):
        if row.dtype.kind not in _REAL_KINDS:
            raise TypeError(
                f"estimator {name!r}: class-1 probabilities must be real numbers, "
                f"got dtype {row.dtype}"
            )
        if row.ndim != 1:
            raise ValueError(
                f"estimator {name!r}: class-1 probabilities must be one-dimensional, "
                f"got shape {row.shape}"
            )
        expected = len(owned[0]) if owned else n_samples
        if expected is not None and row.shape[0] != expected:
            raise ValueError(
                f"estimator {name!r}: {row.shape[0]} class-1 probabilities for {expected} samples"
            )
        with np.errstate(over="ignore"):  # a value too large for float32 is reported below
            converted = np.array(row, dtype=np.float32, order="C", copy=True)
        valid = (converted >= 0) & (converted <= 1)  # False for NaN
        if not valid.all():
            sample = int(np.argmin(valid))
            where = f"sample {sample}" if sample_labels is None else f"row {label_of(sample_labels, sample)}"
            raise ValueError(
                f"estimator {name!r}: class-1 probability {float(row[sample])} at {where}; "
                "expected a finite value within [0, 1]"
            )
        owned.append(converted)
    return owned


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
