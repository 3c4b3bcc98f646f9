"""Recording a session through the relay, and replaying it against the application."""

from __future__ import annotations

import asyncio
import io
import json
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest
from websockets.exceptions import ConnectionClosed, InvalidStatus

from fenwix_sim import raw
from fenwix_sim.trace import Recorder, TraceError, load_trace, without_token

ROOT = Path(__file__).resolve().parents[2]
IVR = ROOT / "examples" / "ivr.py"
SIM = [sys.executable, "-m", "fenwix_sim"]
TOKEN = "s3cret-t0ken"


async def test_the_relay_passes_frames_unchanged_and_writes_them_without_the_token(switch, connect_app, tmp_path):
    switch.token = TOKEN
    out = tmp_path / "trace.jsonl"
    with open(out, "w") as file:
        async with Recorder(switch.url, file, port=0) as recorder:
            client = await connect_app(recorder.url, TOKEN)
            assert client.websocket.subprotocol == "fenwix-control.v1"
            await client.hello()
            odd = '{ "id" : "c-x",  "type":"command","verb":"describe", "target":null, "args":null , "note":"é"}'
            await client.websocket.send(odd)
            assert (await client.reply("c-x"))["status"] == "ok"
            await client.websocket.send(b"\x00\x01binary")
            await switch.wait_until(lambda: len(switch.frames) == 3)
            assert switch.frames[1].data == odd and switch.frames[2].data == b"\x00\x01binary"
            switch.respond("get_var", raw('{"id":"c-3" ,"type":"reply","status":"ok","result":1.50}'))
            await client.send("get_var", target={"channel": "ch-9"}, args={"key": "k"})
            assert (await client.reply("c-3"))["result"] == 1.5
            assert client.raw[-1] == '{"id":"c-3" ,"type":"reply","status":"ok","result":1.50}'
            await client.close()
            with pytest.raises(InvalidStatus) as refused:  # the switch's refusal reaches the application
                await connect_app(recorder.url, "wrong")
            assert refused.value.response.status_code == 401
    text = out.read_text()
    assert TOKEN not in text and "wrong" not in text
    trace = load_trace(out)
    assert trace.shape == "client" and trace.header["upstream"] == switch.url
    frames = [(e.sender, e.text if e.data is None else e.data) for e in trace.entries if e.is_frame]
    assert frames[2:5] == [("app", odd), ("switch", client.raw[1]), ("app", b"\x00\x01binary")]
    assert frames[-1] == ("switch", client.raw[-1])
    assert [e.conn for e in trace.entries if e.open] == [1]  # the refused upgrade opened nothing
    assert trace.entries[-1].close == {"by": "app", "code": 1000, "reason": ""}


@pytest.mark.parametrize(
    ("lines", "complaint"),
    [
        ([], "is empty"),
        (['{"hello": 1}'], ":1: not a trace"),
        (['{"trace": "fenwix-control", "version": 7}'], "trace version 7"),
        (['{"trace": "fenwix-control", "version": 1}', '{"t": 0, "conn": 1, "from": "me", "text": ""}'], ":2: unreadable"),
    ],
)
def test_an_unreadable_trace_names_its_line(tmp_path, lines, complaint):
    path = tmp_path / "bad.jsonl"
    path.write_text("".join(line + "\n" for line in lines))
    with pytest.raises(TraceError, match=complaint):
        load_trace(path)


# -- the demo: recorded against the simulator, replayed against the IVR -------------------------


def _port(path: Path, process: subprocess.Popen[str]) -> int:
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        if path.exists() and path.read_text().strip():
            return int(path.read_text())
        if process.poll() is not None:
            raise AssertionError(f"exited with {process.returncode}: {process.communicate()[0]}")
        time.sleep(0.05)
    raise AssertionError("no port file")


