"""What the simulated switch does for each verb an application sends.

Every verb declares its arguments (``fenwix_sim.arguments``), which both the
``describe`` reply and the checks of a command's args come from.  A verb
checks its target, its arguments and the rules that tie them together first
and refuses with a ``Refusal`` (an error reply) before it changes anything,
then changes the model and returns its result; the events it emits go out
after the reply.
"""

from __future__ import annotations

import asyncio
import re
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

from .arguments import (
    Arg,
    Args,
    Base64,
    Bool,
    BoolOrTone,
    Choice,
    DialTargets,
    Digits,
    Int,
    IntOrInf,
    Members,
    OnlyTrue,
    RouteTargets,
    Str,
    StrMap,
    TransferTarget,
    U32_MAX,
    seconds,
)
from .model import Branch, Callee, CallModel, Channel, Refusal, Ringer

if TYPE_CHECKING:
    from .connection import Connection
    from .protocol import Command

SIP = "sip"
PRIVACY = ("allowed", "restricted")
DEFAULT_DIAL_TIMEOUT = 30
DEFAULT_ORIGINATE_TIMEOUT = 30
DEFAULT_CONTROLLER_TIMEOUT = 60
MAX_CONTROLLER_TIMEOUT = 180


@dataclass
class VerbContext:
    """One command being executed, with the application it came from."""

    model: CallModel
    command: Command
    app: str | None
    connection: Connection | None

    @property
    def verb(self) -> str:
        return self.command.verb

    def args(self) -> Args:
        """The command's args, checked against what the verb declares (bad_request otherwise)."""
        return Args(self.verb, self.command.args, VERBS[self.verb].args)

    def channel(self) -> Channel:
        """The channel named by the command's target {"channel": id}."""
        target = self.command.target
        if not isinstance(target, dict) or not isinstance(target.get("channel"), str):
            raise Refusal("bad_request", f'{self.verb} needs the target {{"channel": <id>}}')
        channel = self.model.find(target["channel"])
        if self.app is not None and channel.app is not None and channel.app != self.app:
            raise Refusal("forbidden", f"channel {channel.id} belongs to application {channel.app}")
        return channel


@dataclass(frozen=True)
class Verb:
    """One verb the switch understands: its arguments, and the events it can cause."""

    name: str
    module: str | None
    run: Callable[[VerbContext], Any]
    args: dict[str, Arg] = field(default_factory=dict)
    events: tuple[str, ...] = ()
    channel_target: bool = True


VERBS: dict[str, Verb] = {}


def verb(
    name: str,
    *,
    module: str | None = SIP,
    args: dict[str, Arg] | None = None,
    events: tuple[str, ...] = (),
    channel_target: bool = True,
) -> Callable[[Callable[[VerbContext], Any]], Callable[[VerbContext], Any]]:
    def register(run: Callable[[VerbContext], Any]) -> Callable[[VerbContext], Any]:
        VERBS[name] = Verb(name, module, run, dict(args or {}), events, channel_target)
        return run

    return register


def describe() -> dict[str, Any]:
    """The adapter schema a ``describe`` command returns."""
    modules: dict[str, Any] = {}
    for definition in VERBS.values():
        entry = modules.setdefault(definition.module or "control", {"verbs": {}})
        entry["verbs"][definition.name] = {
            "target": {"channel": "string"} if definition.channel_target else None,
            "args": {key: arg.text for key, arg in definition.args.items()},
            "events": list(definition.events),
        }
    modules["control"]["verbs"].update(
        {
            "hello": {"target": None, "args": {"app": "string", "protocol": "integer"}, "events": []},
            "resync": {"target": None, "args": None, "events": []},
            "describe": {"target": None, "args": None, "events": []},
        }
    )
    return {"adapters": modules}


def _refuse_unless_live_unanswered(channel: Channel, verb_name: str) -> None:
    if channel.state == "answered":
        raise Refusal("invalid_state", f"{verb_name}: channel {channel.id} is already answered")
    if channel.state == "dialing":
        raise Refusal("invalid_state", f"{verb_name}: channel {channel.id} is an outbound call still dialling")


def _require_media(channel: Channel, verb_name: str) -> None:
    if not channel.anchored:
        raise Refusal("not_found", f"{verb_name}: channel {channel.id} has no anchored media session")


def _require_fenwix_rtp(model: CallModel, verb_name: str, code: str = "unsupported_verb") -> None:
    if model.media_backend != "fenwix-rtp":
        raise Refusal(code, f"{verb_name} needs the fenwix-rtp media backend (this switch runs {model.media_backend})")


IDENTITY = ("from", "from_display", "p_asserted_identity", "next_hop", "number_policy", "format", "privacy", "headers")


def _identity(args: Args) -> dict[str, Any]:
    """The calling-identity members a transfer or a replacement gives its new leg."""
    if args["number_policy"] is not None and args["format"] is not None:
        raise Refusal("bad_request", f'{args.verb}: "number_policy" and "format" cannot be given together')
    return {key: args[key] for key in IDENTITY if args[key]}


# -- answering and ending ---------------------------------------------------------


