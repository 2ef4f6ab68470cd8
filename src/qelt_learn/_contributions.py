"""How each fused probability is made up: the estimators' weights and the base rate's term.

Every table of weights that the engine gives (the weights a run records, the weights it fuses by
while no model is in penalty) holds a row per model, in registration order, then the base rate's
row: `weight_rows` and `weight_row_names` read that layout, and nothing else spells it.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any, TypeVar

import numpy as np
import numpy.typing as npt

Matrix = npt.NDArray[np.float32]
Scalar = TypeVar("Scalar", bound=np.generic)


def weight_rows(weights: npt.NDArray[Scalar]) -> tuple[npt.NDArray[Scalar], npt.NDArray[Scalar]]:
    """The models' rows of a table of weights, and the base rate's row."""
    return weights[:-1], weights[-1]


def weight_row_names(names: Sequence[str], base_rate: str) -> tuple[str, ...]:
    """What each row of a table of weights belongs to: the models by `names`, then `base_rate`."""
    return (*names, base_rate)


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
    assert weight_rows(weights)[0].shape[0] == n, "the engine records a weight for each model and the base rate"
    return Contributions(
        np.array(weights, dtype=np.float32),
        np.array(recorded["base_rate"], dtype=np.float32),
        recorded["base_rate_model"].astype(np.int64),
    )