@pytest.fixture(scope="module")
def demo_trace(tmp_path_factory) -> Path:
    """The demo's session (alice presses 1 for voicemail, bob 2 for the transfer), recorded through the relay."""
    pytest.importorskip("fenwix_control")
    work = tmp_path_factory.mktemp("demo")
    switch = subprocess.Popen(
        [*SIM, "listen", "--listen", "127.0.0.1:0", "--port-file", str(work / "port"), "--token", TOKEN, "--quiet",
         "--caller", "alice:1", "--caller", "bob:2", "--dtmf-after", "play", "--play-seconds", "0.1",
         "--ring-seconds", "0.1", "--call-interval", "0.1"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
    )  # fmt: skip
    try:
        port = _port(work / "port", switch)
        recorded = subprocess.run(
            [*SIM, "record", "--upstream", f"ws://127.0.0.1:{port}/control/ws", "--out", str(work / "demo.jsonl"),
             "--", "{python}", str(IVR), "--url", "{url}", "--token", TOKEN, "--calls", "2"],
            capture_output=True, text=True, timeout=60,
        )  # fmt: skip
    finally:
        switch.terminate()
        switch.communicate(timeout=10)
    assert recorded.returncode == 0, recorded.stdout + recorded.stderr
    assert "recorded" in recorded.stdout
    return work / "demo.jsonl"


def test_the_demo_trace_holds_both_sides_and_how_to_start_the_demo(demo_trace):
    trace = load_trace(demo_trace)
    # The token the application presented is kept out of its stored command too.
    assert trace.command == ["{python}", str(IVR), "--url", "{url}", "--token", "{token}", "--calls", "2"]
    assert TOKEN not in demo_trace.read_text()
    sent = [json.loads(e.text) for e in trace.entries if e.sender == "app"]
    assert [c["verb"] for c in sent[:2]] == ["hello", "describe"]
    assert {"file": "ivr/leave-a-message"} in [c["args"] for c in sent]
    events = [json.loads(e.text).get("event") for e in trace.entries if e.sender == "switch"]
    assert events.count("StasisStart") == 2 and "ChannelDtmfReceived" in events


def test_replaying_the_demo_against_the_demo_passes(demo_trace):
    replayed = subprocess.run([*SIM, "replay", str(demo_trace)], capture_output=True, text=True, timeout=60)
    assert replayed.returncode == 0, replayed.stdout + replayed.stderr
    assert "replay matched: 15 of 15 command(s) on 1 connection(s)" in replayed.stdout


def changed_menu(directory: Path) -> Path:
    """The IVR whose voicemail greets with another announcement."""
    changed = directory / "ivr_changed.py"
    changed.write_text(IVR.read_text().replace("ivr/leave-a-message", "ivr/record-after-the-tone"))
    return changed


def test_replaying_against_a_changed_menu_names_the_first_different_command(demo_trace, tmp_path):
    command = [sys.executable, str(changed_menu(tmp_path)), "--url", "{url}", "--calls", "2"]
    replayed = subprocess.run(
        [*SIM, "replay", str(demo_trace), "--", *command], capture_output=True, text=True, timeout=60
    )
    assert replayed.returncode == 1, replayed.stdout + replayed.stderr
    assert (
        "replay diverged: connection 1, command 4 for ch-1 (trace line "
        in replayed.stdout
    )
    assert (
        'expected sip.play on ch-1 {"file": "ivr/leave-a-message"}; '
        'the application sent sip.play on ch-1 {"file": "ivr/record-after-the-tone"}' in replayed.stdout
    )


def test_the_plugin_collects_a_trace_as_a_test(demo_trace, tmp_path):
    (tmp_path / "test_demo.jsonl").write_text(demo_trace.read_text())
    trace = demo_trace.read_text().splitlines()
    header = json.loads(trace[0])
    header["command"] = ["{python}", str(changed_menu(tmp_path)), "--url", "{url}", "--calls", "2"]
    (tmp_path / "test_changed.jsonl").write_text("\n".join([json.dumps(header), *trace[1:]]) + "\n")
    (tmp_path / "notes.jsonl").write_text(demo_trace.read_text())  # not named test_*: not collected
    (tmp_path / "pytest.ini").write_text("[pytest]\nasyncio_default_fixture_loop_scope = function\n")
    ran = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--rootdir", str(tmp_path), str(tmp_path)],
        capture_output=True, text=True, timeout=120, cwd=tmp_path,
    )  # fmt: skip
    assert "1 failed, 1 passed" in ran.stdout, ran.stdout + ran.stderr
    assert 'expected sip.play on ch-1 {"file": "ivr/leave-a-message"}' in ran.stdout


