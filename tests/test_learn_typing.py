"""mypy --strict on qelt_learn itself and on code that uses it."""

import subprocess
import sys

from typecheck import ROOT, assert_rejected_line_by_line, assert_type_checks_and_runs

USE = """
from typing import Any, assert_type

import numpy as np
import numpy.typing as npt
from sklearn.linear_model import LogisticRegression

from qelt_learn import DiagnosticsPlot, FusionDiagnostics, QELTVotingClassifier, plot_diagnostics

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
assert_type(ensemble.reset(), QELTVotingClassifier)
proba, diagnostics = ensemble.partial_predict_proba(X, return_diagnostics=True)
assert_type(diagnostics, FusionDiagnostics)
assert_type(diagnostics.weights, npt.NDArray[np.float32])
assert_type(plot_diagnostics(diagnostics), DiagnosticsPlot)
recorded: bool = len(X) > 10
assert_type(
    ensemble.fuse_proba(rows, return_diagnostics=recorded),
    npt.NDArray[np.float64] | tuple[npt.NDArray[np.float64], FusionDiagnostics],
)
"""

MISUSED = """
import numpy as np
from sklearn.linear_model import LogisticRegression

from qelt_learn import QELTVotingClassifier

QELTVotingClassifier([("lr", LogisticRegression())], base_rate_choice="both")  # arg-type
QELTVotingClassifier([("lr", LogisticRegression())], True)  # call-arg
ensemble = QELTVotingClassifier([("lr", LogisticRegression())])
ensemble.predict_proba(np.zeros((2, 3)), flows=[1, 2])  # call-overload
ensemble.fuse_proba(np.zeros((1, 2)), flow_ids=object())  # call-overload
"""


def test_the_package_passes_mypy_strict():
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", str(ROOT / "src" / "qelt_learn")],
        cwd=ROOT,
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_faithful_use_type_checks_and_runs(tmp_path):
    assert_type_checks_and_runs(tmp_path, USE)


def test_misuse_is_rejected_line_by_line(tmp_path):
    assert_rejected_line_by_line(tmp_path, MISUSED)
