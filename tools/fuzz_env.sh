#!/usr/bin/env bash
# Sourced by fuzz.sh. Builds the extension with clang for coverage-guided
# fuzzing (QELT_FUZZ: ASan, UBSan, libFuzzer's edge counters and source
# coverage) into .venv-fuzz, its own build dir, so the plain and gcc sanitizer
# builds stay cached; installs the fuzz tools beside it and exports what the
# uninstrumented interpreter needs: the fuzzer's own sanitizer runtime (with
# libFuzzer linked in, so that the coverage hooks reach libFuzzer) preloaded,
# and the sanitizers' options.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
for tool in clang++ llvm-profdata llvm-cov; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool not found: install clang and llvm (Debian: apt-get install clang llvm)" >&2
    exit 1
  fi
done
# Not stripped: the coverage report reads the mapping from the installed module.
CC=clang CXX=clang++ VENV=.venv-fuzz bash tools/venv.sh fuzz \
  --config-settings=cmake.define.QELT_FUZZ=ON \
  --config-settings=cmake.build-type=RelWithDebInfo \
  --config-settings=install.strip=false \
  --config-settings="build-dir=build/fuzz-build/{wheel_tag}"

# Found without importing it, which needs the runtime below.
FUZZ_MODULE="$(.venv-fuzz/bin/python -c 'import importlib.util; print(importlib.util.find_spec("qelt_cpp").origin)')"
# The C++ runtime is preloaded too: python itself does not link it, and ASan
# must find the real __cxa_throw when it starts up.
SANITIZER_RUNTIME="$(.venv-fuzz/bin/python -c 'import atheris; print(atheris.path())')/asan_with_fuzzer.so"
SANITIZER_RUNTIME="$SANITIZER_RUNTIME $(g++ -print-file-name=libstdc++.so)"
RUNTIME_HINT="atheris must ship its sanitizer runtime, and libstdc++ be installed"
source tools/sanitizer_options.sh
