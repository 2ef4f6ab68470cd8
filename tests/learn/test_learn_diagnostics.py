"""What the ensemble did on each sample, as arrays and as a picture."""

import subprocess
import sys

import matplotlib
import matplotlib.pyplot as plt
import numpy as np
import pytest
from ensembles import bits
from learn_models import bare_engine, by_hand, by_hand_models, fitted_ensemble, flipped_rows, split_data

from qelt_learn import capture_engine_output, plot_diagnostics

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
    for key in ("dist_to_avg", "penalties", "uncertainty"):
        np.testing.assert_array_equal(bits(getattr(diagnostics, key)), bits(arrays[key]), key)
    prior = ensemble.base_rate_choice == "prior"
    assert diagnostics.weights.shape == (4, rows.shape[1])
    assert diagnostics.weight_names[3] == ("previous prediction" if prior else "base rate")
    np.testing.assert_array_equal(bits(diagnostics.weights[3]), bits(arrays["uncertainty"][3]))
    if prior:
        np.testing.assert_array_equal(bits(diagnostics.weights), bits(arrays["weights"]))
    assert diagnostics.penalties[1, 200:].any()  # the inverted tree is penalised
    assert not any(array.flags.writeable for array in vars(diagnostics).values() if isinstance(array, np.ndarray))


def random_stream(n_samples, seed):
    """Predictions that often disagree, with one estimator that goes wrong now and then."""
    rng = np.random.default_rng(seed)
    truth = rng.random(n_samples) < 0.4
    rows = np.clip(truth + rng.normal(0, 0.35, (3, n_samples)), 0, 1)
    broken = rng.random(n_samples) < 0.3
    rows[seed % 3, broken] = 1 - rows[seed % 3, broken]
    return rows


def assert_adds_up(diagnostics, rows, proba):
    n = rows.shape[0]
    weights = diagnostics.weights.astype(np.float64)
    total = (weights[:n] * rows.astype(np.float32)).sum(axis=0)
    total += weights[n] * diagnostics.base_rates
    np.testing.assert_allclose(total, proba[:, 1], rtol=0, atol=1e-6)
    if diagnostics.mode == "trust":
        samples = np.arange(rows.shape[1])
        chosen = rows.astype(np.float32)[diagnostics.base_rate_model, samples]
        np.testing.assert_array_equal(diagnostics.base_rates, chosen)
    else:
        assert np.all(diagnostics.base_rate_model == -1)


@pytest.fixture(scope="module", params=["trust", "prior"])
def quick_to_penalise(request):
    return fitted_ensemble(request.param, b=0.5, trust_restore_speed=0.2)


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("flows", [None, 1, 6])
def test_weights_times_predictions_plus_the_base_rate_give_the_output(quick_to_penalise, seed, flows):
    ensemble = quick_to_penalise
    rows = random_stream(400, seed)
    flow_ids = None if flows is None else np.random.default_rng(seed).integers(0, flows, 400)
    proba, whole = ensemble.fuse_proba(rows, flow_ids=flow_ids, return_diagnostics=True)
    assert whole.penalties.any(axis=1).sum() >= 2  # the trust moved between estimators
    assert_adds_up(whole, rows, proba)

    # Batches of a stream start where the batch before left, kept flows included, whether or
    # not that batch recorded anything.
    ensemble.reset()
    for index, batch in enumerate(np.array_split(np.arange(400), [1, 90, 91, 250, 300])):
        ids = None if flow_ids is None else flow_ids[batch]
        recorded = index % 2 == 0 or batch.size == 1
        got = ensemble.partial_fuse_proba(rows[:, batch], flow_ids=ids, return_diagnostics=recorded)
        part, diagnostics = got if recorded else (got, None)
        np.testing.assert_array_equal(part, proba[batch])
        if diagnostics is not None:
            assert_adds_up(diagnostics, rows[:, batch], part)
            np.testing.assert_array_equal(diagnostics.base_rates, whole.base_rates[batch])
            np.testing.assert_array_equal(diagnostics.base_rate_model, whole.base_rate_model[batch])


def test_a_streaming_call_reports_its_own_samples(ensemble, rows):
    _, whole = ensemble.fuse_proba(rows, return_diagnostics=True)
    ensemble.reset().partial_fuse_proba(rows[:, :150])
    _, part = ensemble.partial_fuse_proba(rows[:, 150:], return_diagnostics=True)
    ensemble.reset()
    for key in KEYS:
        np.testing.assert_array_equal(bits(getattr(part, key)), bits(getattr(whole, key)[:, 150:]))


