"""A conflict threshold that means the same whatever the number of estimators.

The engine penalises an estimator whose distance to the reference exceeds the average distance
by more than its `conflict_threshold`. How far one estimator can stand out depends on how many
there are: one that alone strays by D from the others, which agree, stands D (n - 1)(n - 2) / n^2
above the average in "trust" mode (the reference is their mean, which it pulls towards itself)
and D (n - 1) / n in "prior" mode (the reference is the previous fused probability, where the
others stand). That is the estimator's reach.

`relative_conflict_threshold` is a share of that reach: the engine's threshold is it times the
reach of one straying by 1, so that an estimator alone is penalised once it strays by more than
the relative threshold from the others, with 3 estimators as with 20. It applies where
`conflict_threshold`, the engine's own threshold as releases before this one took it, is None.
"""

from __future__ import annotations

import math
import warnings

import numpy as np

from ._settings import Mode, Settings

# The relative thresholds where none is given. "trust": chosen on the choosing data sets;
# "prior": the earlier default of 0.35 with five estimators, which those data did not say to
# change.
# Held in single precision, as a given one is.
DEFAULT_RELATIVE: dict[str, float] = {"trust": float(np.float32(0.73)), "prior": float(np.float32(0.4375))}


def reach(n: int, mode: Mode) -> float:
    """How far above the average distance an estimator that alone strays by 1 from the others
    stands (0: none can stand out)."""
    if mode == "trust":
        return (n - 1) * (n - 2) / n**2
    return (n - 1) / n


def relative_threshold(settings: Settings) -> float:
    """The relative threshold the settings give, their mode's default where they give none."""
    given = settings.relative_conflict_threshold
    return DEFAULT_RELATIVE[settings.base_rate_choice] if given is None else given


def engine_threshold(settings: Settings, n: int) -> float:
    """The engine's `conflict_threshold` for `n` estimators, in single precision: the one given,
    or the relative threshold times the reach; infinite where no estimator can ever stand out
    alone, so that rounding cannot make one seem to."""
    if settings.conflict_threshold is not None:
        return settings.conflict_threshold
    share = reach(n, settings.base_rate_choice)
    if share == 0.0:
        return math.inf
    return float(np.float32(relative_threshold(settings) * share))


def warn_if_none_can_stand_out(n: int, settings: Settings) -> None:
    """In "trust" mode, warns when no estimator alone can ever be penalised: with fewer than
    three, or a threshold at least the largest reach (a stray of 1)."""
    threshold = settings.conflict_threshold
    most = reach(n, "trust")
    if n < 3:
        message = (
            f"{n} estimator(s) in 'trust' mode: conflicts are measured against the mean "
            "prediction, from which two estimators always stand equally far (and one never "
            "strays), so none can be singled out and penalised; use three or more"
        )
    elif threshold is not None and threshold >= most:
        message = (
            f"conflict_threshold={threshold:g} with {n} estimators in 'trust' mode: an estimator "
            f"that alone strays from the others stands at most {most:.3f} "
            "further from their mean than the average, so none is ever penalised alone; use a "
            "lower conflict_threshold or more estimators"
        )
    elif threshold is None and relative_threshold(settings) >= 1.0:
        message = (
            f"relative_conflict_threshold={relative_threshold(settings):g}: an estimator is "
            "penalised alone once it strays from the others by more than this, and no "
            "probability strays by more than 1, so none ever is; use a lower one"
        )
    else:
        return
    # The caller of fit, past fit and the wrapper that checks the parameters.
    warnings.warn(message, UserWarning, stacklevel=4)
