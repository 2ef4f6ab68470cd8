"""Streams batches of events over ever-new flow ids through QELTVotingClassifier and prints,
as JSON, the resident memory and the count of kept flows after each batch.

    python flow_memory.py EVENTS BATCH LIMIT

Run in a process of its own, so that its resident memory is the stream's alone.
"""

import json
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))  # the tests' helpers
from learn_models import fitted_ensemble  # noqa: E402


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


def main(events, batch, limit):
    ensemble = fitted_ensemble("trust", flow_idle_limit=limit)
    rng = np.random.default_rng(0)
    # The estimators mostly agree, and one strays now and then: some flows have an estimator in
    # penalty, whose state costs more.
    predictions = np.repeat(rng.random((1, batch), dtype=np.float32), 3, axis=0)
    strays = rng.random(batch) < 0.05
    predictions[1, strays] = 1 - predictions[1, strays]
    resident, kept = [], []
    for start in range(0, events, batch):
        ensemble.partial_fuse_proba(predictions, flow_ids=np.arange(start, start + batch))
        resident.append(resident_bytes())
        kept.append(ensemble.flow_state_count_)
    json.dump({"resident": resident, "kept": kept}, sys.stdout)


if __name__ == "__main__":
    main(*map(int, sys.argv[1:]))
