#!/usr/bin/python3
"""Runs every benchmark once, each goal's figure and its anchor back to back on the same pinned
cores, and prints one table: figure, anchor from the same run, ratio, goal, met, load average.
scripts/bench builds first and runs this in the private test environment; run alone:

    scripts/test-env bench/run_benchmarks.py [--build-dir build] [--cpus 0-3] [--out DIR]

Two-core figures run on the first two of --cpus, four-core ones on the first four. Each
benchmark's full output stays in --out (JSON and logs). Exits 1 when a benchmark failed.
`--only avatar --runs 5` runs the avatar's steps alone, each of its benchmarks five times: the
table then says in how many runs each goal was met and gives the worst run's figure.

A user's machine is seldom quiet: `--busy` keeps the CPUs outside the pinned four busy while each
step runs (bench/busy_load.py: a worker on each, streaming a buffer larger than the last-level
cache and computing), and `--busy both` runs the avatar's steps, the cold start and idle memory
quiet and then busy, the rest quiet: their rows say "quiet" or "busy", with the same goals.
`--busy heavy` loads those CPUs as a build beside the benchmark would (three workers for each CPU,
with a compiler's mix of work; rows say "heavy"), and `--busy all` runs the avatar's steps, the cold
start and idle memory quiet, busy and heavy. Every row gives the load average when its step ended
and how busy the other CPUs were meanwhile."""
import argparse
import json
import os
import pathlib
import re
import subprocess
import sys
import time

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


# The steps run quiet and then loaded with --busy both or all: the avatar's, the cold start, idle memory.
BUSY_TWINS = "speech_to_lips|cold_start|first_run_memory"
# The modes a step can run in: quiet, or with the other CPUs loaded at one of busy_load's levels.
MODES = ("quiet", "busy", "heavy")
# Per --busy: the modes of the BUSY_TWINS steps, and of the others.
BUSY_CHOICES = {"off": (["quiet"], ["quiet"]), "on": (["busy"], ["busy"]), "both": (["quiet", "busy"], ["quiet"]),
                "heavy": (["heavy"], ["heavy"]), "all": (["quiet", "busy", "heavy"], ["quiet"])}


class Runner:
    """Runs the steps pinned to `cpus`; `busy`: "off", "on" (every step with the CPUs outside
    the benchmark's busy), "both" (the BUSY_TWINS steps quiet, then busy, the rest quiet), "heavy"
    (every step with those CPUs heavily loaded) or "all" (the BUSY_TWINS steps quiet, busy and heavy)."""

    def __init__(self, build, out, cpus, only=None, runs=1, busy="off", others=()):
        self.build, self.out, self.cpus = build, out, cpus
        self.only, self.runs, self.busy, self.others = only, runs, busy, list(others)
        self.loads = {}  # step -> 1-minute load average when it ended
        self.others_busy = {}  # step -> how busy the CPUs outside the benchmark's were while it ran
        self.busy_load = {}  # busy or heavy step -> what the load generator did meanwhile
        self.failed = []

    def run(self, step, command, cores=None, env=None, google=True):
        """Runs one benchmark command pinned to the first `cores` CPUs, its output into the folder;
        "{json}" in the command stands for the output file of a step that is no Google Benchmark."""
        if self.only and not re.search(self.only, step):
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
        load = BusyLoad(self.others, level=mode).start() if mode != "quiet" else None
        log(f"bench: {name}: {' '.join(command)}  (load {os.getloadavg()[0]:.2f}"
            f"{f'; CPUs {self.others} {mode}' if load else ''})")
        started, times = time.monotonic(), cpu_times()
        try:
            with open(self.out / f"{name}.log", "w") as output:
                result = subprocess.run(command, env={**os.environ, **(env or {})}, stdout=output,
                                        stderr=subprocess.STDOUT)
        finally:
            if load:
                self.busy_load[name] = load.stop()
        self.loads[name] = os.getloadavg()[0]
        self.others_busy[name] = busy_share(times, cpu_times(), self.others)
        log(f"bench: {name}: exit {result.returncode} after {time.monotonic() - started:.0f} s")
        if result.returncode != 0:
            self.failed.append(name)


