"""The fusing methods' signatures as type checkers see them.

Each fusing method returns the diagnostics beside the probabilities only when
`return_diagnostics` is true; the overloads that say so are written once per kind of input here,
rather than on every method. At run time the decorators return the method itself.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING, Literal, Protocol, TypeVar, cast, overload

import numpy.typing as npt

from ._diagnostics import FusionDiagnostics
from ._fitting import Features
from ._results import Fused, Proba
from ._inputs import Predictions

if TYPE_CHECKING:
    Bound = TypeVar("Bound", covariant=True)

    class Method(Protocol[Bound]):
        """A method that, read from an instance, is `Bound`."""

        def __get__(self, instance: object, owner: type | None = None, /) -> Bound: ...


class FusesSamples(Protocol):
    @overload
    def __call__(
        self,
        X: Features,
        *,
        flow_ids: npt.ArrayLike | None = ...,
        return_diagnostics: Literal[False] = ...,
    ) -> Proba: ...

    @overload
    def __call__(
        self,
        X: Features,
        *,
        flow_ids: npt.ArrayLike | None = ...,
        return_diagnostics: Literal[True],
    ) -> tuple[Proba, FusionDiagnostics]: ...

    @overload
    def __call__(
        self,
        X: Features,
        *,
        flow_ids: npt.ArrayLike | None = ...,
        return_diagnostics: bool,
    ) -> Fused: ...


class FusesPredictions(Protocol):
    @overload
    def __call__(
        self,
        predictions: Predictions,
        *,
        flow_ids: npt.ArrayLike | None = ...,
        return_diagnostics: Literal[False] = ...,
    ) -> Proba: ...

    @overload
    def __call__(
        self,
        predictions: Predictions,
        *,
        flow_ids: npt.ArrayLike | None = ...,
        return_diagnostics: Literal[True],
    ) -> tuple[Proba, FusionDiagnostics]: ...

    @overload
    def __call__(
        self,
        predictions: Predictions,
        *,
        flow_ids: npt.ArrayLike | None = ...,
        return_diagnostics: bool,
    ) -> Fused: ...


Input = TypeVar("Input", contravariant=True)


Given = npt.ArrayLike | None


class Streams(Protocol[Input]):
    """A streaming method: each sample may come with a key that its label comes by later."""

    @overload
    def __call__(self, inputs: Input, /, *, keys: Given = ..., flow_ids: Given = ...,
                 return_diagnostics: Literal[False] = ...) -> Proba: ...  # fmt: skip
    @overload
    def __call__(self, inputs: Input, /, *, keys: Given = ..., flow_ids: Given = ...,
                 return_diagnostics: Literal[True]) -> tuple[Proba, FusionDiagnostics]: ...  # fmt: skip
    @overload
    def __call__(self, inputs: Input, /, *, keys: Given = ..., flow_ids: Given = ...,
                 return_diagnostics: bool) -> Fused: ...  # fmt: skip


def fuses_samples(method: Callable[..., Fused]) -> Method[FusesSamples]:
    """A method that fuses samples X."""
    return cast("Method[FusesSamples]", method)


def fuses_predictions(method: Callable[..., Fused]) -> Method[FusesPredictions]:
    """A method that fuses the estimators' predictions."""
    return cast("Method[FusesPredictions]", method)


def streams_samples(method: Callable[..., Fused]) -> Method[Streams[Features]]:
    """A streaming method that fuses samples X."""
    return cast("Method[Streams[Features]]", method)


def streams_predictions(method: Callable[..., Fused]) -> Method[Streams[Predictions]]:
    """A streaming method that fuses the estimators' predictions."""
    return cast("Method[Streams[Predictions]]", method)
