"""End-to-end demo: fuse four scikit-learn classifiers with qelt_learn's QELTVotingClassifier.

1. Train four different models, derive each one's trust from its validation MCC.
2. Fuse their test predictions and compare with each model alone and with soft voting.
3. Let the most trusted model fail half-way through the stream and see who copes.
4. Interleave the samples as flows and keep a separate adaptive state per flow.
5. Draw the penalties and effective weights of the degrading run.

Run it with `bash tools/demo.sh` (or `python examples/demo.py --help` inside the venv).
"""

from __future__ import annotations

import argparse
from collections.abc import Sequence
from pathlib import Path

import numpy as np
from demo_fusion import (
    Fusion,
    degraded,
    format_table,
    interleaved_flows,
    reordered,
    score_rows,
    stream_of,
)
from demo_models import Experiment, train
from demo_plot import plot_degrading_run

SCORES = ["accuracy", "MCC"]
SPLIT_SCORES = ["accuracy", "MCC", "acc. after", "MCC after"]


def show_trust(experiment: Experiment) -> None:
    ensemble = experiment.ensemble
    rows = [
        (name, [mcc, skill, belief, weight])
        for name, mcc, skill, (belief, _, _), weight in zip(
            ensemble.named_estimators_,
            ensemble.mcc_.tolist(),
            ensemble.scores_.tolist(),
            ensemble.trust_.tolist(),
            ensemble.weights_.tolist(),
        )
    ]
    print(format_table(["model", "validation MCC", "log-loss skill", "belief", "weight"], rows))
    print(f"(the base rate weighs {ensemble.weights_[-1]:.3f}; in 'trust' mode it is the most "
          "trusted model's prediction)")


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument(
        "--plot",
        type=Path,
        default=Path("build/demo/degrading_run.png"),
        help="where to write the picture of the degrading run (default: %(default)s)",
    )
    parser.add_argument(
        "--seed", type=int, default=0, help="seed of the split, the models and the flows"
    )
    args = parser.parse_args(argv)
    plot_path: Path = args.plot
    seed: int = args.seed

    experiment = train(seed)
    ensemble = experiment.ensemble
    stream = stream_of(experiment)
    samples = len(stream.truth)
    print(
        f"Digits 5-9 against 0-4: {experiment.train_size} samples to train, "
        f"{experiment.validation_size} to score the models, {samples} to fuse.\n"
    )
    print("Each model's scores on the validation share, and the trust and weight they earn:")
    show_trust(experiment)

    fusions = [Fusion("QELT, prior mode", "prior"), Fusion("QELT, trust mode", "trust")]
    print("\nTest set, every model healthy:")
    print(format_table(["method", *SCORES], score_rows(ensemble, stream, fusions)))

    failing = int(np.argmax(stream.validation_mccs))
    start = samples // 2
    broken = degraded(stream, failing, start)
    static = [
        Fusion("QELT, prior mode, fixed trust", "prior", adaptive=False),
        Fusion("QELT, trust mode, fixed trust", "trust", adaptive=False),
    ]
    print(
        f"\n'{stream.names[failing]}', the best model by validation MCC, inverts its predictions "
        f"from sample {start} on.\n'after': samples {start}-{samples - 1} only. "
        "'fixed trust': no conflict is ever found, so the\n"
        "trust derived from the validation share stays as it is:"
    )
    rows = score_rows(ensemble, broken, [*fusions, *static], since=start)
    print(format_table(["method", *SPLIT_SCORES], rows))

    order, flow_ids = interleaved_flows(stream.truth, seed=seed)
    flows = reordered(stream, order, flow_ids)
    per_flow = [
        Fusion("QELT, prior mode, one state", "prior"),
        Fusion("QELT, prior mode, per flow", "prior", per_flow=True),
        Fusion("QELT, trust mode, one state", "trust"),
        Fusion("QELT, trust mode, per flow", "trust", per_flow=True),
    ]
    print(
        f"\nThe same test samples as {len(set(flow_ids.tolist()))} flows of one class each, "
        "four open at a time\nand their samples interleaved. "
        "'one state': the ensemble adapts over the whole mixed stream;\n"
        "'per flow': it keeps a separate state per flow id:"
    )
    print(format_table(["method", *SCORES], score_rows(ensemble, flows, per_flow)))

    pictured = fusions[1]  # the mode that copes with the failure on this shuffled stream
    plot_degrading_run(ensemble, broken, pictured, failing, start, plot_path)
    print(f"\nPenalties and effective weights of the degrading run ({pictured.label}): {plot_path}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
