"""Benchmark driver: fenwix_control against a plain-Python baseline and the C++ limit.

Run from the repository root with the project's interpreter (`make bench`
builds everything in build-bench/ and runs this):

    .venv/bin/python bench/run.py [--quick] [--build-dir DIR] [--only commands,events,memory]

It needs `fenwix_bench_peer` and `fenwix_bench_cpp` from a CMake build with
FENWIX_BUILD_BENCH=ON (see --build-dir); the module is imported from that
build's python/ directory when it is there. Every measurement runs in a fresh
interpreter of its own (this file with --worker), which starts its own peer,
so no workload inherits another's memory, tasks or loop. Results go to
bench/results/ as JSON and as the printed table.

Implementations compared:
  module    fenwix_control (skipped, shown as "n/a", when it cannot be imported)
  baseline  bench/baseline.py on the websockets library
  limit     bench/cpp_client_bench.cpp on the C++ client library (commands, and
            events on one call)
  floor     the events workload with no network at all: the peer's texts read
            with json.loads and handed over through one asyncio.Queue per call
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import json
import os
import resource
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from datetime import datetime, timezone
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parent.parent
RESULTS = ROOT / "bench" / "results"
TOKEN = "bench-token"
APP = "bench"


# ---------------------------------------------------------------------------
# The peer process.


class Peer:
    """A running fenwix_bench_peer, steered through its stdin and stdout."""

    def __init__(self, exe: Path) -> None:
        self.exe = exe
        self.messages: list[dict[str, Any]] = []
        self._arrived = asyncio.Event()
        self._proc: asyncio.subprocess.Process | None = None
        self._reader: asyncio.Task[None] | None = None

    async def start(self, *args: str) -> None:
        self._proc = await asyncio.create_subprocess_exec(
            str(self.exe), "--token", TOKEN, "--app", APP, *args,
            stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
        )
        self._reader = asyncio.create_task(self._read())

    async def listen(self) -> str:
        await self.start("--listen", "127.0.0.1:0")
        return (await self.wait_for("listening"))["url"]

    async def _read(self) -> None:
        assert self._proc and self._proc.stdout
        async for line in self._proc.stdout:
            try:
                self.messages.append(json.loads(line))
            except ValueError:
                continue
            self._arrived.set()

    async def wait_for(self, event: str, timeout: float = 60.0, since: int = 0, **match: Any) -> dict[str, Any]:
        """The first message `event` (with the given members) from index `since` on."""
        async with asyncio.timeout(timeout):
            seen = since
            while True:
                for message in self.messages[seen:]:
                    if message.get("event") == event and all(message.get(k) == v for k, v in match.items()):
                        return message
                seen = len(self.messages)
                self._arrived.clear()
                await self._arrived.wait()

    def send(self, line: str) -> int:
        """Sends one control line; returns the index to wait from for its answer."""
        assert self._proc and self._proc.stdin
        mark = len(self.messages)
        self._proc.stdin.write(line.encode() + b"\n")
        return mark

    async def stats(self) -> dict[str, Any]:
        return await self.wait_for("stats", since=self.send("stats"))

    async def stop(self) -> None:
        if self._proc is None:
            return
        try:
            self.send("quit")
            await asyncio.wait_for(self._proc.wait(), 5)
        except (TimeoutError, ConnectionError):
            self._proc.kill()
            await self._proc.wait()
        if self._reader:
            self._reader.cancel()


# ---------------------------------------------------------------------------
# The implementations under test. Each gives the workloads the same four
# operations: dial the switch, listen for per-call connections, and read an
# event's payload; calls offer `command(verb, args)`, `play(**args)` and
# `next_event()`.


class BaselineImpl:
    name = "baseline"

    async def connect(self, url: str, on_call: Any) -> Any:
        import baseline

        return await baseline.connect_client(url, APP, TOKEN, on_call=on_call)

    async def close(self, handle: Any) -> None:
        await handle.close()

    async def serve(self, on_call: Any) -> tuple[Any, str]:
        import baseline

        server = await baseline.serve_calls("127.0.0.1", 0, TOKEN, on_call)
        port = next(iter(server.sockets)).getsockname()[1]
        return server, f"ws://127.0.0.1:{port}/"

    async def stop_serving(self, server: Any) -> None:
        server.close()
        await server.wait_closed()

    @staticmethod
    def payload(event: Any) -> Any:
        return event.get("payload")


class ModuleImpl:
    """fenwix_control: `run()` and `serve()` return futures (not coroutines);
    `next_event()` resolves to a dict `{"kind", "payload"}`; `bind()` to
    "host:port"."""

    name = "module"

    async def connect(self, url: str, on_call: Any) -> Any:
        import fenwix_control

        client = fenwix_control.ControlClient(APP, TOKEN, url=url)
        client.on_call(on_call)
        return client, asyncio.ensure_future(client.run())

    async def close(self, handle: Any) -> None:
        client, running = handle
        client.close()
        await asyncio.wait_for(running, 10)

    async def serve(self, on_call: Any) -> tuple[Any, str]:
        import fenwix_control

        server = fenwix_control.ControlServer(APP, TOKEN, bind="127.0.0.1:0")
        server.on_call(on_call)
        address = await server.bind()
        serving = asyncio.ensure_future(server.serve())
        return (server, serving), f"ws://{address}/"

    async def stop_serving(self, handle: Any) -> None:
        server, serving = handle
        server.close()
        serving.cancel()

    @staticmethod
    def payload(event: Any) -> Any:
        return event["payload"]


IMPLS = {"baseline": BaselineImpl, "module": ModuleImpl}


def module_available() -> bool:
    try:
        import fenwix_control  # noqa: F401
    except ImportError:
        return False
    return True


def uvloop_available() -> bool:
    try:
        import uvloop  # noqa: F401
    except ImportError:
        return False
    return True


# ---------------------------------------------------------------------------
# Measuring.


def percentiles_us(samples_ns: list[int]) -> dict[str, float]:
    if not samples_ns:
        return {"p50_us": 0.0, "p99_us": 0.0, "p999_us": 0.0}
    ordered = sorted(samples_ns)

    def at(q: float) -> float:
        return ordered[min(len(ordered) - 1, int(q * len(ordered)))] / 1000.0

    return {"p50_us": at(0.50), "p90_us": at(0.90), "p99_us": at(0.99), "p999_us": at(0.999),
            "max_us": ordered[-1] / 1000.0}


def rss_kib() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


async def first_call(calls: asyncio.Queue[Any], peer: Peer, count: int = 1) -> list[Any]:
    """Announces `count` calls once the application has said hello; returns them."""
    await peer.wait_for("hello")
    # A client that has just said hello may not have installed its call
    # handler yet; a call announced before that would be lost.
    await asyncio.sleep(0.2)
    peer.send(f"announce {count}")
    async with asyncio.timeout(60):
        return [await calls.get() for _ in range(count)]


# How a workload sends its command: through the generic `Call.command` (verb
# and args passed as they are), or through a typical verb method (`play`),
# which binds and checks its arguments and builds the args itself. Both put
# the same frame on the wire.
VERBS = ("command", "play")


def issuer(call: Any, verb: str) -> Any:
    if verb == "command":
        args = {"file": "welcome"}
        return lambda: call.command("play", args)
    if verb == "play":
        return lambda: call.play(file="welcome")
    raise ValueError(f"unknown verb {verb!r}")


async def closed_loop(issue: Any, inflight: int, warmup: float, duration: float) -> dict[str, Any]:
    """`inflight` tasks, each issuing the next command when its last one is answered."""
    state = {"stop": False, "measuring": False, "count": 0}
    latencies: list[int] = []

    async def chain() -> None:
        while not state["stop"]:
            started = time.perf_counter_ns()
            await issue()
            if state["measuring"]:
                latencies.append(time.perf_counter_ns() - started)
                state["count"] += 1

    tasks = [asyncio.create_task(chain()) for _ in range(inflight)]
    await asyncio.sleep(warmup)
    state["measuring"] = True
    cpu0, t0 = time.process_time(), time.perf_counter()
    await asyncio.sleep(duration)
    state["measuring"] = False
    cpu1, t1 = time.process_time(), time.perf_counter()
    count = state["count"]
    state["stop"] = True
    await asyncio.gather(*tasks)
    return {
        "inflight": inflight,
        "per_second": count / (t1 - t0),
        "completed": count,
        "cpu_us_per_command": (cpu1 - cpu0) * 1e6 / count if count else 0.0,
        **percentiles_us(latencies),
    }


async def open_loop(issue: Any, rate: float, duration: float) -> dict[str, Any]:
    """Commands issued on a fixed schedule from one task, whatever the replies do.

    The loop's timers fire with about a millisecond's granularity, so at high
    rates the commands that fell due leave together, as they would from an
    application woken by its own timers.
    """
    loop = asyncio.get_running_loop()
    total = max(1, int(rate * duration))
    latencies: list[int] = []
    pending: set[asyncio.Task[None]] = set()

    async def one() -> None:
        started = time.perf_counter_ns()
        await issue()
        latencies.append(time.perf_counter_ns() - started)

    start = loop.time()
    for i in range(total):
        delay = start + i / rate - loop.time()
        if delay > 0:
            await asyncio.sleep(delay)
        task = asyncio.create_task(one())
        pending.add(task)
        task.add_done_callback(pending.discard)
    issued = loop.time() - start
    await asyncio.gather(*list(pending))
    return {"target_per_second": rate, "achieved_per_second": total / issued if issued else 0.0,
            "commands": total, **percentiles_us(latencies)}


# ---------------------------------------------------------------------------
# Workloads. Each runs inside a worker process and returns one JSON object.


async def workload_commands(impl: Any, peer_exe: Path, verb: str, inflight: list[int], warmup: float,
                            duration: float, latency_duration: float, rates: list[float]) -> dict[str, Any]:
    """Round trips of a command (`Call.command` or `play`, see `issuer`) with
    1/16/256 in flight from one loop, then latency at half the best rate and
    at each of `rates`, the same offered load for every implementation."""
    peer = Peer(peer_exe)
    url = await peer.listen()
    calls: asyncio.Queue[Any] = asyncio.Queue()

    async def on_call(call: Any) -> None:
        calls.put_nowait(call)

    handle = await impl.connect(url, on_call)
    try:
        (call,) = await first_call(calls, peer)
        issue = issuer(call, verb)
        runs = []
        for n in inflight:
            before = await peer.stats()
            run = await closed_loop(issue, n, warmup, duration)
            after = await peer.stats()
            commands = after["commands"] - before["commands"]
            run["peer_cpu_us_per_command"] = (after["cpu_s"] - before["cpu_s"]) * 1e6 / commands if commands else 0.0
            runs.append(run)
        best = max(r["per_second"] for r in runs)
        latency = await open_loop(issue, best / 2, latency_duration) if latency_duration > 0 else None
        at_rates = {f"{rate:g}": await open_loop(issue, rate, latency_duration)
                    for rate in rates} if latency_duration > 0 else {}
        return {"verb": verb, "runs": runs, "latency": latency, "latency_at": at_rates}
    finally:
        await impl.close(handle)
        await peer.stop()


async def workload_events(impl: Any, peer_exe: Path, calls_count: int, events_total: int,
                          latency_duration: float, rates: list[float]) -> dict[str, Any]:
    """Events pushed to `next_event()` consumers, one per call: a burst as fast as
    the application takes them, then latency at half that rate and at each of
    `rates`."""
    peer = Peer(peer_exe)
    url = await peer.listen()
    per_call = max(1, events_total // calls_count)
    target = per_call * calls_count
    state = {"received": 0, "target": target, "recording": False}
    done = asyncio.Event()
    latencies: list[int] = []
    calls: asyncio.Queue[Any] = asyncio.Queue()

    async def on_call(call: Any) -> None:
        calls.put_nowait(call)
        while (event := await call.next_event()) is not None:
            if state["recording"]:
                payload = impl.payload(event)
                latencies.append(time.monotonic_ns() - payload["sent_ns"])
            state["received"] += 1
            if state["received"] == state["target"]:
                done.set()

    handle = await impl.connect(url, on_call)
    try:
        await first_call(calls, peer, calls_count)
        t0 = time.perf_counter()
        peer.send(f"burst {per_call}")
        await asyncio.wait_for(done.wait(), 300)
        elapsed = time.perf_counter() - t0
        rate = target / elapsed
        result: dict[str, Any] = {"calls": calls_count, "events": target, "seconds": elapsed, "per_second": rate}
        async def latency_at(offered: float) -> dict[str, Any]:
            latencies.clear()
            state["received"] = 0
            state["target"] = -1
            state["recording"] = True
            peer.send(f"rate {offered:.0f}")
            await asyncio.sleep(latency_duration)
            peer.send("stop")
            state["recording"] = False
            measured = {"target_per_second": offered, "events": len(latencies), **percentiles_us(latencies)}
            # Let what was already sent arrive before the next measurement starts.
            await asyncio.sleep(0.3)
            return measured

        if latency_duration > 0:
            result["latency"] = await latency_at(rate / 2)
            result["latency_at"] = {f"{r:g}": await latency_at(r) for r in rates}
        return result
    finally:
        await impl.close(handle)
        await peer.stop()


async def workload_idle_memory(impl: Any, peer_exe: Path, connections: int) -> dict[str, Any]:
    """Resident memory per idle per-call connection: the peer dials `connections`
    calls into the application's per-call server and leaves them idle."""
    calls: list[Any] = []
    arrived = asyncio.Event()
    want = [1]

    async def on_call(call: Any) -> None:
        calls.append(call)
        if len(calls) == want[0]:
            arrived.set()

    server, url = await impl.serve(on_call)
    peer = Peer(peer_exe)
    await peer.start("--dial", url, "--calls", "0")
    try:
        # One call first, so that everything a first connection loads or
        # allocates once is in the starting figure.
        await peer.wait_for("dialled", since=peer.send("dial 1"), connections=1)
        await asyncio.wait_for(arrived.wait(), 30)
        await asyncio.sleep(0.5)
        gc.collect()
        before = rss_kib()
        want[0] = 1 + connections
        arrived.clear()
        dialled = await peer.wait_for("dialled", since=peer.send(f"dial {connections}"), timeout=300)
        await asyncio.wait_for(arrived.wait(), 120)
        await asyncio.sleep(1.0)
        gc.collect()
        after = rss_kib()
        return {"connections": connections, "dialled": dialled["connections"] - 1, "failed": dialled["failed"],
                "rss_before_kib": before, "rss_after_kib": after,
                "kib_per_connection": (after - before) / connections}
    finally:
        peer.send("close")
        await asyncio.sleep(0.2)
        await peer.stop()
        await impl.stop_serving(server)


