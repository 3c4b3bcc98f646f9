"""A long soak of the module in one application process, against the simulator.

The application (this process) serves calls through both connection shapes at
once: a ControlClient connected to a simulated switch, and a ControlServer that
the same switch dials, one connection per call. The switch runs in a child
process (``soak.py switch``), so that none of its objects count here, and
offers and dials calls at a steady rate with a mix of callers: voicemail
(answer, play, DTMF, record), a transfer, the operator (dial and bridge), a
caller who hangs up during the greeting, one who presses nothing (the
application hangs up), one the application rejects, and a slow reader that
takes its events one at a time with a pause between them. Every few minutes
the switch is killed with SIGKILL and started again on the same port: calls
dialled into the server are lost with their connections, the client
reconnects and is handed the calls the switch kept, which the application
then ends.

Once a minute the switch stops placing new calls, the application waits for
its calls to end, and it prints its resident memory, open descriptors,
threads, live Python objects (those the collector tracks), the blocks the
interpreter's allocator holds (every object), pending awaitables (asyncio
tasks and futures not done) and the calls handled so far; then calls resume.
The run fails if any of the first six grows by more than 2 % from the end of the warm-up (the
first third of the run) to the last minute, if a call handler overruns its
time limit or fails unexpectedly, or if an awaitable is left pending after
everything has been closed.

    scripts/soak [MINUTES]         (default 30; see --help for the rest)
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import gc
import itertools
import math
import os
import signal
import sys
import tempfile
import time
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

TOKEN = "soak"
CLIENT_APP = "soak-client"
SERVER_APP = "soak-server"
SALES = "sip:sales@sim.fenwix"
OPERATOR = "sip:operator@sim.fenwix"
HANDLER_SECONDS = 60.0  # no call of the mix lasts anywhere near this long
QUIET_SECONDS = 30.0  # how long a sample waits for the calls in flight to end
GROWTH_ALLOWED = 0.02


# ---------------------------------------------------------------------------
# The switch: a child process placing calls until told to pause


def callers() -> dict[str, Any]:
    """The mix: one scripted caller per kind of call, named after the kind."""
    from fenwix_sim import Caller

    return {
        "voicemail": Caller(dtmf="1", dtmf_after="play"),
        "transfer": Caller(dtmf="2", dtmf_after="play"),
        "operator": Caller(dtmf="3", dtmf_after="play", hangup_after=1.5),
        "impatient": Caller(hangup_after=0.1),
        "silent": Caller(),
        "unwanted": Caller(),
        "slow-reader": Caller(dtmf="1234567890*#", dtmf_after="answer", dtmf_delay=0.05, dtmf_gap=0.02),
    }


async def run_switch(options: argparse.Namespace) -> int:
    from fenwix_sim import Dialer, Switch, Timing

    timing = Timing(play=0.2, ring=0.3, reinvite=0.01, dtmf_gap=0.05)
    switch = Switch(TOKEN, port=options.port, state_file=options.state_file, timing=timing)
    await switch.start()
    dialer = Dialer(options.server_url, TOKEN, app=SERVER_APP, timing=timing)
    placing = asyncio.Event()
    placing.set()
    mine: list[Any] = []  # channels this process placed that may still be up
    failures = Counter[str]()
    mix = itertools.cycle(callers().items())

    async def place(offer: bool) -> None:
        name, caller = next(mix)
        uri = f"sip:{name}@sim.fenwix"
        try:
            if offer:
                channel = await switch.offer_call(app=CLIENT_APP, caller=caller, from_uri=uri, timeout=30)
            else:
                channel = await dialer.dial(caller=caller, from_uri=uri)
        except Exception as exc:  # reported when paused; the application side decides
            failures[f"{'offer' if offer else 'dial'}: {type(exc).__name__}"] += 1
            return
        mine.append(channel)

    async def steady_calls() -> None:
        period = 1.0 / options.rate
        for number in itertools.count():
            await placing.wait()
            # The two shapes alternate, each at the given rate.
            asyncio.create_task(place(offer=number % 2 == 0))
            await asyncio.sleep(period / 2)

    async def commands() -> None:
        reader = asyncio.StreamReader()
        await asyncio.get_running_loop().connect_read_pipe(
            lambda: asyncio.StreamReaderProtocol(reader), sys.stdin
        )
        while line := (await reader.readline()).decode().strip():
            if line == "pause":
                placing.clear()
                with contextlib.suppress(TimeoutError):
                    await switch.wait_until(lambda: all(not c.alive for c in mine), timeout=QUIET_SECONDS,
                                            what="the calls to end")
                mine[:] = [c for c in mine if c.alive]
                print(f"paused {len(mine)} {dict(failures)!r}", flush=True)
                failures.clear()
            elif line == "resume":
                placing.set()

    (options.port_file.with_suffix(".tmp")).write_text(str(switch.port))
    os.replace(options.port_file.with_suffix(".tmp"), options.port_file)
    producer = asyncio.create_task(steady_calls())
    try:
        await commands()
    finally:
        producer.cancel()
        await dialer.close()
        await switch.close()
    return 0


class SwitchProcess:
    """The switch child: started, paused, resumed and killed from the soak."""

    def __init__(self, workdir: Path, server_url: str, rate: float) -> None:
        self.workdir = workdir
        self.server_url = server_url
        self.rate = rate
        self.port = 0
        self.process: asyncio.subprocess.Process | None = None
        self.starts = 0

    @property
    def url(self) -> str:
        return f"ws://127.0.0.1:{self.port}/control/ws"

    async def start(self) -> None:
        port_file = self.workdir / f"port-{self.starts}"
        self.starts += 1
        self.process = await asyncio.create_subprocess_exec(
            sys.executable, __file__, "switch", "--port", str(self.port), "--port-file", str(port_file),
            "--state-file", str(self.workdir / "channels.json"), "--server-url", self.server_url,
            "--rate", str(self.rate),
            stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
        deadline = time.monotonic() + 30
        while not port_file.exists():
            if self.process.returncode is not None or time.monotonic() > deadline:
                raise RuntimeError("the simulated switch did not start")
            await asyncio.sleep(0.05)
        self.port = int(port_file.read_text())

    async def tell(self, line: str) -> str | None:
        assert self.process is not None and self.process.stdin and self.process.stdout
        self.process.stdin.write(f"{line}\n".encode())
        await self.process.stdin.drain()
        if line != "pause":
            return None
        answer = await asyncio.wait_for(self.process.stdout.readline(), QUIET_SECONDS + 10)
        return answer.decode().strip()

    async def kill(self) -> None:
        if self.process is not None and self.process.returncode is None:
            self.process.kill()
            await self.process.wait()

    async def stop(self) -> None:
        if self.process is not None and self.process.returncode is None:
            assert self.process.stdin is not None
            self.process.stdin.close()
            try:
                await asyncio.wait_for(self.process.wait(), 10)
            except TimeoutError:
                await self.kill()


# ---------------------------------------------------------------------------
# The application: one handler for both shapes


class CallEnded(Exception):
    """The caller hung up, or the call's connection went away."""


