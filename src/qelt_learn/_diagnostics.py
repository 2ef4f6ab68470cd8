"""What the ensemble did on each sample of one call."""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from ._conflict_scale import engine_threshold
from ._contributions import Contributions, weight_row_names, weight_rows
from ._engine import Blueprint
from ._settings import Mode

Matrix = npt.NDArray[np.float32]



def _read_only(array: npt.NDArray[Any]) -> npt.NDArray[Any]:
    array.setflags(write=False)
    return array


@dataclass(frozen=True, repr=False)
class FusionDiagnostics:
    """Per-sample diagnostics of one call: one row per estimator, one column per sample.

    The arrays are read-only. For every sample s, the fused probability is
    ``(weights[:-1, s] * predictions[:, s]).sum() + weights[-1, s] * base_rates[s]``, to within
    the rounding of single precision.

    Attributes
    ----------
    names : tuple of str
        The estimators, in the order of the rows.
    mode : {"trust", "prior"}
        The base-rate mode of the call.
    dist_to_avg : ndarray of shape (n_estimators, n_samples), float32
        Each estimator's conflict minus the average conflict; above `conflict_threshold` it is
        penalised.
    penalties : ndarray of shape (n_estimators, n_samples), float32
        Each estimator's penalty net of its bonus, after the sample's trust update.
    uncertainty : ndarray of shape (n_estimators + 1, n_samples), float32
        The uncertainty of each estimator's trust-discounted opinion, then of the fused opinion.
    weights : ndarray of shape (n_estimators + 1, n_samples), float32
        Each estimator's weight on its own prediction, then the weight of the base rate.
    base_rates : ndarray of shape (n_samples,), float32
        The base rate of each sample: in "prior" mode the previous fused probability of its
        flow (0 or 0.49 where there is none, see `base_rate_choice`), in "trust" mode the
        prediction of the estimator most trusted before the sample's trust update.
    base_rate_model : ndarray of shape (n_samples,), int64
        In "trust" mode the row of that estimator, in "prior" mode -1.
    conflicts : ndarray of shape (n_estimators, 2), int64
        Each estimator's conflicts in the call: while predicting `classes_[1]`, while
        predicting `classes_[0]`.
    trust : ndarray of shape (n_estimators, 3), float32
        Each estimator's trust opinion (belief, disbelief, uncertainty).
    conflict_threshold : float
        The engine's threshold the call ran with, which `dist_to_avg` was held against:
        `conflict_threshold`, or what `relative_conflict_threshold` comes to for this many
        estimators.
    """

    names: tuple[str, ...]
    mode: Mode
    dist_to_avg: Matrix
    penalties: Matrix
    uncertainty: Matrix
    weights: Matrix
    base_rates: npt.NDArray[np.float32] = field(
        default_factory=lambda: np.zeros(0, dtype=np.float32)
    )
    base_rate_model: npt.NDArray[np.int64] = field(
        default_factory=lambda: np.zeros(0, dtype=np.int64)
    )
    conflicts: npt.NDArray[np.int64] = field(default_factory=lambda: np.zeros((0, 2), dtype=np.int64))
    trust: Matrix = field(default_factory=lambda: np.zeros((0, 3), dtype=np.float32))
    conflict_threshold: float = float("nan")

    @classmethod
    def recorded(
        cls,
        arrays: Mapping[str, Matrix],
        made_up: Contributions,
        blueprint: Blueprint,
        conflicts: npt.NDArray[np.int64],
    ) -> FusionDiagnostics:
        settings = blueprint.settings
        return cls(
            names=blueprint.names,
            mode=settings.base_rate_choice,
            dist_to_avg=arrays["dist_to_avg"],
            penalties=arrays["penalties"],
            uncertainty=arrays["uncertainty"],
            weights=_read_only(made_up.weights),
            base_rates=_read_only(made_up.base_rates),
            base_rate_model=_read_only(made_up.base_rate_model),
            conflicts=_read_only(conflicts),
            trust=_read_only(blueprint.trust.copy()),
            conflict_threshold=engine_threshold(settings, len(blueprint.names)),
        )

    @property
    def n_samples(self) -> int:
        return int(self.penalties.shape[1])

    @property
    def weight_names(self) -> tuple[str, ...]:
        """What each row of `weights` belongs to."""
        return weight_row_names(self.names, "previous prediction" if self.mode == "prior" else "base rate")

    def __repr__(self) -> str:
        return (
            f"FusionDiagnostics(mode={self.mode!r}, estimators={list(self.names)!r}, "
            f"samples={self.n_samples})"
        )

    def penalty_episodes(self) -> list[list[tuple[int, int]]]:
        """Per estimator, its runs of samples in penalty in the call, in the order of the
        samples: (first, past the last) column of each. Without flows, the episodes of a fault
        log; with them, the runs of the call's order, which interleaves the flows' episodes."""
        inside = np.zeros((self.penalties.shape[0], self.n_samples + 2), dtype=np.bool_)
        inside[:, 1:-1] = self.penalties > 0
        edges = np.diff(inside.view(np.int8), axis=1)
        return [
            list(zip(np.flatnonzero(row == 1).tolist(), np.flatnonzero(row == -1).tolist()))
            for row in edges
        ]

    def summary(self) -> DiagnosticsSummary:
        """Per estimator: its trust, how it was penalised, its conflicts and its weight."""
        n = len(self.names)
        models, base_rate = weight_rows(self.weights)
        share = models.astype(np.float64)
        if self.mode == "trust":
            # The base rate is one estimator's prediction: its weight is that estimator's too.
            np.add.at(share, (self.base_rate_model, np.arange(self.n_samples)), base_rate)
        return DiagnosticsSummary(
            names=self.names,
            trust=self.trust[:, 0].copy(),
            samples_penalised=np.count_nonzero(self.penalties > 0, axis=1),
            penalty_episodes=np.array([len(runs) for runs in self.penalty_episodes()], dtype=np.int64).reshape(n),
            largest_penalty=self.penalties.max(axis=1, initial=0.0),
            conflicts_class_1=self.conflicts[:, 0].copy(),
            conflicts_class_0=self.conflicts[:, 1].copy(),
            share_of_weight=share.mean(axis=1) if self.n_samples else np.zeros(n),
        )