def test_the_picture_has_one_legend_outside_the_data_and_the_threshold(ensemble, rows, monkeypatch):
    monkeypatch.setattr(matplotlib, "use", lambda *args, **kwargs: pytest.fail("use() called"))
    _, diagnostics = ensemble.fuse_proba(rows, return_diagnostics=True)
    figure, given = plt.subplots(3, 1)
    try:
        for ax in (None, given):
            drawn = plot_diagnostics(diagnostics, ax=ax)
            axes = (drawn.distance_axes, drawn.penalty_axes, drawn.weight_axes)
            if ax is not None:
                assert axes == tuple(given)
            for lines, rows_drawn, names in (
                (drawn.distance_lines, diagnostics.dist_to_avg, diagnostics.names),
                (drawn.penalty_lines, diagnostics.penalties, diagnostics.names),
                (drawn.weight_lines, diagnostics.weights, diagnostics.weight_names),
            ):
                assert [line.get_label() for line in lines] == list(names)
                for line, row in zip(lines, rows_drawn):
                    np.testing.assert_array_equal(line.get_ydata(), row)
                    np.testing.assert_array_equal(line.get_xdata(), np.arange(rows.shape[1]))
            assert set(drawn.threshold_line.get_ydata()) == {diagnostics.conflict_threshold}
            # Each run in penalty is shaded over its samples, on the penalty axes.
            spans = [[(span.get_x(), span.get_x() + span.get_width()) for span in row] for row in drawn.episode_spans]
            assert spans == diagnostics.penalty_episodes() and any(spans)
            assert all(span.axes is drawn.penalty_axes for row in drawn.episode_spans for span in row)
            legends = [a.get_legend() for a in axes if a.get_legend() is not None]
            legends += drawn.weight_axes.figure.legends
            assert legends == [drawn.legend]
            labels = [text.get_text() for text in drawn.legend.get_texts()]
            assert labels == [*diagnostics.weight_names, "conflict threshold"]
            axes[0].figure.canvas.draw()
            box = drawn.legend.get_window_extent()
            assert all(box.x0 >= a.get_window_extent().x1 for a in axes)  # beside, not on, the data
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
    assert "pip install '.[plot]'" in result.stderr



def test_repr_is_short_and_summary_tells_each_estimators_part(ensemble, rows):
    proba, diagnostics = ensemble.fuse_proba(rows, return_diagnostics=True)
    assert repr(diagnostics) == (
        f"FusionDiagnostics(mode={ensemble.base_rate_choice!r}, "
        f"estimators=['logistic', 'tree', 'bayes'], samples={rows.shape[1]})"
    )
    summary = diagnostics.summary()
    np.testing.assert_array_equal(summary.trust, ensemble.trust_[:, 0])
    np.testing.assert_array_equal(summary.samples_penalised, (diagnostics.penalties > 0).sum(axis=1))
    inside = diagnostics.penalties > 0
    starts = [sum(inside[i, s] and (s == 0 or not inside[i, s - 1]) for s in range(rows.shape[1])) for i in range(3)]
    np.testing.assert_array_equal(summary.penalty_episodes, starts)
    np.testing.assert_array_equal(summary.largest_penalty, diagnostics.penalties.max(axis=1))
    counts = np.array(list(ensemble.conflicts_.values()))
    np.testing.assert_array_equal(np.column_stack([summary.conflicts_class_1, summary.conflicts_class_0]), counts)
    assert summary.largest_penalty[1] > 0 and summary.conflicts_class_1[1] + summary.conflicts_class_0[1] > 0
    # Shares of weight, the base rate's given to where it came from, add up to the mean output
    # on predictions of 1, and to 1 in all.
    shares = summary.share_of_weight
    if ensemble.base_rate_choice == "trust":
        np.testing.assert_allclose(shares.sum(), 1, atol=1e-5)
    else:
        np.testing.assert_allclose(shares.sum() + diagnostics.weights[3].mean(), 1, atol=1e-5)
    text = str(summary)
    assert text.splitlines()[0].split() == ["estimator", *summary.columns()]
    assert [line.split()[0] for line in text.splitlines()[1:]] == list(diagnostics.names)
    frame = summary.to_frame()
    assert list(frame.index) == list(diagnostics.names)
    np.testing.assert_array_equal(frame["share_of_weight"], shares)


def test_the_latest_calls_conflicts_are_on_the_estimator_by_name(ensemble, rows):
    fresh = type(ensemble)(**ensemble.get_params(deep=False)).fit(*split_data()[:2])
    with pytest.raises(AttributeError, match="first fusing call"):
        fresh.conflicts_
    _, engine_models = by_hand_models(ensemble, rows)
    ensemble.fuse_proba(rows)
    expected = {m.name: (m.pcumulative_conflict, m.ncumulative_conflict) for m in engine_models}
    got = ensemble.conflicts_
    assert list(got) == ["logistic", "tree", "bayes"]
    assert [tuple(c) for c in got.values()] == list(expected.values())
    assert got["tree"].class_1 + got["tree"].class_0 > 0
    # A later call, streaming or not, replaces them.
    ensemble.reset().partial_fuse_proba(rows[:, :5])
    assert sum(sum(c) for c in ensemble.conflicts_.values()) < sum(sum(c) for c in got.values())
    ensemble.reset()


def test_the_engines_trace_is_caught_into_a_string(capfd):
    engine, _ = bare_engine([np.array([0.9, 0.1], dtype=np.float32)] * 3, [(0.8, 0.1, 0.1)] * 3, "trust")
    engine.enable_debugging = True
    print("before", flush=True)
    with capture_engine_output() as output:
        engine.predict_proba(np.empty(2, dtype=np.float32))
    print("after", flush=True)
    assert output.text.count("Iteration") == 2 and "Class 1 Probability" in output.text
    assert capfd.readouterr().out == "before\nafter\n"
