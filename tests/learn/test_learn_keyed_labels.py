"""Labels by the key of the event they belong to: the buffer of events waiting for their labels,
its bounds, and keys refused without a change."""

import pickle

import numpy as np
import pytest
from ensembles import bits
from learn_models import TableClassifier, index_features

from qelt_learn import QELTVotingClassifier

N = 300


@pytest.fixture(scope="module")
def stream():
    rng = np.random.default_rng(21)
    truth = rng.random(N) < 0.5
    noise = np.array([0.2, 0.4, 0.5, 0.6])[:, None]
    rows = np.clip(truth + rng.normal(0, 1, (4, N)) * noise, 0.01, 0.99).astype(np.float32)
    return rows, truth.astype(np.int64)


def prefit(rows, truth, **params):
    estimators = [(f"m{i}", TableClassifier(row).fit(None, None)) for i, row in enumerate(rows)]
    return QELTVotingClassifier(estimators, prefit=True, **params).fit(index_features(100), truth[:100])


def state(ensemble):
    """What a refused call must leave as it was: the events waiting, what the stream learned,
    and how it carries on (on a copy). The models' prediction caches are scratch that a refused
    call may have filled."""
    stream = ensemble.stream_
    stream._settle()  # the trust of labels learned, which the next fusing call would set
    waiting = None if stream._pending is None else stream._pending.state()
    learned = None if stream._learned is None else (stream._learned.trust_array().tolist(), getattr(stream._learned, "losses", None))
    probe = np.linspace(0.05, 0.95, 4 * 7, dtype=np.float32).reshape(4, 7)
    carried_on = bits(pickle.loads(pickle.dumps(ensemble)).partial_fuse_proba(probe)).tolist()
    return waiting, learned, carried_on


@pytest.mark.parametrize("label_weights", ["exponential", "linear"])
def test_labels_by_key_learn_what_the_events_were_fused_with(stream, label_weights):
    rows, truth = stream
    keyed, given = prefit(rows, truth, label_weights=label_weights), prefit(rows, truth, label_weights=label_weights)
    delay = 3
    for t in range(100, 200):
        if t - delay >= 100:
            keyed.learn_label(f"event {t - delay}", truth[t - delay])
            given.learn_fused_labels(rows[:, t - delay], truth[t - delay])
        assert bits(keyed.partial_fuse_one(rows[:, t], key=f"event {t}")) == bits(given.partial_fuse_one(rows[:, t]))
    # A batch's keys, then their labels in another order and in one call.
    keys = np.arange(200, 250)
    fused = keyed.partial_fuse_proba(rows[:, 200:250], keys=keys)
    np.testing.assert_array_equal(bits(fused), bits(given.partial_fuse_proba(rows[:, 200:250])))
    keyed.learn_keyed_labels(keys[::-1], truth[200:250][::-1])
    given.learn_fused_labels(rows[:, 200:250][:, ::-1], truth[200:250][::-1])
    np.testing.assert_array_equal(
        bits(keyed.partial_fuse_proba(rows[:, 250:])), bits(given.partial_fuse_proba(rows[:, 250:]))
    )
    assert keyed.label_buffer_count_ == delay


def refused_alike(ensemble, call, error, match):
    before = state(ensemble)
    with pytest.raises(error, match=match):
        call()
    assert state(ensemble) == before


def test_unknown_taken_and_expired_keys_are_refused_without_a_change(stream):
    rows, truth = stream
    ensemble = prefit(rows, truth, label_buffer_size=5, label_max_age=10)
    for t in range(100, 108):
        ensemble.partial_fuse_one(rows[:, t], key=t)
    ensemble.learn_label(107, 1)
    assert ensemble.label_buffer_count_ == 4  # 103 to 106: 100 to 102 were pushed out
    for key in (102, 107, 999, "103", (103,)):  # pushed out, learned, never fused, other types
        refused_alike(ensemble, lambda k=key: ensemble.learn_label(k, 1), ValueError, "no event waits")
        refused_alike(ensemble, lambda k=key: ensemble.learn_keyed_labels([104, k], [0, 1]), ValueError, "no event waits")
    refused_alike(ensemble, lambda: ensemble.learn_keyed_labels([104, 104], [0, 1]), ValueError, "learned once")
    refused_alike(ensemble, lambda: ensemble.learn_label(104, 2), ValueError, r"labels \[2\] are not among")
    refused_alike(ensemble, lambda: ensemble.learn_keyed_labels([104, 105], [0]), ValueError, "2 samples but 1 labels")
    refused_alike(ensemble, lambda: ensemble.learn_label(104.0, 1), TypeError, "an event key must be")
    refused_alike(ensemble, lambda: ensemble.learn_keyed_labels("104", [1]), TypeError, "sequence of keys")
    # Older than label_max_age: with more than 10 events fused after it, an event is dropped.
    ensemble.partial_fuse_proba(rows[:, 108:114])
    ensemble.learn_label(103, 1)  # 10 events after it
    ensemble.partial_fuse_proba(rows[:, 114:116])
    refused_alike(ensemble, lambda: ensemble.learn_label(104, 1), ValueError, "expired")
    assert ensemble.label_buffer_count_ == 2  # 105 and 106


