#!/usr/bin/env bash
# Sets up .venv, builds and installs the package, and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/venv.sh test
.venv/bin/python examples/opinions.py
