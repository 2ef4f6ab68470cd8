"""Instructions per sample on every benchmark row, counted by callgrind: a speed check that a shared
machine cannot disturb (wall time moves by a third there; these counts do not move at all).

    python -m benchmarks.instructions                      # every row of the benchmark's grid
    python -m benchmarks.instructions --rows 'uniform|real'  # the rows whose label matches
    python -m benchmarks.instructions --json before.json   # ... and keep the counts
    python -m benchmarks.instructions --baseline before.json  # beside counts kept earlier
    python -m benchmarks.instructions --against OTHER/bin/python  # beside another build's

Each row runs one `predict_proba` call of a fresh classifier under `valgrind --tool=callgrind`,
which counts the instructions executed during that call (the engine, and the memcpy and the like
that it calls; the interpreter's share, a few thousand instructions a call, is below 0.05 per
sample), divided by the samples. The workloads are those of
`python -m benchmarks` (the same options choose them), built once outside valgrind and shared by
both builds with `--against`; they are shorter by default (2·10^5 samples), so that the whole grid
takes a few minutes. Valgrind's CPU has no AVX-512: rows take the SSE2 or AVX2 kernel that it
offers (the `kernel` column), the same in every build, so compare counts, not kernels.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

from .run import _floats, _int, _ints, build_workload, grid

MODES = {0: "prior", 1: "trust"}
CHECKOUT = Path(__file__).resolve().parent.parent
# The extension is stripped, so the call is marked by what has symbols: callgrind dumps its counts
# before every call of libc's getppid, which the child makes right before and right after each
# predict_proba call, and nothing else makes.
MARKER = "getppid"


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="python -m benchmarks.instructions",
                                     description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", metavar="REGEX",
                        help="only the rows whose label (as printed) matches, e.g. 'uniform|n=64'")
    parser.add_argument("--samples", type=_int, default=2 * 10**5, help="samples per row (default 2e5)")
    parser.add_argument("--max-cells", type=_int, default=32 * 10**5,
                        help="cap on models x samples of a row (default 3.2e6: 5e4 samples at 64 models)")
    parser.add_argument("--models", type=_ints, default=[2, 5, 16, 64])
    parser.add_argument("--flows", type=_ints, default=[1, 100, 100_000])
    parser.add_argument("--flow-models", type=_ints, default=[5, 16])
    parser.add_argument("--shares", type=_floats, default=[0.0, 0.05, 0.3])
    parser.add_argument("--uniform-models", type=_ints, default=[5, 64])
    parser.add_argument("--real", action=argparse.BooleanOptionalAction, default=True)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--kernel", default="automatic",
                        help="the run kernel of every row, as QELT_cpp._kernel takes it (default automatic)")
    parser.add_argument("--python", default=sys.executable,
                        help="the interpreter whose qelt_cpp is counted (default this one)")
    parser.add_argument("--against", metavar="PYTHON",
                        help="also count another build (another environment's interpreter) on the "
                             "same workloads, and print both")
    parser.add_argument("--baseline", metavar="JSON", help="counts written by --json before, to print beside")
    parser.add_argument("--json", metavar="PATH", help="write the counts, one JSON object per row")
    parser.add_argument("--child", metavar="DIR", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    args.flows = [f for f in args.flows if f > 0]
    args.uniform_models = [n for n in args.uniform_models if n > 0]
    return args


def label(kind, flows, n, share, mode):
    return f"{kind} flows={flows or '-'} n={n} flips={100 * share:g}% {MODES[mode]}"


def prepare(args, directory):
    """Writes each row's workload to `directory` (once per workload, for both modes) and returns
    the rows: label, workload file, mode, samples."""
    rows = []
    pattern = re.compile(args.rows) if args.rows else None
    for index, (kind, flows, n, share) in enumerate(grid(args)):
        wanted = [mode for mode in MODES if pattern is None or pattern.search(label(kind, flows, n, share, mode))]
        if not wanted:
            continue
        samples = min(args.samples, args.max_cells // n)
        workload = build_workload(kind, flows, n, samples, share, args.seed + index)
        path = Path(directory) / f"workload-{index}.npz"
        arrays = {"predictions": np.stack(workload.predictions), "mcc": workload.mcc}
        if workload.flow_ids is not None:
            arrays["flow_ids"] = workload.flow_ids
        np.savez(path, **arrays)
        rows += [{"label": label(kind, flows, n, share, mode), "file": str(path), "mode": mode,
                  "samples": samples, "kernel": args.kernel} for mode in wanted]
    return rows


def run_rows(directory):
    """In the child, under valgrind: one predict_proba call per row, in order."""
    import qelt_cpp

    rows = json.loads((Path(directory) / "rows.json").read_text())
    done = []
    for row in rows:
        arrays = np.load(row["file"])
        predictions = arrays["predictions"]
        classifier = qelt_cpp.QELT_cpp(base_rate_choice=row["mode"])
        models = []
        for i, (cache, mcc) in enumerate(zip(predictions, arrays["mcc"])):
            model = qelt_cpp.BSL_SM_cpp()
            model.name = f"m{i}"
            model.prediction_cache = np.ascontiguousarray(cache)
            model.trust_from_mcc(float(mcc))
            classifier.add_model(model)
            models.append(model)
        if "flow_ids" in arrays:
            classifier.multi_flow = True
            classifier.id_list = arrays["flow_ids"]
        classifier._kernel = row["kernel"]
        out = np.empty(predictions.shape[1], dtype=np.float32)
        kernel = classifier._run_kernel
        os.getppid()
        classifier.predict_proba(out)
        os.getppid()
        conflicts = sum(m.pcumulative_conflict + m.ncumulative_conflict for m in models)
        done.append({"kernel": kernel, "conflicts": conflicts, "checksum": int(out.view(np.uint32).sum(dtype=np.uint64))})
    (Path(directory) / "done.json").write_text(json.dumps(done))


def count(python, directory, rows):
    """Instructions per sample of each row with `python`'s build, and what the child saw."""
    out = Path(directory) / f"callgrind-{abs(hash(python))}"
    out.mkdir()
    (Path(directory) / "rows.json").write_text(json.dumps(rows))
    command = ["valgrind", "--tool=callgrind", f"--dump-before={MARKER}",
               f"--callgrind-out-file={out}/callgrind.out", python, "-m", "benchmarks.instructions",
               "--child", str(directory)]
    subprocess.run(command, check=True, cwd=CHECKOUT, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    done = json.loads((Path(directory) / "done.json").read_text())
    # Two dumps per row, numbered in order: what came before its call, then the call.
    dumps = sorted(out.glob("callgrind.out.*"), key=lambda p: int(p.name.rsplit(".", 1)[1]))
    if len(dumps) != 2 * len(rows):
        raise RuntimeError(f"callgrind wrote {len(dumps)} dumps for {len(rows)} calls")
    totals = [_total(dump) for dump in dumps[1::2]]
    return [dict(row, instructions=total / row["samples"], **seen) for row, total, seen in zip(rows, totals, done)]


def _total(dump):
    text = dump.read_text()
    found = re.search(r"^(?:summary|totals):\s*(\d+)", text, re.M)
    return int(found.group(1)) if found else 0


def main(argv=None, out=sys.stdout):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    if args.child:
        run_rows(args.child)
        return None
    baseline = {}
    if args.baseline:
        with open(args.baseline) as kept:
            baseline = {row["label"]: row for row in map(json.loads, kept)}
    with tempfile.TemporaryDirectory() as directory:
        rows = prepare(args, directory)
        counted = count(args.python, directory, rows)
        other = count(args.against, directory, rows) if args.against else None
    title = f"instructions per sample inside predict_proba, counted by callgrind ({args.python})"
    print(title, file=out)
    columns = f"{'row':<44} {'kernel':>7} {'samples':>8} {'instr':>9}"
    if other is not None:
        columns += f" {'against':>9} {'ratio':>7}"
    if baseline:
        columns += f" {'baseline':>9} {'ratio':>7}"
    print(columns, file=out)
    for index, row in enumerate(counted):
        line = f"{row['label']:<44} {row['kernel']:>7} {row['samples']:>8} {row['instructions']:>9.1f}"
        if other is not None:
            theirs = other[index]["instructions"]
            line += f" {theirs:>9.1f} {row['instructions'] / theirs:>7.3f}"
            if other[index]["checksum"] != row["checksum"]:
                line += "  outputs differ"
        if baseline:
            kept = baseline.get(row["label"])
            if kept is None or (kept["samples"], kept["kernel"]) != (row["samples"], row["kernel"]):
                line += f" {'-':>9} {'-':>7}"
            else:
                line += f" {kept['instructions']:>9.1f} {row['instructions'] / kept['instructions']:>7.3f}"
                if kept.get("checksum") != row["checksum"]:
                    line += "  outputs differ"
        print(line, file=out, flush=True)
    if args.json:
        with open(args.json, "w") as written:
            for row in counted:
                print(json.dumps({k: v for k, v in row.items() if k != "file"}), file=written)
    return counted


if __name__ == "__main__":
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    main()
