"""What the ensemble did on each sample of one call."""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from ._engine import Mode

Matrix = npt.NDArray[np.float32]


@dataclass(frozen=True)
class FusionDiagnostics:
    """Per-sample diagnostics of one call: one row per estimator, one column per sample.

    The arrays are read-only float32 views of what the engine recorded.

    Attributes
    ----------
    names : tuple of str
        The estimators, in the order of the rows.
    mode : {"trust", "prior"}
        The base-rate mode of the call.
    dist_to_avg : ndarray of shape (n_estimators, n_samples)
        Each estimator's conflict minus the average conflict; above `conflict_threshold` it is
        penalised.
    penalties : ndarray of shape (n_estimators, n_samples)
        Each estimator's penalty net of its bonus, after the sample's trust update.
    uncertainty : ndarray of shape (n_estimators + 1, n_samples)
        The uncertainty of each estimator's trust-discounted opinion, then of the fused opinion.
    weights : ndarray of shape (n_estimators, n_samples), or (n_estimators + 1, n_samples)
        Each estimator's effective weight in the fused probability; in "prior" mode a last row
        holds the weight of the previous prediction.
    """

    names: tuple[str, ...]
    mode: Mode
    dist_to_avg: Matrix
    penalties: Matrix
    uncertainty: Matrix
    weights: Matrix

    @classmethod
    def recorded(
        cls, arrays: Mapping[str, Matrix], names: tuple[str, ...], mode: Mode
    ) -> FusionDiagnostics:
        return cls(
            names=names,
            mode=mode,
            dist_to_avg=arrays["dist_to_avg"],
            penalties=arrays["penalties"],
            uncertainty=arrays["uncertainty"],
            weights=arrays["weights"],
        )

    @property
    def weight_names(self) -> tuple[str, ...]:
        """What each row of `weights` belongs to."""
        return self.names + (("previous prediction",) if self.mode == "prior" else ())
