"""The presence and call-signalling relay (aiohttp for HTTP, python3-websockets for the socket).

HTTP, on the announced port:
  POST /v2/sessions/connections   {"id", "status", "subscriptions"} -> {"success", "data": {"url",
                                  "token", "version"}}; the url names the relay socket for that user
  GET  /v2/favourites/mentors/ids the favourites set for the bearer token (default: none)
Control, for the tests:
  POST /__relay/favourites        {"token", "favourites": [{"mentorId", "userId"?}]}
  POST /__relay/fail              {"user", "count"}: the next `count` negotiations of the user fail
  POST /__relay/drop              {"user"}: the user's sockets are cut without a close frame
  POST /__relay/push              {"user", "frame"}: one raw text frame to the user's sockets
  POST /__relay/outage            {"down": true}: the socket stops listening and every connection is
                                  cut (negotiations still answer); {"down": false}: it listens again
                                  on the same port
  GET  /__relay/log               what happened: [{"event", "user", "time", ...}]
  GET  /__relay/presence          the presence each user last set: {user: presence}

The socket plays the server's role: every client frame is one JSON object. "status_update"
stores the sender's presence and pushes {id: presence} to every connection following that id;
"status_subscribe"/"status_unsubscribe" change what a connection follows (a subscription is
answered with the current presence of the ids, "offline" when unknown); "exchange" goes to the
receiver's connections with "sender" set by the relay to the connection's own user. A user whose
last connection closes is pushed as "offline". Like the real server it passes any presence value
on as it was set. A frame it cannot use (not JSON, not an object, a member of the wrong shape) is
skipped and logged as "skip"; the connection stays."""
import argparse
import asyncio
import json
import pathlib
import sys
import time
from urllib.parse import parse_qs, urlsplit

import websockets
from aiohttp import web
from websockets.exceptions import ConnectionClosed

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
import peerlib  # noqa: E402


class Relay:
    def __init__(self):
        self.ws_port = 0
        self.socket_server = None
        self.log = []
        self.connections = {}  # user -> set of connections
        self.following = {}  # connection -> set of ids
        self.statuses = {}  # user -> presence
        self.pending_subscriptions = {}  # user -> ids from the negotiation
        self.failures = {}  # user -> negotiations still to fail
        self.favourites = {}  # bearer token -> list

    def record(self, event, user, **fields):
        self.log.append({"event": event, "user": user, "time": time.monotonic(), **fields})

    async def push_status(self, user):
        frame = json.dumps({"type": "status_update", "payload": {user: self.statuses.get(user, "offline")}})
        for connection, ids in list(self.following.items()):
            if user in ids:
                await send(connection, frame)


async def send(connection, frame):
    try:
        await connection.send(frame)
    except ConnectionClosed:
        pass


relay = Relay()


class Unusable(Exception):
    """A client frame the relay cannot act on."""


def ids_of(payload):
    ids = payload.get("subscription", [])
    if not isinstance(ids, list) or not all(isinstance(i, str) for i in ids):
        raise Unusable("subscription is not a list of ids")
    return ids


async def handle_frame(connection, user, text):
    try:
        message = json.loads(text)
    except (ValueError, RecursionError):
        raise Unusable("not JSON") from None
    if not isinstance(message, dict) or "type" not in message or "payload" not in message:
        raise Unusable("not an object with type and payload")
    kind, payload = message["type"], message["payload"]
    if kind in ("status_update", "status_subscribe", "status_unsubscribe") and not isinstance(payload, dict):
        raise Unusable("payload is not an object")
    if kind == "status_update":
        relay.statuses[user] = payload.get("status", "offline")
        await relay.push_status(user)
    elif kind == "status_subscribe":
        ids = ids_of(payload)
        relay.following[connection].update(ids)
        if ids:
            statuses = {i: relay.statuses.get(i, "offline") for i in ids}
            await send(connection, json.dumps({"type": "status_update", "payload": statuses}))
    elif kind == "status_unsubscribe":
        relay.following[connection].difference_update(ids_of(payload))
    elif kind == "exchange":
        receiver = message.get("receiver")
        if not isinstance(receiver, str):
            raise Unusable("receiver is not an id")
        forwarded = json.dumps({"type": "exchange", "sender": user, "receiver": receiver, "payload": payload})
        for target in list(relay.connections.get(receiver, ())):
            await send(target, forwarded)
    else:
        raise Unusable("unknown type")