def entry(results, pattern):
    """The benchmark entry whose name matches `pattern` (a regular expression), or None."""
    for item in (results or {}).get("benchmarks", []):
        if re.search(pattern, item.get("name", "")) and item.get("run_type", "iteration") == "iteration":
            return item
    return None


def runs(results, pattern):
    """Every run's entry whose name matches `pattern` (several with --runs), without aggregates."""
    return [item for item in (results or {}).get("benchmarks", [])
            if re.search(pattern, item.get("name", "")) and item.get("run_type", "iteration") == "iteration"
            and not item.get("error_occurred")]


def counter(results, pattern, name):
    item = entry(results, pattern)
    if not item or item.get("error_occurred"):
        return None
    value = item.get(name)
    return float(value) if value is not None else None


class Table:
    def __init__(self):
        self.rows = []

    def add(self, figure, value, unit, anchor=None, anchor_name="", higher_is_better=True, goal="", met=None,
            load=None, others=None, suffix="", note="", ratio=True):
        """`met`: True/False, or None for a figure without a goal (or one that did not run). The ratio
        is the figure's advantage over its anchor (anchor / value where lower is better). `load`: the
        load average when its step ended; `others`: how busy the CPUs beside the benchmark's were
        meanwhile (0-1); `suffix` goes after the figure's name (Results.at() gives all three)."""
        def shown_value(number):
            text = f"{number:.3g}" if abs(number) < 1000 else f"{number:.0f}"
            return f"{text} {unit}" if unit else text

        if value is None:
            shown, ratio_shown = "did not run", ""
        else:
            shown = shown_value(value)
            ratio_shown = ""
            if anchor and value and ratio:
                ratio_shown = f"{(value / anchor if higher_is_better else anchor / value):.2f}x"
        anchor_shown = ""
        if anchor is not None:
            anchor_shown = f"{shown_value(anchor)} {anchor_name}".strip()
        verdict = "" if met is None and not goal else ("yes" if met else "NO")
        if value is None and goal:
            verdict = "NO"
        self.rows.append((figure + suffix, shown + (f" {note}" if note else ""), anchor_shown, ratio_shown, goal,
                          verdict, "" if load is None else f"{load:.2f}",
                          "" if others is None else f"{100 * others:.0f}%"))

    def print(self, skip_missing=False):
        if skip_missing:
            self.rows = [row for row in self.rows if not row[1].startswith("did not run")]
        header = ("figure", "value", "anchor (same run)", "ratio", "goal", "met", "load", "other CPUs busy")
        widths = [max(len(row[i]) for row in [header, *self.rows]) for i in range(len(header))]
        line = lambda row: "  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip()  # noqa: E731
        print(line(header))
        print("  ".join("-" * width for width in widths))
        for row in self.rows:
            print(line(row))


# The steps of the avatar's rows (for --only avatar).
AVATAR_STEPS = "speech_to_lips"


def run_all(build, out, cpus, only=None, repeat=1, busy="off", others=()):
    """Runs every benchmark into `out` (those whose step matches `only`, each `repeat` times),
    with the `others` CPUs busy as `busy` says (see Runner)."""
    runner = Runner(build, out, cpus, only, repeat, busy, others)
    bench = lambda *parts: build.joinpath(*parts)  # noqa: E731
    speech = bench("KalvoCompanion", "avatar", "bench_speech_to_lips")
    # Lip-sync: one frame per backend on two cores.
    runner.run("lipsync_2cores", [bench("bench", "bench_lipsync"), "--cores=2"], cores=4)
    # Speech to lips on two cores: first frame (fp32, int8), the int8 minute; OpenCV DNN's first frame.
    runner.run("speech_to_lips_2cores",
               [speech, "--benchmark_filter=BM_ChunkToFirstLipSyncedFrame|BM_SustainedAnswer/seconds:60/int8:1"],
               cores=2)
    runner.run("speech_to_lips_opencv_2cores", [speech, "--benchmark_filter=BM_ChunkToFirstLipSyncedFrame/int8:0"],
               cores=2, env={"KALVO_BENCH_BACKEND": "opencv"})
    runner.run("speech_to_lips_4cores", [speech, "--benchmark_filter=BM_SustainedAnswer/seconds:60/int8:0"], cores=4)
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
    four = ",".join(map(str, cpus[:4]))
    runner.run("cold_start", [sys.executable, ROOT / "bench" / "cold_start.py", "--build-dir", build, "--cpus", four,
                              "--json", "{json}"], google=False)
    # Every other benchmark, as it runs by default.
    measured = {"bench_lipsync", "bench_speech_to_lips", "bench_corvex", "bench_audio", "bench_greenscreen",
                "bench_desktop_grab", "bench_outputs", "bench_views", "bench_export"}
    rest = sorted(p for p in build.rglob("bench_*") if p.is_file() and os.access(p, os.X_OK)
                  and p.name not in measured and "CMakeFiles" not in p.parts)
    for program in rest:
        runner.run(program.name, [program], cores=4)
    runner.run("first_run_memory", [sys.executable, ROOT / "bench" / "first_run_memory.py", "--program",
                                    bench("KalvoCompanion", "KalvoCompanion"), "--cpus", four, "--json-file", "{json}"],
               google=False)
    return runner


