#!/usr/bin/python3
"""Cold start of the program a new user meets: from starting the process to its tray icon shown
in the tray, and to its "Sign In" window (the login page in place). Each start is a new process
with empty configuration, data and cache folders (no stored session: the sign-in window opens),
against the local companion service (testing/cloud/service.py), with trayer as the tray host; the
file cache is warm (one start unmeasured first). The X server's events, stamped as they arrive
by build/bench/x11_window_events, say when each window shows: the harness sleeps until then
rather than asking over and over.

Run it in the private test environment (a display, a sound server, a Secret Service):

    scripts/test-env bench/cold_start.py [--build-dir build] [--runs 7] [--cpus 0-3] [--json FILE]

Not a test: it prints the medians and exits 0 unless a step fails (2)."""
import argparse
import json
import os
import pathlib
import queue
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from busy_load import cpu_list
from first_run_memory import Service, log, quit_program

ROOT = pathlib.Path(__file__).resolve().parent.parent


class WindowEvents:
    """Windows shown and titled, as build/bench/x11_window_events reports them."""

    def __init__(self, helper):
        self.process = subprocess.Popen([str(helper)], stdout=subprocess.PIPE, text=True)
        ready = self.process.stdout.readline().split()
        if len(ready) != 2 or ready[0] != "ready":
            raise RuntimeError(f"{helper} did not start")
        self.root = ready[1]
        self.events = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            fields = line.rstrip("\n").split(" ", 4)
            if len(fields) >= 4:
                self.events.put((float(fields[0]), fields[1], fields[2], fields[3],
                                 fields[4] if len(fields) > 4 else ""))

    def drain(self):
        while not self.events.empty():
            self.events.get_nowait()

    def next(self, deadline):
        """(time, "map" or "title", window, parent, title), or None at the deadline."""
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        try:
            return self.events.get(timeout=left)
        except queue.Empty:
            return None

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


def one_start(program, environment, events, cpus, folder):
    """Milliseconds from starting the process to its tray icon and to its sign-in window."""
    profile = pathlib.Path(tempfile.mkdtemp(dir=folder))
    for name in ("config", "data", "cache", "state"):
        (profile / name).mkdir()
    env = {**os.environ, **environment, "XDG_CONFIG_HOME": str(profile / "config"),
           "XDG_DATA_HOME": str(profile / "data"), "XDG_CACHE_HOME": str(profile / "cache"),
           "XDG_STATE_HOME": str(profile / "state")}
    events.drain()
    figures = {}
    with open(profile / "program.log", "w") as program_log:
        started = time.monotonic()
        process = subprocess.Popen([program], env=env, stdout=program_log, stderr=subprocess.STDOUT,
                                   preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
        try:
            ours, mapped, titled = set(), set(), set()
            deadline = started + 60
            while len(figures) < 2:
                event = events.next(deadline)
                if event is None:
                    missing = " and ".join(sorted({"tray", "sign_in"} - figures.keys()))
                    raise RuntimeError(f"no {missing} window in 60 s (log: "
                                       f"{(profile / 'program.log').read_text()[-2000:]})")
                at, kind, window, parent, title = event
                ours.add(window)
                if kind == "map":
                    mapped.add(window)
                    # Shown inside a window that is neither the screen's nor the program's: the tray's.
                    if parent != events.root and parent not in ours:
                        figures.setdefault("tray", (at - started) * 1000)
                if title == "Sign In":
                    titled.add(window)
                if window in mapped and window in titled:
                    figures.setdefault("sign_in", (at - started) * 1000)
        finally:
            quit_program(process)
    shutil.rmtree(profile, ignore_errors=True)
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default=str(ROOT / "build"))
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--cpus", help="CPUs the program runs on, as taskset lists them (0-3)")
    parser.add_argument("--json", help="write the figures to this file")
    args = parser.parse_args()
    build = pathlib.Path(args.build_dir)
    program, helper = build / "KalvoCompanion" / "KalvoCompanion", build / "bench" / "x11_window_events"
    for needed in (program, helper):
        if not needed.exists():
            log(f"needs {needed} (scripts/build)")
            return 2
    if not shutil.which("trayer"):
        log("needs trayer")
        return 2
    if "DISPLAY" not in os.environ:
        log("run it through scripts/test-env")
        return 2
    cpus = set(cpu_list(args.cpus)) if args.cpus else None

    tray, sign_in = [], []
    with tempfile.TemporaryDirectory() as folder:
        service = Service(pathlib.Path(folder) / "state")
        events = tray_host = None
        try:
            events = WindowEvents(helper)
            tray_host = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                          "--height", "24", "--transparent", "false"],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # The tray host's panel shows once it holds the tray.
            if not events.next(time.monotonic() + 20):
                raise RuntimeError("trayer did not start")
            one_start(str(program), service.environment, events, cpus, folder)  # warms the file cache
            for _ in range(args.runs):
                figures = one_start(str(program), service.environment, events, cpus, folder)
                tray.append(figures["tray"])
                sign_in.append(figures["sign_in"])
        except RuntimeError as failure:
            log(f"cold_start: {failure}")
            return 2
        finally:
            if tray_host:
                quit_program(tray_host)
            if events:
                events.stop()
            service.stop()

    load = os.getloadavg()
    results = {"load_average": load, "runs": args.runs, "tray_icon_ms": tray, "sign_in_window_ms": sign_in,
               "tray_icon_median_ms": statistics.median(tray), "sign_in_window_median_ms": statistics.median(sign_in)}
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(results, indent=2))
    print(f"load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} on {os.cpu_count()} cores")
    print(f"cold start to the tray icon      median {results['tray_icon_median_ms']:5.0f} ms "
          f"(min {min(tray):.0f}, max {max(tray):.0f}, {args.runs} starts)")
    print(f"cold start to the Sign In window median {results['sign_in_window_median_ms']:5.0f} ms "
          f"(min {min(sign_in):.0f}, max {max(sign_in):.0f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
