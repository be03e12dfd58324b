#!/usr/bin/env python3
"""ZarnLumo's benchmark: each figure as the ratio of our median wall time to
a peer's on the same data, from paired runs (ours and the peer's back to
back, in alternating order), with the spread of the per-pair ratios.

    python3 bench/run.py [--dir DIR] [--tmpfs] [--runs N] [--mib M]

Builds Release into build-bench/, makes its data in DIR (default: that build
tree, on whatever file system holds it; --tmpfs: /dev/shm) and prints one
line per figure. Not part of the test command.
"""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build-bench")


def sh(*args, **kw):
    return subprocess.run(args, check=True, **kw)


def build():
    sh("cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release", "-DLUMO_BENCH=ON",
       stdout=subprocess.DEVNULL)
    sh("cmake", "--build", BUILD, "-j", str(os.cpu_count() or 2), "--target", "lumo",
       "lumo_bench", stdout=subprocess.DEVNULL)
    return os.path.join(BUILD, "tools", "lumo", "lumo"), os.path.join(BUILD, "bench", "lumo_bench")


def timed(command, setup=None):
    """Wall seconds and peak resident kilobytes of one run of `command`."""
    if setup:
        setup()
    start = time.perf_counter()
    process = subprocess.Popen(command, shell=isinstance(command, str),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {command}")
    return seconds, usage.ru_maxrss


def paired(name, ours, peer, runs, setup=None):
    times = {"ours": [], "peer": []}
    memory = {"ours": 0, "peer": 0}
    for i in range(runs):
        order = [("ours", ours), ("peer", peer)]
        if i % 2:
            order.reverse()
        for side, command in order:
            seconds, kib = timed(command, setup)
            times[side].append(seconds)
            memory[side] = max(memory[side], kib)
    ratios = [a / b for a, b in zip(times["ours"], times["peer"])]
    median = statistics.median(times["ours"]) / statistics.median(times["peer"])
    low, high = min(ratios), max(ratios)
    print(f"{name:<44} {median:5.2f}x  (pairs {low:.2f}-{high:.2f}; medians "
          f"{statistics.median(times['ours']):.3f}s vs {statistics.median(times['peer']):.3f}s; "
          f"peak {memory['ours'] // 1024} MiB vs {memory['peer'] // 1024} MiB)", flush=True)


def only_image(bundle):
    names = sorted(n for n in os.listdir(bundle) if n.endswith(".hds"))
    return os.path.join(bundle, names[0])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir")
    parser.add_argument("--tmpfs", action="store_true")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--mib", type=int, default=1024)
    parser.add_argument("--reads", type=int, default=200000)
    args = parser.parse_args()
    lumo, tool = build()
    base = "/dev/shm" if args.tmpfs else (args.dir or BUILD)
    work = tempfile.mkdtemp(prefix="lumo-bench-", dir=base)
    try:
        run(args, lumo, tool, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run(args, lumo, tool, work):
    mib = args.mib
    print(f"data in {work} ({mib} MiB), {args.runs} pairs per figure")
    raw = os.path.join(work, "random.raw")
    with open(raw, "wb") as out:
        for _ in range(mib):
            out.write(os.urandom(1 << 20))
    half = os.path.join(work, "half-zeros.raw")
    with open(raw, "rb") as source, open(half, "wb") as out:
        for i in range(mib):
            chunk = source.read(1 << 20)
            out.write(chunk if i % 2 == 0 else bytes(1 << 20))

    for label, data in (("random", raw), ("half zeros", half)):
        disk = os.path.join(work, f"{label.replace(' ', '-')}.hdd")
        sh(lumo, "create", disk, "--size", f"{mib}M", "--quiet")
        sh(lumo, "import", disk, data, "--quiet")
        image = only_image(disk)
        out = os.path.join(work, "out.raw")
        paired(f"export, {label} (qemu-img convert)",
               [lumo, "export", disk, out, "--quiet"],
               ["qemu-img", "convert", "-f", "parallels", "-O", "raw", image, out], args.runs)

        target = os.path.join(work, "target.hdd")
        peer_out = os.path.join(work, "target.hds")

        def clean():
            shutil.rmtree(target, ignore_errors=True)
            if os.path.exists(peer_out):
                os.remove(peer_out)

        paired(f"create + import, {label} (qemu-img convert)",
               f"'{lumo}' create '{target}' --size {mib}M --quiet && "
               f"'{lumo}' import '{target}' '{data}' --quiet",
               ["qemu-img", "convert", "-f", "raw", "-O", "parallels", data, peer_out],
               args.runs, setup=clean)
        clean()
        shutil.rmtree(disk)

    chain_mib = min(mib, 256)
    chain = subprocess.run([tool, "make-chain", work, "64", str(chain_mib)], check=True,
                           capture_output=True, text=True).stdout.strip()
    lone_dir = os.path.join(work, "lone")
    os.makedirs(lone_dir)
    lone = os.path.join(lone_dir, "lone.hds")
    shutil.copy(only_image_of_base(os.path.dirname(chain)), lone)
    lone_raw = os.path.join(work, "lone.raw")
    sh("qemu-img", "convert", "-f", "parallels", "-O", "raw", lone, lone_raw)
    reads = str(args.reads)
    paired("random 4 KiB reads, 64-deep chain (lone image)",
           [tool, "random-reads", chain, reads], [tool, "random-reads", lone, reads], args.runs)
    paired("random 4 KiB reads, lone image (pread on raw)",
           [tool, "random-reads", lone, reads], [tool, "random-preads", lone_raw, reads], args.runs)


def only_image_of_base(bundle):
    names = sorted(n for n in os.listdir(bundle) if "{5fbaabe3" in n and n.endswith(".hds"))
    return os.path.join(bundle, names[0])


if __name__ == "__main__":
    main()
