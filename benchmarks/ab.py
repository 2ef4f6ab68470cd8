"""A/B timing of two builds on every benchmark row: each round runs the benchmark once with
build A and once with build B, alternately, so that a change of load on a shared machine falls on
both alike; the table gives each row's median over the rounds.

    python -m benchmarks.ab A_PYTHON B_PYTHON [--rounds 7] [-- BENCHMARK OPTIONS]

A_PYTHON and B_PYTHON are the interpreters of two environments, each with its own build of
qelt_cpp installed (`VENV=.venv-a bash tools/venv.sh test` in a checkout of each commit). Both run
this checkout's benchmark code, so only the build differs; each row is still checked bit for bit
against its own build's plain per-sample steps.
"""

import argparse
import json
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

KEY_FIELDS = ("workload", "flows", "models", "samples", "base_rate_choice", "target_share")
CHECKOUT = Path(__file__).resolve().parent.parent  # where `python -m benchmarks` finds this code


def one_run(python, options, path):
    subprocess.run([python, "-m", "benchmarks", "--json", str(path), *options], check=True,
                   stdout=subprocess.DEVNULL, cwd=CHECKOUT)
    with open(path) as rows:
        return [json.loads(line) for line in rows]


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m benchmarks.ab", description=__doc__.split("\n\n")[0])
    parser.add_argument("a_python")
    parser.add_argument("b_python")
    parser.add_argument("--rounds", type=int, default=7)
    argv = sys.argv[1:] if argv is None else argv
    split = argv.index("--") if "--" in argv else len(argv)
    args = parser.parse_args(argv[:split])
    options = argv[split + 1:]  # those of python -m benchmarks
    times = {"A": {}, "B": {}}
    kernels = {}
    with tempfile.TemporaryDirectory() as scratch:
        for round_number in range(args.rounds):
            for build, python in (("A", args.a_python), ("B", args.b_python)):
                for row in one_run(python, options, Path(scratch) / f"{build}.json"):
                    key = tuple(row[field] for field in KEY_FIELDS)
                    times[build].setdefault(key, []).append(row["pipeline_ns"])
                    kernels[key] = row["kernel"]
            print(f"round {round_number + 1} of {args.rounds} done", file=sys.stderr, flush=True)
    print(f"median CPU ns per sample over {args.rounds} rounds, A then B alternately; "
          "B/A above 1 means B is slower")
    print(f"{'load':>7} {'flows':>6} {'n':>3} {'N':>9} {'brc':>3} {'flip%':>5} {'kernel':>8} "
          f"{'A ns':>8} {'B ns':>8} {'B/A':>6}")
    for key, a_times in times["A"].items():
        workload, flows, models, samples, choice, share = key
        a = statistics.median(a_times)
        b = statistics.median(times["B"][key])
        print(f"{workload:>7} {flows or '-':>6} {models:>3} {samples:>9} {choice:>3} {100 * share:>5.0f} "
              f"{kernels[key]:>8} {a:>8.1f} {b:>8.1f} {b / a:>6.3f}")


if __name__ == "__main__":
    main()
