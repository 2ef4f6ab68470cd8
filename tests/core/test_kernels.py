"""Every run kernel this CPU supports against the plain per-sample steps ("stepwise") and the
reference model: the same outputs, the same final state, the same error at the same sample."""

import functools
from collections.abc import Callable
from dataclasses import dataclass

import numpy as np
import pytest

import qelt_cpp
from checkpoints import lasting_state
from ensembles import bits, make_classifier, make_model, twin_ensembles

KERNELS = qelt_cpp._kernels()
VECTOR_KERNELS = [k for k in KERNELS if k != "stepwise"]
FLOWS = [None, "few", "many"]


def noisy_workload(rng, n_models, n_samples, *, bad_share=0.0, bad_values=(np.nan,), agree=0.5):
    """Predictions that agree on some samples and are independent and uniform on the others,
    with a share of NaN and out-of-range values."""
    truth = rng.random(n_samples)
    agreeing = rng.random(n_samples) < agree
    predictions = np.where(agreeing, truth + rng.normal(0, 0.03, (n_models, n_samples)),
                           rng.random((n_models, n_samples)))
    predictions = np.clip(predictions, 0, 1).astype(np.float32)
    bad = rng.random((n_models, n_samples)) < bad_share
    predictions[bad] = rng.choice(np.array(bad_values, dtype=np.float32), bad.sum())
    return predictions


def random_setup(rng, n_models, mode, *, flows=False, bad_share=0.0, bad_values=(np.nan,), trust_range=(0.3, 0.9),
                 n_samples=700):
    predictions = noisy_workload(rng, n_models, n_samples, bad_share=bad_share, bad_values=bad_values)
    beliefs = rng.uniform(*trust_range, n_models)
    trusts = [(b, 0.98 - b, 0.02) for b in beliefs]
    trusts[0] = (beliefs[0], 1.0 - beliefs[0], 0.0)  # dogmatic trust takes the 0.05 shift
    bonuses = [tuple(rng.uniform(0, 0.3, 2)) for _ in range(n_models)]
    labels = rng.random(n_samples) < 0.5
    flow_ids = None
    if flows:
        # Few flows, or many (so that runs of samples of distinct flows are common).
        flow_ids = rng.integers(-3, 4, n_samples) if flows == "few" else rng.integers(-2**40, 2**40, n_samples)
        flow_ids = flow_ids.astype(np.int64)
        flow_ids[100:200] = 7  # a long run of one flow
        flow_ids[300:400] = rng.integers(-3, 4, 100)
    settings = {"base_rate_choice": mode, "conflict_threshold": float(rng.choice([0.05, 0.15]))}
    return predictions, trusts, bonuses, labels, flow_ids, settings


def outcome(classifier, n_samples, calls=3):
    """Outputs of several calls in a row (state carries over), or where an error ended one, and
    what each call's checkpoint holds, with flows also the flow counts; and each checkpoint's bytes."""
    results, checkpoints = [], []
    for _ in range(calls):
        out = np.full(n_samples, -7.0, dtype=np.float32)
        try:
            classifier.predict_proba(out)
            results.append(bits(out).tolist())
        except ValueError as error:
            results.append((str(error), bits(out).tolist()))
        results.append(lasting_state(classifier))
        if classifier.multi_flow:
            results.append({"flow_state_count": classifier.flow_state_count, "flow_count": classifier.flow_count})
        checkpoints.append(classifier.to_bytes())
    return results, checkpoints


def model_state(model):
    trust = model.modified_trust
    return (
        bits([trust.b, trust.d, trust.u, trust.a]).tolist(),
        model.pcumulative_conflict, model.pconflict_TP, model.ncumulative_conflict, model.nconflict_TN,
    )  # fmt: skip


