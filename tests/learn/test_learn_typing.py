"""mypy --strict on qelt_learn itself and on code that uses it."""

import subprocess
import sys

import pytest

from conftest import no_native_code
from typecheck import ROOT, assert_rejected_line_by_line, assert_type_checks_and_runs

pytestmark = pytest.mark.other_processes

USE = """
from typing import Any, assert_type

import dask.dataframe as dd
import numpy as np
import numpy.typing as npt
from sklearn.linear_model import LogisticRegression

import qelt_cpp
from qelt_learn import (
    DiagnosticsPlot,
    DiagnosticsSummary,
    FusionDiagnostics,
    QELTVotingClassifier,
    capture_engine_output,
    plot_diagnostics,
)
from qelt_learn.dask import DaskFusion, fuse_dask

X = np.random.default_rng(0).normal(size=(80, 3))
y = (X[:, 0] > 0).astype(np.int64)
ensemble = QELTVotingClassifier([("lr", LogisticRegression())], base_rate_choice="prior")
assert_type(ensemble.fit(X, y), QELTVotingClassifier)
flows = np.zeros(80, dtype=np.int64)
assert_type(ensemble.predict_proba(X, flow_ids=flows), npt.NDArray[np.float64])
assert_type(ensemble.predict(X), npt.NDArray[Any])
rows = ensemble.estimator_proba(X)
assert_type(rows, npt.NDArray[np.float32])
assert_type(ensemble.fuse_proba([rows[0].astype(np.float64)]), npt.NDArray[np.float64])
assert_type(ensemble.partial_fuse_proba(rows, flow_ids=[1] * 80), npt.NDArray[np.float64])
assert_type(ensemble.partial_fuse_one(rows[:, 0], flow_id="sess-1"), float)
assert_type(ensemble.partial_fuse_proba({"lr": 0.5}, flow_ids=7), npt.NDArray[np.float64])
assert_type(ensemble.partial_fuse_proba(rows, keys=np.arange(80)), npt.NDArray[np.float64])
assert_type(ensemble.partial_fuse_one(rows[:, 0], key=("sess-1", 81)), float)
assert_type(ensemble.learn_label(("sess-1", 81), 1), QELTVotingClassifier)
assert_type(ensemble.learn_keyed_labels(np.arange(40), y[:40]), QELTVotingClassifier)
assert_type(ensemble.label_rate_, float)
assert_type(ensemble.label_buffer_count_, int)
assert_type(ensemble.flow_state_count_, int)
assert_type(ensemble.reset(), QELTVotingClassifier)
proba, diagnostics = ensemble.partial_predict_proba(X, return_diagnostics=True)
assert_type(diagnostics, FusionDiagnostics)
assert_type(diagnostics.weights, npt.NDArray[np.float32])
assert_type(plot_diagnostics(diagnostics), DiagnosticsPlot)
assert_type(diagnostics.summary(), DiagnosticsSummary)
assert_type(diagnostics.base_rates, npt.NDArray[np.float32])
with capture_engine_output() as output:
    ensemble.fuse_proba(rows)
assert_type(output.text, str)
recorded: bool = len(X) > 10
assert_type(
    ensemble.fuse_proba(rows, return_diagnostics=recorded),
    npt.NDArray[np.float64] | tuple[npt.NDArray[np.float64], FusionDiagnostics],
)


def fused_on_dask(frame: dd.DataFrame, classifier: qelt_cpp.QELT_cpp) -> dd.Series:
    result = fuse_dask(ensemble, frame, ["lr_p"], "flow", order_column="time", npartitions=4)
    assert_type(result, DaskFusion)
    assert_type(fuse_dask(classifier, frame, {"lr": "lr_p"}, "flow").conflicts, dd.DataFrame)
    assert_type(result.persist(), DaskFusion)
    assert_type(result.beside_input("fused"), dd.DataFrame)
    return result.proba
"""

MISUSED = """
import numpy as np
from sklearn.linear_model import LogisticRegression

from qelt_learn import QELTVotingClassifier
from qelt_learn.dask import fuse_dask

QELTVotingClassifier([("lr", LogisticRegression())], base_rate_choice="both")  # arg-type
QELTVotingClassifier([("lr", LogisticRegression())], True)  # call-arg
ensemble = QELTVotingClassifier([("lr", LogisticRegression())])
ensemble.predict_proba(np.zeros((2, 3)), flows=[1, 2])  # call-overload
ensemble.fuse_proba(np.zeros((1, 2)), flow_ids=object())  # call-overload
fuse_dask(ensemble, np.zeros((2, 2)), ["lr_p"], "flow")  # arg-type
"""


@no_native_code  # mypy only
def test_the_package_passes_mypy_strict():
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", str(ROOT / "src" / "qelt_learn")],
        cwd=ROOT,
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stdout + result.stderr


@no_native_code  # mypy only
def test_faithful_use_type_checks_and_runs(tmp_path):
    assert_type_checks_and_runs(tmp_path, USE)


@no_native_code  # mypy only
def test_misuse_is_rejected_line_by_line(tmp_path):
    assert_rejected_line_by_line(tmp_path, MISUSED)
