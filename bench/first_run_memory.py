#!/usr/bin/python3
"""Idle memory of the program a new user meets: signed in through the web login page, then
started again with the stored session. Drives the built program against the local companion
service (testing/cloud/service.py) as scripts/run starts it, signs in as "demo" through the
login page with xdotool, lets the program settle, and reports the resident (RSS), proportional
(PSS) and private (USS: pages no other process maps) memory of the program and every process it
started (the web engine's helpers among them), from /proc/<pid>/smaps_rollup, with the machine's
load average. PSS depends on which other processes map the same libraries (another Qt program
halves the share of Qt's pages); RSS and USS do not, so all three are printed.

Run it in the private test environment (a display, a sound server, a Secret Service):

    scripts/test-env bench/first_run_memory.py [--program build/KalvoCompanion/KalvoCompanion]
        [--settle 30] [--samples 5] [--cpus 0-3] [--json]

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
import urllib.request

from busy_load import cpu_list

ROOT = pathlib.Path(__file__).resolve().parent.parent
SERVICE = ROOT / "testing" / "cloud" / "service.py"


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


def wait_until(condition, seconds, step=0.25):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()


def xdotool(*arguments):
    result = subprocess.run(["xdotool", *arguments], capture_output=True, text=True, timeout=30)
    return result.stdout


def windows(name=None):
    """The program's viewable windows (optionally of one title) as (id, x, y, width, height)."""
    found = []
    for window in xdotool("search", "--onlyvisible", "--classname", "KalvoCompanion").split():
        if name is not None and xdotool("getwindowname", window).strip() != name:
            continue
        geometry = {}
        for line in xdotool("getwindowgeometry", "--shell", window).splitlines():
            key, _, value = line.partition("=")
            geometry[key] = int(value) if value.lstrip("-").isdigit() else value
        found.append((window, geometry.get("X", 0), geometry.get("Y", 0), geometry.get("WIDTH", 0),
                      geometry.get("HEIGHT", 0)))
    return found


def children_of(pid):
    """Every process below `pid`, from /proc."""
    parents = {}
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        # The command may hold spaces and parentheses: the fields follow the last ")".
        fields = stat[stat.rindex(")") + 2:].split()
        parents.setdefault(int(fields[1]), []).append(int(entry.name))
    tree, queue = [], [pid]
    while queue:
        current = queue.pop()
        for child in parents.get(current, []):
            tree.append(child)
            queue.append(child)
    return tree


def command_line(pid):
    try:
        return pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return ""


def memory_kb(pid):
    """(rss, pss, uss) of one process in kB, or None when it has gone."""
    values = {}
    try:
        for line in pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            key, _, rest = line.partition(":")
            if key in ("Rss", "Pss", "Private_Clean", "Private_Dirty"):
                values[key] = int(rest.split()[0])
    except (OSError, ValueError):
        return None
    return values.get("Rss", 0), values.get("Pss", 0), values.get("Private_Clean", 0) + values.get("Private_Dirty", 0)


def web_helpers(pid):
    return [child for child in children_of(pid) if "QtWebEngineProcess" in command_line(child)]


def measure(pid):
    """The program's and its descendants' memory: totals and one row per process."""
    rows = []
    for process in [pid, *children_of(pid)]:
        figures = memory_kb(process)
        if figures:
            rows.append({"pid": process, "command": command_line(process)[:80], "rss_kb": figures[0],
                         "pss_kb": figures[1], "uss_kb": figures[2]})
    total = lambda key: sum(r[key] for r in rows) / 1024
    return {"rss_mb": total("rss_kb"), "pss_mb": total("pss_kb"), "uss_mb": total("uss_kb"),
            "program_uss_mb": rows[0]["uss_kb"] / 1024 if rows and rows[0]["pid"] == pid else 0.0,
            "processes": rows}


