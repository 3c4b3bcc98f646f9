"""Replaying a trace: the switch's side played back, the application's side checked.

The replayer stands where the switch stood.  For a trace of the client shape
it listens, and the application connects to it as it connected to the switch;
for a per-call trace it dials the application's per-call server once for
each connection of the trace.  On every connection it sends the switch's
frames as recorded and compares each frame the application sends with the
recorded one: the verb, the module, the target and the arguments must be the
same; command ids and timing may differ.

How the two sides are kept in step:

* A reply is sent once the application has sent the command it answers,
  with the application's own id in place of the recorded one.
* An event is sent once the application has sent every command the trace
  shows before it for the same call (commands of the connection itself, such
  as hello, count for every call; so do commands whose arguments name the
  call), and no sooner after the last of them than it came in the recording.
* Commands are compared call by call: within one call they must come in the
  recorded order; the calls of one connection may interleave differently.

The first difference ends the replay: the application sent something else,
something more, too little before closing, or nothing for ``step_timeout``
seconds where the trace expects a command.
"""

from __future__ import annotations

import asyncio
import contextlib
import json
import logging
import os
import signal
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

from websockets.asyncio.client import connect
from websockets.asyncio.connection import Connection as WebSocket
from websockets.asyncio.server import Server, ServerConnection, serve
from websockets.datastructures import Headers
from websockets.exceptions import ConnectionClosed, InvalidHandshake
from websockets.http11 import Request, Response

from .trace import MAX_MESSAGE_BYTES, Trace, TraceEntry, expand_command, load_trace

log = logging.getLogger("fenwix_sim")

STEP_TIMEOUT = 10.0  # how long the application may take to send an expected command
CLOSE_TIMEOUT = 2.0
EXIT_TIMEOUT = 10.0  # how long the started application may take to exit once the trace is played


class Divergence(Exception):
    """The application did not do what the trace recorded."""


@dataclass
class ReplayResult:
    divergence: str | None
    matched: int  # frames of the application that matched the trace
    expected: int  # frames of the application in the trace
    connections: int
    app_status: int | None = None  # exit status of the application the replayer started
    app_stopped: bool = False  # the replayer stopped it with a signal after the trace was played

    @property
    def ok(self) -> bool:
        return self.divergence is None and (self.app_status in (None, 0) or self.app_stopped)

    def summary(self) -> str:
        if self.divergence is not None:
            return f"replay diverged: {self.divergence}"
        text = f"replay matched: {self.matched} of {self.expected} command(s) on {self.connections} connection(s)"
        if self.app_stopped:
            text += "; the application was still running and was stopped"
        elif self.app_status not in (None, 0):
            text += f", but the application exited with status {self.app_status}"
        return text


def _describe_frame(text: str | None, data: bytes | None) -> str:
    if data is not None:
        return f"a binary frame of {len(data)} bytes"
    assert text is not None
    try:
        frame = json.loads(text)
    except ValueError:
        return f"the non-JSON text {text[:200]!r}"
    if isinstance(frame, dict) and isinstance(frame.get("verb"), str):
        module = frame.get("module")
        name = f"{module}.{frame['verb']}" if module else frame["verb"]
        target = frame.get("target")
        where = f" on {target['channel']}" if isinstance(target, dict) and "channel" in target else ""
        if target is not None and not where:
            where = f" target {json.dumps(target)}"
        return f"{name}{where} {json.dumps(frame.get('args'), sort_keys=True)}"
    return f"the frame {text[:200]}"


@dataclass
class _Sent:
    """A frame of the application: recorded (expected) or received (live)."""

    key: Any
    stream: str | None  # the call it addresses (target channel), None for the connection's own commands
    command_id: Any
    mentions: str  # its text, to find calls named in its arguments
    description: str

    @classmethod
    def parse(cls, text: str | None, data: bytes | None) -> _Sent:
        description = _describe_frame(text, data)
        if data is not None:
            return cls(("binary", data), None, None, "", description)
        assert text is not None
        try:
            frame = json.loads(text)
        except ValueError:
            return cls(("text", text), None, None, text, description)
        if not isinstance(frame, dict) or not isinstance(frame.get("verb"), str):
            return cls(("json", frame), None, None, text, description)
        target = frame.get("target")
        stream = target.get("channel") if isinstance(target, dict) else None
        key = ("command", frame["verb"], frame.get("module", ...), target, frame.get("args"))
        return cls(key, stream if isinstance(stream, str) else None, frame.get("id"), text, description)


@dataclass(eq=False)
class _Expected:
    entry: TraceEntry
    sent: _Sent
    number: int  # its place among the application's frames for its stream, from 1
    matched_at: float | None = None
    live_id: Any = None


