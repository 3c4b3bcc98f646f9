"""The command line, run as a subprocess the way demos and fault tests run it."""

from __future__ import annotations

import asyncio
import contextlib
import itertools
import json
import signal
import subprocess
import sys
from pathlib import Path
from typing import Any

import pytest
from sim_appclient import AppClient
from websockets.asyncio.client import connect
from websockets.asyncio.server import serve
from websockets.exceptions import ConnectionClosed

from fenwix_sim.cli import main

COMMAND = [sys.executable, "-m", "fenwix_sim"]


def test_help_runs_as_a_module_and_describes_the_options():
    shown = subprocess.run([*COMMAND, "listen", "--help"], capture_output=True, text=True, timeout=30)
    assert shown.returncode == 0
    for option in ("--listen HOST:PORT", "--port-file", "--state-file", "--calls", "--dtmf", "--hangup-after"):
        assert option in shown.stdout


NOTHING_TO_DIAL = "nothing to dial: give --calls N or --caller NAME:DIGITS[:HANGUP_AFTER]"


@pytest.mark.parametrize(
    ("arguments", "complaint"),
    [
        (["listen", "--listen", "nowhere"], "expected HOST:PORT"),
        (["dial"], "URL"),
        (["listen", "--calls", "-1"], "expected a whole number"),
        (["dial", "ws://127.0.0.1:1/"], NOTHING_TO_DIAL),
        (["dial", "ws://127.0.0.1:1/", "--calls", "0", "--dtmf", "1"], NOTHING_TO_DIAL),
        (["listen", "--exit-after-calls"], "--exit-after-calls needs calls to wait for"),
    ],
)
def test_bad_arguments_are_usage_errors(capsys, arguments, complaint):
    with pytest.raises(SystemExit) as exited:
        main(arguments)
    assert exited.value.code == 2
    assert complaint in capsys.readouterr().err


@pytest.mark.parametrize("command", [["listen"], ["dial", "ws://127.0.0.1:1/"]])
@pytest.mark.parametrize(
    ("value", "complaint"),
    [
        ("alice", "expected NAME:DIGITS[:HANGUP_AFTER] (such as"),
        ("alice:1:2:3", "expected NAME:DIGITS[:HANGUP_AFTER] (such as"),
        (":1", "whose NAME is"),
        ("al ice:1", "whose NAME is"),
        ("alice@example.org:1", "whose NAME is"),
        ("alice:1x", "whose DIGITS are"),
        ("alice:1:", "whose HANGUP_AFTER is"),
        ("alice:1:soon", "whose HANGUP_AFTER is"),
        ("alice:1:-1", "whose HANGUP_AFTER is"),
        ("alice:1:nan", "whose HANGUP_AFTER is"),
    ],
)
def test_a_malformed_caller_is_a_usage_error_naming_the_form(capsys, command, value, complaint):
    with pytest.raises(SystemExit) as exited:
        main([*command, "--caller", "bob:2", "--caller", value])
    assert exited.value.code == 2
    error = capsys.readouterr().err
    assert "argument --caller: expected NAME:DIGITS[:HANGUP_AFTER]" in error
    assert complaint in error and repr(value) in error


async def start_listener(tmp_path: Path, *arguments: str, port: int = 0) -> tuple[asyncio.subprocess.Process, int]:
    port_file = tmp_path / "port"
    port_file.unlink(missing_ok=True)
    process = await asyncio.create_subprocess_exec(
        *COMMAND,
        "listen",
        "--listen",
        f"127.0.0.1:{port}",
        "--port-file",
        str(port_file),
        *arguments,
        stdout=asyncio.subprocess.PIPE,
        stderr=asyncio.subprocess.PIPE,
    )
    async with asyncio.timeout(20):
        while not port_file.exists():
            if process.returncode is not None:
                raise AssertionError(f"the simulator exited early: {(await process.stderr.read()).decode()}")
            await asyncio.sleep(0.05)
    return process, int(port_file.read_text())


