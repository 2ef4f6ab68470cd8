"""The fusion settings, defined once.

Each field of `Settings` is the estimator parameter of the same name, and carries what the rest
of the layer needs to know about it: the parameter's constraints (checked by `fit`, after a
change, and when a pickle loads), its form once checked, how the engine takes it (a keyword of
the classifier's constructor, an attribute set on the classifier once built, or a setting of each
model), and how to copy a value that may be changed in place. A new fusion setting is a new field
here, plus its parameter in the estimator's `__init__` and docstring.

Real numbers are held as the engine holds them, in single precision: two values that the engine
cannot tell apart are the same setting, so changing one into the other does not stop a stream.
"""

from __future__ import annotations

import math
import operator
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field, fields
from numbers import Integral, Real
from typing import Any, Literal, NamedTuple

import numpy as np
from sklearn.utils._param_validation import Interval, Options, StrOptions

Mode = Literal["prior", "trust"]
TrustScore = Literal["brier", "log_loss", "mcc"]
LabelWeights = Literal["exponential", "linear"]


class Estimators(NamedTuple):
    """The estimators' names, as the settings are checked against them."""

    names: Sequence[str]  # of those fused, in order
    dropped: frozenset[str]  # of those left out with "drop"


Checked = Callable[[Any, Estimators], Any]


def _single(value: float) -> float:
    """A real number as the engine holds it: rounded to single precision (beyond its range, to
    an infinity)."""
    with np.errstate(over="ignore"):
        return float(np.float32(value))


def _bonus(name: str, value: object) -> float:
    """`value` as the engine holds it, refused unless a real number within [0, 1]: a bonus
    offsets a penalty, which is at most 1."""
    if isinstance(value, bool) or not isinstance(value, Real) or not 0 <= float(value) <= 1:
        raise ValueError(f"{name} must be a real number within [0, 1], got {value!r}")
    return _single(float(value))


def _as_single(value: Any, estimators: Estimators) -> float:
    return _single(value)  # its constraints have made it a real number already


def _as_int(value: Any, estimators: Estimators) -> int:
    return int(value)


def _as_given(value: Any, estimators: Estimators) -> Any:
    return value


def _checked_bonuses(
    value: Mapping[str, tuple[float, float]] | None, estimators: Estimators
) -> tuple[tuple[float, float], ...]:
    """A pair (class 0, class 1) per estimator fused, in their order; (0, 0) for those not
    named. Those of dropped estimators are ignored, as `VotingClassifier` ignores their weights."""
    given = dict(value or {})
    unknown = sorted(set(given) - set(estimators.names) - estimators.dropped)
    if unknown:
        raise ValueError(f"bonuses name no estimator: {', '.join(map(repr, unknown))}")
    pairs = []
    for name in estimators.names:
        pair = tuple(given.get(name, (0.0, 0.0)))
        if len(pair) != 2:
            raise ValueError(f"bonuses of {name!r} must be a pair (class 0, class 1), got {pair!r}")
        label = f"the bonus of {name!r}"
        pairs.append((_bonus(label, pair[0]), _bonus(label, pair[1])))
    return tuple(pairs)


def _as_optional_single(value: Any, estimators: Estimators) -> float | None:
    return None if value is None else _single(value)


def _as_optional_finite(value: Any, estimators: Estimators) -> float | None:
    """None, or a real number that stays finite in single precision."""
    if value is None:
        return None
    held = _single(value)
    if not math.isfinite(held):
        raise ValueError(f"label_rate must be finite, got {value!r}")
    return held


def _as_optional_int(value: Any, estimators: Estimators) -> int | None:
    return None if value is None else int(value)


def _engine_threshold_placeholder(value: float | None) -> float:
    """The classifier's keyword as the setting alone gives it; an engine is built with the
    threshold that `_conflict_scale.engine_threshold` makes for its number of estimators."""
    return math.nan if value is None else float(value)


def is_dropped(estimator: Any) -> bool:
    """Whether the estimator is left out of the ensemble, as "drop" is in `VotingClassifier`."""
    return isinstance(estimator, str) and estimator == "drop"


