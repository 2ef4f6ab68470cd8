"""The fusion settings, defined once.

Each field of `Settings` is the estimator parameter of the same name, and carries what the rest
of the layer needs to know about it: the parameter's constraints (checked by `fit`, after a
change, and when a pickle loads), its form once checked, how the engine takes it, and how to
copy a value that may be changed in place. A new fusion setting is a new field here, plus its
parameter in the estimator's `__init__` and docstring.
"""

from __future__ import annotations

import math
import operator
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field, fields
from numbers import Real
from typing import Any, Literal

from sklearn.utils._param_validation import Interval, Options, StrOptions

Mode = Literal["prior", "trust"]
TrustScore = Literal["brier", "log_loss", "mcc"]

Checked = Callable[[Any, Sequence[str]], Any]


def _real_number(name: str, value: object) -> float:
    """`value` as a float, refused when it is not a real number or is NaN."""
    if isinstance(value, bool) or not isinstance(value, Real) or math.isnan(value):
        raise ValueError(f"{name} must be a real number, got {value!r}")
    return float(value)


def _as_float(value: Any, names: Sequence[str]) -> float:
    return float(value)  # its constraints have made it a real number already


def _as_given(value: Any, names: Sequence[str]) -> Any:
    return value


def _checked_bonuses(
    value: Mapping[str, tuple[float, float]] | None, names: Sequence[str]
) -> tuple[tuple[float, float], ...]:
    """A pair (class 0, class 1) per estimator, in their order; (0, 0) for those not named."""
    given = dict(value or {})
    unknown = sorted(set(given) - set(names))
    if unknown:
        raise ValueError(f"bonuses name no estimator: {', '.join(map(repr, unknown))}")
    pairs = []
    for name in names:
        pair = tuple(given.get(name, (0.0, 0.0)))
        if len(pair) != 2:
            raise ValueError(f"bonuses of {name!r} must be a pair (class 0, class 1), got {pair!r}")
        label = f"the bonus of {name!r}"
        pairs.append((_real_number(label, pair[0]), _real_number(label, pair[1])))
    return tuple(pairs)


def _as_optional_float(value: Any, names: Sequence[str]) -> float | None:
    return None if value is None else float(value)


def _copied_mapping(value: Mapping[str, Any] | None) -> dict[str, Any] | None:
    return None if value is None else dict(value)


def _setting(
    *constraints: Any,
    checked: Checked = _as_float,
    classifier: Callable[[Any], Any] | None = float,
    copy: Callable[[Any], Any] | None = None,
) -> Any:
    """A fusion setting.

    constraints: what the parameter may be, in scikit-learn's terms.
    checked: its value as the settings hold it, given the estimators' names; may refuse it.
    classifier: the value for the engine's classifier keyword of the same name, or None for a
        setting that the classifier does not take (each model takes the bonuses; the trust
        settings decide each model's trust).
    copy: for a parameter that may be changed in place, a copy to compare it with later.
    """
    return field(
        metadata={
            "constraints": list(constraints),
            "checked": checked,
            "classifier": classifier,
            "copy": copy,
        }
    )


_MODES: dict[str, int] = {"prior": 0, "trust": 1}  # the engine's codes


@dataclass(frozen=True)
class Settings:
    """What an engine is configured with, besides the trust of its models."""

    base_rate_choice: Mode = _setting(
        StrOptions({"trust", "prior"}), checked=_as_given, classifier=_MODES.__getitem__
    )
    # inf fixes the trust: no estimator ever conflicts.
    conflict_threshold: float = _setting(
        Interval(Real, 0, None, closed="left"), Options(Real, {math.inf})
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
        Interval(Real, 0, None, closed="neither"), None, checked=_as_optional_float, classifier=None
    )

    @classmethod
    def checked(cls, parameters: Mapping[str, Any], names: Sequence[str]) -> Settings:
        """The settings from the estimator's parameters, whose constraints are met already,
        checked against the estimators' names."""
        return cls(
            **{f.name: f.metadata["checked"](parameters[f.name], names) for f in fields(cls)}
        )

    def classifier_settings(self) -> dict[str, Any]:
        """The settings that the classifier takes, as parameters."""
        return {name: getattr(self, name) for name, _ in _CLASSIFIER}

    def classifier_keywords(self) -> dict[str, Any]:
        """The classifier's keyword arguments."""
        return {name: keyword(getattr(self, name)) for name, keyword in _CLASSIFIER}

    def __setstate__(self, state: dict[str, Any]) -> None:
        # Pickles made before the fields took the parameters' names call the base rate's `mode`.
        if "mode" in state:
            state = {**state, "base_rate_choice": state["mode"]}
            del state["mode"]
        # Those made before the trust settings derived trust from the MCC, as "mcc" does.
        self.__dict__.update({**EARLIER_TRUST, **state})


# The trust settings of the releases before they were parameters.
EARLIER_TRUST: dict[str, Any] = {
    "trust_score": "mcc",
    "base_rate_share": 0.1,
    "score_share": 1.0,
    "label_score_share": 1.0,
    "label_half_life": None,
}


_FIELDS = fields(Settings)
# Read on every engine built: each classifier setting's name and keyword conversion.
_CLASSIFIER = [(f.name, f.metadata["classifier"]) for f in _FIELDS if f.metadata["classifier"]]


def constraints() -> dict[str, list[Any]]:
    """Each fusion parameter's constraints."""
    return {f.name: f.metadata["constraints"] for f in _FIELDS}


_read = operator.attrgetter(*(f.name for f in _FIELDS))
_COPIERS = [f.metadata["copy"] for f in _FIELDS]


def held_by(estimator: Any) -> tuple[Any, ...]:
    """The fusion parameters that the estimator holds, copied where they may change in place,
    for `still_held` to compare with."""
    return tuple(v if copy is None else copy(v) for v, copy in zip(_read(estimator), _COPIERS))


def still_held(estimator: Any, held: tuple[Any, ...]) -> bool:
    """Whether the estimator holds the same values: a look at every fusing call, so a few
    attribute reads, and a comparison that takes the very same objects as equal at once."""
    now: tuple[Any, ...] = _read(estimator)
    return now == held