@verb(
    "answer",
    args={
        "code": Int(100, 299, default=200),
        "reason": Str(),
        "body": Str(),
        "content_type": Str(),
        "anchor": OnlyTrue(),
        "profile": Str(default="voice_ai"),
        "ws_uri": Str(),
    },
    events=("ChannelStateChange", "MediaStarted"),
)
def answer(ctx: VerbContext) -> Any:
    channel = ctx.channel()
    _refuse_unless_live_unanswered(channel, "answer")
    args = ctx.args()
    if args["anchor"] and args.given("code"):
        raise Refusal("bad_request", 'answer: "anchor" and "code" do not go together')
    model = ctx.model
    if args["anchor"]:
        profile = args["profile"]
        _require_fenwix_rtp(model, "answer with anchor", code="unavailable")
        channel.anchored = True
        channel.profile = profile
        model.set_state(channel, "answered", code=200)
        media = {"profile": profile}
        if args["ws_uri"] is not None:
            media["ws_uri"] = _expand_uri(args["ws_uri"], channel)
        model.emit(channel, "MediaStarted", media)
        return {"channel": channel.id, "state": "answered", "anchored": True, "profile": profile}
    code = args["code"]
    if code < 200:
        model.set_state(channel, "ringing" if code == 180 else "progress", code=code)
        return {"channel": channel.id, "state": channel.state, "code": code}
    model.set_state(channel, "answered", code=code)
    return {"channel": channel.id, "state": "answered", "code": code}


@verb("ring", args={"reason": Str()}, events=("ChannelStateChange",))
def ring(ctx: VerbContext) -> Any:
    channel = ctx.channel()
    ctx.args()
    _refuse_unless_live_unanswered(channel, "ring")
    ctx.model.set_state(channel, "ringing", code=180)
    return {"channel": channel.id, "state": "ringing"}


@verb("progress", events=("ChannelStateChange",))
def progress(ctx: VerbContext) -> Any:
    channel = ctx.channel()
    ctx.args()
    _refuse_unless_live_unanswered(channel, "progress")
    ctx.model.set_state(channel, "progress", code=183)
    return {"channel": channel.id, "state": "progress"}


@verb("reject", args={"code": Int(300, 699, required=True), "reason": Str()}, events=("StasisEnd",))
def reject(ctx: VerbContext) -> Any:
    channel = ctx.channel()
    args = ctx.args()
    code, reason = args["code"], args["reason"]
    _refuse_unless_live_unanswered(channel, "reject")
    details = {"code": code} if reason is None else {"code": code, "sip_reason": reason}
    ctx.model.end(channel, "rejected", **details)
    return {"channel": channel.id, "state": "ended", "code": code}


@verb("hangup", args={"reason": Str()}, events=("ChannelHangupRequest", "StasisEnd"))
def hangup(ctx: VerbContext) -> Any:
    channel = ctx.channel()
    reason = ctx.args()["reason"]
    request = {"initiator": "control"}
    if reason is not None:
        request["reason"] = reason
    ctx.model.end(channel, "hangup", hangup_request=request)
    return {"channel": channel.id, "state": "ended"}


@verb("drop", args={"reason": Str(), "ban": Bool(default=False)}, events=("StasisEnd",))
def drop(ctx: VerbContext) -> Any:
    channel = ctx.channel()
    args = ctx.args()
    if channel.state == "answered":
        raise Refusal("invalid_state", f"drop: channel {channel.id} is answered and is owed a BYE; use hangup")
    if channel.state == "dialing":
        raise Refusal("invalid_state", f"drop: channel {channel.id} is ringing phones; use hangup to cancel them")
    channel.banned = args["ban"]
    details = {} if args["reason"] is None else {"sip_reason": args["reason"]}
    ctx.model.end(channel, "dropped", **details)
    return {"channel": channel.id, "state": "ended", "banned": channel.banned}


@verb("hold")
def hold(ctx: VerbContext) -> Any:
    channel = ctx.channel()
    ctx.args()
    if not channel.anchored:
        raise Refusal("invalid_state", f"hold: the media of channel {channel.id} is only relayed")
    channel.held = True
    return {"channel": channel.id, "held": True}


@verb("unhold")
def unhold(ctx: VerbContext) -> Any:
    channel = ctx.channel()
    ctx.args()
    if not channel.anchored:
        raise Refusal("invalid_state", f"unhold: the media of channel {channel.id} is only relayed")
    channel.held = False
    return {"channel": channel.id, "held": False}


# -- playback and DTMF ---------------------------------------------------------------

PLAY_SOURCES = ("file", "db_id", "blob", "tone", "url")


@verb(
    "play",
    args={
        "file": Str(),
        "db_id": Int(),
        "blob": Base64(),
        "tone": Str(),
        "url": Str(),
        "repeat": IntOrInf(),
        "start_ms": Int(),
        "duration_ms": Int(),
        "gain_decibels": Int(-(2**31), 2**31 - 1, bounds="hidden"),
        "to_tag": Str(),
    },
    events=("PlayStarted", "PlayFinished"),
)
def play(ctx: VerbContext) -> Any:
    channel = ctx.channel()
    args = ctx.args()
    sources = [key for key in PLAY_SOURCES if args[key] is not None]
    if len(sources) != 1:
        raise Refusal("bad_request", "play needs exactly one of file, db_id, blob, tone or url")
    source = sources[0]
    repeat, duration_ms = args["repeat"], args["duration_ms"]
    _require_media(channel, "play")
    model = ctx.model
    if channel.playback is not None:
        model.finish_playback(channel, "replaced")
    playback_id = f"pb-{model.next_number('playback')}"
    channel.playback = {"playback_id": playback_id, "source": {source: args[source]}}
    started = {"playback_id": playback_id, "source": {source: args[source]}}
    if repeat is not None:
        started["repeat"] = repeat
    model.emit(channel, "PlayStarted", started)
    if not isinstance(repeat, str):  # "inf" plays until stopped
        plays = 1 if repeat is None else repeat
        length = model.timing.play if duration_ms is None else duration_ms / 1000
        channel.playback["timer"] = model.later(
            plays * length, lambda: _playback_done(model, channel, playback_id), channel
        )
    return {"channel": channel.id, "playback_id": playback_id}


