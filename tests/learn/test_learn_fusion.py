"""Fusing with QELTVotingClassifier: exact engine results, flows, streaming, refused inputs."""

import pickle
import weakref

import joblib
import numpy as np
import pytest
from ensembles import bits, misaligned
from learn_models import (
    TableClassifier,
    bare_engine,
    by_hand,
    fitted_ensemble,
    flipped_rows,
    index_features,
    split_data,
)

from sklearn.utils._param_validation import InvalidParameterError

from qelt_learn import QELTVotingClassifier

# Tables of one or two estimators stand in for real ones here; the warning has its own test.
pytestmark = pytest.mark.filterwarnings("ignore:.* in 'trust' mode:UserWarning")


SETTINGS = [
    {},
    {
        "conflict_threshold": 0.05,
        "max_penalty": 0.7,
        "b": 2.0,
        "trust_restore_speed": 0.25,
        "bonuses": {"tree": (0.05, 0.1), "bayes": (0.2, 0.0)},
    },
]


@pytest.fixture(scope="module")
def data():
    return split_data()


@pytest.fixture(scope="module", params=["trust", "prior"])
def ensemble(request):
    return fitted_ensemble(request.param)


@pytest.mark.parametrize("settings", SETTINGS)
@pytest.mark.parametrize("with_flows", [False, True])
def test_results_are_those_of_the_engine_built_by_hand(ensemble, data, settings, with_flows):
    _, _, X = data
    ensemble = fitted_ensemble(ensemble.base_rate_choice, **settings)
    flow_ids = np.arange(len(X)) % 7 - 3 if with_flows else None
    rows = flipped_rows(ensemble, X, 150)
    expected = by_hand(ensemble, rows, flow_ids)

    proba = ensemble.fuse_proba(rows, flow_ids=flow_ids)
    labels = ensemble.fuse_predict(rows, flow_ids=flow_ids)
    direct = ensemble.predict_proba(X, flow_ids=flow_ids)

    assert proba.dtype == np.float64 and proba.shape == (len(X), 2)
    np.testing.assert_array_equal(bits(proba[:, 1]), bits(expected))
    np.testing.assert_array_equal(proba[:, 0], 1 - proba[:, 1])
    assert np.all(proba.sum(axis=1) == 1)
    np.testing.assert_array_equal(labels, ensemble.classes_[(expected >= 0.5).astype(int)])
    unflipped = by_hand(ensemble, ensemble.estimator_proba(X), flow_ids)
    np.testing.assert_array_equal(bits(direct[:, 1]), bits(unflipped))
    np.testing.assert_array_equal(
        ensemble.predict(X, flow_ids=flow_ids), ensemble.classes_[(unflipped >= 0.5).astype(int)]
    )


def test_every_call_starts_from_the_fitted_state(ensemble, data):
    rows = flipped_rows(ensemble, data[2], 100)
    first = ensemble.fuse_proba(rows)
    np.testing.assert_array_equal(bits(ensemble.fuse_proba(rows)), bits(first))
    direct = ensemble.predict_proba(data[2])
    np.testing.assert_array_equal(bits(ensemble.predict_proba(data[2])), bits(direct))
    streamed = ensemble.reset().partial_fuse_proba(rows)
    np.testing.assert_array_equal(bits(streamed), bits(first))
    if ensemble.base_rate_choice == "prior":
        # A continued stream starts from the previous probability, not from 0 as a new one does.
        assert ensemble.partial_fuse_proba(rows)[0, 1] != first[0, 1]
    ensemble.reset()


def test_labels_follow_the_engine_rule_at_one_half():
    # One estimator, perfect on the data given to fit, so a prediction of 0.5 fuses to 0.5.
    table = TableClassifier([0.9, 0.1, 0.8, 0.2], classes=("no", "yes")).fit(None, None)
    ensemble = QELTVotingClassifier([("only", table)], prefit=True)
    ensemble.fit(index_features(4), ["yes", "no", "yes", "no"])

    proba = ensemble.fuse_proba([[0.5, 0.49999997]])
    np.testing.assert_array_equal(proba[:, 1], np.float32([0.5, 0.49999997]))
    # argmax would pick "no" on the tie; the ensemble's rule gives class 1 from 0.5 up.
    assert ensemble.fuse_predict([[0.5, 0.49999997]]).tolist() == ["yes", "no"]