def raise_descriptor_limit() -> None:
    """Ten thousand per-call connections need more than the usual 1024
    descriptors; the hard limit is the ceiling."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


async def workload_scale(impl: Any, peer_exe: Path, shape: str, calls_count: int, warmup: float,
                         duration: float) -> dict[str, Any]:
    """`calls_count` calls up at once, each working as a call does: a verb every
    second (`play`, from a task of its own, at its own phase) and five events a
    second read by its own `next_event()` consumer. Either one per-call
    connection each (`shape` "server": the peer dials the application's
    ControlServer) or all on one ControlClient connection ("client"). Measured
    after a warm-up: the application's CPU (a share of one core), resident
    memory per call, and verb and event latency."""
    raise_descriptor_limit()
    calls: list[Any] = []
    arrived = asyncio.Event()
    measuring = False
    verb_ns: list[int] = []
    event_ns: list[int] = []
    verb_failures = 0

    async def on_call(call: Any) -> None:
        calls.append(call)
        if len(calls) == calls_count:
            arrived.set()

    async def verbs(call: Any, phase: float) -> None:
        nonlocal verb_failures
        loop = asyncio.get_running_loop()
        due = loop.time() + phase
        while True:
            await asyncio.sleep(max(0.0, due - loop.time()))
            started = time.perf_counter_ns()
            try:
                await call.play(file="welcome")
            except Exception:
                verb_failures += 1
                continue
            finally:
                due += 1.0
            if measuring:
                verb_ns.append(time.perf_counter_ns() - started)

    async def events(call: Any) -> None:
        while (event := await call.next_event()) is not None:
            if measuring:
                event_ns.append(time.monotonic_ns() - impl.payload(event)["sent_ns"])

    gc.collect()
    rss_before = rss_kib()
    peer = Peer(peer_exe)
    handle = None
    workers: list[asyncio.Task[None]] = []
    try:
        if shape == "server":
            handle, url = await impl.serve(on_call)
            await peer.start("--dial", url, "--calls", "0")
            await peer.wait_for("dialled", since=peer.send(f"dial {calls_count}"), timeout=300)
        else:
            url = await peer.listen()
            handle = await impl.connect(url, on_call)
            await peer.wait_for("hello")
            await asyncio.sleep(0.2)  # the call handler is installed once hello is out
            peer.send(f"announce {calls_count}")
        await asyncio.wait_for(arrived.wait(), 300)
        workers = [asyncio.create_task(verbs(call, i / calls_count)) for i, call in enumerate(calls)]
        workers += [asyncio.create_task(events(call)) for call in calls]
        peer.send(f"rate {5 * calls_count}")
        await asyncio.sleep(warmup)
        gc.collect()
        rss_working = rss_kib()
        measuring = True
        cpu_before, wall_before = cpu_seconds(), time.perf_counter()
        before = await peer.stats()
        await asyncio.sleep(duration)
        after = await peer.stats()
        cpu = (cpu_seconds() - cpu_before) / (time.perf_counter() - wall_before)
        measuring = False
        verb_p = percentiles_us(verb_ns)
        event_p = percentiles_us(event_ns)
        return {
            "shape": shape, "calls": len(calls), "seconds": duration, "cpu_share": cpu,
            "kib_per_call": (rss_working - rss_before) / calls_count, "rss_kib": rss_working,
            "verbs_per_second": len(verb_ns) / duration, "events_per_second": len(event_ns) / duration,
            "peer_events_per_second": (after["events"] - before["events"]) / duration,
            "verb_failures": verb_failures,
            "verb_p50_us": verb_p["p50_us"], "verb_p99_us": verb_p["p99_us"],
            "event_p50_us": event_p["p50_us"], "event_p99_us": event_p["p99_us"],
        }
    finally:
        peer.send("stop")
        for task in workers:
            task.cancel()
        await asyncio.gather(*workers, return_exceptions=True)
        if handle is not None:
            await (impl.stop_serving(handle) if shape == "server" else impl.close(handle))
        await peer.stop()


async def workload_floor(calls_count: int, events_total: int) -> dict[str, Any]:
    """What asyncio alone costs for the events workload, with no network: the
    peer's event texts (made up front) are read with json.loads and routed by
    channel into one asyncio.Queue per call, 64 per loop turn as if read from a
    socket, and each call's consumer takes its own; the same dict of kind and
    payload the module hands out."""
    per_call = max(1, events_total // calls_count)
    target = per_call * calls_count
    channels = [f"b-{i}" for i in range(calls_count)]
    texts = [json.dumps({"type": "event", "event": "ChannelDtmfReceived", "channel": channels[i % calls_count],
                         "payload": {"digit": str(i % 10), "duration_ms": 100, "sent_ns": time.monotonic_ns(),
                                     "seq": i + 1}}, separators=(",", ":"))
             for i in range(target)]
    queues: dict[str, asyncio.Queue[Any]] = {channel: asyncio.Queue() for channel in channels}

    async def consumer(queue: asyncio.Queue[Any]) -> None:
        for _ in range(per_call):
            await queue.get()

    async def producer() -> None:
        for start in range(0, target, 64):
            for text in texts[start:start + 64]:
                message = json.loads(text)
                queues[message["channel"]].put_nowait({"kind": message["event"], "payload": message["payload"]})
            await asyncio.sleep(0)

    t0 = time.perf_counter()
    await asyncio.gather(producer(), *(consumer(queue) for queue in queues.values()))
    elapsed = time.perf_counter() - t0
    return {"calls": calls_count, "events": target, "seconds": elapsed, "per_second": target / elapsed}


WORKLOADS = {"commands": workload_commands, "events": workload_events, "idle_memory": workload_idle_memory,
             "scale": workload_scale}


def run_worker(job: dict[str, Any]) -> None:
    """Entry point of a worker process: one workload, one JSON line out."""
    sys.path.insert(0, str(ROOT / "bench"))
    if job["impl"] == "floor":
        coroutine = workload_floor(**job["args"])
    else:
        impl = IMPLS[job["impl"]]()
        workload = WORKLOADS[job["workload"]]
        coroutine = workload(impl, Path(job["peer"]), **job["args"])
    if job.get("loop") == "uvloop":
        import uvloop

        result = asyncio.run(coroutine, loop_factory=uvloop.new_event_loop)
    else:
        result = asyncio.run(coroutine)
    print("RESULT " + json.dumps(result), flush=True)


# ---------------------------------------------------------------------------
# The driver.


@dataclass
class Settings:
    verbs: list[str]
    inflight: list[int]
    calls: list[int]
    duration: float
    warmup: float
    latency_duration: float
    rates: list[float]
    events_total: int
    idle_connections: int
    repeat: int
    scale_calls: list[int]
    scale_duration: float


def worker(job: dict[str, Any], timeout: float = 900) -> dict[str, Any] | None:
    label = f"{job['impl']}{'+uvloop' if job.get('loop') == 'uvloop' else ''} {job['workload']} {job['args']}"
    print(f"  running {label}", file=sys.stderr, flush=True)
    proc = subprocess.run([sys.executable, __file__, "--worker", json.dumps(job)],
                          capture_output=True, text=True, timeout=timeout)
    for line in proc.stdout.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[len("RESULT "):])
    print(f"  {label} failed (exit {proc.returncode}):\n{proc.stderr[-2000:]}", file=sys.stderr)
    return None


class LimitPeer:
    """A peer for the C++ client library's runs, driven over its stdin."""

    def __init__(self, build: Path) -> None:
        self.proc = subprocess.Popen([str(build / "bench" / "fenwix_bench_peer"), "--listen", "127.0.0.1:0",
                                      "--token", TOKEN], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout
        self.url = json.loads(self.proc.stdout.readline())["url"]

    def send(self, line: str) -> None:
        assert self.proc.stdin
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def stats(self) -> dict[str, Any]:
        self.send("stats")
        assert self.proc.stdout
        return next(m for m in map(json.loads, self.proc.stdout) if m.get("event") == "stats")

    def __enter__(self) -> LimitPeer:
        return self

    def __exit__(self, *exc: object) -> None:
        if self.proc.stdin:
            self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def run_cpp(build: Path, url: str, *args: str) -> list[dict[str, Any]] | None:
    """fenwix_bench_cpp's JSON lines, or None (reported) when it failed."""
    proc = subprocess.run([str(build / "bench" / "fenwix_bench_cpp"), "--url", url, "--token", TOKEN, *args],
                          capture_output=True, text=True, timeout=600)
    lines = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
    if proc.returncode != 0 or not lines:
        print(f"  limit failed (exit {proc.returncode}): {proc.stderr[-2000:]}", file=sys.stderr)
        return None
    return lines


def run_limit(build: Path, settings: Settings) -> dict[str, Any] | None:
    """The C++ client library's command workload against its own peer: the
    closed loops, latency at half the best rate, then at each fixed rate."""
    print("  running limit commands", file=sys.stderr, flush=True)
    with LimitPeer(build) as peer:
        lines = run_cpp(build, peer.url, "--inflight", ",".join(map(str, settings.inflight)),
                        "--duration", str(settings.duration), "--warmup", str(settings.warmup),
                        "--latency-duration", str(settings.latency_duration))
        if lines is None:
            return None
        at_rates: dict[str, Any] = {}
        for rate in settings.rates if settings.latency_duration > 0 else []:
            fixed = run_cpp(build, peer.url, "--inflight", "1", "--duration", "0.2", "--warmup", "0.1",
                            "--latency-duration", str(settings.latency_duration), "--latency-rate", f"{rate:g}")
            latency = next((line for line in fixed or [] if line["workload"] == "latency"), None)
            if latency is not None:
                at_rates[f"{rate:g}"] = latency
        stats = peer.stats()
    return {"runs": [line for line in lines if line["workload"] == "commands"],
            "latency": next((line for line in lines if line["workload"] == "latency"), None),
            "latency_at": at_rates,
            # Averaged over every run: how much of a core the peer needed per command.
            "peer_cpu_us_per_command": stats["cpu_s"] * 1e6 / max(1, stats["commands"])}


def run_limit_events(build: Path, events_total: int) -> dict[str, Any] | None:
    """The C++ client library alone ingesting a burst on one call: read,
    parse, route and queue each event, and a reader taking it."""
    print("  running limit events", file=sys.stderr, flush=True)
    with LimitPeer(build) as peer:
        proc = subprocess.Popen([str(build / "bench" / "fenwix_bench_cpp"), "--url", peer.url, "--token", TOKEN,
                                 "--events", str(events_total)], stdout=subprocess.PIPE, text=True)
        # A run that stops making progress is killed rather than left to hang the table.
        watchdog = threading.Timer(300, proc.kill)
        watchdog.start()
        try:
            assert proc.stdout
            lines = iter(proc.stdout)

            def expect(event: str) -> None:
                line = next(lines, "")
                if not line or json.loads(line).get("event") != event:
                    raise RuntimeError(f"expected {event!r}, got {line.strip()!r}")

            expect("ready")
            time.sleep(0.2)  # its call handler is installed; see first_call
            peer.send("announce 1")
            expect("call")
            peer.send(f"burst {events_total}")
            result = json.loads(next(lines, "null") or "null")
            proc.wait(timeout=30)
        except (RuntimeError, ValueError, subprocess.TimeoutExpired) as error:
            print(f"  limit events failed: {error}", file=sys.stderr)
            proc.kill()
            proc.wait()
            return None
        finally:
            watchdog.cancel()
    if proc.returncode != 0 or not isinstance(result, dict):
        print(f"  limit events failed (exit {proc.returncode})", file=sys.stderr)
        return None
    return {"calls": 1, **result}


def run_all(build: Path, settings: Settings, impls: list[tuple[str, str | None]], only: set[str],
            with_limit: bool) -> dict[str, Any]:
    """Every selected workload, `settings.repeat` times; each entry is the list of repetitions."""
    peer = str(build / "bench" / "fenwix_bench_peer")

    def repeated(job: dict[str, Any]) -> list[dict[str, Any]]:
        return [r for r in (worker(job) for _ in range(settings.repeat)) if r is not None]

    results: dict[str, Any] = {}
    for impl, loop in impls:
        key = impl + ("+uvloop" if loop else "")
        mine: dict[str, Any] = {}
        base = {"impl": impl, "loop": loop, "peer": peer}
        if "commands" in only:
            mine["commands"] = {verb: repeated({**base, "workload": "commands", "args": {
                "verb": verb, "inflight": settings.inflight, "warmup": settings.warmup,
                "duration": settings.duration, "latency_duration": settings.latency_duration,
                "rates": settings.rates}})
                for verb in settings.verbs}
        if "events" in only:
            mine["events"] = {str(n): repeated({**base, "workload": "events", "args": {
                "calls_count": n, "events_total": settings.events_total,
                "latency_duration": settings.latency_duration, "rates": settings.rates}}) for n in settings.calls}
        if "memory" in only:
            mine["idle_memory"] = repeated({**base, "workload": "idle_memory", "args": {
                "connections": settings.idle_connections}})
        if "scale" in only and impl == "module":
            # Long steady-state runs: one repetition each.
            mine["scale"] = {f"{shape} {n}": [r for r in [worker({**base, "workload": "scale", "args": {
                "shape": shape, "calls_count": n, "warmup": 5.0, "duration": settings.scale_duration}})]
                if r is not None] for shape in ("server", "client") for n in settings.scale_calls}
        results[key] = mine
    # The floor on each loop the implementations ran on.
    for loop in dict.fromkeys(loop for _, loop in impls) if "events" in only else []:
        results["floor" + ("+uvloop" if loop else "")] = {"events": {str(n): repeated({
            "impl": "floor", "loop": loop, "workload": "events",
            "args": {"calls_count": n, "events_total": settings.events_total}}) for n in settings.calls}}
    if with_limit:
        results["limit"] = {}
        if "commands" in only:
            limit = (run_limit(build, settings) for _ in range(settings.repeat))
            results["limit"]["commands"] = [r for r in limit if r is not None]
        if "events" in only:
            limit = (run_limit_events(build, settings.events_total) for _ in range(settings.repeat))
            results["limit"]["events"] = {"1": [r for r in limit if r is not None]}
    return results


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


def median(values: list[float]) -> float | None:
    if not values:
        return None
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def scale_table(results: dict[str, Any]) -> str:
    """The scale runs: one row per connection shape, call count and loop."""
    rows = [("", "CPU %", "KiB/call", "verbs/s", "verb p50 ms", "verb p99 ms", "events/s", "event p50 ms",
             "event p99 ms", "failed verbs")]
    shapes = {"server": "per-call connections (ControlServer)", "client": "one connection (ControlClient)"}
    for impl in ("module", "module+uvloop"):
        for key, reps in ((results.get(impl) or {}).get("scale") or {}).items():
            if not reps:
                continue
            r = reps[0]
            shape, n = key.split()
            rows.append((f"{impl}, {int(n):,} calls, {shapes[shape]}", f"{r['cpu_share'] * 100:.0f}",
                         f"{r['kib_per_call']:.1f}", f"{r['verbs_per_second']:,.0f}",
                         f"{r['verb_p50_us'] / 1000:.2f}", f"{r['verb_p99_us'] / 1000:.2f}",
                         f"{r['events_per_second']:,.0f}", f"{r['event_p50_us'] / 1000:.2f}",
                         f"{r['event_p99_us'] / 1000:.2f}", f"{r['verb_failures']}"))
    if len(rows) == 1:
        return ""
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    lines = ["  ".join(cell.ljust(widths[0]) if i == 0 else cell.rjust(widths[i]) for i, cell in enumerate(row))
             for row in rows]
    return ("\n\nConcurrent working calls: each call sends play() once a second and reads five events a second;"
            "\nCPU is the application process's (all its threads), as a share of one core; KiB/call is the growth"
            "\nof its resident memory with the calls up, per call.\n" + "\n".join(lines))


def table(results: dict[str, Any], settings: Settings) -> str:
    """Medians over the repetitions, one column per implementation, then the ratios."""
    columns = ("module", "module+uvloop", "baseline", "baseline+uvloop", "limit", "floor", "floor+uvloop")
    # (numerator, denominator): each loop compared with the same loop, the
    # module with the C++ client library, and with asyncio's own floor.
    ratios = (("module", "baseline"), ("module+uvloop", "baseline+uvloop"),
              ("module", "limit"), ("module+uvloop", "limit"),
              ("module", "floor"), ("module+uvloop", "floor+uvloop"))

    def repetitions(impl: str, workload: str, key: int | str | None = None) -> list[dict[str, Any]]:
        found = (results.get(impl) or {}).get(workload) or []
        if key is not None:
            found = (found.get(str(key)) or []) if isinstance(found, dict) else []
        return found

    def command_reps(impl: str, verb: str) -> list[dict[str, Any]]:
        # The C++ limit sends the same frame whichever Python method it stands for.
        return repetitions(impl, "commands") if impl == "limit" else repetitions(impl, "commands", verb)

    def commands_rate(impl: str, verb: str, n: int) -> float | None:
        return median([r["per_second"] for rep in command_reps(impl, verb)
                       for r in rep["runs"] if r["inflight"] == n])

    def commands_latency(impl: str, verb: str, key: str, rate: float | None = None) -> float | None:
        if rate is None:
            return median([rep["latency"][key] for rep in command_reps(impl, verb) if rep.get("latency")])
        return median([rep["latency_at"][f"{rate:g}"][key] for rep in command_reps(impl, verb)
                       if f"{rate:g}" in rep.get("latency_at", {})])

    def events_rate(impl: str, n: int) -> float | None:
        return median([rep["per_second"] for rep in repetitions(impl, "events", n)])

    def events_latency(impl: str, n: int, key: str, rate: float | None = None) -> float | None:
        if rate is None:
            return median([rep["latency"][key] for rep in repetitions(impl, "events", n) if rep.get("latency")])
        return median([rep["latency_at"][f"{rate:g}"][key] for rep in repetitions(impl, "events", n)
                       if f"{rate:g}" in rep.get("latency_at", {})])

    def memory(impl: str) -> float | None:
        return median([rep["kib_per_connection"] for rep in repetitions(impl, "idle_memory")])

    def calls_label(n: int) -> str:
        return f"{n} call" if n == 1 else f"{n} calls"

    verb_label = {"command": "Call.command", "play": "play()"}
    percentiles = (("p50", "p50_us"), ("p99", "p99_us"), ("p99.9", "p999_us"))
    # Half of each one's own peak, then the same offered rates for all.
    loads: list[tuple[str, float | None]] = [("half peak", None),
                                             *((f"{rate:,.0f}/s", rate) for rate in settings.rates)]
    rows: list[tuple[str, Any]] = []  # label, value of an implementation's column
    for verb in settings.verbs:
        for n in settings.inflight:
            rows.append((f"{verb_label[verb]}/s, {n} in flight", lambda i, v=verb, n=n: commands_rate(i, v, n)))
        for load, rate in loads:
            for name, key in percentiles:
                rows.append((f"{verb_label[verb]} {name} us at {load}",
                             lambda i, v=verb, k=key, r=rate: commands_latency(i, v, k, r)))
    for n in settings.calls:
        rows.append((f"events/s, {calls_label(n)}", lambda i, n=n: events_rate(i, n)))
    for n in settings.calls:
        for load, rate in loads:
            for name, key in percentiles:
                rows.append((f"event {name} us at {load}, {calls_label(n)}",
                             lambda i, n=n, k=key, r=rate: events_latency(i, n, k, r)))
    rows.append((f"KiB per idle call connection ({settings.idle_connections})", memory))

    def fmt(v: float | None) -> str:
        return "n/a" if v is None else (f"{v:,.0f}" if v >= 100 else f"{v:,.1f}")

    def ratio(a: float | None, b: float | None) -> str:
        return "n/a" if a is None or b is None or b == 0 else f"{a / b:.2f}x"

    shown = [c for c in columns if c in results]
    shown_ratios = [(a, b) for a, b in ratios if a in shown and b in shown]
    header = ["", *shown, *(f"{a}/{b}".replace("+uvloop", "+uv") for a, b in shown_ratios)]
    lines = [header]
    for label, get in rows:
        values = {c: get(c) for c in shown}
        if all(v is None for v in values.values()):
            continue
        lines.append([label, *(fmt(values[c]) for c in shown),
                      *(ratio(values[a], values[b]) for a, b in shown_ratios)])
    widths = [max(len(row[i]) for row in lines) for i in range(len(header))]
    legend = ("\nRatios are module / other: above 1 is better for rates, below 1 is better for "
              "latencies and memory.\nlimit: the C++ client library sending the same frame (no Python), "
              "shown against both Python methods; its events on one call alone.\n"
              "floor: json.loads and an asyncio.Queue per call, no network: what asyncio itself costs.\n"
              "n/a: not measured or not available.")
    return "\n".join("  ".join(cell.ljust(w) if i == 0 else cell.rjust(w)
                               for i, (cell, w) in enumerate(zip(row, widths))) for row in lines) + legend


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--quick", action="store_true", help="a short smoke run")
    parser.add_argument("--build-dir", type=Path, default=Path(os.environ.get("FENWIX_BENCH_BUILD", ROOT / "build")),
                        help="CMake build directory holding bench/fenwix_bench_peer (default: build, or $FENWIX_BENCH_BUILD)")
    parser.add_argument("--only", default="commands,events,memory,scale",
                        help="comma-separated: commands,events,memory,scale")
    parser.add_argument("--impl", default="module,baseline", help="comma-separated: module,baseline")
    parser.add_argument("--no-limit", action="store_true", help="skip the C++ client library run")
    parser.add_argument("--uvloop", action="store_true", help="also run each implementation on uvloop, if installed")
    parser.add_argument("--verbs", default=",".join(VERBS), help="comma-separated: command,play")
    parser.add_argument("--inflight", default="1,16,256")
    parser.add_argument("--calls", default="1,100,1000")
    parser.add_argument("--duration", type=float, help="seconds per closed-loop measurement (default 5, quick 1)")
    parser.add_argument("--latency-duration", type=float, help="seconds per latency measurement (default 5, quick 1)")
    parser.add_argument("--rates", default="5000,20000",
                        help="offered rates (per second) at which every implementation's latency is also measured")
    parser.add_argument("--events", type=int, help="events per events run (default 200000, quick 20000)")
    parser.add_argument("--idle-connections", type=int, help="per-call connections kept idle (default 2000, quick 200)")
    parser.add_argument("--scale-calls", help="concurrent working calls per scale run (default 1000,5000,10000; "
                        "quick 200,1000)")
    parser.add_argument("--scale-duration", type=float, help="seconds measured per scale run (default 15, quick 5)")
    parser.add_argument("--repeat", type=int, help="repetitions of every measurement; the table shows medians "
                        "(default 3, quick 1)")
    args = parser.parse_args()

    if args.worker:
        run_worker(json.loads(args.worker))
        return

    quick = args.quick
    settings = Settings(
        verbs=args.verbs.split(","),
        inflight=[int(x) for x in args.inflight.split(",")],
        calls=[int(x) for x in args.calls.split(",")],
        duration=args.duration or (1.0 if quick else 5.0),
        warmup=0.3 if quick else 1.0,
        latency_duration=args.latency_duration if args.latency_duration is not None else (1.0 if quick else 5.0),
        rates=[float(x) for x in args.rates.split(",") if x],
        events_total=args.events or (20_000 if quick else 200_000),
        idle_connections=args.idle_connections or (200 if quick else 2000),
        repeat=args.repeat or (1 if quick else 3),
        scale_calls=[int(x) for x in (args.scale_calls or ("200,1000" if quick else "1000,5000,10000")).split(",")],
        scale_duration=args.scale_duration or (5.0 if quick else 15.0),
    )
    build = args.build_dir.resolve()
    for exe in ("fenwix_bench_peer", "fenwix_bench_cpp"):
        if not (build / "bench" / exe).exists():
            sys.exit(f"{build / 'bench' / exe} is missing: build it (ninja -C {build} {exe}) or pass --build-dir")
    # The module from the same build, for this process and every worker.
    if (build / "python").is_dir():
        sys.path.insert(0, str(build / "python"))
        os.environ["PYTHONPATH"] = os.pathsep.join(
            p for p in (str(build / "python"), os.environ.get("PYTHONPATH")) if p)

    wanted = args.impl.split(",")
    impls: list[tuple[str, str | None]] = []
    for impl in wanted:
        if impl == "module" and not module_available():
            print("fenwix_control cannot be imported: module columns show n/a", file=sys.stderr)
            continue
        impls.append((impl, None))
        if args.uvloop:
            if uvloop_available():
                impls.append((impl, "uvloop"))
            else:
                print("uvloop cannot be imported: no uvloop runs (pip install uvloop, or put it on "
                      "PYTHONPATH)", file=sys.stderr)
    only = set(args.only.split(","))
    results = run_all(build, settings, impls, only, with_limit=not args.no_limit)
    if "module" in wanted and not module_available():
        results.setdefault("module", {})

    stamp = datetime.now(timezone.utc).strftime("%Y%m%dT%H%M%SZ")
    text = (f"{stamp}: {os.cpu_count()} CPUs ({cpu_model()}); {'quick run' if quick else 'full run'}, "
            f"medians of {settings.repeat}\n" + table(results, settings) + scale_table(results))
    print(text)
    RESULTS.mkdir(parents=True, exist_ok=True)
    record = {"when": stamp, "quick": quick, "settings": settings.__dict__, "host": os.uname().nodename,
              "cpus": os.cpu_count(), "cpu_model": cpu_model(), "results": results}
    (RESULTS / f"run-{stamp}.json").write_text(json.dumps(record, indent=2))
    (RESULTS / f"run-{stamp}.txt").write_text(text + "\n")
    print(f"\nresults in {RESULTS / f'run-{stamp}.json'}", file=sys.stderr)


if __name__ == "__main__":
    main()
