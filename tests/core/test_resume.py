"""A stream checkpointed between batches, resumed in a fresh process, ends as the uninterrupted run."""

import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

from checkpoints import full_state, in_penalty, run_batch, stream_batches, stream_ensemble
from ensembles import bits

IMPORT_PATH = os.pathsep.join(sys.path)  # where the child finds the tests' helpers, as here

RESUME = """
import os, pickle, sys
sys.path[:0] = sys.argv[3].split(os.pathsep)
from checkpoints import run_batch

with open(sys.argv[1], "rb") as checkpoint:
    classifier, models, batches = pickle.load(checkpoint)
outputs = [run_batch(classifier, models, batch) for batch in batches]
with open(sys.argv[2], "wb") as result:
    pickle.dump((outputs, classifier, models), result)
"""

CUTS = [30, 60, 110, 160]  # batch 1 ends with a model in penalty


@pytest.mark.parametrize("traced", [False, True], ids=["untraced", "traced"])
@pytest.mark.parametrize("mode", [0, 1], ids=["prior", "trust"])
def test_resumed_stream_matches_the_uninterrupted_one(mode, traced, tmp_path, capfd):
    batches = stream_batches(5, 200, CUTS)
    # The flow states start afresh in every call, so the uninterrupted run is cut alike.
    classifier, models = stream_ensemble(mode, traced)
    expected = [run_batch(classifier, models, batch) for batch in batches]

    before, before_models = stream_ensemble(mode, traced)
    done = [run_batch(before, before_models, batch) for batch in batches[:2]]
    assert any(in_penalty(m) for m in before_models)
    checkpoint, result = tmp_path / "checkpoint.pkl", tmp_path / "result.pkl"
    checkpoint.write_bytes(pickle.dumps((before, before_models, batches[2:]), protocol=pickle.HIGHEST_PROTOCOL))
    ran = subprocess.run(
        [sys.executable, "-c", RESUME, str(checkpoint), str(result), IMPORT_PATH], capture_output=True
    )
    assert ran.returncode == 0, ran.stderr.decode()
    resumed, after, after_models = pickle.loads(result.read_bytes())

    assert np.array_equal(bits(np.concatenate(done + resumed)), bits(np.concatenate(expected)))
    assert full_state((after, after_models)) == full_state((classifier, models))
    assert bool(after.slm_weights) == traced
    capfd.readouterr()
