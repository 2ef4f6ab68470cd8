#!/usr/bin/env bash
# Prints the path of a CPython 3.12 interpreter: python3.12 on PATH, else pyenv's newest 3.12.
set -euo pipefail
is_312() { "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; }
if candidate=$(command -v python3.12) && is_312 "$candidate"; then
  echo "$candidate"; exit 0
fi
if command -v pyenv >/dev/null; then
  version=$(pyenv versions --bare | grep -E '^3\.12(\.[0-9]+)?$' | sort -V | tail -n 1 || true)
  if [ -n "$version" ] && is_312 "$(pyenv root)/versions/$version/bin/python3.12"; then
    echo "$(pyenv root)/versions/$version/bin/python3.12"; exit 0
  fi
fi
echo "CPython 3.12 not found: install it (for example 'pyenv install 3.12')" >&2
exit 1