def read_json(path):
    try:
        return json.loads(path.read_text())
    except (OSError, ValueError):
        return None


class Results:
    """The steps' outputs in a run's folder: each step's quiet output, its busy or heavy one, or several."""

    def __init__(self, out):
        self.data = {path.stem: read_json(path) for path in out.glob("*.json")}
        loads = self.data.pop("loads", None) or {}
        self.loads, self.others_busy = loads.get("steps", {}), loads.get("others_busy", {})

    @staticmethod
    def name(step, mode):
        """The name a step's outputs take in `mode`: a loaded one's ends in ".busy" or ".heavy"."""
        return step + ("" if mode == "quiet" else f".{mode}")

    def modes(self, *steps):
        """The modes (of MODES) any of `steps` ran in; quiet alone when none ran."""
        ran = [mode for mode in MODES if any(self.name(s, mode) in self.data for s in steps)]
        return ran or ["quiet"]

    def mode(self, step):
        return self.modes(step)[0]

    def get(self, step, mode=None):
        """A step's output in `mode` (by default the first of MODES it ran in)."""
        return self.data.get(self.name(step, mode or self.mode(step)))

    def at(self, step, mode=None):
        """Table.add's load, others and suffix for a row of `step` in `mode`: a row of a step that
        ran loaded alone says so after its name, one given its mode says it in its own words."""
        shown = mode or self.mode(step)
        name = self.name(step, shown)
        return {"load": self.loads.get(name), "others": self.others_busy.get(name),
                "suffix": f", {shown}" if mode is None and shown != "quiet" else ""}


def either_way(values):
    """Of signed figures, the one furthest from 0 (sign kept)."""
    return max(values, key=abs)


