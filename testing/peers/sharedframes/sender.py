"""Shares frames the way another process of the user does: a POSIX shared-memory segment
/com.orbisk.corvex.<uid>.<id> (0600, 64-byte header with a sequence lock, BGRA pixels) and a
session-bus signal com.orbisk.corvex.Notification.Post(name, {IOSurfaceIDKey, width, height}).

Prints "PORT 0", then answers one line per command read from standard input:
  frame CHANNEL ID W H B G R A [ANNOUNCED_W ANNOUNCED_H]  write a solid frame and announce it
  announce CHANNEL ID W H                                  announce only (W, H may be nan, inf, 1e9)
  chown ID UID                                             give the segment to another user
  truncate ID BYTES                                        shrink the segment
  hold ID                                                  leave the sequence lock odd (mid-write)
  flip CHANNEL ID W H N                                    N frames alternating black and white
  quit
"""
import math
import mmap
import os
import struct
import sys

import dbus
import dbus.lowlevel

MAGIC = 0x4B56435A
BGRA = 0x42475241
HEADER = struct.Struct("<IIQIIII32x")
assert HEADER.size == 64


def segment_path(surface_id):
    return f"/dev/shm/com.orbisk.corvex.{os.getuid()}.{surface_id}"


class Segment:
    def __init__(self, surface_id, width, height):
        self.path = segment_path(surface_id)
        self.width, self.height = width, height
        self.size = 64 + width * height * 4
        fd = os.open(self.path, os.O_CREAT | os.O_RDWR | os.O_TRUNC, 0o600)
        os.ftruncate(fd, self.size)
        self.map = mmap.mmap(fd, self.size)
        os.close(fd)
        self.generation = 0
        HEADER.pack_into(self.map, 0, MAGIC, 0, 0, width, height, width * 4, BGRA)

    def write(self, pixel):
        self.generation += 1  # odd: writing
        struct.pack_into("<Q", self.map, 8, self.generation)
        self.map[64:self.size] = pixel * (self.width * self.height)
        self.generation += 1
        struct.pack_into("<Q", self.map, 8, self.generation)

    def hold(self):
        struct.pack_into("<Q", self.map, 8, self.generation | 1)


def number(text):
    return float(text) if text.lower() in ("nan", "inf", "-inf") or "." in text or "e" in text else int(text)


def main():
    bus = dbus.SessionBus()
    segments = {}

    def announce(channel, surface_id, width, height):
        message = dbus.lowlevel.SignalMessage(
            "/com/orbisk/corvex/Notification", "com.orbisk.corvex.Notification", "Post")
        info = dbus.Dictionary({
            "IOSurfaceIDKey": dbus.UInt32(surface_id),
            "width": dbus.Double(float(width)),
            "height": dbus.Double(float(height)),
        }, signature="sv")
        message.append(f"com.orbisk.corvex.{channel}", info, signature="sa{sv}")
        bus.send_message(message)
        bus.flush()

    print("PORT 0", flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        command, args = words[0], words[1:]
        reply = "ok"
        try:
            if command == "frame":
                channel, surface_id, width, height = args[0], int(args[1]), int(args[2]), int(args[3])
                pixel = bytes(int(v) for v in args[4:8])
                segment = segments.get(surface_id)
                if segment is None or (segment.width, segment.height) != (width, height):
                    segment = segments[surface_id] = Segment(surface_id, width, height)
                segment.write(pixel)
                shown = (number(args[8]), number(args[9])) if len(args) >= 10 else (width, height)
                announce(channel, surface_id, *shown)
            elif command == "announce":
                announce(args[0], int(args[1]), number(args[2]), number(args[3]))
            elif command == "chown":
                try:
                    os.chown(segment_path(int(args[0])), int(args[1]), -1)
                except PermissionError:
                    reply = "denied"
            elif command == "truncate":
                os.truncate(segment_path(int(args[0])), int(args[1]))
            elif command == "hold":
                segments[int(args[0])].hold()
            elif command == "flip":
                channel, surface_id, width, height, count = args[0], int(args[1]), int(args[2]), int(args[3]), int(args[4])
                segment = segments.get(surface_id)
                if segment is None or (segment.width, segment.height) != (width, height):
                    segment = segments[surface_id] = Segment(surface_id, width, height)
                for i in range(count):
                    segment.write(b"\xff\xff\xff\xff" if i % 2 else b"\x00\x00\x00\xff")
                    announce(channel, surface_id, width, height)
            elif command == "quit":
                break
            else:
                reply = "unknown"
        except Exception as error:  # report, keep serving
            reply = f"error {error}"
        print(reply, flush=True)
    for segment in segments.values():
        try:
            os.unlink(segment.path)
        except OSError:
            pass


if __name__ == "__main__":
    main()
