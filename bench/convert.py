#!/usr/bin/env python3
"""lumo convert through qemu-img, against qemu-img alone: a qcow2 image into a
new bundle and back out to qcow2, beside qemu-img convert qcow2 -> raw ->
qcow2 on the same data. Paired runs in alternating order; the medians, the
spread of the per-pair ratios, and the goal (ours at most 1.2x the peer's).

    python3 bench/convert.py [--lumo PATH] [--dir DIR] [--runs N] [--mib M]

--lumo: a Release build's lumo (default build/tools/lumo/lumo), with
nbdkit-lumo-plugin.so beside it in the build tree. The data (M MiB, default
1024, every other MiB random, the rest holes) goes to DIR (default: a
temporary folder under build/). Peak memory is each program's own, as
/usr/bin/time -f %M reports it: lumo's figure covers the children it waits
for (qemu-img, nbdkit), so it is the largest of the three.

lumo makes both its results durable (the bundle flushed as the server
closes it, the qcow2 file synced); qemu-img makes no flush at its end, so a
second peer figure syncs its two outputs too. A third figure is the bridge
alone: the same two qemu-img copies through nbdkit's own file plugin on a
raw file, its flushes ignored, so that it makes nothing durable either.
What lumo takes beyond it is lumo's own; what it takes beyond qemu-img
alone is the price of an NBD bridge on this machine. Not part of the test
command.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GOAL = 1.20
MIB = 1 << 20


def run(args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)


def timed(commands):
    """Wall seconds of `commands` run one after another, and the largest
    peak resident size (KiB) among them."""
    os.sync()
    peak = 0
    start = time.perf_counter()
    for command in commands:
        out = subprocess.run(["/usr/bin/time", "-f", "%M"] + command, check=True,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        peak = max(peak, int(out.stderr.strip().splitlines()[-1]))
    return time.perf_counter() - start, peak


def make_source(folder, mib):
    raw = os.path.join(folder, "seed.raw")
    with open(raw, "wb") as f:
        f.truncate(mib * MIB)
        for at in range(0, mib, 2):
            f.seek(at * MIB)
            f.write(os.urandom(MIB))
    source = os.path.join(folder, "source.qcow2")
    run(["qemu-img", "convert", "-f", "raw", "-O", "qcow2", raw, source])
    os.remove(raw)
    return source


def remove(*paths):
    for path in paths:
        if os.path.isdir(path):
            shutil.rmtree(path)
        elif os.path.exists(path):
            os.remove(path)


def sync_files(*paths):
    for path in paths:
        fd = os.open(path, os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lumo", default=os.path.join(ROOT, "build", "tools", "lumo", "lumo"))
    parser.add_argument("--dir")
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--mib", type=int, default=1024)
    options = parser.parse_args()
    for tool in ("qemu-img", "nbdkit"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not installed")
    parent = options.dir or os.path.join(ROOT, "build")
    folder = tempfile.mkdtemp(prefix="convert-bench-", dir=parent)
    try:
        source = make_source(folder, options.mib)
        bundle = os.path.join(folder, "d.hdd")
        back = os.path.join(folder, "back.qcow2")
        middle = os.path.join(folder, "mid.raw")
        peer_back = os.path.join(folder, "peer.qcow2")
        ours_cmd = [[options.lumo, "convert", source, bundle, "-q"],
                    [options.lumo, "convert", bundle, back, "-O", "qcow2", "-q"]]
        peer_cmd = [["qemu-img", "convert", "-f", "qcow2", "-O", "raw", source, middle],
                    ["qemu-img", "convert", "-f", "raw", "-O", "qcow2", middle, peer_back]]
        bridge_cmd = [
            ["nbdkit", "-U", "-", "--filter=fua", "file", "file=" + middle, "fuamode=discard",
             "--run", "qemu-img convert -n --target-is-zero -m 16 -W -f qcow2 '" + source +
             "' -O raw \"$uri\""],
            ["nbdkit", "-U", "-", "--readonly", "file", "file=" + middle,
             "--run", "qemu-img convert -f raw \"$uri\" -O qcow2 '" + peer_back + "'"]]
        ours, peer, peer_synced, bridge = [], [], [], []
        ratios, ratios_synced, ratios_bridge, bridge_over_peer = [], [], [], []
        ours_mem = peer_mem = 0
        sides = ("ours", "peer", "bridge")
        for i in range(options.runs):
            pair = {}
            # Rotating order, so that no side always runs on a warm cache.
            for side in sides[i % 3:] + sides[:i % 3]:
                remove(bundle, back, middle, peer_back)
                if side == "ours":
                    pair["ours"], memory = timed(ours_cmd)
                    ours_mem = max(ours_mem, memory)
                elif side == "peer":
                    seconds, memory = timed(peer_cmd)
                    start = time.perf_counter()
                    sync_files(middle, peer_back)
                    pair["peer"] = seconds
                    pair["synced"] = seconds + time.perf_counter() - start
                    peer_mem = max(peer_mem, memory)
                else:
                    with open(middle, "wb") as f:
                        f.truncate(options.mib * MIB)
                    pair["bridge"], _ = timed(bridge_cmd)
            ours.append(pair["ours"])
            peer.append(pair["peer"])
            peer_synced.append(pair["synced"])
            bridge.append(pair["bridge"])
            ratios.append(pair["ours"] / pair["peer"])
            ratios_synced.append(pair["ours"] / pair["synced"])
            ratios_bridge.append(pair["ours"] / pair["bridge"])
            bridge_over_peer.append(pair["bridge"] / pair["peer"])
        data = options.mib // 2
        print(f"convert qcow2 -> bundle -> qcow2, {options.mib} MiB with {data} MiB of data, "
              f"{options.runs} paired runs")
        print(f"  lumo (through qemu-img and nbdkit): median {statistics.median(ours):.3f} s "
              f"(min {min(ours):.3f}, max {max(ours):.3f})")
        print(f"  qemu-img qcow2 -> raw -> qcow2:     median {statistics.median(peer):.3f} s "
              f"(min {min(peer):.3f}, max {max(peer):.3f})")
        print(f"  the same with its outputs synced:   median {statistics.median(peer_synced):.3f} s")
        print(f"  the same through the bridge alone:  median {statistics.median(bridge):.3f} s "
              f"(nbdkit's file plugin, nothing made durable)")
        for name, values in (("ratio", ratios), ("ratio to the synced peer", ratios_synced)):
            median = statistics.median(values)
            verdict = "meets" if median <= GOAL else "misses"
            print(f"  {name}: median {median:.3f} (spread {min(values):.3f} .. {max(values):.3f}); "
                  f"goal <= {GOAL:.2f}: {verdict}")
        for name, values in (("the bridge alone against qemu-img alone", bridge_over_peer),
                             ("lumo against the bridge alone", ratios_bridge)):
            print(f"  {name}: median {statistics.median(values):.3f} "
                  f"(spread {min(values):.3f} .. {max(values):.3f})")
        print(f"  peak memory: lumo {ours_mem / 1024:.1f} MiB (largest of lumo, qemu-img, nbdkit), "
              f"qemu-img {peer_mem / 1024:.1f} MiB")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
