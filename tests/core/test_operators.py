import math

import pytest

from conftest import f32, fields
from qelt_cpp import Opinion, average_fusion, modify_trust, uncertainty_product

NAN = float("nan")


def make(b, d, u, a=0.0):
    opinion = Opinion()
    opinion.b, opinion.d, opinion.u, opinion.a = b, d, u, a
    return opinion


def widened(*values):
    return tuple(float(f32(v)) for v in values)


def test_trust_discounting():
    x = Opinion(0.7, 0.3, 0, 0.5)
    trust = Opinion(0.8, 0.1, 0.1)
    out = Opinion()
    assert x.trust_discounting(trust, out) is None
    tb, xb, xd = f32(0.8), f32(0.7), f32(0.3)
    ob, od = tb * xb, xd * tb
    assert fields(out) == (float(ob), float(od), float((f32(1) - ob) - od), 0.5)
    assert fields(out) == pytest.approx((0.56, 0.24, 0.2, 0.5), abs=1e-7)


def test_trust_discounting_into_its_own_opinion():
    x = Opinion(0.7, 0.3, 0, 0.5)
    x.trust_discounting(Opinion(0.5, 0.5, 0), x)
    b, d = f32(0.5) * f32(0.7), f32(0.3) * f32(0.5)
    assert fields(x) == (float(b), float(d), float((f32(1) - b) - d), 0.5)


def test_trust_discounting_into_its_trust():
    # The trust's belief is read before out is written: every field scales by the old belief.
    x = Opinion(0.7, 0.3, 0, 0.5)
    trust = Opinion(0.6, 0.3, 0.1, 0.25)
    x.trust_discounting(trust, trust)
    b, d = f32(0.6) * f32(0.7), f32(0.3) * f32(0.6)
    assert fields(trust) == (float(b), float(d), float((f32(1) - b) - d), 0.5)
    assert fields(x) == widened(0.7, 0.3, 0, 0.5)


def test_calculate_conflict_is_symmetric_and_exact():
    x = Opinion(0.6, 0.2, 0.2, 0.5)
    reference = Opinion(0.2, 0.4, 0.4, 0.5)
    px = f32(0.5) * f32(0.2) + f32(0.6)
    pr = f32(0.5) * f32(0.4) + f32(0.2)
    expected = abs(pr - px) * ((f32(1) - f32(0.4)) * (f32(1) - f32(0.2)))
    assert x.calculate_conflict(reference) == float(expected)
    assert reference.calculate_conflict(x) == float(expected)
    assert f"{expected:.6g}" == "0.144"
    assert x.calculate_conflict(x) == 0.0
    assert x.calculate_conflict(Opinion(0, 0, 1, 0.9)) == 0.0


@pytest.mark.parametrize(
    ("inputs", "expected"),
    [
        (
            [(0.6, 0.2, 0.2, 0.3), (0.2, 0.4, 0.4, 0.7)],
            ("0.466667", "0.266667", "0.266667", "0"),
        ),
        ([(0.6, 0.2, 0.2, 0.3)], ("0.6", "0.2", "0.2", "0")),
        ([(0.6, 0.4, 0, 0.3), (0.2, 0.4, 0.4, 0.7)], ("0.6", "0.4", "0", "0")),
    ],
)
def test_average_fusion(inputs, expected):
    fused = average_fusion([make(*values) for values in inputs])
    assert tuple(f"{v:.6g}" for v in fields(fused)) == expected
    fused.validate_opinions()


def test_average_fusion_two_opinions_bit_exact():
    (b0, u0), (b1, u1) = (f32(0.6), f32(0.2)), (f32(0.2), f32(0.4))
    s = f32(0) + u1 + u0
    belief = (f32(0) + u1 * b0 + u0 * b1) / s
    uncertainty = (u0 * u1 * f32(2)) / s
    disbelief = abs((f32(1) - belief) - uncertainty)
    fused = average_fusion((make(0.6, 0.2, 0.2, 0.3), make(0.2, 0.4, 0.4, 0.7)))
    assert fields(fused) == (float(belief), float(disbelief), float(uncertainty), 0.0)


@pytest.mark.parametrize(
    "inputs", [[], [(0.6, 0.4, 0, 0.3), (0.2, 0.8, 0, 0.7)]], ids=["empty", "two-dogmatic"]
)
def test_average_fusion_without_weight_gives_nan(inputs):
    fused = average_fusion([make(*values) for values in inputs])
    assert all(math.isnan(v) for v in (fused.b, fused.d, fused.u))
    assert fused.a == 0.0


