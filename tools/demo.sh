#!/usr/bin/env bash
# Sets up .venv, builds and installs the package with the demo's extras, and runs the demo.
# Arguments go to the demo (for example: tools/demo.sh --plot docs/degrading_run.png).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/venv.sh demo
echo "tools/demo.sh: running examples/demo.py" >&2
.venv/bin/python examples/demo.py "$@"
