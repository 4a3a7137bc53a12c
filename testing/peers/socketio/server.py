"""Socket.IO 5 test server (python-socketio on aiohttp) on path "/socket".

Accepts a client only with organization_id and token == "good-token" in the query. Events:
"welcome" on connect; "echo" -> "echo" with the same arguments; "bytes" -> "bytes" with binary attachments; "whoami" -> "whoami" {"sid": ...}; "kick" -> the
server disconnects the client; "message" objects are replayed from "replay" events."""
import argparse
import asyncio
import pathlib
import sys
from urllib.parse import parse_qs

import socketio
from aiohttp import web

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
import peerlib  # noqa: E402

sio = socketio.AsyncServer(async_mode="aiohttp", cors_allowed_origins="*", ping_interval=2, ping_timeout=2)
received = []


@sio.event
async def connect(sid, environ, auth=None):
    query = parse_qs(environ.get("QUERY_STRING", ""))
    if query.get("token") != ["good-token"] or not query.get("organization_id"):
        raise socketio.exceptions.ConnectionRefusedError("unauthorized")
    # Sent from the connect handler, as servers greet their clients: python-socketio may send it
    # ahead of the namespace's connect packet.
    await sio.emit("welcome", {"ready": True}, to=sid)


@sio.on("echo")
async def echo(sid, *args):
    await sio.emit("echo", list(args) if len(args) != 1 else args[0], to=sid)


@sio.on("whoami")
async def whoami(sid, *args):
    await sio.emit("whoami", {"sid": sid}, to=sid)


@sio.on("kick")
async def kick(sid, *args):
    await sio.disconnect(sid)


@sio.on("bytes")
async def send_bytes(sid, *args):
    # Binary attachments: two buffers inside one argument.
    await sio.emit("bytes", {"first": bytes([0, 1, 2, 255]), "nested": [b"xy"]}, to=sid)


@sio.on("replay")
async def replay(sid, *args):
    # Sends each argument back as a "message" event (the session socket's server event).
    for item in args:
        await sio.emit("message", item, to=sid)


@sio.on("*")
async def any_event(event, sid, *args):
    received.append({"event": event, "sid": sid, "args": list(args)})
    await sio.emit("received", {"event": event, "sid": sid, "args": list(args)}, to=sid)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    app = web.Application()
    sio.attach(app, socketio_path="socket")
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", args.port, reuse_address=True)
    await site.start()
    peerlib.announce(site._server.sockets[0].getsockname()[1])
    await peerlib.wait_for_exit()
    await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())
