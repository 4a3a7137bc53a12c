"""A benchmark run's outputs and the table made of them (bench/run_benchmarks.py writes the outputs,
bench/goal_table.py picks the figures): each row's figure, its anchor from the same run, the ratio,
the goal, whether it was met, and what the machine was doing while it was measured."""
import json
import re

# The modes a step can run in: quiet, with the other CPUs loaded at one of busy_load's levels, or
# with its own CPUs loaded too (nice, shared).
MODES = ("quiet", "busy", "heavy", "nice", "shared")
# What kept the CPUs busy in each loaded mode, for the rows' labels.
LOADED_BY = {"busy": "streaming workers", "heavy": "a build's load",
             "nice": "streaming workers; on its own CPUs a nice-19 worker each",
             "shared": "streaming workers; on its own CPUs two ordinary workers each"}


def read_json(path):
    try:
        return json.loads(path.read_text())
    except (OSError, ValueError):
        return None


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


def errors(results, pattern):
    """How many runs whose name matches `pattern` ended in an error."""
    return sum(1 for item in (results or {}).get("benchmarks", [])
               if re.search(pattern, item.get("name", "")) and item.get("run_type", "iteration") == "iteration"
               and item.get("error_occurred"))


def counter(results, pattern, name):
    item = entry(results, pattern)
    if not item or item.get("error_occurred"):
        return None
    value = item.get(name)
    return float(value) if value is not None else None


def either_way(values):
    """Of signed figures, the one furthest from 0 (sign kept)."""
    return max(values, key=abs)


def conditions(mode, load, others):
    """What the machine was doing while a row was measured, as measured: the load average when its
    step ended and how busy the CPUs beside the benchmark's were, and what kept them so."""
    said = []
    if load is not None:
        said.append(f"load {load:.1f}")
    if others is not None:
        said.append(f"other CPUs {100 * others:.0f} % busy")
    text = ", ".join(said)
    if mode in LOADED_BY:
        text += f" ({LOADED_BY[mode]})" if text else LOADED_BY[mode]
    return text


class Table:
    HEADER = ("figure", "machine meanwhile", "value", "anchor (same run)", "ratio", "goal", "met")

    def __init__(self):
        self.rows = []
        self.keys = []  # per row: what names it from one run to the next (its figure and its mode)

    def add(self, figure, value, unit, anchor=None, anchor_name="", higher_is_better=True, goal="", met=None,
            mode="quiet", load=None, others=None, failed=False, note="", ratio=True):
        """`met`: True/False, or None for a figure without a goal (or one that did not run). The ratio
        is the figure's advantage over its anchor (anchor / value where lower is better). `mode`,
        `load`, `others`: the mode its step ran in, the load average when it ended and how busy the
        CPUs beside the benchmark's were meanwhile (0-1); `failed`: its step ended in an error, and
        the row fails (Results.at() gives these four)."""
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
        if (value is None and goal) or failed:
            verdict = "NO"
        notes = [note] if note else []
        if failed:
            notes.append("(its step ended in an error)")
        self.rows.append((figure, conditions(mode, load, others) if value is not None else "",
                          " ".join([shown, *notes]), anchor_shown, ratio_shown, goal, verdict))
        self.keys.append(f"{figure.strip()} [{mode}]")

    def skip_missing(self):
        kept = [k for k, row in enumerate(self.rows) if not row[2].startswith("did not run")]
        self.rows = [self.rows[k] for k in kept]
        self.keys = [self.keys[k] for k in kept]

    def lines(self):
        """The table as aligned text."""
        widths = [max(len(row[i]) for row in [self.HEADER, *self.rows]) for i in range(len(self.HEADER))]
        line = lambda row: "  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip()  # noqa: E731
        return [line(self.HEADER), "  ".join("-" * width for width in widths), *(line(row) for row in self.rows)]

    @staticmethod
    def markdown(rows, header=HEADER):
        """`rows` (tuples of cells) in Markdown; a row that belongs to the one above it starts with
        an arrow."""
        def cell(text):
            text = text.replace("|", "\\|")
            return "↳ " + text.lstrip() if text.startswith("  ") else text

        return ["| " + " | ".join(header) + " |", "|" + "---|" * len(header),
                *("| " + " | ".join(cell(text) for text in row) + " |" for row in rows)]


class Results:
    """The steps' outputs in a run's folder: each step's quiet output, its busy or heavy one, or several,
    and what bench/run_benchmarks.py noted of the run (loads.json)."""

    def __init__(self, out):
        self.data = {path.stem: read_json(path) for path in out.glob("*.json")}
        self.run = self.data.pop("loads", None) or {}
        self.loads, self.others_busy = self.run.get("steps", {}), self.run.get("others_busy", {})
        self.failed = set(self.run.get("failed", []))

    @staticmethod
    def name(step, mode):
        """The name a step's outputs take in `mode`: a loaded one's ends in ".busy" or ".heavy"."""
        return step + ("" if mode == "quiet" else f".{mode}")

    def modes(self, *steps):
        """The modes (of MODES) any of `steps` ran in; quiet alone when none ran."""
        ran = [mode for mode in MODES if any(self.name(s, mode) in self.data or self.name(s, mode) in self.failed
                                             for s in steps)]
        return ran or ["quiet"]

    def steps(self):
        """The steps that ran (or failed), by their names in any mode."""
        names = set(self.data) | set(self.failed)
        return {re.sub(r"\.(busy|heavy|nice|shared)$", "", name) for name in names}

    def mode(self, step):
        return self.modes(step)[0]

    def get(self, step, mode=None):
        """A step's output in `mode` (by default the first of MODES it ran in)."""
        return self.data.get(self.name(step, mode or self.mode(step)))

    def at(self, step, mode=None):
        """Table.add's mode, load, others and failed for a row of `step` in `mode` (by default the
        first of MODES it ran in)."""
        mode = mode or self.mode(step)
        name = self.name(step, mode)
        return {"mode": mode, "load": self.loads.get(name), "others": self.others_busy.get(name),
                "failed": name in self.failed}
