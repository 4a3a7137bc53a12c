"""The live-session WebSocket peer (python3-websockets): plays scripted conversations of the
product's live protocol ({"event", "data"} from the server, {"type", "data"} from the client)
and of the realtime event protocol, with real speech made by espeak-ng and sox.

The handshake path picks the script:
  /live/session    avatar "preparing"; "ready" after the client's "set_settings"; after three
                   "send_audio" messages one spoken answer: user speech start/stop, the user's
                   transcript, a response (no response id), a talk of real speech in 0.3 s
                   chunks, its end, the assistant's transcript, a function call; in between an
                   undecodable frame and an unknown event, which the client must skip
  /live/odd        "ready", a talk whose speech is 32001 bytes (an odd count), then a talk of
                   3200 bytes
  /live/drop       "ready", then the server closes (1011) on the first connection of the run;
                   later connections stay open
  /realtime        "session.created"; on "session.update": "session.updated"; on the first
                   "input_audio_buffer.append": a response with 24 kHz speech, a function-call
                   item, an event type the client does not know, an "error" event
  /realtime/long   the same with 3.6 MB of instructions in every session event
  /realtime/bargein  "session.created"; on "session.update": "session.updated"; on the first
                   "input_audio_buffer.append": a response with 24 kHz speech for "item-1" that
                   does not end; on the next append the user starts speaking over it
                   ("input_audio_buffer.speech_started")

What happened is printed, one line each, for the test to read:
  OPEN <path>                   a connection opened
  HEADER <name>: <value>        the api-key header of a realtime connection
  RECV <type> <detail>          a client message: its type and, for audio and video, the
                                decoded byte count; for other messages the JSON itself
  CLOSE <path> <code>           the connection ended with that close code
Speech: "SPEECH <rate> <bytes>" once per rate when made."""
import argparse
import asyncio
import base64
import json
import os
import pathlib
import subprocess
import sys
import tempfile

import websockets
from websockets.exceptions import ConnectionClosed

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
import peerlib  # noqa: E402

SPOKEN_TEXT = "Hello, I found a video about tornadoes for you."
CHUNK_SECONDS = 0.3

connections = {}
speech_cache = {}


def log(line):
    print(line, flush=True)


def speech(rate):
    """16-bit signed mono PCM at `rate` Hz of SPOKEN_TEXT, made once per rate."""
    if rate not in speech_cache:
        with tempfile.TemporaryDirectory() as directory:
            wav = os.path.join(directory, "speech.wav")
            raw = os.path.join(directory, "speech.raw")
            subprocess.run(["espeak-ng", "-w", wav, SPOKEN_TEXT], check=True, capture_output=True)
            subprocess.run(["sox", wav, "-r", str(rate), "-c", "1", "-b", "16", "-e", "signed-integer",
                            "-t", "raw", raw], check=True, capture_output=True)
            speech_cache[rate] = pathlib.Path(raw).read_bytes()
        log(f"SPEECH {rate} {len(speech_cache[rate])}")
    return speech_cache[rate]


def chunks(data, rate):
    size = int(rate * CHUNK_SECONDS) * 2
    for offset in range(0, len(data), size):
        yield data[offset:offset + size]


def b64(data):
    return base64.b64encode(data).decode("ascii")


def describe(message):
    kind = message.get("type", "?")
    data = message.get("data") if isinstance(message.get("data"), dict) else {}
    if kind in ("send_audio", "send_video"):
        detail = len(base64.b64decode(data.get("data", ""), validate=True))
        if kind == "send_video":
            detail = f"{detail} {data.get('width')}x{data.get('height')}"
        return f"{kind} {detail}"
    if kind == "input_audio_buffer.append":
        return f"{kind} {len(base64.b64decode(message.get('audio', ''), validate=True))}"
    return f"{kind} {json.dumps(message, sort_keys=True)}"


async def send_event(ws, event, data):
    await ws.send(json.dumps({"event": event, "data": data}))


async def receive(ws):
    message = json.loads(await ws.recv())
    log(f"RECV {describe(message)}")
    return message


async def live_session(ws):
    await send_event(ws, "avatar_state_changed", {"state": "preparing"})
    while (await receive(ws)).get("type") != "set_settings":
        pass
    await send_event(ws, "avatar_state_changed", {"state": "ready"})
    audio_messages = 0
    while audio_messages < 3:
        if (await receive(ws)).get("type") == "send_audio":
            audio_messages += 1

    user = {"type": "message", "role": "user"}
    await send_event(ws, "message_received", {"message": {**user, "action": "speech_started"}})
    await send_event(ws, "message_received", {"message": {**user, "action": "speech_stopped"}})
    await send_event(ws, "message_received",
                     {"message": {**user, "action": "completed", "content": "Find me a video about tornadoes"}})
    await ws.send("this is not json")
    await send_event(ws, "avatar_dance", {})
    await send_event(ws, "message_received", {"message": {"action": "created"}})
    await send_event(ws, "talk_state_changed", {"state": "preparing", "talk_id": "talk-1"})
    await send_event(ws, "talk_state_changed", {"state": "started", "talk_id": "talk-1"})
    for chunk in chunks(speech(16000), 16000):
        await send_event(ws, "audio_received", {"data": b64(chunk)})
    await send_event(ws, "talk_state_changed", {"state": "ended", "talk_id": "talk-1"})
    await send_event(ws, "message_received", {"message": {
        "type": "message", "role": "assistant", "action": "completed", "content": SPOKEN_TEXT}})
    await send_event(ws, "function_implicitly_called", {
        "call_id": "call-1", "item_id": "item-1", "name": "find_youtube_video",
        "arguments": {"query": "how tornadoes form", "extra_info": None}})
    while True:
        await receive(ws)


