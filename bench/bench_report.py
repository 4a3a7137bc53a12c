"""What a benchmark run says of itself, printed above its table and written with it as Markdown (by
default docs/benchmarks.md, through scripts/bench): the commit measured, the date, the machine and
the CPUs pinned, the load at the start and the end, whether and how the other CPUs were kept busy,
and which rows the table holds."""
import os
import pathlib
import re
import subprocess
import time

from bench_results import MODES, Results
from goal_table import goal_table

ROOT = pathlib.Path(__file__).resolve().parent.parent


def compact_cpus(cpus):
    """CPU numbers as taskset lists them: [0, 1, 2, 3, 6] -> "0-3,6"."""
    spans = []
    for cpu in sorted(cpus):
        if spans and cpu == spans[-1][1] + 1:
            spans[-1][1] = cpu
        else:
            spans.append([cpu, cpu])
    return ",".join(str(a) if a == b else f"{a}-{b}" for a, b in spans)


def commit(root, leave_out=None):
    """The checkout's commit (short), "+dirty" when its files differ from it; `leave_out`: a file
    inside it whose changes do not count (the table this run writes)."""
    try:
        head = subprocess.run(["git", "-C", str(root), "rev-parse", "--short", "HEAD"], capture_output=True,
                              text=True, check=True).stdout.strip()
        paths = ["--", "."]
        if leave_out is not None:
            try:
                paths.append(f":(exclude){pathlib.Path(leave_out).resolve().relative_to(root)}")
            except ValueError:
                pass
        changes = subprocess.run(["git", "-C", str(root), "status", "--porcelain", *paths], capture_output=True,
                                 text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown (no git checkout)"
    return head + ("+dirty" if changes else "")


def processor():
    """The processor's model name, as /proc/cpuinfo gives it."""
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "processor unknown"


def describe(root, selection, leave_out=None):
    """What bench/run_benchmarks.py notes of a run as it starts (kept in its loads.json)."""
    return {"commit": commit(root, leave_out), "date": time.strftime("%Y-%m-%d %H:%M %Z"), "began": time.time(),
            "processor": processor(), "allowed": sorted(os.sched_getaffinity(0)), "selection": selection}


def loaded_rows(run):
    """What kept the other CPUs busy in each loaded mode that ran, one line each."""
    lines = []
    loaded = run.get("busy_load") or {}
    for level in MODES[1:]:
        figures = [f for f in loaded.values() if f.get("level", "busy") == level]
        if not figures:
            continue
        streamed = [f["streamed_gb_per_s"] for f in figures]
        first = figures[0]
        cpus = compact_cpus(first["cpus"])
        if level == "busy":
            lines.append(f"rows of streaming workers: CPUs {cpus} kept busy, a worker on each passing over "
                         f"{first['megabytes_each']} MB and computing ({min(streamed):.1f}-{max(streamed):.1f} GB/s "
                         f"streamed in all)")
        else:
            processes = [f.get("processes_per_s", 0) for f in figures]
            lines.append(f"rows of a build's load: CPUs {cpus} loaded as by a build, {first['workers']} workers on them "
                         f"streaming, reading scattered, touching fresh memory, starting processes and computing "
                         f"({min(streamed):.1f}-{max(streamed):.1f} GB/s streamed, {min(processes):.0f}-"
                         f"{max(processes):.0f} processes a second in all)")
    return lines


def header(run):
    """(what, said) pairs of a run's loads.json; those it did not note are left out."""
    def loads(values):
        return " ".join(f"{value:.2f}" for value in values)

    said = []
    if "commit" in run:
        said.append(("Commit", run["commit"]))
    if "date" in run:
        took = run.get("ended", 0) - run.get("began", 0)
        if took >= 60:
            said.append(("Date", f"{run['date']} (the run took {took / 60:.0f} min)"))
        else:
            said.append(("Date", f"{run['date']} (the run took {took:.0f} s)"))
    if "pinned" in run:
        machine = f"{run.get('cores', '?')} CPUs"
        if "processor" in run:
            machine += f" ({run['processor']})"
        machine += f"; the benchmarks pinned to CPUs {compact_cpus(run['pinned'])}"
        if run.get("others"):
            machine += f", CPUs {compact_cpus(run['others'])} beside them"
        said.append(("Machine", machine))
    if "start" in run:
        said.append(("Load average (1, 5, 15 min)", f"at the start {loads(run['start'])}, at the end {loads(run['end'])}"))
    busy = loaded_rows(run)
    said.append(("Other CPUs", "; ".join(busy) + "; the other rows ran with nothing started beside them" if busy else
                 "nothing was started on them; each row says how busy they were"))
    selection = run.get("selection")
    if selection:
        said.append(("Rows", selection))
    return said


def print_results(out, skip_missing=False):
    """The run's header and table, as text."""
    results = Results(out)
    for what, text in header(results.run):
        print(f"{what}: {text}")
    table = goal_table(out)
    if skip_missing:
        table.skip_missing()
    print("\n".join(table.lines()))
    if results.failed:
        print(f"failed: {', '.join(sorted(results.failed))}")
    print()
    print(f"every benchmark's output: {out}")


def write_doc(path, out, skip_missing=False):
    """The run's header and table as Markdown into `path`."""
    results = Results(out)
    table = goal_table(out)
    if skip_missing:
        table.skip_missing()
    lines = ["# Benchmarks", "",
             "Written by `scripts/bench` (`bench/run_benchmarks.py`) from one run; not edited by hand. How the",
             "benchmarks run, what each anchor is and how to run them: [testing.md](testing.md#benchmarks).", "",
             "| | |", "|---|---|"]
    lines += [f"| {what} | {re.sub(r'[|]', '/', text)} |" for what, text in header(results.run)]
    lines += ["", "A row's *machine meanwhile* is the load average when its step ended and how busy the CPUs beside",
              "the pinned ones were while it ran. A row is met only when every run of it met its goal: a run",
              "that ended in an error, or an answer that got no lip-synced frame, fails it.", ""]
    lines += table.markdown()
    if results.failed:
        lines += ["", f"Steps that ended in an error: {', '.join(sorted(results.failed))}."]
    try:
        kept = out.resolve().relative_to(ROOT)
    except ValueError:
        kept = out
    lines += ["", f"Every benchmark's output (JSON and logs) stayed in `{kept}` on the machine that ran it."]
    pathlib.Path(path).parent.mkdir(parents=True, exist_ok=True)
    pathlib.Path(path).write_text("\n".join(lines) + "\n")