def test_each_flow_adapts_on_its_own(ensemble, data):
    X = data[2]
    rows = flipped_rows(ensemble, X, 120)
    flow_ids = np.random.default_rng(3).integers(-2, 3, len(X)) * 10**15
    fused = ensemble.fuse_proba(rows, flow_ids=flow_ids)[:, 1]
    for flow in np.unique(flow_ids):
        mine = flow_ids == flow
        alone = ensemble.fuse_proba(rows[:, mine], flow_ids=flow_ids[mine])[:, 1]
        np.testing.assert_array_equal(bits(fused[mine]), bits(alone))
    assert not np.array_equal(bits(fused), bits(ensemble.fuse_proba(rows)[:, 1]))


@pytest.mark.parametrize(
    "convert",
    [
        lambda rows: rows,  # float64, C order
        np.asfortranarray,
        lambda rows: rows.astype(np.float16),
        lambda rows: [np.repeat(row, 2)[::2] for row in rows],  # strided views
        lambda rows: [row.tolist() for row in rows],
        lambda rows: tuple(row.astype(np.float32) for row in rows),
        lambda rows: rows.astype(">f8"),  # not in the machine's byte order
        lambda rows: np.repeat(rows, 3, axis=1)[:, ::3],  # a strided 2-D view
        lambda rows: np.repeat(rows, 2, axis=0)[::2].astype(np.float32),  # strided rows
        misaligned,
        lambda rows: [misaligned(row.astype(np.float32)) for row in rows],
    ],
)
def test_predictions_in_any_real_layout_fuse_alike(ensemble, data, convert):
    # Values that every dtype here holds exactly.
    rows = flipped_rows(ensemble, data[2], 50).astype(np.float16).astype(np.float64)
    expected = by_hand(ensemble, rows)
    np.testing.assert_array_equal(bits(ensemble.fuse_proba(convert(rows))[:, 1]), bits(expected))


@pytest.mark.parametrize("dtype", [np.int8, np.uint8, np.int64, np.uint64, np.bool_])
def test_integer_predictions_are_probabilities_too(ensemble, dtype):
    hard = np.array([[1, 0, 1, 1], [1, 0, 0, 1], [0, 0, 1, 1]], dtype=np.int8)
    given = hard.astype(dtype)
    if dtype is np.bool_:  # not a number: refused as before
        with pytest.raises(TypeError, match="'logistic'.*dtype bool"):
            ensemble.fuse_proba(given)
        return
    np.testing.assert_array_equal(
        bits(ensemble.fuse_proba(given)[:, 1]), bits(by_hand(ensemble, hard.astype(np.float32)))
    )
    too_large = given.copy()
    too_large[2, 1] = 2
    with pytest.raises(ValueError, match="'bayes': class-1 probability 2.0 at sample 1"):
        ensemble.fuse_proba(too_large)


def test_the_ensemble_never_holds_the_callers_arrays(ensemble):
    rows = [np.full(5, 0.75, dtype=np.float32) for _ in range(3)]
    flows = np.arange(5, dtype=np.int64)
    watched = [weakref.ref(array) for array in (*rows, flows)]
    ensemble.reset().partial_fuse_proba(rows, flow_ids=flows)  # the stream keeps its engine
    del rows, flows
    assert all(ref() is None for ref in watched)
    ensemble.reset()


BAD_PREDICTIONS = [
    # (row of the tree, with sample 3 changed, error, message)
    (float("nan"), ValueError, r"estimator 'tree': class-1 probability nan at sample 3"),
    (float("inf"), ValueError, r"'tree': class-1 probability inf at sample 3"),
    (-0.5, ValueError, r"'tree': class-1 probability -0.5 at sample 3"),
    (1.5, ValueError, r"'tree': class-1 probability 1.5 at sample 3"),
    (1e300, ValueError, r"'tree': class-1 probability 1e\+300 at sample 3"),
]


