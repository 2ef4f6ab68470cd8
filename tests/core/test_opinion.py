import math

import pytest

from conftest import f32, fields
from qelt_cpp import Opinion

MESSAGE = "b, d, u, a must be in range [0;1] and b+d+u=1"
NAN = float("nan")


@pytest.mark.parametrize(
    "values",
    [
        (1, 0, 0, 0),
        (0, 1, 0, 1),
        (0, 0, 1, 0.5),
        (-0.0, 1, 0, 0),
        (0.5, 0.5, 0.000001, 0),  # float32(1e-6) lies just below the tolerance
        (0.1, 0.2, 0.7, 0.5),
        (NAN, 0.5, 0.5, 0),
        (0.5, NAN, 0.5, 0),
        (0.5, 0.5, NAN, 0),
        (0.5, 0.5, 0, NAN),
    ],
)
def test_valid_opinions_pass(values):
    opinion = Opinion()
    opinion.b, opinion.d, opinion.u, opinion.a = values
    opinion.validate_opinions()


@pytest.mark.parametrize(
    "values",
    [
        (0, 0, 0, 0),
        (0.3, 0.3, 0.3, 0.5),
        (0.5, 0.5, 0, 1.5),  # masses sum to one, base rate out of range
        (0.5, 0.5, 0.000002, 0),
        (1.5, -0.5, 0, 0),
        (0.5, 0.5, 0, -0.01),
    ],
)
def test_invalid_opinions_raise(values):
    opinion = Opinion()
    opinion.b, opinion.d, opinion.u, opinion.a = values
    with pytest.raises(ValueError, match=r"^b, d, u, a must be in range \[0;1\] and b\+d\+u=1$"):
        opinion.validate_opinions()
    with pytest.raises(ValueError, match=r"\[0;1\]"):
        Opinion(*values)


def test_default_opinion_is_zero_and_invalid():
    opinion = Opinion()
    assert fields(opinion) == (0, 0, 0, 0)
    with pytest.raises(ValueError) as error:
        opinion.validate_opinions()
    assert str(error.value) == MESSAGE


def test_construction_converts_and_defaults_base_rate():
    assert fields(Opinion(0.5, 0.5, 0)) == (0.5, 0.5, 0.0, 0.0)
    assert fields(Opinion(1, 0, 0)) == (1, 0, 0, 0)
    assert fields(Opinion(a=0.25, u=0.25, d=0.25, b=0.5)) == (0.5, 0.25, 0.25, 0.25)
    assert Opinion(0.1, 0.2, 0.7).b == 0.10000000149011612


@pytest.mark.parametrize(
    "args",
    [(0.5, 0.5), (0.5, 0.5, 0, None), ("0.5", 0.5, 0), (None, 0.5, 0.5), (0.5, 0.5, 0, 0, 0)],
)
def test_construction_refuses_bad_arguments(args):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        Opinion(*args)


def test_set_parameters_keeps_rejected_values():
    opinion = Opinion(0.5, 0.5, 0, 0.5)
    with pytest.raises(ValueError, match=r"\[0;1\]"):
        opinion.set_parameters(2, 0, 0)
    assert fields(opinion) == (2, 0, 0, 0)
    opinion.set_parameters(0.25, 0.25, 0.5, 0.5)
    assert fields(opinion) == (0.25, 0.25, 0.5, 0.5)


def test_properties_round_to_single_precision_without_validation():
    opinion = Opinion(0.5, 0.5, 0)
    opinion.b = 5
    opinion.d = 0.1
    assert (opinion.b, opinion.d) == (5.0, 0.10000000149011612)
    with pytest.raises(ValueError, match=r"\[0;1\]"):
        opinion.validate_opinions()
    with pytest.raises(AttributeError):
        opinion.c = 1
    with pytest.raises(AttributeError):
        del opinion.b


@pytest.mark.parametrize(
    "values",
    [(0.2, 0.3, 0.5, 0.4), (0, 0, 0, 0), (0.1, 0.2, 0.7, 0.3), (0.9, 0, 0.1, 0.7)],
)
def test_projected_probability_rounds_product_then_sum(values):
    b, d, u, a = (f32(v) for v in values)
    opinion = Opinion()
    opinion.b, opinion.d, opinion.u, opinion.a = values
    assert opinion.projected_probability() == float(a * u + b)


@pytest.mark.parametrize(
    ("values", "text"),
    [
        ((0.5, 0.25, 0.25, 0.5), "b = 0.5, d = 0.25, u = 0.25, a = 0.5"),
        ((1, 0, 0, 0), "b = 1, d = 0, u = 0, a = 0"),
        ((1 / 3, 2 / 3, 0, 0.00001), "b = 0.333333, d = 0.666667, u = 0, a = 1e-05"),
        ((1234567, -0.5, 0.1, 0), "b = 1.23457e+06, d = -0.5, u = 0.1, a = 0"),
    ],
)
def test_text_forms(values, text, c_stdout):
    opinion = Opinion()
    opinion.b, opinion.d, opinion.u, opinion.a = values
    assert str(opinion) == text
    assert opinion.print_opinion() is None
    assert c_stdout() == text + "\n"


def test_non_finite_text_forms_agree(c_stdout):
    opinion = Opinion()
    opinion.b, opinion.d = math.inf, NAN
    opinion.print_opinion()
    assert c_stdout() == str(opinion) + "\n"
    assert str(opinion).startswith("b = inf, d = ")

