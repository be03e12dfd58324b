#!/usr/bin/env bash
# Installs the Debian packages that a set of work needs:
#   demo  what scripts/demo.sh uses: the build of lumo, qemu-img, mke2fs
#   test  everything scripts/test.sh uses: the demo's, plus the test
#         frameworks, the Windows cross build and Wine, the fuzzer, clang-tidy
#         and clang-format
#   bench what bench/run.py and bench/scale.py use: the demo's, the test
#         frameworks the helper programs build on, nbdkit, the NBD clients,
#         fio, hyperfine and /usr/bin/time
# (test is the default). Does nothing when they are all present already. The
# package manager's output goes to a log that is shown only when it fails.
set -euo pipefail

set_name=${1:-test}
demo=(cmake g++ make pkg-config libtinyxml2-dev qemu-utils e2fsprogs)
case $set_name in
  demo) packages=("${demo[@]}") ;;
  test)
    packages=("${demo[@]}"
      googletest libgtest-dev python3
      nbdkit nbdkit-plugin-dev libnbd-bin python3-libnbd strace
      mingw-w64 wine wine64 dpkg-dev
      clang libclang-rt-14-dev clang-tidy clang-format
      fio)
    ;;
  bench)
    packages=("${demo[@]}" googletest libgtest-dev python3
      nbdkit nbdkit-plugin-dev libnbd-bin fio hyperfine time)
    ;;
  *)
    echo "usage: install-deps.sh [demo|test|bench]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps.sh: installing packages needs root; run it as root (missing: ${missing[*]})" >&2
    exit 1
  fi
  as_root=(sudo)
fi

log=$(mktemp "${TMPDIR:-/tmp}/lumo-install-deps.XXXXXX.log")
echo "installing ${#missing[@]} packages: ${missing[*]} (log: $log)"
# A fresh machine's package manager is often busy at first: wait for its lock.
apt=(apt-get -q -o DPkg::Lock::Timeout=600)
if ! { "${as_root[@]}" "${apt[@]}" update &&
       DEBIAN_FRONTEND=noninteractive "${as_root[@]}" "${apt[@]}" install -y "${missing[@]}"; } \
     >"$log" 2>&1; then
  cat "$log" >&2
  echo "install-deps.sh: installing the packages failed; the output is above and in $log" >&2
  exit 1
fi
rm -f "$log"
