#!/usr/bin/env bash
# Coverage-guided fuzzing of the module on the clang fuzzing build, each target
# for SECONDS (default 60):
#   ensemble      random programs on the whole Python surface (fuzz/fuzz_ensemble.py)
#   differential  random programs run on the module and on the reference model
#                 of the pipeline, compared bit for bit (fuzz/fuzz_differential.py)
# A crash, a sanitizer report, a hang (an input running over 30 s), an
# unexpected exception or a difference stops it with an error; the input is
# saved as build/fuzz/artifacts/TARGET-crash-... and replays with
#   tools/fuzz.sh 0 build/fuzz/artifacts/TARGET-crash-...
# Each target's corpus (build/fuzz/TARGET/corpus, seeded from fuzz/seeds/TARGET)
# carries over between runs. At the end it reports how each corpus grew and the
# source coverage of the core that the corpora and the run reached.
# Usage: tools/fuzz.sh [SECONDS] [TARGET...] [LIBFUZZER OPTIONS...]
#        tools/fuzz.sh 0 ARTIFACT...
set -euo pipefail
seconds=${1:-60}
shift || true
source "$(dirname "$0")/fuzz_env.sh"
TARGETS=(ensemble differential)
profiles="$PWD/build/fuzz/profiles"
rm -rf "$profiles"
mkdir -p "$profiles" build/fuzz/artifacts
export LLVM_PROFILE_FILE="$profiles/%p.profraw"

if [ "$#" -gt 0 ] && [ -f "$1" ]; then
  for input in "$@"; do
    target=$(basename "$input")
    target=${target%%-*}
    sanitized .venv-fuzz/bin/python -m "fuzz.fuzz_$target" "$input"
  done
  exit 0
fi

chosen=()
while [ "$#" -gt 0 ] && [[ " ${TARGETS[*]} " == *" $1 "* ]]; do
  chosen+=("$1")
  shift
done
[ "${#chosen[@]}" -gt 0 ] || chosen=("${TARGETS[@]}")

growth=()
for target in "${chosen[@]}"; do
  corpus="build/fuzz/$target/corpus"
  mkdir -p "$corpus"
  before=$(find "$corpus" -type f | wc -l)
  echo "=== fuzzing $target for $seconds s ===" >&2
  sanitized .venv-fuzz/bin/python -m "fuzz.fuzz_$target" \
    -max_total_time="$seconds" -timeout=30 -max_len=4096 -len_control=0 \
    -print_final_stats=1 -artifact_prefix="build/fuzz/artifacts/$target-" \
    "$@" "$corpus" "fuzz/seeds/$target"
  after=$(find "$corpus" -type f | wc -l)
  growth+=("$target: corpus $before -> $after inputs ($(du -sh "$corpus" | cut -f1))")
done

echo "=== corpus growth ==="
printf '%s\n' "${growth[@]}"
echo "=== source coverage of the core (every input these runs executed) ==="
llvm-profdata merge -sparse "$profiles"/*.profraw -o build/fuzz/coverage.profdata
llvm-cov report "$FUZZ_MODULE" -instr-profile=build/fuzz/coverage.profdata \
  -show-region-summary=false -show-branch-summary=false "$PWD/src/core"
