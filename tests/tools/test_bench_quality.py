"""The quality comparison: no method sees a label before it would be known, and a quick run
fills its table."""

import io
import math
from contextlib import redirect_stdout

import numpy as np
import pytest
from learn_models import TableClassifier, index_features

from benchmarks import anchors, bootstrap, quality
from benchmarks.quality_streams import CONDITIONS, Streams
from qelt_learn import QELTVotingClassifier

N = 120


def streams(truth, labels, delay):
    """Predictions of `truth`, scored against `labels`."""
    rng = np.random.default_rng(5)
    rows = np.clip(truth + rng.normal(0, 0.4, (3, N)), 0.01, 0.99).astype(np.float32)
    validation = np.clip(truth[:40] + rng.normal(0, 0.4, (3, 40)), 0.01, 0.99).astype(np.float32)
    return Streams("toy", ["m0", "m1", "m2"], validation, truth[:40], labels, delay, 0,
                   dict.fromkeys(CONDITIONS, rows), dict.fromkeys(CONDITIONS, rows.mean(axis=0)))


@pytest.mark.parametrize("delay", [1, 7])
def test_label_learners_see_each_label_only_after_its_delay(delay):
    truth = np.random.default_rng(1).random(N) < 0.5
    changed = truth.copy()
    changed[60] = ~changed[60]
    s, t = streams(truth, truth, delay), streams(truth, changed, delay)
    estimators = [(n, TableClassifier(r).fit(None, None)) for n, r in zip(("m0", "m1", "m2"), s.validation)]
    ensemble = QELTVotingClassifier(estimators, prefit=True, label_half_life=10.0)
    ensemble.fit(index_features(40), truth[:40])

    for fuse in (lambda x: anchors.online_hedge(x, x.rows["healthy"], 1.0),
                 lambda x: quality.fused_with_labels(ensemble, x, x.rows["healthy"]),
                 lambda x: quality.fused_by_event(ensemble, x, x.rows["healthy"])):
        before, after = fuse(s), fuse(t)
        known = 60 + delay  # the first sample that may know label 60
        np.testing.assert_array_equal(before[:known], after[:known])
        assert not np.array_equal(before[known:], after[known:])


def test_labels_by_event_learn_what_batches_of_one_learn():
    truth = np.random.default_rng(2).random(N) < 0.5
    s = streams(truth, truth, 1)
    estimators = [(n, TableClassifier(r).fit(None, None)) for n, r in zip(("m0", "m1", "m2"), s.validation)]
    ensemble = QELTVotingClassifier(estimators, prefit=True).fit(index_features(40), truth[:40])
    rows = s.rows["healthy"]
    np.testing.assert_array_equal(quality.fused_by_event(ensemble, s, rows), quality.fused_with_labels(ensemble, s, rows))


def test_a_quick_run_compares_every_method_in_every_condition():
    with redirect_stdout(io.StringIO()) as out:
        cells = quality.main(["--quick"])
    assert [(c.data, c.condition) for c in cells] == [(d, c) for d in quality.QUICK for c in CONDITIONS]
    for cell in cells:
        assert set(cell.scores) == {quality.TRUST, quality.PRIOR, quality.LABELS, quality.BY_EVENT, *quality.ANCHORS}
        for whole, after in cell.scores.values():
            assert all(math.isfinite(v) for v in whole + after)
            assert -1 <= whole[0] <= 1 and 0 <= whole[1] <= 1
        assert set(cell.significance) == set(quality.PAIRS)
        assert all(v in (-1, 0, 1) for pair in cell.significance.values() for v in pair)
    table = out.getvalue()
    counted, significant = table.split("| QELT trust | soft voting | ")[1].split(" |")[:2]
    wins, ties, losses = (int(v) for v in counted.split(" / "))
    assert wins + ties + losses == len(cells)
    assert sum(int(v) for v in significant.split(" / ")) == len(cells)
    # What labels cost, in µs, and the buffer's memory.
    for what in ("a call that learns one label", "beyond the call's overhead", "memory of 10,000 events"):
        line = next(line for line in table.splitlines() if what in line)
        assert float(line.split("|")[2].split()[0].replace(",", "")) > 0


def test_the_bootstrap_tells_a_real_margin_from_none():
    rng = np.random.default_rng(4)
    y = rng.random(1500) < 0.5
    sharp = np.clip(y + rng.normal(0, 0.3, 1500), 0.01, 0.99)
    blunt = np.clip(y + rng.normal(0, 0.6, 1500), 0.01, 0.99)
    paired = bootstrap.Paired(y)
    assert [bootstrap.verdict(i) for i in paired.intervals(sharp, sharp)] == [0, 0]
    assert [bootstrap.verdict(i) for i in paired.intervals(sharp, blunt)] == [1, 1]
    assert [bootstrap.verdict(i) for i in paired.intervals(blunt, sharp)] == [-1, -1]
    # Correlated differences ask for longer blocks than independent ones.
    noise = rng.normal(size=3000)
    slow = np.zeros(3000)
    for t in range(1, 3000):
        slow[t] = 0.9 * slow[t - 1] + noise[t]
    assert bootstrap.block_length(noise) <= 3 < 20 < bootstrap.block_length(slow)
