#!/usr/bin/env bash
# Sets up .venv, builds and installs the package, and runs the throughput benchmarks.
# Usage: tools/bench.sh [--quick] [other options of python -m benchmarks --help]
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/venv.sh test
.venv/bin/python -m benchmarks "$@"