def bad_twice(good):
    rows = good.copy()
    rows[2, 0] = np.nan  # a later row's first sample
    rows[0, 5] = rows[0, 6] = 2.0  # the first bad row is named, with its first bad sample
    return rows


def refused_inputs(n):
    good = np.full((3, n), 0.5)
    cases = []
    for value, error, match in BAD_PREDICTIONS:
        rows = good.copy()
        rows[1, 3] = value
        cases.append(((rows, None), error, match))
    return cases + [
        ((bad_twice(good), None), ValueError, r"'logistic': class-1 probability 2.0 at sample 5"),
        ((good[:2], None), ValueError, r"one row of class-1 probabilities per estimator \(3"),
        ((good.T, None), ValueError, r"got %d rows" % n),
        ((good[None], None), ValueError, r"shape \(1, 3, %d\)" % n),
        (([good[0], good[1], good[2][:-1]], None), ValueError, r"'bayes': %d class-1" % (n - 1)),
        (([good[0], good[1], good[2][:, None]], None), ValueError, "'bayes'.*one-dimensional"),
        ((good.astype(complex), None), TypeError, "'logistic'.*dtype complex"),
        (([good[0], good[1].astype(str), good[2]], None), TypeError, "'tree'.*dtype <U"),
        ((good, np.arange(n - 1)), ValueError, "one flow id per sample"),
        ((good, np.zeros(n)), TypeError, "flow_ids must be integers"),
        ((good, np.full(n, 2**63, dtype=np.uint64)), ValueError, "does not fit in int64"),
        (("0.5", None), TypeError, "not str"),
    ]


@pytest.mark.parametrize(("given", "error", "match"), refused_inputs(8))
def test_refused_inputs_leave_the_stream_as_it_was(ensemble, data, given, error, match):
    rows = flipped_rows(ensemble, data[2], 40)
    whole = ensemble.fuse_proba(rows)
    ensemble.reset().partial_fuse_proba(rows[:, :30])

    predictions, flow_ids = given
    with pytest.raises(error, match=match):
        ensemble.partial_fuse_proba(predictions, flow_ids=flow_ids)
    with pytest.raises(error, match=match):
        ensemble.fuse_proba(predictions, flow_ids=flow_ids)

    rest = ensemble.partial_fuse_proba(rows[:, 30:])
    np.testing.assert_array_equal(bits(rest), bits(whole[30:]))
    ensemble.reset()


def test_bad_probabilities_from_an_estimator_name_it_and_the_sample():
    table = TableClassifier([0.2, 0.9, 0.1, 0.8, 0.3, 0.7, 0.6, 0.4]).fit(None, None)
    broken = TableClassifier([0.2, 0.9, 0.1, 0.8, 0.3, 0.7, np.nan, 0.4]).fit(None, None)
    ensemble = QELTVotingClassifier([("fine", table), ("broken", broken)], prefit=True)
    with pytest.raises(ValueError, match="'broken': class-1 probability nan at sample 6"):
        ensemble.fit(index_features(8), [0, 1] * 4)

    ensemble.fit(index_features(6), [0, 1] * 3)
    for method in (ensemble.predict_proba, ensemble.predict, ensemble.partial_predict_proba):
        with pytest.raises(ValueError, match="'broken': class-1 probability nan at sample 6"):
            method(index_features(8))


@pytest.mark.parametrize("with_flows", [False, True])
def test_a_stream_in_batches_equals_one_call(ensemble, data, with_flows):
    X = data[2]
    rows = flipped_rows(ensemble, X, 150)
    # Interleaved flows cut anywhere, penalties included: every flow carries on across batches.
    flow_ids = np.arange(len(X)) % 7 - 3 if with_flows else None
    cuts = [0, 1, 50, 151, 217, 218, len(X)]
    whole = ensemble.fuse_proba(rows, flow_ids=flow_ids)

    def batch(start, stop):
        flows = None if flow_ids is None else flow_ids[start:stop]
        return ensemble.partial_fuse_proba(rows[:, start:stop], flow_ids=flows)

    ensemble.reset()
    for start, stop in zip(cuts, cuts[1:]):
        np.testing.assert_array_equal(bits(batch(start, stop)), bits(whole[start:stop]))
    ensemble.reset()
    flows = None if flow_ids is None else flow_ids[:50]
    np.testing.assert_array_equal(
        bits(ensemble.partial_predict_proba(X[:50], flow_ids=flows)),
        bits(ensemble.predict_proba(X[:50], flow_ids=flows)),
    )
    ensemble.reset()


