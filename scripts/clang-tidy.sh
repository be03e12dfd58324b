#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) over the product's and the tools' sources,
# as the Release build compiles them, one process per core. Fails on any
# finding.
#   scripts/clang-tidy.sh [build-dir]   (build by default, configured first)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
commands="$build/compile_commands.json"
if [ ! -f "$commands" ]; then
  echo "no $commands: configure the Release build first" >&2
  exit 2
fi
tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
if [ -z "$tidy" ]; then
  echo "clang-tidy not found" >&2
  exit 2
fi

# Every compiled source of the product and the tools but the tests, their
# support and the hooks only test programs carry.
root=$(pwd)
mapfile -t sources < <(python3 - "$commands" "$root" <<'PY'
import json, os, re, sys
commands, root = sys.argv[1], sys.argv[2]
seen = set()
for entry in json.load(open(commands)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    rel = os.path.relpath(path, root)
    if not re.match(r"(platform|common|descriptor|image|disk|create|interface|manage|tools)/", rel):
        continue
    if re.search(r"(_test|_test_support|_test_helper|_faulty)\.(c|cpp)$", rel):
        continue
    if rel not in seen:
        seen.add(rel)
        print(rel)
PY
)
if [ "${#sources[@]}" -eq 0 ]; then
  echo "no sources found in $commands" >&2
  exit 2
fi

echo "== clang-tidy, ${#sources[@]} sources"
# One report per source, so that the parallel runs' findings do not mingle.
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
status=0
printf '%s\0' "${sources[@]}" |
  xargs -0 -n 1 -P "$(nproc)" sh -c \
    '"$0" -p "$1" --quiet "$3" >"$2/$(printf %s "$3" | tr / _).txt" 2>&1' \
    "$tidy" "$build" "$reports" || status=$?
if [ "$status" -ne 0 ]; then
  # The findings and their context, without clang-tidy's counts.
  cat "$reports"/*.txt |
    grep -v -E '^[0-9]+ (warnings?|errors?)( and [0-9]+ errors?)? generated\.$' >&2 || true
  echo "clang-tidy found problems" >&2
  exit 1
fi
echo "clang-tidy: no findings"
