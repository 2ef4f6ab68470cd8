"""How each fused probability is made up: the estimators' weights and the base rate's term.

The engine records each estimator's effective weight and the final opinion's uncertainty, which
is the base rate's weight, but not the base rate itself: in "prior" mode it is the previous
probability of the sample's flow, in "trust" mode the prediction of the estimator most trusted
before the sample's trust update. And in "trust" mode the engine adds the base rate's weight to
the estimator most trusted after that update. Both are derived here, exactly, from what was
recorded, the predictions, the outputs and the engine's state before the call: an estimator's
modified trust is always its trust shifted by its recorded penalty.
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from ._engine import Engine
from ._inputs import FlowIds, OwnedRows, Probabilities

Matrix = npt.NDArray[np.float32]

_FRESH_FLOW_PROBABILITY = np.float32(0.49)  # where the engine starts a flow it has not seen
_STATE_VERSION = 2  # the classifier's checkpoint format read below
_STATE_FIELDS = 25


def modified_belief(trust: Matrix, penalties: Matrix) -> Matrix:
    """The belief of each trust opinion shifted by a penalty, as the engine's modify_trust does.

    `trust` is (n, 3): belief, disbelief, uncertainty; `penalties` (n, ...) broadcasts against it.
    """
    shape = (-1,) + (1,) * (penalties.ndim - 1)
    belief, disbelief, uncertainty = (trust[:, i].reshape(shape) for i in range(3))
    offset = np.where(penalties > belief, belief, np.where(-disbelief > penalties, -disbelief, penalties))
    # A dogmatic trust is shifted by 0.05 more, the sum rounded from double precision.
    shifted = (offset.astype(np.float64) + 0.05).astype(np.float32)
    offset = np.where(uncertainty == 0, shifted, offset).astype(np.float32)
    return np.subtract(belief, offset, dtype=np.float32)


@dataclass(frozen=True)
class StartState:
    """What the samples of a call start from, flow by flow."""

    trust: Matrix  # (n, 3) each model's configured trust
    live_flow: int  # the flow whose state the models hold
    live_probability: np.float32
    live_belief: Matrix  # (n,) each model's modified trust belief
    kept: Mapping[int, tuple[np.float32, Matrix]]  # saved flows: probability, modified beliefs

    def of_flow(self, flow: int | None) -> tuple[np.float32, Matrix]:
        """The previous probability and the modified beliefs that a flow's first sample sees."""
        if flow is None or flow == self.live_flow:
            return self.live_probability, self.live_belief
        saved = self.kept.get(flow)
        if saved is not None:
            return saved
        return _FRESH_FLOW_PROBABILITY, self.trust[:, 0]


def _floats(data: bytes) -> Matrix:
    return np.frombuffer(data, dtype="<f4").astype(np.float32)


def start_state(engine: Engine) -> StartState:
    """The engine's state before its next call, read from its checkpoint."""
    state = engine.classifier.__getstate__()
    if state[0] != _STATE_VERSION or len(state) != _STATE_FIELDS:
        raise RuntimeError(f"qelt_learn cannot read the engine's state format {state[0]}")
    models = engine.models
    trust = np.array([(m.trust.b, m.trust.d, m.trust.u) for m in models], dtype=np.float32).reshape(-1, 3)
    live_probability = np.float32(np.array(state[10], dtype=np.uint32).view(np.float32)[()])
    live_belief = np.array([m.modified_trust.b for m in models], dtype=np.float32)
    kept: dict[int, tuple[np.float32, Matrix]] = {}
    keep_flow_states, flows = state[21], state[24]
    if keep_flow_states:
        ids = np.frombuffer(flows[0], dtype="<i8")
        probabilities = _floats(flows[2])
        clean = np.frombuffer(flows[4], dtype=np.uint8).astype(bool)
        # Each flow with a model in penalty saves conflict counts, bonuses and penalties.
        penalties = _floats(flows[5]).reshape(-1, 3, len(models))[:, 2, :]
        beliefs = np.broadcast_to(trust[:, 0], (len(ids), len(models))).copy()
        beliefs[~clean] = modified_belief(trust, penalties.T).T
        kept = {int(f): (p, b) for f, p, b in zip(ids.tolist(), probabilities, beliefs)}
    return StartState(trust, int(state[11]), live_probability, live_belief, kept)


def previous_of_flow(flows: FlowIds | None, n_samples: int) -> npt.NDArray[np.int64]:
    """For each sample, the position of the previous sample of its flow in the call, or -1."""
    previous = np.arange(-1, n_samples - 1, dtype=np.int64)
    if flows is None or n_samples == 0:
        return previous
    order = np.argsort(flows, kind="stable")
    grouped = flows[order]
    same = np.empty(n_samples, dtype=bool)
    same[0] = False
    same[1:] = grouped[1:] == grouped[:-1]
    previous[order] = np.where(same, np.roll(order, 1), -1)
    return previous


@dataclass(frozen=True)
class Contributions:
    weights: Matrix  # (n + 1, N): each model's own weight, then the base rate's
    base_rates: Probabilities  # (N,) the base rate of each sample
    base_rate_model: npt.NDArray[np.int64]  # (N,) where it came from ("trust" mode), else -1


def contributions(
    recorded: Mapping[str, Matrix],
    rows: OwnedRows,
    fused: Probabilities,
    flows: FlowIds | None,
    trust_mode: bool,
    start: StartState,
) -> Contributions:
    """Weights and base rates such that, for every sample, the weights times the predictions,
    plus the base rate times its weight, give the fused probability."""
    n, n_samples = rows.shape
    base_weight = recorded["uncertainty"][n]
    samples = np.arange(n_samples)
    previous = previous_of_flow(flows, n_samples)
    first = np.flatnonzero(previous < 0)
    starts = [start.of_flow(None if flows is None else int(flows[s])) for s in first.tolist()]
    weights = np.empty((n + 1, n_samples), dtype=np.float32)
    weights[n] = base_weight
    if trust_mode:
        after = modified_belief(start.trust, recorded["penalties"]).argmax(axis=0)
        before = after[np.maximum(previous, 0)]
        before[first] = [int(np.argmax(belief)) for _, belief in starts]
        weights[:n] = recorded["weights"]
        # The engine counts the base rate's weight in with the model most trusted after the update.
        weights[after, samples] -= base_weight
        return Contributions(weights, rows[before, samples], before)
    weights[:n] = recorded["weights"][:n]
    base_rates = fused[np.maximum(previous, 0)].copy()
    base_rates[first] = [probability for probability, _ in starts]
    return Contributions(weights, base_rates, np.full(n_samples, -1, dtype=np.int64))
