#!/usr/bin/python3
"""Runs every benchmark once, each goal's figure and its anchor back to back on the same pinned
cores, and prints one table: figure, what the machine was doing meanwhile, value, anchor from the
same run, ratio, goal, met. scripts/bench builds first and runs this in the private test
environment, writing the table to docs/benchmarks.md as well; run alone:

    scripts/test-env bench/run_benchmarks.py [--build-dir build] [--cpus 0-3] [--out DIR] [--out-doc FILE]

Two-core figures run on the first two of --cpus, four-core ones on the first four. Each
benchmark's full output stays in --out (JSON and logs). Exits 1 when a benchmark failed.
`--only avatar --runs 5` runs the avatar's steps alone, each of its benchmarks five times: the
table then says in how many runs each goal was met and gives the worst run's figure; a row fails
when any of its runs ended in an error or had an answer without a lip-synced frame.
`--table DIR` prints the table of an earlier run again (and writes it with --out-doc).

A user's machine is seldom quiet: `--busy` keeps the CPUs outside the pinned four busy while each
step runs (bench/busy_load.py: a worker on each, streaming a buffer larger than the last-level
cache and computing), and `--busy both` runs the avatar's steps, the cold start and idle memory
quiet and then busy, the rest quiet, with the same goals. `--busy heavy` loads those CPUs as a
build beside the benchmark would (three workers for each CPU, with a compiler's mix of work), and
`--busy all` runs the avatar's steps, the cold start and idle memory quiet, busy and heavy. Every
row says what the machine was doing while it was measured: the load average when its step ended,
how busy the other CPUs were meanwhile and what kept them so.

A desktop shares the program's own cores with other programs too: `--busy shared` runs the lip-sync
frame on 1, 2 and 4 threads, the avatar's steps, the cold start and idle memory quiet, then beside a
nice-19 worker on each of the benchmark's own CPUs, then beside two ordinary workers on each (a fair
share of a CPU is then a third), each time with the other CPUs busy as `--busy` keeps them."""
import argparse
import json
import os
import pathlib
import re
import subprocess
import sys
import time

from bench_report import describe, print_results, write_doc
from bench_results import Results, read_json
from busy_load import BusyLoad, cpu_list

ROOT = pathlib.Path(__file__).resolve().parent.parent


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


def cpu_times():
    """Per CPU: (idle, total) jiffies from /proc/stat."""
    times = {}
    for line in pathlib.Path("/proc/stat").read_text().splitlines():
        name, *fields = line.split()
        if name.startswith("cpu") and name[3:].isdigit():
            values = [int(v) for v in fields[:8]]
            times[int(name[3:])] = (values[3] + values[4], sum(values))
    return times


def busy_share(before, after, cpus):
    """How busy `cpus` were between two cpu_times() readings (0-1), or None without any."""
    idle = sum(after[c][0] - before[c][0] for c in cpus if c in before and c in after)
    total = sum(after[c][1] - before[c][1] for c in cpus if c in before and c in after)
    return 1 - idle / total if total else None


# The steps run quiet and then loaded with --busy both, all or shared: the avatar's, the cold start,
# idle memory, and (shared only) the lip-sync frame on 1, 2 and 4 threads.
BUSY_TWINS = "speech_to_lips|cold_start|first_run_memory|lipsync_threads"
# Steps that run only with --busy shared or when --only names them.
SHARED_ONLY = "lipsync_threads"
# Per --busy: the modes of the BUSY_TWINS steps, and of the others.
BUSY_CHOICES = {"off": (["quiet"], ["quiet"]), "on": (["busy"], ["busy"]), "both": (["quiet", "busy"], ["quiet"]),
                "heavy": (["heavy"], ["heavy"]), "all": (["quiet", "busy", "heavy"], ["quiet"]),
                "shared": (["quiet", "nice", "shared"], ["quiet"])}


