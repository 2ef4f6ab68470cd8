"""How `fit` turns each estimator's predictions on the scoring data into its trust."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
import numpy.typing as npt
from sklearn.metrics import matthews_corrcoef

import qelt_cpp

Trust = npt.NDArray[np.float32]  # (n_estimators, 3): belief, disbelief, uncertainty


def mcc_scores(
    positive: npt.NDArray[np.bool_],
    rows: npt.NDArray[np.float32],
    sample_weight: npt.NDArray[np.float64] | None = None,
) -> npt.NDArray[np.float64]:
    """Each row's MCC against `positive`, each sample counting with its weight (None: alike),
    for labels drawn as the engine draws them: class 1 when the class-1 probability, in single
    precision, is at least 0.5."""
    return np.array(
        [
            float(matthews_corrcoef(positive, row >= np.float32(0.5), sample_weight=sample_weight))
            for row in rows
        ]
    )


def trust_from_scores(scores: Sequence[float]) -> Trust:
    """Each score's trust opinion as the engine's `trust_from_mcc` derives it."""
    trust = np.empty((len(scores), 3), dtype=np.float32)
    model = qelt_cpp.BSL_SM_cpp()
    for row, score in enumerate(scores):
        model.trust_from_mcc(score)
        trust[row] = (model.trust.b, model.trust.d, model.trust.u)
    return trust


def trust_from_mcc(mcc: npt.NDArray[np.float64]) -> Trust:
    """The trust of each MCC; a negative one counts as 0, no belief at all."""
    return trust_from_scores([min(max(m, 0.0), 1.0) for m in mcc.tolist()])