def _playback_done(model: CallModel, channel: Channel, playback_id: str) -> None:
    if channel.playback is not None and channel.playback["playback_id"] == playback_id:
        channel.playback["timer"] = None
        model.finish_playback(channel, "finished")


@verb("stop", events=("PlayFinished",))
def stop(ctx: VerbContext) -> Any:
    channel = ctx.channel()
    ctx.args()
    playing = channel.playback is not None
    if playing:
        ctx.model.finish_playback(channel, "stopped")
    return {"channel": channel.id, "stopped": playing}


@verb(
    "dtmf",
    args={
        "digits": Digits(required=True),
        "duration_ms": Int(),
        "volume_dbm0": Int(-(2**63)),
        "pause_ms": Int(),
        "to_tag": Str(),
    },
)
def dtmf(ctx: VerbContext) -> Any:
    channel = ctx.channel()
    digits = ctx.args()["digits"]
    _require_media(channel, "dtmf")
    return {"channel": channel.id, "digits": digits}


# -- recording and streaming ------------------------------------------------------------


@verb(
    "record_start",
    args={
        "direction": Choice("ingress", "egress", "both", default="ingress"),
        "channels": Choice("mono", "stereo", default="mono"),
        "max_duration_ms": Int(),
        "silence_ms": Int(),
        "path": Str(),
    },
    events=("RecordingFinished",),
)
def record_start(ctx: VerbContext) -> Any:
    channel = ctx.channel()
    args = ctx.args()
    direction, layout, max_duration_ms = args["direction"], args["channels"], args["max_duration_ms"]
    model = ctx.model
    _require_fenwix_rtp(model, "record_start")
    _require_media(channel, "record_start")
    recording_id = f"rec-{model.next_number('recording')}"
    path = args["path"] or f"/var/spool/fenwix/recordings/{recording_id}.wav"
    loop_time = _loop_time()
    recording: dict[str, Any] = {
        "path": path,
        "direction": direction,
        "channels": layout,
        "started": loop_time,
        "timer": None,
    }
    channel.recordings[recording_id] = recording
    if max_duration_ms is not None:
        recording["timer"] = model.later(
            max_duration_ms / 1000, lambda: model.finish_recording(channel, recording_id, "max_duration"), channel
        )
    return {"channel": channel.id, "recording_id": recording_id, "path": path}


@verb("record_stop", args={"recording_id": Str()}, events=("RecordingFinished",))
def record_stop(ctx: VerbContext) -> Any:
    channel = ctx.channel()
    recording_id = ctx.args()["recording_id"]
    if recording_id is not None and recording_id not in channel.recordings:
        raise Refusal("not_found", f"record_stop: no recording {recording_id} on channel {channel.id}")
    stopping = [recording_id] if recording_id is not None else list(channel.recordings)
    for rid in stopping:
        ctx.model.finish_recording(channel, rid, "stopped")
    return {"channel": channel.id, "stopped": stopping}


@verb(
    "stream_start",
    args={
        "ws_uri": Str(required=True),
        "mode": Choice("tee", "bridge", default="tee"),
        "direction": Choice("both", "caller", "callee"),
        "channels": Int(1, 2, bounds="listed"),
        "sample_rate": Int(8000, 48000, step=1000),
        "profile": Str(),
    },
    events=("WsTeeStarted", "WsBridgeStarted"),
)
def stream_start(ctx: VerbContext) -> Any:
    channel = ctx.channel()
    args = ctx.args()
    ws_uri, mode, direction, profile = args["ws_uri"], args["mode"], args["direction"], args["profile"]
    layout, sample_rate = args["channels"], args["sample_rate"]
    if mode == "bridge" and (direction or layout or sample_rate):
        raise Refusal("bad_request", "stream_start: direction, channels and sample_rate shape a tee, not a bridge")
    if mode == "tee" and profile is not None:
        raise Refusal("bad_request", "stream_start: profile shapes a bridge, not a tee")
    if layout == 2 and direction not in (None, "both"):
        raise Refusal("bad_request", 'stream_start: stereo needs direction "both"')
    model = ctx.model
    _require_fenwix_rtp(model, "stream_start")
    _require_media(channel, "stream_start")
    expanded = _expand_uri(ws_uri, channel)
    if mode == "tee":
        if channel.tee is not None:
            raise Refusal("invalid_state", f"stream_start: channel {channel.id} already has a tee; stop it first")
        channel.tee = {"ws_uri": expanded}
        model.emit(
            channel,
            "WsTeeStarted",
            {
                "ws_uri": expanded,
                "direction": direction or "both",
                "channels": layout or 1,
                "sample_rate": sample_rate or 16000,
            },
        )
    else:
        repointed = channel.ws_bridge is not None
        channel.ws_bridge = {"ws_uri": expanded, "profile": profile}
        started = {"ws_uri": expanded, "repointed": repointed}
        if profile is not None:
            started["profile"] = profile
        model.emit(channel, "WsBridgeStarted", started)
    return {"channel": channel.id, "mode": mode, "ws_uri": expanded}


