#!/usr/bin/env bash
# Builds and runs every test suite: Release, then AddressSanitizer +
# UndefinedBehaviorSanitizer, then the threads suite under ThreadSanitizer,
# then the Windows DLL and its suites under Wine, then a bounded fuzz run.
# Every C and C++ file must be in .clang-format's style, warnings are errors
# in every build, and clang-tidy runs over the Release build's sources. Any
# failure stops it with a non-zero exit.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test

jobs=$(nproc)
suites=0

# Runs one build's suites and counts them for the closing line.
run_suites() {
  local out
  out=$(mktemp)
  ctest --test-dir "$1" --output-on-failure -j "$jobs" 2>&1 | tee "$out"
  local n
  n=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9][0-9]*\).*/\1/p' "$out" | tail -n 1)
  rm -f "$out"
  suites=$((suites + ${n:-0}))
}

echo "== Format"
bash scripts/check-format.sh

echo "== Linux, Release"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DLUMO_WERROR=ON
cmake --build build -j "$jobs"
bash scripts/clang-tidy.sh build
run_suites build

echo "== Linux, AddressSanitizer + UndefinedBehaviorSanitizer"
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMO_SANITIZE=ON -DLUMO_WERROR=ON
cmake --build build-sanitize -j "$jobs"
run_suites build-sanitize

echo "== Linux, ThreadSanitizer (the disk handle shared by threads)"
unset ASAN_OPTIONS UBSAN_OPTIONS
# Only the suite that drives one disk from several threads: the plugin would
# have to be loaded into an nbdkit built with the sanitizer.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMO_TSAN=ON -DLUMO_WERROR=ON
cmake --build build-tsan -j "$jobs" --target disk_threads_tests
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan -R '^disk_threads_tests$' --output-on-failure
suites=$((suites + 1))

echo "== Windows (mingw-w64), under Wine"
# Configuring fetches tinyxml2's source package once and initialises the
# build tree's Wine prefix once, quietly. Run by root, Wine runs as an
# unprivileged user, so that read-only files stay read-only as on Windows.
export WINEDEBUG=-all
cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
      -DLUMO_WERROR=ON
cmake --build build-windows -j "$jobs"
run_suites build-windows
bash scripts/fuzz-smoke.sh

echo "suites: ${suites} passed, 0 failed"
