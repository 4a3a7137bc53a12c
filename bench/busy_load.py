#!/usr/bin/python3
"""Keeps CPUs busy as other jobs on a user's machine would, at one of two levels.

"busy": one worker process pinned to each CPU, each alternating a pass over a buffer larger than the
last-level cache (reading and writing it: memory traffic the benchmark shares) with as long a spell
of floating-point arithmetic on a block that stays in the core's own caches.

"heavy": a build beside the benchmark. Three workers for each CPU, all allowed on every one of them
(more runnable threads than CPUs, so the kernel keeps moving and preempting them), each going through
a compiler's mix in turn: the same pass and arithmetic, reads scattered over its buffer (pointer
chasing: cache and TLB misses rather than bandwidth), fresh memory touched and given back (page
faults and zeroed pages) and a short-lived process started (fork and exec), as each step of a build
starts its compiler.

"nice" and "shared" load the benchmark's own CPUs, as other programs on a desktop share its cores:
one such worker at the lowest priority (nice 19) on each, or two ordinary ones on each.

bench/run_benchmarks.py --busy starts it on the CPUs outside the benchmark's own (and, --busy
shared, on its own as well); run alone it loads
the CPUs given until interrupted:

    bench/busy_load.py --cpus 4-7 [--level busy|heavy] [--megabytes 64]

On stopping, each worker reports the gigabytes a second it streamed and its arithmetic rounds a
second (and, heavy, its scattered reads and processes a second), so a run says how much load it had
beside it."""
import argparse
import json
import os
import signal
import subprocess
import sys
import time

# The block worked on in the arithmetic spells: 256 KiB of float32, well inside a core's L2.
BLOCK_FLOATS = 64 * 1024
# Heavy: workers for each CPU, the reads of one scattered spell, the fresh memory of one spell.
HEAVY_WORKERS_PER_CPU = 3
SCATTERED_READS = 1 << 18
FRESH_MEGABYTES = 16
LEVELS = ("busy", "heavy", "nice", "shared")
# On the benchmark's own CPUs: "nice", one worker at the lowest priority (nice 19) on each; "shared",
# two ordinary workers on each (the benchmark's fair share of a CPU is then a third).
OWN_WORKERS = {"nice": 1, "shared": 2}


def cpu_list(text):
    cpus = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.extend(range(int(first), int(last or first) + 1))
    return cpus


def worker(megabytes, heavy=False):
    """Runs until SIGTERM or SIGINT, then prints its figures as one JSON line."""
    import numpy as np

    stopping = []
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: stopping.append(True))
    stream = np.ones(megabytes * 1024 * 1024 // 4, dtype=np.float32)  # ones() touches every page
    block = np.random.default_rng(1).random(BLOCK_FLOATS, dtype=np.float32) + 1
    scratch = np.empty_like(block)
    random = np.random.default_rng(os.getpid())
    print("ready", flush=True)
    parent = os.getppid()
    streamed = rounds = scattered = processes = 0
    started = time.monotonic()
    # A worker whose starter has gone stops too.
    while not stopping and os.getppid() == parent:
        # One pass over the buffer, read and written back.
        spell = time.monotonic()
        np.multiply(stream, np.float32(1.0000001), out=stream)
        streamed += 2 * stream.nbytes
        if heavy and not stopping:
            others = time.monotonic()
            # Reads scattered over the buffer, each likely a cache and TLB miss.
            indices = random.integers(0, stream.size, SCATTERED_READS)
            scattered += int(np.take(stream, indices).size)
            # Fresh pages touched, then given back, as a compiler's heap grows and the process ends.
            fresh = np.empty(FRESH_MEGABYTES * 1024 * 1024 // 4, dtype=np.float32)
            fresh.fill(1)
            del fresh
            # A short-lived process, as each step of a build starts one.
            os.waitpid(os.posix_spawn("/bin/true", ["/bin/true"], {}), 0)
            processes += 1
            # Passes over the buffer for as long as the rest took: streaming stays half the memory work.
            until = time.monotonic() + (time.monotonic() - others) - (others - spell)
            while time.monotonic() < until and not stopping:
                np.multiply(stream, np.float32(1.0000001), out=stream)
                streamed += 2 * stream.nbytes
        # As long again of arithmetic in the core's caches.
        until = time.monotonic() + (time.monotonic() - spell)
        while time.monotonic() < until and not stopping:
            np.multiply(block, block, out=scratch)
            np.add(scratch, np.float32(1), out=scratch)
            np.sqrt(scratch, out=block)
            rounds += 1
    seconds = max(time.monotonic() - started, 1e-9)
    print(json.dumps({"cpu": sorted(os.sched_getaffinity(0)), "seconds": seconds,
                      "streamed_gb_per_s": streamed / seconds / 1e9, "rounds_per_s": rounds / seconds,
                      "scattered_reads_per_s": scattered / seconds, "processes_per_s": processes / seconds}),
          flush=True)


def pin_and_unblock(cpus, niceness=0):
    """In a new worker: on its CPUs at `niceness`, and stopped by the signals its starter may block."""
    os.sched_setaffinity(0, cpus)
    if niceness:
        os.nice(niceness)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT, signal.SIGTERM})


