"""End-to-end demo: fuse four scikit-learn classifiers with qelt_cpp.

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
import qelt_cpp as q
from demo_fusion import (
    PRIOR,
    TRUST,
    Fusion,
    degraded,
    format_table,
    interleaved_flows,
    reordered,
    score_rows,
    stream_of,
    trust_score,
)
from demo_models import Experiment, train
from demo_plot import plot_trace, traced_run

SCORES = ["accuracy", "MCC"]
SPLIT_SCORES = ["accuracy", "MCC", "acc. after", "MCC after"]


def show_trust(experiment: Experiment) -> None:
    rows = []
    for model in experiment.models:
        record = q.BSL_SM_cpp()
        record.trust_from_mcc(trust_score(model.validation_mcc))
        trust = record.trust
        rows.append((model.name, [model.validation_mcc, trust.b, trust.d, trust.u]))
    print(format_table(["model", "validation MCC", "belief", "disbelief", "uncertainty"], rows))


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
    stream = stream_of(experiment)
    samples = len(stream.truth)
    print(
        f"Digits 5-9 against 0-4: {experiment.train_size} samples to train, "
        f"{experiment.validation_size} to score the models, {samples} to fuse.\n"
    )
    print("Trust from the validation MCC (trust_from_mcc, evidence weight 2):")
    show_trust(experiment)

    fusions = [Fusion("qelt_cpp, prior mode", PRIOR), Fusion("qelt_cpp, trust mode", TRUST)]
    print("\nTest set, every model healthy:")
    print(format_table(["method", *SCORES], score_rows(stream, fusions)))

    failing = int(np.argmax(stream.validation_mccs))
    start = samples // 2
    broken = degraded(stream, failing, start)
    static = [
        Fusion("qelt_cpp, prior mode, fixed trust", PRIOR, adaptive=False),
        Fusion("qelt_cpp, trust mode, fixed trust", TRUST, adaptive=False),
    ]
    print(
        f"\n'{stream.names[failing]}', the most trusted model, inverts its predictions "
        f"from sample {start} on.\n'after': samples {start}-{samples - 1} only. "
        "'fixed trust': no conflict is ever found, so the\n"
        "trust derived from the validation MCC stays as it is:"
    )
    print(
        format_table(
            ["method", *SPLIT_SCORES], score_rows(broken, [*fusions, *static], since=start)
        )
    )

    order, flow_ids = interleaved_flows(stream.truth, seed=seed)
    flows = reordered(stream, order, flow_ids)
    per_flow = [
        Fusion("qelt_cpp, prior mode, one state", PRIOR),
        Fusion("qelt_cpp, prior mode, multi_flow", PRIOR, per_flow=True),
        Fusion("qelt_cpp, trust mode, one state", TRUST),
        Fusion("qelt_cpp, trust mode, multi_flow", TRUST, per_flow=True),
    ]
    print(
        f"\nThe same test samples as {len(set(flow_ids.tolist()))} flows of one class each, "
        "four open at a time\nand their samples interleaved. "
        "'one state': the ensemble adapts over the whole mixed stream;\n"
        "'multi_flow': it keeps a separate state per flow id:"
    )
    print(format_table(["method", *SCORES], score_rows(flows, per_flow)))

    pictured = fusions[1]  # the mode that copes with the failure on this shuffled stream
    trace = traced_run(broken, pictured)
    plot_trace(trace, broken, pictured, failing, start, plot_path)
    print(f"\nPenalties and effective weights of the degrading run ({pictured.label}): {plot_path}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
