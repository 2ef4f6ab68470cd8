"""Flow states kept from call to call: a stream fed in batches equals one call over the whole stream,
and the table is emptied, bounded and saved as promised."""

import pickle

import numpy as np
import pytest

import qelt_cpp
from checkpoints import Batch, field_index, full_state, named_state, run_batch, stream_batches, stream_ensemble
from ensembles import bits

KERNELS = qelt_cpp._kernels()


def outputs_and_state(batches, mode, kernel, keep=True, limit=0):
    classifier, models = stream_ensemble(mode)
    classifier._kernel = kernel
    classifier.keep_flow_states = keep
    classifier.flow_idle_limit = limit
    out = np.concatenate([run_batch(classifier, models, batch) for batch in batches])
    return bits(out).tolist(), [full_state(m) for m in models], classifier


def adaptive_state(classifier):
    """The classifier's saved state without the fields of a single call (matrices, counters' call)."""
    state = named_state(classifier)
    return {name: full_state(state[name]) for name in ("last_probability", "previous_flow_id", "flow_clock", "flow_states")}


ADAPTIVE = ("modified_trust", "conflict_count", "curr_penalty", "bonus")


@pytest.mark.parametrize("kernel", KERNELS)
@pytest.mark.parametrize("mode", [0, 1])
def test_batches_equal_one_call_over_the_whole_stream(kernel, mode):
    whole = stream_batches(3, 1200, [])
    cut = stream_batches(3, 1200, [1, 2, 250, 251, 700, 999])
    out_whole, models_whole, classifier_whole = outputs_and_state(whole, mode, kernel)
    out_cut, models_cut, classifier_cut = outputs_and_state(cut, mode, kernel)
    assert out_cut == out_whole
    # The models' adaptive state: modified trust, conflict count, penalty and bonus.
    adaptive = [[m[1][1][field_index(qelt_cpp.BSL_SM_cpp, name)] for name in ADAPTIVE] for m in models_cut]
    assert adaptive == [[m[1][1][field_index(qelt_cpp.BSL_SM_cpp, name)] for name in ADAPTIVE] for m in models_whole]
    assert 0 in named_state(classifier_cut)["flow_states"]["clean"]  # a kept flow has a model in penalty
    assert adaptive_state(classifier_cut) == adaptive_state(classifier_whole)
    assert classifier_cut.flow_state_count == classifier_whole.flow_state_count > 3
    # Without them every batch restarts its flows, and the outputs differ.
    assert outputs_and_state(cut, mode, kernel, keep=False)[0] != out_whole


def test_registry_changes_and_clear_flow_states_empty_the_kept_table():
    classifier, models = stream_ensemble(1)
    classifier.keep_flow_states = True
    batch = stream_batches(4, 300, [])[0]
    first = run_batch(classifier, models, batch)
    assert classifier.flow_state_count > 0
    classifier.clear_flow_states()
    assert classifier.flow_state_count == 0
    classifier.remove_model("m3")
    classifier.add_model(models[3])
    run_batch(classifier, models, batch)
    assert classifier.flow_state_count > 0
    classifier.remove_model("m3")
    assert classifier.flow_state_count == 0
    classifier.add_model(models[3])
    assert first.size == 300


