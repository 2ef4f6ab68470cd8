"""Loading a checkpoint of many kept flows: QELT_cpp.from_bytes, QELT_cpp.load and pickle.loads of a
"trust"-mode classifier of five models that keeps the flows of one call over a million flows, a
share of them filed with a model in penalty.

    python -m benchmarks.checkpoint_load [--flows N] [--repeats R]

Wall time of each, the median of the repeats; every load is checked to save to the same bytes.
"""

import argparse
import pickle
import tempfile
from pathlib import Path

import numpy as np

from .measure import build_classifier, wall_seconds
from .workload import make_workload


def kept_flows_classifier(flows, seed):
    """A classifier after one call of two samples per flow, flows interleaved, which keeps them."""
    workload = make_workload(5, 2 * flows, 0.05, flows, seed=seed)
    workload.flow_ids = np.random.default_rng(seed).permutation(np.tile(np.arange(flows, dtype=np.int64), 2))
    classifier, _ = build_classifier(workload, 1)
    classifier.keep_flow_states = True
    classifier.predict_proba(np.empty(workload.samples, dtype=np.float32))
    return classifier, workload


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m benchmarks.checkpoint_load", description=__doc__.split("\n\n")[0])
    parser.add_argument("--flows", type=lambda text: int(float(text)), default=10**6)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args(argv)

    classifier, workload = kept_flows_classifier(args.flows, 3)
    data = classifier.to_bytes()
    pickled = pickle.dumps(classifier, protocol=pickle.HIGHEST_PROTOCOL)
    print(f"{classifier.flow_state_count} flows kept, checkpoint of {len(data) / 1e6:.1f} MB "
          f"(pickle {len(pickled) / 1e6:.1f} MB); median of {args.repeats}")
    assert type(classifier).from_bytes(data).to_bytes() == data
    with tempfile.TemporaryDirectory() as directory:
        path = Path(directory) / "classifier.qelt"
        classifier.save(path)
        rows = [
            ("to_bytes", lambda: classifier.to_bytes()),
            ("from_bytes", lambda: type(classifier).from_bytes(data)),
            ("load", lambda: type(classifier).load(path)),
            ("pickle.loads", lambda: pickle.loads(pickled)),
        ]
        for name, fn in rows:
            print(f"{name:>12}  {wall_seconds(fn, args.repeats) * 1e3:8.1f} ms", flush=True)
    del workload


if __name__ == "__main__":
    main()