def change_in_place(ensemble):
    ensemble.bonuses["tree"] = (0.2, 0.2)


CHANGES = [
    lambda e: e.set_params(conflict_threshold=0.3),
    lambda e: setattr(e, "max_penalty", 0.9),
    lambda e: setattr(e, "bonuses", {"tree": (0.2, 0.2)}),
    change_in_place,  # the same dict, changed: still seen
]


@pytest.mark.parametrize("change", CHANGES)
def test_the_stream_refuses_changed_parameters_until_reset(data, change):
    ensemble = fitted_ensemble("trust", bonuses={"tree": (0.0, 0.0)})
    rows = flipped_rows(ensemble, data[2][:60], 20)  # the tree conflicts from sample 20 on
    before = ensemble.fuse_proba(rows)
    ensemble.partial_fuse_proba(rows[:, :10])
    change(ensemble)
    with pytest.raises(ValueError, match=r"call reset\(\)"):
        ensemble.partial_fuse_proba(rows[:, 10:])
    # Calls from the fitted state take the change at once; a reset stream too.
    changed = ensemble.fuse_proba(rows)
    assert not np.array_equal(bits(changed), bits(before))
    np.testing.assert_array_equal(bits(ensemble.reset().partial_fuse_proba(rows)), bits(changed))


def test_a_change_the_engine_cannot_see_does_not_stop_the_stream(data):
    # The engine holds its settings in single precision: these are the values it holds already.
    ensemble = fitted_ensemble("trust", bonuses={"tree": (0.1, 0.2)})
    rows = flipped_rows(ensemble, data[2][:60], 20)
    whole = ensemble.fuse_proba(rows)
    ensemble.partial_fuse_proba(rows[:, :30])
    ensemble.set_params(max_penalty=0.5000000001, b=1 + 1e-12, bonuses={"tree": (0.1 + 1e-12, 0.2)})
    np.testing.assert_array_equal(bits(ensemble.partial_fuse_proba(rows[:, 30:])), bits(whole[30:]))
    ensemble.set_params(max_penalty=0.5001)
    with pytest.raises(ValueError, match=r"call reset\(\)"):
        ensemble.partial_fuse_proba(rows[:, 30:])


def stream_by_hand(ensemble, batches, limit):
    """The bare engine set up as `ensemble` is, fed `batches` (predictions, flow ids) as a
    stream that keeps its flows with `limit`: the outputs, and after each batch the flows whose
    latest sample lies fewer than `limit` samples back, with the latest sample's own."""
    classifier, models = bare_engine(
        batches[0][0], ensemble.trust_, ensemble.base_rate_choice, batches[0][1]
    )
    classifier.keep_flow_states = True
    classifier.flow_idle_limit = limit
    outputs, counts, latest, clock = [], [], {}, 0
    for rows, flows in batches:
        for model, row in zip(models, rows):
            model.prediction_cache = row.astype(np.float32)
        classifier.id_list = flows
        out = np.empty(len(flows), dtype=np.float32)
        classifier.predict_proba(out)
        outputs.append(out)
        latest.update({flow: clock + index for index, flow in enumerate(flows.tolist())})
        clock += len(flows)
        counts.append(len({f for f, at in latest.items() if at >= clock - limit} | {flows[-1]}))
    return outputs, counts