def test_idle_flows_are_forgotten_and_the_table_stays_bounded():
    classifier, models = stream_ensemble(0)
    classifier.keep_flow_states = True
    classifier.flow_idle_limit = 500
    rng = np.random.default_rng(9)
    counts = []
    for start in range(0, 20_000, 1_000):
        # Ever-new flows, each seen for a few hundred samples only.
        batch = stream_batches(start, 1_000, [])[0]
        batch.flows = (start // 250 + rng.integers(0, 4, 1_000)).astype(np.int64)
        run_batch(classifier, models, batch)
        counts.append(classifier.flow_state_count)
    assert max(counts) <= 12  # the flows of the last 500 samples or so, not all 80 seen
    with pytest.raises(ValueError, match="must not be negative"):
        classifier.flow_idle_limit = -1
    assert classifier.flow_idle_limit == 500


def test_a_forgotten_flow_starts_afresh():
    batches = stream_batches(6, 900, [300, 600])
    # Flow 99 appears in the first batch only; the second batch is long enough to forget it.
    batches[0].flows[:50] = 99
    batches[2].flows[-1] = 99
    # In "prior" mode a returning flow continues from its own probability, a new one from 0.49.
    kept, _, _ = outputs_and_state(batches, 0, "automatic", limit=10_000)
    forgetting, _, _ = outputs_and_state(batches, 0, "automatic", limit=200)
    assert kept[:-1] == forgetting[:-1] and kept[-1] != forgetting[-1]


@pytest.mark.parametrize("mode", [0, 1])
def test_a_checkpoint_carries_the_kept_flows(mode):
    batches = stream_batches(7, 900, [300, 600])
    out_whole, models_whole, classifier_whole = outputs_and_state(batches, mode, "automatic")
    classifier, models = stream_ensemble(mode)
    classifier.keep_flow_states = True
    out = [run_batch(classifier, models, batches[0])]
    classifier, models = pickle.loads(pickle.dumps((classifier, models)))
    out += [run_batch(classifier, models, batch) for batch in batches[1:]]
    assert bits(np.concatenate(out)).tolist() == out_whole
    assert adaptive_state(classifier) == adaptive_state(classifier_whole)


def test_a_checkpoint_of_many_flows_loads_and_saves_to_the_same_bytes():
    # Where a flow lands in the table depends on its history: enough flows, coming in
    # interleaved, land elsewhere when loaded in the order they were saved.
    classifier, models = stream_ensemble(1)
    classifier.keep_flow_states = True
    batch = stream_batches(8, 200_000, [])[0]
    ids = np.random.default_rng(8).integers(0, 2**62, 100_000)
    batch.flows = ids[np.arange(200_000) % 100_000]
    run_batch(classifier, models, batch)
    data = classifier.to_bytes()
    assert qelt_cpp.QELT_cpp.from_bytes(data).to_bytes() == data


FLOW_LAYOUTS = {
    "50 interleaved": np.arange(600) % 50,
    "in blocks": np.arange(600) // 12,
    "a new flow last": np.r_[np.arange(599) % 2, 7],
    "one flow": np.full(600, -5),
}


@pytest.mark.parametrize("kernel", KERNELS)
@pytest.mark.parametrize("flows", FLOW_LAYOUTS.values(), ids=FLOW_LAYOUTS)
@pytest.mark.parametrize("flowless_first", [False, True])
def test_flow_count_is_the_flows_that_samples_had(kernel, flows, flowless_first):
    classifier, models = stream_ensemble(1)
    classifier._kernel = kernel
    classifier.keep_flow_states = True
    batches = stream_batches(5, 700, [100, 350])
    if flowless_first:  # their state is filed at the first sample with a flow, under no flow's id
        classifier.multi_flow = False
        run_batch(classifier, models, batches[0])
        classifier.multi_flow = True
    met = set()
    for batch, part in zip(batches[1:], np.split(flows, [250])):
        batch.flows = part.astype(np.int64)
        run_batch(classifier, models, batch)
        met.update(part.tolist())
        assert classifier.flow_count == len(met)
    assert pickle.loads(pickle.dumps(classifier)).flow_count == len(met)


def kept_flow_records(classifier):
    """Every kept flow by id: its latest sample, last probability, models in penalty and model
    entries (None when it is kept as clean), to the bit."""
    saved = named_state(classifier)["flow_states"]
    unclean = saved["clean"].count(0)
    blocks = iter(np.frombuffer(saved["entries"], np.float32).reshape(unclean, -1) if unclean else ())
    return {
        int(flow): (int(seen), bits(probability).tolist(), int(count), None if clean else bits(next(blocks)).tolist())
        for flow, seen, probability, count, clean in zip(
            np.frombuffer(saved["flow_ids"], np.int64), np.frombuffer(saved["last_seen"], np.int64),
            np.frombuffer(saved["last_probability"], np.float32), np.frombuffer(saved["conflicted_count"], np.int32),
            saved["clean"],
        )
    }  # fmt: skip


def outcome_of(classifier, models, batch):
    try:
        return bits(run_batch(classifier, models, batch)).tolist()
    except ValueError as error:
        return str(error)


def bounded_call(classifier, models, batch):
    """Runs `batch` and checks that the flows kept after it are those that the same call keeps
    without a bound, less every flow whose latest sample lies `flow_idle_limit` samples back or
    more: what going through the whole table would forget. Returns the call's outcome."""
    unbounded, unbounded_models = pickle.loads(pickle.dumps((classifier, models)))
    unbounded.flow_idle_limit = 0
    unbounded._kernel = classifier._kernel
    result = outcome_of(classifier, models, batch)
    assert outcome_of(unbounded, unbounded_models, batch) == result
    clock, limit = named_state(classifier)["flow_clock"], classifier.flow_idle_limit
    every = kept_flow_records(unbounded)
    if classifier.keep_flow_states and limit > 0:
        every = {flow: record for flow, record in every.items() if record[0] >= clock - limit}
    assert kept_flow_records(classifier) == every
    assert classifier.flow_state_count == len(every)
    return result


def stream_steps(rng):
    """A stream of calls over flows that come and go: (batch, change before it)."""
    batches = iter(stream_batches(11, 9_000, list(range(1, 9_000)))[::1])
    predictions, labels = (np.concatenate(x, axis=-1) for x in zip(*((b.predictions, b.labels) for b in batches)))
    start = 0

    def batch(flows):
        nonlocal start
        n = len(flows)
        if start + n > predictions.shape[1]:
            start = 0
        taken = Batch(predictions[:, start : start + n].copy(), np.asarray(flows, np.int64), labels[start : start + n].copy())
        start += n
        return taken

    # One event at a time: a population of flows that drifts, so that flows recur, then go idle.
    for k in range(150):
        yield batch([rng.integers(max(0, k - 60), k + 1)]), {}
    # Small batches over many flows, runs of one flow among them.
    for k in range(8):
        flows = rng.integers(100 * k, 100 * k + 250, 30)
        flows[10:15] = flows[9]
        yield batch(flows), {}
    # A batch longer than the table: ordered again from the records.
    yield batch(rng.integers(0, 400, 1_500)), {}
    yield batch([3]), {"flow_idle_limit": 5}
    yield batch(rng.integers(0, 20, 4)), {}
    yield batch(rng.integers(0, 600, 40)), {"flow_idle_limit": 700}
    # No bound for a while: the order is found again when one is set.
    yield batch(rng.integers(0, 50, 30)), {"flow_idle_limit": 0}
    yield batch(rng.integers(40, 90, 30)), {"flow_idle_limit": 45}
    # A call that ends on a run of one flow, whose record may hold any of the run's samples; then
    # calls without flows, long enough to forget every flow.
    ending = rng.integers(40, 90, 30)
    ending[-6:] = ending[-7]
    yield batch(ending), {}
    for k in range(3):
        yield batch(rng.integers(40, 90, 30)), {"multi_flow": False}
    yield batch(rng.integers(80, 120, 20)), {"multi_flow": True, "keep_flow_states": False}
    yield batch(rng.integers(80, 120, 20)), {"keep_flow_states": True}
    yield batch(rng.integers(100, 140, 25)), {"checkpoint": True}
    for k in range(30):
        yield batch([rng.integers(120, 160)]), {}
    # Predictions that make averaging fusion fail: a call ends at its sample.
    for k in range(6):
        bad = batch(rng.integers(130, 170, 25))
        bad.predictions[rng.integers(0, 4), rng.integers(0, 25)] = 20.0
        yield bad, {}


@pytest.mark.parametrize("kernel", KERNELS)
@pytest.mark.parametrize("mode", [0, 1])
def test_idle_flows_forgotten_are_those_the_whole_table_would_forget(kernel, mode):
    classifier, models = stream_ensemble(mode)
    classifier._kernel = kernel
    classifier.keep_flow_states = True
    classifier.flow_idle_limit = 40
    results = []
    for batch, change in stream_steps(np.random.default_rng(mode)):
        if change.pop("checkpoint", False):
            classifier, models = pickle.loads(pickle.dumps((classifier, models)))
        for name, value in change.items():
            setattr(classifier, name, value)
        results.append(bounded_call(classifier, models, batch))
    assert any(isinstance(result, str) for result in results)  # a call ended in an error
