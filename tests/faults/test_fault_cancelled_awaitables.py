"""Every kind of awaitable cancelled at random moments under load: call
verbs, Call.command, ControlClient.command, describe, originate, connect and
run (of a client that is connected and of one that is still connecting),
ControlServer.bind and serve, and next_event. Each one settles (a result, a
ControlError or its cancellation), and afterwards no task, future, Call
object, thread or socket is left behind."""

import asyncio
import os
import random
import sys

import pytest

import fenwix_control
from fenwix_control import ControlError

from faults_support import (Leftovers, SimProcess, child_env, loop_name, open_descriptors, report,
                            scale)

# Both event loops: asyncio's own and uvloop's.
pytestmark = pytest.mark.uvloop_too

ROUNDS = scale(15, 300)
SETTLE = 10.0  # far beyond the reply time-out below


def native_threads():
    return len(os.listdir("/proc/self/task"))


def cancel_at_random(future, rng):
    """Cancels `future` after a random moment (often before it has started,
    sometimes just after its reply came), or leaves it be."""
    if rng.random() < 0.2:
        return future
    loop = asyncio.get_running_loop()
    if rng.random() < 0.3:
        loop.call_soon(future.cancel)
    else:
        loop.call_later(rng.uniform(0, 0.004), future.cancel)
    return future


class Outcomes:
    def __init__(self):
        self.by_kind = {}

    def add(self, kind, outcome):
        counts = self.by_kind.setdefault(kind, {"result": 0, "error": 0, "cancelled": 0})
        if isinstance(outcome, asyncio.CancelledError):
            counts["cancelled"] += 1
        elif isinstance(outcome, ControlError):
            counts["error"] += 1
        elif isinstance(outcome, BaseException):
            raise AssertionError(f"{kind} ended with {outcome!r}") from outcome
        else:
            counts["result"] += 1

    async def settle(self, started):
        """Waits for every (kind, future) in `started` to settle."""
        kinds = [kind for kind, _ in started]
        futures = [future for _, future in started]
        results = await asyncio.wait_for(asyncio.gather(*futures, return_exceptions=True), SETTLE)
        for kind, outcome in zip(kinds, results):
            self.add(kind, outcome)

    def summary(self):
        return "; ".join(f"{kind} {c['result']}/{c['error']}/{c['cancelled']}"
                         for kind, c in sorted(self.by_kind.items()))


async def test_client_awaitables_cancelled_at_random(tmp_path):
    rng = random.Random("client")
    sim = SimProcess(tmp_path, state_file=False)
    await sim.start("--calls", "1", "--first-call-after", "0.1")
    outcomes = Outcomes()

    async def one_round(client, call, n, load):
        # A client of its own that is still connecting when its awaitables
        # are cancelled (or closed).
        fresh = fenwix_control.ControlClient("fresh", "tok", url=sim.url, reply_timeout_ms=2000)
        started = [
            ("call.play", call.play(file="x")),
            ("call.get_var", call.get_var("k")),
            ("call.set_var", call.set_var("k", str(n))),
            ("call.command", call.command("get_var", {"key": "k"})),
            ("call.next_event", asyncio.ensure_future(call.next_event())),
            ("client.command", client.command("describe")),
            ("client.describe", client.describe()),
            ("client.originate", client.originate(f"o-{n}", "sip:bob@sim.fenwix", media=True)),
            ("client.connect", client.connect()),
            ("fresh.run", fresh.run()),
            ("fresh.connect", fresh.connect()),
            ("fresh.command", fresh.command("describe")),
        ]
        for _, future in started:
            cancel_at_random(future, rng)
        # A second run() waits for the first one's supervision, so it only
        # ever ends by its cancellation.
        extra_run = client.run()
        asyncio.get_running_loop().call_later(rng.uniform(0, 0.005), extra_run.cancel)
        started.append(("client.run", extra_run))
        await asyncio.sleep(rng.uniform(0, 0.003))
        fresh.close()
        await outcomes.settle(started + load)

    async def handle(call):
        if call.channel_id.startswith("o-"):
            try:
                await call.hangup()
            except ControlError:
                pass
        else:
            calls.put_nowait(call)

    calls = asyncio.Queue()
    client = fenwix_control.ControlClient("faults", "tok", url=sim.url, reply_timeout_ms=2000)
    client.on_call(handle)
    running = asyncio.ensure_future(client.run())
    try:
        call = await asyncio.wait_for(calls.get(), 20)
        await one_round(client, call, -1, [])  # warm-up: the module's threads start
        leftovers = Leftovers()
        descriptors, threads = open_descriptors(), native_threads()
        for n in range(ROUNDS):
            # Load: commands that go on around the cancelled ones.
            await one_round(client, call, n, [("load", client.command("describe")) for _ in range(20)])
        del call
    finally:
        client.close()
        await asyncio.wait_for(running, 10)
        await sim.stop()
    del client, handle, running
    before, after = await leftovers.check()
    report(f"cancelled client awaitables, {loop_name()}, {ROUNDS} rounds (result/error/cancelled): "
           f"{outcomes.summary()}; leftovers before {before} after {after}; "
           f"descriptors {descriptors} -> {open_descriptors()}; threads {threads} -> {native_threads()}")
    assert open_descriptors() <= descriptors
    assert native_threads() <= threads


