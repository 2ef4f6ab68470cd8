"""The detection benchmark: no detector sees a sample or a label before its time, delays and false
reports are counted where they belong, and a quick run fills its tables."""

import io
from contextlib import redirect_stdout

import numpy as np
import pytest

from benchmarks import detection, detectors
from benchmarks.detectors import Found, Stream
from benchmarks.quality_streams import CONDITIONS, Streams

N = 400


def toy_stream(seed=0, delay=3):
    """Three estimators of a truth, the first flipped from the middle in every fault condition."""
    rng = np.random.default_rng(seed)
    truth = rng.random(N) < 0.5
    rows = np.clip(truth + rng.normal(0, 0.3, (3, N)), 0.01, 0.99).astype(np.float32)
    faulty = rows.copy()
    faulty[0, N // 2:] = 1 - faulty[0, N // 2:]
    validation = np.clip(truth[:200] + rng.normal(0, 0.3, (3, 200)), 0.01, 0.99).astype(np.float32)
    conditions = {c: rows if c == "healthy" else faulty for c in CONDITIONS}
    s = Streams("toy", ["m0", "m1", "m2"], validation, truth[:200], truth, delay, 0, conditions,
                dict.fromkeys(CONDITIONS, rows.mean(axis=0)))
    none = np.zeros((3, N), dtype=bool)
    return Stream(s, {**dict.fromkeys(CONDITIONS, none), "validation": np.zeros((3, 200), dtype=bool)})



SENSITIVE = {
    "Page-Hinkley": {"delta": 0.005, "threshold": 1.0},
    "ADWIN": {"clock": 1, "delta": 0.5},
    "KSWIN": {"window_size": 100, "alpha": 1e-3},
    "DDM, labels": {"drift_threshold": 2.0},
    "ADWIN, labels": {"delta": 0.5},
    detectors.EVIDENCE: {"warm_up": 50, "min_scale": 0.01, "allowance": 0.1, "threshold": 5.0},
    detectors.EITHER: {"warm_up": 50, "min_scale": 0.01, "allowance": 0.1, "threshold": 5.0},
}


@pytest.mark.parametrize("method", SENSITIVE)
def test_no_detector_reports_from_what_it_cannot_know_yet(method):
    stream = toy_stream()
    before = detectors.reports(method, SENSITIVE[method], stream)["flipped"].starts
    assert before[0, N // 2:].any()  # the flip is reported
    changed_at = 300
    s = stream.streams
    rows = s.rows["flipped"].copy()
    rows[:, changed_at:] = 1 - rows[:, changed_at:]
    y = s.y_test.copy()
    y[changed_at:] = ~y[changed_at:]
    other = Stream(Streams(s.name, s.names, s.validation, s.y_validation, y, s.delay, s.best,
                           {**s.rows, "flipped": rows}, s.stacking), stream.in_penalty)
    after = detectors.reports(method, SENSITIVE[method], other)["flipped"].starts
    # A label is known `delay` samples after its sample, a prediction with it.
    known = changed_at + (s.delay if method in detectors.LABELLED else 0)
    np.testing.assert_array_equal(before[:, :known], after[:, :known])


def test_delays_and_false_reports_are_counted_where_they_belong():
    stream = toy_stream()
    middle = stream.middle
    reports = {c: np.zeros((3, N), dtype=bool) for c in ("validation", *CONDITIONS)}
    reports["validation"] = np.zeros((3, 200), dtype=bool)
    reports["validation"][1, 5] = True
    reports["healthy"][2, [10, 300]] = True
    reports["stuck"][0, [middle - 1, middle + 7]] = True  # before the fault: not a detection
    reports["stuck"][1, [middle - 1, middle + 1]] = True  # on another estimator
    reports["drift"][0, middle] = True
    in_episode = reports["healthy"].copy()
    in_episode[2, 11:20] = True
    found = {c: Found(r, in_episode if c == "healthy" else None) for c, r in reports.items()}
    o = detection.outcome(found, stream)
    assert o.healthy == (2, 3 * N) and o.validation == (1, 600) and o.reported == (11, 3 * N)
    assert o.delays == (7, None, 0, None)
    assert o.others == (1, 4 * 2 * (N - middle)) and o.remaining == N - middle


def test_a_quick_run_chooses_within_each_budget_and_fills_every_table():
    with redirect_stdout(io.StringIO()) as out:
        chosen = detection.main(["--quick"])
    text = out.getvalue()
    chooser_first, chooser_second = (g[0] for g in detection.directions(detection.QUICK))
    assert set(chosen) == {(c, b) for c in (chooser_first, chooser_second) for b in detection.BUDGETS}
    for (chooser, budget), rows in chosen.items():
        assert [r.method for r in rows] == list(detection.METHODS)
        for row in rows:
            if row.method == detectors.PENALTIES:
                assert row.per_data is not None and row.setting == {}
            elif row.per_data is not None:
                assert row.chosen_on <= budget
                assert row.setting in detectors.QUICK_GRIDS[row.method]
    assert text.count("| the penalties |") == len(chosen)


def test_a_report_cuts_the_weight_of_its_estimator_alone_and_only_while_it_lasts():
    from benchmarks import report_trust
    from benchmarks.quality import checked_ensemble
    from benchmarks.quality_streams import cached_streams
    from qelt_learn._trust import fusion_weights
    from qelt_learn._voting import fitted_blueprint

    s = cached_streams("rain", None)
    ensemble = checked_ensemble("rain", s)
    blueprint = fitted_blueprint(ensemble)
    rows = s.rows["stuck"]
    plain = ensemble.fuse_proba(rows)[:, 1]
    lowered = np.zeros(rows.shape, dtype=bool)
    lowered[s.best, 250:300] = True
    # Fused in stretches, with no cut: the same bits as in one call.
    np.testing.assert_array_equal(report_trust.fused_with_cuts(blueprint, rows, lowered, 0.0), plain)
    cut = report_trust.fused_with_cuts(blueprint, rows, lowered, 0.75)
    np.testing.assert_array_equal(cut[:251], plain[:251])  # from the sample after the report on
    assert not np.array_equal(cut[251:301], plain[251:301])

    weights = fusion_weights(blueprint.trust)
    reported = np.arange(rows.shape[0]) == s.best
    lowered = fusion_weights(report_trust.cut_trust(blueprint.trust, reported, 0.75))
    np.testing.assert_allclose(lowered[-1], weights[-1], rtol=1e-5)  # the base rate's
    own, others = weights[:-1] / weights[:-1].sum(), lowered[:-1] / lowered[:-1].sum()
    np.testing.assert_allclose(others[s.best] / others[~reported].sum(),
                               0.25 * own[s.best] / own[~reported].sum(), rtol=1e-5)
    np.testing.assert_allclose(others[~reported] / others[~reported].sum(),
                               own[~reported] / own[~reported].sum(), rtol=1e-5)
