"""What each constructor parameter may be, in scikit-learn's own terms, and where it is checked.

`fit` checks them with scikit-learn's constraint machinery, which raises its
`InvalidParameterError` (a ValueError) naming the parameter, what it must be and what it got.
"""

from __future__ import annotations

from collections.abc import Callable, Mapping
from numbers import Integral, Real
from typing import Any, TypeVar, cast

from sklearn.base import _fit_context
from sklearn.utils._param_validation import Interval, StrOptions, validate_parameter_constraints

from . import _settings

PARAMETER_CONSTRAINTS: dict[str, list[Any]] = {
    "estimators": [list, tuple],
    "prefit": ["boolean"],
    "refit": ["boolean"],
    **_settings.constraints(),
    "validation": [StrOptions({"shuffle", "ordered"})],
    "validation_fraction": [Interval(Real, 0, 1, closed="neither")],
    "random_state": ["random_state"],
    "n_jobs": [None, Integral],
    "verbose": ["verbose"],
}

Fit = TypeVar("Fit", bound=Callable[..., Any])


def checking_parameters(fit: Fit) -> Fit:
    """`fit` as scikit-learn's own estimators have it: the parameters checked first, unless
    scikit-learn's `skip_parameter_validation` is set. The estimators it trains are the user's,
    so their own fits check theirs."""
    return cast(Fit, _fit_context(prefer_skip_nested_validation=False)(fit))


def check_parameters(parameters: Mapping[str, Any], caller_name: str) -> None:
    """Raises `InvalidParameterError` for the first parameter that breaks its constraints."""
    validate_parameter_constraints(PARAMETER_CONSTRAINTS, dict(parameters), caller_name=caller_name)
