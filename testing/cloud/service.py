#!/usr/bin/python3
"""The local companion service: everything the program talks to, on 127.0.0.1, for one machine
without an account or a network.

It runs the local identity provider (any login, any password) as a child process and one HTTP
server that is the companion backend (the shared backend peer's routes), the catalog and video
host, the session socket (Socket.IO on "/socket"), the live companion ("/live/companion"): a
scripted companion that answers each utterance heard on the microphone with espeak-ng speech,
its transcript and, the first time in the service's run, one function call; the account web
application's pages the program opens (the digital twin's page, the tray's and the account's
pages, a companion's page) and the presence and call-signalling relay (the shared relay peer: its socket on a port of its own, negotiated through
POST v2/sessions/connections, its control routes under "/__relay/", e.g. GET /__relay/presence).
Uploads go, as to the product's storage account, to a block-blob store on a port of its own
("PUT /uploads/<id>", answered 201; the bytes are counted and hashed, not kept: GET /__uploads on
the main port lists them); a file-summary request for an upload is answered on the session
socket, and the companion, told of the file in her session's settings, says she has it.

Generated once and kept in the state folder: the companion's video (the astronaut photograph of
scikit-image, still, on a blurred copy of itself that widens it to 16:9, as companion videos are),
a face detector that finds her face in it, a lip-sync model that opens her mouth with her voice,
where her face and mouth are in the video ("companion.json", for tools and tests), the sealing key
of the chat-completions settings and the configuration file.

Every login that signs in is a user of its own with a digital twin, and every other user who has
signed in is among its favourites, so that programs signed in as different users can call each
other (accounts.py). The talks the program lists in Messages are the ones that really happened,
newest first: each call between two users that was answered (the other user's twin, whose call
buttons reach that person), and each talk with the companion itself once its session has ended.

Prints, one per line, the environment the program needs ("NAME=value"), the link that adds the
demo companion ("LINK <url>"), then "READY" and how to sign in; the same environment, with the
service's pid, goes to "service.env" in the state folder while it runs, for a second program. Stops, with its children, when standard input closes or on SIGTERM / SIGINT.

usage: service.py [--state FOLDER] [--port N] [--assets-only]"""
import argparse
import asyncio
import base64
import hashlib
import json
import math
import os
import pathlib
import secrets
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

import socketio
from aiohttp import web

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
PEERS = ROOT / "testing" / "peers"
sys.path.insert(0, str(PEERS))
sys.path.insert(0, str(PEERS / "backend"))
import routes_backend as backend_routes  # noqa: E402
import server as backend_server  # noqa: E402

sys.path.insert(0, str(HERE))
import accounts as accounts_module  # noqa: E402


