"""A picture of the diagnostics: each estimator's penalty and effective weight over the samples."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np

from ._diagnostics import FusionDiagnostics, Matrix

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.lines import Line2D


@dataclass(frozen=True)
class DiagnosticsPlot:
    """What `plot_diagnostics` drew."""

    penalty_axes: Axes
    weight_axes: Axes
    penalty_lines: list[Line2D]  # one per estimator
    weight_lines: list[Line2D]  # one per row of `FusionDiagnostics.weights`


def _draw(axes: Axes, rows: Matrix, names: Sequence[str], ylabel: str) -> list[Line2D]:
    samples = np.arange(rows.shape[1])
    lines = [axes.plot(samples, row, linewidth=1, label=name)[0] for row, name in zip(rows, names)]
    axes.set_ylabel(ylabel)
    axes.grid(True, alpha=0.3)
    axes.legend(loc="upper left", fontsize="small")
    return lines


def plot_diagnostics(
    diagnostics: FusionDiagnostics, *, ax: Sequence[Axes] | None = None
) -> DiagnosticsPlot:
    """Draw each estimator's penalty (above) and effective weight (below) sample by sample.

    Parameters
    ----------
    diagnostics : FusionDiagnostics
        From a fusion call made with `return_diagnostics=True`.
    ax : pair of matplotlib Axes, default=None
        Where to draw the penalties and the weights. None: a new figure with two rows that share
        the sample axis.

    Returns
    -------
    DiagnosticsPlot
        The two axes and the lines drawn on each.

    Raises
    ------
    ImportError
        When matplotlib is not installed: `pip install 'qelt_cpp[plot]'`.
    """
    try:
        import matplotlib.pyplot as plt
    except ImportError as error:
        message = "plot_diagnostics needs matplotlib: pip install 'qelt_cpp[plot]'"
        raise ImportError(message) from error
    if ax is None:
        _, (top, bottom) = plt.subplots(2, 1, sharex=True, constrained_layout=True)
    else:
        top, bottom = ax
    penalties = _draw(top, diagnostics.penalties, diagnostics.names, "penalty")
    weights = _draw(bottom, diagnostics.weights, diagnostics.weight_names, "effective weight")
    bottom.set_xlabel("sample")
    return DiagnosticsPlot(top, bottom, penalties, weights)
