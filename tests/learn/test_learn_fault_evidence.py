"""The accumulated fault evidence: what it reports, and that it is exact however the samples come."""

import copy
import pickle

import numpy as np
import pytest

from qelt_learn._fault_evidence import FaultEvidence

N_ESTIMATORS = 5


def stream(samples=900, drifting=2, start=400, seed=3):
    """Five noisy estimators of one truth; from `start` on, one of them drifts away from it."""
    rng = np.random.default_rng(seed)
    truth = rng.random(samples)
    p = np.clip(truth + rng.normal(0, 0.08, (N_ESTIMATORS, samples)), 0, 1)
    ramp = np.clip(np.arange(samples) - start, 0, None) / (samples - start)
    p[drifting] = np.clip(p[drifting] + 0.5 * ramp * np.where(truth < 0.5, 1, -1), 0, 1)
    return p.astype(np.float32)


def flow_ids(samples, seed=4):
    return np.random.default_rng(seed).choice([-7, 0, 2**40], size=samples)


def fed(evidence, p, ids, sizes):
    """The results of feeding the samples in batches of the given sizes, joined."""
    parts, start = [], 0
    for size in sizes:
        batch_ids = None if ids is None else ids[start:start + size]
        parts.append(evidence.update(p[:, start:start + size], batch_ids))
        start += size
    assert start == p.shape[1]
    return [np.concatenate([part[k] for part in parts], axis=1) for k in range(3)]


def assert_same_bits(a, b):
    for x, y in zip(a, b, strict=True):
        assert x.dtype == y.dtype and x.shape == y.shape
        assert x.tobytes() == y.tobytes()


def test_a_drifting_estimator_is_reported_and_no_other():
    p = stream()
    statistic, reported, relearning = FaultEvidence(N_ESTIMATORS).update(p)
    assert np.flatnonzero(reported[2])[0] > 400
    assert not reported[[0, 1, 3, 4]].any()
    assert not statistic[:, :100].any() and not relearning[:, :100].any()  # the first baseline
    # After each report, the next 100 samples make its baseline anew: nothing is watched there.
    for at in np.flatnonzero(reported[2]):
        after = slice(at + 1, min(at + 101, p.shape[1]))
        assert relearning[2, after].all() and not statistic[2, after].any()
    assert relearning[2].sum() == sum(min(100, p.shape[1] - 1 - at) for at in np.flatnonzero(reported[2]))


def test_evidence_builds_up_drains_and_reports_once_above_the_threshold():
    # Three estimators that agree set a baseline of 0 (scale min_scale = 0.01); then estimator 0
    # strays: relative distances 0.1, -0.05, -0.05, so z = 10, -5, -5.
    evidence = FaultEvidence(3, allowance=1.0, threshold=12.0, warm_up=2)
    agree = np.full((3, 1), 0.5)
    stray = np.array([[0.8], [0.5], [0.5]])
    p = np.concatenate([agree, agree, stray, agree, agree, stray, stray, agree, agree, agree], axis=1)
    statistic, reported, relearning = evidence.update(p)
    # 9, then 1 less per agreeing sample; 16 after two more strays: reported, then learning anew
    # from the next two samples, and watching again from 0.
    np.testing.assert_allclose(statistic[0], [0, 0, 9, 8, 7, 16, 0, 0, 0, 0], atol=1e-9)
    np.testing.assert_array_equal(np.flatnonzero(reported[0]), [5])
    np.testing.assert_array_equal(np.flatnonzero(relearning[0]), [6, 7])
    assert not (statistic[1:].any() or reported[1:].any() or relearning[1:].any())