def test_keys_refused_by_a_streaming_call_change_nothing(stream):
    rows, truth = stream
    ensemble = prefit(rows, truth)
    ensemble.partial_fuse_proba(rows[:, 100:103], keys=[("a", 1), ("a", 2), ("a", 3)])
    for call, error, match in [
        (lambda: ensemble.partial_fuse_one(rows[:, 103], key=("a", 2)), ValueError, "still waits"),
        (lambda: ensemble.partial_fuse_proba(rows[:, 103:105], keys=[5, 5]), ValueError, "must differ"),
        (lambda: ensemble.partial_fuse_proba(rows[:, 103:105], keys=[5, ("a", 1)]), ValueError, "still waits"),
        (lambda: ensemble.partial_fuse_proba(rows[:, 103:105], keys=[5]), ValueError, "2 samples but 1 keys"),
        (lambda: ensemble.partial_fuse_proba(rows[:, 103:105], keys=[5, 0.5]), TypeError, "an event key"),
        (lambda: ensemble.partial_fuse_one(rows[:, 103], key=True), TypeError, "an event key"),
    ]:
        refused_alike(ensemble, call, error, match)


def test_keys_of_numpy_and_of_python_types_are_the_same_keys(stream):
    rows, truth = stream
    ensemble = prefit(rows, truth)
    ensemble.partial_fuse_proba(rows[:, 100:103], keys=np.array([7, 8, 9]))
    ensemble.partial_fuse_one(rows[:, 103], key=(np.str_("s"), np.int32(1), b"b"))
    ensemble.learn_keyed_labels([7, np.int64(8)], [0, 1]).learn_label(9, 1).learn_label(("s", 1, b"b"), 0)
    assert ensemble.label_buffer_count_ == 0


def test_the_buffer_stays_within_its_count_and_reset_forgets_it(stream):
    rows, truth = stream
    ensemble = prefit(rows, truth, label_buffer_size=50)
    for start in range(0, 2000, 100):
        ensemble.partial_fuse_proba(np.tile(rows[:, 100:200], 1), keys=range(start, start + 100))
        assert ensemble.label_buffer_count_ == 50
    held = ensemble.stream_._pending
    assert held._values.shape[0] <= 50 and len(held._times) <= 50
    ensemble.learn_keyed_labels(range(1950, 2000), truth[100:150])  # the newest are the ones kept
    ensemble.reset()
    assert ensemble.label_buffer_count_ == 0
    refused_alike(ensemble, lambda: ensemble.learn_label(1990, 1), ValueError, "no event of this stream")


def test_a_pickle_carries_the_waiting_events(stream):
    rows, truth = stream
    ensemble = prefit(rows, truth, label_max_age=100)
    ensemble.partial_fuse_proba(rows[:, 100:140], keys=range(40))
    ensemble.learn_keyed_labels(range(0, 40, 2), truth[100:140:2])
    copy = pickle.loads(pickle.dumps(ensemble))
    assert copy.stream_to_bytes() == ensemble.stream_to_bytes()
    for e in (ensemble, copy):
        e.partial_fuse_proba(rows[:, 140:160])
        e.learn_keyed_labels(range(1, 40, 2), truth[101:140:2])
    np.testing.assert_array_equal(
        bits(copy.partial_fuse_proba(rows[:, 160:])), bits(ensemble.partial_fuse_proba(rows[:, 160:]))
    )


def test_a_first_keyed_call_refused_leaves_no_buffer(stream):
    rows, truth = stream
    ensemble = prefit(rows, truth)
    ensemble.partial_fuse_proba(rows[:, 100:102])
    refused_alike(ensemble, lambda: ensemble.partial_fuse_proba(rows[:, 102:104], keys=[1, 1]), ValueError, "must differ")
    bad = rows[:, 104].copy()
    bad[0] = 2.0
    refused_alike(ensemble, lambda: ensemble.partial_fuse_one(bad, key=1), ValueError, "expected a finite value")
    assert ensemble.stream_._pending is None