def load_relay():
    """The shared relay peer as a module (its file is also named server.py)."""
    import importlib.util
    spec = importlib.util.spec_from_file_location("kalvo_relay_peer", PEERS / "relay" / "server.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


relay_peer = load_relay()

COMPANION_ID = "astra"
COMPANION = {
    "mentorId": COMPANION_ID, "firstName": "Astra", "lastName": "Vale", "jobTitle": "Space guide",
    "headline": "Talks about space, rockets and the sky", "isFeatured": True, "avatarId": "avatar-astra",
    "slug": "astra-vale",
}
DEMO_LOGIN = "demo"
ANSWERS = [
    "Hello! I am Astra, your local companion. I can hear you, and my lips move with what I say.",
    "Everything you see runs on this machine: the sign-in, the catalog and me.",
    "Ask me anything you like. I will always answer with a sentence like this one.",
]
TWIN_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Your digital twin</title>
<style>body{font-family:sans-serif;background:#111;color:#eee;margin:48px}a{color:#c9a0ff}</style></head>
<body><h1>Your digital twin</h1>
<p>Demo User already has a digital twin on this local service. People who talk with it show up in
the program's conversation history.</p>
<p><a href="kalvo-companion://companion/start/astra">Talk with Astra</a></p>
</body></html>
"""
# The account web application's other pages the program opens in the browser: the tray's
# "Open Pravelle (Kalvo Companion)" and "Open \"My Companions\"", "View Account...", and a
# companion's portal page (its slug) from the contacts.
WEB_PAGES = {
    "/": ("Kalvo Companion", "The local companion service stands in for the web application on this machine. "
          "Everything the program needs runs here: the sign-in, the catalog and Astra."),
    "/my-mentors": ("My Companions", "Your companion on this local service is Astra Vale, the space guide."),
    "/account": ("Your account", "Demo User (demo@example.com), signed in to the local companion service."),
    f"/{COMPANION['slug']}": ("Astra Vale", "Astra talks about space, rockets and the sky."),
}
WEB_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>{title}</title>
<style>body{{font-family:sans-serif;background:#111;color:#eee;margin:48px}}a{{color:#c9a0ff}}</style></head>
<body><h1>{title}</h1>
<p>{text}</p>
<p><a href="kalvo-companion://companion/start/astra">Talk with Astra</a></p>
</body></html>
"""
# What the program tells her session of a file the user gave her (its summary follows), and what
# she says to it.
FILE_INSTRUCTIONS = "The user has provided an additional file containing information: "
FILE_ACKNOWLEDGEMENT = "Thank you for the file. I have it now, so ask me anything about it."
FUNCTION_CALL = {
    "call_id": "call-1", "item_id": "item-1", "name": "generate_text_content",
    "arguments": {"topic": "The planets of the solar system", "content_type": "summary",
                  "audience": "curious beginners", "length": "short"},
}
CANVAS_TEXT = ("# The planets\n\nMercury, Venus, Earth and Mars are rocky; Jupiter and Saturn are gas "
               "giants; Uranus and Neptune are ice giants.")
# The still her video is made of (square), her video (16:9, the still in the middle), and the
# face detector's input size.
STILL_SIZE = 512
VIDEO_WIDTH, VIDEO_HEIGHT = 912, 512
STILL_LEFT = (VIDEO_WIDTH - STILL_SIZE) // 2
FACE_MODEL_INPUT = 256
# Her lips in the still (x, y, width, height), from corner to corner of her smile.
MOUTH_IN_STILL = (202, 139, 43, 16)
# The program's lip-sync crop reaches this many pixels below the face detector's box.
CROP_BELOW_FACE = 10
# The video and the models are remade when this changes.
MODELS_VERSION = "companion-6"
SPEECH_RATE = 16000
CHUNK_SECONDS = 0.3
# Microphone blocks are 16-bit mono; an utterance is loud blocks followed by this much quiet.
SPEECH_RMS = 700
QUIET_AFTER_SPEECH_S = 0.7
MIN_SPEECH_S = 0.3
PREPARING_SECONDS = 0.5
# The largest blob one PUT may carry, as the product's storage account takes it (5000 MiB).
MAX_BLOB_BYTES = 5000 * 1024 * 1024


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


def default_state_folder():
    base = os.environ.get("XDG_STATE_HOME") or os.path.join(os.path.expanduser("~"), ".local", "state")
    return pathlib.Path(base) / "kalvo-companion-local"


def run(command, **kwargs):
    subprocess.run(command, check=True, capture_output=True, **kwargs)


def prepare_assets(state):
    """The video, models and sealing key, made once per state folder."""
    state.mkdir(parents=True, exist_ok=True)
    video = state / f"{COMPANION_ID}.mp4"
    models = state / "models"
    stamp = models / "made-by"
    if not video.exists() or not stamp.exists() or stamp.read_text() != MODELS_VERSION:
        log("making the companion's video, face detection and lip-sync models")
        if models.exists():
            shutil.rmtree(models)
        models.mkdir()
        write_video(video)
        # Found once: the cascade does not always settle on the same box.
        face = face_in_video()
        write_face_detector(models, face)
        write_lip_sync_model(models, face)
        (state / "companion.json").write_text(json.dumps(
            {"video": [VIDEO_WIDTH, VIDEO_HEIGHT], "face": list(face), "mouth": list(mouth_in_video())}) + "\n")
        stamp.write_text(MODELS_VERSION)
    key_file = state / "sealing.key"
    if not key_file.exists():
        key_file.write_text(base64.b64encode(secrets.token_bytes(32)).decode("ascii"))
        key_file.chmod(0o600)
    return video, models, key_file.read_text().strip()


def write_video(video):
    """Four seconds of her still face: while she is silent nothing moves, so what moves while she
    speaks is the lip-sync (and a loop has no jump). The still is square; beside it a blurred,
    dimmed copy of itself fills the frame to 16:9, so the expanded window shows all of her."""
    import numpy as np
    import skimage.data
    import skimage.filters
    import skimage.io
    import skimage.transform
    still = skimage.data.astronaut().astype(np.float32) / 255
    cover = VIDEO_WIDTH / STILL_SIZE
    wide = skimage.transform.resize(still, (round(STILL_SIZE * cover), VIDEO_WIDTH), anti_aliasing=True)
    top = (wide.shape[0] - VIDEO_HEIGHT) // 2
    frame = skimage.filters.gaussian(wide[top:top + VIDEO_HEIGHT], sigma=14, channel_axis=-1) * 0.7
    frame[:, STILL_LEFT:STILL_LEFT + STILL_SIZE] = still
    with tempfile.TemporaryDirectory() as folder:
        picture = os.path.join(folder, "frame.png")
        skimage.io.imsave(picture, (frame * 255 + 0.5).clip(0, 255).astype(np.uint8), check_contrast=False)
        partial = os.path.join(folder, "video.mp4")
        run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-loop", "1", "-framerate", "25", "-i", picture,
             "-frames:v", "100", "-c:v", "libx264", "-pix_fmt", "yuv420p", partial])
        shutil.move(partial, video)


