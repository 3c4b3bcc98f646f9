"""Traces of control sessions, and the recorder that writes them.

A trace is a JSON Lines file.  Its first line describes the session::

    {"trace": "fenwix-control", "version": 1, "shape": "client", "upstream": "ws://...",
     "recorded": "2025-01-01T12:00:00+00:00", "command": ["{python}", "app.py", "--url", "{url}"]}

``shape`` says who dialled whom: "client" when the application connected to
the switch (the recorder listened for the application), "per-call" when the
switch dialled the application's per-call server (the recorder listened for
the switch).  ``command``, present when the recorder started the application
itself, is how to start it again, with ``{url}`` where the address to connect
to goes, ``{python}`` for the interpreter and ``{token}`` where the bearer
token was.  Only whole arguments equal to the token (or the value of
``--option=TOKEN``) are replaced; when the token was never seen on a
relayed connection, or shows up inside another argument, the command is not
stored and ``command_withheld`` says why.

Every other line is one thing that happened on one connection, ``t`` seconds
after the recording started; connections are numbered from 1 in the order
they opened::

    {"t": 0.0012, "conn": 1, "open": {"path": "/control/ws", "subprotocol": "fenwix-control.v1"}}
    {"t": 0.0031, "conn": 1, "from": "app", "text": "{\\"id\\":\\"c-1\\",...}"}
    {"t": 0.0040, "conn": 1, "from": "switch", "text": "..."}
    {"t": 0.0050, "conn": 1, "from": "switch", "binary": "<base64>"}
    {"t": 9.5000, "conn": 1, "close": {"by": "app", "code": 1000, "reason": ""}}

A close is ``by`` "app", "switch", or "recorder" when the recorder was
stopped with the connection still open.  A frame is written once it has
been passed on, so the trace holds only frames the other side was sent.

Frames are kept exactly as they crossed the wire.  Nothing of the upgrade
request is written: the bearer token stays out of the trace.
"""

from __future__ import annotations

import asyncio
import base64
import datetime
import json
import logging
import sys
import time
import urllib.parse
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import IO, Any

from websockets.asyncio.client import ClientConnection, connect
from websockets.asyncio.server import Server, ServerConnection, serve
from websockets.datastructures import Headers
from websockets.exceptions import ConnectionClosed, InvalidHandshake, InvalidStatus
from websockets.http11 import Request, Response

TRACE_KIND = "fenwix-control"
TRACE_VERSION = 1
SHAPES = ("client", "per-call")
MAX_MESSAGE_BYTES = 64 * 1024 * 1024
CLOSE_TIMEOUT = 2.0
SHORTEST_SECRET = 6

log = logging.getLogger("fenwix_sim")


class TraceError(ValueError):
    """A trace file that cannot be read."""


@dataclass
class TraceEntry:
    """One line of a trace after the header."""

    t: float
    conn: int
    sender: str | None = None  # "app" or "switch", for a frame
    text: str | None = None
    data: bytes | None = None  # a binary frame
    open: dict[str, Any] | None = None
    close: dict[str, Any] | None = None
    line: int = 0

    @property
    def is_frame(self) -> bool:
        return self.sender is not None


@dataclass
class Trace:
    header: dict[str, Any]
    entries: list[TraceEntry] = field(default_factory=list)

    @property
    def shape(self) -> str:
        return str(self.header.get("shape", "client"))

    @property
    def command(self) -> list[str] | None:
        command = self.header.get("command")
        return list(command) if isinstance(command, list) else None

    def connections(self) -> dict[int, list[TraceEntry]]:
        """Entries by connection number, in the order they happened."""
        grouped: dict[int, list[TraceEntry]] = {}
        for entry in self.entries:
            grouped.setdefault(entry.conn, []).append(entry)
        return dict(sorted(grouped.items()))


def is_trace(path: str | Path) -> bool:
    """Whether the file starts with a trace header."""
    try:
        with open(path, encoding="utf-8") as file:
            first = json.loads(file.readline())
    except (OSError, ValueError):
        return False
    return isinstance(first, dict) and first.get("trace") == TRACE_KIND