def settle_and_measure(pid, settle_s, samples):
    """Waits `settle_s`, then takes `samples` readings a second apart; the median by PSS."""
    time.sleep(settle_s)
    readings = []
    for _ in range(samples):
        readings.append(measure(pid))
        time.sleep(1)
    readings.sort(key=lambda r: r["pss_mb"])
    return readings[len(readings) // 2]


class Service:
    def __init__(self, state):
        self.process = subprocess.Popen(["/usr/bin/python3", str(SERVICE), "--state", str(state)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.environment = {}
        self.link = None
        for line in self.process.stdout:
            line = line.strip()
            if line == "READY":
                break
            if line.startswith("LINK "):
                self.link = line[len("LINK "):]
            elif line.startswith("KALVO_") and "=" in line:
                name, _, value = line.partition("=")
                self.environment[name] = value
        if "KALVO_CONFIG" not in self.environment:
            raise RuntimeError("the local companion service did not start")
        self.base = self.environment["KALVO_PRODUCT_API_URL"]

    def get(self, path):
        with urllib.request.urlopen(self.base + path.lstrip("/"), timeout=10) as reply:
            return json.loads(reply.read())

    def requested(self, path):
        try:
            return any(request.get("path") == path for request in self.get("__requests"))
        except OSError:
            return False

    def online(self, user):
        try:
            return self.get("__relay/presence").get(user) == "online"
        except OSError:
            return False

    def stop(self):
        self.process.stdin.close()
        try:
            self.process.wait(15)
        except subprocess.TimeoutExpired:
            self.process.kill()


def start_program(program, environment, log_file, link, cpus=None):
    # As scripts/run starts it: with the link that adds the demo companion, whose window brings
    # presence up.
    return subprocess.Popen([program, *([link] if link else [])], env={**os.environ, **environment}, stdout=log_file,
                            stderr=subprocess.STDOUT,
                            preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)


def sign_in(service, login):
    """Types the login into the provider's page until the program asks for the signed-in user."""
    signed_in = lambda: service.requested("/v1/users/current")  # noqa: E731
    if not wait_until(lambda: windows("Sign In"), 90):
        raise RuntimeError("no sign-in window")
    for _ in range(6):
        if wait_until(signed_in, 5):
            return
        page = windows("Sign In")
        if not page:
            continue
        _, x, y, _, height = page[0]
        xdotool("mousemove", str(x + 30), str(y + height - 30), "sleep", "0.4", "click", "1")
        xdotool("key", "--delay", "150", "Tab")
        xdotool("type", "--delay", "50", login)
        xdotool("key", "--delay", "150", "Tab")
        xdotool("type", "--delay", "50", "secret")
        xdotool("key", "--delay", "150", "Return")
    if not wait_until(signed_in, 30):
        raise RuntimeError("the sign-in did not complete")


def quit_program(process):
    process.terminate()
    try:
        process.wait(20)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", default=str(ROOT / "build" / "KalvoCompanion" / "KalvoCompanion"))
    parser.add_argument("--settle", type=float, default=30, help="seconds of idle before measuring")
    parser.add_argument("--samples", type=int, default=5)
    parser.add_argument("--cpus", help="CPUs the program runs on, as taskset lists them (0-3)")
    parser.add_argument("--json", action="store_true", help="print the full figures as JSON")
    parser.add_argument("--json-file", help="write the full figures as JSON into this file")
    parser.add_argument("--keep-log", help="copy the program's logs here")
    args = parser.parse_args()
    for tool in ("xdotool",):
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
            for phase in ("after_sign_in", "stored_session"):
                log_path = folder / f"{phase}.log"
                with open(log_path, "w") as program_log:
                    program = start_program(args.program, service.environment, program_log, service.link, cpus)
                    try:
                        if phase == "after_sign_in":
                            sign_in(service, "demo")
                        elif not wait_until(lambda: service.requested("/v1/users/current"), 90):
                            raise RuntimeError("the stored session did not sign in")
                        wait_until(lambda: service.online("demo"), 60)
                        results[phase] = settle_and_measure(program.pid, args.settle, args.samples)
                        results[phase]["web_helpers"] = len(web_helpers(program.pid))
                        results[phase]["online"] = service.online("demo")
                    finally:
                        quit_program(program)
                        if args.keep_log:
                            shutil.copy(log_path, pathlib.Path(args.keep_log) / log_path.name)
                        # The next phase asks again; the stored session stays in the keyring.
                        urllib.request.urlopen(urllib.request.Request(service.base + "__reset", method="POST"),
                                               timeout=10).read()
        except RuntimeError as failure:
            log(f"first_run_memory: {failure}")
            return 2
        finally:
            service.stop()

    load = os.getloadavg()
    if args.json:
        print(json.dumps({"load_average": load, **results}, indent=2))
    if args.json_file:
        pathlib.Path(args.json_file).write_text(json.dumps({"load_average": load, **results}, indent=2))
    print(f"load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} on {os.cpu_count()} cores")
    for phase, title in (("after_sign_in", "idle after sign-in through the web page"),
                         ("stored_session", "idle started with the stored session")):
        figures = results[phase]
        print(f"{title:42s} PSS {figures['pss_mb']:7.1f} MB  RSS {figures['rss_mb']:7.1f} MB  "
              f"USS {figures['uss_mb']:7.1f} MB (the program's own {figures['program_uss_mb']:.1f} MB)  "
              f"processes {len(figures['processes'])}  web helpers {figures['web_helpers']}  "
              f"online {figures['online']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