def _dropped(estimators: Any) -> frozenset[str]:
    """The names that an `estimators` parameter leaves out with "drop"."""
    return frozenset(
        pair[0]
        for pair in estimators or ()
        if isinstance(pair, tuple) and len(pair) == 2 and is_dropped(pair[1])
    )


def held_value(value: Any) -> Any:
    """A checked value, its real numbers (pairs included) in single precision."""
    if isinstance(value, float):
        return _single(value)
    if isinstance(value, tuple):
        return tuple(held_value(item) for item in value)
    return value


def _copied_mapping(value: Mapping[str, Any] | None) -> dict[str, Any] | None:
    return None if value is None else dict(value)


def _setting(
    *constraints: Any,
    checked: Checked = _as_single,
    classifier: Callable[[Any], Any] | None = float,
    attribute: Callable[[Any], Any] | None = None,
    copy: Callable[[Any], Any] | None = None,
) -> Any:
    """A fusion setting.

    constraints: what the parameter may be, in scikit-learn's terms.
    checked: its value as the settings hold it, given the estimators; may refuse it.
    classifier: the value for the engine's classifier keyword of the same name, or None for a
        setting that the classifier's constructor does not take.
    attribute: the value for the classifier's attribute of the same name, set once it is built,
        or None; a setting that neither the constructor nor an attribute takes, each model takes (the bonuses), or
        it decides each model's trust (the trust settings).
    copy: for a parameter that may be changed in place, a copy to compare it with later.
    """
    return field(
        metadata={
            "constraints": list(constraints),
            "checked": checked,
            "classifier": classifier,
            "attribute": attribute,
            "copy": copy,
        }
    )


# The engine's code of each base-rate mode (`QELT_cpp.base_rate_choice`).
MODE_CODES: dict[str, int] = {"prior": 0, "trust": 1}


@dataclass(frozen=True)
class Settings:
    """What an engine is configured with, besides the trust of its models."""

    base_rate_choice: Mode = _setting(
        StrOptions(set(MODE_CODES)), checked=_as_given, classifier=MODE_CODES.__getitem__
    )
    # The engine's threshold, or None for one made from the relative threshold and the number
    # of estimators (`_conflict_scale`); inf fixes the trust: no estimator ever conflicts.
    conflict_threshold: float | None = _setting(
        Interval(Real, 0, None, closed="left"),
        Options(Real, {math.inf}),
        None,
        checked=_as_optional_single,
        classifier=_engine_threshold_placeholder,
    )
    # A share of how far one estimator alone can stand out; None: the mode's default.
    relative_conflict_threshold: float | None = _setting(
        Interval(Real, 0, None, closed="left"),
        Options(Real, {math.inf}),
        None,
        checked=_as_optional_single,
        classifier=None,
    )
    # The penalty moves belief to disbelief, of which a trust opinion has at most 1.
    max_penalty: float = _setting(Interval(Real, 0, 1, closed="both"))
    b: float = _setting(Interval(Real, 0, None, closed="left"))
    # 0: a penalised estimator never regains its trust.
    trust_restore_speed: float = _setting(Interval(Real, 0, None, closed="left"))
    # (class 0, class 1) per estimator, set on each model.
    bonuses: tuple[tuple[float, float], ...] = _setting(
        Mapping, None, checked=_checked_bonuses, classifier=None, copy=_copied_mapping
    )
    # 0: flows are kept however long they stay idle.
    flow_idle_limit: int = _setting(
        Interval(Integral, 0, None, closed="left"), checked=_as_int, classifier=None, attribute=int
    )
    # The score of each estimator's record that its trust comes from.
    trust_score: TrustScore = _setting(
        StrOptions({"brier", "log_loss", "mcc"}), checked=_as_given, classifier=None
    )
    # The base rate's share of the weight, and the share of the estimators' own weight that
    # follows their scores (the rest is equal); neither applies to "mcc".
    base_rate_share: float = _setting(Interval(Real, 0, 1, closed="neither"), classifier=None)
    score_share: float = _setting(Interval(Real, 0, 1, closed="both"), classifier=None)
    # The share that follows the scores once a stream learns labels, which are recent.
    label_score_share: float = _setting(Interval(Real, 0, 1, closed="both"), classifier=None)
    # None: the labels a stream learns never fade.
    label_half_life: float | None = _setting(
        Interval(Real, 0, None, closed="neither"), None, checked=_as_optional_single, classifier=None
    )
    # How learned labels become weights, and the rate and share of exponential weights (None:
    # those that fit chose).
    label_weights: LabelWeights = _setting(
        StrOptions({"exponential", "linear"}), checked=_as_given, classifier=None
    )
    label_rate: float | None = _setting(
        Interval(Real, 0, None, closed="left"), None, checked=_as_optional_finite, classifier=None
    )
    label_share: float | None = _setting(
        Interval(Real, 0, 1, closed="both"), None, checked=_as_optional_single, classifier=None
    )
    # The events that wait for their labels under a key: at most this many, for at most this
    # many events after each (None: no limit of age).
    label_buffer_size: int = _setting(
        Interval(Integral, 1, None, closed="left"), checked=_as_int, classifier=None
    )
    label_max_age: int | None = _setting(
        Interval(Integral, 1, None, closed="left"), None, checked=_as_optional_int, classifier=None
    )

    @classmethod
    def checked(cls, parameters: Mapping[str, Any], names: Sequence[str]) -> Settings:
        """The settings from the estimator's parameters, whose constraints are met already,
        checked against the names of the estimators fused (and of those that the `estimators`
        parameter drops)."""
        estimators = Estimators(names, _dropped(parameters.get("estimators")))
        return cls(
            **{f.name: f.metadata["checked"](parameters[f.name], estimators) for f in fields(cls)}
        )

    def classifier_keywords(self) -> dict[str, Any]:
        """The classifier's keyword arguments."""
        return {name: keyword(getattr(self, name)) for name, keyword in _CLASSIFIER}

    def classifier_attributes(self) -> dict[str, Any]:
        """The classifier's attributes to set once it is built."""
        return {name: attribute(getattr(self, name)) for name, attribute in _ATTRIBUTES}

    def __setstate__(self, state: dict[str, Any]) -> None:
        # Imported here: the migration module reads records that import this one.
        from ._migration import settings_state

        self.__dict__.update(settings_state(state))