def test_a_per_call_session_is_recorded_and_replayed_by_dialling_the_application(tmp_path):
    pytest.importorskip("fenwix_control")
    with socket.socket() as probe:  # a port for the application's per-call server
        probe.bind(("127.0.0.1", 0))
        app_port = probe.getsockname()[1]
    server = [sys.executable, str(ROOT / "examples" / "per_call_server.py"), "--bind", f"127.0.0.1:{app_port}"]
    trace = tmp_path / "per_call.jsonl"
    recorder = subprocess.Popen(
        [*SIM, "record", "--shape", "per-call", "--upstream", f"ws://127.0.0.1:{app_port}/", "--out", str(trace),
         "--port-file", str(tmp_path / "port"), "--", *server, "--calls", "2"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
    )  # fmt: skip
    try:
        port = _port(tmp_path / "port", recorder)
        dialled = subprocess.run(
            [*SIM, "dial", f"ws://127.0.0.1:{port}/", "--calls", "2", "--dtmf", "12#", "--dtmf-after", "play",
             "--play-seconds", "0.1", "--call-interval", "0.1"],
            capture_output=True, text=True, timeout=60,
        )  # fmt: skip
        assert dialled.returncode == 0, dialled.stdout
        assert recorder.wait(timeout=30) == 0
    finally:
        recorder.kill()
        recorder.communicate()
    assert load_trace(trace).shape == "per-call"
    replayed = subprocess.run(
        [*SIM, "replay", str(trace), "--connect", f"ws://127.0.0.1:{app_port}/"],
        capture_output=True, text=True, timeout=60,
    )  # fmt: skip
    assert replayed.returncode == 0, replayed.stdout + replayed.stderr
    assert "replay matched: 8 of 8 command(s) on 2 connection(s)" in replayed.stdout


# -- small hand-written traces against a tiny application --------------------------------------

TINY_APP = '''
import asyncio, json, signal, sys
from websockets.asyncio.client import connect
from websockets.asyncio.server import serve

HELLO = {"id": "a-1", "type": "command", "verb": "hello", "target": None, "args": {"app": "t", "protocol": 1}}
DESCRIBE = {"id": "a-2", "type": "command", "verb": "describe", "target": None, "args": None}

async def session(ws, wait_for_last_reply):
    await ws.send(json.dumps(HELLO))
    await ws.recv()
    await ws.send(json.dumps(DESCRIBE))
    if wait_for_last_reply:
        await ws.recv()

async def main(mode, where):
    if mode == "serve":  # a per-call server: one session per connection, then closes it
        async def handle(ws):
            await session(ws, True)
        async with serve(handle, "127.0.0.1", int(where)):
            await asyncio.sleep(3600)
    async with connect(where, additional_headers={"Authorization": "Bearer tok"},
                       subprotocols=["fenwix-control.v1"], proxy=None) as ws:
        await session(ws, False)  # closes without waiting for the reply to describe
    if mode == "linger":  # a service: keeps running after its connection ended
        await asyncio.sleep(3600)

asyncio.run(main(sys.argv[1], sys.argv[2]))
'''


@pytest.fixture
def tiny_app(tmp_path) -> Path:
    path = tmp_path / "tiny_app.py"
    path.write_text(TINY_APP)
    return path


def _write_trace(path: Path, lines: list[dict], **header) -> Path:
    """A trace of one connection: hello and describe answered, the app closing after them."""
    head = {"trace": "fenwix-control", "version": 1, "shape": "client", "upstream": "ws://127.0.0.1:1/", **header}
    path.write_text("".join(json.dumps(item) + "\n" for item in [head, *lines]))
    return path


def _hello_describe(close_before_last_reply: bool) -> list[dict]:
    hello = '{"id":"a-1","type":"command","verb":"hello","target":null,"args":{"app":"t","protocol":1}}'
    describe = '{"id":"a-2","type":"command","verb":"describe","target":null,"args":null}'
    lines = [
        {"t": 0.0, "conn": 1, "open": {"path": "/", "subprotocol": "fenwix-control.v1"}},
        {"t": 0.01, "conn": 1, "from": "app", "text": hello},
        {"t": 0.02, "conn": 1, "from": "switch", "text": '{"id":"a-1","type":"reply","status":"ok","result":{}}'},
        {"t": 0.03, "conn": 1, "from": "app", "text": describe},
        {"t": 0.2, "conn": 1, "from": "switch", "text": '{"id":"a-2","type":"reply","status":"ok","result":{}}'},
        {"t": 0.3, "conn": 1, "close": {"by": "app", "code": 1000, "reason": ""}},
    ]
    if close_before_last_reply:
        lines[4], lines[5] = lines[5], lines[4]
    return lines


async def _replay(trace: Path, *command: str, **options):
    from fenwix_sim.replay import Replay

    replay = Replay(load_trace(trace), command=list(command), **options)
    return await asyncio.wait_for(replay.run(), 20)


@pytest.mark.parametrize("close_before_last_reply", [False, True])
async def test_an_app_that_closes_without_waiting_for_a_reply_passes_its_replay(
    tmp_path, tiny_app, close_before_last_reply
):
    # The reply to describe may be on its way when the app closes; a recording
    # may show it before or after the close, and neither is a divergence.
    trace = _write_trace(tmp_path / "t.jsonl", _hello_describe(close_before_last_reply))
    result = await _replay(trace, sys.executable, str(tiny_app), "close", "{url}")
    assert result.ok, result.summary()
    assert (result.matched, result.app_status) == (2, 0)


async def test_a_long_running_app_stopped_after_a_clean_replay_passes(tmp_path, tiny_app):
    trace = _write_trace(tmp_path / "t.jsonl", _hello_describe(True))
    result = await _replay(trace, sys.executable, str(tiny_app), "linger", "{url}", exit_timeout=0.3)
    assert result.ok and result.app_stopped, result.summary()
    assert result.app_status == -signal.SIGTERM
    assert "the application was still running and was stopped" in result.summary()


async def test_a_per_call_replay_that_cannot_dial_says_why_at_once(tmp_path):
    trace = _write_trace(tmp_path / "t.jsonl", _hello_describe(False), shape="per-call")
    started = time.monotonic()
    result = await _replay(trace, connect_url="ws://127.0.0.1:1/", step_timeout=0.3)
    assert not result.ok and "connection 1: cannot dial ws://127.0.0.1:1/" in (result.divergence or "")
    assert time.monotonic() - started < 5


def test_the_plugin_replays_a_per_call_trace_against_the_recorded_server(tmp_path, tiny_app):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    lines = _hello_describe(False)
    lines[-1]["close"]["by"] = "switch"
    _write_trace(
        tmp_path / "test_pc.jsonl", lines, shape="per-call", upstream=f"ws://127.0.0.1:{port}/",
        command=["{python}", str(tiny_app), "serve", str(port)],
    )  # fmt: skip
    (tmp_path / "pytest.ini").write_text("[pytest]\nasyncio_default_fixture_loop_scope = function\n")
    ran = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--rootdir", str(tmp_path), str(tmp_path)],
        capture_output=True, text=True, timeout=60, cwd=tmp_path,
    )  # fmt: skip
    assert "1 passed" in ran.stdout, ran.stdout + ran.stderr


