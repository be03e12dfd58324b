#!/usr/bin/env bash
# Builds the fuzz targets with clang (ASan + UBSan) and runs each for a
# bounded time on its seed corpus: FUZZ_SECONDS each, 60 by default. New
# inputs stay in a scratch directory; a crash leaves its input under
# build-fuzz/artifacts/ and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}

echo "== Fuzz smoke, ${seconds}s per target"
cmake -S . -B build-fuzz -DLUMO_FUZZ=ON -DLUMO_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DLUMO_WERROR=ON
cmake --build build-fuzz --target lumo_fuzz -j "$(nproc)"

# The targets write their disks under TMPDIR: memory is fastest, when there
# is room (a container's /dev/shm can be tiny).
scratch_root=${TMPDIR:-/tmp}
if [ -d /dev/shm ] && [ -w /dev/shm ] &&
   [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -ge 1048576 ]; then
  scratch_root=/dev/shm
fi
scratch=$(mktemp -d "$scratch_root/lumo-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p build-fuzz/artifacts

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
for target in image descriptor; do
  mkdir -p "$scratch/$target"
  TMPDIR="$scratch" "build-fuzz/fuzz/lumo_fuzz_$target" \
    -dict="fuzz/$target.dict" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 \
    -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$target-" \
    "$scratch/$target" "fuzz/corpus/$target"
done