def run_with(kernel, setup, keep_flow_states=False, flow_idle_limit=0):
    """Outputs, checkpoints and models' states, with flows each call's flow counts; and each call's
    checkpoint bytes."""
    predictions, trusts, bonuses, labels, flow_ids, settings = setup
    models = [make_model(f"m{i}", p, t, b) for i, (p, t, b) in enumerate(zip(predictions, trusts, bonuses))]
    classifier = make_classifier(models, _kernel=kernel, **settings)
    if labels is not None:
        classifier.true_labels = labels
        classifier.compare_to_true_labels = True
    if flow_ids is not None:
        classifier.id_list = flow_ids
        classifier.multi_flow = True
        classifier.keep_flow_states = keep_flow_states
        classifier.flow_idle_limit = flow_idle_limit
    results, checkpoints = outcome(classifier, predictions.shape[1])
    return (results, [model_state(m) for m in models]), checkpoints


def reference_setup(mode, n_models, flows, nan_share):
    rng = np.random.default_rng([n_models, mode, FLOWS.index(flows), 1])
    return random_setup(
        rng, n_models, mode, flows=flows, bad_share=nan_share,
        trust_range=(0.05, 0.25) if n_models > 16 else (0.3, 0.9),
    )


@functools.cache
def reference_calls(mode, n_models, flows, nan_share):
    """What the reference model gives in two calls: outputs, then each model's modified trust and
    counters. Kept for every kernel's run of the same setup, since the reference is slow."""
    predictions, trusts, bonuses, labels, flow_ids, settings = reference_setup(mode, n_models, flows, nan_share)
    _, _, twin = twin_ensembles(predictions, trusts, bonuses, labels, flow_ids, **settings)
    calls = []
    for _ in range(2):
        out = bits(twin.predict_proba(predictions.shape[1])).tolist()
        calls.append((out, [(bits(m.modified).tolist(), list(m.counters)) for m in twin.models]))
    return calls


@pytest.mark.parametrize("kernel", KERNELS)
@pytest.mark.parametrize("mode", [0, 1])
@pytest.mark.parametrize("n_models", [1, 2, 5, 33, 64])
@pytest.mark.parametrize("flows", FLOWS, ids=["one flow", "few flows", "many flows"])
@pytest.mark.parametrize("nan_share", [0.0, 0.001])
def test_kernels_match_the_reference_model(kernel, mode, n_models, flows, nan_share):
    predictions, trusts, bonuses, labels, flow_ids, settings = reference_setup(mode, n_models, flows, nan_share)
    classifier, models, _ = twin_ensembles(predictions, trusts, bonuses, labels, flow_ids, _kernel=kernel, **settings)
    n_samples = predictions.shape[1]
    conflicts = 0
    for call, (expected_out, expected_models) in enumerate(reference_calls(mode, n_models, flows, nan_share)):
        out = np.full(n_samples, -7.0, dtype=np.float32)
        classifier.predict_proba(out)
        conflicts += sum(m.pcumulative_conflict + m.ncumulative_conflict for m in models)
        assert bits(out).tolist() == expected_out, call
        for model, (modified, counters) in zip(models, expected_models):
            assert bits([model.modified_trust.b, model.modified_trust.d]).tolist() == modified
            assert [model.pcumulative_conflict, model.pconflict_TP, model.ncumulative_conflict,
                    model.nconflict_TN] == counters  # fmt: skip
    assert conflicts > 0 or n_models <= 2


def flipped(rng, n_models, n_samples, pattern, share=0.3):
    """Models agreeing around a drifting truth, with flips to the other class that make the set of
    conflicting models change from sample to sample, against any guess from the last one."""
    truth = np.clip(0.5 + np.cumsum(rng.normal(0, 0.05, n_samples)), 0.05, 0.95)
    predictions = np.clip(truth + rng.normal(0, 0.01, (n_models, n_samples)), 0, 1)
    samples = np.arange(n_samples)
    if pattern == "two models take turns":
        flip, who = np.ones(n_samples, dtype=bool), samples % 2
    elif pattern == "one model every other sample":
        flip, who = samples % 2 == 0, np.zeros(n_samples, dtype=np.int64)
    else:
        flip, who = rng.random(n_samples) < share, rng.integers(0, n_models, n_samples)
    predictions[who[flip], samples[flip]] = 1 - predictions[who[flip], samples[flip]]
    return predictions.astype(np.float32)


