"""Companion backend routes: the product API (negotiation, favourites) and the companion REST
backend (user, companions, search, conversations, prompt details, uploads, artifacts), served
from fixtures/. A test can make any method and path answer differently through
POST /__backend/respond (status, JSON or text body, content type, delay, chunks) and undo that
with POST /__backend/clear. PUT /storage/silent/<blob> is a store that closes the connection on
an upload's body without a word and never answers an upload's head alone (recorded, with its
"Expect: 100-continue", in the request log) until the client goes.

A server built on these routes may set BackendState.conversations (the digital twin's
conversations, served a page at a time) and BackendState.connections (a handler answering
POST v2/sessions/connections, e.g. the signalling relay's negotiation) on app["backend"]."""
import asyncio
import json
import pathlib
import re

from aiohttp import web

FIXTURES = pathlib.Path(__file__).resolve().parent / "fixtures"


def fixture(name):
    return json.loads((FIXTURES / name).read_text())


SAFE_ID = re.compile(r"^[A-Za-z0-9._-]{1,128}$")


class BackendState:
    def __init__(self):
        self.overrides = {}
        self.storage_base = None
        self.upload_counter = 0
        self.conversations = []
        self.connections = None


async def send_override(request, reply):
    delay = reply.get("delay_ms", 0) / 1000.0
    if delay:
        await asyncio.sleep(delay)
    status = reply.get("status", 200)
    content_type = reply.get("content_type", "application/json")
    chunks = reply.get("chunks")
    if chunks is not None:
        response = web.StreamResponse(status=status, headers={"Content-Type": content_type})
        await response.prepare(request)
        try:
            for chunk in chunks:
                await response.write(chunk.encode("utf-8"))
                await asyncio.sleep(reply.get("chunk_delay_ms", 20) / 1000.0)
            await response.write_eof()
        except ConnectionResetError:
            pass  # the client stopped reading
        return response
    body = reply.get("body", "")
    if not isinstance(body, str):
        body = json.dumps(body)
    return web.Response(status=status, body=body.encode("utf-8"), headers={"Content-Type": content_type})


def make_middleware(backend):
    @web.middleware
    async def overrides(request, handler):
        key = (request.method, request.path)
        queue = backend.overrides.get(key)
        if queue:
            reply = queue[0]
            if reply.get("times") is not None:
                reply["times"] -= 1
                if reply["times"] <= 0:
                    queue.pop(0)
            return await send_override(request, reply)
        return await handler(request)
    return overrides