@pytest.mark.parametrize("with_flows", [False, True])
def test_the_same_bits_one_sample_at_a_time_in_batches_and_after_a_restore(with_flows):
    p = stream()
    ids = flow_ids(p.shape[1]) if with_flows else None
    settings = dict(allowance=0.1, threshold=20.0, warm_up=60)
    whole = fed(FaultEvidence(N_ESTIMATORS, **settings), p, ids, [p.shape[1]])
    assert whole[1].sum() > 1 and whole[2].any()  # something to compare
    one_at_a_time = fed(FaultEvidence(N_ESTIMATORS, **settings), p, ids, [1] * p.shape[1])
    assert_same_bits(whole, one_at_a_time)
    sizes = np.diff(np.unique(np.r_[0, np.random.default_rng(1).integers(1, p.shape[1], 30), p.shape[1]]))
    assert_same_bits(whole, fed(FaultEvidence(N_ESTIMATORS, **settings), p, ids, sizes.tolist()))

    # Stopped in the middle (some flows still learning their baseline at 50, some again later),
    # saved, restored.
    for middle in (50, 500, 700):
        evidence = FaultEvidence(N_ESTIMATORS, **settings)
        first = fed(evidence, p[:, :middle], None if ids is None else ids[:middle], [middle])
        for restored in (pickle.loads(pickle.dumps(evidence)), copy.deepcopy(evidence)):
            rest = fed(restored, p[:, middle:], None if ids is None else ids[middle:], [p.shape[1] - middle])
            assert_same_bits(whole, [np.concatenate(pair, axis=1) for pair in zip(first, rest)])


def test_each_flow_has_its_own_baseline_and_statistic():
    p = stream()
    ids = flow_ids(p.shape[1])
    together = FaultEvidence(N_ESTIMATORS, warm_up=40).update(p, ids)
    for flow in np.unique(ids):
        alone = FaultEvidence(N_ESTIMATORS, warm_up=40).update(p[:, ids == flow])
        assert_same_bits([part[:, ids == flow] for part in together], alone)
    evidence = FaultEvidence(N_ESTIMATORS)
    evidence.update(p[:, :10], ids[:10])
    evidence.update(p[:, :10])  # no flow ids: a flow of its own
    assert evidence.flow_count == len(np.unique(ids[:10])) + 1


@pytest.mark.parametrize(
    "values, flows, message",
    [
        (np.zeros((4, 3)), None, r"shape \(n_estimators=5, n_samples\)"),
        (np.zeros(5), None, r"shape \(n_estimators=5, n_samples\)"),
        (np.array([[0.5, np.nan, 0.5]] * 5), None, "must be finite"),
        (np.full((5, 3), np.inf), None, "must be finite"),
        (np.full((5, 3), "0.5"), None, "must be real numbers"),
        (np.zeros((5, 3), dtype=bool), None, "must be real numbers"),
        (np.zeros((5, 3)), [1, 2], "flow_ids must be 3 integers"),
        (np.zeros((5, 3)), [1.0, 2.0, 3.0], "flow_ids must be 3 integers"),
        (np.zeros((5, 3)), np.array([1, 2, 2**63], dtype=np.uint64), "64-bit signed"),
    ],
)
def test_a_refused_batch_changes_nothing(values, flows, message):
    evidence = FaultEvidence(N_ESTIMATORS, warm_up=20)
    evidence.update(stream()[:, :30], flow_ids(30))
    before = pickle.dumps(evidence)
    with pytest.raises(ValueError, match=message):
        evidence.update(values, flows)
    assert pickle.dumps(evidence) == before


@pytest.mark.parametrize(
    "settings, message",
    [
        (dict(n_estimators=1), "n_estimators must be an integer of at least 2"),
        (dict(n_estimators=3.0), "n_estimators must be an integer"),
        (dict(warm_up=0), "warm_up must be an integer of at least 1"),
        (dict(warm_up=True), "warm_up must be an integer"),
        (dict(allowance=-0.1), "allowance must be at least 0"),
        (dict(allowance=np.nan), "allowance must be a finite real number"),
        (dict(threshold=0), "threshold must be above 0"),
        (dict(threshold=np.inf), "threshold must be a finite real number"),
        (dict(min_scale=0.0), "min_scale must be above 0"),
        (dict(min_scale="0.1"), "min_scale must be a finite real number"),
    ],
)
def test_settings_out_of_range_are_refused(settings, message):
    with pytest.raises(ValueError, match=message):
        FaultEvidence(**{"n_estimators": N_ESTIMATORS, **settings})
