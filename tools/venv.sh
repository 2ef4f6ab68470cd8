#!/usr/bin/env bash
# Creates a virtual environment with CPython 3.12 (once) and installs the package with the given
# extras into it. The environment is .venv unless VENV names another; further arguments go to pip.
# Usage: tools/venv.sh EXTRAS [PIP ARGS...]   (for example: tools/venv.sh test)
#
# The package is built inside the environment itself, not in pip's isolated build environment:
# that one lives at a new temporary path each time, so CMake saw a new nanobind on every install
# and rebuilt it and everything linked to it. With stable paths, the build directory of
# pyproject.toml is reused and only what changed is compiled again.
#
# It says what it is doing, and shows the compiler's progress ([done/total] per file) while it
# builds; pip's whole output goes to build/pip-install-VENV.log, shown when the install fails.
set -euo pipefail
cd "$(dirname "$0")/.."
venv=${VENV:-.venv}
extras=$1
shift
say() { echo "tools/venv.sh: $*" >&2; }
if [ ! -x "$venv/bin/python" ]; then
  say "creating $venv with CPython 3.12"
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
say "installing the build tools and the dependencies of '.[${extras}]' into $venv"
install_requirements
install_requirements --backend
say "building and installing qelt_cpp with '${extras}' (the first build compiles the C++ core, a few minutes; later ones only what changed)"
mkdir -p build
log="build/pip-install-$(basename "$venv").log"
status=0
"$venv/bin/python" -m pip install -v --no-build-isolation "$@" ".[${extras}]" 2>&1 | tee "$log" \
  | { grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] ' | sed -u 's/^ */  /' || true; } || status=$?
if [ "$status" -ne 0 ]; then
  tail -n 60 "$log" >&2
  say "the install failed (exit status $status); the whole output is in $log"
  exit "$status"
fi
say "installed into $venv"
