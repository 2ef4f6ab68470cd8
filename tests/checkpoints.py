"""Streams cut into batches, and the full state of the extension's objects, for the checkpoint tests."""

from dataclasses import dataclass

import numpy as np

import qelt_cpp
from ensembles import bits, drifting_workload, make_classifier, make_model
from qelt_cpp import BSL_SM_cpp, Opinion, QELT_cpp

# The fields of each saved state, by name, in their order (the core's lists).
SAVED_FIELDS = qelt_cpp._saved_fields()
NESTED = ("diagnostics", "flow_states")  # records inside a classifier's state

TRUSTS = [(0.8, 0.1, 0.1), (0.6, 0.3, 0.1), (0.7, 0.3, 0.0), (0.5, 0.4, 0.1)]
BONUSES = [(0.05, 0.1), (0.0, 0.0), (0.2, 0.0), (0.1, 0.1)]


@dataclass
class Batch:
    predictions: np.ndarray  # models x samples, float32
    flows: np.ndarray
    labels: np.ndarray


def stream_batches(seed, n_samples, cuts):
    """A stream of four models' predictions over interleaved flows, cut at the given sample indices."""
    predictions, labels = drifting_workload(seed, len(TRUSTS), n_samples, outlier_share=0.15)
    flows = np.random.default_rng(seed).integers(0, 5, n_samples).astype(np.int64)
    edges = [0, *cuts, n_samples]
    return [
        Batch(predictions[:, a:b].copy(), flows[a:b].copy(), labels[a:b].copy()) for a, b in zip(edges, edges[1:])
    ]


def stream_ensemble(mode, traced=False):
    models = [make_model(f"m{i}", (), trust, bonus) for i, (trust, bonus) in enumerate(zip(TRUSTS, BONUSES))]
    classifier = make_classifier(
        models, base_rate_choice=mode, conflict_threshold=0.1, multi_flow=True, compare_to_true_labels=True,
        enable_debugging=traced, record_diagnostics=traced,
    )  # fmt: skip
    return classifier, models


def run_batch(classifier, models, batch):
    """Feeds one batch: fresh arrays for every model, the batch's flows and labels; returns the output."""
    for model, row in zip(models, batch.predictions):
        model.prediction_cache = row
    classifier.id_list = batch.flows
    classifier.true_labels = batch.labels
    out = np.full(batch.flows.size, -7.0, dtype=np.float32)
    classifier.predict_proba(out)
    return out


def full_state(value):
    """A value, with every object of the extension replaced by its whole state (its fields, as
    `_saved_state` gives them), recursively, and every array by its dtype and bytes: equal full
    states mean equal objects, bit for bit."""
    if isinstance(value, (Opinion, BSL_SM_cpp, QELT_cpp)):
        return (type(value).__name__, full_state(qelt_cpp._saved_state(value)))
    if isinstance(value, np.ndarray):
        return ("array", value.dtype.str, value.shape, value.tobytes())
    if isinstance(value, dict):
        return ("dict", sorted((k, full_state(v)) for k, v in value.items()))
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [full_state(v) for v in value])
    return value


def named_state(value):
    """The saved state of an object of the extension as a dict of its fields by name (the records
    inside it as dicts too), for tests that read a state by name rather than by position."""
    version, *fields = qelt_cpp._saved_state(value)
    named = dict(zip(SAVED_FIELDS[type(value).__name__], fields, strict=True))
    for record in NESTED:
        if isinstance(named.get(record), tuple):
            named[record] = dict(zip(SAVED_FIELDS[record], named[record], strict=True))
    return named


# A model's opinions and conflict of the latest sample, which every sample builds afresh before it
# reads them: the run kernels keep them in lanes and write back only the base rate, the plain steps
# leave them in the model.
LATEST_SAMPLE = {"conflict", "information_opinion", "discounted_opinion"}


def lasting_state(value):
    """Everything a classifier's checkpoint holds, bit for bit (every flow record among it), but
    each model's opinions and conflict of the latest sample, of which only the base rate carries
    on: what the next call starts from."""
    if isinstance(value, QELT_cpp):
        return lasting_state(named_state(value))
    if isinstance(value, BSL_SM_cpp):
        fields = dict(zip(SAVED_FIELDS["BSL_SM_cpp"], qelt_cpp._saved_state(value)[1:], strict=True))
        kept = {name: field for name, field in fields.items() if name not in LATEST_SAMPLE}
        return lasting_state({**kept, "base rate": fields["information_opinion"][3]})
    if isinstance(value, dict):
        return {key: lasting_state(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [lasting_state(item) for item in value]
    if isinstance(value, float):
        return ("float", int(bits(value)))
    return full_state(value)


def field_index(cls, name):
    """Where a field sits in the state tuple of `cls` (after the version)."""
    return 1 + SAVED_FIELDS[cls.__name__].index(name)


def in_penalty(model):
    return "no penalty" not in repr(model)

