#!/usr/bin/env bash
# Sets up .venv, builds and installs the package, and runs the throughput benchmarks.
# Usage: tools/bench.sh [--quick] [other options of python -m benchmarks --help]
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/venv.sh test
echo "tools/bench.sh: running the throughput benchmarks" >&2
.venv/bin/python -m benchmarks "$@"
