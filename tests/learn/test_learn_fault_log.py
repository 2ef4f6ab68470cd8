"""The stream's fault log: episodes of estimators in penalty, per flow, and where they go."""

import copy
import pickle

import numpy as np
import pandas as pd
import pytest

from learn_models import split_data, three_estimators
from qelt_learn import FaultEpisode, QELTVotingClassifier


@pytest.fixture(scope="module")
def fitted():
    """An ensemble and a stream of its estimators' predictions in which one estimator turns
    against the others for a while, in three interleaved flows."""
    X, y, unseen = split_data()
    ensemble = QELTVotingClassifier(three_estimators()).fit(X, y)
    rows = ensemble.estimator_proba(unseen).copy()
    rows[1, 120:200] = 1 - rows[1, 120:200]
    rows[2, 300:330] = 1 - rows[2, 300:330]
    rows[0, 40:60] = 1 - rows[0, 40:60]
    rows[2, 240:250] = 1 - rows[2, 240:250]
    flows = np.random.default_rng(3).choice(["a", "b", "c"], rows.shape[1])
    return ensemble, rows, flows


def fresh(fitted, limit=1000):
    ensemble = copy.deepcopy(fitted[0])
    ensemble.fault_log_size = limit
    return ensemble


def expected_episodes(ensemble, rows, flows):
    """The episodes read from the penalties the stream's diagnostics show, sample by sample."""
    ensemble = copy.deepcopy(ensemble)
    ensemble.fault_log_size = None
    _, diagnostics = ensemble.partial_fuse_proba(rows, flow_ids=flows, return_diagnostics=True)
    penalties = np.asarray(diagnostics.penalties)
    lasting, ended = {}, []
    for s in range(rows.shape[1]):
        flow = None if flows is None else str(flows[s])
        for i, name in enumerate(ensemble.named_estimators_):
            key, penalty = (flow, i), float(penalties[i, s])
            if penalty > 0:
                held = lasting.setdefault(key, [name, flow, s, None, 0.0, 0])
                held[4], held[5] = max(held[4], penalty), held[5] + 1
            elif key in lasting:
                held = lasting.pop(key)
                held[3] = s
                ended.append(tuple(held))
    lasting = sorted(lasting.items(), key=lambda item: (item[1][2], item[0][1]))
    return ended + [tuple(held) for _, held in lasting]


def rows_of(frame):
    return [
        (e, f, s, None if pd.isna(end) else int(end), p, n)
        for e, f, s, end, p, n in frame.itertuples(index=False)
    ]


def fed(ensemble, rows, flows, cuts):
    """The stream fed in batches that end at `cuts` (None: one event at a time)."""
    if cuts is None:
        for s in range(rows.shape[1]):
            ensemble.partial_fuse_one(rows[:, s], flow_id=None if flows is None else str(flows[s]))
        return ensemble
    for start, stop in zip([0, *cuts], [*cuts, rows.shape[1]]):
        ensemble.partial_fuse_proba(rows[:, start:stop], flow_ids=None if flows is None else flows[start:stop])
    return ensemble


@pytest.mark.parametrize("with_flows", [False, True], ids=["one flow", "three flows"])
@pytest.mark.parametrize("cuts", [[], [1, 125, 126, 301], None], ids=["one batch", "batches", "events"])
def test_the_log_holds_the_episodes_the_penalties_show(fitted, with_flows, cuts):
    ensemble, rows, flows = fitted
    flows = flows if with_flows else None
    expected = expected_episodes(ensemble, rows, flows)
    # The stream has episodes that end and, the turned estimators among them, that last.
    assert any(end is not None for *_, end, _, _ in expected)
    assert {name for name, *_ in expected} >= {"tree", "bayes"}
    logged = fed(fresh(fitted), rows, flows, cuts).fault_log()
    assert list(logged.columns) == ["estimator", "flow_id", "start", "end", "peak_penalty", "samples"]
    assert rows_of(logged) == expected