def load_trace(path: str | Path) -> Trace:
    """Read a trace file; TraceError names the line that is wrong."""
    try:
        lines = Path(path).read_text(encoding="utf-8").splitlines()
    except OSError as exc:
        raise TraceError(f"cannot read the trace {path}: {exc.strerror or exc}") from None
    if not lines:
        raise TraceError(f"{path} is empty")
    try:
        header = json.loads(lines[0])
    except ValueError:
        header = None
    if not isinstance(header, dict) or header.get("trace") != TRACE_KIND:
        raise TraceError(f'{path}:1: not a trace (the first line must be {{"trace": "{TRACE_KIND}", ...}})')
    if header.get("version") != TRACE_VERSION:
        raise TraceError(f"{path}:1: trace version {header.get('version')!r}; this simulator reads {TRACE_VERSION}")
    if header.get("shape", "client") not in SHAPES:
        raise TraceError(f"{path}:1: unknown shape {header.get('shape')!r} (expected one of {', '.join(SHAPES)})")
    trace = Trace(header)
    for number, line in enumerate(lines[1:], start=2):
        if not line.strip():
            continue
        try:
            item = json.loads(line)
            entry = TraceEntry(t=float(item["t"]), conn=int(item["conn"]), line=number)
            if "from" in item:
                if item["from"] not in ("app", "switch"):
                    raise ValueError(f"from {item['from']!r}")
                entry.sender = item["from"]
                if "binary" in item:
                    entry.data = base64.b64decode(item["binary"], validate=True)
                else:
                    entry.text = str(item["text"])
            elif "open" in item:
                entry.open = dict(item["open"])
            elif "close" in item:
                entry.close = dict(item["close"])
            else:
                raise ValueError("neither a frame, an open nor a close")
        except (ValueError, KeyError, TypeError) as exc:
            raise TraceError(f"{path}:{number}: unreadable trace line ({exc})") from None
        trace.entries.append(entry)
    return trace


class TraceWriter:
    """Appends trace lines, each flushed at once (a killed recorder leaves a usable trace)."""

    def __init__(self, file: IO[str]) -> None:
        self.file = file
        self.started = time.monotonic()

    def header(self, header: dict[str, Any]) -> None:
        self._write(header)

    def _write(self, item: dict[str, Any]) -> None:
        self.file.write(json.dumps(item, ensure_ascii=False, separators=(", ", ": ")) + "\n")
        self.file.flush()

    def _now(self) -> float:
        return round(time.monotonic() - self.started, 6)

    def opened(self, conn: int, path: str, subprotocol: str | None) -> None:
        self._write({"t": self._now(), "conn": conn, "open": {"path": path, "subprotocol": subprotocol}})

    def frame(self, conn: int, sender: str, message: str | bytes) -> None:
        item: dict[str, Any] = {"t": self._now(), "conn": conn, "from": sender}
        if isinstance(message, bytes):
            item["binary"] = base64.b64encode(message).decode("ascii")
        else:
            item["text"] = message
        self._write(item)

    def closed(self, conn: int, by: str, code: int | None, reason: str | None) -> None:
        self._write({"t": self._now(), "conn": conn, "close": {"by": by, "code": code, "reason": reason or ""}})


def public_url(url: str) -> str:
    """The URL without credentials or query, fit to be written down."""
    parts = urllib.parse.urlsplit(url)
    host = parts.hostname or ""
    if ":" in host:
        host = f"[{host}]"
    netloc = host + (f":{parts.port}" if parts.port else "")
    return urllib.parse.urlunsplit((parts.scheme, netloc, parts.path, "", ""))


def command_template(command: Sequence[str]) -> list[str]:
    """A command as a trace stores it: this interpreter written as {python}."""
    return ["{python}" if index == 0 and part == sys.executable else part for index, part in enumerate(command)]


def without_token(command: Sequence[str], token: str | None) -> list[str] | None:
    """The command with the bearer token written as {token}, or None if that cannot be done safely.

    Only an argument that is the token, or the value of ``--option=TOKEN``,
    is replaced.  When the token is not known, or is still found inside
    another argument, nothing guarantees it stays out of the trace, and the
    command is not to be stored at all.  (A token shorter than
    SHORTEST_SECRET found inside a word, as "tok" in "--token", is taken for
    the coincidence it most likely is.)
    """
    if not token:
        return None
    stored = []
    for part in command:
        if part == token:
            part = "{token}"
        elif part.startswith("-") and "=" in part and part.partition("=")[2] == token:
            part = part.partition("=")[0] + "={token}"
        elif len(token) >= SHORTEST_SECRET and token in part:
            return None  # as in -tTOKEN or a URL's query: not safely separable
        stored.append(part)
    return stored


