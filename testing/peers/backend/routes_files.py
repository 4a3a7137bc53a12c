"""Files for the remote file cache: small generated PNG pictures, with a hit counter per path.

GET  /files/<name>            a PNG whose colour is derived from <name>; ?delay=<ms> waits first,
                              ?status=<code> answers that status with an HTML error page instead.
GET  /__files/hits            {"/files/<name>": count, ...}
POST /__files/reset           clears the counters."""
import asyncio
import hashlib
import struct
import zlib

from aiohttp import web


def png(width, height, rgba):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    row = b"\x00" + bytes(rgba) * width
    raw = row * height
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw))
            + chunk(b"IEND", b""))


def colour_for(name):
    digest = hashlib.sha256(name.encode("utf-8")).digest()
    return (digest[0], digest[1], digest[2], 255)


def register(app, state):
    state.file_hits = {}

    async def serve(request):
        path = request.path
        state.file_hits[path] = state.file_hits.get(path, 0) + 1
        delay = int(request.query.get("delay", "0"))
        if delay > 0:
            await asyncio.sleep(delay / 1000.0)
        status = int(request.query.get("status", "200"))
        if status != 200:
            return web.Response(status=status, text="<html><body>error %d</body></html>" % status,
                                content_type="text/html")
        name = request.match_info["name"]
        return web.Response(body=png(8, 8, colour_for(name)), content_type="image/png")

    async def hits(request):
        return web.json_response(state.file_hits)

    async def reset(request):
        state.file_hits.clear()
        return web.json_response({"ok": True})

    app.router.add_get("/files/{name:.*}", serve)
    app.router.add_get("/__files/hits", hits)
    app.router.add_post("/__files/reset", reset)
