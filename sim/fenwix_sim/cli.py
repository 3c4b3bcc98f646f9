"""Command line of the simulator: ``python -m fenwix_sim listen|dial|console|record|replay ...``.

``listen`` runs a switch that applications connect to and, once one has
said hello, offers it simulated inbound calls.  ``dial`` plays the switch
that dials an application's per-call server, one connection per call.  Both
print a one-line transcript of every command, reply, event and connection.
``console`` serves a web page from which a developer is the caller.
``record`` relays a session between an application and a switch into a
trace; ``replay`` plays a trace's switch side back against the application
and reports the first command that differs.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import logging
import math
import os
import re
import signal
import sys
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from websockets.exceptions import InvalidHandshake

from .dialer import Dialer, UpgradeRefused
from .model import Caller, Channel, Timing
from .switch import DEFAULT_PATH, Switch

EXAMPLES = """\
examples:
  # a switch on port 9090 that offers two calls; each caller presses 1 then #
  # after the greeting and hangs up 5 s after the answer
  python -m fenwix_sim listen --listen 127.0.0.1:9090 --token secret \\
      --calls 2 --dtmf 1# --dtmf-after play --hangup-after 5

  # an ephemeral port, learnt from a file; channels survive a kill -9
  python -m fenwix_sim listen --listen 127.0.0.1:0 --port-file /tmp/port \\
      --state-file /tmp/channels.json

  # dial three calls into an application's per-call server
  python -m fenwix_sim dial ws://127.0.0.1:8790/ --token secret --calls 3 --dtmf 42

  # one run through three menu branches: alice presses 1, bob presses 2 and
  # hangs up 4 s after the answer, dave presses nothing and hangs up at once
  python -m fenwix_sim listen --caller alice:1 --caller bob:2:4 --caller dave::0 \\
      --dtmf-after play --exit-after-calls
