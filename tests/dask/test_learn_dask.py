"""Fusing flows on Dask: bit for bit what one process gives, on a local two-worker cluster."""

import copy
import pickle
import warnings

import cloudpickle
import distributed
from dask.utils import key_split
import numpy as np
import pytest
from ensembles import bits
from learn_models import bare_engine, fitted_ensemble, flipped_rows, split_data

import qelt_learn.dask
from qelt_learn import _dask_partitions as partitions
from qelt_learn._inputs import owned_flow_ids
from qelt_learn._voting import fitted_blueprint

dask = pytest.importorskip("dask")
dd = pytest.importorskip("dask.dataframe")
pd = pytest.importorskip("pandas")

from qelt_learn.dask import fuse_dask  # noqa: E402  (after the skip when Dask is missing)

pytestmark = pytest.mark.other_processes

COLUMNS = ["logistic_p", "tree_p", "bayes_p"]
SMALLEST = np.iinfo(np.int64).min


@pytest.fixture(scope="module")
def prior():
    """An ensemble in "prior" mode, where order matters most: each sample's base rate is the
    fused probability of the sample before it in its flow."""
    return fitted_ensemble("prior")


@pytest.fixture(scope="module", params=["trust", "prior"])
def ensemble(request):
    return fitted_ensemble(request.param)


def interleaved_flows(n):
    flows = np.random.default_rng(3).integers(-4, 5, n)
    # A fresh engine files its start state under the smallest id: that flow continues from
    # there, in one process and on every worker alike.
    flows[[40, 41, 230]] = SMALLEST
    return flows


def named_flows(n):
    names = np.array(["web", "dns", "ssh", "ntp", "smtp", "10.0.0.1:443", "é"])
    return names[np.random.default_rng(4).integers(0, len(names), n)]


def table(ensemble, flow_ids=interleaved_flows):
    """The estimators' predictions (with conflicts), each sample's flow and a payload column,
    indexed by row numbers 0, 3, 6, ... in the order the samples came."""
    rows = flipped_rows(ensemble, split_data()[2], 150)
    whole = pd.DataFrame(
        dict(zip(COLUMNS, rows)), index=pd.Index(np.arange(rows.shape[1]) * 3, name="row")
    )
    whole["flow"] = flow_ids(rows.shape[1])
    whole["payload"] = np.arange(len(whole)) % 7
    return rows, whole


def counters(models):
    return [[m.pcumulative_conflict, m.ncumulative_conflict] for m in models]


def one_process(ensemble, computed, flows=None):
    """One call on the engine, built by hand, over a computed frame's rows in their order:
    the fused probabilities and the conflict counters."""
    flows = computed["flow"] if flows is None else flows
    rows = computed[COLUMNS].to_numpy().T
    ids = owned_flow_ids(flows, len(computed))
    classifier, models = bare_engine(rows, ensemble.trust_, ensemble.base_rate_choice, ids)
    out = np.empty(len(computed), dtype=np.float32)
    classifier.predict_proba(out)
    return out, counters(models)


def parquet_files(whole, directory, **options):
    dd.from_pandas(whole, npartitions=20).to_parquet(directory, **options)
    return directory


def csv_files(whole, directory):
    dd.from_pandas(whole.reset_index(), npartitions=3).to_csv(directory / "part-*.csv", index=False)
    return dd.read_csv(directory / "part-*.csv", blocksize=3000)


def one_parquet_file(whole, directory):
    whole.to_parquet(directory / "one.parquet")
    return dd.read_parquet(directory / "one.parquet")


def row_index(frame):
    """The row numbers as the index, set partition by partition: the frame stays as read."""
    return frame.map_partitions(lambda part: part.set_index("row"))


