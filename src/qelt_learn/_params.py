"""What each constructor parameter may be, in scikit-learn's own terms.

`fit` checks them with scikit-learn's constraint machinery, which raises its
`InvalidParameterError` (a ValueError) naming the parameter, what it must be and what it got.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from numbers import Real
from typing import Any

from sklearn.utils._param_validation import Interval, Options, StrOptions

PARAMETER_CONSTRAINTS: dict[str, list[Any]] = {
    "estimators": [list, tuple],
    "prefit": ["boolean"],
    "refit": ["boolean"],
    "base_rate_choice": [StrOptions({"trust", "prior"})],
    # inf fixes the trust: no estimator ever conflicts.
    "conflict_threshold": [Interval(Real, 0, None, closed="left"), Options(Real, {math.inf})],
    # The penalty moves belief to disbelief, of which a trust opinion has at most 1.
    "max_penalty": [Interval(Real, 0, 1, closed="both")],
    "b": [Interval(Real, 0, None, closed="left")],
    # 0: a penalised estimator never regains its trust.
    "trust_restore_speed": [Interval(Real, 0, None, closed="left")],
    "bonuses": [Mapping, None],
    "validation": [StrOptions({"shuffle", "ordered"})],
    "validation_fraction": [Interval(Real, 0, 1, closed="neither")],
    "random_state": ["random_state"],
}