def goal_table(out):
    """The goals' figures from the outputs in `out`, beside their anchors."""
    results = Results(out)
    get, at = results.get, results.at
    lipsync, corvex, audio = get("lipsync_2cores"), get("corvex_2cores"), get("audio")
    table = Table()
    # The avatar player through a minute of answer: every run's figures (several with --runs), quiet
    # and, where it ran so, with the other CPUs busy.
    for precision, cores, step in (("int8", 2, "speech_to_lips_2cores"), ("fp32", 4, "speech_to_lips_4cores")):
        for mode in results.modes(step):
            pattern = f"BM_SustainedAnswer/seconds:60/int8:{1 if precision == 'int8' else 0}/"
            done = runs(get(step, mode), pattern)
            name = f"60 s answer, {precision}, {cores} cores, {mode}: lip-synced frames/s"
            if not done:
                table.add(name, None, "fps", goal=">= 25 fps, 0 late", **at(step, mode))
                continue
            met = [item.get("speaking_fps", 0) >= 25 and item.get("late_frames") == 0
                   and item.get("dropped_ticks") == 0 for item in done]
            worst = min(done, key=lambda item: (item.get("speaking_fps", 0), -item.get("late_frames", 0)))
            late = [f"{item.get('late_frames', 0):.0f}" for item in done]
            first_second = sum(item.get("late_first_second", 0) for item in done)
            dropped = sum(item.get("dropped_ticks", 0) for item in done)
            elapsed = float(worst["real_time"])
            note = f"(late frames {', '.join(late)}; {first_second:.0f} in a first second; {dropped:.0f} dropped ticks"
            note += f"; {sum(met)} of {len(done)} runs met)" if len(done) > 1 else ")"
            table.add(name, worst.get("speaking_fps"), "fps",
                      anchor=worst.get("ticks", 0) / elapsed if elapsed else None, anchor_name="clock ticks",
                      goal=">= 25 fps, 0 late" + (" in every run" if len(done) > 1 else ""), met=all(met),
                      note=note, **at(step, mode))
            # The lips against the voice: late or early alike, within 40 ms either way.
            behind = [item["behind_voice_ms"] for item in done if "behind_voice_ms" in item]
            if behind:
                table.add(f"  lips after the voice at the answer's start, {precision}, {mode}", either_way(behind),
                          "ms", higher_is_better=False, goal="within 40 ms either way",
                          met=all(abs(b) <= 40 for b in behind), ratio=False,
                          note=f"(runs: {', '.join(f'{b:.0f}' for b in behind)})" if len(behind) > 1 else "",
                          **at(step, mode))
            # The process's CPU time (every thread, in ms) per second of the answer, and idle after it.
            cpu = [(item["cpu_ms_per_s"], item.get("idle_cpu_ms_per_s", 0)) for item in done if "cpu_ms_per_s" in item]
            if cpu:
                table.add(f"  CPU time a second of answer, {precision}, {mode}", max(busy for busy, _ in cpu), "ms",
                          higher_is_better=False, ratio=False,
                          note=f"(runs: {', '.join(f'{busy:.0f}' for busy, _ in cpu)}; idle after it "
                          f"{', '.join(f'{idle:.0f}' for _, idle in cpu)} ms a second)", **at(step, mode))
    # One lip-sync frame against OpenCV DNN.
    cv = counter(lipsync, r"^lipSyncFrame/opencv_dnn/1/", "fps")
    for route, goal in (("xnnpack_int8", 6), ("xnnpack", None)):
        for batch in (1, 2):
            fps = counter(lipsync, rf"^lipSyncFrame/{route}/{batch}/", "fps")
            name = "int8" if route.endswith("int8") else "fp32"
            table.add(f"lip-sync frame, {name}, batch {batch}, 2 cores", fps, "fps", anchor=cv,
                      anchor_name="OpenCV DNN", goal=f">= {goal}x" if goal and batch == 1 else "",
                      met=(fps / cv >= goal) if goal and batch == 1 and fps and cv else None,
                      **at("lipsync_2cores"))
    # The first lip-synced frame after the answer's first window: the worst run's p95 (several
    # with --runs), and how long after the voice's first sample was heard the lips started: the
    # p95 and the earliest of each run, the one furthest from the voice shown.
    step = "speech_to_lips_2cores"
    for mode in results.modes(step):
        cv_p95 = counter(get("speech_to_lips_opencv_2cores", mode), r"BM_ChunkToFirstLipSyncedFrame/int8:0/", "p95_ms")
        for precision, arg in (("fp32", 0), ("int8", 1)):
            done = runs(get(step, mode), rf"BM_ChunkToFirstLipSyncedFrame/int8:{arg}/")
            p95s = [item["p95_ms"] for item in done if "p95_ms" in item]
            p95 = max(p95s) if p95s else None
            table.add(f"first lip-synced frame p95, {precision}, 2 cores, {mode}", p95, "ms", anchor=cv_p95,
                      anchor_name="OpenCV DNN", higher_is_better=False, goal="<= 80 ms" if arg else "",
                      met=p95 is not None and p95 <= 80 if arg else None,
                      note=f"(runs: {', '.join(f'{v:.0f}' for v in p95s)})" if len(p95s) > 1 else "", **at(step, mode))
            behind = [(item["behind_voice_p95_ms"], item.get("behind_voice_min_ms", item["behind_voice_p95_ms"]))
                      for item in done if "behind_voice_p95_ms" in item]
            if behind:
                worst = either_way([value for pair in behind for value in pair])
                table.add(f"  lips after the voice, p95 and earliest, {precision}, {mode}", worst, "ms",
                          higher_is_better=False, goal="within 40 ms either way" if arg else "",
                          met=all(abs(v) <= 40 for pair in behind for v in pair) if arg else None, ratio=False,
                          note=f"(runs: {', '.join(f'{p:.0f} / {e:.0f}' for p, e in behind)})", **at(step, mode))
            # From the answer's first audio to its first sample heard: the voice waits for the lips.
            heard = [item["voice_heard_p95_ms"] for item in done if "voice_heard_p95_ms" in item]
            if heard:
                table.add(f"  first word heard after the answer's audio, p95, {precision}, {mode}", max(heard), "ms",
                          higher_is_better=False, goal="<= 80 ms" if arg else "",
                          met=max(heard) <= 80 if arg else None, ratio=False,
                          note=f"(runs: {', '.join(f'{v:.0f}' for v in heard)})" if len(heard) > 1 else "",
                          **at(step, mode))
    # The lanes' memory beside one session's (proportional: the weights they map count once).
    for precision, cores, step, arg in (("fp32", 4, "lane_memory_4cores", 0), ("int8", 2, "lane_memory_2cores", 1)):
        lanes_mb = counter(get(step), rf"^BM_LaneMemory/int8:{arg}", "lanes_MB")
        session_mb = counter(get(step), rf"^BM_LaneMemory/int8:{arg}", "session_MB")
        lanes = counter(get(step), rf"^BM_LaneMemory/int8:{arg}", "lanes")
        share = lanes_mb / session_mb if lanes_mb is not None and session_mb else None
        table.add(f"lip-sync lanes' memory, {precision}, {lanes or 0:.0f} lanes on {cores} cores", lanes_mb, "MB",
                  anchor=session_mb, anchor_name="one session", higher_is_better=False, ratio=False,
                  goal="<= 10% of one session", met=share is not None and share <= 0.10,
                  note=f"({100 * share:.0f}% of one session)" if share is not None else "", **at(step))
    # The media mixer against the ffmpeg graph.
    ffmpeg = counter(corvex, r"^BM_FfmpegGraph4x1080pKey", "fps")
    mixer = counter(corvex, r"^BM_MixerCompose4x1080pKey/", "fps")
    # The CPU time of a frame (every thread) tells a busy machine's stretched frame rate from a slower mixer.
    mixer_cpu = counter(corvex, r"^BM_MixerCompose4x1080pKey/", "cpu_ms")
    table.add("mixer 4x1080p chroma key end to end, 2 cores", mixer, "fps", anchor=ffmpeg, anchor_name="ffmpeg graph",
              goal=">= 45 fps, >= 4x", met=bool(mixer and ffmpeg and mixer >= 45 and mixer / ffmpeg >= 4),
              note=f"({mixer_cpu:.1f} ms CPU a frame)" if mixer_cpu is not None else "", **at("corvex_2cores"))
    # Renderable views over the mixer's frame: a 960x540 and a 480x270 view at 1080p, read back.
    views = get("views_2cores")
    overlay = counter(views, r"^BM_FfmpegViewsOverlay1080p", "fps")
    composed = counter(views, r"^BM_ViewsPass1080p", "fps")
    table.add("views pass 1080p (960x540 + 480x270 over the mixer), 2 cores", composed, "fps", anchor=overlay,
              anchor_name="ffmpeg overlay", goal=">= 1.5x", met=bool(composed and overlay and composed / overlay >= 1.5),
              **at("views_2cores"))
    canvas_overlay = counter(views, r"^BM_FfmpegViewsWithCanvasOverlay1080p", "fps")
    with_canvas = counter(views, r"^BM_ViewsPassWithCanvas1080p", "fps")
    table.add("views pass 1080p under a full-frame canvas with a stroke, 2 cores", with_canvas, "fps",
              anchor=canvas_overlay, anchor_name="ffmpeg overlay", goal=">= 1.5x",
              met=bool(with_canvas and canvas_overlay and with_canvas / canvas_overlay >= 1.5), **at("views_2cores"))
    canvas_uploads = counter(views, r"^BM_ViewsPassWithCanvas1080p", "uploads_per_frame")
    table.add("  uploads a frame with the unchanged canvas", canvas_uploads, "", higher_is_better=False, goal="0",
              met=canvas_uploads == 0, ratio=False, **at("views_2cores"))
    elided = entry(views, r"^BM_ViewsElidedPass1080p")
    elided_ms = elided.get("real_time") if elided else None
    table.add("  an elided pass (the mixer's frame alone)", elided_ms, "ms", higher_is_better=False, goal="<= 0.5 ms",
              met=elided_ms is not None and elided_ms <= 0.5, ratio=False, **at("views_2cores"))
    uploads = counter(views, r"^BM_ViewsPass1080p", "uploads_per_frame")
    table.add("  uploads a frame of unchanged views", uploads, "", higher_is_better=False, goal="0",
              met=uploads == 0, ratio=False, **at("views_2cores"))
    scene = counter(corvex, r"^BM_GLProbe4x1080pKey_Fast", "fps")
    table.add("  the scene alone (no mixer), 2 cores", scene, "fps", anchor=ffmpeg, anchor_name="ffmpeg graph",
              **at("corvex_2cores"))
    # The person mask against its model alone: on the int8 route its manifest's ranges give it, and
    # on fp32 (what a model without ranges runs until its first use calibrates it).
    greenscreen = get("greenscreen_2cores")
    model = counter(greenscreen, r"^BM_SegmentationModelOpenCvDnn", "ms")
    for title, name, goal in (("hard edges, int8", "hard:1/int8:1", True), ("soft edges, int8", "hard:0/int8:1", False),
                              ("hard edges, fp32", "hard:1/int8:0", False)):
        mask = counter(greenscreen, rf"^BM_SegmentationMask720p/{name}/", "ms")
        table.add(f"720p person mask, {title}, 2 cores", mask, "ms", anchor=model,
                  anchor_name="its model alone, OpenCV DNN", higher_is_better=False,
                  goal="<= 33 ms, >= 2x faster" if goal else "",
                  met=bool(mask and model and mask <= 33 and model / mask >= 2) if goal else None,
                  **at("greenscreen_2cores"))
    for route, name in (("the int8 mask's route", "DefaultRoute"), ("fp32", "Fp32Route")):
        item = entry(greenscreen, rf"^BM_SegmentationModel{name}")
        table.add(f"  its model alone on {route} ({item.get('label', '') if item else ''})",
                  counter(greenscreen, rf"^BM_SegmentationModel{name}", "ms"), "ms", anchor=model,
                  anchor_name="OpenCV DNN", higher_is_better=False, **at("greenscreen_2cores"))
    # The desktop capture input's grab against ffmpeg's x11grab.
    grabs = get("desktop_grab_2cores")
    grab = counter(grabs, r"^BM_DesktopGrab1080p", "ms_per_frame")
    x11grab = counter(grabs, r"^BM_FfmpegX11Grab1080p", "ms_per_frame")
    table.add("1080p desktop grab per frame, 2 cores", grab, "ms", anchor=x11grab, anchor_name="ffmpeg x11grab",
              higher_is_better=False, goal="<= 2x x11grab", met=bool(grab and x11grab and grab <= 2 * x11grab),
              **at("desktop_grab_2cores"))
    # The recorder against the ffmpeg command line on the same frames, and the share output.
    outputs = get("outputs_2cores")
    for preset, arg in (("veryfast", 0), ("ultrafast", 1)):
        recorder = counter(outputs, rf"^BM_RecorderEncode1080p/preset:{arg}", "fps")
        cli = counter(outputs, rf"^BM_FfmpegEncode1080p/preset:{arg}", "fps")
        table.add(f"1080p recording, x264 {preset}, 2 cores", recorder, "fps", anchor=cli, anchor_name="ffmpeg CLI",
                  goal=">= 0.9x", met=bool(recorder and cli and recorder >= 0.9 * cli), **at("outputs_2cores"))
    longest = counter(outputs, r"^BM_RecorderEncode1080p/preset:0", "longest_append_ms")
    table.add("  longest recorder append while encoding", longest, "ms", higher_is_better=False, goal="<= 1 ms",
              met=longest is not None and longest <= 1, ratio=False, **at("outputs_2cores"))
    # Exporting an edit against the ffmpeg command line's graph of the same clips.
    exports = get("export_2cores")
    for case, arg, anchor_name, goal in (("1 s dissolve", 0, "ffmpeg xfade", True),
                                         ("dissolve and watermark", 1, "ffmpeg xfade + overlay", False)):
        exported = counter(exports, rf"^BM_Export1080pDissolve/watermark:{arg}", "fps")
        graph = counter(exports, rf"^BM_FfmpegXfade1080p/watermark:{arg}", "fps")
        table.add(f"60 s 1080p export, {case}, 2 cores", exported, "fps", anchor=graph, anchor_name=anchor_name,
                  goal=">= 0.8x" if goal else "", met=bool(exported and graph and exported >= 0.8 * graph) if goal else None,
                  **at("export_2cores"))
    # Reading a recording's actions stream: linear in its commands.
    reads = {n: entry(outputs, rf"^BM_ReadActionsStream/commands:{n}(/|$)") for n in (10000, 100000)}
    read_ms = {n: float(item["real_time"]) if item and not item.get("error_occurred") else None
               for n, item in reads.items()}
    small, large = read_ms[10000], read_ms[100000]
    table.add("actions stream of 100,000 commands read", large, "ms",
              anchor=10 * small if small else None, anchor_name="10x the 10,000-command read",
              higher_is_better=False, goal="<= 1.5x the anchor (linear)",
              met=bool(large and small and large <= 15 * small), **at("outputs_2cores"))
    # Opening a document of distinct items and writing a stream whose commands share one time: linear.
    for figure, name, anchor_name in (
            ("document of 1,000,000 items opened", "BM_OpenDocumentWithDistinctIds", "10x the 100,000-command open"),
            ("1,000,000 commands at one time written", "BM_WriteActionsStreamAtOneTime",
             "10x the 100,000-command write")):
        small, large = (counter(outputs, rf"^{name}/commands:{n}(/|$)", "real_time") for n in (100000, 1000000))
        table.add(figure, large, "ms", anchor=10 * small if small else None, anchor_name=anchor_name,
                  higher_is_better=False, goal="<= 1.5x the anchor (linear)",
                  met=bool(large and small and large <= 15 * small), **at("outputs_2cores"))
    share = counter(outputs, r"^BM_ShareOutputFrame1080p", "ms")
    copy = counter(outputs, r"^BM_PlainShmCopy1080p", "ms")
    table.add("1080p frame shared with another process", share, "ms", anchor=copy, anchor_name="plain copy into shm",
              higher_is_better=False, goal="<= 1.5x, <= 3 ms", met=bool(share and copy and share <= 1.5 * copy and share <= 3),
              **at("outputs_2cores"))
    # Cold start, quiet and busy.
    for mode in results.modes("cold_start"):
        cold = get("cold_start", mode)
        tray = cold.get("tray_icon_median_ms") if cold else None
        table.add(f"cold start to the tray icon (median), {mode}", tray, "ms", goal="<= 250 ms",
                  met=tray is not None and tray <= 250, **at("cold_start", mode))
        table.add(f"  cold start to the Sign In window (median), {mode}",
                  cold.get("sign_in_window_median_ms") if cold else None, "ms", **at("cold_start", mode))
    # Idle memory: the goal is on the resident size after sign-in (PSS shifts with what else maps the
    # same libraries, RSS and USS do not).
    for mode in results.modes("first_run_memory"):
        memory = get("first_run_memory", mode) or {}
        for phase, title in (("after_sign_in", "after sign-in"), ("stored_session", "with the stored session")):
            figures = memory.get(phase)
            rss = figures.get("rss_mb") if figures else None
            goal = phase == "after_sign_in"
            table.add(f"idle memory {title}, {mode}: RSS", rss, "MB", higher_is_better=False,
                      goal="<= 175 MB" if goal else "", met=(rss is not None and rss <= 175) if goal else None,
                      note=f"(PSS {figures['pss_mb']:.0f} MB, USS {figures['uss_mb']:.0f} MB, the program's own USS "
                      f"{figures['program_uss_mb']:.0f} MB)" if figures else "", **at("first_run_memory", mode))
    # Echo cancellation through the room against the straight path.
    for figure, name, unit, goal, minimum in (("ERLE", "erle_db", "dB", ">= 20 dB", 20),
                                              ("near-end correlation", "near_end_correlation", "", ">= 0.8", 0.8)):
        room = counter(audio, r"BM_EchoReturnLossEnhancement/room", name)
        direct = counter(audio, r"BM_EchoReturnLossEnhancement/direct", name)
        table.add(f"echo through a room: {figure}", room, unit, anchor=direct, anchor_name="straight path",
                  goal=goal, met=room is not None and room >= minimum, ratio=False, **at("audio"))

    return table


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default=str(ROOT / "build"))
    parser.add_argument("--cpus", help="CPUs to pin to, as taskset lists them (default: the first four allowed)")
    parser.add_argument("--out", help="folder for every benchmark's output (default: <build>/bench-results/<time>)")
    parser.add_argument("--table", metavar="DIR", help="print the table of an earlier run's outputs, run nothing")
    parser.add_argument("--only", metavar="REGEX", help="run only the steps whose name matches ('avatar': the "
                        "avatar player's)")
    parser.add_argument("--runs", type=int, default=1, help="runs of each benchmark (its JSON keeps every run)")
    parser.add_argument("--busy", nargs="?", const="on", default="off", choices=tuple(BUSY_CHOICES),
                        help="keep the CPUs outside the pinned four busy (bench/busy_load.py) while each step runs: "
                        "'on' every step, 'both' the avatar's steps, the cold start and idle memory quiet and then "
                        "busy, the rest quiet; 'heavy' every step with a build's load there, 'all' those three steps "
                        "quiet, busy and heavy")
    args = parser.parse_args()
    if args.table:
        print_results(pathlib.Path(args.table))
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
    start_load = os.getloadavg()
    only = AVATAR_STEPS if args.only == "avatar" else args.only
    runner = run_all(build, out, cpus, only, max(args.runs, 1), args.busy, others)
    (out / "loads.json").write_text(json.dumps({"start": start_load, "end": os.getloadavg(), "cores": os.cpu_count(),
                                                "pinned": cpus[:4], "others": others, "steps": runner.loads,
                                                "others_busy": runner.others_busy, "busy_load": runner.busy_load},
                                               indent=2))
    print()
    print_results(out, skip_missing=bool(only))
    if runner.failed:
        print(f"failed: {', '.join(runner.failed)}")
        return 1
    return 0