async def test_listen_offers_a_scripted_call_and_exits_when_it_has_ended(tmp_path):
    process, port = await start_listener(
        tmp_path,
        "--token",
        "secret",
        "--calls",
        "1",
        "--first-call-after",
        "0",
        "--dtmf",
        "5",
        "--hangup-after",
        "0.2",
        "--exit-after-calls",
    )
    client = await AppClient.connect(f"ws://127.0.0.1:{port}/control/ws", "secret")
    await client.hello("ivr")
    start = await client.event("StasisStart", timeout=5)
    await client.command("answer", start["channel"], {})
    assert (await client.event("ChannelDtmfReceived"))["payload"]["digit"] == "5"
    assert (await client.event("StasisEnd"))["payload"]["reason"] == "caller_hangup"
    stdout, _ = await asyncio.wait_for(process.communicate(), 10)
    await client.close()
    transcript = stdout.decode()
    assert process.returncode == 0
    assert f"listening on ws://127.0.0.1:{port}/control/ws" in transcript
    assert "ch-1       <- c-2 sip.answer {} -> ok" in transcript
    assert "ch-1       => ChannelDtmfReceived" in transcript


async def test_channels_in_the_state_file_survive_a_killed_simulator(tmp_path):
    state = str(tmp_path / "channels.json")
    process, port = await start_listener(
        tmp_path, "--state-file", state, "--calls", "1", "--first-call-after", "0", "--quiet"
    )
    url = f"ws://127.0.0.1:{port}/control/ws"
    try:
        client = await AppClient.connect(url)
        await client.hello()
        start = await client.event("StasisStart", timeout=5)
        await client.command("set_var", start["channel"], {"key": "step", "value": "menu"}, module=None)
        await client.command("answer", start["channel"], {})
    finally:
        process.send_signal(signal.SIGKILL)
        await process.wait()
    await client.websocket.wait_closed()
    process, _ = await start_listener(tmp_path, "--state-file", state, "--quiet", port=port)
    try:
        client = await AppClient.connect(url)
        await client.hello()
        resync = await client.reply(await client.send("resync"))
        [channel] = resync["result"]["channels"]
        assert (channel["channel"], channel["state"], channel["vars"]) == (
            start["channel"],
            "answered",
            {"step": "menu"},
        )
        await client.close()
    finally:
        process.send_signal(signal.SIGTERM)
        assert await asyncio.wait_for(process.wait(), 10) == 0


@pytest.mark.parametrize("quiet", [[], ["--quiet"]], ids=["transcript", "quiet"])
async def test_listen_says_where_it_listens_once_and_first(tmp_path, quiet):
    process, port = await start_listener(tmp_path, *quiet)
    process.send_signal(signal.SIGTERM)
    stdout, _ = await asyncio.wait_for(process.communicate(), 10)
    assert process.returncode == 0
    lines = stdout.decode().splitlines()
    assert lines[0] == f"listening on ws://127.0.0.1:{port}/control/ws"
    assert sum("listening on" in line for line in lines) == 1