def expand_command(command: Sequence[str], **values: str) -> list[str]:
    """Fill in {python}, {url} and the other placeholders of a stored command."""
    values.setdefault("python", sys.executable)
    expanded = []
    for part in command:
        for key, value in values.items():
            part = part.replace("{" + key + "}", value)
        expanded.append(part)
    return expanded


class Recorder:
    """A relay between an application and a switch that writes every frame to a trace.

    It listens on ``host``:``port``; each connection it accepts is relayed
    to ``upstream`` with the same Authorization header and the same requested
    subprotocols, and the upstream's answer (a refusal too) is passed back.
    With ``shape="client"`` the listening side is the application and the
    upstream the switch; with ``shape="per-call"`` the switch dials the
    recorder and the upstream is the application's per-call server.
    """

    def __init__(
        self,
        upstream: str,
        out: IO[str],
        *,
        host: str = "127.0.0.1",
        port: int = 0,
        shape: str = "client",
        command: Sequence[str] | None = None,
        transcript: Callable[[str], None] | None = None,
    ) -> None:
        if shape not in SHAPES:
            raise ValueError(f"shape must be one of {', '.join(SHAPES)}, not {shape!r}")
        self.upstream = upstream
        self.host = host
        self.shape = shape
        self.transcript = transcript
        header: dict[str, Any] = {
            "trace": TRACE_KIND,
            "version": TRACE_VERSION,
            "shape": shape,
            "upstream": public_url(upstream),
            "recorded": datetime.datetime.now(datetime.UTC).isoformat(timespec="seconds"),
        }
        self._header = header
        self._command = list(command) if command else None
        # The header goes out with the first connection, once the token is known
        # and can be kept out of the stored command.
        self.writer = TraceWriter(out)
        self._header_written = False
        self.connections = 0
        self.frames = 0
        self._port = port
        self._server: Server | None = None
        self._pending: dict[ServerConnection, tuple[int, ClientConnection]] = {}
        self._relays: set[asyncio.Task[None]] = set()
        self._stopping = False
        # Who is on which side of the relay.
        self._near, self._far = ("app", "switch") if shape == "client" else ("switch", "app")

    @property
    def port(self) -> int:
        return self._port

    @property
    def url(self) -> str:
        """Where to point the listening side (for the client shape, with the upstream's path)."""
        host = f"[{self.host}]" if ":" in self.host else self.host
        path = urllib.parse.urlsplit(self.upstream).path or "/"
        return f"ws://{host}:{self._port}{path}"

    async def start(self) -> None:
        self._server = await serve(
            self._relay,
            self.host,
            self._port,
            process_request=self._open_upstream,
            select_subprotocol=self._select_subprotocol,
            compression=None,
            max_size=MAX_MESSAGE_BYTES,
            ping_interval=None,
            close_timeout=CLOSE_TIMEOUT,
            server_header="fenwix-sim-recorder",
            logger=logging.getLogger("fenwix_sim.websockets"),
        )
        self._port = self._server.sockets[0].getsockname()[1]

    def _write_header(self, token: str | None) -> None:
        if self._header_written:
            return
        self._header_written = True
        if self._command:
            command = without_token(command_template(self._command), token)
            if command is not None:
                self._header["command"] = command
            else:
                self._header["command_withheld"] = (
                    "no relayed connection showed the bearer token, so it could not be kept out of the command"
                    if not token
                    else "the bearer token appears in the command other than as a whole argument"
                )
                self._say(f"the application's command is not stored: {self._header['command_withheld']}")
        self.writer.header(self._header)

    async def close(self) -> None:
        # Connections closed from here on are closed by the recorder, not by either side.
        self._stopping = True
        self._write_header(None)
        if self._server is not None:
            self._server.close()
            await self._server.wait_closed()
            self._server = None
        for _, upstream in self._pending.values():
            await upstream.close()
        self._pending.clear()
        if self._relays:
            await asyncio.gather(*self._relays, return_exceptions=True)

    async def __aenter__(self) -> Recorder:
        await self.start()
        return self

    async def __aexit__(self, *_exc: object) -> None:
        await self.close()

    def _say(self, text: str) -> None:
        if self.transcript is not None:
            self.transcript(text)

    async def _open_upstream(self, connection: ServerConnection, request: Request) -> Response | None:
        headers: list[tuple[str, str]] = []
        authorization = request.headers.get("Authorization")
        if authorization is not None:
            headers.append(("Authorization", authorization))
        offered = [
            item.strip()
            for value in request.headers.get_all("Sec-WebSocket-Protocol")
            for item in value.split(",")
            if item.strip()
        ]
        try:
            upstream = await connect(
                self.upstream,
                additional_headers=headers,
                subprotocols=offered or None,  # type: ignore[arg-type]
                compression=None,
                proxy=None,
                max_size=MAX_MESSAGE_BYTES,
                ping_interval=None,
                close_timeout=CLOSE_TIMEOUT,
                open_timeout=10,
                user_agent_header="fenwix-sim-recorder",
                logger=logging.getLogger("fenwix_sim.websockets"),
            )
        except InvalidStatus as refused:
            answer = refused.response
            self._say(f"upstream refused an upgrade with HTTP {answer.status_code}; passed on")
            return Response(answer.status_code, answer.reason_phrase, Headers(answer.headers), answer.body)
        except (OSError, TimeoutError, InvalidHandshake) as exc:
            self._say(f"cannot reach the upstream {public_url(self.upstream)}: {exc}")
            body = f"upstream unreachable: {exc}".encode()
            return Response(502, "Bad Gateway", Headers([("Content-Length", str(len(body)))]), body)
        bearer = authorization.removeprefix("Bearer ").strip() if authorization else ""
        self._write_header(bearer or None)
        self.connections += 1
        self._pending[connection] = (self.connections, upstream)
        return None

    def _select_subprotocol(self, connection: ServerConnection, offered: Sequence[str]) -> str | None:
        pending = self._pending.get(connection)
        chosen = pending[1].subprotocol if pending is not None else None
        return chosen if chosen in offered else None

    async def _relay(self, near: ServerConnection) -> None:
        number, far = self._pending.pop(near)
        task = asyncio.current_task()
        assert task is not None
        self._relays.add(task)
        try:
            self.writer.opened(number, near.request.path if near.request else "", near.subprotocol)
            self._say(f"conn-{number}   ++ relayed to {public_url(self.upstream)}")
            pumps = [
                asyncio.create_task(self._pump(number, near, far, self._near)),
                asyncio.create_task(self._pump(number, far, near, self._far)),
            ]
            done, pending = await asyncio.wait(pumps, return_when=asyncio.FIRST_COMPLETED)
            first = next(iter(done))
            by, code, reason = first.result()
            if self._stopping:
                by = "recorder"
            self.writer.closed(number, by, code, reason)
            self._say(f"conn-{number}   -- closed by the {by} ({code})")
            # Pass the close on, then let the other pump see it.
            other = near if by == self._far else far
            await other.close(code if code is not None and code not in (1005, 1006) else 1000, reason or "")
            await asyncio.wait(pending, timeout=CLOSE_TIMEOUT)
            for task_left in pending:
                task_left.cancel()
            await asyncio.gather(*pending, return_exceptions=True)
        finally:
            self._relays.discard(task)
            await far.close()

    async def _pump(
        self, number: int, source: ClientConnection | ServerConnection, sink: Any, sender: str
    ) -> tuple[str, int | None, str | None]:
        try:
            async for message in source:
                try:
                    await sink.send(message)
                except ConnectionClosed:
                    # The other side went first: its close is the one to record,
                    # and this frame never reached it, so it stays out of the trace.
                    other = "switch" if sender == "app" else "app"
                    return other, sink.close_code, sink.close_reason
                self.writer.frame(number, sender, message)
                self.frames += 1
        except ConnectionClosed:
            pass
        return sender, source.close_code, source.close_reason