@verb("stream_stop", args={"mode": Choice("tee", "bridge", default="tee")}, events=("WsTeeEnded", "WsBridgeEnded"))
def stream_stop(ctx: VerbContext) -> Any:
    channel = ctx.channel()
    mode = ctx.args()["mode"]
    model = ctx.model
    if mode == "tee":
        stopped = channel.tee is not None
        if stopped:
            model.emit(channel, "WsTeeEnded", {"ws_uri": channel.tee["ws_uri"], "reason": "stopped"})
            channel.tee = None
        return {"channel": channel.id, "mode": "tee", "stopped": stopped}
    if channel.ws_bridge is None:
        raise Refusal("invalid_state", f"stream_stop: channel {channel.id} has no WebSocket bridge to detach")
    model.emit(channel, "WsBridgeEnded", {"ws_uri": channel.ws_bridge["ws_uri"], "reason": "stopped"})
    channel.ws_bridge = None
    return {"channel": channel.id, "mode": "bridge", "stopped": True}


def _expand_uri(uri: str, channel: Channel) -> str:
    """Expand the placeholders a switch fills into stream URIs ({call_id} is the SIP Call-ID)."""
    values = {
        "call_id": channel.sip_call_id,
        "from_tag": f"tag-{channel.id}",
        "from_user": str(channel.payload.get("caller", "")),
        "to_user": str(channel.payload.get("called", "")),
    }
    return re.sub(r"\{(call_id|from_tag|from_user|to_user)\}", lambda m: values[m.group(1)], uri)


def _loop_time() -> float:
    return asyncio.get_running_loop().time()


# -- dialling and routing ---------------------------------------------------------------


def _branches(ctx: VerbContext, targets: list[tuple[str, str | None]]) -> list[Branch]:
    """One branch per URI target and per contact registered at an address-of-record."""
    model = ctx.model
    branches = []
    for uri, aor in targets:
        contacts = model.registrar.get(uri, []) if aor is not None else [uri]
        for contact in contacts:
            branches.append(
                Branch(
                    leg_id=f"leg-{model.next_number('leg')}",
                    leg_sip_call_id=model.new_sip_call_id(),
                    target=contact,
                    aor=aor,
                    callee=model.callee_for(contact),
                )
            )
    return branches


@verb(
    "dial",
    args={
        "targets": DialTargets(required=True),
        "strategy": Choice("parallel", "sequential", default="parallel"),
        "timeout": seconds(default=DEFAULT_DIAL_TIMEOUT),
        "headers": StrMap(),
        "profile": Str(),
        "from": Str(),
        "from_display": Str(),
        "p_asserted_identity": Str(),
        "privacy": Choice(*PRIVACY),
        "on_answer": Choice("connect", "bridge", default="connect"),
        "ringback": BoolOrTone(),
    },
    events=("DialBranch", "DialBranchFailed", "DialAnswered", "DialFailed", "ChannelStateChange", "ChannelBridged"),
)
def dial(ctx: VerbContext) -> Any:
    channel = ctx.channel()
    args = ctx.args()
    targets, strategy, timeout = args["targets"], args["strategy"], args["timeout"]
    on_answer, ringback = args["on_answer"], args["ringback"]
    if ringback is not None and on_answer != "bridge":
        raise Refusal("bad_request", 'dial: "ringback" needs on_answer "bridge"')
    model = ctx.model
    if channel.ringer is not None:
        raise Refusal("invalid_state", f"dial: a dial is already in progress on channel {channel.id}")
    if on_answer == "connect":
        _refuse_unless_live_unanswered(channel, "dial")
    else:
        if channel.state != "answered":
            raise Refusal("invalid_state", f'dial with on_answer "bridge": channel {channel.id} is not answered')
        if not channel.anchored:
            raise Refusal("invalid_state", f'dial with on_answer "bridge": channel {channel.id} is not anchored')
        if channel.bridge is not None:
            raise Refusal("invalid_state", f'dial with on_answer "bridge": channel {channel.id} is already bridged')
    branches = _branches(ctx, targets)
    if not branches:
        raise Refusal("not_found", "dial: no target yielded a branch (nobody registered)")
    result: dict[str, Any] = {"channel": channel.id, "targets": len(branches), "strategy": strategy, "timeout": timeout}
    if on_answer == "bridge":
        result.update(
            on_answer="bridge",
            group_id=f"grp-{model.next_number('group')}",
            total_timeout=timeout,
            ringback="ringback_eu" if ringback is None or ringback is True else ringback,
            branches=[b.payload() for b in branches],
        )

    def answered(branch: Branch) -> None:
        channel.ringer = None
        if on_answer == "connect":
            channel.peer_leg = branch.payload()
            model.emit(channel, "DialAnswered", {**branch.payload(), "code": 200})
            model.set_state(channel, "answered", code=200)
            return
        phone = model.create_channel(
            app=channel.app, state="answered", direction="outbound", sip_call_id=branch.leg_sip_call_id
        )
        bridge_id = f"br-{model.next_number('bridge')}"
        channel.bridge = {"with": phone.id, "bridge_id": bridge_id, "on_peer_hangup": "hangup"}
        phone.bridge = {"with": channel.id, "bridge_id": bridge_id, "on_peer_hangup": "hangup"}
        model.emit(channel, "DialAnswered", {**branch.payload(), "code": 200, "channel": phone.id})
        model.emit(channel, "ChannelBridged", {"with": phone.id, "bridge_id": bridge_id})

    def failed(code: int, reason: str, cause: str) -> None:
        channel.ringer = None
        model.emit(
            channel,
            "DialFailed",
            {"code": code, "reason": reason, "cause": cause, "branches": [b.outcome() for b in branches]},
        )

    channel.ringer = Ringer(
        model, channel, branches, strategy=strategy, timeout=timeout, on_answer=answered, on_fail=failed
    )
    channel.ringer.start()
    return result


