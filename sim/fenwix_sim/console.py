"""The caller's console: a web page from which a developer is the caller.

``python -m fenwix_sim console`` runs a listening ``Switch`` that the
application under development connects to, and serves one page (the file
``console.html`` next to this module, no other assets) with a WebSocket
feed.  From the page a developer places calls into the application, through
the switch or by dialling the application's per-call server (a ``Dialer``
per URL), presses keys, hangs up, answers or rejects the legs the
application dials and the transfers it makes, and watches every command,
reply and event of each call.

Dialled parties never answer by themselves here: a leg rings until the
person at the console decides, or until the application's own time-out.

Feed messages (server to page), JSON objects with a ``type``:
``hello`` (switch URL, token, the history so far follows), ``apps`` (the
applications connected), ``call`` (a call's current state), ``entry`` (one
timeline line of a call), ``error``.  Page to server: ``{"action": "place" |
"dtmf" | "hangup" | "leg" | "transfer", ...}``.
"""

from __future__ import annotations

import asyncio
import ipaddress
import json
import logging
import urllib.parse
from importlib import resources
from typing import Any

from websockets.asyncio.server import Server, ServerConnection, serve
from websockets.datastructures import Headers
from websockets.exceptions import ConnectionClosed
from websockets.http11 import Request, Response

from .core import Simulator
from .dialer import Dialer, UpgradeRefused
from .model import Callee, Channel, Timing
from .switch import Switch
from .verbs import _far_end_answered

log = logging.getLogger("fenwix_sim")

FEED_PATH = "/console/ws"
SIP_DOMAIN = "sim.fenwix"


def page() -> bytes:
    """The console's page, as shipped in the package."""
    return resources.files("fenwix_sim").joinpath("console.html").read_bytes()


def _decode(text: str | bytes) -> Any:
    try:
        return json.loads(text)
    except (ValueError, UnicodeDecodeError):
        return None


