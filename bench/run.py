#!/usr/bin/env python3
"""ZarnLumo's benchmark: each figure is lumo against a peer on the same data,
from paired runs (ours and the peer's back to back, the order alternating),
printed as the ratio of the medians with the spread of the per-pair ratios
(min-max and the interquartile range), the medians themselves, each side's
peak memory, and whether the figure meets its goal.

    python3 bench/run.py [--dir DIR] [--tmpfs] [--runs N] [--mib M] [--reads R]
                         [--only FIG,...] [--fio-seconds S] [--list]

Figures (--only picks some, --list names them):
  export        export of M MiB (random; every other MiB zero) vs qemu-img convert
  import        create + import vs qemu-img convert to parallels (also flushed)
  split         export across a split disk's two pieces vs cp and vs dd of the raw
  empty-export  export of an empty 1 TiB disk vs qemu-img convert
  chain         random reads through a 64-deep chain made by lumo snapshot create,
                data at every level, vs the same content in one image
  lone          random reads of one image vs pread at the same places of the same .hds
  first-writes  400 first 4 KiB writes into new blocks vs qemu-img bench -w, flushed
  chost         the library through a C host vs pread/pwrite on the raw file
  serve         nbdcopy from lumo serve vs from qemu-nbd
  fio           fio's nbd engine against lumo serve and qemu-nbd -t --shared=16:
                4 KiB random reads and writes, 256 KiB sequential writes into new
                blocks with a flush every 4; 1 and 4 connections, queue depth 1, 32

Times are wall seconds (ratio: ours / peer, lower is better); fio figures
are throughput (ratio: ours / peer, higher is better). A program's memory is
its own peak resident size from /usr/bin/time -f %M (a shell command: the
largest of its processes); a server's is the VmHWM of its process, reset
before each fio run and read at its end. Data lives in DIR (default the
build tree build-bench/; --tmpfs: /dev/shm). Not part of the test command.
"""
import argparse
import json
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
FIGURES = ["export", "import", "split", "empty-export", "chain", "lone", "first-writes", "chost",
           "serve", "fio"]

# The goal of each figure: ("<=", largest time ratio) or (">=", smallest
# throughput ratio).
GOALS = {
    "export": ("<=", 0.90),
    "import": ("<=", 0.85),
    "chain": ("<=", 1.20),
    "nbdcopy": ("<=", 0.60),
    "first-writes": ("<=", 1.50),
    "empty-export": ("<=", 1.00),
    "fio-randwrite-4x32": (">=", 1.50),
    "fio-flush": (">=", 1.00),
}
MEMORY_GOAL_MIB = 64  # per served disk, and for any lumo command


def sh(*args, **kw):
    return subprocess.run(args, check=True, **kw)


def build():
    sh("cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release", "-DLUMO_BENCH=ON",
       stdout=subprocess.DEVNULL)
    # The machine is shared: four jobs at most.
    sh("cmake", "--build", BUILD, "-j", str(min(4, os.cpu_count() or 2)), "--target", "lumo",
       "lumo_bench", "c_host_bench", "nbdkit-lumo-plugin", stdout=subprocess.DEVNULL)
    return (os.path.join(BUILD, "tools", "lumo", "lumo"),
            os.path.join(BUILD, "bench", "lumo_bench"),
            os.path.join(BUILD, "bench", "c_host_bench"))


def timed(command, setup=None):
    """Wall seconds and the command's own peak resident KiB for one run."""
    if setup:
        setup()
    # What earlier runs left dirty is written back first, so that no run is
    # throttled for another's data.
    os.sync()
    argv = ["sh", "-c", command] if isinstance(command, str) else list(command)
    with tempfile.NamedTemporaryFile("r", prefix="lumo-bench-time-") as memory:
        start = time.perf_counter()
        done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", memory.name, *argv],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        seconds = time.perf_counter() - start
        lines = memory.read().split()
    if done.returncode != 0:
        sys.exit(f"failed: {command}")
    return seconds, int(lines[-1])


def spread(ratios):
    """min-max and the interquartile range of the per-pair ratios."""
    q = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else [ratios[0]] * 3
    return f"pairs {min(ratios):.2f}-{max(ratios):.2f}, IQR {q[0]:.2f}-{q[2]:.2f}"


