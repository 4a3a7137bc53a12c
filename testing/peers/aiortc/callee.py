"""An independent WebRTC stack (aiortc) that answers calls through the signalling relay.

  callee.py --relay <relay base URL> --user <id> [--turn turn:127.0.0.1:<port>
            --turn-user <name> --turn-credential <secret>]

Signs in to the relay as <id> (the negotiation, then its socket), accepts the first call request,
answers the offer with a 440 Hz tone and colour bars and takes the caller's candidates. aioice
skips 127.0.0.1, so with --turn its candidates come from the relay server (TURN on loopback).
HTTP on the announced port:
  GET /state  {"signalling", "ice", "connection", "audioFrames", "audioRms", "videoFrames",
               "ended", "caller"}"""
import argparse
import asyncio
import fractions
import json
import math
import pathlib
import sys
import time

import aiohttp
import numpy
import websockets
from aiohttp import web
from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import MediaStreamError, MediaStreamTrack
from aiortc.sdp import candidate_from_sdp
from av import AudioFrame, VideoFrame

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
import peerlib  # noqa: E402

AUDIO_RATE = 48000
AUDIO_SAMPLES = 960  # 20 ms
VIDEO_CLOCK = 90000


class ToneTrack(MediaStreamTrack):
    kind = "audio"

    def __init__(self):
        super().__init__()
        self.sent = 0
        self.start = None

    async def recv(self):
        if self.start is None:
            self.start = time.monotonic()
        due = self.start + self.sent / AUDIO_RATE
        await asyncio.sleep(max(0, due - time.monotonic()))
        t = (numpy.arange(AUDIO_SAMPLES) + self.sent) / AUDIO_RATE
        samples = (8000 * numpy.sin(2 * math.pi * 440 * t)).astype(numpy.int16)
        frame = AudioFrame.from_ndarray(samples.reshape(1, -1), format="s16", layout="mono")
        frame.sample_rate = AUDIO_RATE
        frame.pts = self.sent
        frame.time_base = fractions.Fraction(1, AUDIO_RATE)
        self.sent += AUDIO_SAMPLES
        return frame


