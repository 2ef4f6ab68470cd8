"""The benchmark's streams of predictions: synthetic models that agree around a drifting
truth, with one model flipped to the opposite class on a chosen share of samples;
independent uniform predictions, on which every sample takes the full steps; and real
models' predictions tiled to length."""

from dataclasses import dataclass

import numpy as np

NOISE = 0.02          # spread of the models around the truth
BLOCK = 500           # mean length of a run of samples of one class
PERIOD = 10_000       # period of the drift of the truth's confidence
# Quality scores the trust is derived from. Kept moderate: with 64 models whose scores
# reach 0.9, the products of the other models' uncertainties in averaging fusion fall
# below the single-precision range, the first penalty then gives a NaN probability,
# and with base-rate choice 0 every later sample inherits it.
MCC_RANGE = (0.5, 0.8)


@dataclass
class Workload:
    predictions: list      # one 1-D C-contiguous float32 array per model
    mcc: np.ndarray        # per-model quality score the trust is derived from
    flow_ids: np.ndarray   # int64 flow id per sample, or None for a single-flow run
    flipped: np.ndarray    # indices of the samples on which one model was flipped
    kind: str = "agree"    # "agree", "uniform" or "real"

    @property
    def samples(self):
        return self.predictions[0].shape[0]


def truth_track(samples, rng):
    """Class-1 probability of a drifting truth: class runs of random length, each a
    confident value whose confidence swings slowly between 0.77 and 0.93.

    Kept away from 0.5 so that a flipped model is far from the others: a flip near
    0.5 would not be a disagreement at all.
    """
    s = np.arange(samples)
    confidence = 0.85 + 0.08 * np.sin(2 * np.pi * (s / PERIOD + rng.random()))
    switches = rng.random(samples) < 1.0 / BLOCK
    positive = (np.cumsum(switches) + rng.integers(2)) % 2 == 1
    return np.where(positive, confidence, 1.0 - confidence).astype(np.float32)


def position_in_flow(flow_ids):
    """Index of every sample within its own flow (0 for the first sample of a flow)."""
    order = np.argsort(flow_ids, kind="stable")
    sorted_ids = flow_ids[order]
    starts = np.flatnonzero(np.r_[True, sorted_ids[1:] != sorted_ids[:-1]])
    run_start = np.repeat(starts, np.diff(np.r_[starts, len(order)]))
    position = np.empty_like(order)
    position[order] = np.arange(len(order)) - run_start
    return position


def make_workload(models, samples, conflict_share, flows=None, seed=0):
    """Predictions of `models` models over `samples` samples.

    On about `conflict_share` of the samples one model, picked at random, reports
    1 - p instead of p. With `flows`, samples are spread at random over that many
    interleaved flows, each following the truth track from its own phase, so each
    flow is a coherent stream of its own rather than a slice of a shared one.
    """
    rng = np.random.default_rng(seed)
    track = truth_track(samples, rng)
    if flows is None:
        flow_ids, truth = None, track
    else:
        flow_ids = rng.integers(0, flows, samples, dtype=np.int64)
        phase = rng.integers(0, samples, flows)
        truth = track[(position_in_flow(flow_ids) + phase[flow_ids]) % samples]
        del track

    flipped = np.flatnonzero(rng.random(samples) < conflict_share)
    flipper = rng.integers(0, models, flipped.size)
    predictions = []
    for i in range(models):
        p = rng.standard_normal(samples, dtype=np.float32)
        p *= np.float32(NOISE)
        p += truth
        np.clip(p, 0.0, 1.0, out=p)
        mine = flipped[flipper == i]
        p[mine] = 1.0 - p[mine]
        predictions.append(p)
    mcc = rng.uniform(*MCC_RANGE, models)
    return Workload(predictions, mcc, flow_ids, flipped)


def uniform_workload(models, samples, seed=0):
    """Predictions drawn independently and uniformly from [0, 1]: the models disagree
    on nearly every sample, so nearly every sample takes the full steps."""
    rng = np.random.default_rng(seed)
    predictions = [rng.random(samples, dtype=np.float32) for _ in range(models)]
    return Workload(predictions, rng.uniform(*MCC_RANGE, models), None, np.arange(0), "uniform")


def real_workload(samples, stream):
    """The real models' predictions on the held-out days (a `RealStream`), repeated
    until `samples` long, with the trust their validation MCC gives."""
    repeats = -(-samples // stream.predictions.shape[1])
    predictions = [np.ascontiguousarray(np.tile(p, repeats)[:samples]) for p in stream.predictions]
    return Workload(predictions, stream.mcc, None, np.arange(0), "real")