class Runner:
    """Runs the steps pinned to `cpus`; `busy`: "off", "on" (every step with the CPUs outside
    the benchmark's busy), "both" (the BUSY_TWINS steps quiet, then busy, the rest quiet), "heavy"
    (every step with those CPUs heavily loaded) or "all" (the BUSY_TWINS steps quiet, busy and heavy)."""

    def __init__(self, build, out, cpus, only=None, runs=1, busy="off", others=(), dry=False):
        self.build, self.out, self.cpus = build, out, cpus
        self.only, self.runs, self.busy, self.others = only, runs, busy, list(others)
        self.dry, self.programs = dry, []  # dry: the programs the steps would run, none run
        self.loads = {}  # step -> 1-minute load average when it ended
        self.others_busy = {}  # step -> how busy the CPUs outside the benchmark's were while it ran
        self.busy_load = {}  # busy or heavy step -> what the load generator did meanwhile
        self.failed = []

    def run(self, step, command, cores=None, env=None, google=True):
        """Runs one benchmark command pinned to the first `cores` CPUs, its output into the folder;
        "{json}" in the command stands for the output file of a step that is no Google Benchmark."""
        if self.only and not re.search(self.only, step):
            return
        if re.search(SHARED_ONLY, step) and self.busy != "shared" and not self.only:
            return
        if self.dry:
            self.programs.append(pathlib.Path(command[0]))
            return
        twins, rest = BUSY_CHOICES[self.busy]
        for mode in twins if re.search(BUSY_TWINS, step) else rest:
            self.run_once(Results.name(step, mode), command, cores, env, google, mode)

    def run_once(self, name, command, cores, env, google, mode):
        json_file = self.out / f"{name}.json"
        command = [str(c).replace("{json}", str(json_file)) for c in command]
        if google:
            command += [f"--benchmark_out={json_file}", "--benchmark_out_format=json"]
            if self.runs > 1:
                command += [f"--benchmark_repetitions={self.runs}"]
        if cores:
            command = ["taskset", "-c", ",".join(map(str, self.cpus[:cores]))] + command
        # nice and shared: the other CPUs busy, and the step's own loaded at that level.
        own = mode in ("nice", "shared")
        load = BusyLoad(self.others, level="busy" if own else mode).start() if mode != "quiet" else None
        beside = BusyLoad(self.cpus[:cores or 4], level=mode).start() if own else None
        log(f"bench: {name}: {' '.join(command)}  (load {os.getloadavg()[0]:.2f}"
            f"{f'; CPUs {self.others} {load.level}' if load else ''}{f'; own CPUs {mode}' if beside else ''})")
        started, times = time.monotonic(), cpu_times()
        try:
            with open(self.out / f"{name}.log", "w") as output:
                result = subprocess.run(command, env={**os.environ, **(env or {})}, stdout=output,
                                        stderr=subprocess.STDOUT)
        finally:
            if beside:
                self.busy_load[name] = beside.stop()
            if load:
                figures = load.stop()
                self.busy_load.setdefault(name, figures)
        self.loads[name] = os.getloadavg()[0]
        self.others_busy[name] = busy_share(times, cpu_times(), self.others)
        log(f"bench: {name}: exit {result.returncode} after {time.monotonic() - started:.0f} s")
        if result.returncode != 0:
            self.failed.append(name)


# The steps of the avatar's rows (for --only avatar).
AVATAR_STEPS = "speech_to_lips"


