#!/usr/bin/env bash
# Sourced by sanitize.sh. Builds the extension with gcc's ASan and UBSan into
# .venv-sanitize (its own build dir, so the plain build stays cached) with the
# test tools, and exports what an uninstrumented interpreter needs to load it:
# the ASan runtime preloaded, and the sanitizers' options.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
VENV=.venv-sanitize bash tools/venv.sh test \
  --config-settings=cmake.define.QELT_SANITIZE=ON \
  --config-settings=cmake.build-type=RelWithDebInfo \
  --config-settings="build-dir=build/sanitize/{wheel_tag}"

# The C++ runtime is preloaded too: python itself does not link it, and ASan
# must find the real __cxa_throw when it starts up.
SANITIZER_RUNTIME="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
RUNTIME_HINT="install gcc's AddressSanitizer runtime (Debian: libasan8)"
source tools/sanitizer_options.sh
