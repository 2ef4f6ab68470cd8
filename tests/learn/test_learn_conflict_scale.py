"""A relative conflict threshold: one that means the same whatever the number of estimators."""

import numpy as np
import pytest
from learn_models import TableClassifier, index_features

from qelt_learn import QELTVotingClassifier


def first_penalised(n, mode, stray, **params):
    """The least stray at which one estimator among n, straying alone from the others (which
    agree at 0.2), is penalised."""
    rows = np.stack([np.full(len(stray), 0.2)] * (n - 1) + [0.2 + stray])
    estimators = [(f"m{i}", TableClassifier(row).fit(None, None)) for i, row in enumerate(rows)]
    ensemble = QELTVotingClassifier(
        estimators, prefit=True, base_rate_choice=mode, trust_restore_speed=100.0, **params
    ).fit(index_features(len(stray)), np.arange(len(stray)) % 2)
    penalties = ensemble.fuse_proba(rows, return_diagnostics=True)[1].penalties[n - 1]
    penalised = stray[penalties > 0]
    return penalised.min() if penalised.size else None


@pytest.mark.parametrize("mode", ["trust", "prior"])
@pytest.mark.parametrize("n", [3, 5, 20])
def test_one_estimator_alone_is_penalised_once_it_strays_by_more_than_the_threshold(n, mode):
    # Strays of 0.1 to 0.75 on every fourth sample, none between: "prior" mode's reference, the
    # previous fused probability, comes back to where the agreeing estimators stand.
    stray = np.zeros(4 * 651)
    stray[::4] = np.linspace(0.1, 0.75, 651)
    assert first_penalised(n, mode, stray, relative_conflict_threshold=0.5) == pytest.approx(0.5, abs=0.002)
    # The engine's own threshold asks for a stray that changes with n.
    reach = (n - 1) * (n - 2) / n**2 if mode == "trust" else (n - 1) / n
    least = first_penalised(n, mode, stray, conflict_threshold=0.15)
    assert least == pytest.approx(0.15 / reach, abs=0.002) if 0.15 / reach < 0.75 else least is None


@pytest.mark.parametrize(
    ("n", "mode", "given", "expected"),
    [
        (3, "trust", {"relative_conflict_threshold": 0.6}, np.float32(0.6).item() * 2 / 9),
        (20, "trust", {"relative_conflict_threshold": 0.6}, np.float32(0.6).item() * 342 / 400),
        (5, "prior", {"relative_conflict_threshold": 0.6}, np.float32(0.6).item() * 4 / 5),
        (5, "trust", {}, np.float32(0.73).item() * 12 / 25),  # the defaults
        (5, "prior", {}, 0.4375 * 4 / 5),
        (20, "trust", {"conflict_threshold": 0.2, "relative_conflict_threshold": 0.6}, 0.2),  # the engine's own
    ],
)
def test_the_engine_threshold_is_a_share_of_what_one_estimator_alone_can_reach(n, mode, given, expected):
    estimators = [(f"m{i}", TableClassifier(np.full(4, 0.5)).fit(None, None)) for i in range(n)]
    ensemble = QELTVotingClassifier(estimators, prefit=True, base_rate_choice=mode, **given)
    ensemble.fit(index_features(4), [0, 1, 0, 1])
    diagnostics = ensemble.fuse_proba(np.full((n, 2), 0.5), return_diagnostics=True)[1]
    assert diagnostics.conflict_threshold == np.float32(expected)
    ensemble.partial_fuse_proba(np.full((n, 2), 0.5))
    assert ensemble.stream_._engine.classifier.conflict_threshold == diagnostics.conflict_threshold


def test_no_estimator_stands_out_among_two_in_trust_mode():
    estimators = [(f"m{i}", TableClassifier(np.full(4, 0.5)).fit(None, None)) for i in range(2)]
    ensemble = QELTVotingClassifier(estimators, prefit=True, relative_conflict_threshold=0.0)
    with pytest.warns(UserWarning, match="three or more"):
        ensemble.fit(index_features(4), [0, 1, 0, 1])
    rows = np.array([[0.1, 0.9, 0.3, 0.7], [0.9, 0.1, 0.31, 0.2]], dtype=np.float32)
    # Two estimators stand equally far from their mean but for rounding, which must not count.
    assert ensemble.fuse_proba(rows, return_diagnostics=True)[1].penalties.max() == 0