class BarsTrack(MediaStreamTrack):
    """Seven 75% colour bars, 640 x 360 at 15 frames per second."""
    kind = "video"
    COLOURS = [(192, 192, 192), (192, 192, 0), (0, 192, 192), (0, 192, 0), (192, 0, 192), (192, 0, 0), (0, 0, 192)]

    def __init__(self):
        super().__init__()
        width, height = 640, 360
        image = numpy.zeros((height, width, 3), numpy.uint8)
        for index, colour in enumerate(self.COLOURS):
            image[:, index * width // 7:(index + 1) * width // 7] = colour
        self.image = image
        self.count = 0
        self.start = None

    async def recv(self):
        if self.start is None:
            self.start = time.monotonic()
        due = self.start + self.count / 15
        await asyncio.sleep(max(0, due - time.monotonic()))
        frame = VideoFrame.from_ndarray(self.image, format="rgb24")
        frame.pts = int(self.count * VIDEO_CLOCK / 15)
        frame.time_base = fractions.Fraction(1, VIDEO_CLOCK)
        self.count += 1
        return frame


class Callee:
    def __init__(self, args):
        self.args = args
        self.socket = None
        self.pc = None
        self.caller = None
        self.stats = {"signalling": "none", "ice": "none", "connection": "none", "audioFrames": 0,
                      "audioRms": 0.0, "videoFrames": 0, "ended": False, "caller": None}
        self.squares = 0.0
        self.samples = 0
        # Candidates that came before the offer, added once it is set.
        self.pending = []

    def configuration(self):
        servers = []
        if self.args.turn:
            servers.append(RTCIceServer(urls=[self.args.turn], username=self.args.turn_user,
                                        credential=self.args.turn_credential))
        return RTCConfiguration(iceServers=servers)

    async def send(self, receiver, kind, body):
        payload = {"type": kind, kind: body}
        await self.socket.send(json.dumps({"type": "exchange", "sender": self.args.user, "receiver": receiver,
                                           "payload": payload}))

    async def consume(self, track):
        try:
            while True:
                frame = await track.recv()
                if track.kind == "audio":
                    data = frame.to_ndarray().astype(numpy.float64) / 32768
                    self.squares += float(numpy.sum(data * data))
                    self.samples += data.size
                    self.stats["audioFrames"] += 1
                    self.stats["audioRms"] = math.sqrt(self.squares / self.samples) if self.samples else 0
                else:
                    self.stats["videoFrames"] += 1
        except MediaStreamError:
            pass

    def new_connection(self):
        pc = RTCPeerConnection(self.configuration())

        @pc.on("track")
        def on_track(track):
            asyncio.ensure_future(self.consume(track))

        @pc.on("iceconnectionstatechange")
        def on_ice():
            self.stats["ice"] = pc.iceConnectionState

        @pc.on("connectionstatechange")
        def on_connection():
            self.stats["connection"] = pc.connectionState

        @pc.on("signalingstatechange")
        def on_signalling():
            self.stats["signalling"] = pc.signalingState

        pc.addTrack(ToneTrack())
        pc.addTrack(BarsTrack())
        return pc

    async def handle(self, message):
        if message.get("type") != "exchange":
            return
        sender = message.get("sender")
        payload = message.get("payload", {})
        kind = payload.get("type")
        body = payload.get(kind, {})
        if kind == "call_request" and self.pc is None:
            self.caller = sender
            self.stats["caller"] = sender
            self.pc = self.new_connection()
            await self.send(sender, "call_response",
                            {"status": "accepted", "media_stream_id": body.get("media_stream_id", "")})
        elif kind == "webrtc_offer" and self.pc is not None:
            sdp = body["sdp"]
            await self.pc.setRemoteDescription(RTCSessionDescription(sdp=sdp["sdp"], type=sdp["type"]))
            for candidate in self.pending:
                await self.pc.addIceCandidate(candidate)
            self.pending = []
            answer = await self.pc.createAnswer()
            await self.pc.setLocalDescription(answer)
            local = self.pc.localDescription
            # aiortc puts its candidates in the description itself.
            await self.send(sender, "webrtc_answer", {"sdp": {"sdp": local.sdp, "type": local.type}})
        elif kind == "webrtc_candidate" and self.pc is not None:
            text = body.get("sdp", "")
            if text.startswith("candidate:"):
                text = text[len("candidate:"):]
            if not text:
                return
            candidate = candidate_from_sdp(text)
            candidate.sdpMid = body.get("sdp_mid")
            candidate.sdpMLineIndex = body.get("m_line_index")
            if self.pc.remoteDescription is None:
                self.pending.append(candidate)
            else:
                await self.pc.addIceCandidate(candidate)
        elif kind == "call_termination":
            self.stats["ended"] = True
            if self.pc is not None:
                await self.pc.close()

    async def run(self):
        async with aiohttp.ClientSession() as session:
            negotiation = {"id": self.args.user, "status": "online", "subscriptions": []}
            async with session.post(self.args.relay.rstrip("/") + "/v2/sessions/connections",
                                    json=negotiation) as response:
                url = (await response.json())["data"]["url"]
        async with websockets.connect(url) as socket:
            self.socket = socket
            await socket.send(json.dumps({"type": "status_update", "sender": self.args.user,
                                          "payload": {"status": "online"}}))
            async for frame in socket:
                try:
                    await self.handle(json.loads(frame))
                except Exception as error:  # one bad message must not end the peer
                    print(f"callee: {error!r}", file=sys.stderr, flush=True)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--relay", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--turn")
    parser.add_argument("--turn-user", default="")
    parser.add_argument("--turn-credential", default="")
    args = parser.parse_args()
    callee = Callee(args)

    async def state(_request):
        return web.json_response(callee.stats)

    app = web.Application()
    app.router.add_get("/state", state)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    running = asyncio.ensure_future(callee.run())
    peerlib.announce(site._server.sockets[0].getsockname()[1])
    await peerlib.wait_for_exit()
    running.cancel()
    if callee.pc is not None:
        await callee.pc.close()
    await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())