# -- what the recorder writes ------------------------------------------------------------------


@pytest.mark.parametrize(
    ("command", "token", "stored"),
    [
        (["app", "--token", "tok", "--stokes"], "tok", ["app", "--token", "{token}", "--stokes"]),
        (["app", f"--token={TOKEN}", "--url", "{url}"], TOKEN, ["app", "--token={token}", "--url", "{url}"]),
        (["app", f"-t{TOKEN}"], TOKEN, None),  # not separable from its option
        (["app", f"--url=ws://h/?token={TOKEN}"], TOKEN, None),
        (["app", "--token", "SECRET123"], None, None),  # the token never seen
    ],
)
def test_the_stored_command_replaces_only_the_whole_token_or_is_withheld(command, token, stored):
    assert without_token(command, token) == stored


async def test_a_recording_without_connections_stores_no_command_that_may_hold_the_token(tmp_path):
    out = tmp_path / "trace.jsonl"
    with open(out, "w") as file:
        async with Recorder("ws://127.0.0.1:1/", file, command=["app", "--token", "SECRET123"]):
            pass
    assert "SECRET123" not in out.read_text()
    trace = load_trace(out)
    assert trace.command is None and "bearer token" in trace.header["command_withheld"]


async def test_stopping_the_recorder_records_the_close_as_its_own(switch, connect_app, tmp_path):
    out = tmp_path / "trace.jsonl"
    with open(out, "w") as file:
        recorder = Recorder(switch.url, file)
        await recorder.start()
        client = await connect_app(recorder.url)
        await client.hello()
        await recorder.close()
    assert load_trace(out).entries[-1].close["by"] == "recorder"


async def test_a_frame_the_other_side_no_longer_takes_is_not_written(tmp_path):
    class Source:
        close_code, close_reason = 1000, ""

        async def __aiter__(self):
            yield '{"late": 1}'

    class ClosedSink:
        close_code, close_reason = 1000, "bye"

        async def send(self, message):
            raise ConnectionClosed(None, None)

    out = io.StringIO()
    recorder = Recorder("ws://127.0.0.1:1/", out)
    assert await recorder._pump(1, Source(), ClosedSink(), "switch") == ("app", 1000, "bye")
    assert out.getvalue() == "" and recorder.frames == 0


# -- the record command ------------------------------------------------------------------------


def test_record_stops_an_app_that_ignores_sigterm_and_reports_a_missing_command(tmp_path):
    record = [*SIM, "record", "--upstream", "ws://127.0.0.1:1/", "--out", str(tmp_path / "t.jsonl"), "--"]
    missing = subprocess.run([*record, str(tmp_path / "no-such-app")], capture_output=True, text=True, timeout=30)
    assert missing.returncode == 1 and "cannot start" in missing.stderr and "Traceback" not in missing.stderr
    stubborn = "import signal, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); print('up', flush=True); time.sleep(60)"
    recorder = subprocess.Popen(
        [*record, sys.executable, "-c", stubborn], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True
    )
    try:
        assert recorder.stdout is not None
        for line in recorder.stdout:
            if line.strip() == "up":
                break
        recorder.send_signal(signal.SIGINT)
        assert recorder.wait(timeout=20) == 0  # stopped by hand: a complete recording
    finally:
        recorder.kill()
        recorder.communicate()
