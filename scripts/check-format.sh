#!/usr/bin/env bash
# Fails when a tracked C or C++ file differs from .clang-format's style,
# naming each place. Fix with: clang-format -i <file>
set -euo pipefail
cd "$(dirname "$0")/.."

git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 -r -n 32 -P "$(nproc)" clang-format --dry-run -Werror
