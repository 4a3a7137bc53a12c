"""The companion catalog files and companion videos of the content-delivery host.

GET  /cache/mentors.json, /cache/mentors_featured.json
                              the bodies last set with POST /__catalog/file/<name> (404 until then)
GET  /videos/<name>           the bytes last set with POST /__catalog/video/<name>;
                              ?status=<code> answers that status with an HTML page,
                              ?chunked=1 streams without Content-Length,
                              ?truncate=<n> sends only the first n bytes, then closes the connection,
                              ?delay=<ms> waits between chunks of 4 KiB,
                              ?cut=<n> sends the first n bytes without a Content-Length, then closes
                              the connection (with chunked=1: chunked, without the closing chunk),
                              ?endless=1 streams the video over and over, chunked, until the client
                              goes away,
                              ?length=<n> announces n bytes as the Content-Length whatever it sends
POST /__catalog/delay/<name>  body: milliseconds to wait between chunks of that video when the
                              request names no delay (0 serves it at full speed again)
POST /__catalog/clear         forgets every file and video."""
import asyncio

from aiohttp import web


def register(app, state):
    state.catalog_files = {}
    state.catalog_videos = {}
    state.catalog_delays = {}

    async def catalog_file(request):
        name = request.match_info["name"]
        if name not in state.catalog_files:
            return web.Response(status=404, text="<html><body>not found</body></html>",
                                content_type="text/html")
        return web.Response(body=state.catalog_files[name], content_type="application/json")

    async def set_file(request):
        state.catalog_files[request.match_info["name"]] = await request.read()
        return web.json_response({"ok": True})

    async def set_video(request):
        state.catalog_videos[request.match_info["name"]] = await request.read()
        return web.json_response({"ok": True})

    async def set_delay(request):
        state.catalog_delays[request.match_info["name"]] = int((await request.read()) or b"0")
        return web.json_response({"ok": True})

    async def clear(request):
        state.catalog_files.clear()
        state.catalog_videos.clear()
        state.catalog_delays.clear()
        return web.json_response({"ok": True})

    async def video(request):
        status = int(request.query.get("status", "200"))
        if status != 200:
            return web.Response(status=status, text="<html><body>error %d</body></html>" % status,
                                content_type="text/html")
        body = state.catalog_videos.get(request.match_info["name"])
        if body is None:
            return web.Response(status=404, text="<html><body>no such video</body></html>",
                                content_type="text/html")
        name = request.match_info["name"]
        delay = int(request.query.get("delay", state.catalog_delays.get(name, 0))) / 1000.0
        if request.query.get("cut") is not None:
            return await cut_video(request, body[:int(request.query["cut"])])
        if request.query.get("endless") == "1":
            return await endless_video(request, body, delay)
        if request.query.get("length") is not None:
            return await misannounced_video(request, body, int(request.query["length"]))
        truncate = request.query.get("truncate")
        if truncate is None and request.query.get("chunked") != "1" and delay == 0:
            return web.Response(body=body, content_type="video/mp4")
        response = web.StreamResponse(headers={"Content-Type": "video/mp4"})
        if truncate is not None or request.query.get("chunked") != "1":
            response.content_length = len(body)
        else:
            response.enable_chunked_encoding()
        await response.prepare(request)
        sent = body if truncate is None else body[:int(truncate)]
        try:
            for start in range(0, len(sent), 4096):
                await response.write(sent[start:start + 4096])
                if delay:
                    await asyncio.sleep(delay)
        except ConnectionResetError:
            return response  # the client went away (a cancelled download)
        if truncate is not None:
            # Close mid-body: the client sees fewer bytes than announced.
            request.transport.close()
            return response
        await response.write_eof()
        return response

    async def cut_video(request, sent):
        if request.query.get("chunked") == "1":
            response = web.StreamResponse(headers={"Content-Type": "video/mp4"})
            response.enable_chunked_encoding()
            await response.prepare(request)
            await response.write(sent)
            request.transport.close()  # no closing chunk: the client can tell
            return response
        # Without a length or chunks the end of the connection is the end of the body: written
        # by hand, as aiohttp would chunk it.
        request.transport.write(b"HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nConnection: close\r\n\r\n" + sent)
        request.transport.close()
        raise asyncio.CancelledError()  # nothing more goes out on this connection

    async def endless_video(request, body, delay):
        response = web.StreamResponse(headers={"Content-Type": "video/mp4"})
        response.enable_chunked_encoding()
        await response.prepare(request)
        block = (body or b"\0") * max(1, 65536 // max(1, len(body)))
        try:
            while request.transport is not None and not request.transport.is_closing():
                await response.write(block)
                if delay:
                    await asyncio.sleep(delay)
        except ConnectionResetError:
            pass  # the client went away, as it should
        return response

    async def misannounced_video(request, body, length):
        response = web.StreamResponse(headers={"Content-Type": "video/mp4"})
        response.content_length = length
        try:
            await response.prepare(request)
            await response.write(body[:length])
        except ConnectionResetError:
            return response
        request.transport.close()
        return response

    app.router.add_get("/cache/{name}", catalog_file)
    app.router.add_post("/__catalog/file/{name}", set_file)
    app.router.add_post("/__catalog/video/{name}", set_video)
    app.router.add_post("/__catalog/delay/{name}", set_delay)
    app.router.add_post("/__catalog/clear", clear)
    app.router.add_get("/videos/{name}", video)
