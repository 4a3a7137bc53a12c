#!/usr/bin/python3
"""Keeps CPUs busy as other jobs on a user's machine would: one worker process pinned to each CPU,
each alternating a pass over a buffer larger than the last-level cache (reading and writing it:
memory traffic the benchmark shares) with as long a spell of floating-point arithmetic on a block
that stays in the core's own caches. bench/run_benchmarks.py --busy starts it on the CPUs outside
the benchmark's own; run alone it loads the CPUs given until interrupted:

    bench/busy_load.py --cpus 4-7 [--megabytes 64]

On stopping, each worker reports the gigabytes a second it streamed and its arithmetic rounds a
second, so a run says how much load it had beside it."""
import argparse
import json
import os
import signal
import subprocess
import sys
import time

# The block worked on in the arithmetic spells: 256 KiB of float32, well inside a core's L2.
BLOCK_FLOATS = 64 * 1024


def cpu_list(text):
    cpus = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.extend(range(int(first), int(last or first) + 1))
    return cpus


def worker(megabytes):
    """Runs until SIGTERM or SIGINT, then prints its figures as one JSON line."""
    import numpy as np

    stopping = []
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: stopping.append(True))
    stream = np.ones(megabytes * 1024 * 1024 // 4, dtype=np.float32)  # ones() touches every page
    block = np.random.default_rng(1).random(BLOCK_FLOATS, dtype=np.float32) + 1
    scratch = np.empty_like(block)
    print("ready", flush=True)
    parent = os.getppid()
    streamed = rounds = 0
    started = time.monotonic()
    # A worker whose starter has gone stops too.
    while not stopping and os.getppid() == parent:
        # One pass over the buffer, read and written back.
        spell = time.monotonic()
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
                      "streamed_gb_per_s": streamed / seconds / 1e9, "rounds_per_s": rounds / seconds}), flush=True)


def pin_and_unblock(cpu):
    """In a new worker: on its CPU, and stopped by the signals its starter may block."""
    os.sched_setaffinity(0, {cpu})
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT, signal.SIGTERM})


class BusyLoad:
    """The workers, one pinned to each of `cpus`: started by start(), stopped (by their pids) by stop()."""

    def __init__(self, cpus, megabytes=64):
        self.cpus, self.megabytes = list(cpus), megabytes
        self.workers = []

    def start(self, timeout=30):
        env = {**os.environ, "OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1"}
        for cpu in self.cpus:
            self.workers.append(subprocess.Popen(
                ["/usr/bin/python3", __file__, "--worker", "--megabytes", str(self.megabytes)], env=env,
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True,
                preexec_fn=lambda cpu=cpu: pin_and_unblock(cpu)))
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
        return {"workers": len(figures), "cpus": self.cpus, "megabytes_each": self.megabytes,
                "streamed_gb_per_s": sum(f["streamed_gb_per_s"] for f in figures),
                "rounds_per_s": sum(f["rounds_per_s"] for f in figures)}

    def __enter__(self):
        return self.start()

    def __exit__(self, *_):
        self.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpus", help="CPUs to keep busy, as taskset lists them")
    parser.add_argument("--megabytes", type=int, default=64, help="each worker's buffer (default 64 MB)")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.megabytes)
        return 0
    if not args.cpus:
        parser.error("--cpus is needed")
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
    load = BusyLoad(cpu_list(args.cpus), args.megabytes).start()
    print(f"busy on CPUs {args.cpus} ({args.megabytes} MB each); Ctrl-C stops", file=sys.stderr, flush=True)
    signal.sigwait({signal.SIGINT, signal.SIGTERM})
    print(json.dumps(load.stop()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
