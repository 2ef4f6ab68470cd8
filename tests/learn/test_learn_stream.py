"""The stream as an object of its own: the ensemble's streaming calls are its stream's, a stream
pickles and copies as its ensemble's, and fit starts the same stream afresh."""

import copy
import pickle

import numpy as np
import pytest
from ensembles import bits
from learn_models import fitted_ensemble, flipped_rows, split_data

from qelt_learn import QELTStream


@pytest.fixture(scope="module")
def fitted():
    """A fitted ensemble as a pickle, and predictions on which its tree turns against the others."""
    ensemble = fitted_ensemble("trust", bonuses={"tree": (0.05, 0.1)}, label_max_age=200)
    return pickle.dumps(ensemble), flipped_rows(ensemble, split_data()[2], 60)


def streamed(streaming, X, rows):
    """A stream over flows that learns labels every way, through `streaming` (an ensemble, or its
    stream): the fused bits, and what each call returned."""
    flows = np.arange(rows.shape[1]) % 3
    fused = bits(streaming.partial_fuse_proba(rows[:, :80], flow_ids=flows[:80], keys=range(80))[:, 1]).tolist()
    returned = [
        streaming.learn_keyed_labels(range(20), np.arange(20) % 2),
        streaming.learn_label(30, 1),
        streaming.learn_fused_labels(rows[:, :10], np.arange(10) % 2),
        streaming.learn_labels(X[80:90], np.arange(10) % 2),
    ]
    fused.append(bits(streaming.partial_fuse_one(rows[:, 80], flow_id=1, key="one")).item())
    fused += bits(streaming.partial_predict_proba(X[81:120], flow_ids=flows[81:120])[:, 1]).tolist()
    return fused, returned


def test_the_ensembles_streaming_calls_are_its_streams(fitted):
    data, rows = fitted
    by_ensemble, by_stream = pickle.loads(data), pickle.loads(data)
    X = split_data()[2]
    fused, returned = streamed(by_ensemble, X, rows)
    assert isinstance(by_stream.stream_, QELTStream)
    assert streamed(by_stream.stream_, X, rows)[0] == fused
    assert all(value is by_ensemble for value in returned)  # the ensemble's calls chain on the ensemble
    assert by_stream.stream_.to_bytes() == by_ensemble.stream_to_bytes()
    for name in ("flow_state_count_", "label_buffer_count_", "conflicts_"):
        assert getattr(by_stream.stream_, name) == getattr(by_ensemble, name)
    assert by_ensemble.flow_state_count_ == 3 and by_ensemble.label_buffer_count_ == 60


def test_a_stream_pickles_and_copies_as_its_ensembles(fitted):
    data, rows = fitted
    ensemble = pickle.loads(data)
    X = split_data()[2]
    streamed(ensemble, X, rows)
    stream = ensemble.stream_
    assert copy.copy(stream) is stream  # a shallow copy of its ensemble is no copy of it
    for loaded in (pickle.loads(pickle.dumps(stream)), copy.deepcopy(stream)):
        assert isinstance(loaded, QELTStream) and loaded is not stream
        assert loaded.to_bytes() == stream.to_bytes()
        # The loaded stream is its loaded ensemble's, and carries on as the stream it copies.
        expected = pickle.loads(pickle.dumps(ensemble)).partial_fuse_proba(rows[:, 120:])
        np.testing.assert_array_equal(loaded.partial_fuse_proba(rows[:, 120:]), expected)
        assert loaded.to_bytes() != stream.to_bytes()


def test_a_copy_of_the_ensemble_streams_on_its_own(fitted):
    data, rows = fitted
    ensemble = pickle.loads(data)
    ensemble.partial_fuse_proba(rows[:, :80], keys=range(80))
    before = ensemble.stream_to_bytes()
    for copied in (copy.copy(ensemble), copy.deepcopy(ensemble)):
        assert copied.stream_ is not ensemble.stream_
        copied.partial_fuse_proba(rows[:, 80:120], flow_ids=np.arange(40) % 3)
        copied.learn_keyed_labels(range(10), np.arange(10) % 2)
        assert ensemble.stream_to_bytes() == before


def test_fit_starts_the_same_stream_afresh(fitted):
    data, rows = fitted
    ensemble = pickle.loads(data)
    stream = ensemble.stream_
    stream.partial_fuse_proba(rows[:, :80], flow_ids=np.arange(80) % 3, keys=range(80))
    X, y, _ = split_data()
    ensemble.fit(X, y)
    assert ensemble.stream_ is stream
    assert stream.flow_state_count_ == 0 and stream.label_buffer_count_ == 0
    with pytest.raises(AttributeError, match="first fusing call"):
        stream.conflicts_
    assert stream.to_bytes() == pickle.loads(data).stream_to_bytes()


def test_an_ensemble_never_fitted_has_no_stream():
    ensemble = pickle.loads(pickle.dumps(fitted_ensemble("trust")))
    unfitted = type(ensemble)(ensemble.estimators)
    with pytest.raises(AttributeError, match="has no attribute 'stream_'"):
        unfitted.stream_
    assert not hasattr(unfitted, "stream_")
