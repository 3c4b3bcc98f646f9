"""Per-call applications behind a real load balancer, with one of them killed.

Three application processes serve calls with a ControlServer each on plain
TCP (``scale_out.py app``); HAProxy sits in front of them, terminates TLS for
the switch (a certificate the run makes for itself), passes the WebSocket
traffic through, spreads new connections over the processes that its health
checks find alive, and retries a connection that a dead process refused on
another one. The simulated switch dials ``wss://`` calls into the balancer at
a steady rate; each caller hangs up a few seconds after the answer, and each
application notes on the call (a channel variable) which process served it.

The run kills one process with SIGKILL while it holds calls, starts it again
later, and checks that:

  * calls spread over all three processes before the kill;
  * the only calls lost are calls the killed process held when it died, and
    no call fails to be placed (the balancer retries on the others);
  * calls placed while it is down go to the other two;
  * the restarted process takes calls again.

It prints one summary line: calls per process and calls lost.

    scripts/scale-out [--rate CALLS_PER_SECOND] [--phase SECONDS]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path
from typing import Any

TOKEN = "scale-out"
NAMES = ("app-1", "app-2", "app-3")
VICTIM = "app-2"
CALL_SECONDS = 3.0  # how long after the answer each caller hangs up


# ---------------------------------------------------------------------------
# One application process


async def serve_application(name: str, bind: str) -> None:
    """Answers each call, notes who served it, plays a greeting and waits for
    the caller to hang up."""
    from fenwix_control import Call, ControlError, ControlServer

    async def on_call(call: Call) -> None:
        try:
            await call.answer()
            await call.set_var("served_by", name)
            await call.play(file="welcome")
            while (event := await call.next_event()) is not None and event["kind"] != "StasisEnd":
                pass
        except ControlError:
            pass  # the caller went first

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    async with ControlServer("scale-out", TOKEN, bind=bind) as server:
        server.on_call(on_call)
        serving = server.serve()
        await server.bind()
        print("ready", flush=True)
        await stop.wait()
        serving.cancel()


# ---------------------------------------------------------------------------
# The balancer


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def make_certificate(workdir: Path) -> tuple[Path, Path]:
    """A self-signed certificate for 127.0.0.1: the PEM HAProxy serves (key
    and certificate together) and the certificate the switch trusts."""
    key, cert = workdir / "balancer.key", workdir / "balancer.crt"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    pem = workdir / "balancer.pem"
    pem.write_text(cert.read_text() + key.read_text())
    return pem, cert


HAPROXY_CONFIG = """\
global
    # Two descriptors per call (switch side, application side), within the
    # process's descriptor limit.
    maxconn 4000

defaults
    mode http
    timeout connect 1s
    timeout client 30s
    timeout server 30s
    # An upgraded WebSocket is a tunnel: it may stay quiet for as long as a call lasts.
    timeout tunnel 1h
    # A connection a dead backend refuses goes to another one.
    retries 3
    option redispatch 1
    retry-on conn-failure empty-response

frontend switch
    bind {listen} ssl crt {pem}
    default_backend applications

