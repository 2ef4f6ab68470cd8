#!/usr/bin/env bash
# Sets up .venv, builds and installs the package, and runs the test suite.
# Usage: tools/test.sh [--quick] [pytest args...]
#   --quick  leaves out the slowest checks, for a run while working: the leak check that runs
#            the whole suite a second time, the C++ build of the core's native tests
#            (tests/native), the local Dask cluster, and the mypy runs. The whole suite (no
#            --quick) runs everything.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=()
if [ "${1:-}" = "--quick" ]; then
  shift
  quick=(
    --deselect tests/test_leaks.py::test_the_whole_suite_leaks_nothing_at_exit
    --ignore tests/test_native.py
    --ignore tests/test_learn_dask.py
    -m "not mypy"
  )
fi
bash tools/venv.sh test
.venv/bin/python -m pytest "${quick[@]}" "$@"
