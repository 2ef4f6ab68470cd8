#!/usr/bin/env bash
# Sourced by sanitize.sh. Builds the extension with clang's ASan and UBSan into
# .venv-sanitize (its own build dir, so the plain build stays cached) with the
# test tools, and exports what an uninstrumented interpreter needs to load it:
# the ASan runtime preloaded, and the sanitizers' options.
#
# Clang, not gcc: gcc instruments the run kernels' large always-inlined
# functions about four times slower (the AVX2 kernel: 460 s against 105 s),
# and the plain build is gcc's already.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
if ! command -v clang++ >/dev/null; then
  echo "clang++ not found: install clang (Debian: apt-get install clang)" >&2
  exit 1
fi
CC=clang CXX=clang++ VENV=.venv-sanitize bash tools/venv.sh test \
  --config-settings=cmake.define.QELT_SANITIZE=ON \
  --config-settings=cmake.build-type=RelWithDebInfo \
  --config-settings="build-dir=build/sanitize/{wheel_tag}"

# The C++ runtime is preloaded too: python itself does not link it, and ASan
# must find the real __cxa_throw when it starts up.
SANITIZER_RUNTIME="$(clang++ -print-runtime-dir)/libclang_rt.asan-x86_64.so $(g++ -print-file-name=libstdc++.so)"
RUNTIME_HINT="install clang's sanitizer runtimes (Debian: libclang-rt-dev or clang) and libstdc++"
source tools/sanitizer_options.sh
