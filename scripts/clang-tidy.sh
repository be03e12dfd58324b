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

# Every compiled source of ours but the tests, their support and the hooks
# only test programs carry; generated sources and dependencies stay out.
root=$(pwd)
mapfile -t sources < <(python3 - "$commands" "$root" <<'PY'
import json, os, re, sys
commands, root = sys.argv[1], sys.argv[2]
seen = set()
for entry in json.load(open(commands)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    rel = os.path.relpath(path, root)
    if rel.startswith("..") or rel.split(os.sep)[0] in ("tests", "fuzz", "bench"):
        continue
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
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
printf '%s\0' "${sources[@]}" |
  xargs -0 -n 1 -P "$(nproc)" "$tidy" -p "$build" --quiet >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  # Only the findings and their context; not the counts of suppressed ones.
  grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^Use -system-headers' "$log" >&2 || true
  echo "clang-tidy found problems" >&2
  exit 1
fi
echo "clang-tidy: no findings"
