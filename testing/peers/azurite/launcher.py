"""Block-blob storage for the upload tests: runs azurite-blob on a free port of 127.0.0.1 with a
temporary folder, creates the container "uploads", prints "PORT <n>" and then
"SAS <query>" (an account shared-access signature for the emulator's well-known development
account), and stops azurite when standard input closes."""
import asyncio
import base64
import hashlib
import hmac
import os
import pathlib
import shutil
import signal
import socket
import sys
import tempfile
import urllib.parse
import urllib.request

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
import peerlib  # noqa: E402

# Azurite's published development account (not a secret: every emulator uses it).
ACCOUNT = "devstoreaccount1"
ACCOUNT_KEY = "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=="


def account_sas():
    fields = {"sv": "2019-12-12", "ss": "b", "srt": "sco", "sp": "rwdlac", "se": "2099-01-01T00:00:00Z"}
    to_sign = "\n".join([ACCOUNT, fields["sp"], fields["ss"], fields["srt"], "", fields["se"], "", "",
                         fields["sv"], ""])
    signature = hmac.new(base64.b64decode(ACCOUNT_KEY), to_sign.encode("utf-8"), hashlib.sha256).digest()
    fields["sig"] = base64.b64encode(signature).decode("ascii")
    return urllib.parse.urlencode(fields)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


async def start_azurite(folder):
    """azurite-blob on a free port, its container made; None if it never came up."""
    binary = HERE / "node_modules" / ".bin" / "azurite-blob"
    sas = account_sas()
    # The port probed free can be taken by another test before azurite binds it: azurite then
    # exits, and is started again on a new port.
    for _ in range(5):
        port = free_port()
        process = await asyncio.create_subprocess_exec(
            str(binary), "--blobHost", "127.0.0.1", "--blobPort", str(port), "--location", folder,
            "--silent", "--skipApiVersionCheck", "--loose", "--disableProductStyleUrl",
            stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.DEVNULL, stderr=asyncio.subprocess.DEVNULL)
        container = f"http://127.0.0.1:{port}/{ACCOUNT}/uploads?restype=container&{sas}"
        for _ in range(300):
            if process.returncode is not None:
                break
            try:
                request = urllib.request.Request(container, method="PUT")
                await asyncio.get_running_loop().run_in_executor(None, urllib.request.urlopen, request)
                return process, port, sas
            except urllib.error.HTTPError as error:
                if error.code == 409:
                    return process, port, sas
                await asyncio.sleep(0.1)
            except OSError:
                await asyncio.sleep(0.1)
        print(f"azurite-blob did not come up on port {port}", file=sys.stderr)
        await stop(process)
    return None


async def stop(process):
    if process.returncode is None:
        process.terminate()
        try:
            await asyncio.wait_for(process.wait(), 5)
        except asyncio.TimeoutError:
            process.kill()


async def main():
    folder = tempfile.mkdtemp(prefix="kalvo-azurite-")
    started = await start_azurite(folder)
    if started is None:
        shutil.rmtree(folder, ignore_errors=True)
        return
    process, port, sas = started
    try:
        peerlib.announce(port)
        print(f"SAS {sas}", flush=True)
        # Stop on end of input, or on SIGTERM, taking azurite down too.
        terminated = asyncio.get_running_loop().create_future()
        asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, lambda: terminated.done() or terminated.set_result(None))
        await asyncio.wait([asyncio.ensure_future(peerlib.wait_for_exit()), terminated],
                           return_when=asyncio.FIRST_COMPLETED)
    finally:
        await stop(process)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    asyncio.run(main())