@verb("cancel_dial", args={"reason": Str()}, events=("DialBranchFailed", "DialFailed"))
def cancel_dial(ctx: VerbContext) -> Any:
    channel = ctx.channel()
    reason = ctx.args()["reason"]
    ringer = channel.ringer
    if ringer is None or not ringer.active or channel.state == "dialing":
        raise Refusal("invalid_state", f"cancel_dial: nothing is ringing for channel {channel.id}")
    cancelled = ringer.cancel(reason or "cancelled")
    return {"channel": channel.id, "cancelled": cancelled}


@verb(
    "route",
    args={
        "targets": RouteTargets(required=True),
        "strategy": Choice("sequential", "single", unsupported=True, default="sequential"),
        "headers": StrMap(),
    },
    events=("StasisEnd",),
)
def route(ctx: VerbContext) -> Any:
    channel = ctx.channel()
    args = ctx.args()
    targets = args["targets"]
    if args["strategy"] == "single" and len(targets) != 1:
        raise Refusal("bad_request", 'route: strategy "single" takes exactly one target')
    if channel.state == "dialing":
        raise Refusal("invalid_state", f"route: channel {channel.id} is an outbound call still dialling")
    ctx.model.end(channel, "routed")
    return {"channel": channel.id, "state": "routing", "targets": len(targets)}


# -- bridging --------------------------------------------------------------------------


@verb(
    "bridge",
    args={"with": Str("channel id", required=True), "on_peer_hangup": Choice("hangup", "hold", default="hangup")},
    events=("ChannelBridged",),
)
def bridge(ctx: VerbContext) -> Any:
    channel = ctx.channel()
    args = ctx.args()
    other_id, policy = args["with"], args["on_peer_hangup"]
    if other_id == channel.id:
        raise Refusal("bad_request", f"bridge: channel {channel.id} named twice")
    model = ctx.model
    other = model.find(other_id)
    if ctx.app is not None and other.app is not None and other.app != ctx.app:
        raise Refusal("forbidden", f"bridge: channel {other.id} belongs to application {other.app}")
    for leg in (channel, other):
        if leg.state != "answered":
            raise Refusal("invalid_state", f"bridge: channel {leg.id} is not answered")
        if leg.bridge is not None:
            raise Refusal("invalid_state", f"bridge: channel {leg.id} is already bridged")
    bridge_id = f"br-{model.next_number('bridge')}"
    channel.bridge = {"with": other.id, "bridge_id": bridge_id, "on_peer_hangup": policy}
    other.bridge = {"with": channel.id, "bridge_id": bridge_id, "on_peer_hangup": policy}
    other.held = channel.held = False

    def bridged() -> None:
        for leg, peer in ((channel, other), (other, channel)):
            if leg.alive and leg.bridge is not None and leg.bridge["bridge_id"] == bridge_id:
                model.emit(leg, "ChannelBridged", {"with": peer.id, "bridge_id": bridge_id})

    model.later(model.timing.reinvite, bridged, channel)
    return {
        "channel": channel.id,
        "with": other.id,
        "call_id": channel.call_id,
        "peer_call_id": other.call_id,
        "anchored": channel.anchored,
        "on_peer_hangup": policy,
        "state": "bridging",
    }


@verb("unbridge", args={"reason": Str(default="unbridged")}, events=("ChannelUnbridged",))
def unbridge(ctx: VerbContext) -> Any:
    channel = ctx.channel()
    reason = ctx.args()["reason"]
    if channel.bridge is None:
        raise Refusal("invalid_state", f"unbridge: channel {channel.id} is not bridged")
    model = ctx.model
    other_id = channel.bridge["with"]
    channel.bridge = None
    channel.held = True
    model.emit(channel, "ChannelUnbridged", {"with": other_id, "reason": reason})
    other = model.channels.get(other_id)
    if other is not None and other.bridge is not None:
        other.bridge = None
        other.held = True
        model.emit(other, "ChannelUnbridged", {"with": channel.id, "reason": reason})
    return {"channel": channel.id, "with": other_id, "reason": reason, "state": "unbridged"}


# -- transfers ----------------------------------------------------------------------------


