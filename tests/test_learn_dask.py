"""Fusing flows on Dask: bit for bit what one process gives, on a local two-worker cluster."""

import copy
import pickle
import subprocess
import sys

import numpy as np
import pytest
from ensembles import bits
from learn_models import bare_engine, by_hand, fitted_ensemble, flipped_rows, split_data
from sklearn.exceptions import NotFittedError

from qelt_cpp import BSL_SM_cpp, QELT_cpp
from qelt_learn import QELTVotingClassifier

dask = pytest.importorskip("dask")
dd = pytest.importorskip("dask.dataframe")
pd = pytest.importorskip("pandas")

from qelt_learn.dask import fuse_dask  # noqa: E402  (after the skip when Dask is missing)

COLUMNS = ["logistic_p", "tree_p", "bayes_p"]
SMALLEST = np.iinfo(np.int64).min


@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
    ) as cluster, distributed.Client(cluster) as client:
        yield client


@pytest.fixture
def in_process():
    """Compute in this thread, shuffling by tasks even while the cluster's client is the default
    (its shuffles run only on its workers)."""
    with dask.config.set({"scheduler": "sync", "dataframe.shuffle.method": "tasks"}):
        yield


@pytest.fixture(scope="module", params=["trust", "prior"])
def ensemble(request):
    return fitted_ensemble(request.param)


def table(ensemble, flow_ids):
    """The estimators' predictions (with conflicts) and the flows, indexed 0, 3, 6, ..."""
    rows = flipped_rows(ensemble, split_data()[2], 150)
    frame = pd.DataFrame(dict(zip(COLUMNS, rows)), index=np.arange(rows.shape[1]) * 3)
    frame["flow"] = flow_ids(rows.shape[1])
    return rows, frame


def interleaved_flows(n):
    flows = np.random.default_rng(3).integers(-4, 5, n)
    # A fresh engine files its start state under the smallest id: that flow continues from
    # there, in one process and on every worker alike.
    flows[[40, 41, 230]] = SMALLEST
    return flows


def counters(models):
    return [[m.pcumulative_conflict, m.ncumulative_conflict] for m in models]


def one_process_totals(ensemble, rows, flows):
    flows = np.array(flows, dtype=np.int64)  # writable, as the engine wants it
    classifier, models = bare_engine(rows, ensemble.mcc_, ensemble.base_rate_choice, flows)
    classifier.predict_proba(np.empty(rows.shape[1], dtype=np.float32))
    return counters(models)


@pytest.mark.parametrize("ordered_by_column", [False, True])
def test_a_cluster_fuses_as_one_process_does(client, ensemble, ordered_by_column):
    rows, whole = table(ensemble, interleaved_flows)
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
    proba, conflicts = result.compute()

    ensemble.reset()
    assert proba.dtype == np.float32 and list(proba.index) == list(given.index)
    np.testing.assert_array_equal(bits(proba.loc[whole.index]), bits(expected))
    assert result.proba.divisions == frame.divisions
    assert conflicts.index.tolist() == list(ensemble.named_estimators_)
    totals = one_process_totals(ensemble, rows, flows)
    assert conflicts.to_numpy().tolist() == totals and sum(map(sum, totals)) > 0
    lined_up = frame.assign(fused=result.proba).compute()
    np.testing.assert_array_equal(bits(lined_up["fused"].loc[proba.index]), bits(proba))


def test_a_configured_classifier_is_fused_on_copies_of_it_as_it_stands(client, ensemble):
    rows, whole = table(ensemble, interleaved_flows)
    flows = whole["flow"].to_numpy().copy()
    classifier, models = bare_engine(rows, ensemble.mcc_, ensemble.base_rate_choice, flows)
    # A first call in one flow leaves a previous probability and that flow behind, and ends on
    # a sample where the first estimator stands alone (in "trust" mode it is then in penalty):
    # in the next call that flow carries on from there, the others start afresh.
    first_call = rows.astype(np.float32)
    first_call[:, -1] = (1.0, 0.0, 0.0)
    for model, row in zip(models, first_call):
        model.prediction_cache = row
    classifier.id_list = np.full(len(whole), flows[0])
    classifier.predict_proba(np.empty(len(whole), dtype=np.float32))
    for model, row in zip(models, rows.astype(np.float32)):
        model.prediction_cache = row
    classifier.id_list = flows
    one_process = copy.deepcopy(classifier)
    expected = np.empty(len(whole), dtype=np.float32)
    one_process.predict_proba(expected)
    saved = pickle.dumps(classifier)

    names = list(classifier.slmodels_dict)
    frame = dd.from_pandas(whole, npartitions=5)
    proba, conflicts = fuse_dask(
        classifier, frame, dict(zip(names, COLUMNS)), "flow", npartitions=3
    ).compute()

    np.testing.assert_array_equal(bits(proba), bits(expected))
    assert not np.array_equal(bits(proba), bits(by_hand(ensemble, rows, flows)))
    assert conflicts.index.tolist() == names
    models = one_process.slmodels_dict
    assert conflicts.to_numpy().tolist() == counters(models[name] for name in names)
    assert pickle.dumps(classifier) == saved