class Console:
    def __init__(
        self,
        *,
        token: str = "tok",
        http: tuple[str, int] = ("127.0.0.1", 8080),
        listen: tuple[str, int] = ("127.0.0.1", 9090),
        timing: Timing | None = None,
    ) -> None:
        self.token = token
        self.http = http
        self.timing = timing or Timing(play=3.0, ring=0.5, dtmf_gap=0.1)
        self.switch = Switch(token, host=listen[0], port=listen[1], timing=self.timing)
        self._watch(self.switch, "s")
        self.dialers: dict[str, Dialer] = {}
        self.pages: set[ServerConnection] = set()
        self.history: list[dict[str, Any]] = []  # every entry and the latest state of each call, for new pages
        self.calls: dict[str, dict[str, Any]] = {}
        self._sims: dict[str, Simulator] = {"s": self.switch}
        self._server: Server | None = None
        self._loop: asyncio.AbstractEventLoop | None = None
        self._started = 0.0
        self._tasks: set[asyncio.Task[Any]] = set()

    # -- lifecycle -------------------------------------------------------------------

    @property
    def page_url(self) -> str:
        assert self._server is not None
        host, _ = self.http
        port = self._server.sockets[0].getsockname()[1]
        return f"http://{f'[{host}]' if ':' in host else host}:{port}/"

    async def start(self) -> None:
        self._loop = asyncio.get_running_loop()
        self._started = self._loop.time()
        await self.switch.start()
        host, port = self.http
        try:
            self._server = await serve(
                self._feed,
                host,
                port,
                process_request=self._http,
                compression=None,
                ping_interval=None,
                server_header="fenwix-sim-console",
                logger=logging.getLogger("fenwix_sim.websockets"),
            )
        except OSError:
            await self.switch.close()
            raise

    async def close(self) -> None:
        if self._server is not None:
            self._server.close()
            await self._server.wait_closed()
        for task in list(self._tasks):
            task.cancel()
        await asyncio.gather(*self._tasks, return_exceptions=True)
        for dialer in self.dialers.values():
            await dialer.close()
        await self.switch.close()

    async def __aenter__(self) -> Console:
        await self.start()
        return self

    async def __aexit__(self, *_exc: object) -> None:
        await self.close()

    # -- HTTP and the page's feed --------------------------------------------------------

    def _host_is_ours(self, host: str | None) -> bool:
        """Whether a Host header names this console by address (or as localhost).

        A page of another site can have its own name resolve to this machine
        (DNS rebinding) and then passes the Origin check below, since it sets
        Origin and Host alike; but its requests name the console by that site's
        name, never by an IP address or localhost.
        """
        if not host:
            return False
        name = urllib.parse.urlsplit(f"//{host}").hostname or ""
        if name in ("localhost", self.http[0].lower().strip("[]")):
            return True
        try:
            ipaddress.ip_address(name)
        except ValueError:
            return False
        return True

    def _http(self, connection: ServerConnection, request: Request) -> Response | None:
        path = urllib.parse.urlsplit(request.path).path
        host = request.headers.get("Host")
        if not self._host_is_ours(host):
            return _response(403, b"forbidden host", "text/plain")
        if path == FEED_PATH:
            origin = request.headers.get("Origin")
            # Only the console's own page may drive the calls.
            if origin is not None and urllib.parse.urlsplit(origin).netloc != host:
                return _response(403, b"forbidden origin", "text/plain")
            return None
        if path in ("/", "/index.html"):
            return _response(200, page(), "text/html; charset=utf-8")
        return _response(404, b"not found", "text/plain")

    async def _feed(self, websocket: ServerConnection) -> None:
        await websocket.send(
            json.dumps({"type": "hello", "switch_url": self.switch.url, "token": self.token, "domain": SIP_DOMAIN})
        )
        await websocket.send(json.dumps({"type": "apps", "apps": self._apps()}))
        for message in list(self.history):
            await websocket.send(json.dumps(message))
        self.pages.add(websocket)
        try:
            async for text in websocket:
                request = _decode(text)
                if isinstance(request, dict):
                    try:
                        await self._act(request)
                    except Exception as exc:
                        log.warning("console action %s failed: %r", request.get("action"), exc)
                        await websocket.send(json.dumps({"type": "error", "text": f"{request.get('action')}: {exc}"}))
        except ConnectionClosed:
            pass
        finally:
            self.pages.discard(websocket)

    def _broadcast(self, message: dict[str, Any]) -> None:
        data = json.dumps(message)
        for websocket in list(self.pages):
            task = asyncio.ensure_future(self._send(websocket, data))
            self._tasks.add(task)
            task.add_done_callback(self._tasks.discard)

    @staticmethod
    async def _send(websocket: ServerConnection, data: str) -> None:
        try:
            await websocket.send(data)
        except ConnectionClosed:
            pass

    # -- what the page asks ------------------------------------------------------------------

    async def _act(self, request: dict[str, Any]) -> None:
        action = request.get("action")
        if action == "place":
            await self._place(request)
            return
        key = str(request.get("call", ""))
        channel = self._channel(key)
        if action == "dtmf":
            digits = str(request.get("digits", ""))
            if not digits or any(d not in "0123456789*#ABCD" for d in digits):
                raise ValueError(f"not DTMF digits: {digits!r}")
            await channel.press(digits)
        elif action == "hangup":
            await channel.hangup()
        elif action == "leg":
            self._decide_leg(channel, str(request.get("leg", "")), bool(request.get("answer")))
        elif action == "transfer":
            transfer = channel.transfer
            if transfer is None or "decide" not in transfer:
                raise ValueError(f"no transfer is waiting on {channel.id}")
            if request.get("accept"):
                transfer["decide"](True)
            else:
                transfer["decide"](False, 603, "Decline")
        else:
            raise ValueError(f"unknown action {action!r}")
        self._refresh(key)

    async def _place(self, request: dict[str, Any]) -> None:
        name = str(request.get("name") or "").strip() or None
        number = str(request.get("number") or "").strip() or "1000"
        if any(c in number for c in " <>@;:\"'"):
            raise ValueError(f"not a caller number: {number!r}")
        from_uri = f"sip:{number}@{SIP_DOMAIN}"
        called = str(request.get("called") or "100").strip() or "100"
        to_uri = f"sip:{called}@{SIP_DOMAIN}"
        if request.get("shape") == "per-call":
            url = str(request.get("url") or "").strip()
            if not url.startswith(("ws://", "wss://")):
                raise ValueError("give the application's per-call server as ws://HOST:PORT/")
            dialer = self._dialer(url)
            try:
                await dialer.dial(from_uri=from_uri, to_uri=to_uri, display_name=name)
            except UpgradeRefused as refused:
                raise ValueError(f"{url} refused the call with HTTP {refused.response.status}") from None
            except OSError as exc:
                raise ValueError(f"cannot reach {url}: {exc.strerror or exc}") from None
            return
        app = str(request.get("app") or "").strip() or None
        if self.switch.app_connection(app) is None:
            which = f"application {app!r}" if app else "no application"
            raise ValueError(f"{which} is connected to {self.switch.url}" if app else f"{which} is connected yet")
        await self.switch.offer_call(app=app, from_uri=from_uri, to_uri=to_uri, display_name=name, timeout=1)

    def _dialer(self, url: str) -> Dialer:
        dialer = self.dialers.get(url)
        if dialer is None:
            dialer = Dialer(url, self.token, app="console", timing=self.timing)
            label = f"d{len(self.dialers) + 1}"
            self.dialers[url] = dialer
            self._sims[label] = dialer
            self._watch(dialer, label)
        return dialer

    def _channel(self, key: str) -> Channel:
        label, _, channel_id = key.partition(":")
        sim = self._sims.get(label)
        if sim is None:
            raise ValueError(f"no call {key!r}")
        try:
            return sim.channel(channel_id)
        except KeyError:
            raise ValueError(f"no call {key!r}") from None

    def _decide_leg(self, channel: Channel, leg: str, answer: bool) -> None:
        ringer = channel.ringer
        branch = next((b for b in ringer.branches if b.leg_id == leg), None) if ringer is not None else None
        if ringer is not None and branch is not None and branch.state == "ringing":
            if answer:
                ringer.answer(branch)
            else:
                ringer.reject(branch, 486, "Busy Here")
            return
        if leg == "far-end" and channel.state == "dialing":
            model = channel._require_model()
            if answer:
                _far_end_answered(model, channel, str(channel.payload.get("to", "")))
            else:
                model.end(channel, "failed", code=486, cause="rejected")
            return
        raise ValueError(f"leg {leg!r} of {channel.id} is not ringing")

    # -- what the switch reports -----------------------------------------------------------------

    def _watch(self, sim: Simulator, label: str) -> None:
        sim.model.default_callee = Callee.no_answer()  # the person at the console answers
        sim.monitors.append(lambda kind, details: self._seen(label, kind, details))

    def _now(self) -> float:
        return round(self._loop.time() - self._started, 3) if self._loop is not None else 0.0

    def _seen(self, label: str, kind: str, details: dict[str, Any]) -> None:
        if kind == "connection":
            self._broadcast({"type": "apps", "apps": self._apps()})
            return
        if kind == "command":
            command = details["command"]
            replies = [_decode(m) if isinstance(m, str) else None for m in details["replies"]]
            if command.verb == "hello":
                self._broadcast({"type": "apps", "apps": self._apps()})
            if command.channel is None:
                return
            channel_id = command.channel
            entry = {
                "kind": "command",
                "verb": f"{command.module}.{command.verb}" if command.module else command.verb,
                "args": command.args,
                "reply": replies[0] if replies else None,
            }
        else:
            frame = details["frame"]
            channel_id = frame.get("channel")
            if not isinstance(channel_id, str):
                return
            entry = {"kind": "event", "event": frame.get("event"), "payload": frame.get("payload")}
        key = f"{label}:{channel_id}"
        if key not in self.calls:
            self.calls[key] = {"shape": "client" if label == "s" else "per-call"}
        entry.update(type="entry", call=key, t=self._now())
        self.history.append(entry)
        self._broadcast(entry)
        self._refresh(key)

    def _refresh(self, key: str) -> None:
        try:
            channel = self._channel(key)
        except ValueError:
            return
        state = self._state(key, channel)
        self.history = [m for m in self.history if not (m["type"] == "call" and m["call"] == key)]
        self.history.append(state)
        self._broadcast(state)

    def _state(self, key: str, channel: Channel) -> dict[str, Any]:
        payload = channel.payload if isinstance(channel.payload, dict) else {}
        legs = []
        if channel.ringer is not None:
            legs = [{"leg": b.leg_id, "target": b.target} for b in channel.ringer.branches if b.state == "ringing"]
        if channel.state == "dialing" and channel.direction == "outbound" and channel.ringer is None:
            legs.append({"leg": "far-end", "target": str(payload.get("to", "?"))})
        transfer = channel.transfer
        recordings = [{"id": rid, "path": r.get("path")} for rid, r in channel.recordings.items()]
        return {
            "type": "call",
            "call": key,
            "channel": channel.id,
            "shape": self.calls.get(key, {}).get("shape"),
            "state": channel.state,
            "alive": channel.alive,
            "direction": channel.direction,
            "caller_name": payload.get("caller_name"),
            "from": payload.get("from"),
            "to": payload.get("to"),
            "playing": channel.playback.get("source") if channel.playback else None,
            "recordings": recordings,
            "legs": legs,
            "transfer": {"to": transfer.get("refer_to")} if transfer and "decide" in transfer else None,
            "end_reason": channel.end_reason,
        }

    def _apps(self) -> list[str]:
        return sorted({c.app for c in self.switch.live_connections if c.app})


def _response(status: int, body: bytes, content_type: str) -> Response:
    headers = Headers(
        [
            ("Content-Type", content_type),
            ("Content-Length", str(len(body))),
            ("Cache-Control", "no-store"),
            ("Connection", "close"),
        ]
    )
    reason = {200: "OK", 403: "Forbidden", 404: "Not Found"}.get(status, "Error")
    return Response(status, reason, headers, body)