@pytest.mark.parametrize("cuts", [[7, 200, 333], None], ids=["batches", "events"])
def test_on_fault_is_told_each_start_and_end_in_order(fitted, cuts):
    ensemble, rows, flows = fitted
    told = []
    ensemble = fresh(fitted)
    ensemble.on_fault = told.append
    fed(ensemble, rows, flows, cuts)
    assert all(isinstance(e, FaultEpisode) for e in told)
    episodes = rows_of(ensemble.fault_log())
    starts = [e for e in told if e.end is None]
    assert [(e.estimator, e.flow_id, e.start) for e in starts] == sorted(
        [(e, f, s) for e, f, s, *_ in episodes], key=lambda e: (e[2], list(ensemble.named_estimators_).index(e[0]))
    )
    assert all(e.samples == 1 for e in starts)
    assert [tuple(e) for e in told if e.end is not None] == [e for e in episodes if e[3] is not None]
    # The order in which the stream fused them: by sample, then by estimator.
    times = [(e.start if e.end is None else e.end) for e in told]
    assert times == sorted(times)


def test_its_size_bounds_the_episodes_that_ended_and_counts_those_dropped(fitted):
    ensemble, rows, flows = fitted
    whole = rows_of(fed(fresh(fitted), rows, flows, []).fault_log())
    ended = [e for e in whole if e[3] is not None]
    assert len(ended) >= 3
    small = fed(fresh(fitted, limit=2), rows, flows, [50, 250])
    assert rows_of(small.fault_log()) == [e for e in whole if e not in ended[:-2]]
    assert small.fault_log_dropped_ == small.fault_log().attrs["dropped"] == len(ended) - 2
    small.fault_log_size = 1
    assert small.fault_log_dropped_ == len(ended) - 1
    assert rows_of(small.fault_log())[0] == ended[-1]


def carried_on(ensemble, rows, flows, how):
    if how == "pickle":
        return pickle.loads(pickle.dumps(ensemble))
    if how == "bytes":
        return copy.deepcopy(ensemble).stream_from_bytes(ensemble.stream_to_bytes())
    return copy.deepcopy(ensemble)


@pytest.mark.parametrize("how", ["pickle", "bytes", "copy"])
@pytest.mark.parametrize("then", [[], None], ids=["then a batch", "then events"])
def test_it_carries_on_through_pickles_bytes_and_copies(fitted, how, then):
    _, rows, flows = fitted
    whole = fed(fresh(fitted), rows, flows, [])
    half = fed(fresh(fitted), rows[:, :150], flows[:150], [])  # the tree's episode lasts
    carried = carried_on(half, rows, flows, how)
    assert carried.fault_log_size == 1000
    fed(carried, rows[:, 150:], flows[150:], then)
    assert rows_of(carried.fault_log()) == rows_of(whole.fault_log())


def test_reset_and_fit_empty_it_and_keep_it_on(fitted):
    _, rows, flows = fitted
    ensemble = fed(fresh(fitted, limit=5), rows, flows, [])
    assert len(ensemble.fault_log())
    ensemble.reset()
    assert ensemble.fault_log_size == 5 and ensemble.fault_log().empty
    assert rows_of(fed(ensemble, rows, flows, []).fault_log()) == rows_of(fed(fresh(fitted, 5), rows, flows, []).fault_log())
    X, y, _ = split_data()
    ensemble.fit(X, y)
    assert ensemble.fault_log_size == 5 and ensemble.fault_log().empty
    ensemble.fault_log_size = None
    with pytest.raises(ValueError, match="no fault log is kept"):
        ensemble.fault_log()


def test_samples_without_a_flow_carry_on_the_latest_flow(fitted):
    _, rows, flows = fitted
    split = fresh(fitted)
    split.partial_fuse_proba(rows[:, :130], flow_ids=["x"] * 130)
    split.partial_fuse_proba(rows[:, 130:])
    whole = fed(fresh(fitted), rows, np.array(["x"] * rows.shape[1]), [])
    assert rows_of(split.fault_log()) == rows_of(whole.fault_log())


