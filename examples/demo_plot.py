"""The picture of a degrading run: every model's distance to the average conflict, penalty and
weight, sample by sample."""

from __future__ import annotations

from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only: no display needed

import matplotlib.pyplot as plt  # noqa: E402
from demo_fusion import Fusion, Stream, configured  # noqa: E402

from qelt_learn import QELTVotingClassifier, plot_diagnostics  # noqa: E402


def plot_degrading_run(
    ensemble: QELTVotingClassifier,
    stream: Stream,
    fusion: Fusion,
    failing: int,
    start: int,
    path: Path,
) -> None:
    """Fuse `stream` as `fusion` says, recording the diagnostics, and draw them into `path`."""
    _, diagnostics = configured(ensemble, fusion).fuse_proba(
        stream.probabilities, return_diagnostics=True
    )
    fig, axes = plt.subplots(3, 1, sharex=True, figsize=(10, 8), constrained_layout=True)
    drawn = plot_diagnostics(diagnostics, ax=axes)
    for axis in (drawn.distance_axes, drawn.penalty_axes, drawn.weight_axes):
        axis.axvline(start, color="grey", linestyle=":", linewidth=1)
    drawn.distance_axes.set_title(
        f"{fusion.label}: '{stream.names[failing]}' inverts its predictions from sample {start} on"
    )
    path.parent.mkdir(parents=True, exist_ok=True)
    # No software stamp: the file then depends only on the data it shows.
    fig.savefig(path, dpi=100, metadata={"Software": None})
    plt.close(fig)
