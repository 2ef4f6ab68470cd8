#!/usr/bin/env bash
# Creates .venv with CPython 3.12 (once) and installs the package with the given extras.
# Usage: tools/venv.sh EXTRAS   (for example: tools/venv.sh test)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -x .venv/bin/python ]; then
  "$(bash tools/python312.sh)" -m venv .venv
  .venv/bin/python -m pip install --quiet --upgrade pip
fi
.venv/bin/python -m pip install --quiet ".[${1}]"
