"""`fuse_dask`'s arguments: columns by name, refused arguments and rows, in this process."""

import subprocess
import sys

import numpy as np
import pytest
from ensembles import bits
from learn_models import fitted_ensemble, flipped_rows, split_data
from sklearn.exceptions import NotFittedError

from qelt_cpp import BSL_SM_cpp, QELT_cpp
from qelt_learn import QELTVotingClassifier

dd = pytest.importorskip("dask.dataframe")
pd = pytest.importorskip("pandas")

from qelt_learn.dask import fuse_dask  # noqa: E402  (after the skip when Dask is missing)

NAMES = ["logistic", "tree", "bayes"]


@pytest.fixture(scope="module")
def ensemble():
    return fitted_ensemble("prior")


@pytest.fixture(scope="module")
def whole(ensemble):
    """Each estimator's predictions under its own name and under another, and the flows."""
    rows = flipped_rows(ensemble, split_data()[2], 150)
    table = pd.DataFrame(dict(zip(NAMES, rows)))
    for name, row in zip(NAMES, rows):
        table[f"{name}_p"] = row
    table["flow"] = np.random.default_rng(3).integers(0, 5, len(table))
    table["session"] = table["flow"].map(lambda flow: f"session-{flow}")
    table["weight"] = 1.5
    return table


@pytest.fixture
def frame(whole):
    return dd.from_pandas(whole, npartitions=3)


def fused(ensemble, frame, columns, flow="flow"):
    proba, _ = fuse_dask(ensemble, frame, columns, flow, npartitions=2).compute()
    return bits(proba.sort_index())


@pytest.mark.parametrize(
    "columns",
    [
        NAMES,
        ["bayes", "logistic", "tree"],
        {"bayes": "bayes_p", "tree": "tree_p", "logistic": "logistic_p"},
        ["logistic_p", "tree_p", "bayes_p"],
        ["logistic", "tree_p", "bayes"],
    ],
    ids=["names", "names in another order", "mapping", "by position", "both"],
)
def test_columns_named_after_estimators_are_matched_by_name(ensemble, whole, frame, columns):
    expected = ensemble.fuse_proba(whole[NAMES].to_numpy().T, flow_ids=whole["flow"])[:, 1]
    np.testing.assert_array_equal(fused(ensemble, frame, columns), bits(expected))


def test_the_order_of_columns_matters_when_they_are_not_named_after_estimators(
    ensemble, whole, frame
):
    swapped = ["tree_p", "logistic_p", "bayes_p"]
    expected = ensemble.fuse_proba(whole[swapped].to_numpy().T, flow_ids=whole["flow"])[:, 1]
    np.testing.assert_array_equal(fused(ensemble, frame, swapped), bits(expected))
    assert not np.array_equal(fused(ensemble, frame, NAMES), bits(expected))


@pytest.mark.parametrize("in_index", [False, True])
def test_flow_labels_of_any_kind_are_fused_as_in_one_process(ensemble, whole, in_index):
    expected = ensemble.fuse_proba(whole[NAMES].to_numpy().T, flow_ids=whole["session"])[:, 1]
    given = whole.set_index("session") if in_index else whole
    frame = dd.from_pandas(given, npartitions=3, sort=False)

    proba, _ = fuse_dask(ensemble, frame, NAMES, "session", npartitions=2).compute()

    if not in_index:
        np.testing.assert_array_equal(bits(proba.sort_index()), bits(expected))
        return
    for session in whole["session"].unique():  # each flow's rows come back in their order
        mine = (whole["session"] == session).to_numpy()
        np.testing.assert_array_equal(bits(proba.loc[[session]]), bits(expected[mine]))