def register(app, state):
    backend = BackendState()
    app["backend"] = backend
    app.middlewares.append(make_middleware(backend))

    async def respond(request):
        reply = await request.json()
        backend.overrides.setdefault((reply.get("method", "GET"), reply["path"]), []).append(reply)
        return web.json_response({"ok": True})

    async def clear(request):
        backend.overrides.clear()
        backend.storage_base = None
        return web.json_response({"ok": True})

    async def storage(request):
        backend.storage_base = (await request.json())["base"]
        return web.json_response({"ok": True})

    async def current_user(request):
        return web.json_response(fixture("user.json"))

    async def mentor(request):
        mentor_id = request.match_info["mentor_id"]
        path = FIXTURES / "mentors" / f"{mentor_id}.json"
        if not SAFE_ID.match(mentor_id) or not path.exists():
            return web.json_response({"success": False, "error": "Mentor not found"}, status=404)
        return web.json_response(json.loads(path.read_text()))

    async def search(request):
        return web.json_response(fixture("search.json"))

    async def conversations(request):
        try:
            index = max(0, int(request.query.get("page_index", 0)))
            size = max(1, int(request.query.get("page_size", 20)))
        except ValueError:
            return web.json_response({"success": False, "error": "Bad page"}, status=400)
        page = backend.conversations[index * size:(index + 1) * size]
        return web.json_response({"success": True, "data": page, "pageIndex": index, "pageSize": size,
                                  "totalCount": len(backend.conversations)})

    async def prompt_details(request):
        if not request.headers.get("x-api-key"):
            return web.json_response({"success": False, "error": "Missing API key"}, status=401)
        return web.json_response({"success": True, "prompt": f"You are {request.match_info['mentor_id']}."})

    async def widget_search(request):
        body = await request.json()
        return web.json_response({"widgetUrl": f"https://widgets.example.com/{body['type'].lower()}?q=1"})

    async def negotiate_websocket(request):
        return web.json_response({"url": "wss://live.example.com/session?id=abc"})

    async def connections(request):
        if backend.connections:
            return await backend.connections(request)
        return web.json_response({"success": True, "data": {"url": "wss://presence.example.com/socket",
                                                            "token": "presence-secret", "version": "2"}})

    async def favourite_ids(request):
        return web.json_response({"success": True, "mentorIds": ["mentor-1", "cached-2"]})

    async def favourite_pairs(request):
        return web.json_response([{"mentorId": "mentor-1"}, {"mentorId": "mentor-2", "userId": "user-9"}])

    async def favourite_page(request):
        return web.json_response(fixture("favourite_page.json"))

    async def favourite_change(request):
        return web.json_response({"success": True})

    async def upload_slot(request):
        backend.upload_counter += 1
        upload_id = f"upload-{backend.upload_counter}"
        base = backend.storage_base or "http://127.0.0.1:9/none"
        blob_url = base.replace("{blob}", upload_id)
        return web.json_response({"success": True, "id": upload_id, "userId": "user-1",
                                  "organizationId": request.match_info["org"], "uploadUrl": blob_url})

    async def upload_complete(request):
        return web.json_response({"success": True, "url": f"https://files.example.com/{request.match_info['upload']}"})

    async def artifacts(request):
        response = web.StreamResponse(status=200, headers={"Content-Type": "text/event-stream"})
        await response.prepare(request)
        text = (FIXTURES / "artifact_lines.txt").read_text()
        lines = text.split("\n")
        # Mixed line endings, and pieces that cut lines (and a CR LF pair) apart.
        endings = ["\r\n", "\n", "\r", "\r\n", "\n", "\r", "\n"]
        payload = "".join(line + endings[i % len(endings)] for i, line in enumerate(lines) if line or i < len(lines) - 1)
        data = payload.encode("utf-8")
        step = 17
        try:
            for start in range(0, len(data), step):
                await response.write(data[start:start + step])
                await asyncio.sleep(0.01)
            await response.write_eof()
        except ConnectionResetError:
            pass  # the client stops after the completion line
        return response

    async def storage_closing(request):
        request.transport.close()
        return web.Response(status=500)

    async def storage_silent(request):
        state.requests.append({"method": request.method, "path": request.path, "query": [],
                               "headers": {k: v for k, v in request.headers.items()}, "body": "",
                               "body_base64": ""})
        for _ in range(600):
            if request.transport is None or request.transport.is_closing():
                break
            await asyncio.sleep(0.1)
        return web.Response(status=408)

    app.router.add_route("PUT", "/storage/silent/{blob}", storage_closing, expect_handler=storage_silent)
    app.router.add_post("/__backend/respond", respond)
    app.router.add_post("/__backend/clear", clear)
    app.router.add_post("/__backend/storage", storage)
    app.router.add_get("/v1/users/current", current_user)
    app.router.add_get("/v2/mentors", search)
    app.router.add_get("/v2/mentors/{mentor_id}", mentor)
    app.router.add_post("/v2/mentors/{mentor_id}/artifacts", artifacts)
    app.router.add_get("/v2/digital-twins/conversations", conversations)
    app.router.add_get("/v2/private/prompt-details/{mentor_id}", prompt_details)
    app.router.add_post("/api/search", widget_search)
    app.router.add_post("/v2/sessions/negotiate-websocket", negotiate_websocket)
    app.router.add_post("/v2/sessions/connections", connections)
    app.router.add_get("/v2/favourites/mentor-ids", favourite_ids)
    app.router.add_get("/v2/favourites/mentors/ids", favourite_pairs)
    app.router.add_get("/v2/favourites/mentors", favourite_page)
    app.router.add_put("/v2/favourites/mentors/{mentor_id}", favourite_change)
    app.router.add_delete("/v2/favourites/mentors/{mentor_id}", favourite_change)
    app.router.add_post("/v2/organizations/{org}/uploads", upload_slot)
    app.router.add_post("/v2/organizations/{org}/uploads/{upload}/complete", upload_complete)
