"""Receives shared frames the way another process of the user does: it hears the session-bus
signal com.orbisk.corvex.Notification.Post(name, {IOSurfaceIDKey, width, height}) of one channel
(through dbus-monitor, so no GLib main loop is needed) and reads the announced POSIX
shared-memory segment /com.orbisk.corvex.<uid>.<id> with mmap.

Argument: the channel. Prints "PORT 0" once it listens, then one line per announcement:
  frame ID W H B G R A OWNER MODE UNIFORM
with the first pixel's bytes, whether the segment's owner is this user ("own" or "foreign"), its
permission bits in octal and whether every pixel equals the first ("uniform" or "mixed"); or
  missing ID W H   when the segment cannot be read.
"""
import ctypes
import mmap
import os
import re
import signal
import struct
import subprocess
import sys
import threading

HEADER = struct.Struct("<IIQIIII32x")


def read_frame(surface_id, width, height):
    path = f"/dev/shm/com.orbisk.corvex.{os.getuid()}.{surface_id}"
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError:
        return f"missing {surface_id} {width} {height}"
    try:
        info = os.fstat(fd)
        data = mmap.mmap(fd, info.st_size, prot=mmap.PROT_READ)
    finally:
        os.close(fd)
    for _ in range(100):
        magic, _, generation, w, h, stride, fmt = HEADER.unpack_from(data, 0)
        pixels = data[64:64 + w * h * 4]
        if generation % 2 == 0 and HEADER.unpack_from(data, 0)[2] == generation:
            break
    first = pixels[0:4]
    uniform = "uniform" if pixels == first * (w * h) else "mixed"
    owner = "own" if info.st_uid == os.getuid() else "foreign"
    mode = oct(info.st_mode & 0o777)[2:]
    return f"frame {surface_id} {w} {h} {first[0]} {first[1]} {first[2]} {first[3]} {owner} {mode} {uniform}"


def main():
    channel = sys.argv[1]
    rule = ("type='signal',interface='com.orbisk.corvex.Notification',member='Post',"
            f"arg0='com.orbisk.corvex.{channel}'")
    def die_with_parent():
        ctypes.CDLL("libc.so.6").prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG

    # The monitor must not outlive this peer: it would hold the test's output open.
    monitor = subprocess.Popen(["dbus-monitor", "--session", rule], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, text=True, bufsize=1, preexec_fn=die_with_parent)

    def stop_at_end_of_input():
        for _ in sys.stdin:
            pass
        monitor.kill()
        os._exit(0)
    threading.Thread(target=stop_at_end_of_input, daemon=True).start()
    started = False
    values = {}
    key = None
    in_signal = False
    for line in monitor.stdout:
        if not started:
            started = True
            print("PORT 0", flush=True)
        stripped = line.strip()
        if line.startswith("signal "):
            in_signal = "member=Post" in line
            values, key = {}, None
            continue
        if not in_signal:
            continue
        match = re.match(r'string "(.*)"$', stripped)
        if match and key is None and match.group(1) in ("IOSurfaceIDKey", "width", "height"):
            key = match.group(1)
            continue
        match = re.match(r"variant\s+(uint32|double|int32|uint64|int64)\s+(\S+)$", stripped)
        if match and key:
            values[key] = float(match.group(2))
            key = None
            continue
        if stripped == "]" and {"IOSurfaceIDKey", "width", "height"} <= values.keys():
            print(read_frame(int(values["IOSurfaceIDKey"]), int(values["width"]), int(values["height"])), flush=True)
            in_signal = False


if __name__ == "__main__":
    main()
