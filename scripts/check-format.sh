#!/usr/bin/env bash
# Fails when a tracked C or C++ file differs from .clang-format's style,
# naming each place. `clang-format -i <file>` mends a file.
set -euo pipefail
cd "$(dirname "$0")/.."

format=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$format" ]; then
  echo "clang-format not found" >&2
  exit 2
fi
if ! git ls-files -z '*.c' '*.cpp' '*.h' |
     xargs -0 -r "$format" --dry-run -Werror; then
  echo "check-format: the files above differ from .clang-format" >&2
  exit 1
fi
echo "check-format: every file is formatted"
