import numpy as np
import pytest

from conftest import f32, fields
from qelt_cpp import BSL_SM_cpp, Opinion

MESSAGE = r"^b, d, u, a must be in range \[0;1\] and b\+d\+u=1$"


def test_fresh_model():
    model = BSL_SM_cpp()
    assert fields(model.trust) == fields(model.modified_trust) == (0, 0, 0, 0)
    assert (model.pclass_bonus, model.nclass_bonus, model.name, model.prediction_cache) == (0, 0, "", None)
    counters = ("pcumulative_conflict", "pconflict_TP", "ncumulative_conflict", "nconflict_TN")
    assert [getattr(model, c) for c in counters] == [0, 0, 0, 0]
    for counter in counters:
        with pytest.raises(AttributeError):
            setattr(model, counter, 1)


def mcc_trust(mcc, w):
    k = f32(100) / f32(w + 100)
    return (k * f32(mcc), (f32(1) - f32(mcc)) * k, f32(1) - k)


@pytest.mark.parametrize(
    ("args", "shown"),
    [
        ((0.8,), ("0.784314", "0.196078", "0.0196078")),
        ((1.0,), ("0.980392", "0", "0.0196078")),
        ((0.5, 100), ("0.25", "0.25", "0.5")),
        ((0.8, 0), ("0.8", "0.2", "0")),
    ],
)
def test_trust_from_mcc(args, shown):
    model = BSL_SM_cpp()
    model.trust_from_mcc(*args)
    mcc, w = (*args, 2)[:2]
    assert fields(model.trust) == (*(float(v) for v in mcc_trust(mcc, w)), 0.0)
    assert tuple(f"{v:.6g}" for v in fields(model.trust)[:3]) == shown
    assert (model.modified_trust.u, model.modified_trust.a) == (0, 0)
    if w == 0:  # dogmatic trust: the modified trust takes the 0.05 shift
        assert (f"{model.modified_trust.b:.6g}", f"{model.modified_trust.d:.6g}") == ("0.75", "0.25")
    else:
        assert (model.modified_trust.b, model.modified_trust.d) == fields(model.trust)[:2]


@pytest.mark.parametrize("args", [(-0.1,), (1.2,), (0.5, -1), (0.5, -(2**31))])
def test_trust_from_mcc_refuses_invalid_trust(args):
    with pytest.raises(ValueError, match=MESSAGE):
        BSL_SM_cpp().trust_from_mcc(*args)


def test_trust_from_mcc_with_the_largest_weight_is_nearly_vacuous():
    model = BSL_SM_cpp()
    model.trust_from_mcc(0.5, 2**31 - 1)  # the evidence count must not overflow
    assert fields(model.trust) == (*(float(v) for v in mcc_trust(0.5, 2**31 - 1)), 0.0)
    assert model.trust.u > 0.9999999


def test_trust_from_mcc_takes_integer_weights_only():
    with pytest.raises(TypeError):
        BSL_SM_cpp().trust_from_mcc(0.8, 2.0)
    with pytest.raises(TypeError):
        BSL_SM_cpp().trust_from_mcc(0.8, 2**31)


def test_rejected_trust_stays_stored_and_modified_trust_unchanged():
    model = BSL_SM_cpp()
    model.set_initial_trust_opinion(0.6, 0.3, 0.1)
    with pytest.raises(ValueError, match=MESSAGE):
        model.set_initial_trust_opinion(0.5, 0.3, 0.3)
    assert fields(model.trust) == (0.5, float(f32(0.3)), float(f32(0.3)), 0.0)
    assert (model.modified_trust.b, model.modified_trust.d) == (float(f32(0.6)), float(f32(0.3)))


def test_bonuses_are_stored_unchecked():
    model = BSL_SM_cpp()
    model.set_bonuses(0.1, 0.2)
    assert (model.nclass_bonus, model.pclass_bonus) == (float(f32(0.1)), float(f32(0.2)))
    model.set_bonuses(class_0=-3, class_1=7.5)
    assert (model.nclass_bonus, model.pclass_bonus) == (-3, 7.5)


def test_opinion_properties_are_views_that_keep_the_model_alive():
    model = BSL_SM_cpp()
    model.set_initial_trust_opinion(0.6, 0.3, 0.1)
    trust = model.trust
    trust.b = 0.7  # changes the model at once, without recomputing the modified trust
    assert model.trust.b == float(f32(0.7))
    assert model.modified_trust.b == float(f32(0.6))
    del model
    assert trust.b == float(f32(0.7))

    model = BSL_SM_cpp()
    source = Opinion(0.5, 0.25, 0.25, 0.5)
    model.trust = source  # assignment copies
    source.b = 0.0
    assert fields(model.trust) == (0.5, 0.25, 0.25, 0.5)
    with pytest.raises(AttributeError):
        del model.trust


def test_prediction_cache_holds_the_callers_array():
    model = BSL_SM_cpp()
    array = np.zeros(3, dtype=np.float32)
    model.prediction_cache = array
    assert model.prediction_cache is array
    converted = np.zeros(3, dtype=np.float64)
    model.prediction_cache = converted
    assert model.prediction_cache is not converted
    assert model.prediction_cache.dtype == np.float32


def test_name_round_trips_unicode():
    model = BSL_SM_cpp()
    model.name = "modèle-α"
    assert model.name == "modèle-α"
    with pytest.raises(TypeError):
        model.name = b"bytes"