class Missing(Exception):
    """An event the call should have had did not come in time."""


@dataclass
class Tally:
    handled: int = 0
    in_flight: int = 0
    outcomes: Counter[str] = field(default_factory=Counter)
    faults: list[str] = field(default_factory=list)


class Application:
    def __init__(self) -> None:
        self.tally = Tally()
        self.idle = asyncio.Event()
        self.idle.set()

    async def on_call(self, call: Any) -> None:
        from fenwix_control import ControlError

        tally = self.tally
        tally.in_flight += 1
        self.idle.clear()
        kind = "reattached" if call.is_reattached else str(call.payload.get("caller", "?"))
        try:
            async with asyncio.timeout(HANDLER_SECONDS):
                outcome = await self.serve(call, kind)
        except CallEnded as ended:
            outcome = f"ended: {ended}"
        except Missing as missing:
            outcome = f"no {missing}"
            tally.faults.append(f"{kind} call {call.channel_id}: no {missing} in time")
        except ControlError as exc:
            outcome = f"refused: {exc.code}" if exc.code else "control lost"
        except TimeoutError:
            outcome = "overran"
            tally.faults.append(f"{kind} call {call.channel_id} overran {HANDLER_SECONDS:.0f} s")
        except Exception as exc:
            outcome = f"failed: {type(exc).__name__}"
            tally.faults.append(f"{kind} call {call.channel_id}: {exc!r}")
        finally:
            tally.in_flight -= 1
            tally.handled += 1
            if tally.in_flight == 0:
                self.idle.set()
        tally.outcomes[f"{kind}: {outcome}"] += 1

    async def serve(self, call: Any, kind: str) -> str:
        if kind == "reattached":
            await call.hangup()
            return "hung up after the reconnection"
        if kind == "unwanted":
            await call.reject(603, "Decline")
            return "rejected"
        await call.ring()
        await call.answer_anchored()
        if kind == "slow-reader":
            return await self.slow_reader(call)
        await call.play(file="soak/menu")
        try:
            event = await until(call, "ChannelDtmfReceived", 1.5)
        except Missing:
            await call.hangup()
            return "no digit; hung up"
        digit = event["payload"]["digit"]
        if digit == "1":
            recording = await call.record_start(max_duration_ms=300)
            while (await until(call, "RecordingFinished", 5))["payload"].get("recording_id") != recording["recording_id"]:
                pass
            await call.hangup()
            return "voicemail recorded"
        if digit == "2":
            await call.transfer(SALES)
            await until(call, "TransferCompleted", 5)
            await until(call, "StasisEnd", 5)
            return "transferred"
        if digit == "3":
            await call.dial([{"uri": OPERATOR}], timeout=10, on_answer="bridge")
            await until(call, "ChannelBridged", 5)
            await until(call, "StasisEnd", 10)  # the caller hangs up while talking
            return "talked to the operator"
        await call.hangup()
        return f"unexpected digit {digit}"

    async def slow_reader(self, call: Any) -> str:
        """Reads the caller's twelve digits one event at a time, pausing between them."""
        digits = ""
        while len(digits) < 12:
            await asyncio.sleep(0.1)
            event = await until(call, "ChannelDtmfReceived", 5)
            digits += event["payload"]["digit"]
        await call.hangup()
        return "read slowly"