def one_model(name="tree"):
    classifier, model = QELT_cpp(), BSL_SM_cpp()
    model.name = name
    classifier.add_model(model)
    return classifier


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda e, f: fuse_dask(e, f, NAMES[:2], "flow"), ValueError, "one prediction column"),
        (
            lambda e, f: fuse_dask(e, f, ["tree", "logistic_p", "bayes_p"], "flow"),
            ValueError,
            "'tree' is named after an estimator but stands in the place of 'logistic'",
        ),
        (lambda e, f: fuse_dask(e, f, "tree", "flow"), TypeError, "not one name"),
        (lambda e, f: fuse_dask(e, f, NAMES, "host"), KeyError, "'host' is not in the frame"),
        (lambda e, f: fuse_dask(e, f, NAMES, "weight"), TypeError, "flow column 'weight' has"),
        (lambda e, f: fuse_dask(e, f, ["session"] * 3, "flow"), TypeError, "prediction column"),
        (lambda e, f: fuse_dask(e, f, NAMES, "flow", "time"), KeyError, "order column 'time'"),
        (lambda e, f: fuse_dask(e, f.compute(), NAMES, "flow"), TypeError, "dask DataFrame"),
        (lambda e, f: fuse_dask(e, f, NAMES, "flow", npartitions=0), ValueError, "npartitions"),
        (
            lambda e, f: fuse_dask(e, f, NAMES, "flow", partitioned_by_flow="yes"),
            TypeError,
            "partitioned_by_flow must be None, True or False",
        ),
        (
            lambda e, f: fuse_dask(QELTVotingClassifier(e.estimators), f, NAMES, "flow"),
            NotFittedError,
            "not fitted",
        ),
        (lambda e, f: fuse_dask(object(), f, NAMES, "flow"), TypeError, "or a qelt_cpp.QELT"),
        (lambda e, f: fuse_dask(e, f, {"tree": "tree_p"}, "flow"), ValueError, "map every name"),
        (lambda e, f: fuse_dask(one_model(), f, ["tree_p"], "flow"), TypeError, "name each model"),
        (lambda e, f: fuse_dask(QELT_cpp(), f, {}, "flow"), ValueError, "no model registered"),
    ],
)
def test_refused_arguments(ensemble, frame, call, error, message):
    with pytest.raises(error, match=message):
        call(ensemble, frame)


def test_a_configured_classifier_takes_its_models_names_as_a_list(whole, frame):
    classifier = one_model("tree")
    proba, _ = fuse_dask(classifier, frame, ["tree"], "flow").compute()
    reference, _ = fuse_dask(classifier, frame, {"tree": "tree"}, "flow").compute()
    np.testing.assert_array_equal(bits(proba.sort_index()), bits(reference.sort_index()))


def partition_and_row(frame, position):
    """The partition of a frame that holds its row at `position`, and the row's place there."""
    starts = np.cumsum([0, *frame.map_partitions(len).compute().tolist()])
    partition = int(np.searchsorted(starts, position, side="right")) - 1
    return partition, position - int(starts[partition])


REFUSED = [
    ("tree", np.nan, None, "estimator 'tree': class-1 probability nan at {where}"),
    ("tree", 1.5, None, "estimator 'tree': class-1 probability 1.5 at {where}"),
    ("time", np.nan, "time", "the order column has no value at {where}"),
]


@pytest.mark.parametrize(
    "flows, column, value, order_column, message",
    [("column", *case) for case in REFUSED]
    + [("column", "session", None, None, "the flow id is missing at {where}")]
    + [("index", *REFUSED[1])],  # the same place in the message, whichever value
)
def test_a_refused_value_names_its_row_in_its_partition_and_its_label(
    ensemble, whole, flows, column, value, order_column, message
):
    given = whole.assign(time=np.arange(len(whole), dtype=np.float64))
    given[column] = given[column].astype(object) if value is None else given[column]
    given.loc[42, column] = value
    if flows == "column":  # shuffled by flow first
        frame = dd.from_pandas(given, npartitions=3)
        position, label = 42, "42"
    else:  # kept by session, so fused where it stands: the label is the session's
        by_session = given.sort_values("session", kind="stable")
        frame = dd.from_pandas(by_session.set_index("session"), npartitions=2)
        position, label = by_session.index.get_loc(42), repr(given.loc[42, "session"])
    partition, row = partition_and_row(frame, position)
    result = fuse_dask(ensemble, frame, NAMES, "session", order_column)
    where = rf"row {row} of partition {partition} \(index label {label}\)"
    with pytest.raises(ValueError, match=message.format(where=where)):
        result.compute()


def test_importing_without_dask_names_the_extra():
    code = "import sys; sys.modules['dask'] = None; import qelt_learn.dask"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode != 0
    assert "pip install 'dask[dataframe]>=2025.1.0' 'distributed>=2025.1.0'" in result.stderr
    assert "pip install '.[dask]'" in result.stderr