@dataclass(frozen=True)
class DiagnosticsSummary:
    """One line per estimator; `str()` is a table, `to_frame()` a pandas DataFrame."""

    names: tuple[str, ...]
    trust: npt.NDArray[np.float32]  # trust belief
    samples_penalised: npt.NDArray[np.int64]  # samples after which its penalty was above 0
    penalty_episodes: npt.NDArray[np.int64]  # its runs of such samples (`penalty_episodes`)
    largest_penalty: npt.NDArray[np.float32]
    conflicts_class_1: npt.NDArray[np.int64]  # conflicts while predicting classes_[1]
    conflicts_class_0: npt.NDArray[np.int64]
    share_of_weight: npt.NDArray[np.float64]  # mean weight in the fused probability, base rate included

    _COLUMNS = (
        "trust", "samples_penalised", "penalty_episodes", "largest_penalty", "conflicts_class_1",
        "conflicts_class_0", "share_of_weight",
    )

    def columns(self) -> dict[str, npt.NDArray[Any]]:
        return {name: getattr(self, name) for name in self._COLUMNS}

    def __str__(self) -> str:
        width = max([len("estimator")] + [len(name) for name in self.names])
        header = f"{'estimator':<{width}}" + "".join(f"  {c:>17}" for c in self._COLUMNS)
        lines = [header]
        for row, name in enumerate(self.names):
            cells = []
            for values in self.columns().values():
                value = values[row]
                cells.append(f"  {value:>17d}" if values.dtype.kind == "i" else f"  {value:>17.3f}")
            lines.append(f"{name:<{width}}" + "".join(cells))
        return "\n".join(lines)

    def to_frame(self) -> Any:
        """The summary as a pandas DataFrame indexed by estimator (needs pandas)."""
        try:
            import pandas as pd
        except ImportError as error:
            raise ImportError("DiagnosticsSummary.to_frame needs pandas: pip install pandas") from error
        return pd.DataFrame(self.columns(), index=pd.Index(list(self.names), name="estimator"))