def verdict(goal, value):
    if goal is None:
        return ""
    sense, limit = GOALS[goal]
    met = value <= limit if sense == "<=" else value >= limit
    if met:
        return f"  goal {sense} {limit:.2f}: met"
    short = value / limit - 1 if sense == "<=" else 1 - value / limit
    return f"  goal {sense} {limit:.2f}: short by {short:.1%}"


def mib(kib):
    return f"{kib / 1024:.1f}"


class Report:
    def __init__(self):
        self.lumo_peak_kib = 0
        self.server_peak_kib = 0
        self.results = []

    def paired(self, name, goal, ours, peer, runs, setup=None, ours_is_lumo=True):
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
        if ours_is_lumo:
            self.lumo_peak_kib = max(self.lumo_peak_kib, memory["ours"])
        print(f"{name:<58} {median:5.2f}x  ({spread(ratios)}; medians "
              f"{statistics.median(times['ours']):.3f}s vs {statistics.median(times['peer']):.3f}s;"
              f" peak {mib(memory['ours'])} vs {mib(memory['peer'])} MiB){verdict(goal, median)}",
              flush=True)
        self.results.append((name, median, goal))

    def throughput(self, name, goal, ours, peer, runs, unit):
        """`ours`/`peer`: callables running one measurement, each giving
        (throughput, server peak KiB)."""
        values = {"ours": [], "peer": []}
        memory = {"ours": 0, "peer": 0}
        for i in range(runs):
            order = [("ours", ours), ("peer", peer)]
            if i % 2:
                order.reverse()
            for side, measure in order:
                value, kib = measure()
                values[side].append(value)
                memory[side] = max(memory[side], kib)
        ratios = [a / b for a, b in zip(values["ours"], values["peer"])]
        median = statistics.median(values["ours"]) / statistics.median(values["peer"])
        self.server_peak_kib = max(self.server_peak_kib, memory["ours"])
        print(f"{name:<58} {median:5.2f}x  ({spread(ratios)}; medians "
              f"{statistics.median(values['ours']):.0f} vs {statistics.median(values['peer']):.0f}"
              f" {unit}; server peak {mib(memory['ours'])} vs {mib(memory['peer'])} MiB)"
              f"{verdict(goal, median)}", flush=True)
        self.results.append((name, median, goal))


def remove(path):
    if os.path.exists(path):
        os.remove(path)


def only_image(bundle, marker=".hds"):
    names = sorted(n for n in os.listdir(bundle) if n.endswith(".hds") and marker in n)
    return os.path.join(bundle, names[0])


def write_data(work, size_mib):
    raw = os.path.join(work, "random.raw")
    half = os.path.join(work, "half-zeros.raw")
    with open(raw, "wb") as out, open(half, "wb") as halved:
        for i in range(size_mib):
            chunk = os.urandom(1 << 20)
            out.write(chunk)
            halved.write(chunk if i % 2 == 0 else bytes(1 << 20))
    return raw, half


def inner(bundle):
    """The file in a bundle that the library opens."""
    return os.path.join(bundle, os.path.basename(bundle))


def imported_disk(lumo, work, name, data, size_mib):
    disk = os.path.join(work, name)
    shutil.rmtree(disk, ignore_errors=True)
    sh(lumo, "create", disk, "--size", f"{size_mib}M", "--quiet")
    sh(lumo, "import", disk, data, "--quiet")
    return disk