# ------------------------------------------------------------ every kernel on every workload


@dataclass(frozen=True)
class Workload:
    """Setups that every vector kernel must run as the plain steps do, to the bit (outputs, models'
    states, what each call's checkpoint holds, its flow records kept from call to call with
    `keep_flow_states` and bounded by `flow_idle_limit`), and what the plain steps' results must
    show for the workload to test what it is meant to."""

    setups: Callable[[], list]
    keep_flow_states: bool = False
    flow_idle_limit: int = 0
    expect: Callable[[tuple], None] = lambda result: None


def some_conflict(result):
    assert sum(state[1] + state[3] for state in result[1]) > 0


def ended_by_a_fusion_error_if_at_all(result):
    ended = [call for call in result[0] if isinstance(call, tuple)]
    assert not ended or ended[0][0] == "b, d, u, a must be in range [0;1] and b+d+u=1"


def well_trusted(mode, n_models, flows):
    # Well-trusted models, so that products of uncertainties underflow for the
    # largest ensembles and the fusion is rescued.
    rng = np.random.default_rng([n_models, mode, FLOWS.index(flows)])
    return [random_setup(rng, n_models, mode, flows=flows, trust_range=(0.5, 0.97))]


def changing_conflict_sets(mode, n_models, flows, pattern):
    rng = np.random.default_rng([n_models, mode, FLOWS.index(flows), 2])
    _, *rest = random_setup(rng, n_models, mode, flows=flows)
    return [(flipped(rng, n_models, 700, pattern), *rest)]


def without_labels(setups):
    # No true labels compared: the groups' updates leave the label tallies out.
    return [(predictions, trusts, bonuses, None, flow_ids, settings)
            for predictions, trusts, bonuses, _, flow_ids, settings in setups()]


def interleaved_quiet_flows(mode, flows, bad_share):
    # Quiet samples of flows with no model in penalty are fused without their
    # flow's state in lanes; the flows' records must end as the plain steps leave them.
    rng = np.random.default_rng([mode, flows % 1000, int(bad_share * 1000), 3])
    _, trusts, bonuses, labels, _, settings = random_setup(rng, 5, mode, n_samples=900)
    predictions = flipped(rng, 5, 900, "random flips", share=0.03)
    predictions[rng.random(predictions.shape) < bad_share] = np.nan
    flow_ids = rng.integers(0, flows, 900).astype(np.int64)
    flow_ids[400:430] = flow_ids[399]  # a run of one flow among them
    return [(predictions, trusts, bonuses, labels, flow_ids, settings)]


