"""What the ensemble did on each sample, as arrays and as a picture."""

import subprocess
import sys

import matplotlib
import matplotlib.pyplot as plt
import numpy as np
import pytest
from ensembles import bits
from learn_models import by_hand, fitted_ensemble, flipped_rows, split_data

from qelt_learn import plot_diagnostics

KEYS = ("dist_to_avg", "penalties", "uncertainty", "weights")


@pytest.fixture(scope="module", params=["trust", "prior"])
def ensemble(request):
    return fitted_ensemble(request.param, bonuses={"bayes": (0.05, 0.1)})


@pytest.fixture(scope="module")
def rows(ensemble):
    return flipped_rows(ensemble, split_data()[2], 200)


@pytest.mark.parametrize("with_flows", [False, True])
def test_diagnostics_are_what_the_engine_records_and_nothing_is_printed(
    ensemble, rows, with_flows, c_stdout
):
    flow_ids = np.arange(rows.shape[1]) % 5 if with_flows else None
    expected, arrays = by_hand(ensemble, rows, flow_ids, record=True)
    c_stdout()

    proba, diagnostics = ensemble.fuse_proba(rows, flow_ids=flow_ids, return_diagnostics=True)

    assert c_stdout() == ""
    np.testing.assert_array_equal(bits(proba[:, 1]), bits(expected))
    np.testing.assert_array_equal(proba, ensemble.fuse_proba(rows, flow_ids=flow_ids))
    assert diagnostics.names == ("logistic", "tree", "bayes")
    assert diagnostics.mode == ensemble.base_rate_choice
    for key in KEYS:
        np.testing.assert_array_equal(bits(getattr(diagnostics, key)), bits(arrays[key]), key)
    prior = ensemble.base_rate_choice == "prior"
    assert diagnostics.weights.shape == (3 + prior, rows.shape[1])
    assert diagnostics.weight_names[3:] == (("previous prediction",) if prior else ())
    assert diagnostics.penalties[1, 200:].any()  # the inverted tree is penalised


def test_a_streaming_call_reports_its_own_samples(ensemble, rows):
    _, whole = ensemble.fuse_proba(rows, return_diagnostics=True)
    ensemble.reset().partial_fuse_proba(rows[:, :150])
    _, part = ensemble.partial_fuse_proba(rows[:, 150:], return_diagnostics=True)
    ensemble.reset()
    for key in KEYS:
        np.testing.assert_array_equal(bits(getattr(part, key)), bits(getattr(whole, key)[:, 150:]))


def test_the_picture_shows_each_penalty_and_weight(ensemble, rows, monkeypatch):
    monkeypatch.setattr(matplotlib, "use", lambda *args, **kwargs: pytest.fail("use() called"))
    _, diagnostics = ensemble.fuse_proba(rows, return_diagnostics=True)
    figure, given = plt.subplots(2, 1)
    try:
        for ax in (None, given):
            drawn = plot_diagnostics(diagnostics, ax=ax)
            if ax is not None:
                assert (drawn.penalty_axes, drawn.weight_axes) == tuple(given)
            for lines, rows_drawn, names in (
                (drawn.penalty_lines, diagnostics.penalties, diagnostics.names),
                (drawn.weight_lines, diagnostics.weights, diagnostics.weight_names),
            ):
                assert [line.get_label() for line in lines] == list(names)
                for line, row in zip(lines, rows_drawn):
                    np.testing.assert_array_equal(line.get_ydata(), row)
                    np.testing.assert_array_equal(line.get_xdata(), np.arange(rows.shape[1]))
    finally:
        plt.close("all")


def test_the_picture_without_matplotlib_names_the_extra():
    code = (
        "import sys; sys.modules['matplotlib'] = None\n"
        "import numpy as np, qelt_learn\n"
        "empty = np.zeros((1, 0), dtype=np.float32)\n"
        "d = qelt_learn.FusionDiagnostics(('m',), 'trust', empty, empty, empty, empty)\n"
        "qelt_learn.plot_diagnostics(d)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode != 0
    assert "ImportError: plot_diagnostics needs matplotlib" in result.stderr
    assert "pip install 'qelt_cpp[plot]'" in result.stderr

