#!/usr/bin/python3
"""Writes sealed_fixtures.json: ChaCha20-Poly1305 boxes made with python3-cryptography, an
implementation independent of ours, under a throw-away test key (not a secret)."""
import base64
import json
import os
import pathlib

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

key = bytes(range(32))
cipher = ChaCha20Poly1305(key)


def seal(plaintext):
    nonce = os.urandom(12)
    return base64.b64encode(nonce + cipher.encrypt(nonce, plaintext, None)).decode()


url = "https://example-llm.openai.azure.com/"
good = seal(json.dumps({"api_url": url, "api_key": "test-key-not-secret", "api_version": "2024-06-01",
                        "deployment_name": "gpt-4o"}).encode())
flipped = bytearray(base64.b64decode(good))
flipped[-1] ^= 1
fixtures = {
    "key": base64.b64encode(key).decode(),
    "full": good,
    "withoutVersion": seal(json.dumps({"api_url": url, "api_key": "k", "deployment_name": "d"}).encode()),
    "withoutDeployment": seal(json.dumps({"api_url": url, "api_key": "k"}).encode()),
    "emptyPlaintext": seal(b""),
    "flippedTag": base64.b64encode(bytes(flipped)).decode(),
    "short27": base64.b64encode(os.urandom(27)).decode(),
    "notUtf8": seal(b"\xff\xfe{"),
}
out = pathlib.Path(__file__).with_name("sealed_fixtures.json")
out.write_text(json.dumps(fixtures, indent=2) + "\n")
