#!/usr/bin/env bash
# Creates a virtual environment with CPython 3.12 (once) and installs the package with the given
# extras into it. The environment is .venv unless VENV names another; further arguments go to pip.
# Usage: tools/venv.sh EXTRAS [PIP ARGS...]   (for example: tools/venv.sh test)
#
# The package is built inside the environment itself, not in pip's isolated build environment:
# that one lives at a new temporary path each time, so CMake saw a new nanobind on every install
# and rebuilt it and everything linked to it. With stable paths, the build directory of
# pyproject.toml is reused and only what changed is compiled again.
set -euo pipefail
cd "$(dirname "$0")/.."
venv=${VENV:-.venv}
extras=$1
shift
if [ ! -x "$venv/bin/python" ]; then
  "$(bash tools/python312.sh)" -m venv "$venv"
  "$venv/bin/python" -m pip install --quiet --upgrade pip
fi
# What pip would install into an isolated build environment, then the package without one.
install_requirements() {
  local listed
  listed=$("$venv/bin/python" tools/build_requirements.py "$@")
  if [ -n "$listed" ]; then
    mapfile -t requirements <<<"$listed"
    "$venv/bin/python" -m pip install --quiet "${requirements[@]}"
  fi
}
install_requirements
install_requirements --backend
"$venv/bin/python" -m pip install --quiet --no-build-isolation "$@" ".[${extras}]"