SOURCES = {
    "from_pandas": lambda whole, _: dd.from_pandas(whole, npartitions=5),
    "from_pandas, unsorted": lambda whole, _: dd.from_pandas(
        whole.sample(frac=1, random_state=2), npartitions=5, sort=False
    ),
    "repeated labels": lambda whole, _: dd.from_pandas(
        whole.set_axis(whole.index // 12), npartitions=5
    ),
    "one Parquet file": one_parquet_file,
    # Reading fewer columns than the files hold, Dask merges files into fewer partitions.
    "Parquet files": lambda whole, tmp: dd.read_parquet(parquet_files(whole, tmp)),
    "Parquet files, divisions": lambda whole, tmp: dd.read_parquet(
        parquet_files(whole, tmp), calculate_divisions=True
    ),
    "Parquet files, no index": lambda whole, tmp: row_index(
        dd.read_parquet(parquet_files(whole.reset_index(), tmp, write_index=False))
    ),
    "CSV files": lambda whole, tmp: row_index(csv_files(whole, tmp)),
    "repartitioned to fewer": lambda whole, _: dd.from_pandas(whole, 5).repartition(npartitions=2),
    "repartitioned to more": lambda whole, tmp: dd.read_parquet(
        parquet_files(whole, tmp)
    ).repartition(npartitions=31),
    "filtered": lambda whole, tmp: (lambda f: f[f["payload"] != 3])(
        dd.read_parquet(parquet_files(whole, tmp))
    ),
}


@pytest.mark.parametrize("source", SOURCES)
def test_any_frame_fuses_as_one_process_does(on_cluster, prior, tmp_path, source):
    _, whole = table(prior)
    frame = SOURCES[source](whole, tmp_path)
    computed = frame.compute()
    result = fuse_dask(prior, frame, COLUMNS, "flow")
    known = frame.known_divisions
    back = result.in_input_partitions() if known else result
    outputs = dask.compute(result.proba, result.conflicts, back.proba, back.conflicts)

    proba, conflicts = outputs[:2]
    expected, totals = one_process(prior, computed)
    assert result.shuffled == (frame.npartitions > 1)
    assert proba.dtype == np.float32 and sorted(proba.index) == sorted(computed.index)
    if computed.index.is_unique:
        np.testing.assert_array_equal(bits(proba.loc[computed.index]), bits(expected))
    assert conflicts.index.tolist() == list(prior.named_estimators_)
    assert conflicts.to_numpy().tolist() == totals and sum(map(sum, totals)) > 0
    if known:
        assert back.proba.divisions == frame.divisions and outputs[3].equals(conflicts)
        assert outputs[2].index.equals(computed.index)
        np.testing.assert_array_equal(bits(outputs[2]), bits(expected))


@pytest.mark.parametrize("ordered_by_column", [False, True])
def test_shuffled_results_join_back_and_return_to_the_input_partitions(
    on_cluster, ensemble, ordered_by_column
):
    rows, whole = table(ensemble)
    flows = whole["flow"].to_numpy()
    expected = ensemble.fuse_proba(rows, flow_ids=flows)[:, 1]
    given = whole
    if ordered_by_column:
        # The rows arrive scrambled; the time column says in which order they came.
        given = whole.assign(time=np.arange(len(whole)) * 0.5).sample(frac=1, random_state=1)
    frame = dd.from_pandas(given, npartitions=5, sort=not ordered_by_column)
    # A stream under way stays on the client: the workers fuse from the fitted state.
    ensemble.partial_fuse_proba(rows)

    result = fuse_dask(
        ensemble, frame, COLUMNS, "flow", "time" if ordered_by_column else None, npartitions=3
    )
    joined = frame.assign(fused=result.proba)
    proba, joined = dask.compute(result.proba, joined)

    ensemble.reset()
    assert result.proba.npartitions == 3 and not result.proba.known_divisions
    np.testing.assert_array_equal(bits(proba.loc[whole.index]), bits(expected))
    np.testing.assert_array_equal(bits(joined["fused"].loc[whole.index]), bits(expected))
    if not ordered_by_column:
        back = result.in_input_partitions()
        assert back.in_input_partitions() is back
        np.testing.assert_array_equal(bits(frame.assign(fused=back.proba).compute()["fused"]),
                                      bits(expected))


@pytest.mark.parametrize("method", ["tasks", "disk"])
def test_local_shuffles_keep_the_frames_order_too(prior, method):
    _, whole = table(prior)
    frame = dd.from_pandas(whole.sample(frac=1, random_state=5), npartitions=7, sort=False)
    with dask.config.set({"dataframe.shuffle.method": method, "scheduler": "threads"}):
        proba, _ = fuse_dask(prior, frame, COLUMNS, "flow", npartitions=3).compute()

    computed = frame.compute()
    expected, _ = one_process(prior, computed)
    np.testing.assert_array_equal(bits(proba.loc[computed.index]), bits(expected))


@pytest.mark.parametrize("keys", ["partition", "row"])
def test_a_partition_that_arrives_out_of_order_is_fused_in_the_frames_order(prior, keys):
    # What a shuffle that concatenates its pieces in any order would hand over: the rows of
    # the frame's second partition before those of its first, each in their order.
    _, whole = table(prior)
    halves = [whole.iloc[:200], whole.iloc[200:]]
    names = list(prior.named_estimators_)
    prepared = [
        partitions.prepared(half, COLUMNS, "flow", None, keys, names, {"number": number})
        for number, half in enumerate(halves)
    ]
    fused = partitions.fused(pd.concat(prepared[::-1]), fitted_blueprint(prior), names, False)

    expected, totals = one_process(prior, whole)
    np.testing.assert_array_equal(bits(fused.proba.loc[whole.index]), bits(expected))
    assert fused.counts.tolist() == totals and fused.proba.index.equals(whole.index)


def test_only_partitions_with_known_divisions_can_be_returned_to(prior, tmp_path):
    _, whole = table(prior)
    result = fuse_dask(prior, dd.read_parquet(parquet_files(whole, tmp_path)), COLUMNS, "flow")
    with pytest.raises(ValueError, match="divisions are unknown.*Join on the index instead"):
        result.in_input_partitions()


def persisted_by_flow(client, whole, _):
    # Persisted, because set_index orders a flow's rows differently from one run to the next.
    return client.persist(dd.from_pandas(whole, npartitions=4).set_index("flow"))


def parquet_by_flow(client, whole, directory):
    ordered = whole.sort_values("flow", kind="stable").reset_index().set_index("flow")
    dd.from_pandas(ordered, npartitions=4).to_parquet(directory)
    return dd.read_parquet(directory, index="flow", calculate_divisions=True)


@pytest.mark.parametrize("source", [persisted_by_flow, parquet_by_flow])
@pytest.mark.parametrize("ordered_by_column", [False, True])
def test_a_frame_indexed_by_flow_is_fused_where_it_stands(
    on_cluster, prior, tmp_path, source, ordered_by_column
):
    _, whole = table(prior, named_flows)
    if ordered_by_column:
        whole = whole.assign(time=-np.arange(len(whole)))  # the reverse of the frame's order
    frame = source(on_cluster, whole, tmp_path)
    computed = frame.compute()

    result = fuse_dask(prior, frame, COLUMNS, "flow", "time" if ordered_by_column else None)
    proba, conflicts = result.compute()

    in_fusion_order = computed.iloc[::-1] if ordered_by_column else computed
    fused, totals = one_process(prior, in_fusion_order, in_fusion_order.index)
    expected = fused[::-1] if ordered_by_column else fused
    assert not result.shuffled and not any("shuffle" in str(key) for key in result.proba.dask)
    assert result.proba.divisions == frame.divisions and result.in_input_partitions() is result
    assert proba.index.equals(computed.index)
    np.testing.assert_array_equal(bits(proba), bits(expected))
    assert conflicts.to_numpy().tolist() == totals
    lined_up = frame.assign(fused=result.proba).compute()
    np.testing.assert_array_equal(bits(lined_up["fused"]), bits(expected))


def test_parquet_written_partitioned_by_flow_is_fused_as_declared(on_cluster, prior, tmp_path):
    _, whole = table(prior, named_flows)
    # Each flow in one partition, so that each flow's directory gets one file.
    by_flow = dd.from_pandas(whole, npartitions=3).shuffle(on="flow", npartitions=3)
    by_flow.to_parquet(tmp_path, partition_on=["flow"])
    frame = dd.read_parquet(tmp_path)
    computed = frame.compute()

    result = fuse_dask(prior, frame, COLUMNS, "flow", partitioned_by_flow=True)
    proba, conflicts = result.compute()

    expected, totals = one_process(prior, computed)
    assert not result.shuffled and isinstance(computed["flow"].dtype, pd.CategoricalDtype)
    assert proba.index.equals(computed.index)
    np.testing.assert_array_equal(bits(proba), bits(expected))
    assert conflicts.to_numpy().tolist() == totals


def test_a_frame_declared_partitioned_by_flow_is_checked(on_cluster, prior):
    _, whole = table(prior)  # every flow in each of the 4 partitions
    result = fuse_dask(
        prior, dd.from_pandas(whole, npartitions=4), COLUMNS, "flow", partitioned_by_flow=True
    )
    for collection in (result.proba, result.conflicts):
        with pytest.raises(ValueError, match="the rows of a flow lie in 4 partitions"):
            collection.compute()


def test_a_configured_classifier_is_fused_on_copies_of_it_as_it_stands(on_cluster, ensemble):
    rows, whole = table(ensemble)
    flows = whole["flow"].to_numpy().copy()
    classifier, models = bare_engine(rows, ensemble.trust_, ensemble.base_rate_choice, flows)
    # A first call in one flow leaves a previous probability and that flow behind, and ends on
    # a sample where the first estimator stands alone (in "trust" mode it is then in penalty):
    # in the next call that flow carries on from there, the others start afresh.
    first_call = rows.astype(np.float32)
    first_call[:, -1] = (1.0, 0.0, 0.0)
    for model, row in zip(models, first_call):
        model.prediction_cache = row
    classifier.id_list = np.full(len(whole), flows[0])
    classifier.record_diagnostics = True  # matrices of a call, which the copies leave behind
    classifier.predict_proba(np.empty(len(whole), dtype=np.float32))
    for model, row in zip(models, rows.astype(np.float32)):
        model.prediction_cache = row
    classifier.id_list = flows
    one_process_copy = copy.deepcopy(classifier)
    expected = np.empty(len(whole), dtype=np.float32)
    one_process_copy.predict_proba(expected)
    saved = pickle.dumps(classifier)

    names = list(classifier.slmodels_dict)
    frame = dd.from_pandas(whole.rename(columns=dict(zip(COLUMNS, names))), npartitions=5)
    result = fuse_dask(classifier, frame, names[::-1], "flow", npartitions=3)
    proba, conflicts = result.compute()

    np.testing.assert_array_equal(bits(proba.loc[whole.index]), bits(expected))
    fresh, _ = one_process(ensemble, whole)
    assert not np.array_equal(bits(proba.loc[whole.index]), bits(fresh))
    assert conflicts.index.tolist() == names
    models = one_process_copy.slmodels_dict
    assert conflicts.to_numpy().tolist() == counters(models[name] for name in names)
    assert pickle.dumps(classifier) == saved
    assert classifier.diagnostics is not None
    assert max(map(len, graph_tasks(result).values())) < len(saved) / 4


def graph_tasks(result):
    """Each task of the graph that computes a fusion, pickled as it travels."""
    expr = dask.base.collections_to_expr([result.proba, result.conflicts]).optimize()
    return {key: cloudpickle.dumps(task) for key, task in expr.__dask_graph__().items()}


def test_only_the_ensembles_trust_and_settings_travel_and_once(on_cluster, prior, tmp_path):
    _, whole = table(prior)
    frame = dd.read_parquet(parquet_files(whole, tmp_path))
    result = fuse_dask(prior, frame, COLUMNS, "flow")
    tasks = graph_tasks(result)

    trust = prior.trust_.tobytes()
    assert len([key for key, task in tasks.items() if trust in task]) == 1
    # No task carries rows: the workers read them from the files.
    assert max(map(len, tasks.values())) < whole.memory_usage().sum() / 4
    with dask.config.set({"distributed.admin.large-graph-warning-threshold": "100kB"}):
        with warnings.catch_warnings(record=True) as warned:
            warnings.simplefilter("always")
            result.compute()
    assert not [w for w in warned if "large graph" in str(w.message)]


def test_partitions_left_without_a_flow_fuse_nothing(prior):
    _, whole = table(prior, lambda n: np.full(n, 7))
    frame = dd.from_pandas(whole, npartitions=2)

    proba, conflicts = fuse_dask(prior, frame, COLUMNS, "flow", npartitions=40).compute()

    expected, totals = one_process(prior, whole)
    np.testing.assert_array_equal(bits(proba.loc[whole.index]), bits(expected))
    assert conflicts.to_numpy().tolist() == totals


def test_a_fusion_computes_persists_and_draws_as_dask_objects(on_cluster, prior, monkeypatch):
    _, whole = table(prior)
    frame = dd.from_pandas(whole, npartitions=4)
    result = fuse_dask(prior, frame, COLUMNS, "flow")
    proba, conflicts = result.compute()

    (computed,) = dask.compute(result)  # the two collections, not the frame they came from
    assert computed.shuffled and computed.proba.equals(proba) and computed.conflicts.equals(conflicts)
    for persisted in (result.persist(), dask.persist(result)[0]):
        # Held on the workers: a future per partition, and nothing left to compute.
        graph = persisted.proba.dask
        futures = [value for value in graph.values() if isinstance(value, distributed.Future)]
        assert len(futures) == persisted.proba.npartitions
        assert not any(key_split(key) in ("fused", "prepared") for key in graph)
        assert persisted.proba.compute().equals(proba)
        assert persisted.conflicts.compute().equals(conflicts)

    drawn = {}
    monkeypatch.setattr(qelt_learn.dask, "visualize_dsk", lambda dsk, **kwargs: drawn.update(dsk))
    result.visualize()
    # Both results, and the fusion and shuffle they share, once.
    steps = [key_split(key) for key in drawn]
    assert {"prepared", "fused", "proba_of", "conflict_table"} <= set(steps)
    assert steps.count("fused") == result.proba.npartitions


@pytest.mark.parametrize("source", ["shuffled", "by flow"])
def test_the_fused_probabilities_are_written_beside_the_input_rows(
    on_cluster, prior, tmp_path, source
):
    _, whole = table(prior)
    if source == "shuffled":
        frame = dd.read_parquet(parquet_files(whole, tmp_path / "in"), calculate_divisions=True)
    else:
        by_flow = whole.sort_values("flow", kind="stable").reset_index().set_index("flow")
        frame = dd.from_pandas(by_flow, npartitions=3)
    result = fuse_dask(prior, frame, COLUMNS, "flow")
    assert result.shuffled == (source == "shuffled")

    result.to_parquet(tmp_path / "out")
    written = dd.read_parquet(tmp_path / "out").compute()
    given = frame.compute()
    assert written.drop(columns="fused").equals(given)  # every row and column, in their order
    expected, _ = one_process(prior, given, given.index if source == "by flow" else None)
    np.testing.assert_array_equal(bits(written["fused"]), bits(expected))
    with pytest.raises(ValueError, match="already has a column 'payload'"):
        result.beside_input("payload")


def test_rows_without_known_places_cannot_be_written_back(prior, tmp_path):
    _, whole = table(prior)
    result = fuse_dask(prior, dd.read_parquet(parquet_files(whole, tmp_path)), COLUMNS, "flow")
    with pytest.raises(ValueError, match="divisions are unknown"):
        result.to_parquet(tmp_path / "out")


def each_flow_alone(ensemble, whole):
    """The fault log of each flow fed alone to a stream of its own: its samples counted from 0."""
    episodes = []
    for flow, rows in whole.groupby("flow", sort=True):
        stream = copy.deepcopy(ensemble)
        stream.fault_log_size = 10**6
        stream.partial_fuse_proba(rows[COLUMNS].to_numpy().T, flow_ids=rows["flow"].to_numpy())
        episodes.append(stream.fault_log())
    expected = pd.concat(episodes, ignore_index=True)
    assert expected["end"].notna().any() and expected["end"].isna().any()
    return expected


def in_order(faults, names):
    rows = {name: i for i, name in enumerate(names)}
    ordered = faults.assign(row=faults["estimator"].map(rows)).sort_values(["flow_id", "start", "row"], kind="stable")
    return ordered.drop(columns="row").reset_index(drop=True)


FAULT_LAYOUTS = {
    "shuffled": lambda whole: (dd.from_pandas(whole, npartitions=5), {}),
    "shuffled into two": lambda whole: (dd.from_pandas(whole, npartitions=5), {"npartitions": 2}),
    # Each flow's rows in the frame's order (set_index would reorder them).
    "partitioned by flow": lambda whole: (
        dd.from_pandas(whole.sort_values("flow", kind="stable").reset_index().set_index("flow"), npartitions=4),
        {},
    ),
}


@pytest.mark.parametrize("layout", FAULT_LAYOUTS)
def test_the_fault_log_of_every_partition_holds_each_flows_own_episodes(on_cluster, prior, layout):
    _, whole = table(prior)
    frame, options = FAULT_LAYOUTS[layout](whole)
    result = fuse_dask(prior, frame, COLUMNS, "flow", fault_log=True, **options)
    assert result.shuffled is (layout != "partitioned by flow")
    expected = in_order(each_flow_alone(prior, whole), list(prior.named_estimators_))
    (computed,) = dask.compute(result)
    got = in_order(computed.faults, list(prior.named_estimators_))
    pd.testing.assert_frame_equal(got, expected)
    # The probabilities are those of the fusion without the log, bit for bit.
    plain = fuse_dask(prior, frame, COLUMNS, "flow", **options).compute()[0]
    np.testing.assert_array_equal(bits(computed.proba.sort_index()), bits(plain.sort_index()))
    if layout == "shuffled":
        back = dask.compute(result.in_input_partitions())[0]
        pd.testing.assert_frame_equal(in_order(back.faults, list(prior.named_estimators_)), got)


def test_a_fault_log_needs_settings_whose_penalties_show_it(prior):
    _, whole = table(prior)
    frame = dd.from_pandas(whole, npartitions=2)
    with pytest.raises(ValueError, match="no bonuses"):
        fuse_dask(copy.deepcopy(prior).set_params(bonuses={"tree": (0.1, 0.0)}), frame, COLUMNS, "flow", fault_log=True)
    engine = bare_engine(whole[COLUMNS].to_numpy().T, prior.trust_, prior.base_rate_choice)[0]
    with pytest.raises(TypeError, match="needs a QELTVotingClassifier"):
        fuse_dask(engine, frame, dict(zip(["m0", "m1", "m2"], COLUMNS)), "flow", fault_log=True)