def _run_transfer(model: CallModel, channel: Channel, refer_to: str, *, end_after: bool) -> None:
    """REFER progress for ``refer_to``, then its verdict; a completed transfer takes the call away."""
    callee = model.callee_for(refer_to)
    step = model.timing.reinvite
    transfer: dict[str, Any] = {"refer_to": refer_to}
    channel.transfer = transfer

    def report(event: str, stage: str, status: int, reason: str) -> None:
        if channel.transfer is transfer and channel.alive:
            model.emit(
                channel, event, {"stage": stage, "refer_to": refer_to, "status": status, "reason": reason, "attempt": 1}
            )

    def decide(accepted: bool, code: int = 603, reason: str = "Decline") -> None:
        if channel.transfer is not transfer or not channel.alive:
            return
        if not accepted:
            report("TransferFailed", "failed", code, reason)
            channel.transfer = None
            return
        report("TransferProgress", "ringing", 180, "Ringing")
        report("TransferCompleted", "completed", 200, "OK")
        channel.transfer = None
        if end_after:
            model.end(channel, "transferred", refer_to=refer_to)

    def verdict() -> None:
        if callee.reject is not None:
            decide(False, callee.reject, callee.reason or "Rejected")
        else:
            decide(True)

    # A target that never answers by itself leaves the verdict to whoever calls decide().
    transfer["decide"] = decide
    model.later(step, lambda: report("TransferProgress", "trying", 100, "Trying"), channel)
    if not callee.never_answers:
        delay = model.timing.ring if callee.answer_after is None else callee.answer_after
        model.later(step + delay, verdict, channel)


@verb(
    "refer",
    args={"to": Str("URI string", required=True)},
    events=("TransferProgress", "TransferCompleted", "TransferFailed", "StasisEnd"),
)
def refer(ctx: VerbContext) -> Any:
    channel = ctx.channel()
    to = ctx.args()["to"]
    if channel.state != "answered":
        raise Refusal("invalid_state", f"refer: channel {channel.id} is not answered")
    if channel.transfer is not None:
        raise Refusal("invalid_state", f"refer: a transfer is already running on channel {channel.id}")
    _run_transfer(ctx.model, channel, to, end_after=True)
    return {"channel": channel.id, "to": to, "state": "referring"}


@verb(
    "accept_refer",
    args={
        "target": TransferTarget(),
        "mode": Choice("terminate", "transparent", "controller", default="terminate"),
        "next_hop": Str(),
        "profile": Str(),
        "timeout": seconds(1, MAX_CONTROLLER_TIMEOUT, default=DEFAULT_CONTROLLER_TIMEOUT, note="controller"),
        "from": Str(),
        "from_display": Str(),
        "p_asserted_identity": Str(),
        "privacy": Choice(*PRIVACY),
        "headers": StrMap(),
        "number_policy": Str(),
        "format": Choice("e164", "plain", "international", "national"),
    },
    events=("TransferProgress", "TransferCompleted", "TransferFailed", "TransferTimedOut"),
)
def accept_refer(ctx: VerbContext) -> Any:
    channel = ctx.channel()
    args = ctx.args()
    mode, target, timeout = args["mode"], args["target"], args["timeout"]
    model = ctx.model
    if mode == "controller":
        extra = sorted(set(args.data) - {"mode", "timeout"})
        if extra:
            raise Refusal(
                "bad_request",
                f'accept_refer mode "controller" dials no leg: it takes timeout only, not {", ".join(extra)}',
            )
    else:
        if args.given("timeout"):
            raise Refusal("bad_request", 'accept_refer: "timeout" applies to mode "controller"')
        identity = _identity(args)
        if mode == "transparent" and (identity.keys() - {"next_hop", "headers"} or (target and target[1])):
            raise Refusal(
                "bad_request",
                "accept_refer: a transparent transfer dials no leg of its own; identity and aor apply to terminate",
            )
        if target is not None and target[1] is not None and not model.registrar.get(target[1]):
            raise Refusal("not_found", f"accept_refer: nobody is registered at {target[1]}")
    pending = channel.pending_refer
    if pending is None:
        raise Refusal("not_found", f"accept_refer: no REFER is pending on channel {channel.id}")
    channel.pending_refer = None
    if mode == "controller":
        controller: dict[str, Any] = {"referrer_leg": pending["referrer_leg"], "refer_to": pending["refer_to"]}
        channel.controller_transfer = controller

        def timed_out() -> None:
            if channel.controller_transfer is controller:
                channel.controller_transfer = None
                model.emit(
                    channel,
                    "TransferTimedOut",
                    {"reason": "timeout", "code": 503, "referrer_leg": controller["referrer_leg"]},
                )

        controller["timer"] = model.later(timeout, timed_out, channel)
        return {"channel": channel.id, "mode": "controller", "timeout": timeout, "refer_to": pending["refer_to"]}
    refer_to = target[0] if target is not None else pending["refer_to"]
    _run_transfer(model, channel, refer_to, end_after=True)
    return {"channel": channel.id, "mode": mode, "target": refer_to, "state": "transferring"}


@verb("reject_refer", args={"code": Int(300, 699, required=True), "reason": Str()})
def reject_refer(ctx: VerbContext) -> Any:
    channel = ctx.channel()
    code = ctx.args()["code"]
    if channel.pending_refer is None:
        raise Refusal("not_found", f"reject_refer: no REFER is pending on channel {channel.id}")
    channel.pending_refer = None
    return {"channel": channel.id, "code": code}