def test_partitions_left_without_a_flow_fuse_nothing(ensemble, in_process):
    rows, whole = table(ensemble, lambda n: np.full(n, 7))
    frame = dd.from_pandas(whole, npartitions=2)

    proba, conflicts = fuse_dask(ensemble, frame, COLUMNS, "flow", npartitions=40).compute()

    expected = ensemble.fuse_proba(rows, flow_ids=whole["flow"])[:, 1]
    np.testing.assert_array_equal(bits(proba), bits(expected))
    assert conflicts.to_numpy().tolist() == one_process_totals(ensemble, rows, whole["flow"])


def one_model():
    classifier, model = QELT_cpp(), BSL_SM_cpp()
    model.name = "tree"
    classifier.add_model(model)
    return classifier


@pytest.fixture
def frame(ensemble):
    _, whole = table(ensemble, interleaved_flows)
    return dd.from_pandas(whole.assign(label=whole["flow"].astype(str)), npartitions=3)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda e, f: fuse_dask(e, f, COLUMNS[:2], "flow"), ValueError, "one prediction column"),
        (lambda e, f: fuse_dask(e, f, COLUMNS, "session"), KeyError, "'session' is not in"),
        (lambda e, f: fuse_dask(e, f, COLUMNS, "label"), TypeError, "flow column 'label'"),
        (lambda e, f: fuse_dask(e, f, ["label"] * 3, "flow"), TypeError, "prediction column"),
        (lambda e, f: fuse_dask(e, f.compute(), COLUMNS, "flow"), TypeError, "dask DataFrame"),
        (lambda e, f: fuse_dask(e, f, COLUMNS, "flow", npartitions=0), ValueError, "npartitions"),
        (
            lambda e, f: fuse_dask(QELTVotingClassifier(e.estimators), f, COLUMNS, "flow"),
            NotFittedError,
            "not fitted",
        ),
        (lambda e, f: fuse_dask(object(), f, COLUMNS, "flow"), TypeError, "or a qelt_cpp.QELT"),
        (lambda e, f: fuse_dask(e, f, {"tree": "tree_p"}, "flow"), ValueError, "map every name"),
        (lambda e, f: fuse_dask(one_model(), f, ["tree_p"], "flow"), TypeError, "map each model"),
        (lambda e, f: fuse_dask(QELT_cpp(), f, {}, "flow"), ValueError, "no model registered"),
    ],
)
def test_refused_arguments(ensemble, frame, call, error, message):
    with pytest.raises(error, match=message):
        call(ensemble, frame)


@pytest.mark.parametrize(
    "column, order_column, message",
    [
        ("tree_p", None, "estimator 'tree': class-1 probability nan at row 42"),
        ("time", "time", "the order column has no value at row 42"),
    ],
)
def test_a_missing_value_is_refused_with_its_row(
    ensemble, in_process, column, order_column, message
):
    _, whole = table(ensemble, interleaved_flows)
    whole["time"] = np.arange(len(whole), dtype=np.float64)
    whole.loc[42, column] = np.nan
    result = fuse_dask(ensemble, dd.from_pandas(whole, npartitions=3), COLUMNS, "flow", order_column)
    with pytest.raises(ValueError, match=message):
        result.compute()


def test_importing_without_dask_names_the_extra():
    code = "import sys; sys.modules['dask'] = None; import qelt_learn.dask"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode != 0
    assert "pip install 'qelt_cpp[dask]'" in result.stderr