async def serve_while_cancelling(server, address, calls, outcomes, rng):
    """Dials `calls` calls into the server from a simulator process, while
    serve() is stopped and started again over and over, and bind() asked for
    (and cancelled) meanwhile. Returns how often serve() ran."""
    dialer = await asyncio.create_subprocess_exec(
        sys.executable, "-m", "fenwix_sim", "dial", f"ws://{address}/", "--quiet",
        "--calls", str(calls), "--call-interval", "0.002", "--hangup-after", "0.02",
        "--timeout", "300", stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.STDOUT,
        env=child_env())
    waiting = asyncio.ensure_future(dialer.communicate())
    serving = 0
    try:
        while not waiting.done():
            serving += 1
            task = asyncio.ensure_future(server.serve())
            binding = cancel_at_random(server.bind(), rng)
            await asyncio.sleep(rng.uniform(0, 0.02))
            task.cancel()
            await outcomes.settle([("server.serve", task), ("server.bind", binding)])
        output, _ = await asyncio.wait_for(waiting, 300)
        assert dialer.returncode == 0, output.decode()[-2000:]
    finally:
        if dialer.returncode is None:
            dialer.kill()
            await dialer.wait()
    return serving


async def test_server_awaitables_cancelled_at_random():
    rng = random.Random("server")
    outcomes = Outcomes()
    verbs = []

    async def handle(call):
        # Verbs of a per-call connection, cancelled at random too.
        futures = [("call.answer", call.answer()), ("call.get_var", call.get_var("k")),
                   ("call.next_event", asyncio.ensure_future(call.next_event()))]
        for _, future in futures:
            cancel_at_random(future, rng)
        verbs.append(asyncio.ensure_future(outcomes.settle(futures)))

    server = fenwix_control.ControlServer("faults", "tok", bind="127.0.0.1:0", reply_timeout_ms=2000)
    server.on_call(handle)
    address = await server.bind()
    leftovers = Leftovers()
    descriptors, threads = open_descriptors(), native_threads()
    calls = scale(60, 1500)
    try:
        serving = await serve_while_cancelling(server, address, calls, outcomes, rng)
        await asyncio.wait_for(asyncio.gather(*verbs), SETTLE)
    finally:
        server.close()
    del server, handle, verbs
    before, after = await leftovers.check()
    report(f"cancelled server awaitables, {loop_name()}, {calls} calls, serve() restarted {serving} times "
           f"(result/error/cancelled): {outcomes.summary()}; leftovers before {before} after {after}; "
           f"descriptors {descriptors} -> {open_descriptors()}; threads {threads} -> {native_threads()}")
    assert open_descriptors() <= descriptors
    assert native_threads() <= threads