@dataclass
class _ConnectionScript:
    number: int
    opened: TraceEntry | None
    frames: list[TraceEntry] = field(default_factory=list)
    close: TraceEntry | None = None

    @property
    def subprotocol(self) -> str | None:
        return self.opened.open.get("subprotocol") if self.opened and self.opened.open else None

    @property
    def path(self) -> str:
        return str(self.opened.open.get("path") or "/") if self.opened and self.opened.open else "/"


def _scripts(trace: Trace) -> list[_ConnectionScript]:
    scripts = []
    for number, entries in trace.connections().items():
        script = _ConnectionScript(number, next((e for e in entries if e.open is not None), None))
        for entry in entries:
            if entry.is_frame:
                script.frames.append(entry)
            elif entry.close is not None and script.close is None:
                script.close = entry
        scripts.append(script)
    return scripts


class _ConnectionReplay:
    """Plays one recorded connection on a live one."""

    def __init__(self, replay: Replay, script: _ConnectionScript, websocket: WebSocket) -> None:
        self.replay = replay
        self.script = script
        self.websocket = websocket
        self.loop = asyncio.get_running_loop()
        self.started = self.loop.time()
        self.changed = asyncio.Event()
        self.expected: list[_Expected] = []
        self.queues: dict[str | None, list[_Expected]] = {}
        self.switch_frames: list[tuple[TraceEntry, list[_Expected], _Expected | None]] = []
        self.app_closed = False
        counts: dict[str | None, int] = {}
        by_id: dict[Any, _Expected] = {}
        for entry in script.frames:
            if entry.sender == "app":
                sent = _Sent.parse(entry.text, entry.data)
                counts[sent.stream] = counts.get(sent.stream, 0) + 1
                expected = _Expected(entry, sent, counts[sent.stream])
                self.expected.append(expected)
                self.queues.setdefault(sent.stream, []).append(expected)
                if sent.command_id is not None:
                    by_id[json.dumps(sent.command_id)] = expected
                continue
            answered, depends = self._dependencies(entry, by_id)
            self.switch_frames.append((entry, depends, answered))

    def _dependencies(
        self, entry: TraceEntry, by_id: dict[Any, _Expected]
    ) -> tuple[_Expected | None, list[_Expected]]:
        frame: Any = None
        if entry.text is not None:
            with contextlib.suppress(ValueError):
                frame = json.loads(entry.text)
        if isinstance(frame, dict) and frame.get("type") == "reply" and "id" in frame:
            answered = by_id.get(json.dumps(frame["id"]))
            if answered is not None:
                return answered, [answered]
        channel = frame.get("channel") if isinstance(frame, dict) else None
        if not isinstance(channel, str):
            return None, [e for e in self.expected if e.sent.stream is None]
        quoted = json.dumps(channel)
        return None, [
            e for e in self.expected if e.sent.stream in (None, channel) or (quoted in e.sent.mentions)
        ]

    @property
    def label(self) -> str:
        return f"connection {self.script.number}"

    def _where(self, expected: _Expected) -> str:
        stream = expected.sent.stream or "the connection itself"
        return f"{self.label}, command {expected.number} for {stream} (trace line {expected.entry.line})"

    async def run(self) -> int:
        receiving = asyncio.create_task(self._receive())
        try:
            await self._send_all()
            await self._finish(receiving)
        finally:
            receiving.cancel()
            await asyncio.gather(receiving, return_exceptions=True)
        return sum(1 for e in self.expected if e.matched_at is not None)

    async def _wait_for(self, dependencies: list[_Expected], since: float) -> None:
        """Until each dependency has been matched; Divergence when one is late."""
        for dependency in dependencies:
            deadline = since + self.replay.step_timeout
            while dependency.matched_at is None:
                if self.app_closed:
                    raise Divergence(
                        f"{self.label}: the application closed the connection ({self.websocket.close_code}) "
                        f"where the trace expects {dependency.sent.description} ({self._where(dependency)})"
                    )
                remaining = deadline - self.loop.time()
                if remaining <= 0:
                    raise Divergence(
                        f"{self._where(dependency)}: the application did not send "
                        f"{dependency.sent.description} within {self.replay.step_timeout:g} s"
                    )
                self.changed.clear()
                with contextlib.suppress(TimeoutError):
                    await asyncio.wait_for(self.changed.wait(), remaining)
            since = max(since, dependency.matched_at)

    async def _send_all(self) -> None:
        opened_at = self.script.opened.t if self.script.opened else 0.0
        last = self.started
        for entry, dependencies, answered in self.switch_frames:
            await self._wait_for(dependencies, last)
            # No sooner after what it follows than in the recording.
            due = self.started + (entry.t - opened_at)
            for dependency in dependencies:
                assert dependency.matched_at is not None
                due = max(due, dependency.matched_at + (entry.t - dependency.entry.t))
            if (delay := due - self.loop.time()) > 0:
                await asyncio.sleep(delay)
            message: str | bytes
            if entry.data is not None:
                message = entry.data
            else:
                assert entry.text is not None
                message = entry.text
                if answered is not None and answered.live_id != answered.sent.command_id:
                    reply = json.loads(entry.text)
                    reply["id"] = answered.live_id
                    message = json.dumps(reply, ensure_ascii=False, separators=(",", ":"))
            try:
                await self.websocket.send(message)
            except ConnectionClosed:
                if self._app_closes_in_trace:
                    # The application closed here as it did in the recording; a frame
                    # of the switch still on its way then is not one it must receive.
                    # Whatever the application still owed is checked when finishing.
                    return
                raise Divergence(
                    f"{self.label}: the application closed the connection ({self.websocket.close_code}) "
                    f"before the switch's frame of trace line {entry.line} could be sent"
                ) from None
            last = self.loop.time()

    @property
    def _app_closes_in_trace(self) -> bool:
        close = self.script.close
        return close is not None and close.close is not None and close.close.get("by") == "app"

    async def _finish(self, receiving: asyncio.Task[None]) -> None:
        await self._wait_for(list(self.expected), self.loop.time())
        close = self.script.close
        if self._app_closes_in_trace:
            done, _ = await asyncio.wait({receiving}, timeout=self.replay.step_timeout)
            if not done:
                raise Divergence(
                    f"{self.label}: the application did not close the connection within "
                    f"{self.replay.step_timeout:g} s, as it did in the recording"
                )
            receiving.result()
            return
        code = int(close.close.get("code") or 1000) if close is not None and close.close else 1000
        if code in (1005, 1006):
            code = 1000
        reason = str(close.close.get("reason") or "") if close is not None and close.close else ""
        await self.websocket.close(code, reason)
        await asyncio.wait({receiving}, timeout=CLOSE_TIMEOUT)
        if receiving.done():
            receiving.result()

    async def _receive(self) -> None:
        try:
            async for message in self.websocket:
                self._check(message)
        except ConnectionClosed:
            pass
        finally:
            self.app_closed = True
            self.changed.set()

    def _check(self, message: str | bytes) -> None:
        live = _Sent.parse(*((None, message) if isinstance(message, bytes) else (message, None)))
        queue = self.queues.get(live.stream, [])
        expected = next((e for e in queue if e.matched_at is None), None)
        if expected is None:
            where = live.stream or "the connection itself"
            self.replay.diverged(
                f"{self.label}: the application sent {live.description}, a command for {where} that the "
                f"trace does not have (all {len(queue)} recorded for it were matched)"
            )
            return
        if live.key != expected.sent.key:
            self.replay.diverged(
                f"{self._where(expected)}: expected {expected.sent.description}; "
                f"the application sent {live.description}"
            )
            return
        expected.matched_at = self.loop.time()
        expected.live_id = live.command_id
        self.changed.set()