def run_all(build, out, cpus, only=None, repeat=1, busy="off", others=(), dry=False):
    """Runs every benchmark into `out` (those whose step matches `only`, each `repeat` times),
    with the `others` CPUs busy as `busy` says (see Runner); `dry`: notes the programs only."""
    runner = Runner(build, out, cpus, only, repeat, busy, others, dry)
    bench = lambda *parts: build.joinpath(*parts)  # noqa: E731
    speech = bench("KalvoCompanion", "avatar", "bench_speech_to_lips")
    # Lip-sync: one frame per backend on two cores.
    runner.run("lipsync_2cores", [bench("bench", "bench_lipsync"), "--cores=2"], cores=4)
    # One lip-sync frame on 1, 2 and 4 threads (--busy shared: beside other programs on its own CPUs).
    for cores in (1, 2, 4):
        runner.run(f"lipsync_threads_{cores}", [bench("bench", "bench_lipsync"), f"--cores={cores}",
                                                "--benchmark_filter=lipSyncFrame/(onednn|xnnpack)(_int8)?/1/"],
                   cores=cores)
    # Speech to lips on two cores: first frame (fp32, int8), the int8 minute; OpenCV DNN's first frame.
    runner.run("speech_to_lips_2cores",
               [speech, "--benchmark_filter=BM_ChunkToFirstLipSyncedFrame|BM_SustainedAnswer/seconds:60/int8:1"],
               cores=2)
    runner.run("speech_to_lips_opencv_2cores", [speech, "--benchmark_filter=BM_ChunkToFirstLipSyncedFrame/int8:0"],
               cores=2, env={"KALVO_BENCH_BACKEND": "opencv"})
    runner.run("speech_to_lips_4cores", [speech, "--benchmark_filter=BM_SustainedAnswer/seconds:60/int8:0"], cores=4)
    # The int8 minute with the model run three times a frame: lanes that cannot make a frame every tick.
    runner.run("speech_to_lips_slow_2cores", [speech, "--benchmark_filter=BM_SustainedAnswer/seconds:60/int8:1"],
               cores=2, env={"KALVO_BENCH_MODEL_SLOWDOWN": "3"})
    # What the lanes add to one session's memory, fp32 on four lanes and int8 on two.
    runner.run("lane_memory_4cores", [speech, "--benchmark_filter=BM_LaneMemory/int8:0"], cores=4)
    runner.run("lane_memory_2cores", [speech, "--benchmark_filter=BM_LaneMemory/int8:1"], cores=2)
    runner.run("speech_buffer_hours", [speech, "--benchmark_filter=BM_HourOfUnreadCallAudio"], cores=4)
    # The media mixer and the ffmpeg graph on two cores (llvmpipe on two threads).
    runner.run("corvex_2cores", [bench("OrbiskCorvex", "bench_corvex")], cores=2, env={"LP_NUM_THREADS": "2"})
    # The renderable-views composer and ffmpeg overlaying the same layers, on the same two cores.
    runner.run("views_2cores", [bench("OrbiskCorvex", "bench_views")], cores=2, env={"LP_NUM_THREADS": "2"})
    runner.run("audio", [bench("bench", "bench_audio")], cores=4)
    # The person mask of a 720p frame and its model alone on OpenCV DNN, on two cores.
    runner.run("greenscreen_2cores", [bench("OrbiskGreenscreen", "bench_greenscreen")], cores=2,
               env={"LP_NUM_THREADS": "2"})
    # The desktop capture input's 1080p grab and ffmpeg's x11grab, on the same two cores.
    runner.run("desktop_grab_2cores", [bench("bench", "bench_desktop_grab")], cores=2)
    # The recorder and the ffmpeg command line, the share output and a plain copy, on two cores.
    runner.run("outputs_2cores", [bench("OrbiskCorvex", "output", "bench_outputs")], cores=2)
    # A minute of 1080p edit exported (dissolve, then with a watermark) and ffmpeg's xfade graph, on two cores.
    runner.run("export_2cores", [bench("OrbiskCorvex", "output", "bench_export")], cores=2,
               env={"LP_NUM_THREADS": "2"})
    # Track files and documents whose objects hold many members, on one core.
    runner.run("many_keys_1core", [bench("OrbiskCorvex", "output", "bench_many_keys")], cores=1)
    # A JPEG whose scans each visit a whole large image, and a real progressive one as large.
    runner.run("image_decoding_2cores", [bench("bench", "bench_image_decoding")], cores=2)
    # Documents made to flood the engine's indexes, against the same with distinct items.
    runner.run("hostile_documents", [bench("OrbiskCorvex", "output", "bench_hostile_documents")], cores=2)
    four = ",".join(map(str, cpus[:4]))
    runner.run("cold_start", [sys.executable, ROOT / "bench" / "cold_start.py", "--build-dir", build, "--cpus", four,
                              "--json", "{json}"], google=False)
    # Every other benchmark, as it runs by default.
    measured = {"bench_lipsync", "bench_speech_to_lips", "bench_corvex", "bench_audio", "bench_greenscreen",
                "bench_desktop_grab", "bench_outputs", "bench_views", "bench_export", "bench_many_keys",
                "bench_image_decoding", "bench_hostile_documents"}
    rest = sorted(p for p in build.rglob("bench_*") if p.is_file() and os.access(p, os.X_OK)
                  and p.name not in measured and "CMakeFiles" not in p.parts)
    for program in rest:
        runner.run(program.name, [program], cores=4)
    # Her idle face shown for a minute, then her window closed, against ffplay showing the same loop.
    runner.run("idle_cpu", [sys.executable, ROOT / "bench" / "idle_cpu.py", "--program",
                            bench("KalvoCompanion", "KalvoCompanion"), "--cpus", four, "--json-file", "{json}"],
               google=False)
    runner.run("first_run_memory", [sys.executable, ROOT / "bench" / "first_run_memory.py", "--program",
                                    bench("KalvoCompanion", "KalvoCompanion"), "--cpus", four, "--json-file", "{json}"],
               google=False)
    return runner


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default=str(ROOT / "build"))
    parser.add_argument("--cpus", help="CPUs to pin to, as taskset lists them (default: the first four allowed)")
    parser.add_argument("--out", help="folder for every benchmark's output (default: <build>/bench-results/<time>)")
    parser.add_argument("--table", metavar="DIR", help="print the table of an earlier run's outputs, run nothing")
    parser.add_argument("--out-doc", metavar="FILE", help="write the run's table as Markdown to FILE as well "
                        "(scripts/bench: docs/benchmarks.md)")
    parser.add_argument("--only", metavar="REGEX", help="run only the steps whose name matches ('avatar': the "
                        "avatar player's)")
    parser.add_argument("--runs", type=int, default=1, help="runs of each benchmark (its JSON keeps every run)")
    parser.add_argument("--targets", action="store_true", help="print the build targets the selection runs "
                        "('all' where it needs the whole build) and run nothing (scripts/bench builds those)")
    parser.add_argument("--busy", nargs="?", const="on", default="off", choices=tuple(BUSY_CHOICES),
                        help="keep the CPUs outside the pinned four busy (bench/busy_load.py) while each step runs: "
                        "'on' every step, 'both' the avatar's steps, the cold start and idle memory quiet and then "
                        "busy, the rest quiet; 'heavy' every step with a build's load there, 'all' those three steps "
                        "quiet, busy and heavy; 'shared' the lip-sync frame on 1, 2 and 4 threads and those three "
                        "steps quiet, beside a nice-19 worker on each of their own CPUs and beside two ordinary "
                        "ones on each, the other CPUs busy meanwhile")
    args = parser.parse_args()
    if args.targets:
        print(" ".join(targets(pathlib.Path(args.build_dir).resolve(), args.only)))
        return 0
    if args.table:
        out = pathlib.Path(args.table)
        show(out, args.out_doc)
        return 0
    build = pathlib.Path(args.build_dir).resolve()
    allowed = sorted(os.sched_getaffinity(0))
    cpus = cpu_list(args.cpus) if args.cpus else allowed[:4]
    if len(cpus) < 4:
        log(f"bench: needs four CPUs to pin to, has {cpus}")
        return 2
    others = [cpu for cpu in allowed if cpu not in cpus[:4]]
    if args.busy != "off" and not others:
        log(f"bench: --busy needs CPUs beside the pinned {cpus[:4]} to keep busy; {allowed} are allowed")
        return 2
    out = pathlib.Path(args.out) if args.out else build / "bench-results" / time.strftime("%Y%m%d-%H%M%S")
    out.mkdir(parents=True, exist_ok=True)
    runs = max(args.runs, 1)
    written = [args.out_doc, pathlib.Path(args.out_doc).with_suffix(".json")] if args.out_doc else []
    run = {**describe(ROOT, selection(args.only, runs, args.busy), written), "start": os.getloadavg()}
    only = AVATAR_STEPS if args.only == "avatar" else args.only
    runner = run_all(build, out, cpus, only, runs, args.busy, others)
    run.update({"end": os.getloadavg(), "ended": time.time(), "cores": os.cpu_count(), "pinned": cpus[:4],
                "others": others, "only": only, "steps": runner.loads, "others_busy": runner.others_busy,
                "busy_load": runner.busy_load, "failed": runner.failed})
    (out / "loads.json").write_text(json.dumps(run, indent=2))
    print()
    show(out, args.out_doc)
    return 1 if runner.failed else 0