@pytest.mark.parametrize(
    "settings, message",
    [({"bonuses": {"tree": (0.1, 0.0)}}, "no bonuses"), ({"max_penalty": 0.0}, "max_penalty > 0")],
)
def test_it_refuses_settings_whose_penalties_hide_an_estimator_in_penalty(fitted, settings, message):
    ensemble = copy.deepcopy(fitted[0]).set_params(**settings)
    with pytest.raises(ValueError, match=message):
        ensemble.fault_log_size = 10
    assert ensemble.fault_log_size is None
    # Turned on under settings that allow it, the stream refuses to start under others.
    ensemble = fresh(fitted).set_params(**settings)
    ensemble.reset()
    with pytest.raises(ValueError, match=message):
        ensemble.partial_fuse_proba(fitted[1][:, :5])
    assert ensemble.flow_state_count_ == 0 and ensemble.stream_._engine is None


@pytest.mark.parametrize("limit", [0, -1, 2.0, True, "10"])
def test_its_size_is_a_positive_integer(fitted, limit):
    ensemble = copy.deepcopy(fitted[0])
    with pytest.raises(ValueError, match="fault_log_size"):
        ensemble.fault_log_size = limit
    with pytest.raises(TypeError, match="callable"):
        ensemble.on_fault = 3


@pytest.mark.parametrize(
    "flow_ids",
    [np.array([7, 8] * 200), [b"k", (1, "t")] * 200],
    ids=["integers", "bytes and tuples"],
)
def test_flow_ids_of_every_kind_come_back_as_given(fitted, flow_ids):
    _, rows, _ = fitted
    ensemble = fresh(fitted)
    ensemble.partial_fuse_proba(rows[:, :400], flow_ids=flow_ids)
    given = {v.item() if isinstance(v, np.generic) else v for v in flow_ids}
    logged = ensemble.fault_log()
    assert len(logged) and set(logged.flow_id) <= given
    carried = copy.deepcopy(ensemble).stream_from_bytes(ensemble.stream_to_bytes())
    assert rows_of(carried.fault_log()) == rows_of(logged)


@pytest.mark.parametrize(
    "damage, message",
    [
        (lambda log: log.update(limit=0), "fault_log_size"),
        (lambda log: log.update(clock=-1), "non-negative"),
        (lambda log: log["ended"][0].__setitem__(0, 9), "row"),
        (lambda log: log["ended"][0].__setitem__(4, 2.0), "peak penalty"),
        (lambda log: log.pop("open"), "must hold"),
    ],
)
def test_damaged_logs_in_a_streams_bytes_are_refused(fitted, damage, message):
    import json

    import qelt_cpp

    _, rows, flows = fitted
    ensemble = fed(fresh(fitted), rows, flows, [])
    payload = qelt_cpp._open_sealed(ensemble.stream_to_bytes(), "STRM", 4, 4)[1]
    length = int.from_bytes(payload[:8], "little")
    description = json.loads(payload[8 : 8 + length])
    damage(description["faults"])
    text = json.dumps(description).encode()
    data = qelt_cpp._seal("STRM", 4, len(text).to_bytes(8, "little") + text + payload[8 + length :])
    before = ensemble.stream_to_bytes()
    with pytest.raises(ValueError, match=message):
        ensemble.stream_from_bytes(data)
    assert ensemble.stream_to_bytes() == before


def test_a_calls_diagnostics_show_the_episodes_the_log_holds(fitted):
    _, rows, _ = fitted
    ensemble = fresh(fitted)
    _, diagnostics = ensemble.partial_fuse_proba(rows, return_diagnostics=True)
    logged = rows_of(ensemble.fault_log())
    for i, name in enumerate(diagnostics.names):
        runs = [(s, rows.shape[1] if end is None else end) for e, _, s, end, _, _ in logged if e == name]
        assert diagnostics.penalty_episodes()[i] == sorted(runs)
    counts = [sum(e == name for e, *_ in logged) for name in diagnostics.names]
    np.testing.assert_array_equal(diagnostics.summary().penalty_episodes, counts)


