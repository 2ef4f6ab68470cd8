#!/usr/bin/env bash
# Sets up .venv, builds and installs the package, and runs the test suite.
# Usage: tools/test.sh [--quick] [pytest args...]
#   --quick  leaves out the slowest checks, for a run while working: the leak check that runs
#            the suite a second time, and the tests marked other_processes (the C++ build of the
#            core's native tests, the local Dask cluster, the mypy runs, and the demo and documented
#            code, each run in a new interpreter), and runs on every core (pytest-xdist). The whole
#            suite (no --quick) runs everything, one test at a time.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=()
if [ "${1:-}" = "--quick" ]; then
  shift
  quick=(-m "not other_processes" --deselect tests/bindings/test_leaks.py::test_the_whole_suite_leaks_nothing_at_exit -n auto)
fi
bash tools/venv.sh test
echo "tools/test.sh: running the test suite${quick:+ without its slowest checks, on every core}" >&2
.venv/bin/python -m pytest "${quick[@]}" "$@"
