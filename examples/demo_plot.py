"""The picture of a degrading run: every model's penalty and effective weight, sample by sample."""

from __future__ import annotations

import contextlib
import ctypes
import os
import sys
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only: no display needed

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import numpy.typing as npt  # noqa: E402
from demo_fusion import PRIOR, Fusion, Stream, build  # noqa: E402
from demo_models import Probabilities  # noqa: E402

Matrix = npt.NDArray[np.float64]


@contextlib.contextmanager
def c_stdout_to_devnull() -> Iterator[None]:
    """Send whatever native code writes to file descriptor 1 to /dev/null for the duration.

    The debug trace is printf'd into C stdio's own buffer, which Python's sys.stdout knows nothing
    about, so redirecting sys.stdout would not catch it: swap the descriptor itself.
    """
    libc = ctypes.CDLL(None)
    # Anything already buffered, by Python or by C, belongs on the terminal: write it out first.
    sys.stdout.flush()
    libc.fflush(None)
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, 1)
        yield
    finally:
        # The trace is still partly in C's buffer; flush it while fd 1 is /dev/null.
        libc.fflush(None)
        os.dup2(saved, 1)
        os.close(devnull)
        os.close(saved)


@dataclass(frozen=True)
class Trace:
    probabilities: Probabilities
    penalties: Matrix  # one row per model
    weights: Matrix  # one row per model, plus the previous prediction's row in "prior" mode


def traced_run(stream: Stream, fusion: Fusion) -> Trace:
    """Run `fusion` with the debug trace on; keep the diagnostic matrices, drop the text."""
    ensemble = build(stream, fusion)
    ensemble.classifier.enable_debugging = True
    out = np.empty(len(stream.truth), dtype=np.float32)
    with c_stdout_to_devnull():
        ensemble.classifier.predict_proba(out)
    return Trace(
        probabilities=out,
        penalties=np.asarray(ensemble.classifier.slm_penalties, dtype=np.float64),
        weights=np.asarray(ensemble.classifier.slm_weights, dtype=np.float64),
    )


def plot_trace(
    trace: Trace, stream: Stream, fusion: Fusion, failing: int, start: int, path: Path
) -> None:
    samples = np.arange(trace.penalties.shape[1])
    names = list(stream.names)
    weight_names = names + (["previous prediction"] if fusion.mode == PRIOR else [])

    fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(10, 6.5), constrained_layout=True)
    for row, name in enumerate(names):
        top.plot(samples, trace.penalties[row], linewidth=1.2, label=name)
    for row, name in enumerate(weight_names):
        bottom.plot(samples, trace.weights[row], linewidth=0.9, label=name)
    for axis in (top, bottom):
        axis.axvline(start, color="black", linestyle="--", linewidth=1)
        axis.grid(True, alpha=0.3)
    top.set_ylabel("penalty")
    top.set_title(
        f"{fusion.label}: '{names[failing]}' inverts its predictions from sample {start} on"
    )
    top.legend(loc="upper left", fontsize="small")
    bottom.set_ylabel("effective weight")
    bottom.set_xlabel("sample")
    bottom.legend(loc="upper left", fontsize="small")

    path.parent.mkdir(parents=True, exist_ok=True)
    # No software stamp: the file then depends only on the data it shows.
    fig.savefig(path, dpi=100, metadata={"Software": None})
    plt.close(fig)
