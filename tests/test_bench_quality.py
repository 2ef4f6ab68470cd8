"""The quality comparison: no method sees a label before it would be known, and a quick run
fills its table."""

import io
import math
from contextlib import redirect_stdout

import numpy as np
import pytest
from learn_models import TableClassifier, index_features

from benchmarks import anchors, quality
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
                 lambda x: quality.fused_with_labels(ensemble, x, x.rows["healthy"])):
        before, after = fuse(s), fuse(t)
        known = 60 + delay  # the first sample that may know label 60
        np.testing.assert_array_equal(before[:known], after[:known])
        assert not np.array_equal(before[known:], after[known:])


def test_a_quick_run_compares_every_method_in_every_condition():
    with redirect_stdout(io.StringIO()) as out:
        cells = quality.main(["--quick"])
    assert [(c.data, c.condition) for c in cells] == [(d, c) for d in quality.QUICK for c in CONDITIONS]
    for cell in cells:
        assert set(cell.scores) == {quality.TRUST, quality.PRIOR, quality.LABELS, *quality.ANCHORS}
        for whole, after in cell.scores.values():
            assert all(math.isfinite(v) for v in whole + after)
            assert -1 <= whole[0] <= 1 and 0 <= whole[1] <= 1
    table = out.getvalue()
    wins, ties, losses = (int(v) for v in table.split("| QELT trust | soft voting | ")[1].split(" |")[0].split(" / "))
    assert wins + ties + losses == len(cells)
