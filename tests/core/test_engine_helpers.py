"""The engine's private helpers that qelt_learn builds on: its envelope, and the weights it fuses
by while no model is in penalty."""

import numpy as np
import pytest
from ensembles import bits, make_classifier, make_model, predict_proba
from oracle.sealing import HEADER, resealed, xxh64

import qelt_cpp


def test_sealed_bytes_are_the_checkpoints_envelope_and_open_again():
    payload = bytes(range(256)) * 3
    sealed = qelt_cpp._seal("STRM", 7, payload)
    head = b"qelt_cpp" + b"STRM" + (7).to_bytes(4, "little") + (1).to_bytes(4, "little")
    body = head + len(payload).to_bytes(8, "little") + payload
    assert sealed == body + xxh64(body).to_bytes(8, "little")
    assert qelt_cpp._open_sealed(sealed, "STRM", 3, 7) == (7, payload)
    assert qelt_cpp._open_sealed(qelt_cpp._seal("STRM", 1, b""), "STRM", 1, 1) == (1, b"")


SEALED = qelt_cpp._seal("STRM", 3, b"the payload")
REFUSED = [
    ("cut short", SEALED[:-1], "holds 10 \\(truncated or extended\\)"),
    ("too short for a header", SEALED[:20], "fewer than the 36 of an empty checkpoint"),
    ("a bit flipped", SEALED[:HEADER] + b"T" + SEALED[HEADER + 1 :], "checksum does not match"),
    ("another kind", qelt_cpp._seal("QELT", 3, b"the payload"), 'holds a "QELT" checkpoint, not a "STRM" one'),
    ("a version after", qelt_cpp._seal("STRM", 4, b"the payload"), "format version 4 cannot be read: this qelt_cpp reads version 3"),
    ("another layout", resealed(SEALED, b"the payload", layout=2), "its layout is a pickle's, models beside"),
    ("another magic", b"qelt_cpX" + SEALED[8:], 'does not start with "qelt_cpp"'),
]  # fmt: skip


@pytest.mark.parametrize(("data", "message"), [pytest.param(d, m, id=i) for i, d, m in REFUSED])
def test_bytes_not_sealed_as_asked_are_refused_by_what_is_wrong(data, message):
    with pytest.raises(ValueError, match=message):
        qelt_cpp._open_sealed(data, "STRM", 3, 3)


def fused_by_hand(weights, predictions):
    """Each model's prediction times its weight, summed in order in single precision: the fused
    probability of a first sample in "prior" mode, whose base rate is 0."""
    belief = np.float32(0.0)
    for weight, prediction in zip(weights[:-1], predictions):
        belief = np.float32(belief + np.float32(prediction) * weight)
    return belief


BELIEFS = [
    [0.5, 0.6, 0.7],
    [0.9999, 0.31, 0.05, 0.62, 0.48],
    [1.0, 1.0, 0.5],  # the products of distrust vanish: the fully trusted share the weight
    [0.0, 0.0],
    list(np.random.default_rng(3).uniform(0, 1, 20)),
]


@pytest.mark.parametrize("beliefs", BELIEFS, ids=lambda b: f"{len(b)} models")
def test_prior_weights_are_those_the_engine_fuses_by(beliefs):
    beliefs = np.array(beliefs, dtype=np.float32)
    weights = qelt_cpp._prior_weights(beliefs)
    assert weights.dtype == np.float32 and weights.shape == (len(beliefs) + 1,)
    predictions = np.random.default_rng(len(beliefs)).uniform(0, 1, len(beliefs)).astype(np.float32)
    models = [make_model(f"m{i}", [p], (b, (1 - b) / 2, (1 - b) / 2)) for i, (b, p) in enumerate(zip(beliefs, predictions))]
    # Each model's trust as the engine holds it, whose belief the weights come from.
    held = np.array([m.trust.b for m in models], dtype=np.float32)
    np.testing.assert_array_equal(bits(held), bits(beliefs))
    classifier = make_classifier(models, conflict_threshold=float("inf"), base_rate_choice=0)
    assert bits(predict_proba(classifier, 1))[0] == bits(fused_by_hand(weights, predictions))
    total = np.float32(0.0)
    for weight in weights[:-1]:
        total = np.float32(total + weight)
    assert bits(weights[-1]) == bits(np.float32(1.0) - total)  # the base rate's: what the models leave


def test_prior_weights_take_only_a_contiguous_float32_row():
    with pytest.raises(TypeError):
        qelt_cpp._prior_weights(np.array([0.5, 0.5]))  # float64: no silent rounding
    with pytest.raises(TypeError):
        qelt_cpp._prior_weights(np.ones((2, 3), dtype=np.float32)[:, 0])
