"""The benchmark's synthetic workload: array layout, and the conflict share it produces
under a NumPy model of the pipeline's conflict test."""

import numpy as np
import pytest

from benchmarks.workload import make_workload, position_in_flow

THRESHOLD = 0.15  # the classifier's default conflict_threshold


def prior_weights(trust):
    """Weights of the models and of the base rate in weighted fusion."""
    q = np.array([np.prod(np.delete(1.0 - trust, i)) for i in range(len(trust))])
    w = trust * q / q.sum()
    return w, 1.0 - w.sum()


def conflicts_per_sample(workload, base_rate_choice):
    """Number of conflicting models on every sample.

    A model conflicts when |p_i - reference| exceeds the mean of that distance over
    the models by more than the threshold. The reference is the mean prediction with
    base-rate choice 1 (exact here) and the previous probability of the same flow
    with choice 0; that probability is modelled by weighted fusion only, which is
    what the classifier uses while no model is in penalty, so after a penalty this
    model is an approximation.
    """
    p = np.stack(workload.predictions).astype(np.float64)
    if base_rate_choice == 1:
        distance = np.abs(p - p.mean(axis=0))
        return (distance - distance.mean(axis=0) > THRESHOLD).sum(axis=0)
    w, w_base = prior_weights(100.0 * workload.mcc / 102.0)
    flows = workload.flow_ids if workload.flow_ids is not None else np.zeros(p.shape[1], int)
    last, count = {}, np.zeros(p.shape[1], int)
    for s in range(p.shape[1]):
        reference = last.get(flows[s], 0.49)  # a new flow starts from 0.49
        distance = np.abs(p[:, s] - reference)
        count[s] = (distance - distance.mean() > THRESHOLD).sum()
        last[flows[s]] = w @ p[:, s] + w_base * reference
    return count


def test_predictions_are_separate_float32_vectors():
    workload = make_workload(4, 3000, 0.3, flows=10, seed=3)
    assert len(workload.predictions) == 4
    for i, p in enumerate(workload.predictions):
        assert p.dtype == np.float32 and p.ndim == 1 and p.flags.c_contiguous
        assert p.shape == (3000,) and 0.0 <= p.min() and p.max() <= 1.0
        assert not any(np.shares_memory(p, q) for q in workload.predictions[:i])
    assert workload.flow_ids.dtype == np.int64 and workload.flow_ids.shape == (3000,)
    assert set(np.unique(workload.flow_ids)) <= set(range(10))
    assert make_workload(2, 10, 0.0).flow_ids is None


def test_position_in_flow():
    ids = np.array([7, 3, 7, -1, 3, 7], dtype=np.int64)
    assert position_in_flow(ids).tolist() == [0, 0, 1, 0, 1, 2]


@pytest.mark.parametrize("share", [0.05, 0.3])
def test_flipped_share_is_the_requested_one(share):
    workload = make_workload(3, 100_000, share, seed=1)
    assert workload.flipped.size / 100_000 == pytest.approx(share, abs=0.005)


@pytest.mark.parametrize("flows", [None, 100])
@pytest.mark.parametrize("models", [5, 16])
@pytest.mark.parametrize("choice", [0, 1])
@pytest.mark.parametrize("share", [0.0, 0.05, 0.3])
def test_flips_and_only_flips_conflict(share, choice, models, flows):
    workload = make_workload(models, 20_000, share, flows=flows, seed=2)
    count = conflicts_per_sample(workload, choice)
    flipped = np.zeros(count.size, bool)
    flipped[workload.flipped] = True
    # Agreeing models never conflict, and nearly every flip is caught. A few flips
    # fall on a flow's first sample (no reference yet) or, with choice 0, on a class
    # change, where the flipped model matches the previous probability and the
    # others conflict instead.
    assert (count[~flipped] == 0).all()
    assert (count[flipped] > 0).sum() >= 0.9 * flipped.sum()
    assert (count > 1).sum() <= 0.01 * flipped.sum()


def test_two_models_never_conflict_around_their_mean():
    # With base-rate choice 1 both distances to the mean are equal, so the 5 % and
    # 30 % rows of two models show no conflict: a property of the test, not a fault.
    workload = make_workload(2, 5_000, 0.3, seed=4)
    assert conflicts_per_sample(workload, 1).sum() == 0
    assert conflicts_per_sample(workload, 0).sum() > 0.6 * workload.flipped.size


def test_each_flow_is_a_coherent_stream():
    # Many flows, so that consecutive samples of one flow lie thousands of samples
    # apart in the batch, across many class changes of the track.
    workload = make_workload(5, 20_000, 0.0, flows=4_000, seed=5)
    consensus = np.median(np.stack(workload.predictions), axis=0)
    order = np.lexsort((np.arange(20_000), workload.flow_ids))
    same_flow = workload.flow_ids[order][1:] == workload.flow_ids[order][:-1]
    step = np.abs(np.diff(consensus[order]))[same_flow]
    # Within a flow the truth moves slowly (class changes aside); samples taken from
    # unrelated points of the track would jump by about 0.35 on average.
    assert step.mean() < 0.05