_FIELDS = fields(Settings)
# Read on every engine built: each classifier setting's name and conversion.
_CLASSIFIER = [(f.name, f.metadata["classifier"]) for f in _FIELDS if f.metadata["classifier"]]
_ATTRIBUTES = [(f.name, f.metadata["attribute"]) for f in _FIELDS if f.metadata["attribute"]]
def constraints() -> dict[str, list[Any]]:
    """Each fusion parameter's constraints."""
    return {f.name: f.metadata["constraints"] for f in _FIELDS}


# The estimator parameters that are fusion settings.
NAMES = frozenset(f.name for f in _FIELDS)
_read = operator.attrgetter(*(f.name for f in _FIELDS))
_COPIERS = [f.metadata["copy"] for f in _FIELDS]
_IN_PLACE = [index for index, f in enumerate(_FIELDS) if f.metadata["copy"]]
# The estimator's parameters that may be changed in place (a dict, say), as `in_place` gives
# their copies: all that a call compares while no parameter was set anew.
read_in_place = operator.attrgetter(*(_FIELDS[index].name for index in _IN_PLACE))


def held_by(estimator: Any) -> tuple[Any, ...]:
    """The fusion parameters that the estimator holds, copied where they may change in place,
    for `still_held` to compare with."""
    return tuple(v if copy is None else copy(v) for v, copy in zip(_read(estimator), _COPIERS))


def in_place(held: tuple[Any, ...]) -> Any:
    """Of the parameters in `held`, those that may be changed in place, as `read_in_place`
    reads the estimator's (one value alone, several as a tuple)."""
    values = [held[index] for index in _IN_PLACE]
    return values[0] if len(values) == 1 else tuple(values)


def still_held(estimator: Any, held: tuple[Any, ...]) -> bool:
    """Whether the estimator holds the same values: a look at every fusing call, so a few
    attribute reads, and a comparison that takes the very same objects as equal at once."""
    now: tuple[Any, ...] = _read(estimator)
    return now == held
