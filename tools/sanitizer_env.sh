#!/usr/bin/env bash
# Sourced by sanitize.sh and fuzz.sh. Builds the extension with ASan and UBSan
# into .venv-sanitize (its own build dir, so the plain build stays cached) with
# the test and fuzz tools, and exports what an uninstrumented interpreter needs
# to load it: the ASan runtime preloaded, and the sanitizers' options.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
VENV=.venv-sanitize bash tools/venv.sh test,fuzz \
  --config-settings=cmake.define.QELT_SANITIZE=ON \
  --config-settings=cmake.build-type=RelWithDebInfo \
  --config-settings="build-dir=build/sanitize/{wheel_tag}"

# The C++ runtime is preloaded too: python itself does not link it, and ASan
# must find the real __cxa_throw when it starts up.
SANITIZER_RUNTIME="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
for library in $SANITIZER_RUNTIME; do
  if [ ! -e "$library" ]; then
    echo "$library not found: install gcc's AddressSanitizer runtime (Debian: libasan8)" >&2
    exit 1
  fi
done
# Reports go to files as well as being fatal: pytest captures stderr at the fd
# level, and an aborted process would take the report with it.
SANITIZER_REPORTS="$PWD/build/sanitize/reports"
# Leak detection stays off: CPython does not free everything at exit. Leaks of
# this module are checked by the test suite instead (tests/test_leaks.py).
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=1:log_path=$SANITIZER_REPORTS/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$SANITIZER_REPORTS/ubsan"
# Lets the tests know that they run under the sanitizers.
export QELT_SANITIZED=1

# Runs a command with the runtimes preloaded (only that command: pip and the
# compiler above must not run under them), then fails on any report.
sanitized() {
  rm -rf "$SANITIZER_REPORTS" && mkdir -p "$SANITIZER_REPORTS"
  local status=0
  LD_PRELOAD="$SANITIZER_RUNTIME" "$@" || status=$?
  if compgen -G "$SANITIZER_REPORTS/*" >/dev/null; then
    echo "=== sanitizer reports ===" >&2
    cat "$SANITIZER_REPORTS"/* >&2
    return 1
  fi
  return "$status"
}
