"""A WebSocket test peer (python3-websockets) whose behaviour is chosen by the request.

Path and query of the handshake request:
  /reject?status=N        refuse the handshake with HTTP status N
  /stall                  accept TCP but never answer the handshake
  any other path          after opening, run the query items in order, then echo:
    binary=N              send one binary frame of N bytes (byte i is i % 256)
    text=S                send one text frame S
    headers=1             send one text frame: the request headers as a JSON object,
                          names lower-cased
    close=CODE            close with CODE (and reason=R when given) and stop
    closeempty=1          send a close frame without a status code and stop
    drop=1                drop the TCP connection without a close frame
    split=S               send text S as two fragments split inside its first multi-byte
                          UTF-8 character
    badtext=1             send a text frame that is not UTF-8
  Echo: every received message goes back as it came, text as text, binary as binary.

What happened is printed, one line each, for the test to read:
  OPEN <id> <path>          a connection opened; <id> is the query item id or "-"
  HEADER <id> <name>: <v>   one per request header, name lower-cased
  RECV <id> text <text>     a received text frame (first 200 characters)
  RECV <id> binary <n>      a received binary frame of n bytes
  CLOSE <id> <code>         the connection ended; code as received (1006 without a close frame)

--tls-dir DIR makes a test CA and a server certificate for 127.0.0.1 and localhost, writes
DIR/ca.pem (the CA certificate to trust) and serves wss. Nothing is kept after the run."""
import argparse
import asyncio
import datetime
import ipaddress
import json
import os
import pathlib
import ssl
import sys
from urllib.parse import parse_qsl, urlsplit

import websockets
from websockets.exceptions import ConnectionClosed
from websockets.frames import Close, Opcode

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
import peerlib  # noqa: E402


def log(line):
    print(line, flush=True)


def connection_id(query):
    for key, value in query:
        if key == "id":
            return value
    return "-"


async def process_request(path, request_headers):
    parts = urlsplit(path)
    query = dict(parse_qsl(parts.query))
    if parts.path == "/reject":
        status = int(query.get("status", "403"))
        return status, [("Content-Type", "text/plain")], b"refused\n"
    if parts.path == "/stall":
        await asyncio.sleep(3600)
    return None


async def handler(websocket):
    path = websocket.path
    parts = urlsplit(path)
    query = parse_qsl(parts.query, keep_blank_values=True)
    ident = connection_id(query)
    log(f"OPEN {ident} {parts.path}")
    for name, value in websocket.request_headers.raw_items():
        log(f"HEADER {ident} {name.lower()}: {value}")
    try:
        reason = dict(query).get("reason", "")
        for key, value in query:
            if key == "binary":
                await websocket.send(bytes(i % 256 for i in range(int(value))))
            elif key == "text":
                await websocket.send(value)
            elif key == "headers":
                headers = {name.lower(): value for name, value in websocket.request_headers.raw_items()}
                await websocket.send(json.dumps(headers))
            elif key == "close":
                await websocket.close(int(value), reason)
                break
            elif key == "closeempty":
                await websocket.write_close_frame(Close(1005, ""), b"")
                break
            elif key == "drop":
                websocket.transport.abort()
                break
            elif key == "badtext":
                await websocket.write_frame(True, Opcode.TEXT, b"ok \xc3\x28")
            elif key == "split":
                data = value.encode()
                cut = next(i for i, byte in enumerate(data) if byte >= 0x80) + 1
                await websocket.write_frame(False, Opcode.TEXT, data[:cut])
                await websocket.write_frame(True, Opcode.CONT, data[cut:])
        async for message in websocket:
            if isinstance(message, bytes):
                log(f"RECV {ident} binary {len(message)}")
            else:
                log(f"RECV {ident} text {message[:200]}")
            await websocket.send(message)
    except ConnectionClosed:
        pass
    await websocket.wait_closed()
    log(f"CLOSE {ident} {websocket.close_code}")


def make_tls_context(directory):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Kalvo test CA")])
    ca_cert = (
        x509.CertificateBuilder()
        .subject_name(ca_name)
        .issuer_name(ca_name)
        .public_key(ca_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=2))
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                                     data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                     crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
        .sign(ca_key, hashes.SHA256())
    )
    server_key = ec.generate_private_key(ec.SECP256R1())
    server_cert = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
        .issuer_name(ca_name)
        .public_key(server_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=2))
        .add_extension(x509.SubjectAlternativeName([
            x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
            x509.DNSName("localhost"),
        ]), critical=False)
        .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .sign(ca_key, hashes.SHA256())
    )
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    chain_path = directory / "server.pem"
    key_path = directory / "server.key"
    chain_path.write_bytes(server_cert.public_bytes(serialization.Encoding.PEM))
    key_path.write_bytes(server_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                  serialization.NoEncryption()))
    os.chmod(key_path, 0o600)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(chain_path, key_path)
    key_path.unlink()
    # The CA file appears last: once it exists the server is ready to be trusted.
    (directory / "ca.pem").write_bytes(ca_cert.public_bytes(serialization.Encoding.PEM))
    return context


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls-dir")
    args = parser.parse_args()
    context = make_tls_context(args.tls_dir) if args.tls_dir else None
    server = await websockets.serve(handler, "127.0.0.1", args.port, ssl=context, max_size=None,
                                    compression=None, process_request=process_request)
    peerlib.announce(server.sockets[0].getsockname()[1])
    await peerlib.wait_for_exit()
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