@pytest.mark.parametrize(
    "flows",
    [np.arange(100) % 50, np.arange(100) % 2, np.arange(100) // 2, np.repeat([3, -1, 4, -1, 5], 20)],
    ids=["50 interleaved", "2 interleaved", "50 in blocks", "returning"],
)
def test_the_stream_keeps_the_flows_it_met(data, flows):
    ensemble = fitted_ensemble("prior")
    fitted = pickle.dumps(ensemble)
    rows = flipped_rows(ensemble, data[2], 30)[:, :100]
    ensemble.partial_fuse_proba(rows[:, :40], flow_ids=flows[:40])
    for index in range(40, 70):
        ensemble.partial_fuse_one(rows[:, index], flow_id=flows[index])
    ensemble.partial_fuse_proba(rows[:, 70:], flow_ids=flows[70:])
    met = len(set(flows.tolist()))
    assert ensemble.flow_state_count_ == met
    assert pickle.loads(fitted).stream_from_bytes(ensemble.stream_to_bytes()).flow_state_count_ == met


def test_a_stream_forgets_idle_flows_as_the_engine_does(data):
    ensemble = fitted_ensemble("prior", flow_idle_limit=40)
    rows = flipped_rows(ensemble, data[2], 150)
    # Ever-new flows of three samples each, and flow 0 coming back after it was forgotten.
    flows = np.arange(rows.shape[1]) // 3 + 1
    flows[[0, 1, 300]] = 0
    cuts = [0, 80, 160, 240, 320, rows.shape[1]]
    batches = [(rows[:, a:b], flows[a:b]) for a, b in zip(cuts, cuts[1:])]
    expected, counts = stream_by_hand(ensemble, batches, 40)
    assert ensemble.flow_state_count_ == 0
    for (batch, batch_flows), out, count in zip(batches, expected, counts):
        fused = ensemble.partial_fuse_proba(batch, flow_ids=batch_flows)
        np.testing.assert_array_equal(bits(fused[:, 1]), bits(out))
        # The flows met in the last 40 samples: 14 of three samples each, and flow 0 once back.
        assert ensemble.flow_state_count_ == count <= 15
    ensemble.reset()
    assert ensemble.flow_state_count_ == 0


def test_a_parameter_changed_after_fit_is_checked_at_the_next_call(data):
    ensemble = fitted_ensemble("trust")
    ensemble.max_penalty = -1
    with pytest.raises(InvalidParameterError, match="'max_penalty' parameter"):
        ensemble.predict_proba(data[2][:5])


@pytest.mark.parametrize("with_flows", [False, True])
def test_joblib_round_trip_mid_stream_carries_on_bit_for_bit(ensemble, data, tmp_path, with_flows):
    _, _, X = data
    rows = flipped_rows(ensemble, X, 150)
    flow_ids = np.arange(len(X)) % 3 if with_flows else np.zeros(len(X), dtype=np.int64)
    # Cut the stream right after a sample that leaves an estimator in penalty.
    _, diagnostics = ensemble.fuse_proba(rows, flow_ids=flow_ids, return_diagnostics=True)
    cut = 1 + int(np.flatnonzero(diagnostics.penalties[:, 150:].any(axis=0))[0]) + 150
    ensemble.reset().partial_fuse_proba(rows[:, :cut], flow_ids=flow_ids[:cut])
    joblib.dump(ensemble, tmp_path / "ensemble.joblib")
    loaded = joblib.load(tmp_path / "ensemble.joblib")

    rest = rows[:, cut:], flow_ids[cut:]
    continued = bits(loaded.partial_fuse_proba(rest[0], flow_ids=rest[1])[:, 1])
    np.testing.assert_array_equal(
        continued, bits(ensemble.partial_fuse_proba(rest[0], flow_ids=rest[1])[:, 1])
    )
    assert not np.array_equal(continued, bits(ensemble.fuse_proba(rest[0], flow_ids=rest[1])[:, 1]))
    # The fitted state travels too: calls that start from it agree.
    np.testing.assert_array_equal(
        bits(loaded.predict_proba(X, flow_ids=flow_ids)[:, 1]),
        bits(ensemble.predict_proba(X, flow_ids=flow_ids)[:, 1]),
    )
    ensemble.reset()
