"""Routes for the HTTP client's tests: chosen status codes, slow and stalled replies, chunked
line streams, connections that break mid-body and bodies without end.

GET /http/endless   "x" without a line end, chunked, until the client goes away;
                    ?length=<n> announces n bytes as the Content-Length instead,
                    ?interval_ms=<n> waits that long between blocks of ?block=<n> bytes (64 KiB)"""
import asyncio

from aiohttp import web


async def status(request):
    code = int(request.match_info["code"])
    if code in (204, 205, 304):
        return web.Response(status=code)
    body = request.query.get("body")
    if body is not None:
        return web.Response(status=code, text=body, content_type="application/json")
    return web.json_response({"status": code}, status=code)


async def slow(request):
    await asyncio.sleep(int(request.query.get("delay_ms", "1000")) / 1000)
    return web.json_response({"slow": True})


async def lines(request):
    """Writes the given lines one chunk at a time, with an optional pause between them."""
    parts = request.query.getall("line", [])
    interval = int(request.query.get("interval_ms", "0")) / 1000
    ending = "\r\n" if request.query.get("crlf") == "1" else "\n"
    stall_after = request.query.get("stall") == "1"
    response = web.StreamResponse(status=int(request.query.get("status", "200")))
    response.content_type = "text/event-stream"
    await response.prepare(request)
    for index, part in enumerate(parts):
        last = index == len(parts) - 1
        text = part if (last and request.query.get("unterminated") == "1") else part + ending
        await response.write(text.encode("utf-8"))
        if interval:
            await asyncio.sleep(interval)
    if stall_after:
        await asyncio.sleep(3600)
    await response.write_eof()
    return response


async def drop(request):
    """Promises a longer body than it sends, then closes the connection."""
    response = web.StreamResponse(status=200, headers={"Content-Length": "1000"})
    await response.prepare(request)
    await response.write(b"partial")
    request.transport.close()
    return response


async def endless(request):
    response = web.StreamResponse(status=200, headers={"Content-Type": "application/json"})
    if request.query.get("length") is not None:
        response.content_length = int(request.query["length"])
    else:
        response.enable_chunked_encoding()
    await response.prepare(request)
    block = b"x" * int(request.query.get("block", "65536"))
    interval = int(request.query.get("interval_ms", "0")) / 1000
    try:
        while request.transport is not None and not request.transport.is_closing():
            await response.write(block)
            if interval:
                await asyncio.sleep(interval)
    except ConnectionResetError:
        pass  # the client went away, as it should
    return response


async def redirect(request):
    raise web.HTTPFound("/echo?redirected=1")


async def script_reply(request):
    """Queues the reply of the next request to /http/scripted/...: {"status": n, "body": text}."""
    request.app["scripted_replies"].append(await request.json())
    return web.json_response({"queued": len(request.app["scripted_replies"])})


async def scripted(request):
    replies = request.app["scripted_replies"]
    if not replies:
        return web.json_response({"error": "nothing scripted"}, status=404)
    reply = replies.pop(0)
    return web.Response(status=reply.get("status", 200), text=reply.get("body", ""),
                        content_type=reply.get("content_type", "application/json"))


def register(app, state):
    app["scripted_replies"] = []
    app.router.add_post("/http/script", script_reply)
    app.router.add_route("*", "/http/scripted/{tail:.*}", scripted)
    app.router.add_route("*", "/http/status/{code}", status)
    app.router.add_route("*", "/http/slow", slow)
    app.router.add_route("*", "/http/lines", lines)
    app.router.add_get("/http/drop", drop)
    app.router.add_get("/http/endless", endless)
    app.router.add_route("*", "/http/redirect", redirect)
