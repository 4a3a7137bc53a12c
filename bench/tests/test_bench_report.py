"""How the benchmark document keeps the rows of earlier runs: by figure and kind of processor."""
import pathlib
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from bench_report import merged_rows, processor_kind  # noqa: E402

AVX2 = "8 CPUs (AMD EPYC (family 25, model 1; AVX2 and FMA, no AVX-512, no VNNI)); the benchmarks pinned to CPUs 0-3"
VNNI = ("8 CPUs (AMD EPYC (family 26, model 2; AVX2 and FMA, AVX-512, VNNI (AVX-512))); "
        "the benchmarks pinned to CPUs 0-3, CPUs 4-7 beside them")


class Table:
    def __init__(self, *keys):
        self.keys = list(keys)
        self.rows = [[key, "new"] for key in keys]


def row(key, run):
    return {"key": key, "cells": [key, f"run {run}"], "run": run}


def layout(rows):
    return [(r["key"], r["run"]) for r in rows]


class ProcessorKind(unittest.TestCase):
    def test_kinds_from_the_machine_line(self):
        cases = [
            (AVX2, "(family 25, model 1; AVX2 and FMA, no AVX-512, no VNNI)"),
            (VNNI, "(family 26, model 2; AVX2 and FMA, AVX-512, VNNI (AVX-512))"),
            ("8 CPUs; the benchmarks pinned to CPUs 0-3", ""),
        ]
        for machine, kind in cases:
            with self.subTest(machine=machine):
                self.assertEqual(processor_kind({"header": [["Commit", "abc"], ["Machine", machine]]}), kind)
        self.assertEqual(processor_kind({"header": [["Commit", "(family 1, x)"]]}), "")


class MergedRows(unittest.TestCase):
    kinds = {1: "avx2", 2: "avx2", 3: "vnni"}

    def test_a_partial_run_replaces_its_kinds_rows_in_place_and_keeps_the_others(self):
        kept = [row("a", 1), row("b", 2), row("c", 1)]
        merged = merged_rows(kept, 2, Table("b", "d"), True, {1: "avx2", 2: "avx2"})
        self.assertEqual(layout(merged), [("a", 1), ("b", 2), ("d", 2), ("c", 1)])
        self.assertEqual(merged[1]["cells"], ["b", "new"])

    def test_another_processors_rows_go_beside_those_of_the_same_figure(self):
        kept = [row("a", 1), row("b", 1), row("c", 2)]
        merged = merged_rows(kept, 3, Table("b", "c", "e"), True, self.kinds)
        self.assertEqual(layout(merged), [("a", 1), ("b", 1), ("b", 3), ("c", 2), ("c", 3), ("e", 3)])

    def test_a_run_on_the_same_processor_again_replaces_only_that_processors_row(self):
        kept = [row("b", 1), row("b", 3)]
        merged = merged_rows(kept, 4, Table("b"), True, {**self.kinds, 4: "vnni"})
        self.assertEqual(layout(merged), [("b", 1), ("b", 4)])

    def test_a_whole_run_replaces_every_row_of_its_kind_only(self):
        kept = [row("a", 1), row("gone", 2), row("a", 3), row("vnni only", 3)]
        merged = merged_rows(kept, 4, Table("a", "z"), False, {**self.kinds, 4: "avx2"})
        self.assertEqual(layout(merged), [("a", 3), ("a", 4), ("z", 4), ("vnni only", 3)])


if __name__ == "__main__":
    unittest.main()
