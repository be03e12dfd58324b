#!/usr/bin/env bash
# Builds and runs every test suite: Release, then AddressSanitizer +
# UndefinedBehaviorSanitizer, then the Windows DLL and its suites under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)

echo "== Linux, Release"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== Linux, AddressSanitizer + UndefinedBehaviorSanitizer"
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMO_SANITIZE=ON
cmake --build build-sanitize -j "$jobs"
ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

echo "== Windows (mingw-w64), under Wine"
unset ASAN_OPTIONS UBSAN_OPTIONS
# Configuring fetches tinyxml2's source package once and initialises the
# build tree's Wine prefix once, quietly. Run by root, Wine runs as an
# unprivileged user, so that read-only files stay read-only as on Windows.
export WINEDEBUG=-all
cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release
cmake --build build-windows -j "$jobs"
ctest --test-dir build-windows --output-on-failure -j "$jobs"
bash scripts/fuzz-smoke.sh