async def socket_handler(connection):
    query = parse_qs(urlsplit(connection.path).query)
    user = query.get("user", [""])[0]
    relay.connections.setdefault(user, set()).add(connection)
    relay.following[connection] = set(relay.pending_subscriptions.get(user, []))
    relay.record("open", user)
    try:
        async for frame in connection:
            text = frame if isinstance(frame, str) else frame.decode("utf-8", "replace")
            relay.record("recv", user, frame=text)
            try:
                await handle_frame(connection, user, text)
            except Unusable as reason:
                relay.record("skip", user, reason=str(reason))
    except ConnectionClosed:
        pass
    finally:
        relay.connections.get(user, set()).discard(connection)
        relay.following.pop(connection, None)
        relay.record("close", user)
        if not relay.connections.get(user):
            relay.statuses[user] = "offline"
            await relay.push_status(user)


async def negotiate(request):
    body = await request.json()
    user = body.get("id", "")
    relay.record("negotiate", user, subscriptions=body.get("subscriptions", []), status=body.get("status"))
    if relay.failures.get(user, 0) > 0:
        relay.failures[user] -= 1
        return web.json_response({"success": False, "error": "refused"}, status=503)
    relay.pending_subscriptions[user] = list(body.get("subscriptions", []))
    url = f"ws://127.0.0.1:{relay.ws_port}/socket?user={user}"
    return web.json_response({"success": True, "data": {"url": url, "token": "relay", "version": "2"}})


def bearer(request):
    header = request.headers.get("Authorization", "")
    return header[len("Bearer "):] if header.startswith("Bearer ") else ""


async def favourites(request):
    return web.json_response(relay.favourites.get(bearer(request), []))


async def set_favourites(request):
    body = await request.json()
    relay.favourites[body["token"]] = body["favourites"]
    return web.json_response({"ok": True})


async def fail(request):
    body = await request.json()
    relay.failures[body["user"]] = int(body.get("count", 1))
    return web.json_response({"ok": True})


async def drop(request):
    body = await request.json()
    for connection in list(relay.connections.get(body["user"], ())):
        connection.transport.abort()
    return web.json_response({"ok": True})


async def push(request):
    body = await request.json()
    for connection in list(relay.connections.get(body["user"], ())):
        await send(connection, body["frame"])
    return web.json_response({"ok": True})


async def log(request):
    return web.json_response(relay.log)


async def presence(request):
    return web.json_response(relay.statuses)


async def listen(port=0):
    """Serves the socket on `port` (a free one when 0)."""
    relay.socket_server = await websockets.serve(socket_handler, "127.0.0.1", port)
    relay.ws_port = relay.socket_server.sockets[0].getsockname()[1]
    return relay.socket_server


async def outage(request):
    body = await request.json()
    down = bool(body.get("down"))
    if down and relay.socket_server is not None:
        relay.socket_server.close()
        for connections in list(relay.connections.values()):
            for connection in list(connections):
                connection.transport.abort()
        await relay.socket_server.wait_closed()
        relay.socket_server = None
    elif not down and relay.socket_server is None:
        await listen(relay.ws_port)
    relay.record("outage" if down else "recovery", "")
    return web.json_response({"ok": True})


def add_routes(app):
    """The negotiation, the favourites and the control routes."""
    app.router.add_post("/v2/sessions/connections", negotiate)
    app.router.add_get("/v2/favourites/mentors/ids", favourites)
    add_control_routes(app)


def add_control_routes(app):
    app.router.add_post("/__relay/favourites", set_favourites)
    app.router.add_post("/__relay/fail", fail)
    app.router.add_post("/__relay/drop", drop)
    app.router.add_post("/__relay/push", push)
    app.router.add_post("/__relay/outage", outage)
    app.router.add_get("/__relay/log", log)
    app.router.add_get("/__relay/presence", presence)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    await listen()
    app = web.Application()
    add_routes(app)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", args.port)
    await site.start()
    peerlib.announce(site._server.sockets[0].getsockname()[1])
    await peerlib.wait_for_exit()
    if relay.socket_server is not None:
        relay.socket_server.close()
    await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())
