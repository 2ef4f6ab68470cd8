"""What a fusing call returns: the fused probabilities of both classes, and its diagnostics."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

import qelt_cpp

from ._contributions import contributions
from ._diagnostics import FusionDiagnostics
from ._engine import Blueprint, Engine
from ._inputs import FlowIds, OwnedRows, Probabilities

Proba = npt.NDArray[np.float64]
Fused = Proba | tuple[Proba, FusionDiagnostics]


def _with_columns(p: Probabilities) -> Proba:
    # In double precision 1 - p is exact for any float32 p from 2^-30 up, and rounds below it
    # by less than the spacing of the doubles near 1: every row sums to exactly 1.
    proba = np.empty((p.shape[0], 2), dtype=np.float64)
    qelt_cpp._probability_columns(p, proba)  # one pass; NumPy takes one per column
    return proba


def fused(
    engine: Engine,
    rows: OwnedRows,
    flow_ids: FlowIds | None,
    blueprint: Blueprint,
    return_diagnostics: bool,
    record: bool = False,
) -> Fused:
    """The fused probabilities of both classes, and with `return_diagnostics` the diagnostics;
    with `record` too, the engine keeps them (`Engine.recorded`) without their being returned."""
    fused = engine.probabilities(rows, flow_ids, record=return_diagnostics or record)
    proba = _with_columns(fused)
    if not return_diagnostics:
        return proba
    recorded = engine.recorded()
    made_up = contributions(recorded, rows.shape[0])
    return proba, FusionDiagnostics.recorded(recorded, made_up, blueprint, engine.conflict_counts())