backend applications
    balance leastconn
    # A live application answers an upgrade without a token with 401.
    option httpchk GET /
    http-check expect status 401
    default-server check inter 300ms fall 2 rise 2
{servers}
"""


def haproxy_config(listen: str, pem: Path, backends: dict[str, str]) -> str:
    """The balancer's configuration: TLS on `listen` with the key and
    certificate in `pem`, in front of the applications at `backends` (name:
    HOST:PORT)."""
    servers = "\n".join(f"    server {name} {address}" for name, address in backends.items())
    return HAPROXY_CONFIG.format(listen=listen, pem=pem, servers=servers)


# ---------------------------------------------------------------------------
# The run


class Run:
    def __init__(self, workdir: Path, rate: float) -> None:
        self.workdir = workdir
        self.rate = rate
        self.backends = {name: free_port() for name in NAMES}
        self.apps: dict[str, asyncio.subprocess.Process] = {}
        self.calls: list[tuple[float, Any]] = []  # (when dialled, channel)
        self.failed_dials: list[str] = []

    async def start_app(self, name: str) -> None:
        process = await asyncio.create_subprocess_exec(
            sys.executable, __file__, "app", "--name", name, "--bind", f"127.0.0.1:{self.backends[name]}",
            stdout=asyncio.subprocess.PIPE)
        assert process.stdout is not None
        line = await asyncio.wait_for(process.stdout.readline(), 30)
        if line.strip() != b"ready":
            raise RuntimeError(f"{name} did not start")
        self.apps[name] = process

    async def dial_steadily(self, dialer: Any, until: float) -> None:
        from fenwix_sim import Caller

        loop = asyncio.get_running_loop()
        caller = Caller(hangup_after=CALL_SECONDS)
        pending: set[asyncio.Task[None]] = set()

        async def one(number: int) -> None:
            try:
                channel = await dialer.dial(f"call-{number}", caller=caller)
            except Exception as exc:
                self.failed_dials.append(f"call-{number}: {exc!r}")
                return
            self.calls.append((loop.time(), channel))

        number = 0
        while loop.time() < until:
            number += 1
            task = asyncio.create_task(one(number))
            pending.add(task)
            task.add_done_callback(pending.discard)
            await asyncio.sleep(1 / self.rate)
        await asyncio.gather(*pending)

    @staticmethod
    def served_by(channel: Any) -> str:
        return str(channel.vars.get("served_by", "?"))


async def run(options: argparse.Namespace) -> int:
    from fenwix_sim import Dialer

    haproxy = shutil.which("haproxy") or "/usr/sbin/haproxy"
    workdir = Path(tempfile.mkdtemp(prefix="fenwix-scale-out-"))
    pem, cert = make_certificate(workdir)
    os.environ["SSL_CERT_FILE"] = str(cert)  # the switch trusts the balancer's own certificate
    port = free_port()
    out = Run(workdir, options.rate)
    (workdir / "haproxy.cfg").write_text(haproxy_config(
        f"127.0.0.1:{port}", pem, {name: f"127.0.0.1:{p}" for name, p in out.backends.items()}))
    phase = options.phase
    balancer = None
    dialer = Dialer(f"wss://127.0.0.1:{port}/", TOKEN, app="scale-out")
    try:
        for name in NAMES:
            await out.start_app(name)
        balancer = await asyncio.create_subprocess_exec(haproxy, "-db", "-f", str(workdir / "haproxy.cfg"),
                                                        stdout=asyncio.subprocess.DEVNULL)
        await asyncio.sleep(1.0)  # the first health checks
        if balancer.returncode is not None:
            raise RuntimeError("haproxy did not start")
        loop = asyncio.get_running_loop()
        start = loop.time()
        print(f"scale-out: HAProxy on wss://127.0.0.1:{port}/ (TLS, a certificate of the run's own) in front of "
              f"{', '.join(f'{n} on :{p}' for n, p in out.backends.items())}; {options.rate:g} calls/s, each "
              f"{CALL_SECONDS:g} s long", flush=True)
        dialling = asyncio.create_task(out.dial_steadily(dialer, start + 3 * phase))

        await asyncio.sleep(phase)
        killed_at = loop.time()
        held = {c.id for _, c in out.calls if c.alive and out.served_by(c) == VICTIM}
        out.apps[VICTIM].kill()
        await out.apps[VICTIM].wait()
        print(f"  {killed_at - start:5.1f}s  {VICTIM} killed with SIGKILL, holding {len(held)} call(s)", flush=True)

        await asyncio.sleep(phase)
        restarted_at = loop.time()
        await out.start_app(VICTIM)
        print(f"  {restarted_at - start:5.1f}s  {VICTIM} started again", flush=True)

        await dialling
        await dialer.wait_until(lambda: all(not c.alive for _, c in out.calls), timeout=CALL_SECONDS + 30,
                                what="the calls to end")
    finally:
        await dialer.close()
        if balancer is not None and balancer.returncode is None:
            balancer.terminate()
            await balancer.wait()
        for process in out.apps.values():
            if process.returncode is None:
                process.terminate()
                await process.wait()
    return report(out, start, killed_at, restarted_at, held)


def report(out: Run, start: float, killed_at: float, restarted_at: float, held: set[str]) -> int:
    per_process = Counter(out.served_by(c) for _, c in out.calls)
    lost = [c for _, c in out.calls if c.end_reason == "control_lost"]
    lost_ids = {c.id for c in lost}
    before = Counter(out.served_by(c) for t, c in out.calls if t < killed_at)
    # Calls placed once the balancer has had a second to see the process gone.
    while_down = Counter(out.served_by(c) for t, c in out.calls if killed_at + 1.0 <= t < restarted_at)
    after = Counter(out.served_by(c) for t, c in out.calls if t >= restarted_at + 1.0)
    problems = []
    if any(before[name] == 0 for name in NAMES):
        problems.append(f"calls did not spread over the three processes before the kill: {dict(before)}")
    if not lost_ids <= held:
        problems.append(f"calls lost that the killed process did not hold: {sorted(lost_ids - held)}")
    if out.failed_dials:
        problems.append(f"{len(out.failed_dials)} call(s) could not be placed, first: {out.failed_dials[0]}")
    if while_down[VICTIM]:
        problems.append(f"{while_down[VICTIM]} call(s) went to {VICTIM} while it was down")
    if after[VICTIM] == 0:
        problems.append(f"{VICTIM} took no calls after its restart: {dict(after)}")
    unserved = per_process.get("?", 0) - sum(1 for c in lost if out.served_by(c) == "?")
    if unserved:
        problems.append(f"{unserved} call(s) ended without being served")
    counts = ", ".join(f"{name} {per_process[name]}" for name in NAMES)
    print(f"scale-out summary: {len(out.calls)} calls placed; per process: {counts}; calls lost: {len(lost)} "
          f"(all held by {VICTIM} when it was killed: {'yes' if lost_ids <= held else 'no'}; it held {len(held)}); "
          f"lost on the surviving processes: {sum(1 for c in lost if out.served_by(c) != VICTIM and c.id not in held)}; "
          f"failed to place: {len(out.failed_dials)}; while {VICTIM} was down: "
          f"{', '.join(f'{n} {while_down[n]}' for n in NAMES)}; after its restart: "
          f"{', '.join(f'{n} {after[n]}' for n in NAMES)}")
    for problem in problems:
        print(f"scale-out: FAIL: {problem}")
    if not problems:
        print("scale-out: passed")
    return 1 if problems else 0


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["app"]:  # one application process, started by the run
        app = argparse.ArgumentParser(prog="scale_out.py app")
        app.add_argument("--name", required=True)
        app.add_argument("--bind", required=True)
        options = app.parse_args(argv[1:])
        asyncio.run(serve_application(options.name, options.bind))
        return 0
    parser = argparse.ArgumentParser(prog="scripts/scale-out", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rate", type=float, default=20.0, help="calls placed per second (default: 20)")
    parser.add_argument("--phase", type=float, default=8.0,
                        help="seconds before the kill, between the kill and the restart, and after it (default: 8)")
    options = parser.parse_args(argv)
    return asyncio.run(run(options))


if __name__ == "__main__":
    sys.exit(main())
