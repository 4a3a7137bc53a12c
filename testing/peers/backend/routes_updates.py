"""The software update feed, as the program's updater reads it.

GET /updates/feed.json        the feed as last set, as application/json (404 until one is set)
PUT /__updates/feed?status=n  serve the request's body, with status n (200 by default), from now on

app["update_feed"] holds the feed ({"body": bytes or None, "status": n}) for a server that serves one
from its start.
"""
from aiohttp import web


def register(app, state):
    feed = {"body": None, "status": 404}
    app["update_feed"] = feed

    async def serve(request):
        if feed["body"] is None:
            return web.json_response({"error": "no feed"}, status=404)
        return web.Response(body=feed["body"], status=feed["status"], content_type="application/json")

    async def put(request):
        feed["body"] = await request.read()
        feed["status"] = int(request.query.get("status", "200"))
        return web.json_response({"ok": True})

    app.router.add_get("/updates/feed.json", serve)
    app.router.add_put("/__updates/feed", put)
