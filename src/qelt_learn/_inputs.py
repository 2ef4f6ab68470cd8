"""Checks and conversions of what the user hands over, done before the engine runs.

Everything the engine reads is converted here, once, into arrays this package owns: the engine
holds them by reference, so no caller's buffer is ever shared with it, and a refused input leaves
nothing changed.
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

Probabilities = npt.NDArray[np.float32]
FlowIds = npt.NDArray[np.int64]
# One row of class-1 probabilities per estimator: a 2-D array, or a sequence of 1-D arrays.
Predictions = npt.ArrayLike | Sequence[npt.ArrayLike]

_REAL_KINDS = "fiu"
_INTEGER_KINDS = "iu"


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
) -> list[Probabilities]:
    """One float32, C-contiguous copy of each estimator's class-1 probabilities, checked.

    `predictions` holds one row per estimator, in the order of `names`. Every row must be
    one-dimensional, as long as the others (and as `n_samples`, when given), of a real dtype, and
    hold finite values within [0, 1] once rounded to single precision, which is what the engine
    reads. A failure names the estimator and its first bad sample.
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
            raise ValueError(
                f"estimator {name!r}: class-1 probability {float(row[sample])} at sample {sample}; "
                "expected a finite value within [0, 1]"
            )
        owned.append(converted)
    return owned


def owned_flow_ids(flow_ids: npt.ArrayLike, n_samples: int) -> FlowIds:
    """A fresh int64 copy of the flow id of every sample, checked."""
    ids = np.asarray(flow_ids)
    if ids.ndim != 1 or ids.shape[0] != n_samples:
        raise ValueError(
            f"flow_ids must hold one flow id per sample ({n_samples}), got shape {ids.shape}"
        )
    if ids.size == 0:
        return np.empty(0, dtype=np.int64)
    if ids.dtype.kind not in _INTEGER_KINDS:
        raise TypeError(f"flow_ids must be integers, got dtype {ids.dtype}")
    if ids.dtype.kind == "u" and ids.max() > np.iinfo(np.int64).max:
        sample = int(np.argmax(ids > np.iinfo(np.int64).max))
        raise ValueError(f"flow id {ids[sample]} at sample {sample} does not fit in int64")
    return np.array(ids, dtype=np.int64, order="C", copy=True)
