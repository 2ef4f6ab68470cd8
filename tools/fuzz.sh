#!/usr/bin/env bash
# Fuzzes the Python surface (fuzz/fuzz_ensemble.py) against the sanitizer build
# for SECONDS (default 60). A crash, a sanitizer report, a hang (an input running
# over 30 s) or an unexpected exception stops it with an error; the input that
# did it is saved under build/fuzz/artifacts/ and replays with
#   tools/fuzz.sh 0 build/fuzz/artifacts/crash-...
# The corpus in build/fuzz/corpus carries over between runs.
# Usage: tools/fuzz.sh [SECONDS] [LIBFUZZER OPTIONS OR INPUTS...]
set -euo pipefail
seconds=${1:-60}
shift || true
source "$(dirname "$0")/sanitizer_env.sh"
mkdir -p build/fuzz/corpus build/fuzz/artifacts
# GCC's ASan runtime, preloaded first, also answers the coverage hooks that
# atheris reports Python coverage through, so libFuzzer gets no coverage
# feedback here: random programs of every length seed the corpus instead, and
# stay in it to be mutated (-keep_seed), at full length from the start.
if [ -z "$(ls -A build/fuzz/corpus)" ]; then
  .venv-sanitize/bin/python - <<'PY'
import random
rng = random.Random(6)
for i in range(64):
    size = rng.choice([16, 64, 256, 1024])
    with open(f"build/fuzz/corpus/seed-{i:02d}", "wb") as seed:
        seed.write(rng.randbytes(size))
PY
fi
if [ "$#" -gt 0 ] && [ -f "$1" ]; then
  sanitized .venv-sanitize/bin/python fuzz/fuzz_ensemble.py "$@"
else
  sanitized .venv-sanitize/bin/python fuzz/fuzz_ensemble.py \
    -max_total_time="$seconds" -timeout=30 -max_len=1024 -keep_seed=1 -len_control=0 \
    -print_final_stats=1 \
    -artifact_prefix=build/fuzz/artifacts/ "$@" build/fuzz/corpus
fi
