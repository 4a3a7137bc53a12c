"""CloudKit Web Services records/query for the sealed settings tests.

POST /__cloudkit sets the next replies: {"status": int, "body": object} (default: no records).
The query route answers with it and the request is recorded like every other one."""
from aiohttp import web


def register(app, state):
    state.cloudkit_reply = {"status": 200, "body": {"records": []}}

    async def configure(request):
        state.cloudkit_reply = await request.json()
        return web.json_response({"ok": True})

    async def query(request):
        await request.read()
        reply = state.cloudkit_reply
        return web.json_response(reply["body"], status=reply.get("status", 200))

    app.router.add_post("/__cloudkit", configure)
    app.router.add_post("/database/1/{container}/{environment}/public/records/query", query)