@pytest.mark.parametrize("cuts", [list(range(10, 400, 10)), None], ids=["batches", "events"])
def test_episodes_of_flows_the_stream_forgets_end_when_it_forgets_them(fitted, cuts):
    """A stream that forgets idle flows (flow_idle_limit) forgets their penalties too: their
    episodes end then, and a log of endless new flows stays bounded."""
    _, rows, _ = fitted
    ensemble = fresh(fitted).set_params(flow_idle_limit=25)
    ensemble.reset()
    flows = (np.arange(rows.shape[1]) // 10).astype(str)  # a new flow every 10 samples, never seen again
    told = []
    ensemble.on_fault = told.append
    fed(ensemble, rows, flows, cuts)
    logged = rows_of(ensemble.fault_log())
    lasting = [e for e in logged if e[3] is None]
    # Only flows seen within the last 25 samples, or at the end of the last call, still last.
    assert {f for _, f, *_ in lasting} <= {str(f) for f in range(rows.shape[1] // 10 - 4, rows.shape[1] // 10)}
    # Some ended when their flow was forgotten, past its 10 samples.
    assert any(end is not None and end - start > 10 for _, _, start, end, _, _ in logged)
    assert len([e for e in told if e.end is not None]) == len(logged) - len(lasting)


@pytest.mark.parametrize("idle", [24, 25], ids=["kept", "forgotten"])
def test_a_flow_is_forgotten_with_its_episodes_after_as_many_idle_samples_as_the_stream(fitted, idle):
    ensemble = fresh(fitted).set_params(flow_idle_limit=25)
    ensemble.reset()
    outlier, calm = [[0.95], [0.9], [0.02]], [[0.6], [0.6], [0.6]]
    ensemble.partial_fuse_proba(np.hstack([outlier] * 3), flow_ids=["a"] * 3)
    assert rows_of(ensemble.fault_log())[0][:2] == ("bayes", "a")
    ensemble.partial_fuse_proba(np.hstack([calm] * idle), flow_ids=["b"] * idle)
    kept = ensemble.flow_state_count_ == 2  # the engine's own count: "a" and "b", or "b" alone
    assert kept is (idle == 24)
    ended = [e for e in rows_of(ensemble.fault_log()) if e[1] == "a" and e[3] is not None]
    assert ended == ([] if kept else [("bayes", "a", 0, 3 + idle, ended[0][4], 3)])



@pytest.mark.parametrize("cuts", [[170], [7, 8, 150, 151, 170, 171, 172, 260], None], ids=["batches", "small batches", "events"])
def test_flows_forgotten_together_end_alike_across_a_pickle(fitted, cuts):
    """Many flows in penalty at once, some coming back, several forgotten together at the end
    of one call: a stream pickled midway ends the same episodes, told in the same order (their
    flows' latest samples, then the estimators), as one that was not."""
    _, rows, _ = fitted
    rows = rows.copy()
    rows[1, 100:300] = 1 - rows[1, 100:300]
    rows[0, 100:300] = 1 - rows[0, 100:300]
    rng = np.random.default_rng(11)
    early = np.arange(rows.shape[1]) < 170  # where the stream is pickled
    flows = np.where(early, rng.integers(0, 12, rows.shape[1]), rng.integers(8, 20, rows.shape[1])).astype(str)

    def logged(pickled):
        ensemble = fresh(fitted).set_params(flow_idle_limit=40)
        ensemble.reset()
        told = []
        ensemble.on_fault = told.append
        if not pickled:
            fed(ensemble, rows, flows, cuts)
            return told, rows_of(ensemble.fault_log())
        before = None if cuts is None else [c for c in cuts if c < 170]
        after = None if cuts is None else [c - 170 for c in cuts if c > 170]
        fed(ensemble, rows[:, :170], flows[:170], before)
        ensemble = pickle.loads(pickle.dumps(ensemble))
        ensemble.on_fault = told.append
        fed(ensemble, rows[:, 170:], flows[170:], after)
        return told, rows_of(ensemble.fault_log())

    told, log = logged(pickled=True)
    assert (told, log) == logged(pickled=False)
    # Flows 0-7 go quiet after sample 170, in penalty: several are forgotten in one go.
    forgotten = [e.end for e in told if e.end is not None and e.flow_id in {str(f) for f in range(8)}]
    assert len(set(forgotten)) < len(forgotten)
