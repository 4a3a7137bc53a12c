"""Shared start-up for the test peers: bind 127.0.0.1 on a free port, print "PORT <n>",
stop when standard input closes (the test went away) or after a bounded lifetime.

A peer that imports this ends the same way on SIGTERM: its finally blocks and context managers
run, so whatever it started (a server, a folder) goes with it. SIGTERM's default action would
skip them."""
import asyncio
import os
import signal
import sys

MAX_LIFETIME_S = float(os.environ.get("KALVO_PEER_MAX_LIFETIME", "1800"))

_ending = False


def _end_on_terminate(signum, frame):
    # Raised wherever the peer is, once: a peer already ending (its input closed) is left to
    # finish its cleanup.
    global _ending
    if not _ending:
        _ending = True
        raise SystemExit(128 + signum)


signal.signal(signal.SIGTERM, _end_on_terminate)


async def wait_for_exit():
    loop = asyncio.get_running_loop()
    stdin_closed = loop.create_future()

    def on_readable():
        try:
            data = os.read(sys.stdin.fileno(), 4096)
        except OSError:
            data = b""
        if not data and not stdin_closed.done():
            stdin_closed.set_result(None)

    try:
        loop.add_reader(sys.stdin.fileno(), on_readable)
    except (ValueError, OSError, NotImplementedError):
        pass
    try:
        await asyncio.wait_for(stdin_closed, MAX_LIFETIME_S)
    except asyncio.TimeoutError:
        pass
    global _ending
    _ending = True


def announce(port):
    print(f"PORT {port}", flush=True)