class Replay:
    """One replay of a trace against an application.

    ``listen`` (HOST, PORT) is where a client-shape replay waits for the
    application; ``connect`` the per-call server a per-call replay dials.
    ``command``, when given, starts the application (``{url}`` and
    ``{python}`` filled in) and is stopped when the replay ends.
    """

    def __init__(
        self,
        trace: Trace,
        *,
        listen: tuple[str, int] = ("127.0.0.1", 0),
        connect_url: str | None = None,
        token: str | None = None,
        command: Sequence[str] | None = None,
        step_timeout: float = STEP_TIMEOUT,
        exit_timeout: float = EXIT_TIMEOUT,
        cwd: str | os.PathLike[str] | None = None,
        say: Callable[[str], None] | None = None,
    ) -> None:
        self.trace = trace
        self.exit_timeout = exit_timeout
        self.stopped_app = False
        self.scripts = _scripts(trace)
        self.listen = listen
        self.connect_url = connect_url
        self.token = token
        self.command = list(command) if command else None
        self.step_timeout = step_timeout
        self.cwd = cwd
        self.say = say or (lambda _text: None)
        self.divergence: str | None = None
        self.url: str | None = None
        self._failed = asyncio.Event()
        self._accepted = 0
        self._replays: list[asyncio.Task[int]] = []
        self._all_accepted = asyncio.Event()
        if trace.shape == "per-call" and connect_url is None:
            raise ValueError("a per-call trace is replayed by dialling the application: give its URL (connect)")

    def diverged(self, message: str) -> None:
        if self.divergence is None:
            self.divergence = message
            self._failed.set()

    @property
    def expected(self) -> int:
        return sum(1 for s in self.scripts for e in s.frames if e.sender == "app")

    async def run(self) -> ReplayResult:
        server: Server | None = None
        process: asyncio.subprocess.Process | None = None
        matched = 0
        try:
            if self.trace.shape == "client":
                server = await self._listen()
                assert self.url is not None
                self.say(f"replaying {len(self.scripts)} connection(s); the application connects to {self.url}")
            else:
                self.url = self.connect_url
            if self.command:
                argv = expand_command(self.command, url=self.url or "", token=self.token or "tok")
                self.say(f"starting the application: {' '.join(argv)}")
                process = await asyncio.create_subprocess_exec(
                    *argv, stdin=asyncio.subprocess.DEVNULL, cwd=self.cwd, start_new_session=True
                )
            matched = await self._play(process)
        except Divergence as divergence:
            self.diverged(str(divergence))
        finally:
            if server is not None:
                server.close()
                await server.wait_closed()
            for task in self._replays:
                task.cancel()
            results = await asyncio.gather(*self._replays, return_exceptions=True)
            matched = max(matched, sum(r for r in results if isinstance(r, int) and not isinstance(r, bool)))
            status = await self._stop(process) if process is not None else None
        return ReplayResult(
            self.divergence, matched, self.expected, len(self.scripts), status, self.stopped_app
        )

    async def _play(self, process: asyncio.subprocess.Process | None) -> int:
        if self.trace.shape == "per-call":
            self._replays.append(asyncio.create_task(self._dial_all()))
        failed = asyncio.create_task(self._failed.wait())
        played = asyncio.create_task(self._all_played())
        exited = asyncio.create_task(process.wait()) if process is not None else None
        waiting = {failed, played} | ({exited} if exited is not None else set())
        try:
            deadline = self._deadline()
            done, _ = await asyncio.wait(waiting, timeout=deadline, return_when=asyncio.FIRST_COMPLETED)
            if not done:
                raise Divergence(f"the replay did not end within {deadline:.0f} s")
            if exited is not None and exited in done and not played.done() and self.divergence is None:
                # It may have exited just as its last frames were being checked.
                await asyncio.wait({played, failed}, timeout=CLOSE_TIMEOUT, return_when=asyncio.FIRST_COMPLETED)
                if not played.done() and self.divergence is None:
                    raise Divergence(
                        f"the application exited with status {exited.result()} before the trace was played to the end"
                    )
            if played.done() and not played.cancelled() and played.exception() is not None:
                raise played.exception()  # type: ignore[misc]
        finally:
            leftovers = [failed, played] + ([exited] if exited is not None else [])
            for task in leftovers:
                task.cancel()
            await asyncio.gather(*leftovers, return_exceptions=True)
        return sum(
            t.result() for t in self._replays if t.done() and not t.cancelled() and t.exception() is None
        )

    def _deadline(self) -> float:
        length = max((e.t for e in self.trace.entries), default=0.0)
        return length * 2 + self.step_timeout * 3 + 10

    async def _all_played(self) -> None:
        await self._all_accepted.wait()
        for task in list(self._replays):
            await task

    async def _stop(self, process: asyncio.subprocess.Process) -> int:
        """Its exit status, once it has exited or been stopped.

        After a clean replay it is given ``exit_timeout`` seconds to exit by
        itself; an application that keeps running (a service) is then stopped,
        which is recorded in ``stopped_app`` and is no failure.
        """
        if process.returncode is None and self.divergence is None:
            with contextlib.suppress(TimeoutError):
                await asyncio.wait_for(process.wait(), self.exit_timeout)
        clean = self.divergence is None
        for signum in (signal.SIGTERM, signal.SIGKILL):
            if process.returncode is not None:
                break
            self.stopped_app = clean
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signum)
            with contextlib.suppress(TimeoutError):
                await asyncio.wait_for(process.wait(), 3.0)
        return await process.wait()

    # -- the client shape: the application connects ----------------------------------------

    async def _listen(self) -> Server:
        host, port = self.listen
        server = await serve(
            self._serve_connection,
            host,
            port,
            process_request=self._check_upgrade,
            select_subprotocol=self._select_subprotocol,
            compression=None,
            max_size=MAX_MESSAGE_BYTES,
            ping_interval=None,
            close_timeout=CLOSE_TIMEOUT,
            server_header="fenwix-sim-replay",
            logger=logging.getLogger("fenwix_sim.websockets"),
        )
        port = server.sockets[0].getsockname()[1]
        shown = f"[{host}]" if ":" in host else host
        path = self.scripts[0].path if self.scripts else "/"
        self.url = f"ws://{shown}:{port}{path}"
        if not self.scripts:
            self._all_accepted.set()
        return server

    def _check_upgrade(self, connection: ServerConnection, request: Request) -> Response | None:
        if self.token is not None and request.headers.get("Authorization") != f"Bearer {self.token}":
            body = b"unauthorized"
            return Response(401, "Unauthorized", Headers([("Content-Length", str(len(body)))]), body)
        return None

    def _select_subprotocol(self, connection: ServerConnection, offered: Sequence[str]) -> str | None:
        index = min(self._accepted, len(self.scripts) - 1)
        wanted = self.scripts[index].subprotocol if self.scripts else None
        return wanted if wanted in offered else None

    async def _serve_connection(self, websocket: ServerConnection) -> None:
        index = self._accepted
        self._accepted += 1
        if index >= len(self.scripts):
            self.diverged(f"the application opened connection {index + 1}; the trace has {len(self.scripts)}")
            await websocket.close(1008, "not in the trace")
            return
        task = asyncio.create_task(self._play_connection(self.scripts[index], websocket))
        self._replays.append(task)
        if self._accepted == len(self.scripts):
            self._all_accepted.set()
        # The connection lives as long as this handler runs.
        with contextlib.suppress(Exception):
            await asyncio.wait({task})

    async def _play_connection(self, script: _ConnectionScript, websocket: WebSocket) -> int:
        self.say(f"connection {script.number}: the application is connected")
        try:
            return await _ConnectionReplay(self, script, websocket).run()
        except Divergence as divergence:
            self.diverged(str(divergence))
            return 0
        finally:
            if self.divergence is not None:
                await websocket.close(1011, "replay diverged")

    # -- the per-call shape: the replayer dials --------------------------------------------

    async def _dial_all(self) -> int:
        loop = asyncio.get_running_loop()
        started = loop.time()
        first = self.scripts[0].opened.t if self.scripts and self.scripts[0].opened else 0.0
        for script in self.scripts:
            opened = script.opened.t if script.opened else first
            if (delay := started + (opened - first) - loop.time()) > 0:
                await asyncio.sleep(delay)
            try:
                websocket = await self._dial(script)
            except Divergence as divergence:
                # Said at once: nothing else would end the replay before its deadline.
                self.diverged(str(divergence))
                return 0
            self._replays.append(asyncio.create_task(self._play_connection(script, websocket)))
        self._all_accepted.set()
        return 0

    async def _dial(self, script: _ConnectionScript) -> WebSocket:
        assert self.connect_url is not None
        loop = asyncio.get_running_loop()
        deadline = loop.time() + self.step_timeout
        headers = [("Authorization", f"Bearer {self.token or 'tok'}")]
        while True:
            try:
                return await connect(
                    self.connect_url,
                    additional_headers=headers,
                    subprotocols=[script.subprotocol] if script.subprotocol else None,  # type: ignore[list-item]
                    compression=None,
                    proxy=None,
                    max_size=MAX_MESSAGE_BYTES,
                    ping_interval=None,
                    close_timeout=CLOSE_TIMEOUT,
                    user_agent_header="fenwix-sim-replay",
                    logger=logging.getLogger("fenwix_sim.websockets"),
                )
            except OSError as exc:  # not listening yet, perhaps
                if loop.time() > deadline:
                    raise Divergence(f"connection {script.number}: cannot dial {self.connect_url}: {exc}") from None
                await asyncio.sleep(0.1)
            except InvalidHandshake as exc:
                raise Divergence(f"connection {script.number}: {self.connect_url} refused the upgrade: {exc}") from None


async def replay_trace(
    path: str | os.PathLike[str],
    *,
    command: Sequence[str] | None = None,
    listen: tuple[str, int] = ("127.0.0.1", 0),
    connect_url: str | None = None,
    token: str | None = None,
    step_timeout: float = STEP_TIMEOUT,
    cwd: str | os.PathLike[str] | None = None,
    say: Callable[[str], None] | None = None,
) -> ReplayResult:
    """Replay the trace at ``path``; ``command`` (default: the one the trace stores) starts the application."""
    trace = load_trace(path)
    replay = Replay(
        trace,
        listen=listen,
        connect_url=connect_url,
        token=token,
        command=command if command is not None else trace.command,
        step_timeout=step_timeout,
        cwd=cwd,
        say=say,
    )
    return await replay.run()