@pytest.mark.parametrize("dogmatic", [False, True])
def test_average_fusion_survives_underflowing_products(dogmatic):
    # 64 uncertainties of 0.01: every product of 63 of them is below float32's range.
    opinions = [make(0.3 + 0.005 * i, 0.69 - 0.005 * i, 0.01) for i in range(64)]
    if dogmatic:
        opinions[5] = make(0.8, 0.2, 0.0)  # one dogmatic opinion decides alone
        b, u = f32(0.8), f32(0)
    else:
        us = [float(f32(0.01))] * 64
        inverse = sum(1 / x for x in us)
        b = f32(sum(float(f32(o.b)) / x for o, x in zip(opinions, us)) / inverse)
        u = f32(64 / inverse)
    assert uncertainty_product(opinions, 0) == 0.0
    fused = average_fusion(opinions)
    assert fields(fused) == (float(b), float(abs((f32(1) - b) - u)), float(u), 0.0)


def test_average_fusion_rejects_an_invalid_result():
    with pytest.raises(ValueError, match=r"^b, d, u, a must be in range \[0;1\] and b\+d\+u=1$"):
        average_fusion([make(0.9, 0, 0.5), make(0.9, 0, 0.5)])


def test_average_fusion_copies_its_inputs():
    first = make(0.6, 0.2, 0.2)
    fused = average_fusion((first, first))
    assert fused is not first
    assert fields(first) == widened(0.6, 0.2, 0.2, 0)
    with pytest.raises(TypeError):
        average_fusion([first, (0.6, 0.2, 0.2)])
    with pytest.raises(TypeError):
        average_fusion(first)


@pytest.mark.parametrize(
    ("trust", "offset", "b", "d"),
    [
        ((0.8, 0.1, 0.1, 0.5), 0.3, 0.5, 0.4),
        ((0.8, 0.1, 0.1, 0.5), 0.9, 0.0, 0.9),  # clamped to the belief
        ((0.8, 0.1, 0.1, 0.5), -0.5, 0.9, 0.0),  # clamped to minus the disbelief
        ((1, 0, 0, 0), 0, 0.95, 0.05),  # dogmatic trust: a further 0.05 shift
        ((0, 1, 0, 0), 0, -0.05, 1.05),
        ((0.5, 0.5, 0, 0), -1, 0.95, 0.05),
    ],
)
def test_modify_trust(trust, offset, b, d):
    tb, td, tu, _ = (f32(v) for v in trust)
    shift = min(max(f32(offset), -td), tb)
    if tu == 0:
        shift = f32(float(shift) + 0.05)  # the shift is added in double precision
    out = Opinion(0.25, 0.25, 0.5, 0.75)
    assert modify_trust(make(*trust), offset, out) is None
    assert fields(out) == (float(tb - shift), float(td + shift), 0.5, 0.75)
    assert (f"{out.b:.6g}", f"{out.d:.6g}") == (f"{b:.6g}", f"{d:.6g}")


def test_modify_trust_nan_offset_and_aliasing():
    out = make(0, 0, 0.3, 0.2)
    modify_trust(make(0.8, 0.1, 0.1), NAN, out)
    assert math.isnan(out.b) and math.isnan(out.d)
    assert (out.u, out.a) == widened(0.3, 0.2)
    same = make(0.8, 0.1, 0.1, 0.5)
    modify_trust(same, 0.3, same)  # the trust is copied before out is written
    assert fields(same) == (float(f32(0.8) - f32(0.3)), float(f32(0.1) + f32(0.3)), *widened(0.1, 0.5))


@pytest.mark.parametrize(
    ("index", "expected"),
    [(1, f32(1) * f32(0.5) * f32(0.1)), (-1, f32(1) * f32(0.5) * f32(0.2) * f32(0.1)), (7, None)],
)
def test_uncertainty_product(index, expected):
    opinions = [make(0, 0.5, 0.5), make(0, 0.8, 0.2), make(0, 0.9, 0.1)]
    if expected is None:
        expected = f32(1) * f32(0.5) * f32(0.2) * f32(0.1)
    assert uncertainty_product(opinions, index) == float(expected)
    assert uncertainty_product(all_opinions=[], exception_index=index) == 1.0


@pytest.mark.parametrize("index", [2**31, -(2**31) - 1, 1.0, "1", None])
def test_uncertainty_product_refuses_bad_indices(index):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        uncertainty_product([], index)
