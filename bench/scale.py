#!/usr/bin/env python3
"""How lumo's costs grow with the size of a disk's description: each row
doubles (or quadruples) one dimension and prints the ratio of the median
times, beside the ratio of the work. Linear growth shows a time ratio near
the work ratio; a quadratic cost shows its square.

    python3 bench/scale.py [--dir DIR] [--runs N] [--only sparse,chains,shapes]

Rows:
  sparse  a 16 GiB and a 1 TiB expanding disk holding the same 1 GiB of
          scattered blocks: create, info, map, check, export; beside
          qemu-img on the same image (create: its own). The growth is the
          1 TiB time over the 16 GiB one: the data does not grow.
  chains  chains of 1, 16, 64 and 256 snapshots made by lumo snapshot
          create, data at every level: open (info), strided reads, export,
          deleting the top's parent, compact; beside qemu-img on a qcow2
          chain of the same writes (open: info --backing-chain; reads:
          qemu-img bench -S; delete: rebase of the top onto the deleted
          level's parent; compact: none). Growth: each depth's time over
          depth 1's.
  shapes  descriptions made by lumo_bench: grid DEPTH x STORAGES (every
          storage a chain DEPTH deep whose every level holds one block) and
          many N [files] (N one-sector storages naming one plain image, or
          each its own); export, check, info.
Times are medians of --runs runs (5 unless given) after an untimed one.
Not part of the test command.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402  (the same build and timing as the main benchmark)


def median_seconds(command, runs, setup=None):
    """The median, or None when the command fails."""
    try:
        run.timed(command, setup)  # untimed: the files are then in the page cache
        return statistics.median(run.timed(command, setup)[0] for _ in range(runs))
    except SystemExit:
        return None


def seconds_text(value):
    return f"{value:8.3f}" if value is not None else f"{'fails':>8}"


def growth_text(large, small):
    if large is None or small is None or small <= 0:
        return f"{'-':>7}"
    return f"{large / small:6.2f}x"


def sparse_rows(args, lumo, tool):
    """One 1 GiB of data scattered over a 16 GiB and a 1 TiB disk."""
    blocks = 1024
    out = os.path.join(args.dir, "out.raw")
    times = {}
    for label, size_gib in (("16 GiB", 16), ("1 TiB", 1024)):
        disk = os.path.join(args.dir, f"sparse-{size_gib}.hdd")
        shutil.rmtree(disk, ignore_errors=True)
        peer_new = os.path.join(args.dir, "peer-new.hds")

        def fresh_create():
            shutil.rmtree(disk, ignore_errors=True)
            run.remove(peer_new)

        create = (median_seconds([lumo, "create", disk, "--size", f"{size_gib}G", "-q"], args.runs,
                                 fresh_create),
                  median_seconds(["qemu-img", "create", "-q", "-f", "parallels", peer_new,
                                  f"{size_gib}G"], args.runs, fresh_create))
        fresh_create()
        sh_quiet(lumo, "create", disk, "--size", f"{size_gib}G", "-q")
        step = size_gib * 2048 * 1024 // blocks  # sectors between the blocks
        sh_quiet(tool, "scatter", run.inner(disk), str(blocks), str(step))
        image = run.only_image(disk)
        ops = {
            "create": create,
            "info": ([lumo, "info", disk], ["qemu-img", "info", image]),
            "map": ([lumo, "map", disk], ["qemu-img", "map", "-f", "parallels", image]),
            "check": ([lumo, "check", disk], ["qemu-img", "check", "-f", "parallels", image]),
            "export": ([lumo, "export", disk, out, "-q"],
                       ["qemu-img", "convert", "-f", "parallels", "-O", "raw", image, out]),
        }
        for op, pair in ops.items():
            if op == "create":
                times[(label, op)] = pair
                continue
            setup = (lambda: run.remove(out)) if op == "export" else None
            times[(label, op)] = tuple(median_seconds(c, args.runs, setup) for c in pair)
        shutil.rmtree(disk)
        run.remove(out)
    print("sparse disk, 1 GiB in 1024 scattered blocks: 16 GiB -> 1 TiB (virtual x64, data x1)")
    print(f"  {'op':8} {'lumo 16G':>8} {'lumo 1T':>8} {'growth':>7}   {'peer 16G':>8} {'peer 1T':>8}"
          f" {'growth':>7}   {'ours/peer at 1T':>15}")
    for op in ("create", "info", "map", "check", "export"):
        small, large = times[("16 GiB", op)], times[("1 TiB", op)]
        ratio = (f"{large[0] / large[1]:14.2f}x" if None not in (large[0], large[1])
                 else f"{'-':>15}")
        print(f"  {op:8} {seconds_text(small[0])} {seconds_text(large[0])} "
              f"{growth_text(large[0], small[0])}   {seconds_text(small[1])} "
              f"{seconds_text(large[1])} {growth_text(large[1], small[1])}   {ratio}", flush=True)


def sh_quiet(*command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)


CHAIN_MIB = 256
BASE_MIB = 64


def chain_offset(level):
    return (level * 37) % CHAIN_MIB  # MiB


def make_chains(args, lumo, depth):
    """A lumo bundle and a qcow2 chain of the same writes: the base holds
    64 MiB of random data, each of `depth` snapshots writes 1 MiB of a byte
    of its own."""
    folder = os.path.join(args.dir, f"chain-{depth}")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    base_data = os.path.join(folder, "base.raw")
    with open(base_data, "wb") as out:
        out.write(os.urandom(BASE_MIB << 20))
    disk = os.path.join(folder, "chain.hdd")
    sh_quiet(lumo, "create", disk, "--size", f"{CHAIN_MIB}M", "-q")
    sh_quiet(lumo, "import", disk, base_data, "-q")
    qcow = os.path.join(folder, "q0.qcow2")
    sh_quiet("qemu-img", "create", "-q", "-f", "qcow2", qcow, f"{CHAIN_MIB}M")
    sh_quiet("qemu-io", "-f", "qcow2", "-c", f"write -q -s {base_data} 0 {BASE_MIB}M", qcow)
    piece = os.path.join(folder, "piece.raw")
    for level in range(1, depth + 1):
        byte = level % 255 + 1
        at = chain_offset(level)
        sh_quiet(lumo, "snapshot", "create", disk)
        with open(piece, "wb") as out:
            out.write(bytes([byte]) * (1 << 20))
        sh_quiet(lumo, "import", disk, piece, "--at", f"{at}M", "-q")
        top = os.path.join(folder, f"q{level}.qcow2")
        sh_quiet("qemu-img", "create", "-q", "-f", "qcow2", "-b", os.path.basename(qcow), "-F",
                 "qcow2", top)
        sh_quiet("qemu-io", "-f", "qcow2", "-c", f"write -q -P {byte} {at}M 1M", top)
        qcow = top
    os.remove(piece)
    os.remove(base_data)
    listing = json.loads(subprocess.run([lumo, "snapshot", "list", disk, "--output=json"],
                                        check=True, capture_output=True, text=True).stdout)
    parent = next(s["guid"] for s in listing["snapshots"] if s["depth"] == 1)
    return folder, disk, qcow, parent


def chain_rows(args, lumo, tool):
    depths = (1, 16, 64, 256)
    reads, step = 20000, (1 << 20) + 4096
    out = os.path.join(args.dir, "out.raw")
    times = {}
    for depth in depths:
        folder, disk, top, parent = make_chains(args, lumo, depth)
        work = folder + "-work"
        work_disk = os.path.join(work, "chain.hdd")
        work_top = os.path.join(work, os.path.basename(top))
        grandparent = f"q{depth - 2}.qcow2" if depth >= 2 else ""

        def fresh_copy():
            shutil.rmtree(work, ignore_errors=True)
            shutil.copytree(folder, work)

        ops = {
            "open": ([lumo, "info", disk], ["qemu-img", "info", "--backing-chain", top], None),
            "reads": ([tool, "stride-reads", run.inner(disk), str(reads), str(step)],
                      ["qemu-img", "bench", "-q", "-f", "qcow2", "-d", "1", "-c", str(reads),
                       "-s", "4096", "-S", str(step), top], None),
            "export": ([lumo, "export", disk, out, "-q"],
                       ["qemu-img", "convert", "-f", "qcow2", "-O", "raw", top, out],
                       lambda: run.remove(out)),
            "delete": ([lumo, "snapshot", "delete", work_disk, parent],
                       ["qemu-img", "rebase", "-q", "-f", "qcow2", "-b", grandparent, "-F",
                        "qcow2", work_top] if grandparent else
                       ["qemu-img", "rebase", "-q", "-f", "qcow2", "-b", "", work_top],
                       fresh_copy),
            "compact": ([lumo, "compact", work_disk], None, fresh_copy),
        }
        for op, (ours, peer, setup) in ops.items():
            times[(depth, op)] = (median_seconds(ours, args.runs, setup),
                                  median_seconds(peer, args.runs, setup) if peer else None)
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(folder)
        run.remove(out)
    print(f"snapshot chains 1 -> 16 -> 64 -> 256 (a {CHAIN_MIB} MiB disk, {BASE_MIB} MiB in the "
          "base, 1 MiB per snapshot); growth: over depth 1")
    print(f"  {'op':8} {'side':5} " + " ".join(f"{d:>8}" for d in depths) + "   growth 16/64/256"
          f"   ours/peer at 256")
    for op in ("open", "reads", "export", "delete", "compact"):
        for side, index in (("lumo", 0), ("peer", 1)):
            row = [times[(d, op)][index] for d in depths]
            if side == "peer" and all(v is None for v in row):
                print(f"  {op:8} {side:5} {'(none)':>8}")
                continue
            growth = " ".join(growth_text(v, row[0]) for v in row[1:])
            ratio = ""
            if side == "peer" and None not in (times[(256, op)][0], row[-1]):
                ratio = f"   {times[(256, op)][0] / row[-1]:.2f}x"
            print(f"  {op:8} {side:5} " + " ".join(seconds_text(v) for v in row) +
                  f"   {growth}{ratio}", flush=True)


def make(tool, folder, *args):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    out = subprocess.run([tool, *args[:1], folder, *args[1:]], check=True,
                         capture_output=True, text=True)
    return out.stdout.strip()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--dir", default=os.path.join(run.BUILD, "scale"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--only", default="sparse,chains,shapes")
    args = parser.parse_args()
    lumo, tool, _ = run.build()
    os.makedirs(args.dir, exist_ok=True)
    chosen = args.only.split(",")
    if "sparse" in chosen:
        sparse_rows(args, lumo, tool)
    if "chains" in chosen:
        chain_rows(args, lumo, tool)
    if "shapes" in chosen:
        shape_rows(args, lumo, tool)


def shape_rows(args, lumo, tool):
    def commands(disk):
        return {
            "export": [lumo, "export", disk, os.path.join(args.dir, "out.raw"), "-q"],
            "check": [lumo, "check", disk],
            "info": [lumo, "info", disk],
        }

    # (what grows, small shape, large shape, work ratio)
    rows = [
        ("chain depth 256 -> 1024, 1 storage", ("make-grid", "256", "1"),
         ("make-grid", "1024", "1"), 4),
        ("storages 1 -> 4, depth 256", ("make-grid", "256", "1"), ("make-grid", "256", "4"), 4),
        ("storages 2 -> 8, depth 256", ("make-grid", "256", "2"), ("make-grid", "256", "8"), 4),
        ("storages 2 -> 8, depth 1024", ("make-grid", "1024", "2"),
         ("make-grid", "1024", "8"), 4),
        ("storages 10000 -> 40000, one sector each", ("make-many", "10000"),
         ("make-many", "40000"), 4),
        ("storages 2500 -> 10000, a file each", ("make-many", "2500", "files"),
         ("make-many", "10000", "files"), 4),
    ]
    print(f"{'growth':44} {'op':7} {'small':>8} {'large':>8} {'ratio':>6} {'work':>5}")
    worst = 0.0
    for name, small, large, work in rows:
        disks = [make(tool, os.path.join(args.dir, label), *shape)
                 for label, shape in (("small", small), ("large", large))]
        small_ops, large_ops = commands(disks[0]), commands(disks[1])
        for op in small_ops:
            a = median_seconds(small_ops[op], args.runs)
            b = median_seconds(large_ops[op], args.runs)
            if a is None or b is None:
                print(f"{name:44} {op:7} {'fails':>8}")
                continue
            ratio = b / a if a > 0 else float("inf")
            worst = max(worst, ratio / work)
            print(f"{name:44} {op:7} {a:8.3f} {b:8.3f} {ratio:6.2f} {work:5}")
    print(f"largest time ratio over work ratio: {worst:.2f} (1 is linear)")


if __name__ == "__main__":
    main()
