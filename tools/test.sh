#!/usr/bin/env bash
# Sets up .venv, builds and installs the package, and runs the test suite.
# Usage: tools/test.sh [--quick] [pytest args...]
#   --quick  leaves out the slowest checks, for a run while working: the leak check that runs
#            the whole suite a second time, the C++ build of the core's native tests
#            (tests/native), the local Dask cluster, the mypy runs, and the demo and README code,
#            each run in a new interpreter. The whole suite (no --quick) runs everything.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=()
if [ "${1:-}" = "--quick" ]; then
  shift
  quick=(
    --deselect tests/test_leaks.py::test_the_whole_suite_leaks_nothing_at_exit
    --ignore tests/test_native.py
    --ignore tests/test_learn_dask.py
    --ignore tests/test_learn_typing.py
    --deselect tests/test_examples.py::test_readme_code_runs
    --deselect tests/test_examples.py::test_demo_runs_end_to_end
    --deselect tests/test_examples.py::test_examples_and_readme_code_pass_mypy_strict
  )
fi
bash tools/venv.sh test
.venv/bin/python -m pytest "${quick[@]}" "$@"
