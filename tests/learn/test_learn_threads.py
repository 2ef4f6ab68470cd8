"""One fitted ensemble streamed from several threads at once: every call that reads or changes the
stream takes it whole, so each flow comes out as it does alone, whatever the threads interleave,
and whatever another thread saves, pickles or copies meanwhile is a stream that some serial order
of the calls left."""

import copy
import pickle

import numpy as np
import pytest
from ensembles import bits, run_threads
from learn_models import fitted_ensemble

THREADS = 4


@pytest.fixture(scope="module", params=["trust", "prior"])
def fitted(request):
    """A pickle of a fitted ensemble (each test streams on its own copy), and its mode."""
    return pickle.dumps(fitted_ensemble(request.param))


def flow_rows(n_samples):
    """Each thread's own predictions, in which the estimators often disagree."""
    rng = np.random.default_rng(3)
    return [rng.random((3, n_samples)).astype(np.float32) for _ in range(THREADS)]


def alone(fitted, rows, flow):
    """What a flow's samples give when it is all the ensemble fuses."""
    return bits(pickle.loads(fitted).fuse_proba(rows, flow_ids=np.full(rows.shape[1], flow))[:, 1])


def test_events_of_a_flow_per_thread_come_out_as_each_flow_alone(fitted):
    rows = flow_rows(300)
    expected = [alone(fitted, rows[flow], flow) for flow in range(THREADS)]
    for _ in range(3):
        ensemble = pickle.loads(fitted)
        got = [[] for _ in range(THREADS)]

        def events(flow):
            for event in rows[flow].T:
                got[flow].append(ensemble.partial_fuse_one(event, flow_id=flow))

        run_threads(*[lambda flow=flow: events(flow) for flow in range(THREADS)])
        for flow in range(THREADS):
            np.testing.assert_array_equal(bits(got[flow]), expected[flow], err_msg=f"flow {flow}")


def test_batches_events_and_readers_from_threads_leave_the_serial_stream(fitted):
    batch, batches = 20_000, 3
    rows = flow_rows(batch * batches)
    expected = [alone(fitted, rows[flow], flow) for flow in range(THREADS)]
    ensemble = pickle.loads(fitted)
    got = [[] for _ in range(THREADS)]
    saved = []

    def batches_of(flow):
        for start in range(0, batch * batches, batch):
            part = rows[flow][:, start : start + batch]
            fused = ensemble.partial_fuse_proba(part, flow_ids=np.full(batch, flow))
            got[flow].append(fused[:, 1])
            if flow == 0:  # a flow of events between the batches
                for event in rows[THREADS - 1][:, :50].T:
                    ensemble.partial_fuse_one(event, flow_id=THREADS)

    def reader():
        counts = []
        for _ in range(30):
            saved.append((ensemble.stream_to_bytes(), pickle.dumps(ensemble), copy.deepcopy(ensemble)))
            counts.append(ensemble.flow_state_count_)
        assert counts == sorted(counts) and counts[-1] <= THREADS + 1  # flows are only ever added

    run_threads(*[lambda flow=flow: batches_of(flow) for flow in range(THREADS)], reader)
    for flow in range(THREADS):
        np.testing.assert_array_equal(bits(np.concatenate(got[flow])), expected[flow], err_msg=f"flow {flow}")
    assert ensemble.flow_state_count_ == THREADS + 1
    # What was saved meanwhile loads, and carries on as the ensemble that was saved would.
    probe = rows[0][:, :200], np.arange(200) % (THREADS + 1)
    for data, pickled, copied in saved[::5]:
        from_bytes = pickle.loads(fitted).stream_from_bytes(data)
        assert from_bytes.stream_to_bytes() == data
        for other in (pickle.loads(pickled), copied):
            again = pickle.loads(fitted).stream_from_bytes(other.stream_to_bytes())
            np.testing.assert_array_equal(
                again.partial_fuse_proba(probe[0], flow_ids=probe[1]), other.partial_fuse_proba(probe[0], flow_ids=probe[1])
            )
    after = (ensemble.stream_to_bytes(), pickle.loads(pickle.dumps(ensemble)), copy.deepcopy(ensemble))
    assert after[1].stream_to_bytes() == after[2].stream_to_bytes() == after[0]
