#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the whole test suite under them; any report ends the run with an error.
# Usage: tools/sanitize.sh [PYTEST ARGS...]
set -euo pipefail
source "$(dirname "$0")/sanitizer_env.sh"
sanitized .venv-sanitize/bin/python -m pytest -p no:cacheprovider "$@"
