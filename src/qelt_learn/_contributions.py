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
    plus the base rate times its weight, give the fused probability.

    The engine records the base rate's weight (the final uncertainty) in its own row and, in
    "trust" mode, also inside the weight of the model most trusted after the update; here it is
    taken out of that model's row so that each term is counted once.
    """
    base_weight = recorded["uncertainty"][n]
    weights = np.empty((n + 1, base_weight.shape[0]), dtype=np.float32)
    weights[:n] = recorded["weights"][:n]
    weights[n] = base_weight
    holder = recorded["base_rate_weight_model"]
    held = np.flatnonzero(holder >= 0)
    weights[holder[held], held] -= base_weight[held]
    return Contributions(
        weights,
        np.array(recorded["base_rate"], dtype=np.float32),
        recorded["base_rate_model"].astype(np.int64),
    )