class Bench:
    def __init__(self, args, lumo, tool, chost, work):
        self.args, self.lumo, self.tool, self.chost_bin, self.work = args, lumo, tool, chost, work
        self.report = Report()
        self.raw, self.half = write_data(work, args.mib)
        self.out = os.path.join(work, "out.raw")

    def path(self, name):
        return os.path.join(self.work, name)

    def fresh_out(self):
        # Each run writes a new file: emptying the last run's output would
        # time the file system freeing it.
        remove(self.out)

    def export(self):
        for label, data in (("random", self.raw), ("half zeros", self.half)):
            disk = imported_disk(self.lumo, self.work, "export.hdd", data, self.args.mib)
            self.report.paired(f"export, {label} (qemu-img convert -O raw)", "export",
                               [self.lumo, "export", disk, self.out, "--quiet"],
                               ["qemu-img", "convert", "-f", "parallels", "-O", "raw",
                                only_image(disk), self.out], self.args.runs, setup=self.fresh_out)
            shutil.rmtree(disk)
        remove(self.out)

    def import_(self):
        target = self.path("target.hdd")
        peer_out = self.path("target.hds")

        def clean():
            shutil.rmtree(target, ignore_errors=True)
            remove(peer_out)

        for label, data in (("random", self.raw), ("half zeros", self.half)):
            create_import = (f"'{self.lumo}' create '{target}' --size {self.args.mib}M --quiet && "
                             f"'{self.lumo}' import '{target}' '{data}' --quiet")
            peer = ["qemu-img", "convert", "-f", "raw", "-O", "parallels", data, peer_out]
            # lumo's close makes the import durable; qemu-img's default run
            # makes no flush at its end.
            self.report.paired(f"create + import, durable, {label} (qemu-img convert)", "import",
                               create_import, peer, self.args.runs, setup=clean)
            peer_durable = (f"qemu-img convert -f raw -O parallels '{data}' '{peer_out}' && "
                            f"sync -d '{peer_out}'")
            self.report.paired("  the same, peer's output then flushed (sync -d)", None,
                               create_import, peer_durable, self.args.runs, setup=clean)
        clean()

    def split(self):
        """A split disk whose data crosses the boundary between its pieces:
        the export of that range against copying the same bytes. cp and dd
        write the file differently (dd bs=1M like our export, in large
        writes); the kernel's handling of the two shows in both."""
        split = self.path("split.hdd")
        sectors = self.args.mib * 2048
        at = PIECE_SECTORS - sectors // 2
        sh(self.lumo, "create", split, "--size", f"{(PIECE_SECTORS + sectors) // 2048 + 1}M",
           "--split", "--quiet")
        sh(self.lumo, "import", split, self.raw, "--at", str(at), "--quiet")
        ours = [self.lumo, "export", split, self.out, "--start", str(at), "--count", str(sectors),
                "--quiet"]
        self.report.paired("export, split disk across its pieces (cp of the raw)", None, ours,
                           ["cp", self.raw, self.out], self.args.runs, setup=self.fresh_out)
        self.report.paired("  the same (dd bs=1M of the raw)", None, ours,
                           ["dd", f"if={self.raw}", f"of={self.out}", "bs=1M", "status=none"],
                           self.args.runs, setup=self.fresh_out)
        shutil.rmtree(split)
        remove(self.out)

    def empty_export(self):
        disk = self.path("empty.hdd")
        sh(self.lumo, "create", disk, "--size", "1T", "--quiet")
        self.report.paired("export, empty 1 TiB disk (qemu-img convert -O raw)", "empty-export",
                           [self.lumo, "export", disk, self.out, "--quiet"],
                           ["qemu-img", "convert", "-f", "parallels", "-O", "raw",
                            only_image(disk), self.out], self.args.runs, setup=self.fresh_out)
        shutil.rmtree(disk)
        remove(self.out)

    def make_chain(self, depth, size_mib):
        """A chain of `depth` images made as a user makes one: the base holds
        the random data, every snapshot after it writes 1 MiB pieces of its
        own, so that reads reach each level."""
        disk = self.path("chain.hdd")
        shutil.rmtree(disk, ignore_errors=True)
        sh(self.lumo, "create", disk, "--size", f"{size_mib}M", "--quiet")
        base = self.path("chain-base.raw")
        with open(self.raw, "rb") as source, open(base, "wb") as out:
            out.write(source.read(size_mib << 20))
        sh(self.lumo, "import", disk, base, "--quiet")
        os.remove(base)
        piece = self.path("piece.raw")
        for level in range(1, depth):
            sh(self.lumo, "snapshot", "create", disk, stdout=subprocess.DEVNULL)
            with open(piece, "wb") as out:
                out.write(os.urandom(1 << 20))
            for k in range(4):
                at = ((level * 37 + k * 101) % size_mib) * 2048
                sh(self.lumo, "import", disk, piece, "--at", str(at), "--quiet")
        os.remove(piece)
        return disk

    def chain(self):
        size = min(self.args.mib, 256)
        disk = self.make_chain(64, size)
        flat = self.path("flat.raw")
        sh(self.lumo, "export", disk, flat, "--quiet")
        lone = imported_disk(self.lumo, self.work, "lone.hdd", flat, size)
        os.remove(flat)
        reads = str(self.args.reads)
        self.report.paired(f"{reads} random 4 KiB reads, 64-deep chain (one image, same data)",
                           "chain", [self.tool, "random-reads", inner(disk), reads],
                           [self.tool, "random-reads", inner(lone), reads], self.args.runs)
        shutil.rmtree(disk)
        self.lone_disk = lone

    def lone(self):
        lone = getattr(self, "lone_disk", None)
        if lone is None:
            lone = imported_disk(self.lumo, self.work, "lone.hdd", self.raw,
                                 min(self.args.mib, 256))
        # A lone image: no descriptor beside it.
        os.makedirs(self.path("lone"), exist_ok=True)
        image = self.path(os.path.join("lone", "lone.hds"))
        shutil.copy(only_image(lone), image)
        reads = str(self.args.reads)
        # The same file on both sides: the same pages of the page cache.
        self.report.paired(f"{reads} random 4 KiB reads, one image (pread of the same .hds)",
                           None, [self.tool, "random-reads", image, reads],
                           [self.tool, "random-preads", image, reads], self.args.runs)

    def first_writes(self):
        """400 writes of 4 KiB, each the first into its block, then durable:
        lumo's close flushes, so the peer's image is flushed after its run."""
        ours_disk = self.path("first.hdd")
        peer_image = self.path("first.hds")
        count = 400
        size = f"{2 * count}M"

        def fresh():
            shutil.rmtree(ours_disk, ignore_errors=True)
            remove(peer_image)
            sh(self.lumo, "create", ours_disk, "--size", size, "--quiet")
            sh("qemu-img", "create", "-q", "-f", "parallels", peer_image, size)

        peer = (f"qemu-img bench -q -w -f parallels -c {count} -s 4096 -S 2097152 "
                f"'{peer_image}' && sync -d '{peer_image}'")
        self.report.paired(f"{count} first 4 KiB writes into new blocks (qemu-img bench -w)",
                           "first-writes",
                           [self.tool, "first-writes", os.path.join(ours_disk, "first.hdd"),
                            str(count)], peer, self.args.runs, setup=fresh)
        shutil.rmtree(ours_disk, ignore_errors=True)
        remove(peer_image)

    def chost(self):
        """The library through its slot table against pread/pwrite on the raw
        file with the same bytes; writes land in allocated blocks (and the
        raw file's existing bytes) and end durable on both sides."""
        disk = imported_disk(self.lumo, self.work, "chost.hdd", self.raw, self.args.mib)
        raw = self.path("chost.raw")
        shutil.copy(self.raw, raw)
        n = self.args.mib
        jobs = [("read-seq", n, 1 << 20, "1 MiB sequential reads"),
                ("read-rand", self.args.reads, 4096, "4 KiB random reads"),
                ("write-seq", n, 1 << 20, "1 MiB sequential writes"),
                ("write-rand", self.args.reads // 4, 4096, "4 KiB random writes")]
        for mode, count, size, label in jobs:
            self.report.paired(f"C host: {count} {label} (pread/pwrite on raw)", None,
                               [self.chost_bin, "lumo", inner(disk), mode, str(count), str(size)],
                               [self.chost_bin, "file", raw, mode, str(count), str(size)],
                               self.args.runs)
        shutil.rmtree(disk)
        os.remove(raw)

    def start_servers(self, ours_image, peer_image, read_only=False):
        ours_socket = self.path("lumo.sock")
        peer_socket = self.path("qemu.sock")
        remove(ours_socket)
        remove(peer_socket)
        ours = [self.lumo, "serve", ours_image, "--socket", ours_socket]
        peer = ["qemu-nbd", "-f", "parallels", "-t", "--shared=16", f"--socket={peer_socket}",
                peer_image]
        if read_only:
            ours.append("--read-only")
            peer.insert(1, "--read-only")
        servers = [subprocess.Popen(ours, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
                   subprocess.Popen(peer, stdout=subprocess.DEVNULL)]
        wait_for(lambda: os.path.exists(ours_socket) and os.path.exists(peer_socket), "a server")
        # lumo serve runs nbdkit as its child: that process serves.
        nbdkit = wait_child(servers[0].pid, "nbdkit")
        return servers, {"ours": (ours_socket, nbdkit), "peer": (peer_socket, servers[1].pid)}

    @staticmethod
    def stop_servers(servers):
        for server in servers:
            server.send_signal(signal.SIGTERM)
        for server in servers:
            server.wait()

    def serve(self):
        """nbdcopy of a whole image from each server, each on its own copy
        (they would keep each other out of one file)."""
        disk = imported_disk(self.lumo, self.work, "served.hdd", self.raw, self.args.mib)
        ours_image, peer_image = self.path("lumo.hds"), self.path("qemu.hds")
        shutil.copy(only_image(disk), ours_image)
        shutil.copy(only_image(disk), peer_image)
        shutil.rmtree(disk)
        servers, ends = self.start_servers(ours_image, peer_image, read_only=True)
        try:
            ours = ["nbdcopy", f"nbd+unix:///?socket={ends['ours'][0]}", "null:"]
            peer = ["nbdcopy", f"nbd+unix:///?socket={ends['peer'][0]}", "null:"]
            for side in ends:
                reset_peak(ends[side][1])
            self.report.paired("nbdcopy of the whole image (from qemu-nbd -f parallels)",
                               "nbdcopy", ours, peer, self.args.runs, ours_is_lumo=False)
            print(f"{'  servers peak during it':<58} {mib(peak_kib(ends['ours'][1]))} vs "
                  f"{mib(peak_kib(ends['peer'][1]))} MiB")
            self.report.server_peak_kib = max(self.report.server_peak_kib,
                                              peak_kib(ends["ours"][1]))
        finally:
            self.stop_servers(servers)
        os.remove(ours_image)
        os.remove(peer_image)

    def fio_run(self, socket, pid, job):
        output = self.path("fio.json")
        reset_peak(pid)
        sh("fio", "--name=bench", "--ioengine=nbd", f"--uri=nbd+unix:///?socket={socket}",
           "--group_reporting", "--output-format=json", f"--output={output}", *job,
           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(output) as f:
            result = json.load(f)["jobs"][0]
        os.remove(output)
        side = "read" if result["read"]["io_bytes"] > 0 else "write"
        return result[side]["iops"], result[side]["bw"], peak_kib(pid)

    def fio(self):
        seconds = str(self.args.fio_seconds)
        disk = imported_disk(self.lumo, self.work, "fio.hdd", self.raw, self.args.mib)
        ours_image, peer_image = self.path("lumo.hds"), self.path("qemu.hds")
        shutil.copy(only_image(disk), ours_image)
        shutil.copy(only_image(disk), peer_image)
        shutil.rmtree(disk)
        servers, ends = self.start_servers(ours_image, peer_image)
        try:
            for rw in ("randread", "randwrite"):
                for jobs in (1, 4):
                    for depth in (1, 32):
                        job = [f"--rw={rw}", "--bs=4k", f"--iodepth={depth}",
                               f"--numjobs={jobs}", "--time_based", f"--runtime={seconds}",
                               "--randrepeat=1"]
                        goal = "fio-randwrite-4x32" if (rw, jobs, depth) == ("randwrite", 4,
                                                                              32) else None

                        def measure(side, job=job):
                            iops, _, peak = self.fio_run(*ends[side], job)
                            return iops, peak

                        self.report.throughput(
                            f"fio {rw} 4 KiB, {jobs} conn x qd{depth} (qemu-nbd)", goal,
                            lambda: measure("ours"), lambda: measure("peer"), self.args.runs,
                            "IOPS")
        finally:
            self.stop_servers(servers)
        os.remove(ours_image)
        os.remove(peer_image)

        # Sequential writes into new blocks, a flush after every 4: each run
        # on fresh empty images, the servers started anew for it.
        empty = self.path("fio-empty.hdd")
        sh(self.lumo, "create", empty, "--size", f"{max(self.args.mib, 1024)}M", "--quiet")
        pristine = only_image(empty)
        per_job = max(self.args.mib, 1024) // 4
        for jobs in (1, 4):
            for depth in (1, 32):
                job = ["--rw=write", "--bs=256k", f"--iodepth={depth}", f"--numjobs={jobs}",
                       "--fsync=4", f"--size={per_job}M", f"--offset_increment={per_job}M"]

                def measure(side, job=job):
                    shutil.copy(pristine, ours_image)
                    shutil.copy(pristine, peer_image)
                    servers, ends = self.start_servers(ours_image, peer_image)
                    try:
                        _, bw, peak = self.fio_run(*ends[side], job)
                    finally:
                        self.stop_servers(servers)
                    return bw / 1024, peak

                self.report.throughput(
                    f"fio write 256 KiB new blocks, fsync=4, {jobs} conn x qd{depth}",
                    "fio-flush", lambda: measure("ours"), lambda: measure("peer"),
                    self.args.runs, "MiB/s")
        shutil.rmtree(empty)
        remove(ours_image)
        remove(peer_image)


def wait_for(check, what):
    for _ in range(400):
        if check():
            return
        time.sleep(0.025)
    sys.exit(f"{what} did not start")


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append((int(entry), name))
    return found


def wait_child(pid, name):
    for _ in range(400):
        for child, comm in children(pid):
            if comm == name:
                return child
        time.sleep(0.025)
    sys.exit(f"no {name} under process {pid}")


def reset_peak(pid):
    # 5: the peak resident size starts again from the present one.
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--dir")
    parser.add_argument("--tmpfs", action="store_true")
    parser.add_argument("--runs", type=int, default=9, help="pairs per figure (default 9)")
    parser.add_argument("--mib", type=int, default=1024)
    parser.add_argument("--reads", type=int, default=200000)
    parser.add_argument("--only", help="comma-separated figures (see --list)")
    parser.add_argument("--fio-seconds", type=int, default=2)
    parser.add_argument("--list", action="store_true")
    args = parser.parse_args()
    if args.list:
        print("\n".join(FIGURES))
        return
    chosen = FIGURES if not args.only else args.only.split(",")
    unknown = [f for f in chosen if f not in FIGURES]
    if unknown:
        sys.exit(f"unknown figures: {', '.join(unknown)} (known: {', '.join(FIGURES)})")
    if args.runs < 1:
        sys.exit("--runs must be at least 1")
    for tool in ("qemu-img", "qemu-nbd", "nbdcopy", "nbdkit", "cp", "dd", "fio", "/usr/bin/time"):
        if shutil.which(tool) is None:
            sys.exit(f"missing: {tool} (scripts/install-deps.sh bench)")
    lumo, tool, chost = build()
    base = "/dev/shm" if args.tmpfs else (args.dir or BUILD)
    work = tempfile.mkdtemp(prefix="lumo-bench-", dir=base)
    try:
        fstype = subprocess.run(["stat", "-f", "-c", "%T", work], capture_output=True,
                                text=True).stdout.strip()
        print(f"data in {work} ({fstype}, {args.mib} MiB), {args.runs} pairs per figure, "
              f"{os.cpu_count()} CPUs", flush=True)
        bench = Bench(args, lumo, tool, chost, work)
        for figure in FIGURES:
            if figure in chosen:
                getattr(bench, figure.replace("-", "_") if figure != "import" else "import_")()
        report = bench.report
        if report.lumo_peak_kib:
            peak = report.lumo_peak_kib / 1024
            print(f"{'peak memory of a lumo command (any figure above)':<58} {peak:.1f} MiB  "
                  f"goal <= {MEMORY_GOAL_MIB} MiB: "
                  f"{'met' if peak <= MEMORY_GOAL_MIB else 'not met'}")
        if report.server_peak_kib:
            peak = report.server_peak_kib / 1024
            print(f"{'peak memory of lumo serve, one disk (VmHWM)':<58} {peak:.1f} MiB  "
                  f"goal <= {MEMORY_GOAL_MIB} MiB: "
                  f"{'met' if peak <= MEMORY_GOAL_MIB else 'not met'}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
