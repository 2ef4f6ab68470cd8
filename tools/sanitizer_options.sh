#!/usr/bin/env bash
# Sourced by sanitizer_env.sh and fuzz_env.sh once they have built their
# extension and set SANITIZER_RUNTIME (the libraries to preload) and
# RUNTIME_HINT (what to install when one is missing): checks the runtime, sets
# the sanitizers' options, and defines `sanitized`, which runs a command under them.

for library in $SANITIZER_RUNTIME; do
  if [ ! -e "$library" ]; then
    echo "$library not found: $RUNTIME_HINT" >&2
    exit 1
  fi
done

# Reports go to files as well as being fatal: pytest captures stderr at the fd
# level, and an aborted process would take the report with it.
SANITIZER_REPORTS="$PWD/build/sanitize/reports"
# Leak detection stays off: CPython does not free everything at exit. Leaks of
# this module are checked by the test suite instead (tests/bindings/test_leaks.py).
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=1:log_path=$SANITIZER_REPORTS/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$SANITIZER_REPORTS/ubsan"
# Lets the tests know that they run under the sanitizers.
export QELT_SANITIZED=1

# Runs a command with the runtimes preloaded (only that command: pip and the
# compiler must not run under them), then fails on any report.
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