def companion_face_box():
    """Her face in the still (x, y, width, height in its pixels), found by scikit-image's frontal
    face cascade, reaching down to the chin as a face detector's box does."""
    import skimage.data
    import skimage.feature
    still = skimage.data.astronaut()
    if still.shape[:2] != (STILL_SIZE, STILL_SIZE):
        raise RuntimeError(f"the still is {still.shape[1]} x {still.shape[0]}, not {STILL_SIZE} square")
    cascade = skimage.feature.Cascade(skimage.data.lbp_frontal_face_cascade_filename())
    faces = cascade.detect_multi_scale(img=still, scale_factor=1.2, step_ratio=1, min_size=(48, 48),
                                       max_size=(STILL_SIZE // 2, STILL_SIZE // 2))
    if not faces:
        raise RuntimeError("no face found in the companion's still")
    face = max(faces, key=lambda f: f["width"] * f["height"])
    # The cascade's box ends at the upper lip; the lips the avatar moves must lie inside.
    return face["c"], face["r"], face["width"], face["height"] * 1.25


def face_in_video():
    x, y, width, height = companion_face_box()
    return x + STILL_LEFT, y, width, height


def mouth_in_video():
    x, y, width, height = MOUTH_IN_STILL
    return x + STILL_LEFT, y, width, height


def write_face_detector(models, face):
    """A face detector with the program's detection-model contract (input "face_image", scores
    "cls1".."cls6" and box offsets "reg1".."reg6" for strides 4 to 128) that finds the companion's
    face wherever it sits in her still video: a stand-in for the real detector's weights, which
    are not shipped. It scores one stride-16 cell, the one under her face, with the offsets that
    decode to her face box (`face`, in the video's pixels); every other cell scores nothing."""
    import numpy as np
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    size, stride, anchor = FACE_MODEL_INPUT, 16, 64.0
    cells = size // stride
    # The program scales the whole frame to the detector's square input.
    x, y, width, height = face
    x, width = x * size / VIDEO_WIDTH, width * size / VIDEO_WIDTH
    y, height = y * size / VIDEO_HEIGHT, height * size / VIDEO_HEIGHT
    column = min(cells - 1, int((x + width / 2) // stride))
    row = min(cells - 1, int((y + height / 2) // stride))
    centre_x, centre_y = stride / 2 + stride * column, stride / 2 + stride * row
    scores = np.zeros((1, 2, cells, cells), np.float32)
    scores[0, 0] = 1.0
    scores[0, :, row, column] = (0.0, 1.0)
    offsets = np.zeros((1, 4, cells, cells), np.float32)
    offsets[0, :, row, column] = ((x + width / 2 - centre_x) / (0.1 * anchor),
                                  (y + height / 2 - centre_y) / (0.1 * anchor),
                                  5 * math.log(width / anchor), 5 * math.log(height / anchor))
    inits = [numpy_helper.from_array(np.array([0.0], np.float32), "zero"),
             numpy_helper.from_array(np.full((1, 3, 1, 1), 1.0, np.float32), "sum_w"),
             numpy_helper.from_array(scores, "face_scores"), numpy_helper.from_array(offsets, "face_offsets")]
    # One channel first: OpenCV's importer takes the scalar product only on a single channel.
    nodes = [helper.make_node("Conv", ["face_image", "sum_w"], ["plane"], kernel_shape=[1, 1])]
    outputs = []
    for level in range(6):
        k, level_stride = level + 1, 4 << level
        # Maps of the level's size, all zero, from the input: the graph's shapes follow its input.
        nodes.append(helper.make_node("AveragePool", ["plane"], [f"pool{k}"],
                                      kernel_shape=[level_stride, level_stride], strides=[level_stride, level_stride]))
        nodes.append(helper.make_node("Mul", [f"pool{k}", "zero"], [f"z{k}"]))
        if level_stride == stride:
            nodes.append(helper.make_node("Concat", [f"z{k}"] * 2, [f"z2_{k}"], axis=1))
            nodes.append(helper.make_node("Concat", [f"z{k}"] * 4, [f"z4_{k}"], axis=1))
            nodes.append(helper.make_node("Add", [f"z2_{k}", "face_scores"], [f"cls{k}"]))
            nodes.append(helper.make_node("Add", [f"z4_{k}", "face_offsets"], [f"reg{k}"]))
        else:
            nodes.append(helper.make_node("Concat", [f"z{k}"] * 2, [f"cls{k}"], axis=1))
            nodes.append(helper.make_node("Concat", [f"z{k}"] * 4, [f"reg{k}"], axis=1))
        outputs.append(helper.make_tensor_value_info(f"cls{k}", TensorProto.FLOAT, [1, 2, None, None]))
        outputs.append(helper.make_tensor_value_info(f"reg{k}", TensorProto.FLOAT, [1, 4, None, None]))
    graph = helper.make_graph(
        nodes, "companion_face", [helper.make_tensor_value_info("face_image", TensorProto.FLOAT, [1, 3, size, size])],
        outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, str(models / "s3fdFP_720_1024.onnx"))
    (models / "s3fdFP_720_1024.json").write_text(json.dumps({"input_sizes": [[size, size]]}) + "\n")


def write_lip_sync_model(models, face):
    """A lip-sync model of the program's contract for the original size ("mels" [N,1,80,16],
    "face_image" and "mask_image" [N,3,96,96] -> "output" [N,3,96,96]) that opens her mouth as
    loud as she speaks: the face crop comes back unchanged but for a dark oval over her mouth (in
    the crop the program cuts around `face`, her face box in the video's pixels) whose depth follows the mean of the window's mel spectrogram (-4 is silence). A stand-in for
    the real model's weights, which are not shipped; made of convolutions only, so it runs where
    the real one would."""
    import numpy as np
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    side = 96
    rows, columns = np.mgrid[0:side, 0:side].astype(np.float32)
    # Her lips in the crop the program cuts around the detector's box and scales to the model's side.
    face_x, face_y, face_width, face_height = face
    crop_height = face_height + CROP_BELOW_FACE
    mouth_x, mouth_y, mouth_width, mouth_height = mouth_in_video()
    centre_x = (mouth_x + mouth_width / 2 - face_x) * side / face_width
    centre_y = (mouth_y + mouth_height / 2 - face_y) * side / crop_height
    lips_half_width = 0.95 * mouth_width / 2 * side / face_width

    def oval(half_width, half_height):
        return (((columns - centre_x) / half_width) ** 2 + ((rows - centre_y) / half_height) ** 2 <= 1)

    # The lips' oval darkens by up to 0.55, the opening inside it by up to 1 (pixels are 0..1); an
    # open mouth is taller than her closed smile.
    mouth = -(0.55 * oval(lips_half_width, 9) + 0.45 * oval(0.6 * lips_half_width, 5)).astype(np.float32)
    inits = [
        # Loudness 0..1: a window's mean mel from -2.8 (a pause between words) to -1.6 (a
        # stressed syllable of espeak-ng's voice).
        numpy_helper.from_array(np.full((1, 1, 80, 16), 1.0 / (80 * 16 * 1.2), np.float32), "mean_w"),
        numpy_helper.from_array(np.array([2.8 / 1.2], np.float32), "mean_b"),
        numpy_helper.from_array(np.repeat(mouth[None, None], 3, axis=1), "mouth_w"),
        numpy_helper.from_array(np.zeros(3, np.float32), "mouth_b"),
        # The face crop's channels through, the masked crop's dropped.
        numpy_helper.from_array(np.concatenate([np.eye(3), np.zeros((3, 3))], axis=1)
                                .astype(np.float32).reshape(3, 6, 1, 1), "copy_w"),
    ]
    nodes = [
        helper.make_node("Conv", ["mels", "mean_w", "mean_b"], ["loud_raw"], kernel_shape=[80, 16]),
        helper.make_node("Clip", ["loud_raw"], ["loud"], min=0.0, max=1.0),
        # Strided by its own size, each output pixel takes one product: unstrided, the runtime
        # would slide the whole kernel over a padded input (some 80 M products a frame).
        helper.make_node("ConvTranspose", ["loud", "mouth_w", "mouth_b"], ["shade"], kernel_shape=[side, side],
                         strides=[side, side]),
        helper.make_node("Concat", ["face_image", "mask_image"], ["both"], axis=1),
        helper.make_node("Conv", ["both", "copy_w"], ["face"], kernel_shape=[1, 1]),
        helper.make_node("Add", ["face", "shade"], ["shaded"]),
        helper.make_node("Clip", ["shaded"], ["output"], min=0.0, max=1.0),
    ]

    def tensor(name, shape):
        return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)

    graph = helper.make_graph(
        nodes, "companion_lips",
        [tensor("mels", ["N", 1, 80, 16]), tensor("face_image", ["N", 3, side, side]),
         tensor("mask_image", ["N", 3, side, side])],
        [tensor("output", ["N", 3, side, side])], inits)
    # Opset 10: OpenCV reads Clip's bounds only as attributes.
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 10)])
    model.ir_version = 6
    onnx.checker.check_model(model)
    onnx.save(model, str(models / "Wav2LipOriginal.onnx"))
    shapes = {"mels": [-1, 1, 80, 16], "face_image": [-1, 3, side, side], "mask_image": [-1, 3, side, side]}
    manifest = {"inputs": [{"name": name, "shape": shape} for name, shape in shapes.items()],
                "outputs": [{"name": "output", "shape": [-1, 3, side, side]}]}
    (models / "Wav2LipOriginal.json").write_text(json.dumps(manifest) + "\n")


def seal(plaintext, key_base64):
    """A ChaCha20-Poly1305 combined box (nonce | ciphertext | tag), as the program opens it."""
    from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
    nonce = secrets.token_bytes(12)
    box = ChaCha20Poly1305(base64.b64decode(key_base64)).encrypt(nonce, plaintext.encode("utf-8"), None)
    return base64.b64encode(nonce + box).decode("ascii")


def write_configuration(state, identity_port, port, key):
    base = f"http://127.0.0.1:{port}/"
    connection = json.dumps({"api_url": base, "api_key": "local", "api_version": "2024-06-01",
                             "deployment_name": "local-companion"})
    configuration = {
        "displayName": "Kalvo Companion (local)",
        "backendURLs": {"apiURL": base, "webApplicationURL": base},
        "pitch": {"autoupdateURL": base + "updates/feed.json"},
        "identityService": {"backendURLs": {
            "authEndpoint": f"http://127.0.0.1:{identity_port}",
            "client_id": "kalvo-companion-test",
            "redirect_uri": f"http://127.0.0.1:{identity_port}/callback",
            "scope": "openid profile email offline_access kalvo-api",
        }},
        "sealedSettings": {"key": key, "records": [
            {"key": "externalLLMConnectionInfo", "value": seal(connection, key)}]},
    }
    path = state / "local.rbappcfg"
    path.write_text(json.dumps(configuration, indent=2))
    path.chmod(0o600)
    return path


def accepted_call(entry):
    """(the caller, the callee) of a relay log entry that answers a call, or None."""
    if entry.get("event") != "recv":
        return None
    try:
        frame = json.loads(entry.get("frame", ""))
        payload = frame["payload"]
        if frame.get("type") != "exchange" or payload.get("type") != "call_response":
            return None
        answer = payload.get("call_response", payload.get("callResponse"))
        if answer["status"] != "accepted" or not isinstance(frame.get("receiver"), str):
            return None
    except (ValueError, KeyError, TypeError, AttributeError):
        return None
    return (frame["receiver"], entry.get("user"))


def pcm16(data):
    count = len(data) // 2
    return struct.unpack(f"<{count}h", data[:count * 2]) if count else ()


def rms(samples):
    return math.sqrt(sum(s * s for s in samples) / len(samples)) if samples else 0.0


class Speech:
    """espeak-ng speech as 16-bit mono PCM at 16 kHz, made once per sentence."""

    def __init__(self):
        self.cache = {}

    def pcm(self, text):
        if text not in self.cache:
            with tempfile.TemporaryDirectory() as folder:
                wav = os.path.join(folder, "speech.wav")
                raw = os.path.join(folder, "speech.raw")
                run(["espeak-ng", "-w", wav, text])
                run(["sox", wav, "-r", str(SPEECH_RATE), "-c", "1", "-b", "16", "-e", "signed-integer",
                     "-t", "raw", raw])
                self.cache[text] = pathlib.Path(raw).read_bytes()
        return self.cache[text]


class LiveCompanion:
    """One live session: "preparing", "ready" after the settings, then an answer per utterance,
    and a word of thanks for each file the user gives her. A session in which she spoke ends as a
    conversation handed to `ended`."""

    def __init__(self, ws, speech, story, ended=None):
        self.ws = ws
        self.speech = speech
        # Shared by every session of the run: whether she has written her text yet.
        self.story = story
        self.ended = ended
        self.transcripts = []
        self.answers = 0
        self.talks = 0
        self.heard = 0.0
        self.quiet = 0.0
        self.pending = set()

    async def send(self, event, data):
        if not self.ws.closed:
            await self.ws.send_str(json.dumps({"event": event, "data": data}))

    async def write_later(self, seconds):
        await asyncio.sleep(seconds)
        # Another session may have written it meanwhile; one that ended first writes nothing.
        if self.story["written"] or self.ws.closed:
            return
        self.story["written"] = True
        await self.send("function_implicitly_called", FUNCTION_CALL)

    async def run(self):
        try:
            await self.serve()
        finally:
            for task in self.pending:
                task.cancel()
            if self.talks and self.ended:
                self.ended(self.conversation())

    def conversation(self):
        """The session as the history lists it (the digital twin conversations' form): she is the
        other party, a companion without a person behind it (no user id to call or follow)."""
        first = next((t["text"] for t in self.transcripts if t["role"] == "user"), "")
        said = "answer" if self.talks == 1 else "answers"
        return {"title": f"Talk with {COMPANION['firstName']}",
                "callee": {"id": "", "firstName": COMPANION["firstName"], "lastName": COMPANION["lastName"],
                           "mentorId": COMPANION_ID},
                "transcripts": list(self.transcripts),
                "summary": f"You talked with {COMPANION['firstName']}; she gave {self.talks} {said}.",
                "shortSummary": first or f"Talk with {COMPANION['firstName']}",
                "sessionEndedAt": int(time.time())}

    def note(self, role, text):
        self.transcripts.append({"text": text, "role": role, "timeStamp": int(time.time())})

    async def serve(self):
        # Like the real service: the avatar is prepared, then ready without being asked; settings
        # (a file's summary) change what the companion knows, and she says she has the file.
        await self.send("avatar_state_changed", {"state": "preparing"})
        await asyncio.sleep(PREPARING_SECONDS)
        await self.send("avatar_state_changed", {"state": "ready"})
        log("live session: ready")
        async for message in self.ws:
            if message.type != web.WSMsgType.TEXT:
                continue
            try:
                request = json.loads(message.data)
            except ValueError:
                continue
            kind = request.get("type")
            data = request.get("data") if isinstance(request.get("data"), dict) else {}
            if kind == "set_settings":
                log("live session: settings received")
                await self.acknowledge_file(str(data.get("instructions", "")))
            elif kind == "send_message" and data.get("triggerResponse", data.get("trigger_response")):
                await self.answer(str(data.get("text", "")))
            elif kind == "send_audio":
                await self.listen(data.get("data", ""))
            elif kind == "send_function_output":
                output = str(data.get("output", ""))
                log(f"live session: function output for {data.get('call_id', '?')}: "
                    f"{output[:40]!r}{'...' if len(output) > 40 else ''}")

    async def listen(self, payload):
        """Turn-taking as a voice service does it: the user's speech starts with the first loud
        block and ends after a pause; a short noise is not speech."""
        try:
            samples = pcm16(base64.b64decode(payload, validate=True))
        except ValueError:
            return
        seconds = len(samples) / SPEECH_RATE
        user = {"type": "message", "role": "user"}
        if rms(samples) >= SPEECH_RMS:
            if self.heard == 0:
                await self.send("message_received", {"message": {**user, "action": "speech_started"}})
            self.heard += seconds
            self.quiet = 0.0
        elif self.heard > 0:
            self.quiet += seconds
            if self.quiet >= QUIET_AFTER_SPEECH_S:
                heard, self.heard, self.quiet = self.heard, 0.0, 0.0
                await self.send("message_received", {"message": {**user, "action": "speech_stopped"}})
                if heard >= MIN_SPEECH_S:
                    log(f"live session: heard {heard:.1f} s of speech")
                    await self.answer(f"(spoken for {heard:.1f} s)")

    async def answer(self, heard):
        await self.send("message_received", {"message": {
            "type": "message", "role": "user", "action": "completed", "content": heard}})
        self.note("user", heard)
        seconds = await self.speak(ANSWERS[self.answers % len(ANSWERS)])
        log(f"live session: answered ({seconds:.1f} s of speech)")
        if self.answers == 0 and not self.story["written"]:
            # She writes once, after the first answer of the run: once she has said it, so the
            # writer's window does not open over her while she speaks; she listens meanwhile.
            task = asyncio.ensure_future(self.write_later(seconds + 2))
            self.pending.add(task)
            task.add_done_callback(self.pending.discard)
        self.answers += 1

    async def acknowledge_file(self, instructions):
        """Settings that tell her of a file: she says she has it, so that the user hears that it
        arrived (and her words count as the talk going on)."""
        if not instructions.startswith(FILE_INSTRUCTIONS):
            return
        await self.speak(FILE_ACKNOWLEDGEMENT)
        log("live session: acknowledged the file")

    async def speak(self, text):
        """One talk of hers: the response, her speech in chunks, the talk's end and her transcript.
        Answers how long she spoke, in seconds."""
        self.talks += 1
        talk = f"talk-{self.talks}"
        await self.send("message_received", {"message": {"action": "created"}})
        await self.send("talk_state_changed", {"state": "preparing", "talk_id": talk})
        await self.send("talk_state_changed", {"state": "started", "talk_id": talk})
        pcm = await asyncio.get_running_loop().run_in_executor(None, self.speech.pcm, text)
        size = int(SPEECH_RATE * CHUNK_SECONDS) * 2
        for offset in range(0, len(pcm), size):
            chunk = pcm[offset:offset + size]
            await self.send("audio_received", {"data": base64.b64encode(chunk).decode("ascii")})
        await self.send("talk_state_changed", {"state": "ended", "talk_id": talk})
        await self.send("message_received", {"message": {
            "type": "message", "role": "assistant", "action": "completed", "content": text}})
        self.note("assistant", text)
        return len(pcm) / 2 / SPEECH_RATE


class BlobStore:
    """Block-blob storage as the product's storage account takes an upload: one PUT of the bytes
    with "x-ms-blob-type: BlockBlob" and a length, answered 201. What arrived is recorded by blob
    name (size and SHA-256); the bytes themselves are not kept."""

    def __init__(self):
        self.blobs = {}
        self.base = None

    def make_app(self):
        app = web.Application()
        app.router.add_put("/uploads/{blob}", self.put)
        return app

    @staticmethod
    def refuse(status, code, message):
        return web.Response(status=status, text=f"{code}: {message}", headers={"x-ms-error-code": code})

    async def put(self, request):
        name = request.match_info["blob"]
        if not backend_routes.SAFE_ID.match(name):
            return self.refuse(400, "InvalidResourceName", "The blob name is not valid.")
        if request.headers.get("x-ms-blob-type") != "BlockBlob":
            return self.refuse(400, "MissingRequiredHeader", "x-ms-blob-type must be BlockBlob.")
        length = request.content_length
        if length is None:
            return self.refuse(411, "MissingContentLengthHeader", "Content-Length is required.")
        if length > MAX_BLOB_BYTES:
            return self.refuse(413, "RequestBodyTooLarge", f"A blob holds at most {MAX_BLOB_BYTES} bytes.")
        digest = hashlib.sha256()
        size = 0
        async for chunk in request.content.iter_chunked(1 << 20):
            size += len(chunk)
            digest.update(chunk)
        if size != length:
            return self.refuse(400, "InvalidInput", f"{size} bytes came of {length}.")
        self.blobs[name] = {"size": size, "sha256": digest.hexdigest()}
        log(f"storage: blob {name} ({size} bytes)")
        return web.Response(status=201, headers={"ETag": f'"{digest.hexdigest()[:16]}"'})


def make_app(port_holder, video, speech, storage, identity_port):
    app = backend_server.make_app()
    # The first version of the build: "Check for Updates" answers "You're up to date".
    app["update_feed"].update(body=json.dumps({"version": "0.1"}).encode(), status=200)
    state = app["state"]

    # The demo's companion everywhere the program looks it up.
    def companion_record():
        record = dict(COMPANION)
        record["videoLoopUrl"] = f"http://127.0.0.1:{port_holder['port']}/videos/{COMPANION_ID}.mp4"
        record["avatar"] = {"id": "avatar-astra", "name": "Astra",
                            "voices": [{"provider": "OpenAI", "external_id": "alloy"}],
                            "videos": [{"id": "v1", "video_size": "original", "video_type": "hd",
                                        "original_video_url": record["videoLoopUrl"]}]}
        return record

    # Every signed-in login's digital twin, which the other users can call: her video and voice,
    # its owner's name.
    def twin_record(user):
        record = companion_record()
        login = user["id"]
        record.update({"mentorId": accounts_module.TWIN_PREFIX + login, "firstName": user["firstName"],
                       "lastName": user["lastName"], "jobTitle": "Signed in to this local service",
                       "headline": f"The digital twin of {login}", "userId": login, "isFeatured": False})
        record.pop("slug", None)
        return record

    accounts = accounts_module.Accounts(f"http://127.0.0.1:{identity_port}", companion_record, twin_record)
    app["accounts"] = accounts
    # After the request log, before the fixed answers: who asks decides these.
    app.middlewares.insert(1, accounts.routes())

    state.catalog_videos[f"{COMPANION_ID}.mp4"] = video.read_bytes()
    state.requests_limit = 2000

    backend = app["backend"]

    def respond(method, path, body, times=None):
        backend.overrides.setdefault((method, path), []).append(
            {"status": 200, "body": body, "times": times})

    def install_overrides():
        record = companion_record()
        state.catalog_files["mentors.json"] = json.dumps(
            {"data": {"searchMentors": {"total": 1, "collection": [record]}}}).encode()
        state.catalog_files["mentors_featured.json"] = json.dumps([record]).encode()
        respond("GET", f"/v2/mentors/{COMPANION_ID}", record)
        respond("GET", "/v2/mentors", [record])
        respond("POST", "/v2/sessions/negotiate-websocket",
                {"url": f"ws://127.0.0.1:{port_holder['port']}/live/companion"})
        state.chat_replies = [{"status": 200, "lines": [
            "data: " + json.dumps({"choices": [{"delta": {"content": CANVAS_TEXT}, "index": 0}]}),
            "data: [DONE]"]}]

    app["install_overrides"] = install_overrides
    # The talks with her, added in front as their sessions end.
    backend.conversations = []

    def conversation_ended(conversation):
        backend.conversations.insert(0, conversation)
        log(f"conversation recorded ({len(conversation['transcripts'])} transcript entries)")

    # Each user's Messages: the calls with other users that were answered, as the relay carried
    # them, and the talks with her, newest first.
    @web.middleware
    async def history(request, handler):
        if request.method != "GET" or request.path != "/v2/digital-twins/conversations":
            return await handler(request)
        user = await accounts.user(request)
        calls = answered_calls(user["id"]) if user else []
        talks = sorted(calls + backend.conversations, key=lambda talk: talk.get("sessionEndedAt", 0), reverse=True)
        try:
            index = max(0, int(request.query.get("page_index", 0)))
            size = min(100, max(1, int(request.query.get("page_size", 20))))
        except ValueError:
            return web.json_response({"success": False, "error": "Bad page"}, status=400)
        return web.json_response({"success": True, "data": talks[index * size:(index + 1) * size],
                                  "pageIndex": index, "pageSize": size, "totalCount": len(talks)})

    def answered_calls(login):
        talks = []
        for entry in relay_peer.relay.log:
            answer = accepted_call(entry)
            if answer is None or login not in answer:
                continue
            other = answer[1] if answer[0] == login else answer[0]
            person = accounts.users.get(other)
            if person is None:
                continue
            name = " ".join(part for part in (person["firstName"], person["lastName"]) if part)
            talks.append({"title": f"Call with {name}",
                          "callee": {"id": other, "firstName": person["firstName"],
                                     "lastName": person["lastName"],
                                     "mentorId": accounts_module.TWIN_PREFIX + other},
                          "transcripts": [], "summary": f"You and {name} talked on a call.",
                          "shortSummary": f"Call with {name}",
                          "sessionEndedAt": int(time.time() - (time.monotonic() - entry["time"]))})
        return talks

    app.middlewares.insert(2, history)

    # Upload slots name the blob store; GET /__uploads lists what it took.
    backend.storage_base = storage.base

    async def uploads(request):
        return web.json_response(storage.blobs)

    app.router.add_get("/__uploads", uploads)

    # Presence and call signalling: the relay's negotiation answers v2/sessions/connections with
    # the address of its socket.
    backend.connections = relay_peer.negotiate
    relay_peer.add_control_routes(app)

    # The account web application's digital twin page.
    async def twin_page(request):
        return web.Response(text=TWIN_PAGE, content_type="text/html")

    app.router.add_get("/generate-twin", twin_page)

    # The other pages of the web application the program opens.
    def web_page(title, text):
        async def serve(request):
            return web.Response(text=WEB_PAGE.format(title=title, text=text), content_type="text/html")
        return serve

    for path, (title, text) in WEB_PAGES.items():
        app.router.add_get(path, web_page(title, text))

    # The session socket: ready as soon as a signed-in client connects.
    sio = socketio.AsyncServer(async_mode="aiohttp", cors_allowed_origins=[])

    @sio.event
    async def connect(sid, environ, auth=None):
        from urllib.parse import parse_qs
        query = parse_qs(environ.get("QUERY_STRING", ""))
        if not query.get("token") or not query.get("organization_id"):
            raise socketio.exceptions.ConnectionRefusedError("unauthorized")
        await sio.emit("message", {"response_type": "socket-ready", "is_ready": True}, to=sid)

    @sio.on("*")
    async def anything(event, sid, *args):
        log(f"session socket: {event}")
        if event == "mentor.file-summarization" and args and isinstance(args[0], dict):
            await summarize(sid, args[0])

    async def summarize(sid, request):
        """A file the program uploaded is summed up (by its size: she does not read files)."""
        upload = str(request.get("id", ""))
        blob = storage.blobs.get(upload)
        if blob is None:
            log(f"session socket: no upload {upload!r} to summarize")
            return
        await sio.emit("message", {"response_type": "file-summary", "payload": {
            "file_id": upload, "summary": f"The user shared a file of {blob['size']} bytes."}}, to=sid)

    sio.attach(app, socketio_path="socket")
    story = {"written": False}

    async def live(request):
        ws = web.WebSocketResponse(max_msg_size=0)
        await ws.prepare(request)
        log("live session opened")
        try:
            await LiveCompanion(ws, speech, story, conversation_ended).run()
        finally:
            log(f"live session closed ({ws.close_code})")
        return ws

    app.router.add_get("/live/companion", live)

    # Keep the request log of a long-running service short.
    @web.middleware
    async def trim(request, handler):
        if len(state.requests) > state.requests_limit:
            del state.requests[: len(state.requests) // 2]
        return await handler(request)

    app.middlewares.append(trim)
    return app


async def start_identity(state):
    # Its start-up warnings (development keys, in-memory store) are what a local demo wants.
    with open(state / "identity.log", "wb") as errors:
        process = await asyncio.create_subprocess_exec(
            "node", str(PEERS / "identity" / "server.mjs"), "--ttl", "3600",
            stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, stderr=errors,
            env={**os.environ, "KALVO_PEER_MAX_LIFETIME": "0"})
    while True:
        line = await asyncio.wait_for(process.stdout.readline(), 60)
        if not line:
            raise RuntimeError(f"the identity provider did not start (see {state / 'identity.log'})")
        if line.startswith(b"PORT "):
            (state / "identity.pid").write_text(str(process.pid))
            return process, int(line.split()[1])


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--state", type=pathlib.Path, default=default_state_folder())
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--assets-only", action="store_true", help="make the state folder's assets, then stop")
    args = parser.parse_args()
    if args.assets_only:
        prepare_assets(args.state)
        return

    video, models, key = await asyncio.get_running_loop().run_in_executor(None, prepare_assets, args.state)
    identity, identity_port = await start_identity(args.state)
    speech = Speech()
    port_holder = {"port": 0}
    storage = BlobStore()
    storage_runner = web.AppRunner(storage.make_app(), access_log=None)
    await storage_runner.setup()
    storage_site = web.TCPSite(storage_runner, "127.0.0.1", 0)
    await storage_site.start()
    storage.base = f"http://127.0.0.1:{storage_site._server.sockets[0].getsockname()[1]}/uploads/{{blob}}"
    app = make_app(port_holder, video, speech, storage, identity_port)
    await relay_peer.listen()
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", args.port)
    await site.start()
    port_holder["port"] = site._server.sockets[0].getsockname()[1]
    app["install_overrides"]()
    configuration = write_configuration(args.state, identity_port, port_holder["port"], key)
    base = f"http://127.0.0.1:{port_holder['port']}/"
    environment = (("KALVO_CONFIG", configuration), ("KALVO_PRODUCT_API_URL", base),
                   ("KALVO_CATALOG_URL", base), ("KALVO_MODELS_DIR", models))
    for name, value in environment:
        print(f"{name}={value}", flush=True)
    # Another program joins this service through its environment (scripts/run --second-user).
    joining = args.state / "service.env"
    joining.write_text("".join(f"{name}={value}\n" for name, value in environment)
                       + f"KALVO_SERVICE_LINK=kalvo-companion://companion/add/{COMPANION_ID}\n"
                       + f"KALVO_SERVICE_PID={os.getpid()}\n")
    # The link that adds the demo companion, as the product's web page hands it to the program.
    print(f"LINK kalvo-companion://companion/add/{COMPANION_ID}", flush=True)
    print("READY", flush=True)
    log(f"Local companion service on {base} (sign in as \"{DEMO_LOGIN}\" with any password)")

    stop = asyncio.get_running_loop().create_future()
    for signum in (signal.SIGTERM, signal.SIGINT):
        asyncio.get_running_loop().add_signal_handler(signum, lambda: stop.done() or stop.set_result(None))

    def on_stdin():
        try:
            data = os.read(sys.stdin.fileno(), 4096)
        except OSError:
            data = b""
        if not data and not stop.done():
            stop.set_result(None)

    try:
        asyncio.get_running_loop().add_reader(sys.stdin.fileno(), on_stdin)
    except (ValueError, OSError):
        pass
    await stop
    joining.unlink(missing_ok=True)
    identity.stdin.close()
    try:
        await asyncio.wait_for(identity.wait(), 5)
    except asyncio.TimeoutError:
        identity.kill()
    if relay_peer.relay.socket_server is not None:
        relay_peer.relay.socket_server.close()
    await runner.cleanup()
    await storage_runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())