def print_results(out, skip_missing=False):
    loads = read_json(out / "loads.json") or {}
    if loads:
        start, end = loads["start"], loads["end"]
        print(f"load average at start {start[0]:.2f} {start[1]:.2f} {start[2]:.2f}, at end {end[0]:.2f} {end[1]:.2f} "
              f"{end[2]:.2f}; {loads['cores']} cores, pinned to {loads['pinned']}")
        loaded = loads.get("busy_load") or {}
        for level in MODES[1:]:
            runs = [figures for figures in loaded.values() if figures.get("level", "busy") == level]
            if not runs:
                continue
            streamed = [figures["streamed_gb_per_s"] for figures in runs]
            first = runs[0]
            if level == "busy":
                print(f"busy rows: CPUs {first['cpus']} kept busy, a worker on each streaming "
                      f"{first['megabytes_each']} MB and computing ({min(streamed):.1f}-{max(streamed):.1f} GB/s "
                      f"streamed in all)")
            else:
                processes = [figures.get("processes_per_s", 0) for figures in runs]
                print(f"heavy rows: CPUs {first['cpus']} loaded as by a build, {first['workers']} workers on them "
                      f"streaming, reading scattered, touching fresh memory, starting processes and computing "
                      f"({min(streamed):.1f}-{max(streamed):.1f} GB/s streamed, {min(processes):.0f}-"
                      f"{max(processes):.0f} processes a second in all)")
    goal_table(out).print(skip_missing)
    print()
    print(f"every benchmark's output: {out}")


if __name__ == "__main__":
    sys.exit(main())
