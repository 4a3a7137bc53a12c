"""The shared backend peer: one aiohttp server for every backend test.

Each request is recorded (method, path, query, headers, body) and can be read back from
GET /__requests and cleared with POST /__reset. Route modules named routes_*.py beside this
file add their routes through register(app, state)."""
import argparse
import asyncio
import base64
import importlib
import os
import pathlib
import sys

from aiohttp import web

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
sys.path.insert(0, str(HERE))
import peerlib  # noqa: E402


class State:
    def __init__(self):
        self.requests = []


@web.middleware
async def record(request, handler):
    state = request.app["state"]
    if not request.path.startswith("/__"):
        body = await request.read()
        state.requests.append({
            "method": request.method,
            "path": request.path,
            "query": [[k, v] for k, v in request.query.items()],
            "headers": {k: v for k, v in request.headers.items()},
            "body": body.decode("utf-8", "replace"),
            "body_base64": base64.b64encode(body).decode("ascii"),
        })
    return await handler(request)


async def echo(request):
    body = await request.read()
    return web.json_response({
        "method": request.method,
        "path": request.path,
        "query": dict(request.query),
        "headers": {k: v for k, v in request.headers.items()},
        "body": body.decode("utf-8", "replace"),
    })


async def requests_log(request):
    return web.json_response(request.app["state"].requests)


async def reset(request):
    request.app["state"].requests.clear()
    return web.json_response({"ok": True})


def make_app():
    app = web.Application(middlewares=[record], client_max_size=64 * 1024 * 1024)
    app["state"] = State()
    app.router.add_route("*", "/echo", echo)
    app.router.add_get("/__requests", requests_log)
    app.router.add_post("/__reset", reset)
    for module_path in sorted(HERE.glob("routes_*.py")):
        module = importlib.import_module(module_path.stem)
        module.register(app, app["state"])
    return app


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    runner = web.AppRunner(make_app(), access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", args.port)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    peerlib.announce(port)
    await peerlib.wait_for_exit()
    await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())