class AnsweringApp:
    """An application that answers every call it is offered, notes who called,
    what they pressed and how the call ended, and hangs up itself a call that
    is still up ``patience`` seconds after it answered."""

    def __init__(self, patience: float = 0.4) -> None:
        self.patience = patience
        self.calls: dict[str, dict[str, Any]] = {}  # by channel, in the order offered
        self._ids = itertools.count(1)
        self._timers: list[asyncio.Task[None]] = []

    async def _command(self, websocket: Any, verb: str, channel: str) -> None:
        frame = {"id": f"a-{next(self._ids)}", "type": "command", "module": "sip", "verb": verb}
        await websocket.send(json.dumps(frame | {"target": {"channel": channel}, "args": {}}))

    async def _hang_up_later(self, websocket: Any, channel: str) -> None:
        await asyncio.sleep(self.patience)
        if self.calls[channel]["end"] is None:
            with contextlib.suppress(ConnectionClosed):
                await self._command(websocket, "hangup", channel)

    async def serve(self, websocket: Any, calls: int) -> None:
        """Handle frames until ``calls`` calls carried by ``websocket`` have ended."""
        ended = 0
        while ended < calls:
            frame = json.loads(await asyncio.wait_for(websocket.recv(), 5))
            if frame.get("type") != "event":
                continue
            channel, payload = frame["channel"], frame["payload"]
            if frame["event"] == "StasisStart":
                self.calls[channel] = {"from": payload["from"], "to": payload["to"], "digits": "", "end": None}
                await self._command(websocket, "answer", channel)
                self._timers.append(asyncio.create_task(self._hang_up_later(websocket, channel)))
            elif frame["event"] == "ChannelDtmfReceived":
                self.calls[channel]["digits"] += payload["digit"]
            elif frame["event"] == "StasisEnd":
                self.calls[channel]["end"] = payload["reason"]
                ended += 1

    def outcomes(self) -> list[tuple[str, str, str]]:
        return [(call["from"], call["digits"], call["end"]) for call in self.calls.values()]

    async def close(self) -> None:
        for timer in self._timers:
            timer.cancel()
        await asyncio.gather(*self._timers, return_exceptions=True)


CALLERS = ["--caller", "alice:1", "--caller", "bob:2#:0.1", "--caller", "dave::0"]
COMMON = ["--calls", "1", "--dtmf", "9", "--hangup-after", "0.1", "--from", "sip:erin@example.org"]
TIMING = ["--to", "sip:200@sim.fenwix", "--dtmf-delay", "0", "--dtmf-gap", "0.01", "--call-interval", "0"]


@pytest.mark.parametrize(
    ("arguments", "expected"),
    [
        pytest.param(
            CALLERS + COMMON,
            [
                # no HANGUP_AFTER: alice stays on until the application hangs up
                ("sip:alice@sim.fenwix", "1", "hangup"),
                ("sip:bob@sim.fenwix", "2#", "caller_hangup"),
                ("sip:dave@sim.fenwix", "", "caller_hangup"),
                ("sip:erin@example.org", "9", "caller_hangup"),
            ],
            id="callers-then-calls",
        ),
        pytest.param(
            ["--caller", "carol:", "--hangup-after", "0.1"],
            [("sip:carol@sim.fenwix", "", "hangup")],
            id="caller-without-calls",
        ),
    ],
)
@pytest.mark.parametrize("shape", ["listen", "dial"])
async def test_each_caller_places_one_call_in_order_with_its_own_behaviour(tmp_path, shape, arguments, expected):
    app = AnsweringApp()
    options = [*arguments, *TIMING, "--quiet"]
    process = None
    try:
        if shape == "listen":
            process, port = await start_listener(tmp_path, *options, "--first-call-after", "0", "--exit-after-calls")
            url = f"ws://127.0.0.1:{port}/control/ws"
            async with connect(url, additional_headers={"Authorization": "Bearer tok"}) as websocket:
                hello = {"app": "ivr", "protocol": 1}
                await websocket.send(json.dumps({"id": "h", "type": "command", "verb": "hello", "args": hello}))
                await app.serve(websocket, len(expected))
                stdout, _ = await asyncio.wait_for(process.communicate(), 10)
        else:
            async with serve(lambda websocket: app.serve(websocket, 1), "127.0.0.1", 0) as server:
                url = f"ws://127.0.0.1:{server.sockets[0].getsockname()[1]}/"
                process = await asyncio.create_subprocess_exec(
                    *COMMAND, "dial", url, *options, "--timeout", "10", stdout=asyncio.subprocess.PIPE
                )
                stdout, _ = await asyncio.wait_for(process.communicate(), 20)
    finally:
        await app.close()
        if process is not None and process.returncode is None:
            process.kill()
            await process.wait()
    assert process.returncode == 0, stdout.decode()
    assert app.outcomes() == expected
    assert {call["to"] for call in app.calls.values()} == {"sip:200@sim.fenwix"}
