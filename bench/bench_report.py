"""What a benchmark run says of itself, printed above its table and written with it as Markdown (by
default docs/benchmarks.md, through scripts/bench): the commit measured, the date, the machine (its
processor's family, model and instruction sets) and the CPUs pinned, the load at the start and the
end, whether and how the other CPUs were kept busy, and which rows the table holds.

The document holds every row any run wrote: a run of some rows (`--only`) replaces those rows and
keeps the others, and each row names the run that measured it. Rows are kept apart by the kind of
processor that measured them (family, model and instruction sets, as the run's header names it): a
run replaces the rows of its own kind, and a row measured on another kind stays, the two side by
side. The rows and the runs they came from are kept beside the document as JSON
(docs/benchmarks.json), from which it is written."""
import json
import os
import pathlib
import re
import subprocess
import time

from bench_results import MODES, Results, Table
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


def commit(root, leave_out=()):
    """The checkout's commit (short), "+dirty" when its files differ from it; `leave_out`: files
    inside it whose changes do not count (the table this run writes)."""
    try:
        head = subprocess.run(["git", "-C", str(root), "rev-parse", "--short", "HEAD"], capture_output=True,
                              text=True, check=True).stdout.strip()
        paths = ["--", "."]
        for path in leave_out:
            try:
                paths.append(f":(exclude){pathlib.Path(path).resolve().relative_to(root)}")
            except ValueError:
                pass
        changes = subprocess.run(["git", "-C", str(root), "status", "--porcelain", *paths], capture_output=True,
                                 text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown (no git checkout)"
    return head + ("+dirty" if changes else "")


def processor(cpuinfo="/proc/cpuinfo"):
    """The processor as /proc/cpuinfo gives it: its model name, family and model, and whether it
    has the instruction sets the inference kernels differ by (AVX2, AVX-512, VNNI)."""
    fields = {}
    try:
        for line in pathlib.Path(cpuinfo).read_text().splitlines():
            name, _, value = line.partition(":")
            fields.setdefault(name.strip(), value.strip())
            if name.strip() == "flags":
                break
    except OSError:
        return {"name": "processor unknown"}
    flags = set(fields.get("flags", "").split())
    isa = ["AVX2" + (" and FMA" if "fma" in flags else "") if "avx2" in flags else "no AVX2",
           "AVX-512" if "avx512f" in flags else "no AVX-512",
           "VNNI" + (" (AVX-512)" if "avx512_vnni" in flags else " (AVX)")
           if flags & {"avx512_vnni", "avx_vnni"} else "no VNNI"]
    if "amx_int8" in flags:
        isa.append("AMX")
    # A run limited to fewer instructions stands for another processor: its rows are of their own kind.
    if os.environ.get("ONEDNN_MAX_CPU_ISA"):
        isa.append(f"oneDNN limited to {os.environ['ONEDNN_MAX_CPU_ISA']}")
    return {"name": fields.get("model name", "processor unknown"), "family": fields.get("cpu family"),
            "model": fields.get("model"), "isa": ", ".join(isa)}


def machine_text(info):
    """The processor in words: "AMD EPYC (family 25, model 1; AVX2 and FMA, no AVX-512, no VNNI)"."""
    if isinstance(info, str):
        return info
    said = [f"family {info['family']}, model {info['model']}"] if info.get("family") else []
    if info.get("isa"):
        said.append(info["isa"])
    return info["name"] + (f" ({'; '.join(said)})" if said else "")


def describe(root, selection, leave_out=()):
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
        elif level in ("nice", "shared"):
            # Each step loads as many of its own CPUs as it runs on.
            cpus = compact_cpus(sorted({cpu for f in figures for cpu in f["cpus"]}))
            lines.append(f"rows beside other programs on the benchmark's own CPUs (of CPUs {cpus}): "
                         + ("a worker at nice 19 on each" if level == "nice" else "two ordinary workers on each")
                         + f" streaming and computing ({min(streamed):.1f}-{max(streamed):.1f} GB/s streamed), "
                         "and streaming workers on the other CPUs")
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
            machine += f" ({machine_text(run['processor'])})"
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


def processor_kind(run):
    """The kind of processor a run of the document measured on, from its header's machine: its
    family, model and instruction sets ("" where the header names none)."""
    for what, text in run.get("header", []):
        start = text.find("(family ") if what == "Machine" else -1
        if start < 0:
            continue
        depth = 0
        for end in range(start, len(text)):
            depth += {"(": 1, ")": -1}.get(text[end], 0)
            if depth == 0:
                return text[start:end + 1]
    return ""


def merged_rows(kept, run, table, partial, kinds):
    """The document's rows after this run: `kept` (the rows of earlier runs, in order, each with its
    key and run) with this run's rows in place of those of the same key measured on the same kind
    of processor (`kinds`: each run's kind, this one's included), and after the rows of that key
    from other kinds, or after the row they follow in this run's table where the key is new. A whole
    run replaces every row of its kind."""
    kind = kinds.get(run, "")
    fresh = [{"key": key, "cells": list(row), "run": run} for key, row in zip(table.keys, table.rows)]
    rows = [row for row in kept if partial or kinds.get(row["run"], "") != kind]
    after = -1
    for row in fresh:
        same_key = [k for k, old in enumerate(rows) if old["key"] == row["key"]]
        same_kind = [k for k in same_key if kinds.get(rows[k]["run"], "") == kind]
        if same_kind:
            after = same_kind[0]
            rows[after] = row
            continue
        if same_key:
            after = same_key[-1]
        rows.insert(after + 1, row)
        after += 1
    return rows


def write_doc(path, out, skip_missing=False):
    """The run's header and table, merged into what the document held (see the module's note), as
    Markdown into `path`, with its JSON beside it."""
    path = pathlib.Path(path)
    store = path.with_suffix(".json")
    results = Results(out)
    table = goal_table(out)
    if skip_missing:
        table.skip_missing()
    try:
        kept = json.loads(store.read_text())
    except (OSError, ValueError):
        kept = {}
    runs = {int(k): v for k, v in (kept.get("runs") or {}).items()}
    number = max(runs, default=0) + 1
    try:
        folder = str(out.resolve().relative_to(ROOT))
    except ValueError:
        folder = str(out)
    runs[number] = {"header": header(results.run), "failed": sorted(results.failed), "outputs": folder}
    kinds = {k: processor_kind(v) for k, v in runs.items()}
    rows = merged_rows(kept.get("rows") or [], number, table, skip_missing, kinds)
    # Runs no row comes from any more are left out, the others numbered anew in order.
    used = sorted({row["run"] for row in rows})
    renumber = {old: new for new, old in enumerate(used, 1)}
    runs = {renumber[old]: runs[old] for old in used}
    for row in rows:
        row["run"] = renumber[row["run"]]
    store.parent.mkdir(parents=True, exist_ok=True)
    store.write_text(json.dumps({"runs": runs, "rows": rows}, indent=1, ensure_ascii=False) + "\n")
    path.write_text("\n".join(markdown(runs, rows)) + "\n")


def markdown(runs, rows):
    """The document: each run's header, then the table with the run each row came from."""
    lines = ["# Benchmarks", "",
             "Written by `scripts/bench` (`bench/run_benchmarks.py`) from the runs below, with the rows each",
             "measured; not edited by hand (a run of some rows, `--only`, replaces those and keeps the others).",
             "A figure measured on more than one kind of processor has a row for each, side by side: its run",
             "names the processor.",
             "How the benchmarks run, what each anchor is and how to run them: [testing.md](testing.md#benchmarks).",
             ""]
    for number, run in runs.items():
        lines += [f"## Run {number}", "", "| | |", "|---|---|"]
        lines += [f"| {what} | {re.sub(r'[|]', '/', text)} |" for what, text in run["header"]]
        if run.get("failed"):
            lines += [f"| Steps that ended in an error | {', '.join(run['failed'])} |"]
        lines += [f"| Outputs | every benchmark's JSON and log stayed in `{run['outputs']}` on the machine that ran it |",
                  ""]
    lines += ["## The rows", "",
              "A row's *machine meanwhile* is the load average when its step ended and how busy the CPUs beside",
              "the pinned ones were while it ran; *run* is the run above it comes from. A row is met only when",
              "every run of it met its goal: a run that ended in an error, or an answer that got no lip-synced",
              "frame, fails it.", ""]
    lines += Table.markdown([[*row["cells"], str(row["run"])] for row in rows], (*Table.HEADER, "run"))
    return lines