"""

APP_EXIT_TIMEOUT = 5.0  # how long a recorded application may take to exit once told to stop

# The domain of the calling party a --caller NAME stands for, the one of the
# default --from and --to URIs.
SIP_DOMAIN = "sim.fenwix"
CALLER_FORM = "NAME:DIGITS[:HANGUP_AFTER]"
NOTHING_TO_DIAL = f"nothing to dial: give --calls N or --caller {CALLER_FORM}"
_CALLER_NAME = re.compile(r"[A-Za-z0-9._+-]+")
_DTMF_DIGITS = re.compile(r"[0-9*#A-D]*")


@dataclass(frozen=True)
class CallerArgument:
    """One --caller value: who calls, what they press, and when they hang up."""

    name: str
    digits: str
    hangup_after: float | None

    @property
    def uri(self) -> str:
        return f"sip:{self.name}@{SIP_DOMAIN}"


@dataclass(frozen=True)
class PlannedCall:
    """A call the command line places: its scripted caller and calling party."""

    caller: Caller
    from_uri: str


def _address(text: str) -> tuple[str, int]:
    host, sep, port = text.rpartition(":")
    if not sep or not host or not port.isdigit() or int(port) > 65535:
        raise argparse.ArgumentTypeError(f"expected HOST:PORT (such as 127.0.0.1:9090), not {text!r}")
    return host.strip("[]"), int(port)


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number of seconds, not {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected a non-negative number of seconds, not {text!r}")
    return value


def _caller_argument(text: str) -> CallerArgument:
    parts = text.split(":")
    if len(parts) not in (2, 3):
        raise argparse.ArgumentTypeError(f"expected {CALLER_FORM} (such as alice:1# or dave::0), not {text!r}")
    name, digits = parts[0], parts[1]
    if not _CALLER_NAME.fullmatch(name):
        raise argparse.ArgumentTypeError(
            f"expected {CALLER_FORM} whose NAME is made of letters, digits, '.', '_', '+' and '-', not {text!r}"
        )
    if not _DTMF_DIGITS.fullmatch(digits):
        raise argparse.ArgumentTypeError(
            f"expected {CALLER_FORM} whose DIGITS are made of 0-9, *, # and A-D (or are empty), not {text!r}"
        )
    if len(parts) == 2:
        return CallerArgument(name, digits, None)
    try:
        hangup_after = float(parts[2])
    except ValueError:
        hangup_after = math.nan
    # Leaving HANGUP_AFTER out is how a caller stays on: "inf" and "nan" are no numbers of seconds.
    if not math.isfinite(hangup_after) or hangup_after < 0:
        raise argparse.ArgumentTypeError(
            f"expected {CALLER_FORM} whose HANGUP_AFTER is a non-negative number of seconds, not {text!r}"
        )
    return CallerArgument(name, digits, hangup_after)


def _count(text: str) -> int:
    if not text.isdigit():
        raise argparse.ArgumentTypeError(f"expected a whole number, not {text!r}")
    return int(text)


def _add_common(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--token", default="tok", help="bearer token of the upgrade (default: %(default)s)")
    parser.add_argument(
        "--caller",
        dest="callers",
        type=_caller_argument,
        action="append",
        default=[],
        metavar=CALLER_FORM,
        help=f"place one call from sip:NAME@{SIP_DOMAIN} whose caller presses DIGITS (may be empty) and, with "
        "HANGUP_AFTER, hangs up that many seconds after the answer (repeatable; these calls come first, in order)",
    )
    parser.add_argument(
        "--calls",
        type=_count,
        default=0,
        metavar="N",
        help="number of simulated calls to place after the --caller ones, with the callers that --dtmf, "
        "--hangup-after and --from describe (default: %(default)s)",
    )
    parser.add_argument(
        "--call-interval",
        type=_seconds,
        default=0.2,
        metavar="SEC",
        help="pause between two calls (default: %(default)s)",
    )
    caller = parser.add_argument_group(
        "caller behaviour",
        "--dtmf, --hangup-after and --from describe the callers of the --calls N calls (a --caller value says "
        "the same for its call); the other options apply to every call.",
    )
    caller.add_argument(
        "--dtmf", default="", metavar="DIGITS", help="digits the caller presses, as ChannelDtmfReceived events"
    )
    caller.add_argument(
        "--dtmf-after",
        choices=("answer", "play"),
        default="answer",
        help="press them once the call is answered or once the first announcement has finished (default: %(default)s)",
    )
    caller.add_argument(
        "--dtmf-delay",
        type=_seconds,
        default=0.1,
        metavar="SEC",
        help="wait before the first digit (default: %(default)s)",
    )
    caller.add_argument(
        "--hangup-after", type=_seconds, metavar="SEC", help="hang up this long after the answer (default: never)"
    )
    caller.add_argument(
        "--abandon-after",
        type=_seconds,
        metavar="SEC",
        help="give up this long after the offer if nobody answered (default: never)",
    )
    caller.add_argument(
        "--from",
        dest="from_uri",
        default="sip:alice@sim.fenwix",
        metavar="URI",
        help="calling party (default: %(default)s)",
    )
    caller.add_argument(
        "--to", dest="to_uri", default="sip:100@sim.fenwix", metavar="URI", help="called party (default: %(default)s)"
    )
    timing = parser.add_argument_group("timing")
    timing.add_argument(
        "--play-seconds",
        type=_seconds,
        default=0.2,
        metavar="SEC",
        help="length of every announcement (default: %(default)s)",
    )
    timing.add_argument(
        "--ring-seconds",
        type=_seconds,
        default=0.2,
        metavar="SEC",
        help="how long dialled parties ring before answering (default: %(default)s)",
    )
    timing.add_argument(
        "--dtmf-gap", type=_seconds, default=0.1, metavar="SEC", help="pause between two digits (default: %(default)s)"
    )
    output = parser.add_argument_group("output")
    output.add_argument("--quiet", action="store_true", help="print no transcript, only the essentials")
    output.add_argument(
        "--log-level",
        default="WARNING",
        choices=("DEBUG", "INFO", "WARNING", "ERROR"),
        help="level of the simulator's log on stderr (default: %(default)s)",
    )


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m fenwix_sim",
        description="Simulate the fenwix switch's control plane (the fenwix-control.v1 WebSocket protocol) "
        "for testing and demonstrating applications without a switch.",
        epilog=EXAMPLES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="{listen,dial,console,record,replay}")

    listen = commands.add_parser(
        "listen",
        help="run a switch that applications connect to",
        description="Listen for applications (Authorization: Bearer <token>, subprotocol fenwix-control.v1), "
        "answer hello/resync/describe and every call verb, and offer simulated inbound calls to the "
        "application once it has said hello.  Runs until interrupted (SIGINT/SIGTERM), or with --exit-after-calls "
        "until the offered calls have ended.",
    )
    listen.add_argument(
        "--listen",
        type=_address,
        default=("127.0.0.1", 9090),
        metavar="HOST:PORT",
        help="address to listen on; port 0 picks a free one (default: 127.0.0.1:9090)",
    )
    listen.add_argument("--path", default=DEFAULT_PATH, help="path of the printed URL (default: %(default)s)")
    listen.add_argument(
        "--port-file", type=Path, metavar="PATH", help="write the listening port to this file once listening"
    )
    listen.add_argument(
        "--state-file",
        type=Path,
        metavar="PATH",
        help="keep live channels in this JSON file and resume them at start-up, so that resync after a restart reports them",
    )
    listen.add_argument(
        "--app", metavar="NAME", help="offer calls only to this application (default: whichever has said hello)"
    )
    listen.add_argument(
        "--first-call-after",
        type=_seconds,
        default=0.5,
        metavar="SEC",
        help="wait this long after the application's hello before the first call, so that it has "
        "registered its call handler (default: %(default)s)",
    )
    listen.add_argument("--exit-after-calls", action="store_true", help="exit once every offered call has ended")
    listen.set_defaults(command_parser=listen)
    _add_common(listen)

    dial = commands.add_parser(
        "dial",
        help="dial calls into an application's per-call server",
        description="Open one WebSocket connection per call to URL, presenting the bearer token, push the "
        "call's StasisStart as the first frame and answer its verbs.  Exits once every call has ended "
        "(status 0), or with status 1 when an upgrade is refused or calls outlast --timeout.",
    )
    dial.add_argument("url", metavar="URL", help="the application's per-call server, such as ws://127.0.0.1:8790/")
    dial.add_argument("--app", default="sim", help="application name written into event frames (default: %(default)s)")
    dial.add_argument(
        "--subprotocol",
        action="append",
        metavar="NAME",
        help='subprotocol to request (repeatable; "none" requests none; default: fenwix-control.v1)',
    )
    dial.add_argument(
        "--timeout",
        type=_seconds,
        default=60.0,
        metavar="SEC",
        help="give up when the calls have not ended after this long (default: %(default)s)",
    )
    dial.set_defaults(command_parser=dial)
    _add_common(dial)
    _add_console(commands)
    _add_record_and_replay(commands)
    return parser


def _add_console(commands: Any) -> None:
    console = commands.add_parser(
        "console",
        help="a web page from which you are the caller",
        description="Serve a web page on localhost from which you place calls into your running application "
        "(connected to the console's switch, or dialled at its per-call server), press keys, hang up, answer "
        "or reject the legs it dials and the transfers it makes, and watch each call's commands and events.",
    )
    console.add_argument(
        "--http",
        type=_address,
        default=("127.0.0.1", 8080),
        metavar="HOST:PORT",
        help="address of the web page; port 0 picks a free one (default: 127.0.0.1:8080)",
    )
    console.add_argument(
        "--listen",
        type=_address,
        default=("127.0.0.1", 9090),
        metavar="HOST:PORT",
        help="address of the switch applications connect to; port 0 picks a free one (default: 127.0.0.1:9090)",
    )
    console.add_argument("--token", default="tok", help="bearer token of the switch (default: %(default)s)")
    console.add_argument(
        "--play-seconds",
        type=_seconds,
        default=3.0,
        metavar="SEC",
        help="length of every announcement (default: %(default)s)",
    )
    console.add_argument(
        "--log-level",
        default="WARNING",
        choices=("DEBUG", "INFO", "WARNING", "ERROR"),
        help="level of the simulator's log on stderr (default: %(default)s)",
    )
    console.set_defaults(command_parser=console)


def _add_record_and_replay(commands: Any) -> None:
    record = commands.add_parser(
        "record",
        help="relay a session between an application and a switch into a trace",
        description="Listen at ADDR, relay every connection to the upstream URL (same Authorization header, same "
        "subprotocols) and every frame both ways unchanged, and write each frame with its direction and time "
        "to a JSON Lines trace.  The token is never written.  With a COMMAND after --, start the application "
        "({url} in it stands for the recorder's address) and stop once it exits, with its exit status; "
        "otherwise run until SIGINT/SIGTERM.  SIGINT/SIGTERM stop the recording with status 0 (a started "
        "application is sent SIGTERM, and SIGKILL after 5 s).",
    )
    record.add_argument(
        "--upstream", required=True, metavar="URL", help="the switch (or, --shape per-call, the application)"
    )
    record.add_argument(
        "--listen",
        type=_address,
        default=("127.0.0.1", 0),
        metavar="HOST:PORT",
        help="where the application (--shape per-call: the switch) connects (default: an ephemeral port)",
    )
    record.add_argument("--out", required=True, type=Path, metavar="TRACE", help="the trace file to write")
    record.add_argument(
        "--shape",
        choices=("client", "per-call"),
        default="client",
        help="client: the application connects to the switch; per-call: the switch dials the application "
        "(default: %(default)s)",
    )
    record.add_argument(
        "--port-file", type=Path, metavar="PATH", help="write the listening port to this file once listening"
    )
    record.add_argument("--quiet", action="store_true", help="print only the essentials")
    record.add_argument("app_command", nargs="*", metavar="-- COMMAND", help="start the application with this")
    record.set_defaults(command_parser=record)

    replay = commands.add_parser(
        "replay",
        help="play a trace's switch side against the application and check its commands",
        description="Play the switch's frames of TRACE against the application and compare every command it "
        "sends with the recorded one (verb, module, target and args; ids and timing may differ).  Reports the "
        "first divergence and exits 1, or exits 0 when the whole trace was played.  The application is started "
        "by the COMMAND after -- ({url} stands for where it must connect), else by the command stored in the "
        "trace; without either, start it yourself once the replayer says where it listens.",
    )
    replay.add_argument("trace", type=Path, metavar="TRACE", help="a trace written by record")
    replay.add_argument(
        "--listen",
        type=_address,
        default=("127.0.0.1", 0),
        metavar="HOST:PORT",
        help="where the application connects, for a client-shape trace (default: an ephemeral port)",
    )
    replay.add_argument(
        "--connect", metavar="URL", help="the application's per-call server, for a per-call trace (required there)"
    )
    replay.add_argument(
        "--token", help="the bearer token to require (client shape; default: any) or to present (per-call; default: tok)"
    )
    replay.add_argument(
        "--step-timeout",
        type=_seconds,
        default=10.0,
        metavar="SEC",
        help="how long the application may take to send an expected command (default: %(default)s)",
    )
    replay.add_argument(
        "--no-stored-command",
        action="store_true",
        help="do not start the command stored in the trace; wait for the application to be started separately",
    )
    replay.add_argument("app_command", nargs="*", metavar="-- COMMAND", help="start the application with this")
    replay.set_defaults(command_parser=replay)


def _planned_calls(options: argparse.Namespace) -> list[PlannedCall]:
    """The calls to place: one per --caller, in order, then --calls N alike."""

    def caller(dtmf: str, hangup_after: float | None) -> Caller:
        return Caller(
            dtmf=dtmf,
            dtmf_after=options.dtmf_after,
            dtmf_delay=options.dtmf_delay,
            hangup_after=hangup_after,
            abandon_after=options.abandon_after,
        )

    planned = [PlannedCall(caller(c.digits, c.hangup_after), c.uri) for c in options.callers]
    common = PlannedCall(caller(options.dtmf, options.hangup_after), options.from_uri)
    return planned + [common] * options.calls


def _timing(options: argparse.Namespace) -> Timing:
    return Timing(play=options.play_seconds, ring=options.ring_seconds, dtmf_gap=options.dtmf_gap)


def _say(line: str) -> None:
    print(line, flush=True)


def _write_port(path: Path, port: int) -> None:
    temporary = path.with_name(path.name + ".tmp")
    temporary.write_text(f"{port}\n")
    os.replace(temporary, path)


@contextlib.contextmanager
def _stopped_by_signals(stop: asyncio.Event) -> Iterator[None]:
    """SIGINT and SIGTERM set `stop` inside the block."""
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(signum, stop.set)
    try:
        yield
    finally:
        for signum in (signal.SIGINT, signal.SIGTERM):
            loop.remove_signal_handler(signum)


async def _offer_calls(
    switch: Switch, options: argparse.Namespace, planned: list[PlannedCall], offered: list[Channel]
) -> None:
    while len(offered) < len(planned):
        call = planned[len(offered)]
        connection = await switch.wait_for_app(options.app, timeout=365 * 24 * 3600)
        await asyncio.sleep(options.call_interval if offered else options.first_call_after)
        if connection.closed:
            continue  # offer the same call to the application's next connection
        offered.append(
            await switch.offer_call(
                app=connection.app,
                caller=call.caller,
                from_uri=call.from_uri,
                to_uri=options.to_uri,
            )
        )


async def run_listen(options: argparse.Namespace) -> int:
    host, port = options.listen
    switch = Switch(
        options.token,
        host=host,
        port=port,
        path=options.path,
        timing=_timing(options),
        state_file=options.state_file,
        transcript=None if options.quiet else _say,
    )
    try:
        await switch.start()
    except OSError as exc:
        print(f"fenwix-sim: cannot listen on {host}:{port}: {exc.strerror or exc}", file=sys.stderr)
        return 1
    except ValueError as exc:
        print(f"fenwix-sim: {exc}", file=sys.stderr)
        return 1
    # Whoever started us may stop us as soon as we say where we listen, so
    # the signals are ours before that.
    stop = asyncio.Event()
    with _stopped_by_signals(stop):
        return await _serve_listening(switch, options, stop)


async def _serve_listening(switch: Switch, options: argparse.Namespace, stop: asyncio.Event) -> int:
    # The switch's transcript leaves this line to whoever started it; it is
    # printed with --quiet too, as the first line.
    _say(f"listening on {switch.url}")
    if options.port_file is not None:
        _write_port(options.port_file, switch.port)
    offered: list[Channel] = []
    planned = _planned_calls(options)
    tasks = []
    if planned:
        offering = asyncio.create_task(_offer_calls(switch, options, planned, offered))
        tasks.append(offering)
        if options.exit_after_calls:

            async def finish_when_done() -> None:
                await offering
                await switch.wait_until(
                    lambda: all(not c.alive for c in offered), timeout=365 * 24 * 3600, what="the calls to end"
                )
                stop.set()

            tasks.append(asyncio.create_task(finish_when_done()))
    try:
        await stop.wait()
    finally:
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        await switch.close()
    _say(f"stopped after {len(offered)} offered call(s)")
    return 0


async def run_dial(options: argparse.Namespace) -> int:
    subprotocols: Sequence[str] | None
    if options.subprotocol is None:
        subprotocols = ("fenwix-control.v1",)
    elif options.subprotocol == ["none"]:
        subprotocols = None
    else:
        subprotocols = tuple(options.subprotocol)
    dialer = Dialer(
        options.url,
        options.token,
        app=options.app,
        subprotocols=subprotocols,
        timing=_timing(options),
        transcript=None if options.quiet else _say,
    )
    failures = 0
    calls: list[Channel] = []
    try:
        for number, planned in enumerate(_planned_calls(options)):
            if number:
                await asyncio.sleep(options.call_interval)
            try:
                call = await dialer.dial(caller=planned.caller, from_uri=planned.from_uri, to_uri=options.to_uri)
            except UpgradeRefused as refused:
                failures += 1
                _say(
                    f"call {number + 1}: upgrade refused with HTTP {refused.response.status} {refused.response.text!r}"
                )
                continue
            except (OSError, TimeoutError, InvalidHandshake) as exc:
                failures += 1
                _say(f"call {number + 1}: cannot reach {options.url}: {exc}")
                continue
            calls.append(call)
            _say(f"{call.id}: dialled, HTTP {call.upgrade.status}, subprotocol {call.upgrade.subprotocol}")
        try:
            await dialer.wait_until(
                lambda: all(not c.alive for c in calls), timeout=options.timeout, what="the calls to end"
            )
        except TimeoutError:
            still = [c.id for c in calls if c.alive]
            _say(f"calls still up after {options.timeout}s: {', '.join(still)}")
            failures += len(still)
    finally:
        await dialer.close()
    _say(f"{len(calls)} call(s) dialled, {failures} failure(s)")
    return 1 if failures else 0


def _stderr(text: str) -> None:
    print(text, file=sys.stderr, flush=True)


async def run_record(options: argparse.Namespace) -> int:
    from .trace import Recorder, expand_command

    host, port = options.listen
    command = list(options.app_command)
    try:
        out = open(options.out, "w", encoding="utf-8")
    except OSError as exc:
        _stderr(f"fenwix-sim: cannot write {options.out}: {exc.strerror or exc}")
        return 1
    with out:
        recorder = Recorder(
            options.upstream,
            out,
            host=host,
            port=port,
            shape=options.shape,
            command=command or None,
            transcript=None if options.quiet else _say,
        )
        try:
            await recorder.start()
        except OSError as exc:
            _stderr(f"fenwix-sim: cannot listen on {host}:{port}: {exc.strerror or exc}")
            return 1
        stop = asyncio.Event()
        status = 0
        with _stopped_by_signals(stop):
            try:
                _say(f"recording to {options.out}; listening on {recorder.url}")
                if options.port_file is not None:
                    _write_port(options.port_file, recorder.port)
                if command:
                    argv = expand_command(command, url=recorder.url)
                    try:
                        process = await asyncio.create_subprocess_exec(*argv, stdin=asyncio.subprocess.DEVNULL)
                    except OSError as exc:
                        _stderr(f"fenwix-sim: cannot start {argv[0]}: {exc.strerror or exc}")
                        return 1
                    exited = asyncio.ensure_future(process.wait())
                    stopped = asyncio.ensure_future(stop.wait())
                    await asyncio.wait({exited, stopped}, return_when=asyncio.FIRST_COMPLETED)
                    stopped.cancel()
                    if exited.done():
                        status = exited.result()
                        _say(f"the application exited with status {status}")
                    else:
                        # Stopped by hand: the recording is complete, whatever the
                        # application says to being stopped.
                        status = 0
                        process.terminate()
                        try:
                            code = await asyncio.wait_for(exited, APP_EXIT_TIMEOUT)
                        except TimeoutError:
                            process.kill()
                            code = await process.wait()
                        _say(f"the application was stopped (status {code})")
                else:
                    await stop.wait()
            finally:
                await recorder.close()
        _say(f"recorded {recorder.frames} frame(s) on {recorder.connections} connection(s) to {options.out}")
        return status


async def run_replay(options: argparse.Namespace) -> int:
    from .replay import Replay
    from .trace import TraceError, load_trace

    try:
        trace = load_trace(options.trace)
    except TraceError as exc:
        _stderr(f"fenwix-sim: {exc}")
        return 2
    command = list(options.app_command) or (None if options.no_stored_command else trace.command)
    if trace.shape == "per-call" and not options.connect:
        options.command_parser.error("a per-call trace is replayed by dialling the application: give --connect URL")
    replay = Replay(
        trace,
        listen=options.listen,
        connect_url=options.connect,
        token=options.token,
        command=command,
        step_timeout=options.step_timeout,
        say=lambda text: _say(f"replay: {text}"),
    )
    try:
        result = await replay.run()
    except OSError as exc:
        _stderr(f"fenwix-sim: cannot replay: {exc.strerror or exc}")
        return 1
    _say(result.summary())
    return 0 if result.ok else 1


async def run_console(options: argparse.Namespace) -> int:
    from .console import Console

    console = Console(
        token=options.token,
        http=options.http,
        listen=options.listen,
        timing=Timing(play=options.play_seconds, ring=0.5, dtmf_gap=0.1),
    )
    try:
        await console.start()
    except OSError as exc:
        _stderr(f"fenwix-sim: cannot listen: {exc.strerror or exc}")
        return 1
    stop = asyncio.Event()
    with _stopped_by_signals(stop):
        try:
            _say(f"console on {console.page_url}")
            _say(f"switch listening on {console.switch.url} (token {options.token})")
            await stop.wait()
        finally:
            await console.close()
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    options = parser.parse_args(argv)
    if options.command in ("record", "replay", "console"):
        logging.basicConfig(level=options.log_level if options.command == "console" else "WARNING",
                            format="%(levelname)s %(name)s: %(message)s", stream=sys.stderr)
        runner = {"record": run_record, "replay": run_replay, "console": run_console}[options.command]
        try:
            return asyncio.run(runner(options))
        except KeyboardInterrupt:
            return 130
    places_calls = bool(options.calls or options.callers)
    if options.command == "listen" and options.exit_after_calls and not places_calls:
        options.command_parser.error(
            f"--exit-after-calls needs calls to wait for: give --calls N or --caller {CALLER_FORM}"
        )
    if options.command == "dial" and not places_calls:
        options.command_parser.error(NOTHING_TO_DIAL)
    logging.basicConfig(level=options.log_level, format="%(levelname)s %(name)s: %(message)s", stream=sys.stderr)
    runner = run_listen if options.command == "listen" else run_dial
    try:
        return asyncio.run(runner(options))
    except KeyboardInterrupt:
        return 130
