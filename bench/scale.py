#!/usr/bin/env python3
"""How lumo's costs grow with the size of a disk's description: each row
doubles (or quadruples) one dimension and prints the ratio of the median
times, beside the ratio of the work. Linear growth shows a time ratio near
the work ratio; a quadratic cost shows its square.

    python3 bench/scale.py [--dir DIR] [--runs N]

Shapes (made by lumo_bench in DIR, default build-bench/scale):
  grid DEPTH x STORAGES  every storage holds a chain DEPTH deep whose every
                         level holds one block, so reads reach each depth
  many N [files]         N one-sector storages naming one plain image, or
                         each its own
Not part of the test command.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402  (the same build and timing as the main benchmark)


def median_seconds(command, runs):
    """The median, or None when the command fails."""
    try:
        run.timed(command)  # untimed: the files are then in the page cache
        return statistics.median(run.timed(command)[0] for _ in range(runs))
    except SystemExit:
        return None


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
    args = parser.parse_args()
    lumo, tool = run.build()
    os.makedirs(args.dir, exist_ok=True)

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
