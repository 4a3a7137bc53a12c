#!/usr/bin/python3
"""What the program costs while she only waits: its CPU time a second, signed in with her idle face
shown, then with her window closed, against a video player (ffplay) showing the same loop at the
same size and rate. Drives the built program against the local companion service as
bench/first_run_memory.py does (signed in as "demo" through the login page, her window opened by
the link that adds her), lets it settle, then reads the CPU time of every thread of the program
(and of the processes it started) over the measured spell: the busiest thread says whether one
spins. ffplay then plays the service's loop of her, the file her idle face is made from, in a
window of her window's size, with nothing else running, for as long.

Run it in the private test environment (a display, a sound server, a Secret Service):

    scripts/test-env bench/idle_cpu.py [--program build/KalvoCompanion/KalvoCompanion] [--settle 30]
        [--seconds 60] [--cpus 0-3] [--json-file FILE]

Not a test: it prints figures and exits 0 unless a step fails (2)."""
import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

from busy_load import cpu_list
from first_run_memory import Service, children_of, log, quit_program, sign_in, start_program, wait_until, windows

HER_WINDOW = "Kalvo Companion"
TICKS = os.sysconf("SC_CLK_TCK")


def thread_times(pid):
    """{(pid, tid): (name, CPU seconds)} of every thread of `pid`, from /proc."""
    times = {}
    try:
        tasks = list(pathlib.Path(f"/proc/{pid}/task").iterdir())
    except OSError:
        return times
    for task in tasks:
        try:
            stat = (task / "stat").read_text()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        times[(pid, int(task.name))] = (name, (int(fields[11]) + int(fields[12])) / TICKS)
    return times


def measure(pid, seconds):
    """CPU time a second of `pid` and of the processes below it over `seconds`, and its busiest threads."""
    def snapshot():
        taken = thread_times(pid)
        for child in children_of(pid):
            taken.update(thread_times(child))
        return taken

    before, started = snapshot(), time.monotonic()
    time.sleep(seconds)
    after, elapsed = snapshot(), time.monotonic() - started
    used = {key: (name, cpu - before.get(key, (name, 0))[1]) for key, (name, cpu) in after.items()}
    own = sum(cpu for (process, _), (_, cpu) in used.items() if process == pid)
    busiest = sorted(((cpu, name, tid) for (process, tid), (name, cpu) in used.items()), reverse=True)[:5]
    return {"seconds": elapsed, "program_ms_per_s": 1000 * own / elapsed,
            "all_ms_per_s": 1000 * sum(cpu for _, cpu in used.values()) / elapsed,
            "busiest_threads": [{"name": name, "tid": tid, "ms_per_s": 1000 * cpu / elapsed}
                                for cpu, name, tid in busiest]}


def close_window(window):
    """Asks the window to close as a window manager's close button does (WM_DELETE_WINDOW)."""
    from Xlib import X, display, protocol
    screen = display.Display()
    target = screen.create_resource_object("window", int(window))
    protocols, delete = screen.intern_atom("WM_PROTOCOLS"), screen.intern_atom("WM_DELETE_WINDOW")
    target.send_event(protocol.event.ClientMessage(window=target, client_type=protocols,
                                                   data=(32, [delete, X.CurrentTime, 0, 0, 0])))
    screen.flush()
    screen.close()


def play_loop(video, width, height, seconds, cpus):
    """ffplay showing `video` over and over at `width` x `height`, measured as the program is."""
    player = subprocess.Popen(["ffplay", "-hide_banner", "-loglevel", "error", "-nostats", "-an", "-loop", "0",
                               "-x", str(width), "-y", str(height), str(video)],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT,
                              preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
    try:
        time.sleep(5)
        return measure(player.pid, seconds)
    finally:
        player.terminate()
        try:
            player.wait(10)
        except subprocess.TimeoutExpired:
            player.kill()
            player.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", default=str(pathlib.Path(__file__).resolve().parent.parent / "build"
                                                 / "KalvoCompanion" / "KalvoCompanion"))
    parser.add_argument("--settle", type=float, default=30, help="seconds after sign-in before measuring")
    parser.add_argument("--seconds", type=float, default=60, help="seconds each spell is measured")
    parser.add_argument("--cpus", help="CPUs the program and the player run on, as taskset lists them (0-3)")
    parser.add_argument("--json-file", help="write the figures as JSON into this file")
    args = parser.parse_args()
    for tool in ("xdotool", "ffplay"):
        if not shutil.which(tool):
            log(f"needs {tool}")
            return 2
    if "DISPLAY" not in os.environ:
        log("run it through scripts/test-env")
        return 2
    cpus = set(cpu_list(args.cpus)) if args.cpus else None
    results = {}
    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        service = Service(folder / "state")
        try:
            with open(folder / "program.log", "w") as program_log:
                program = start_program(args.program, service.environment, program_log, service.link, cpus)
                try:
                    sign_in(service, "demo")
                    wait_until(lambda: service.online("demo"), 60)
                    shown = wait_until(lambda: windows(HER_WINDOW), 90)
                    if not shown:
                        raise RuntimeError("her window did not show")
                    time.sleep(args.settle)
                    window, _, _, width, height = windows(HER_WINDOW)[0]
                    results["shown"] = {**measure(program.pid, args.seconds), "width": width, "height": height}
                    close_window(window)
                    if not wait_until(lambda: not windows(HER_WINDOW), 20):
                        raise RuntimeError("her window did not close")
                    time.sleep(5)
                    results["closed"] = measure(program.pid, args.seconds)
                finally:
                    quit_program(program)
            video = folder / "state" / next(p.name for p in (folder / "state").glob("*.mp4"))
            results["player"] = {**play_loop(video, width, height, args.seconds, cpus), "width": width,
                                 "height": height}
        except (RuntimeError, StopIteration) as failure:
            log(f"idle_cpu: {failure}")
            return 2
        finally:
            service.stop()
    load = os.getloadavg()
    if args.json_file:
        pathlib.Path(args.json_file).write_text(json.dumps({"load_average": load, **results}, indent=2))
    print(f"load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} on {os.cpu_count()} cores")
    for spell, title in (("shown", "her idle face shown"), ("closed", "her window closed"),
                         ("player", "ffplay, the same loop")):
        figures = results[spell]
        top = figures["busiest_threads"][0] if figures["busiest_threads"] else {"name": "-", "ms_per_s": 0}
        print(f"{title:24s} {figures['program_ms_per_s']:7.1f} ms CPU a second (with its children "
              f"{figures['all_ms_per_s']:.1f}); busiest thread {top['name']} {top['ms_per_s']:.1f} ms a second")
    return 0


if __name__ == "__main__":
    sys.exit(main())
