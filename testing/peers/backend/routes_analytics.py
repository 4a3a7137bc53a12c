"""Analytics collector: takes JSON event batches and keeps them for the tests to read.

POST /analytics/batch       store one batch ({"api_key", "events"}); 400 when it is not JSON or
                            has no events; answers 503 instead while failures are armed
GET  /analytics/batches     the stored batches, oldest first
POST /analytics/fail?count=n  answer the next n batches with 503 (nothing stored)
POST /analytics/reset       forget batches and armed failures
"""
import json

from aiohttp import web


class AnalyticsState:
    def __init__(self):
        self.batches = []
        self.failures = 0


def register(app, state):
    analytics = AnalyticsState()
    state.analytics = analytics

    async def batch(request):
        if analytics.failures > 0:
            analytics.failures -= 1
            return web.json_response({"code": 503, "error": "unavailable"}, status=503)
        try:
            body = json.loads(await request.read())
        except ValueError:
            return web.json_response({"code": 400, "error": "invalid JSON"}, status=400)
        if not isinstance(body, dict) or not isinstance(body.get("events"), list):
            return web.json_response({"code": 400, "error": "missing events"}, status=400)
        analytics.batches.append(body)
        return web.json_response({"code": 200, "events_ingested": len(body["events"])})

    async def batches(request):
        return web.json_response(analytics.batches)

    async def fail(request):
        analytics.failures = int(request.query.get("count", "1"))
        return web.json_response({"ok": True})

    async def reset(request):
        analytics.batches.clear()
        analytics.failures = 0
        return web.json_response({"ok": True})

    app.router.add_post("/analytics/batch", batch)
    app.router.add_get("/analytics/batches", batches)
    app.router.add_post("/analytics/fail", fail)
    app.router.add_post("/analytics/reset", reset)
