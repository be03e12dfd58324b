#!/usr/bin/env bash
# Reading a whole lone expanding image over NBD: nbdcopy from `lumo serve`
# against nbdcopy from `qemu-nbd -f parallels`. Both servers run for the
# whole benchmark, each on its own copy of the image (the two would keep
# each other out of one file); each round copies from both, in alternating
# order, and the result is the ratio of the two medians.
#   bash bench/serve_vs_qemu_nbd.sh [BUILD_DIR] [SIZE_MIB] [ROUNDS]
set -euo pipefail
build=$(realpath "${1:-build}")
size_mib=${2:-512}
rounds=${3:-11}
lumo="$build/tools/lumo/lumo"
for tool in "$lumo" nbdkit nbdcopy qemu-nbd qemu-img python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

# An image whose every block is written: nothing is skipped as a hole.
"$lumo" create bench.hdd --size "${size_mib}M" --quiet
head -c "$((size_mib << 20))" /dev/urandom > data.raw
"$lumo" import bench.hdd data.raw --quiet
rm data.raw
cp bench.hdd/bench.hdd.0.*.hds lumo.hds
cp lumo.hds qemu.hds

"$lumo" serve lumo.hds --read-only --socket "$work/lumo.sock" > lumo.uri &
pids+=($!)
qemu-nbd -f parallels --read-only --persistent --shared=4 --socket="$work/qemu.sock" qemu.hds &
pids+=($!)
for _ in $(seq 200); do
  [ -s lumo.uri ] && [ -S qemu.sock ] && break
  sleep 0.05
done
lumo_uri=$(cat lumo.uri)
qemu_uri="nbd+unix:///?socket=$work/qemu.sock"

elapsed() {
  local start end
  start=$(date +%s%N)
  nbdcopy "$1" null:
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}

# A warm-up of each, so that both read from the page cache.
elapsed "$lumo_uri" >/dev/null
elapsed "$qemu_uri" >/dev/null
: > times
for i in $(seq "$rounds"); do
  if [ $((i % 2)) -eq 0 ]; then
    l=$(elapsed "$lumo_uri"); q=$(elapsed "$qemu_uri")
  else
    q=$(elapsed "$qemu_uri"); l=$(elapsed "$lumo_uri")
  fi
  echo "$l $q" >> times
done

python3 - "$size_mib" times <<'PY'
import statistics, sys
size = int(sys.argv[1])
pairs = [tuple(map(int, line.split())) for line in open(sys.argv[2])]
lumo = statistics.median(p[0] for p in pairs) / 1e6
qemu = statistics.median(p[1] for p in pairs) / 1e6
print(f"image: {size} MiB, every block written; {len(pairs)} paired rounds")
print(f"lumo serve (nbdkit + plugin): median {lumo:.3f} s ({size / lumo:.0f} MiB/s)")
print(f"qemu-nbd -f parallels:        median {qemu:.3f} s ({size / qemu:.0f} MiB/s)")
print(f"ratio lumo / qemu-nbd: {lumo / qemu:.2f}")
PY
