"""A picture of the diagnostics: each estimator's distance to the average conflict, its penalty
and its weight over the samples."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np

from ._diagnostics import FusionDiagnostics, Matrix
from ._install import install_hint

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.patches import Rectangle
    from matplotlib.legend import Legend
    from matplotlib.lines import Line2D


@dataclass(frozen=True)
class DiagnosticsPlot:
    """What `plot_diagnostics` drew."""

    distance_axes: Axes
    penalty_axes: Axes
    weight_axes: Axes
    distance_lines: list[Line2D]  # one per estimator
    threshold_line: Line2D  # conflict_threshold, on the distance axes
    penalty_lines: list[Line2D]  # one per estimator
    episode_spans: list[list[Rectangle]]  # per estimator, its runs in penalty, on the penalty axes
    weight_lines: list[Line2D]  # one per row of `FusionDiagnostics.weights`
    legend: Legend  # the only one, outside the axes


def _draw(axes: Axes, rows: Matrix, names: Sequence[str], ylabel: str) -> list[Line2D]:
    samples = np.arange(rows.shape[1])
    colours = [f"C{i}" for i in range(len(names))]
    lines = [
        axes.plot(samples, row, linewidth=1, label=name, color=colour)[0]
        for row, name, colour in zip(rows, names, colours)
    ]
    axes.set_ylabel(ylabel)
    axes.grid(True, alpha=0.3)
    return lines


def plot_diagnostics(
    diagnostics: FusionDiagnostics, *, ax: Sequence[Axes] | None = None
) -> DiagnosticsPlot:
    """Draw, sample by sample, each estimator's distance to the average conflict with the
    conflict threshold (top), its penalty with its episodes in penalty shaded (middle) and its
    weight, with the base rate's (bottom).

    One legend, outside the axes on the right, names the lines of all three.

    Parameters
    ----------
    diagnostics : FusionDiagnostics
        From a fusion call made with `return_diagnostics=True`.
    ax : three matplotlib Axes, default=None
        Where to draw the distances, the penalties and the weights. None: a new figure with
        three rows that share the sample axis.

    Returns
    -------
    DiagnosticsPlot
        The axes, the lines drawn on each, and the legend.

    Raises
    ------
    ImportError
        When matplotlib is not installed (the `plot` extra); the message says what to install.
    """
    try:
        import matplotlib.pyplot as plt
    except ImportError as error:
        message = f"plot_diagnostics needs matplotlib: {install_hint('plot')}"
        raise ImportError(message) from error
    if ax is None:
        _, (top, middle, bottom) = plt.subplots(
            3, 1, sharex=True, constrained_layout=True, figsize=(9, 7)
        )
    else:
        top, middle, bottom = ax
    distances = _draw(top, diagnostics.dist_to_avg, diagnostics.names, "distance to average")
    threshold = top.axhline(
        diagnostics.conflict_threshold, color="black", linestyle="--", linewidth=1,
        label="conflict threshold",
    )
    penalties = _draw(middle, diagnostics.penalties, diagnostics.names, "penalty")
    # Each run of samples in penalty shaded in its estimator's colour, from its first sample
    # to the one that ended it.
    spans = [
        [middle.axvspan(start, stop, color=f"C{row}", alpha=0.12, linewidth=0) for start, stop in runs]
        for row, runs in enumerate(diagnostics.penalty_episodes())
    ]
    weights = _draw(bottom, diagnostics.weights, diagnostics.weight_names, "weight")
    bottom.set_xlabel("sample")
    # The weight axes hold every estimator's line and the base rate's, in the colours of all
    # three axes; the legend sits to the right of the top axes, clear of the data.
    legend = top.legend(
        handles=[*weights, threshold], loc="upper left", bbox_to_anchor=(1.01, 1.0),
        borderaxespad=0.0, fontsize="small",
    )
    return DiagnosticsPlot(top, middle, bottom, distances, threshold, penalties, spans, weights, legend)
