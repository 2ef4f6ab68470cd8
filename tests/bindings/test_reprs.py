"""The representations of the three classes, and the module's version."""

import importlib.metadata
import re

import numpy as np
import pytest

import qelt_cpp
from ensembles import bits, make_classifier, make_model, predict_proba
from qelt_cpp import BSL_SM_cpp, Opinion, QELT_cpp

OPINION_REPR = re.compile(r"^Opinion\(b=(\S+), d=(\S+), u=(\S+), a=(\S+)\)$")

SPECIAL = [0.0, -0.0, 1.0, 0.56, 0.1, 1e-4, 1.0001e-4, 0.0001234, 999999.0, 1e6, 123456789.0, 1e-45, 3.4e38,
           -2.5, float("inf"), float("-inf"), float("nan")]  # fmt: skip


def random_floats(count, seed=0):
    """Float32 values from random bit patterns: every exponent, subnormals, NaNs of any payload."""
    patterns = np.random.default_rng(seed).integers(0, 2**32, count, dtype=np.uint64).astype(np.uint32)
    return patterns.view(np.float32)


def test_version_is_the_installed_package_version():
    assert qelt_cpp.__version__ == importlib.metadata.version("qelt_cpp")


@pytest.mark.parametrize("chunk", range(4))
def test_opinion_fields_read_back_bit_for_bit_as_numpy_shows_them(chunk):
    values = np.concatenate([np.array(SPECIAL, dtype=np.float32), random_floats(2000, seed=chunk)])
    for start in range(0, len(values), 4):
        fields = values[start : start + 4]
        if len(fields) < 4:
            break
        opinion = Opinion()
        opinion.b, opinion.d, opinion.u, opinion.a = (float(v) for v in fields)
        shown = OPINION_REPR.match(repr(opinion)).groups()
        for text, value in zip(shown, fields):
            if np.isnan(value):
                assert text == "nan"
            else:
                assert text == str(value)  # NumPy's float32 text
                assert bits(np.float32(float(text))) == bits(value)


def test_a_valid_opinion_evaluates_back_to_the_same_bits():
    for value in random_floats(500, seed=9):
        if not 0 <= value <= 1:
            continue
        opinion = Opinion(float(value), float(np.float32(1) - value), 0.0, float(value))
        again = eval(repr(opinion), {"Opinion": Opinion})
        assert bits([again.b, again.d, again.u, again.a]).tolist() == bits([opinion.b, opinion.d, opinion.u, opinion.a]).tolist()


def test_model_repr_names_the_model_and_its_penalty_state():
    model = make_model("it's \"odd\"\0", [0.9, 0.9, 0.9], (0.7, 0.2, 0.1), (0.05, 0.1))
    assert repr(model) == (
        "<BSL_SM_cpp 'it\\'s \"odd\"\\x00': trust Opinion(b=0.7, d=0.2, u=0.1, a=0.0), no penalty>"
    )
    others = [make_model(n, [0.1, 0.1, 0.1], (0.7, 0.2, 0.1)) for n in ("y", "z")]
    predict_proba(make_classifier([model, *others], conflict_threshold=0.1), 3)
    shown = re.fullmatch(r".*, conflict count (\S+), penalty (\S+) \(bonus (\S+)\)>", repr(model))
    assert shown is not None, repr(model)
    penalty = np.float32(3 * 0.5) / np.float32(3 + 1) - np.float32(0.1)  # max_penalty * k / (k + b) - bonus
    assert bits([np.float32(v) for v in shown.groups()]).tolist() == bits([3.0, penalty, 0.1]).tolist()
    assert repr(BSL_SM_cpp()).startswith("<BSL_SM_cpp '': trust Opinion(b=0.0, d=0.0, u=0.0, a=0.0)")


@pytest.mark.parametrize(
    ("settings", "expected"),
    [
        ({}, '<QELT_cpp "prior" mode, conflict_threshold=0.15, max_penalty=0.5, b=1.0, trust_restore_speed=0.5, '
             "0 models>"),
        ({"base_rate_choice": 1, "multi_flow": True, "enable_debugging": True, "record_diagnostics": True,
          "trust_restore_speed": 1e-7},
         '<QELT_cpp "trust" mode, conflict_threshold=0.15, max_penalty=0.5, b=1.0, trust_restore_speed=1e-07, '
         "multi_flow, enable_debugging, record_diagnostics, 0 models>"),
        ({"base_rate_choice": 2, "compare_to_true_labels": True, "conflict_threshold": float("nan")},
         "<QELT_cpp base_rate_choice=2 (no mode), conflict_threshold=nan, max_penalty=0.5, b=1.0, "
         "trust_restore_speed=0.5, compare_to_true_labels, 0 models>"),
    ],
)  # fmt: skip
def test_classifier_repr_summarises_the_settings(settings, expected):
    classifier = make_classifier(**settings)
    assert repr(classifier) == expected


def test_classifier_repr_lists_models_in_registration_order_and_never_raises():
    classifier = make_classifier([make_model(f"m{i}") for i in (3, 1, 2)], base_rate_choice=2)
    with pytest.raises(RuntimeError):
        str(classifier)
    assert repr(classifier).endswith(", 3 models: 'm3', 'm1', 'm2'>")
    for i in range(4, 12):
        classifier.add_model(make_model(f"m{i}"))
    assert repr(classifier).endswith(", 11 models: 'm3', 'm1', 'm2', 'm4', 'm5', 'm6', 'm7', 'm8', ...>")