@verb("complete_refer", args={"code": Int(200, 699, required=True), "reason": Str()})
def complete_refer(ctx: VerbContext) -> Any:
    channel = ctx.channel()
    code = ctx.args()["code"]
    controller = channel.controller_transfer
    if controller is None:
        raise Refusal("invalid_state", f"complete_refer: no controller transfer is open on channel {channel.id}")
    channel.controller_transfer = None
    controller["timer"].cancel()
    return {"channel": channel.id, "code": code}


@verb(
    "replace_peer",
    args={
        "target": TransferTarget(required=True),
        "replace_a_leg": Bool(default=False),
        "profile": Str(),
        "timeout": seconds(default=0),
        "next_hop": Str(),
        "from": Str(),
        "from_display": Str(),
        "p_asserted_identity": Str(),
        "privacy": Choice(*PRIVACY),
        "headers": StrMap(),
        "number_policy": Str(),
        "format": Str(),
    },
    events=("PeerReplaced", "ReplaceFailed"),
)
def replace_peer(ctx: VerbContext) -> Any:
    channel = ctx.channel()
    args = ctx.args()
    (target_uri, aor), replace_a_leg, timeout = args["target"], args["replace_a_leg"], args["timeout"]
    _identity(args)
    model = ctx.model
    if aor is not None and not model.registrar.get(aor):
        raise Refusal("not_found", f"replace_peer: nobody is registered at {aor}")
    if channel.state != "answered":
        raise Refusal("invalid_state", f"replace_peer: channel {channel.id} is not answered")
    if not replace_a_leg and channel.peer_leg is None and channel.bridge is None:
        raise Refusal("invalid_state", f"replace_peer: channel {channel.id} has no peer leg")
    if channel.replacing is not None:
        raise Refusal("invalid_state", f"replace_peer: a replacement is already in flight on channel {channel.id}")
    contact = model.registrar[aor][0] if aor is not None else target_uri
    callee = model.callee_for(contact)
    attempt: dict[str, Any] = {"target": target_uri}
    channel.replacing = attempt
    leg = {"leg_id": f"leg-{model.next_number('leg')}", "leg_sip_call_id": model.new_sip_call_id(), "target": contact}

    def finish(event: str, payload: dict[str, Any]) -> None:
        if channel.replacing is attempt and channel.alive:
            channel.replacing = None
            model.emit(channel, event, payload)

    def answered() -> None:
        if channel.replacing is attempt and not replace_a_leg:
            channel.peer_leg = leg
        finish("PeerReplaced", {**leg, "replaced": "a" if replace_a_leg else "b"})

    if callee.reject is not None:
        delay = model.timing.ring if callee.answer_after is None else callee.answer_after
        model.later(
            delay,
            lambda: finish(
                "ReplaceFailed", {"target": target_uri, "code": callee.reject, "reason": callee.reason or "Rejected"}
            ),
            channel,
        )
    elif not callee.never_answers:
        delay = model.timing.ring if callee.answer_after is None else callee.answer_after
        model.later(delay, answered, channel)
    if timeout:
        model.later(
            timeout,
            lambda: finish("ReplaceFailed", {"target": target_uri, "code": 408, "reason": "Request Timeout"}),
            channel,
        )
    return {"channel": channel.id, "replacement": "dialing", "target": target_uri}


# -- headers and variables ----------------------------------------------------------------


@verb("set_header", args={"name": Str(required=True), "value": Str(required=True, empty_ok=True)})
def set_header(ctx: VerbContext) -> Any:
    channel = ctx.channel()
    args = ctx.args()
    name, value = args["name"], args["value"]
    existing = next((key for key in channel.headers if key.lower() == name.lower()), None)
    if existing is not None:
        del channel.headers[existing]
    channel.headers[name] = value
    return {"channel": channel.id, "name": name, "value": value}


@verb("get_header", args={"name": Str(required=True)})
def get_header(ctx: VerbContext) -> Any:
    channel = ctx.channel()
    name = ctx.args()["name"]
    return {"channel": channel.id, "name": name, "value": channel.header(name)}


@verb("remove_header", args={"name": Str(required=True)})
def remove_header(ctx: VerbContext) -> Any:
    channel = ctx.channel()
    name = ctx.args()["name"]
    existing = next((key for key in channel.headers if key.lower() == name.lower()), None)
    if existing is not None:
        del channel.headers[existing]
    return {"channel": channel.id, "name": name, "removed": existing is not None}


@verb("get_var", module=None, args={"key": Str(required=True)})
def get_var(ctx: VerbContext) -> Any:
    channel = ctx.channel()
    key = ctx.args()["key"]
    return {"channel": channel.id, "key": key, "value": channel.vars.get(key)}


@verb("set_var", module=None, args={"key": Str(required=True), "value": Str(required=True, empty_ok=True)})
def set_var(ctx: VerbContext) -> Any:
    channel = ctx.channel()
    args = ctx.args()
    key, value = args["key"], args["value"]
    channel.vars[key] = value
    ctx.model.host.channels_changed()
    return {"channel": channel.id, "key": key, "value": value}


# -- placing calls ---------------------------------------------------------------------------


