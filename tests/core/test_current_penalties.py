"""Each model's current penalty, read after a call without recording: the bits that the recorded
diagnostics give for the call's last sample, with every kernel, with and without flows."""

import numpy as np
import pytest

from ensembles import bits, make_classifier, make_model
from test_kernels import FLOWS, KERNELS, random_setup


def classifiers(setup, kernel):
    """A classifier on `kernel` that records nothing and one that records, on the same setup."""
    predictions, trusts, bonuses, _, flow_ids, settings = setup
    pair = []
    for record in (False, True):
        models = [make_model(f"m{i}", p[:1], t, b) for i, (p, t, b) in enumerate(zip(predictions, trusts, bonuses))]
        classifier = make_classifier(models, _kernel=kernel, record_diagnostics=record, **settings)
        classifier.multi_flow = flow_ids is not None
        pair.append((classifier, models))
    return pair


@pytest.mark.parametrize("kernel", KERNELS)
@pytest.mark.parametrize("flows", FLOWS, ids=["one flow", "few flows", "many flows"])
@pytest.mark.parametrize("batch", [1, 7])
def test_current_penalties_are_the_recorded_ones(kernel, flows, batch):
    rng = np.random.default_rng([FLOWS.index(flows), batch])
    setup = random_setup(rng, 5, 0, flows=flows, n_samples=420)
    predictions, flow_ids = setup[0], setup[4]
    (plain, plain_models), (recording, recorded_models) = classifiers(setup, kernel)
    read = np.full(len(plain_models), -7.0, dtype=np.float32)
    in_penalty = 0
    for first in range(0, predictions.shape[1], batch):
        columns = slice(first, first + batch)
        for models in (plain_models, recorded_models):
            for model, row in zip(models, predictions[:, columns]):
                model.prediction_cache = np.ascontiguousarray(row)
        if flow_ids is not None:
            plain.id_list = recording.id_list = np.ascontiguousarray(flow_ids[columns])
        out = np.empty(predictions[:, columns].shape[1], dtype=np.float32)
        plain.predict_proba(out)
        recording.predict_proba(out.copy())
        plain._current_penalties(read)
        expected = recording.diagnostics["penalties"][:, -1]
        assert bits(read).tolist() == bits(expected).tolist(), first
        in_penalty += int(np.count_nonzero(read))
    assert in_penalty > 0  # the setup's bonuses and conflicts leave penalties to read


@pytest.mark.parametrize(
    ("out", "error", "message"),
    [
        (np.empty(2, dtype=np.float32), ValueError, "holds 2 penalties, for 3 registered models"),
        (np.empty(3, dtype=np.float64), TypeError, "out must be a writable"),
        (np.empty((3, 1), dtype=np.float32), TypeError, "out must be a writable"),
        ([0.0, 0.0, 0.0], TypeError, "out must be a writable"),
        (np.zeros(3, dtype=np.float32)[::-1], TypeError, "out must be a writable"),
        (np.broadcast_to(np.float32(0), (3,)), TypeError, "out must be a writable"),
    ],
)
def test_current_penalties_refuse_another_output(out, error, message):
    classifier = make_classifier([make_model(name) for name in "abc"])
    with pytest.raises(error, match=message):
        classifier._current_penalties(out)


def test_current_penalties_before_any_call_are_zero():
    classifier = make_classifier([make_model(name) for name in "ab"])
    read = np.full(2, -7.0, dtype=np.float32)
    classifier._current_penalties(read)
    assert bits(read).tolist() == [0, 0]