class BusyLoad:
    """The workers on `cpus` at `level` (see above): started by start(), stopped (by their pids) by stop()."""

    def __init__(self, cpus, megabytes=64, level="busy"):
        if level not in LEVELS:
            raise ValueError(f"no busy level {level!r}")
        self.cpus, self.megabytes, self.level = list(cpus), megabytes, level
        self.workers = []

    def start(self, timeout=30):
        env = {**os.environ, "OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1"}
        command = ["/usr/bin/python3", __file__, "--worker", "--megabytes", str(self.megabytes)]
        if self.level == "heavy":
            # Every worker may run on any of the CPUs: the kernel balances more threads than CPUs.
            places = [set(self.cpus)] * (HEAVY_WORKERS_PER_CPU * len(self.cpus))
            command.append("--heavy")
        else:
            places = [{cpu} for cpu in self.cpus for _ in range(OWN_WORKERS.get(self.level, 1))]
        niceness = 19 if self.level == "nice" else 0
        for place in places:
            self.workers.append(subprocess.Popen(
                command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True,
                preexec_fn=lambda place=place: pin_and_unblock(place, niceness)))
        deadline = time.monotonic() + timeout
        for process in self.workers:
            # Every worker has its buffer before the benchmark starts.
            line = process.stdout.readline().strip()
            if line != "ready" or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"a busy-load worker did not start (it said {line!r})")
        return self

    def stop(self):
        """Stops every worker; returns their figures summed: workers, GB/s streamed, rounds/s."""
        for process in self.workers:
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
        figures = []
        for process in self.workers:
            try:
                output, _ = process.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                output, _ = process.communicate()
            for line in output.splitlines():
                try:
                    figures.append(json.loads(line))
                except ValueError:
                    pass
        self.workers = []
        return {"level": self.level, "workers": len(figures), "cpus": self.cpus, "megabytes_each": self.megabytes,
                **{name: sum(f.get(name, 0) for f in figures) for name in
                   ("streamed_gb_per_s", "rounds_per_s", "scattered_reads_per_s", "processes_per_s")}}

    def __enter__(self):
        return self.start()

    def __exit__(self, *_):
        self.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpus", help="CPUs to keep busy, as taskset lists them")
    parser.add_argument("--level", choices=LEVELS, default="busy", help="busy: a worker pinned to each CPU; heavy: "
                        "three for each CPU, with a build's mix of work; nice: a worker at nice 19 on each; shared: "
                        "two on each (default busy)")
    parser.add_argument("--megabytes", type=int, default=64, help="each worker's buffer (default 64 MB)")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--heavy", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.megabytes, args.heavy)
        return 0
    if not args.cpus:
        parser.error("--cpus is needed")
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
    load = BusyLoad(cpu_list(args.cpus), args.megabytes, args.level).start()
    print(f"{args.level} on CPUs {args.cpus} ({len(load.workers)} workers, {args.megabytes} MB each); Ctrl-C stops",
          file=sys.stderr, flush=True)
    signal.sigwait({signal.SIGINT, signal.SIGTERM})
    print(json.dumps(load.stop()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
