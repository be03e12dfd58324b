#!/usr/bin/env bash
# The main job on a built-in sample. Builds lumo (and its NBD plugin where
# nbdkit's header is installed), makes a small raw disk image
# holding an ext2 file system with some of this repository's sources, creates
# a split expanding disk, imports the image at its start and again across the
# boundary between its two image files, shows what the disk says of itself,
# exports it whole, proves the round trip byte-exact with cmp and lets
# qemu-img check every image file.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
bash scripts/install-deps.sh demo
# mke2fs and e2fsck live in sbin, which a user's PATH may lack.
PATH=$PATH:/usr/sbin:/sbin

echo "== building lumo"
# A build tree of its own, without the test suites (their frameworks are not
# installed for the demo).
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=Release -DLUMO_BUILD_TESTS=OFF >/dev/null
cmake --build build-demo -j "$(nproc)" --target lumo >/dev/null
lumo=$repo/build-demo/tools/lumo/lumo
# "lumo serve" needs the NBD plugin, which builds where nbdkit's header is.
serve_ready=no
targets=$(cmake --build build-demo --target help)
if grep -q nbdkit-lumo-plugin <<<"$targets"; then
  cmake --build build-demo -j "$(nproc)" --target nbdkit-lumo-plugin >/dev/null
  command -v nbdkit >/dev/null && command -v nbdinfo >/dev/null && serve_ready=yes
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/lumo-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# Pieces of a split disk hold 3989504 sectors; this disk has a second piece
# of 16384 sectors (8 MiB). The second copy of the sample starts 512 KiB
# before the boundary, so the file system's tables and files lie across it.
piece=3989504
sectors=$((piece + 16384))
across=$((piece - 1024))

echo "== a raw image with real content: ext2 holding the repository's sources"
mkdir content
cp -r "$repo"/{include,common,interface,disk,image,descriptor,create,platform,README.md} content/
mke2fs -q -F -t ext2 -L zarnlumo -d content sample.raw 8M
ls -l sample.raw

echo "== a split expanding disk of $sectors sectors"
"$lumo" create disk1.hdd --size "${sectors}s" --split
ls -l disk1.hdd

echo "== importing the image at sector 0 and at sector $across, across the boundary"
"$lumo" import disk1.hdd sample.raw
"$lumo" import disk1.hdd sample.raw --at "$across"

echo "== lumo info"
"$lumo" info disk1.hdd

echo "== exporting the whole disk and comparing it with what was imported"
"$lumo" export disk1.hdd whole.raw
truncate -s $((sectors * 512)) expected.raw
dd if=sample.raw of=expected.raw bs=1M conv=notrunc,sparse status=none
dd if=sample.raw of=expected.raw bs=1M conv=notrunc,sparse status=none \
   oflag=seek_bytes seek=$((across * 512))
cmp whole.raw expected.raw
echo "round trip: byte-exact ($(du -h --apparent-size whole.raw | cut -f1) exported," \
     "$(du -h whole.raw | cut -f1) of it data)"
"$lumo" export disk1.hdd fs.raw --count 16384 --quiet
e2fsck -fn fs.raw >/dev/null 2>&1 && echo "the exported file system passes e2fsck"

echo "== serving the disk over NBD"
if [ "$serve_ready" = yes ]; then
  "$lumo" serve disk1.hdd --read-only --run 'nbdinfo --size "$uri"'
else
  echo "(skipped: lumo serve needs nbdkit, nbdinfo and the plugin target nbdkit-lumo-plugin;"
  echo " apt-get install nbdkit nbdkit-plugin-dev libnbd-bin, then run this demo again)"
fi

echo "== qemu-img check of each image file"
for image in disk1.hdd/*.hds; do
  echo "-- $(basename "$image")"
  qemu-img check -f parallels "$image"
done
echo "== an import killed with kill -9: lumo check finds the leak, --repair mends it"
"$lumo" create killed.hdd --size 1G --quiet
killed_image=$(echo killed.hdd/*.hds)
yes "lumo demo" | "$lumo" import killed.hdd - --quiet &
importer=$!
while [ "$(stat -c %s "$killed_image")" -lt 33554432 ]; do sleep 0.05; done
kill -9 "$importer"
wait 2>/dev/null || true
"$lumo" check killed.hdd || echo "(exit code $?: leaks only)"
"$lumo" check killed.hdd --repair
qemu-img check -f parallels "$killed_image"
echo "== done: the disk, its info and its round trip are all as expected"