def flows_in_runs(mode, run_length):
    # Each flow a run of samples, the call's last one included, which the plain steps file at each
    # of its samples after the first: its record holds the state before the call's last sample.
    rng = np.random.default_rng([mode, run_length, 4])
    _, trusts, bonuses, labels, _, settings = random_setup(rng, 5, mode, n_samples=700)
    predictions = flipped(rng, 5, 700, "random flips", share=0.05)
    flow_ids = (np.arange(700) // run_length).astype(np.int64)
    return [(predictions, trusts, bonuses, labels, flow_ids, settings)]


def many_flows(mode, failing):
    # Interleaved flows, then flows in blocks, then interleaved again, coming back to earlier
    # flows; a prediction far out of range makes a fusion fail at sample `failing`, or none does.
    rng = np.random.default_rng([mode, 5])
    _, trusts, bonuses, labels, _, settings = random_setup(rng, 5, mode, n_samples=1200)
    predictions = flipped(rng, 5, 1200, "random flips", share=0.05)
    flow_ids = rng.integers(0, 100, 1200)
    flow_ids[400:800] = 100 + np.arange(400) // 25
    flow_ids[800:] = rng.integers(0, 120, 400)
    if failing:
        predictions[0, failing : failing + 3] = 20.0
    return [(predictions, trusts, bonuses, labels, flow_ids.astype(np.int64), settings)]


def ended_by_a_fusion_error(result):
    ended = [call for call in result[0] if isinstance(call, tuple)]
    assert ended and all(error == "b, d, u, a must be in range [0;1] and b+d+u=1" for error, _ in ended)


def bad_predictions(mode, flows, bad_values):
    # NaN gives NaN probabilities; negative and large predictions make averaging
    # fusions fail and end the call with its partial state.
    return [
        random_setup(np.random.default_rng([seed, mode, FLOWS.index(flows), 2]), 5, mode, flows=flows,
                     bad_share=0.002, bad_values=bad_values, n_samples=400)
        for seed in range(6)
    ]  # fmt: skip


FLOW_NAMES = {None: "one flow", "few": "few flows", "many": "many flows"}
PATTERNS = ["two models take turns", "one model every other sample", "random flips"]
BAD_VALUES = {"NaN": (np.nan,), "NaN and out of range": (np.nan, -0.5, 1.5, 20.0, -0.0)}

WORKLOADS = [
    *(
        pytest.param(Workload(functools.partial(well_trusted, mode, n, flows)),
                     id=f"well trusted, {n} models, mode {mode}, {FLOW_NAMES[flows]}")
        for mode in (0, 1) for n in (1, 2, 5, 33, 64) for flows in FLOWS
    ),
    *(
        pytest.param(Workload(functools.partial(changing_conflict_sets, mode, n, flows, pattern), expect=some_conflict),
                     id=f"{pattern}, {n} models, mode {mode}, {FLOW_NAMES[flows]}")
        # 8 and 9 models: where one vector of AVX2 lanes ends, and where AVX-512's code for
        # counts fixed when compiled begins (fewer take the run's own count).
        for mode in (0, 1) for n in (3, 5, 8, 9, 16) for flows in FLOWS[:2] for pattern in PATTERNS
    ),
    *(
        pytest.param(Workload(functools.partial(without_labels, functools.partial(changing_conflict_sets, mode, n, flows,
                                                                                  "random flips")),
                              expect=some_conflict),
                     id=f"random flips without true labels, {n} models, mode {mode}, {FLOW_NAMES[flows]}")
        for mode in (0, 1) for n in (5, 16) for flows in FLOWS[:2]
    ),
    *(
        pytest.param(Workload(functools.partial(interleaved_quiet_flows, mode, flows, bad_share), keep_flow_states=True,
                              expect=some_conflict),
                     id=f"mostly quiet, {'20 flows' if flows == 20 else 'a new flow almost every sample'}, "
                        f"{bad_share:.1%} NaN, mode {mode}")
        for mode in (0, 1) for flows in (20, 2**40) for bad_share in (0.0, 0.002)
    ),
    *(
        pytest.param(Workload(functools.partial(flows_in_runs, mode, run_length), keep_flow_states=kept),
                     id=f"flows in runs of {run_length}, {'kept' if kept else 'not kept'}, mode {mode}")
        for mode in (0, 1) for run_length in (1, 2, 14, 700) for kept in (False, True)
    ),
    *(
        pytest.param(Workload(functools.partial(many_flows, mode, failing), keep_flow_states=kept,
                              flow_idle_limit=limit, expect=ended_by_a_fusion_error if failing else some_conflict),
                     id=f"many flows, {f'a fusion fails at {failing}' if failing else 'no failure'}, "
                        f"{'not kept' if not kept else f'kept, bound {limit}' if limit else 'kept'}, mode {mode}")
        for mode in (0, 1) for failing in (None, 610, 1000) for kept, limit in ((False, 0), (True, 0), (True, 60))
    ),
    *(
        pytest.param(Workload(functools.partial(bad_predictions, mode, flows, values),
                              expect=ended_by_a_fusion_error_if_at_all),
                     id=f"{name}, mode {mode}, {FLOW_NAMES[flows]}")
        for mode in (0, 1) for flows in FLOWS for name, values in BAD_VALUES.items()
    ),
]  # fmt: skip


@pytest.mark.parametrize("kernel", VECTOR_KERNELS)
@pytest.mark.parametrize("workload", WORKLOADS)
def test_every_kernel_gives_the_plain_steps_results(kernel, workload):
    for setup in workload.setups():
        expected, _ = run_with("stepwise", setup, workload.keep_flow_states, workload.flow_idle_limit)
        workload.expect(expected)
        assert run_with(kernel, setup, workload.keep_flow_states, workload.flow_idle_limit)[0] == expected


@pytest.mark.skipif(len(VECTOR_KERNELS) < 2, reason="one vector kernel on this CPU")
@pytest.mark.parametrize("workload", WORKLOADS)
def test_every_vector_kernel_leaves_the_same_checkpoint_bytes(workload):
    # The kernels keep even the latest sample's opinions alike.
    for setup in workload.setups():
        checkpoints = [run_with(k, setup, workload.keep_flow_states, workload.flow_idle_limit)[1] for k in VECTOR_KERNELS]
        assert all(other == checkpoints[0] for other in checkpoints[1:])


@pytest.mark.parametrize("kernel", VECTOR_KERNELS)
def test_labels_follow_the_probabilities(kernel):
    predictions = noisy_workload(np.random.default_rng(5), 5, 500)

    def fresh():
        models = [make_model(f"m{i}", p) for i, p in enumerate(predictions)]
        return make_classifier(models, base_rate_choice=1, _kernel=kernel)

    probabilities = np.empty(500, dtype=np.float32)
    fresh().predict_proba(probabilities)
    labels = np.full(500, 9, dtype=np.uint8)
    fresh().predict(labels)
    assert np.array_equal(labels, (np.abs(probabilities) >= 0.5).astype(np.uint8))


WIDEST = VECTOR_KERNELS[-1]


NARROWER = "avx2" if WIDEST == "avx512" else WIDEST


@pytest.mark.parametrize("mode, multi_flow, n_models, expected", [
    # Up to 8 models, AVX-512 is left aside: its extra lanes would be empty.
    (0, False, 5, NARROWER),
    (1, True, 5, NARROWER),
    (1, False, 8, NARROWER),
    (0, True, 9, WIDEST),
    (1, False, 64, WIDEST),
    (1, False, 257, "stepwise"),  # more models than any kernel's vectors hold
])
def test_automatic_kernel_choice(mode, multi_flow, n_models, expected):
    classifier = make_classifier([make_model(f"m{i}") for i in range(n_models)], base_rate_choice=mode,
                                 multi_flow=multi_flow)
    assert classifier._run_kernel == expected
    classifier.enable_debugging = True
    assert classifier._run_kernel == "stepwise"


def test_unknown_kernels_are_refused():
    classifier = qelt_cpp.QELT_cpp()
    assert classifier._kernel == "automatic"
    with pytest.raises(ValueError, match='no kernel "mmx"'):
        classifier._kernel = "mmx"
    assert classifier._kernel == "automatic"


# ------------------------------------------------------------ interleaved flows, flow by flow


def regrouped_and_in_order(kernel, setup, calls=3, keep_flow_states=True, labels_out=False):
    """Each call's output, and the classifier's whole checked state after it (every kept flow's
    record, the one the call ends with included), with the flows' samples regrouped and in
    their order; and how many samples ran regrouped."""
    results = {}
    regrouped = 0
    for regroup in (True, False):
        predictions, trusts, bonuses, labels, flow_ids, settings = setup
        models = [make_model(f"m{i}", p, t, b) for i, (p, t, b) in enumerate(zip(predictions, trusts, bonuses))]
        classifier = make_classifier(models, _kernel=kernel, _regroup_flows=regroup, **settings)
        if labels is not None:
            classifier.true_labels = labels
            classifier.compare_to_true_labels = True
        classifier.id_list = flow_ids
        classifier.multi_flow = True
        classifier.keep_flow_states = keep_flow_states
        results[regroup] = []
        for _ in range(calls):
            out = np.full(predictions.shape[1], 9 if labels_out else -7.0, dtype=np.uint8 if labels_out else np.float32)
            try:
                (classifier.predict if labels_out else classifier.predict_proba)(out)
                outcome_ = None
            except ValueError as error:
                outcome_ = str(error)
            results[regroup].append((outcome_, bits(out).tolist() if not labels_out else out.tolist(),
                                     classifier.to_bytes()))
            regrouped += classifier._regrouped_samples if regroup else 0
    return results[True], results[False], regrouped


def flows_of(rng, n_samples, flows, last_run):
    flow_ids = rng.integers(0, flows, n_samples).astype(np.int64)
    flow_ids[n_samples // 3 : n_samples // 3 + 40] = flow_ids[n_samples // 3]  # a run of one flow
    flow_ids[-last_run:] = flow_ids[n_samples // 2]  # the call ends on a run of a flow seen before
    return flow_ids


def regrouped_setup(seed, n_models, flows, n_samples=3000, share=0.05, labels=True, last_run=9):
    rng = np.random.default_rng([seed, n_models, flows, last_run])
    _, trusts, bonuses, truth, _, settings = random_setup(rng, n_models, 1, n_samples=n_samples)
    predictions = flipped(rng, n_models, n_samples, "random flips", share=share)
    if n_models <= 2:
        # Two models stand as far from their mean: only a threshold below zero has them conflict
        # (and a lone model with dogmatic trust, always penalised, would fuse into an invalid opinion).
        settings["conflict_threshold"] = -0.01
        trusts = [(b, 0.98 - b, 0.02) for b, _, _ in trusts]
    return predictions, trusts, bonuses, truth if labels else None, flows_of(rng, n_samples, flows, last_run), settings


def with_bad_values(setup):
    # Out-of-range predictions make some averaging fusion fail: the call ends at its sample.
    predictions, *rest = setup
    predictions = predictions.copy()
    predictions[0, [900, 2100]] = [20.0, -0.5]
    return (predictions, *rest)


def without_trust(setup):
    # Penalties of NaN leave no model trusted more than no trust at all: each sample keeps the base
    # rate of the sample before it, whichever flow that was.
    *rest, settings = setup
    return (*rest, dict(settings, max_penalty=float("nan")))


REGROUPED = [
    *(pytest.param(functools.partial(regrouped_setup, 1, n, flows), id=f"{n} models, {flows} flows")
      for n, flows in ((1, 7), (2, 20), (5, 7), (5, 100), (9, 30), (33, 12))),
    pytest.param(functools.partial(regrouped_setup, 2, 5, 60, labels=False), id="5 models, 60 flows, no true labels"),
    # The run of one flow that ends the call reaches past a block's end (sample 2816).
    *(pytest.param(functools.partial(regrouped_setup, seed, 5, 10, share=0.01, last_run=230),
                   id=f"5 models, 10 flows, a long last run {seed}") for seed in range(4)),
    pytest.param(functools.partial(regrouped_setup, 3, 4, 300, n_samples=140_000, share=0.02),
                 id="4 models, 300 flows, stretch after stretch"),
]  # fmt: skip
FALLING_BACK = [
    pytest.param(lambda: with_bad_values(regrouped_setup(4, 5, 20)), id="a fusion fails"),
    pytest.param(lambda: without_trust(regrouped_setup(0, 2, 20, share=0.2)), id="no model trusted"),
]


@pytest.mark.parametrize("kernel", VECTOR_KERNELS)
@pytest.mark.parametrize("make_setup", REGROUPED)
def test_flows_regrouped_give_what_the_samples_in_order_give(kernel, make_setup):
    regrouped, in_order, count = regrouped_and_in_order(kernel, make_setup())
    assert regrouped == in_order
    assert count > 0


@pytest.mark.parametrize("kernel", VECTOR_KERNELS)
@pytest.mark.parametrize("make_setup", FALLING_BACK)
def test_flows_that_cannot_be_regrouped_run_in_order(kernel, make_setup):
    regrouped, in_order, count = regrouped_and_in_order(kernel, make_setup())
    assert regrouped == in_order
    assert count == 0


def test_labels_of_regrouped_flows():
    regrouped, in_order, count = regrouped_and_in_order("automatic", regrouped_setup(6, 5, 40), labels_out=True)
    assert regrouped == in_order and count > 0