async def until(call: Any, kind: str, seconds: float) -> Any:
    """The call's next event of ``kind``; CallEnded if the call ends first,
    Missing if ``seconds`` pass."""
    try:
        async with asyncio.timeout(seconds):
            while True:
                event = await call.next_event()
                if event is None:
                    raise CallEnded("connection lost")
                if event["kind"] == kind:
                    return event
                if event["kind"] == "StasisEnd":
                    raise CallEnded(event["payload"].get("reason", "StasisEnd"))
    except TimeoutError:
        raise Missing(kind) from None


# ---------------------------------------------------------------------------
# Measuring


FIGURES = ("rss_kib", "fds", "threads", "objects", "blocks", "awaitables")


def pending_awaitables() -> int:
    return sum(1 for o in gc.get_objects() if isinstance(o, asyncio.Future) and not o.done())


def sample(tally: Tally) -> dict[str, int]:
    gc.collect()
    with open("/proc/self/statm") as f:
        rss = int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    return {
        "rss_kib": rss // 1024,
        "fds": len(os.listdir("/proc/self/fd")),
        "threads": len(os.listdir("/proc/self/task")),
        "objects": len(gc.get_objects()),
        # Every block the interpreter's allocator holds: strings and numbers
        # too, which the collector does not track.
        "blocks": sys.getallocatedblocks(),
        "awaitables": pending_awaitables(),
        "calls": tally.handled,
    }


def verdict(samples: list[dict[str, int]]) -> list[str]:
    """What grew by more than the allowance from the end of the warm-up to the end."""
    start = samples[math.ceil(len(samples) / 3) - 1] if len(samples) >= 3 else samples[0]
    end = samples[-1]
    grew = []
    for name in FIGURES:
        if end[name] > start[name] * (1 + GROWTH_ALLOWED):
            grew.append(f"{name} grew from {start[name]} to {end[name]} after the warm-up")
    return grew


# ---------------------------------------------------------------------------
# The run


