"""Writes the pickle of a QELTVotingClassifier half-way through a stream that this release makes,
and the bytes of that stream (`stream_to_bytes`), for the tests that load them in later releases.

    .venv/bin/python tests/learn/pickles/make_learn_pickle.py

`build()` makes the ensemble and the rest of its stream again; tests/learn/test_learn_checkpoint.py
checks that each committed file carries on as the ensemble built now does. A release whose
pickle holds other objects adds a new file beside the old ones, which must keep loading; so does
a release whose stream bytes have a new format version, the files named by it.
"""

import pickle
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1]))  # the tests' helpers

import qelt_cpp  # noqa: E402
from learn_models import TableClassifier, index_features  # noqa: E402

from qelt_learn import QELTVotingClassifier  # noqa: E402

# Each release's file, and the parameters its ensemble was made with that differ from today's
# defaults: the first release derived trust from the MCC, had other defaults and learned no
# labels; the first two blended label scores linearly, fading them by a half-life of 1000.
SECOND_DEFAULTS = {"label_weights": "linear", "label_half_life": 1000.0}
FIRST_DEFAULTS = {"conflict_threshold": 0.15, "max_penalty": 0.5, "b": 1.0, "trust_restore_speed": 0.5}
MADE_WITH = {
    "qelt_learn-1.pkl": {"trust_score": "mcc", **FIRST_DEFAULTS, **SECOND_DEFAULTS},
    "qelt_learn-2.pkl": SECOND_DEFAULTS,
    "qelt_learn-3.pkl": {"keyed": True},
    "qelt_learn-4.pkl": {"keyed": True},  # the stream an object of its own, its state in the pickle
}
FILE = HERE / "qelt_learn-4.pkl"
# The stream bytes of each format, made as the third release's pickle was, at the same point.
STREAM_MADE_WITH = {
    "qelt_learn-stream-2.bin": {"keyed": True},
    "qelt_learn-stream-3.bin": {"keyed": True},
    "qelt_learn-stream-4.bin": {"keyed": True, "fault_log": True},  # a fault log, without bonuses
}
# The events of the third release's stream that still wait for their labels.
WAITING = [("event", i) for i in (*range(60), *range(70, 100))]


def build(keyed=False, fault_log=False, **params):
    """A prefit "trust"-mode ensemble with bonuses that has streamed 100 samples of three flows,
    one of its estimators turning against the others half-way, and learned the labels of the
    first 60 on the way (unless it derives trust from the MCC, as the first release did), with
    `keyed` each sample under a key and the labels of samples 60 to 70 by them; with
    `fault_log`, no bonuses and a fault log of at most 2 episodes that ended. The rest of the
    stream."""
    rng = np.random.default_rng(7)
    tables = rng.uniform(0, 1, size=(3, 200))
    tables[1, 50:] = 1 - tables[1, 50:]
    estimators = [(name, TableClassifier(table).fit(None, None)) for name, table in zip(("m0", "m1", "m2"), tables)]
    # A threshold that one of three estimators can exceed alone: it conflicts.
    params = {"conflict_threshold": 0.15, **params}
    bonuses = None if fault_log else {"m1": (0.05, 0.1)}
    ensemble = QELTVotingClassifier(estimators, prefit=True, bonuses=bonuses, **params)
    labels = (tables[0] >= 0.5).astype(np.int64)
    labels[::7] ^= 1  # each estimator errs somewhere: trust below 1
    X = index_features(200)
    ensemble.fit(X, labels)
    if fault_log:
        ensemble.fault_log_size = 2
    flows = np.arange(200) % 3
    keys = [("event", i) for i in range(100)] if keyed else None
    ensemble.partial_predict_proba(X[:80], flow_ids=flows[:80], keys=keys and keys[:80])
    if params.get("trust_score") != "mcc":
        ensemble.learn_labels(X[:60], labels[:60])
    if keyed:
        ensemble.learn_keyed_labels(keys[60:70], labels[60:70])
    ensemble.partial_predict_proba(X[80:100], flow_ids=flows[80:100], keys=keys and keys[80:])
    return ensemble, X[100:], flows[100:]


def stream_file():
    """Where this release writes its stream bytes: named by their format version."""
    from qelt_learn._stream_bytes import VERSION

    return HERE / f"qelt_learn-stream-{VERSION}.bin"


if __name__ == "__main__":
    ensemble = build(**MADE_WITH[FILE.name])[0]
    FILE.write_bytes(pickle.dumps(ensemble, protocol=pickle.HIGHEST_PROTOCOL))
    streamed = stream_file()
    streamed.write_bytes(build(**STREAM_MADE_WITH[streamed.name])[0].stream_to_bytes())
    for path in (FILE, streamed):
        print(f"wrote {path.relative_to(HERE.parents[2])} with qelt_cpp {qelt_cpp.__version__}")
