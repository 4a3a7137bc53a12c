"""coturn on 127.0.0.1 for call tests: STUN and TURN on one UDP port, one long-term account.

  server.py --user rbuser --credential <secret made by the test>

Prints "PORT <n>" once the server answers (UDP only); relays only between loopback addresses
(--allow-loopback-peers) and stops with the test, however it is stopped: the server and its
state folder go with it."""
import argparse
import asyncio
import os
import pathlib
import shutil
import socket
import struct
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
import peerlib  # noqa: E402


def free_port():
    """A port free for UDP on loopback (coturn is started without TCP listeners)."""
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


def start_turnserver(port, state, args):
    return subprocess.Popen(
        ["turnserver", "-n", "--no-cli", "--no-tls", "--no-dtls", "--no-tcp", "--listening-ip=127.0.0.1",
         f"--listening-port={port}", "--relay-ip=127.0.0.1", "--allow-loopback-peers",
         "--lt-cred-mech", f"--user={args.user}:{args.credential}", "--realm=kalvo.test",
         "--min-port=49160", "--max-port=65000", f"--pidfile={state}/turn.pid",
         f"--userdb={state}/turn.db", f"--log-file={state}/turn.log", "--simple-log", "--no-stdout-log"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop(server):
    server.terminate()
    try:
        server.wait(3)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()


def log_tail(state):
    logs = sorted(pathlib.Path(state).glob("turn*.log"))
    text = b"".join(path.read_bytes() for path in logs)
    return text[-2000:].decode(errors="replace")


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--user", required=True)
    parser.add_argument("--credential", required=True)
    args = parser.parse_args()
    state = tempfile.mkdtemp(prefix="turn-")
    server = None
    try:
        # coturn retries a taken port for ever, and the port probed free can be taken by another
        # test before coturn binds it: a server that does not answer soon is replaced on a new port.
        for _ in range(5):
            port = free_port()
            server = start_turnserver(port, state, args)
            answered = False
            for _ in range(50):
                if server.poll() is not None:
                    break
                if answers_stun(port):
                    answered = True
                    break
                await asyncio.sleep(0.1)
            if answered:
                break
            print(f"turnserver did not answer on port {port}:\n{log_tail(state)}", file=sys.stderr)
            stop(server)
        else:
            return
        peerlib.announce(port)
        await peerlib.wait_for_exit()
    finally:
        if server is not None:
            stop(server)
        shutil.rmtree(state, ignore_errors=True)


if __name__ == "__main__":
    asyncio.run(main())