async def soak(options: argparse.Namespace) -> int:
    import fenwix_control

    application = Application()
    workdir = Path(tempfile.mkdtemp(prefix="fenwix-soak-"))
    server = fenwix_control.ControlServer(SERVER_APP, TOKEN, bind="127.0.0.1:0")
    server.on_call(application.on_call)
    serving = server.serve()
    address = await server.bind()
    switch = SwitchProcess(workdir, f"ws://{address}/", options.rate)
    await switch.start()
    client = fenwix_control.ControlClient(CLIENT_APP, TOKEN, url=switch.url, reply_timeout_ms=5000,
                                          reconnect_backoff_ms=100)
    client.on_call(application.on_call)
    running = client.run()
    samples: list[dict[str, int]] = []
    started = time.monotonic()
    restarts = 0
    print(f"soak: {options.minutes} minute(s), {options.rate:g} calls/s per shape, the switch restarted "
          f"every {options.restart_minutes} minute(s); one line a minute, taken with no call in flight",
          flush=True)
    print(f"{'min':>4} {'RSS KiB':>9} {'fds':>5} {'threads':>7} {'objects':>8} {'blocks':>8} {'pending':>7} "
          f"{'calls':>7}  switch side", flush=True)
    try:
        for minute in range(1, options.minutes + 1):
            if minute > 1 and (minute - 1) % options.restart_minutes == 0:
                # Half-way through a minute, so that calls of every kind are up.
                await asyncio.sleep(30 * options.minute_seconds / 60)
                await switch.kill()
                await switch.start()
                restarts += 1
            await asyncio.sleep(max(0.0, started + minute * options.minute_seconds - time.monotonic()))
            switch_side = await switch.tell("pause")
            with contextlib.suppress(TimeoutError):
                await asyncio.wait_for(application.idle.wait(), QUIET_SECONDS)
            now = sample(application.tally)
            samples.append(now)
            print(f"{minute:>4} {now['rss_kib']:>9} {now['fds']:>5} {now['threads']:>7} {now['objects']:>8} "
                  f"{now['blocks']:>8} {now['awaitables']:>7} {now['calls']:>7}  {switch_side}", flush=True)
            if application.tally.in_flight:
                application.tally.faults.append(
                    f"minute {minute}: {application.tally.in_flight} call(s) still in flight after "
                    f"{QUIET_SECONDS:.0f} s without new calls")
            await switch.tell("resume")
    finally:
        await switch.stop()
        client.close()  # run() resolves
        serving.cancel()  # stops accepting; close() stops dispatching
        server.close()
        await asyncio.gather(running, serving, return_exceptions=True)
    # Everything is closed: nothing the module made may still be pending.
    await asyncio.sleep(0.5)
    gc.collect()
    left = [o for o in gc.get_objects() if isinstance(o, asyncio.Future) and not o.done()
            and o is not asyncio.current_task()]
    return report(samples, application.tally, restarts, left)


def report(samples: list[dict[str, int]], tally: Tally, restarts: int, left: list[Any]) -> int:
    print(f"\ncalls handled: {tally.handled}, switch restarts: {restarts}")
    for outcome, count in sorted(tally.outcomes.items()):
        print(f"  {count:>7}  {outcome}")
    print(f"{'':>12} {'first':>9} {'last':>9} {'max':>9}")
    for name in (*FIGURES, "calls"):
        values = [s[name] for s in samples]
        print(f"{name:>12} {values[0]:>9} {values[-1]:>9} {max(values):>9}")
    problems = verdict(samples) + tally.faults
    problems += [f"left pending after close: {o!r}" for o in left]
    for problem in problems:
        print(f"soak: FAIL: {problem}")
    if not problems:
        print("soak: passed")
    return 1 if problems else 0


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["switch"]:  # the child this script starts for the switch
        child = argparse.ArgumentParser(prog="soak.py switch")
        child.add_argument("--port", type=int, required=True)
        child.add_argument("--port-file", type=Path, required=True)
        child.add_argument("--state-file", type=Path, required=True)
        child.add_argument("--server-url", required=True)
        child.add_argument("--rate", type=float, required=True)
        return asyncio.run(run_switch(child.parse_args(argv[1:])))
    parser = argparse.ArgumentParser(prog="scripts/soak", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("minutes", type=int, nargs="?", default=30, help="length of the run (default: 30)")
    parser.add_argument("--rate", type=float, default=4.0, help="new calls per second per shape (default: 4)")
    parser.add_argument("--restart-minutes", type=int, default=3,
                        help="kill and restart the switch every this many minutes (default: 3)")
    parser.add_argument("--minute-seconds", type=float, default=60.0,
                        help="length of a 'minute' between two samples, for trying the script (default: 60)")
    options = parser.parse_args(argv)
    if options.minutes < 1 or options.rate <= 0 or options.restart_minutes < 1:
        parser.error("MINUTES, --rate and --restart-minutes must be positive")
    return asyncio.run(soak(options))


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.exit(main())
