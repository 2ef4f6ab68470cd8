#!/usr/bin/env bash
# Creates a virtual environment with CPython 3.12 (once) and installs the package with the given
# extras into it. The environment is .venv unless VENV names another; further arguments go to pip.
# Usage: tools/venv.sh EXTRAS [PIP ARGS...]   (for example: tools/venv.sh test)
#
# Every install is held to tools/constraints.txt, which pins the whole tool chain (pip, the build
# tools, the test runner, the type checker and what it reads): a new release reaches the tests only
# when that file is changed on purpose. pyproject.toml keeps minimum versions for users.
#
# The dependencies are installed first, the usual way: one that comes as a source distribution is
# built in an isolated environment with whatever build backend it names. Only the package itself is
# then built inside the environment, not in pip's isolated one: that one lives at a new temporary
# path each time, so CMake saw a new nanobind on every install and rebuilt it and everything linked
# to it. With stable paths, the build directory of pyproject.toml is reused and only what changed is
# compiled again.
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
fi
pinned=(--constraint tools/constraints.txt)
"$venv/bin/python" -m pip install --quiet "${pinned[@]}" pip
# Installs what tools/build_requirements.py lists with the given arguments.
install_requirements() {
  local listed
  listed=$("$venv/bin/python" tools/build_requirements.py "$@")
  if [ -n "$listed" ]; then
    mapfile -t requirements <<<"$listed"
    "$venv/bin/python" -m pip install --quiet "${pinned[@]}" "${requirements[@]}"
  fi
}
say "installing the build tools and the dependencies of '.[${extras}]' into $venv"
install_requirements
install_requirements --backend
install_requirements --extras "$extras"
say "building and installing qelt_cpp with '${extras}' (the first build compiles the C++ core, a few minutes; later ones only what changed)"
mkdir -p build
log="build/pip-install-$(basename "$venv").log"
status=0
"$venv/bin/python" -m pip install -v --no-build-isolation "${pinned[@]}" "$@" ".[${extras}]" 2>&1 | tee "$log" \
  | { grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] ' | sed -u 's/^ */  /' || true; } || status=$?
if [ "$status" -ne 0 ]; then
  tail -n 60 "$log" >&2
  say "the install failed (exit status $status); the whole output is in $log"
  exit "$status"
fi
say "installed into $venv"
