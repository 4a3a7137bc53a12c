"""coturn on 127.0.0.1 for call tests: STUN and TURN on one UDP port, one long-term account.

  server.py --user rbuser --credential <secret made by the test>

Prints "PORT <n>" once the server answers; relays only between loopback addresses
(--allow-loopback-peers) and stops with the test."""
import argparse
import asyncio
import os
import pathlib
import socket
import struct
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
import peerlib  # noqa: E402


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def answers_stun(port):
    """Whether a STUN binding request on the port gets a reply."""
    request = struct.pack("!HHI12s", 0x0001, 0, 0x2112A442, os.urandom(12))
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
        client.settimeout(0.2)
        try:
            client.sendto(request, ("127.0.0.1", port))
            reply, _ = client.recvfrom(2048)
            return len(reply) >= 20
        except OSError:
            return False


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--user", required=True)
    parser.add_argument("--credential", required=True)
    args = parser.parse_args()
    port = free_udp_port()
    state = tempfile.mkdtemp(prefix="turn-")
    server = subprocess.Popen(
        ["turnserver", "-n", "--no-cli", "--no-tls", "--no-dtls", "--listening-ip=127.0.0.1",
         f"--listening-port={port}", "--relay-ip=127.0.0.1", "--allow-loopback-peers",
         "--lt-cred-mech", f"--user={args.user}:{args.credential}", "--realm=kalvo.test",
         "--min-port=49160", "--max-port=65000", f"--pidfile={state}/turn.pid",
         f"--userdb={state}/turn.db", "--log-file=stdout", "--simple-log", "--no-stdout-log"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            if server.poll() is not None:
                print("turnserver exited", file=sys.stderr)
                return
            if answers_stun(port):
                break
            await asyncio.sleep(0.1)
        peerlib.announce(port)
        await peerlib.wait_for_exit()
    finally:
        server.terminate()
        try:
            server.wait(3)
        except subprocess.TimeoutExpired:
            server.kill()


if __name__ == "__main__":
    asyncio.run(main())
