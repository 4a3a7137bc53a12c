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
import ssl
import subprocess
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


def make_tls_context(directory):
    """HTTPS with a certificate authority made now by the openssl CLI: <directory>/ca.pem is
    the CA to trust (written last), the server's certificate names 127.0.0.1 and localhost."""
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    def openssl(*arguments):
        subprocess.run(["openssl", *arguments], cwd=directory, check=True, capture_output=True)

    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.tmp.pem", "-days", "2",
            "-subj", "/CN=Kalvo Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    (directory / "server.ext").write_text(
        "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n"
        "basicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.tmp.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(directory / "server.pem", directory / "server.key")
    for name in ("ca.key", "server.key", "server.csr", "server.ext"):
        (directory / name).unlink()
    # The CA file appears last: once it exists the server is ready to be trusted.
    os.replace(directory / "ca.tmp.pem", directory / "ca.pem")
    return context


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls-dir", help="serve HTTPS with a CA made in this folder")
    args = parser.parse_args()
    context = make_tls_context(args.tls_dir) if args.tls_dir else None
    runner = web.AppRunner(make_app(), access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", args.port, ssl_context=context)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    peerlib.announce(port)
    await peerlib.wait_for_exit()
    await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())