async def live_odd(ws):
    # One talk whose speech ends in a stray byte (half a 16-bit sample), then another talk.
    await send_event(ws, "avatar_state_changed", {"state": "ready"})
    for talk in ("talk-odd", "talk-next"):
        await send_event(ws, "talk_state_changed", {"state": "started", "talk_id": talk})
        await send_event(ws, "audio_received", {"data": b64(bytes(32001 if talk == "talk-odd" else 3200))})
        await send_event(ws, "talk_state_changed", {"state": "ended", "talk_id": talk})
    while True:
        await receive(ws)


async def live_drop(ws, count):
    await send_event(ws, "avatar_state_changed", {"state": "ready"})
    if count == 1:
        await ws.close(1011, "going down")
        return
    while True:
        await receive(ws)


async def realtime_answer(ws, instructions):
    """Creates the session, updates it as asked until the first audio arrives, then speaks an
    answer; returns the answer's ids."""
    session = {"modalities": ["text", "audio"], "instructions": instructions, "voice": "alloy",
               "input_audio_format": "pcm16", "output_audio_format": "pcm16", "tools": [],
               "tool_choice": "auto", "temperature": 0.8}
    await ws.send(json.dumps({"type": "session.created", "event_id": "e1", "session": session}))
    while True:
        message = await receive(ws)
        if message.get("type") == "session.update":
            await ws.send(json.dumps({"type": "session.updated", "event_id": "e2",
                                      "session": {**session, **message.get("session", {})}}))
        if message.get("type") == "input_audio_buffer.append":
            break
    ids = {"response_id": "resp-1", "item_id": "item-1", "output_index": 0, "content_index": 0}
    await ws.send(json.dumps({"type": "response.created", "event_id": "e3", "response": {
        "id": "resp-1", "object": "realtime.response", "status": "in_progress", "status_details": None,
        "output": [], "usage": None}}))
    for chunk in chunks(speech(24000), 24000):
        await ws.send(json.dumps({"type": "response.audio.delta", "event_id": "e4", **ids, "delta": b64(chunk)}))
    return ids


async def realtime(ws, instructions=""):
    ids = await realtime_answer(ws, instructions)
    await ws.send(json.dumps({"type": "future.event", "event_id": "e5"}))
    await ws.send(json.dumps({"type": "response.audio.done", "event_id": "e6", **ids}))
    await ws.send(json.dumps({"type": "response.output_item.done", "event_id": "e7", "response_id": "resp-1",
                              "output_index": 1, "item": {
                                  "id": "item-2", "object": "realtime.item", "type": "function_call",
                                  "status": "completed", "call_id": "call-9", "name": "generate_text_content",
                                  "arguments": json.dumps({"topic": "storms", "content_type": "essay",
                                                           "audience": "kids", "length": "short"})}}))
    await ws.send(json.dumps({"type": "error", "event_id": "e8", "error": {
        "type": "invalid_request_error", "code": "x", "message": "bad", "param": None, "event_id": None}}))
    while True:
        await receive(ws)


async def realtime_bargein(ws):
    ids = await realtime_answer(ws, "")
    while (await receive(ws)).get("type") != "input_audio_buffer.append":
        pass
    await ws.send(json.dumps({"type": "input_audio_buffer.speech_started", "event_id": "e5",
                              "audio_start_ms": 1200, "item_id": "item-user-1"}))
    while True:
        await receive(ws)


async def handler(ws, path):
    route = path.split("?")[0]
    connections[route] = connections.get(route, 0) + 1
    log(f"OPEN {route}")
    try:
        if route == "/realtime":
            log(f"HEADER api-key: {ws.request_headers.get('api-key', '')}")
            await realtime(ws)
        elif route == "/realtime/bargein":
            await realtime_bargein(ws)
        elif route == "/realtime/long":
            await realtime(ws, "Be kind. " * 400000)
        elif route == "/live/drop":
            await live_drop(ws, connections[route])
        elif route == "/live/odd":
            await live_odd(ws)
        else:
            await live_session(ws)
    except ConnectionClosed:
        pass
    finally:
        await ws.wait_closed()
        log(f"CLOSE {route} {ws.close_code}")


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    server = await websockets.serve(handler, "127.0.0.1", args.port, max_size=None)
    port = server.sockets[0].getsockname()[1]
    peerlib.announce(port)
    await peerlib.wait_for_exit()
    server.close()
    await server.wait_closed()


if __name__ == "__main__":
    asyncio.run(main())
