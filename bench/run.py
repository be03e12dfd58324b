#!/usr/bin/env python3
"""ZarnLumo's benchmark: each figure as the ratio of our median wall time to
a peer's on the same data, from paired runs (ours and the peer's back to
back, in alternating order), with the spread of the per-pair ratios, and
whether it meets its goal.

    python3 bench/run.py [--dir DIR] [--tmpfs] [--runs N] [--mib M] [--reads R]

Builds Release into build-bench/, makes its data in DIR (default: that build
tree, on whatever file system holds it; --tmpfs: /dev/shm): M MiB of random
data, the same with every other MiB zero, a 64-deep snapshot chain and a
split disk. Prints one line per figure, then the peak memory. Not part of
the test command.

Import includes lumo's durable close (its data, then its tables, flushed);
qemu-img's default run makes no such flush at its end, so a second figure
flushes its output too.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build-bench")
PIECE_SECTORS = 3989504  # a split disk's piece

# The goal of each figure, as the largest ratio that meets it.
GOALS = {"export": 0.90, "import": 0.85, "chain": 1.20, "serve": 1.00}
MEMORY_GOAL_MIB = 64


def sh(*args, **kw):
    return subprocess.run(args, check=True, **kw)


def build():
    sh("cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release", "-DLUMO_BENCH=ON",
       stdout=subprocess.DEVNULL)
    # The machine is shared: eight jobs at most.
    sh("cmake", "--build", BUILD, "-j", str(min(8, os.cpu_count() or 2)), "--target", "lumo",
       "lumo_bench", "nbdkit-lumo-plugin", stdout=subprocess.DEVNULL)
    return os.path.join(BUILD, "tools", "lumo", "lumo"), os.path.join(BUILD, "bench", "lumo_bench")


def timed(command, setup=None):
    """Wall seconds and peak resident kilobytes of one run of `command`."""
    if setup:
        setup()
    # What earlier runs left dirty is written back first, so that no run is
    # throttled for another's data.
    os.sync()
    start = time.perf_counter()
    process = subprocess.Popen(command, shell=isinstance(command, str),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {command}")
    return seconds, usage.ru_maxrss


class Report:
    def __init__(self):
        self.peak_kib = 0
        self.results = []

    def paired(self, name, goal, ours, peer, runs, setup=None, lumo_memory=True):
        times = {"ours": [], "peer": []}
        memory = {"ours": 0, "peer": 0}
        # One run of each first, untimed: the data is then in the page cache
        # for both sides alike.
        timed(ours, setup)
        timed(peer, setup)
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
        verdict = ""
        if goal is not None:
            limit = GOALS[goal]
            verdict = (f"  goal <= {limit:.2f}: met" if median <= limit else
                       f"  goal <= {limit:.2f}: short by {median / limit - 1:.1%}")
        # A shell pipeline reports the largest of its processes.
        if lumo_memory:
            self.peak_kib = max(self.peak_kib, memory["ours"])
        print(f"{name:<52} {median:5.2f}x  (pairs {min(ratios):.2f}-{max(ratios):.2f}; "
              f"medians {statistics.median(times['ours']):.3f}s vs "
              f"{statistics.median(times['peer']):.3f}s; peak {memory['ours'] // 1024} MiB vs "
              f"{memory['peer'] // 1024} MiB){verdict}", flush=True)
        self.results.append((name, median, goal))


def remove(path):
    if os.path.exists(path):
        os.remove(path)


def only_image(bundle, marker=".hds"):
    names = sorted(n for n in os.listdir(bundle) if n.endswith(".hds") and marker in n)
    return os.path.join(bundle, names[0])


def write_data(work, mib):
    raw = os.path.join(work, "random.raw")
    half = os.path.join(work, "half-zeros.raw")
    with open(raw, "wb") as out, open(half, "wb") as halved:
        for i in range(mib):
            chunk = os.urandom(1 << 20)
            out.write(chunk)
            halved.write(chunk if i % 2 == 0 else bytes(1 << 20))
    return raw, half


def transfers(report, args, lumo, work, raw, half):
    mib = args.mib
    out = os.path.join(work, "out.raw")
    for label, data in (("random", raw), ("half zeros", half)):
        disk = os.path.join(work, f"{label.replace(' ', '-')}.hdd")
        sh(lumo, "create", disk, "--size", f"{mib}M", "--quiet")
        sh(lumo, "import", disk, data, "--quiet")
        # Each run writes a new file: emptying the last run's output would
        # time the file system freeing it.
        report.paired(f"export, {label} (qemu-img convert -O raw)", "export",
                      [lumo, "export", disk, out, "--quiet"],
                      ["qemu-img", "convert", "-f", "parallels", "-O", "raw", only_image(disk),
                       out], args.runs, setup=lambda: remove(out))

        target = os.path.join(work, "target.hdd")
        peer_out = os.path.join(work, "target.hds")

        def clean():
            shutil.rmtree(target, ignore_errors=True)
            if os.path.exists(peer_out):
                os.remove(peer_out)

        create_import = (f"'{lumo}' create '{target}' --size {mib}M --quiet && "
                         f"'{lumo}' import '{target}' '{data}' --quiet")
        peer = ["qemu-img", "convert", "-f", "raw", "-O", "parallels", data, peer_out]
        # lumo's close makes the import durable; qemu-img's default run
        # makes no flush at its end.
        report.paired(f"create + import, durable, {label} (qemu-img convert)", "import",
                      create_import, peer, args.runs, setup=clean)
        # The same durability on both sides: the peer's output flushed too.
        peer_durable = (f"qemu-img convert -f raw -O parallels '{data}' '{peer_out}' && "
                        f"sync -d '{peer_out}'")
        report.paired("  the same, peer's output then flushed (sync -d)", None, create_import,
                      peer_durable, args.runs, setup=clean)
        clean()
        shutil.rmtree(disk)

    # A split disk whose data crosses the boundary between its two pieces:
    # the export of that range against copying the same bytes with cp.
    split = os.path.join(work, "split.hdd")
    sectors = mib * 2048
    at = PIECE_SECTORS - sectors // 2
    sh(lumo, "create", split, "--size", f"{(PIECE_SECTORS + sectors) // 2048 + 1}M", "--split",
       "--quiet")
    sh(lumo, "import", split, raw, "--at", str(at), "--quiet")
    report.paired("export, split disk across its pieces (cp of the raw)", None,
                  [lumo, "export", split, out, "--start", str(at), "--count", str(sectors),
                   "--quiet"],
                  ["cp", raw, out], args.runs, setup=lambda: remove(out))
    shutil.rmtree(split)
    os.remove(out)


def chain_reads(report, args, tool, work):
    chain = subprocess.run([tool, "make-chain", work, "64", str(min(args.mib, 256))], check=True,
                           capture_output=True, text=True).stdout.strip()
    lone_dir = os.path.join(work, "lone")
    os.makedirs(lone_dir)
    lone = os.path.join(lone_dir, "lone.hds")
    shutil.copy(only_image(os.path.dirname(chain), "{5fbaabe3"), lone)
    lone_raw = os.path.join(work, "lone.raw")
    sh("qemu-img", "convert", "-f", "parallels", "-O", "raw", lone, lone_raw)
    reads = str(args.reads)
    report.paired(f"{args.reads} random 4 KiB reads, 64-deep chain (lone image)", "chain",
                  [tool, "random-reads", chain, reads], [tool, "random-reads", lone, reads],
                  args.runs)
    report.paired(f"{args.reads} random 4 KiB reads, lone image (pread on raw)", None,
                  [tool, "random-reads", lone, reads], [tool, "random-preads", lone_raw, reads],
                  args.runs)
    return lone


def first_writes(report, args, lumo, tool, work):
    """400 writes of 4 KiB, each the first into its block, then durable:
    lumo's close flushes, so the peer's image is flushed after its run."""
    ours_disk = os.path.join(work, "first.hdd")
    peer_image = os.path.join(work, "first.hds")
    count = 400
    size = f"{2 * count}M"

    def fresh():
        shutil.rmtree(ours_disk, ignore_errors=True)
        remove(peer_image)
        sh(lumo, "create", ours_disk, "--size", size, "--quiet")
        sh("qemu-img", "create", "-q", "-f", "parallels", peer_image, size)

    peer = (f"qemu-img bench -q -w -f parallels -c {count} -s 4096 -S 2097152 "
            f"'{peer_image}' && sync -d '{peer_image}'")
    report.paired(f"{count} first 4 KiB writes into new blocks (qemu-img bench -w)", None,
                  [tool, "first-writes", os.path.join(ours_disk, "first.hdd"), str(count)], peer, args.runs, setup=fresh)
    shutil.rmtree(ours_disk, ignore_errors=True)
    remove(peer_image)


def wait_for(check, what):
    for _ in range(400):
        if check():
            return
        time.sleep(0.025)
    sys.exit(f"{what} did not start")


def serve(report, args, lumo, work, raw):
    """nbdcopy of a whole image from `lumo serve` against the same from
    qemu-nbd, each server on its own copy (they would keep each other out of
    one file), both running for the whole figure."""
    disk = os.path.join(work, "served.hdd")
    sh(lumo, "create", disk, "--size", f"{args.mib}M", "--quiet")
    sh(lumo, "import", disk, raw, "--quiet")
    ours_image = os.path.join(work, "lumo.hds")
    peer_image = os.path.join(work, "qemu.hds")
    shutil.copy(only_image(disk), ours_image)
    shutil.copy(only_image(disk), peer_image)
    shutil.rmtree(disk)
    ours_socket = os.path.join(work, "lumo.sock")
    peer_socket = os.path.join(work, "qemu.sock")
    servers = [
        subprocess.Popen([lumo, "serve", ours_image, "--read-only", "--socket", ours_socket],
                         stdout=subprocess.DEVNULL),
        subprocess.Popen(["qemu-nbd", "-f", "parallels", "--read-only", "--persistent",
                          "--shared=4", f"--socket={peer_socket}", peer_image]),
    ]
    try:
        wait_for(lambda: os.path.exists(ours_socket) and os.path.exists(peer_socket), "a server")
        ours = ["nbdcopy", f"nbd+unix:///?socket={ours_socket}", "null:"]
        peer = ["nbdcopy", f"nbd+unix:///?socket={peer_socket}", "null:"]
        report.paired("nbdcopy of the whole image (from qemu-nbd -f parallels)", "serve", ours,
                      peer, args.runs, lumo_memory=False)
    finally:
        for server in servers:
            server.send_signal(signal.SIGTERM)
        for server in servers:
            server.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir")
    parser.add_argument("--tmpfs", action="store_true")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--mib", type=int, default=1024)
    parser.add_argument("--reads", type=int, default=200000)
    args = parser.parse_args()
    for tool in ("qemu-img", "qemu-nbd", "nbdcopy", "nbdkit", "cp"):
        if shutil.which(tool) is None:
            sys.exit(f"missing: {tool}")
    lumo, tool = build()
    base = "/dev/shm" if args.tmpfs else (args.dir or BUILD)
    work = tempfile.mkdtemp(prefix="lumo-bench-", dir=base)
    try:
        fstype = subprocess.run(["stat", "-f", "-c", "%T", work], capture_output=True,
                                text=True).stdout.strip()
        print(f"data in {work} ({fstype}, {args.mib} MiB), {args.runs} pairs per figure",
              flush=True)
        report = Report()
        raw, half = write_data(work, args.mib)
        transfers(report, args, lumo, work, raw, half)
        chain_reads(report, args, tool, work)
        first_writes(report, args, lumo, tool, work)
        serve(report, args, lumo, work, raw)
        peak = report.peak_kib // 1024
        print(f"{'peak memory of lumo (any figure)':<52} {peak} MiB  goal <= {MEMORY_GOAL_MIB} MiB: "
              f"{'met' if peak <= MEMORY_GOAL_MIB else 'not met'}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