@verb(
    "originate",
    channel_target=False,
    args={
        "channel": Str(required=True, note="the new channel's id"),
        "to": Str("URI string"),
        "aor": Str("address-of-record"),
        "media": OnlyTrue(),
        "profile": Str(),
        "ws_uri": Str(),
        "sdp": Str(),
        "body": Str(),
        "content_type": Str(),
        "from": Str(),
        "from_display": Str(),
        "to_display": Str(),
        "next_hop": Str(),
        "p_asserted_identity": Str(),
        "privacy": Choice(*PRIVACY),
        "headers": StrMap(),
        "timeout": seconds(default=DEFAULT_ORIGINATE_TIMEOUT),
        "on_lost": Str(),
        "vars": StrMap(),
        "session_timer": Members(
            {
                "expires": Int(0, U32_MAX, bounds="hidden"),
                "min_se": Int(0, U32_MAX, bounds="hidden"),
                "refresher": Choice("uac", "uas", "b2bua"),
            }
        ),
        "strategy": Choice("parallel", "sequential", default="parallel", note="aor"),
        "total_timeout": seconds(default=0, note="aor"),
    },
    events=(
        "StasisStart",
        "ChannelStateChange",
        "DialBranch",
        "DialBranchFailed",
        "DialAnswered",
        "DialFailed",
        "StasisEnd",
    ),
)
def originate(ctx: VerbContext) -> Any:
    if ctx.command.target is not None:
        raise Refusal("bad_request", "originate takes no target")
    args = ctx.args()
    channel_id, to, aor, media = args["channel"], args["to"], args["aor"], args["media"]
    if (to is None) == (aor is None):
        raise Refusal("bad_request", 'originate needs exactly one of "to" and "aor"')
    if [bool(media), args["sdp"] is not None, args["body"] is not None].count(True) != 1:
        raise Refusal("bad_request", 'originate needs exactly one media plan: "media": true, "sdp" or "body"')
    if args["content_type"] is not None and args["body"] is None:
        raise Refusal("bad_request", 'originate: "content_type" goes with "body"')
    if not media and (args.given("profile") or args.given("ws_uri")):
        raise Refusal("bad_request", 'originate: "profile" and "ws_uri" go with "media": true')
    if to is not None and (args.given("strategy") or args.given("total_timeout")):
        raise Refusal("bad_request", 'originate: "strategy" and "total_timeout" go with "aor"')
    strategy, total_timeout = args["strategy"], args["total_timeout"]
    model = ctx.model
    if channel_id in model.channels:
        raise Refusal("conflict", f"originate: channel id {channel_id} is in use")
    branches: list[Branch] = []
    if aor is not None:
        branches = _branches(ctx, [(aor, aor)])
        if not branches:
            raise Refusal("not_found", f"originate: nobody is registered at {aor}")

    channel = model.create_channel(
        channel_id,
        app=ctx.app,
        state="dialing",
        direction="outbound",
        vars=args["vars"],
        headers=args["headers"],
        anchored=bool(media),
    )
    start_payload = {
        "direction": "outbound",
        "state": "dialing",
        "originated": True,
        "from": args.data.get("from", "sip:fenwix@sim.fenwix"),
    }
    if to is not None:
        start_payload["to"] = to
        model.announce(channel, start_payload)
        _ring_originated(model, channel, to, args["timeout"])
        return {"channel": channel.id, "call_id": channel.call_id, "sip_call_id": channel.sip_call_id}

    channel.group_id = f"grp-{model.next_number('group')}"
    start_payload["aor"] = aor
    model.announce(channel, start_payload)

    def answered(branch: Branch) -> None:
        channel.ringer = None
        channel.peer_leg = branch.payload()
        model.emit(channel, "DialAnswered", {**branch.payload(), "code": 200})
        channel.group_id = None  # from the answer on, events carry the call's own id
        model.set_state(channel, "answered", code=200)

    def failed(code: int, reason: str, cause: str) -> None:
        channel.ringer = None
        model.emit(
            channel,
            "DialFailed",
            {"code": code, "reason": reason, "cause": cause, "branches": [b.outcome() for b in branches]},
        )
        model.end(channel, "failed", code=code, cause=cause)

    channel.ringer = Ringer(
        model, channel, branches, strategy=strategy, timeout=total_timeout, on_answer=answered, on_fail=failed
    )
    channel.ringer.start()
    return {
        "channel": channel.id,
        "group_id": channel.group_id,
        "aor": aor,
        "strategy": strategy,
        "total_timeout": total_timeout,
        "branches": [b.payload() for b in branches],
    }


def _ring_originated(model: CallModel, channel: Channel, to: str, timeout: int) -> None:
    """The far end of a placed call answers, refuses or lets the time-out pass."""
    callee: Callee = model.callee_for(to)

    def while_dialing(action: Callable[[], None]) -> Callable[[], None]:
        return lambda: action() if channel.state == "dialing" else None

    delay = model.timing.ring if callee.answer_after is None else callee.answer_after
    if callee.reject is not None:
        model.later(
            delay, while_dialing(lambda: model.end(channel, "failed", code=callee.reject, cause="rejected")), channel
        )
    elif not callee.never_answers:
        model.later(delay, while_dialing(lambda: _far_end_answered(model, channel, to)), channel)
    if timeout:
        model.later(timeout, while_dialing(lambda: model.end(channel, "failed", code=408, cause="timeout")), channel)


def _far_end_answered(model: CallModel, channel: Channel, to: str) -> None:
    channel.peer_leg = {
        "leg_id": f"leg-{model.next_number('leg')}",
        "leg_sip_call_id": channel.sip_call_id,
        "target": to,
    }
    model.set_state(channel, "answered", code=200)
