"""Streaming chat completions (server-sent events) in the OpenAI and Azure forms.

POST /__chat sets the replies of the next requests, used in order (the last one repeats):
[{"status": 200, "lines": ["data: {...}", "data: [DONE]"]}, {"status": 429, "body": "..."}].
Lines are written in small pieces with CR, LF or CRLF endings to exercise line reassembly."""
import asyncio
import json

from aiohttp import web

ENDINGS = [b"\n", b"\r\n", b"\r"]


def register(app, state):
    state.chat_replies = [{"status": 200, "lines": ["data: [DONE]"]}]

    async def configure(request):
        state.chat_replies = await request.json()
        return web.json_response({"ok": True})

    async def completions(request):
        await request.read()
        reply = state.chat_replies[0] if len(state.chat_replies) == 1 else state.chat_replies.pop(0)
        status = reply.get("status", 200)
        if status != 200 or "body" in reply:
            body = reply.get("body", "")
            if not isinstance(body, str):
                body = json.dumps(body)
            return web.Response(status=status, body=body.encode(), content_type="application/json")
        response = web.StreamResponse(status=200, headers={"Content-Type": "text/event-stream"})
        await response.prepare(request)
        for index, line in enumerate(reply.get("lines", [])):
            data = line.encode() + ENDINGS[index % len(ENDINGS)] + (b"\n" if index % 3 == 0 else b"")
            for start in range(0, len(data), 7):
                await response.write(data[start:start + 7])
                await asyncio.sleep(0)
        await response.write_eof()
        return response

    app.router.add_post("/__chat", configure)
    app.router.add_post("/v1/chat/completions", completions)
    app.router.add_post("/openai/deployments/{deployment}/chat/completions", completions)
