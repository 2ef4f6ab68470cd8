"""How each fused probability is made up: the estimators' weights and the base rate's term."""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

Matrix = npt.NDArray[np.float32]


@dataclass(frozen=True)
class Contributions:
    weights: Matrix  # (n + 1, N): each model's own weight, then the base rate's
    base_rates: Matrix  # (N,) the base rate of each sample
    base_rate_model: npt.NDArray[np.int64]  # (N,) where it came from ("trust" mode), else -1


def contributions(recorded: Mapping[str, npt.NDArray[Any]], n: int) -> Contributions:
    """Weights and base rates such that, for every sample, the weights times the predictions,
    plus the base rate times its weight, give the fused probability: as the engine records them,
    each model's own weight, then the base rate's."""
    weights = recorded["weights"]
    assert weights.shape[0] == n + 1, "the engine records a weight for each model and the base rate"
    return Contributions(
        np.array(weights, dtype=np.float32),
        np.array(recorded["base_rate"], dtype=np.float32),
        recorded["base_rate_model"].astype(np.int64),
    )