def targets(build, only):
    """The build targets of the benchmarks a selection runs: the programs' names, or "all" where a
    step runs a script (the cold start and idle memory start the whole program) or every benchmark."""
    if not only:
        return ["all"]
    runner = run_all(build, build, [0, 1, 2, 3], AVATAR_STEPS if only == "avatar" else only, dry=True)
    if any(not program.is_relative_to(build) for program in runner.programs):
        return ["all"]
    return sorted({program.name for program in runner.programs})


def selection(only, runs, busy):
    """Which rows a run's table holds, in words."""
    if only == "avatar":
        rows = f"only the avatar player's rows (`--only avatar`: the steps matching `{AVATAR_STEPS}`)"
    elif only:
        rows = f"only the rows of the steps matching `{only}` (`--only`)"
    else:
        rows = "the whole table"
    rows += ", each benchmark run once" if runs == 1 else f", each benchmark run {runs} times"
    loaded = {"on": "every step beside streaming workers on the other CPUs",
              "both": "the avatar's steps, the cold start and idle memory alone and then beside streaming workers "
                      "on the other CPUs, the rest alone",
              "heavy": "every step beside a build's load on the other CPUs",
              "all": "the avatar's steps, the cold start and idle memory alone, beside streaming workers and "
                     "beside a build's load on the other CPUs, the rest alone",
              "shared": "the lip-sync frame on 1, 2 and 4 threads, the avatar's steps, the cold start and idle "
                        "memory alone, then beside a nice-19 worker and then two ordinary ones on each of their own "
                        "CPUs (streaming workers on the others), the rest alone"}
    return rows + (f"; `--busy {busy}`: {loaded[busy]}" if busy in loaded else "")


def show(out, doc=None):
    """Prints the table of the run in `out`, and writes it to `doc` when given; a run of some steps
    only leaves out the rows of the others."""
    only = bool((read_json(out / "loads.json") or {}).get("only"))
    print_results(out, skip_missing=only)
    if doc:
        write_doc(doc, out, skip_missing=only)
        print(f"the table: {doc}")


if __name__ == "__main__":
    sys.exit(main())
