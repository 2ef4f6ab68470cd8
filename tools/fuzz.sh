#!/usr/bin/env bash
# Fuzzes the Python surface (fuzz/fuzz_ensemble.py) against the sanitizer build
# for SECONDS (default 60). A crash, a sanitizer report, a hang (an input running
# over 30 s) or an unexpected exception stops it with an error; the input that
# did it is saved under build/fuzz/artifacts/. The corpus in build/fuzz/corpus
# carries over between runs.
# Usage: tools/fuzz.sh [SECONDS] [LIBFUZZER OPTIONS...]
set -euo pipefail
seconds=${1:-60}
shift || true
source "$(dirname "$0")/sanitizer_env.sh"
mkdir -p build/fuzz/corpus build/fuzz/artifacts
sanitized .venv-sanitize/bin/python fuzz/fuzz_ensemble.py \
  -max_total_time="$seconds" -timeout=30 -max_len=1024 -print_final_stats=1 \
  -artifact_prefix=build/fuzz/artifacts/ "$@" build/fuzz/corpus
