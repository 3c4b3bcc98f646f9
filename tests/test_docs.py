"""The documentation matches the module and runs as written.

docs/api.md is what scripts/gen_api_docs.py makes from the built module, and
every Python block of README.md, docs/guide.md and sim/README.md runs (or at
least compiles) the way the comment line right before it says:

    <!-- run: pytest -->         part of the document's test module: the
                                 document's blocks so marked are joined, in
                                 order, and pytest runs them against the
                                 simulator's fixtures
    <!-- run: async -->          a self-contained snippet with top-level
                                 await, run on its own in a fresh interpreter
    <!-- run: handler -->        the body of an async on_call handler, run for
                                 one simulated call that has been answered and
                                 whose caller presses 1 and hangs up a second
                                 later; `call` and `client` are given
    <!-- run: program -->        a complete program: run in a fresh
                                 interpreter against the simulator at the
                                 addresses the guide's programs use (the
                                 client's default URL, the server's default
                                 port), then stopped with Ctrl-C
    <!-- compile only: WHY -->   a fragment that cannot run alone
"""

import ast
import asyncio
import os
import re
import signal
import socket
import subprocess
import sys
import textwrap
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

import fenwix_control
from fenwix_control import Call, ControlError

from control_support import make_client  # noqa: F401

ROOT = Path(__file__).resolve().parent.parent
DOCUMENTS = [ROOT / "README.md", ROOT / "docs" / "guide.md", ROOT / "sim" / "README.md"]
MARK = re.compile(r"<!-- (?:run: (?P<how>pytest|async|handler|program)|compile only: (?P<why>\S.*)) -->")
# Where the guide's programs find the switch: the client's default URL and
# the server's default port, with the token they present.
PROGRAM_TOKEN = "secret-token"
CLIENT_PORT = 9090
SERVER_PORT = 8790


@dataclass
class Block:
    document: Path
    line: int
    how: str | None  # None: unmarked
    code: str

    @property
    def name(self):
        return f"{self.document.relative_to(ROOT)}:{self.line}"


def python_blocks(document):
    text = document.read_text()
    found = []
    for match in re.finditer(r"([^\n]*)\n```python\n(.*?)\n```", text, flags=re.S):
        mark = MARK.fullmatch(match.group(1).strip())
        how = None if mark is None else (mark.group("how") or "compile only")
        line = text.count("\n", 0, match.start(2)) + 1
        found.append(Block(document, line, how, match.group(2)))
    return found


BLOCKS = [block for document in DOCUMENTS for block in python_blocks(document)]


def blocks(how):
    return [pytest.param(block, id=block.name) for block in BLOCKS if block.how == how]


def test_api_reference_is_up_to_date():
    result = subprocess.run(
        [sys.executable, str(ROOT / "scripts" / "gen_api_docs.py"), "--check"],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_api_reference_covers_every_public_name():
    reference = (ROOT / "docs" / "api.md").read_text()
    for name in fenwix_control.__all__:
        assert f"## {name}" in reference or f"### {name}" in reference, name
    for cls in (fenwix_control.ControlClient, fenwix_control.ControlServer, fenwix_control.Call):
        for member in vars(cls):
            if not member.startswith("_"):
                assert f"{cls.__name__}.{member}" in reference or f"`{member}`" in reference, member


def test_every_python_block_says_how_it_runs():
    unmarked = [block.name for block in BLOCKS if block.how is None]
    assert not unmarked, f"python blocks without a run marker: {unmarked}"


@pytest.mark.parametrize("block", [pytest.param(b, id=b.name) for b in BLOCKS])
def test_every_python_block_compiles(block):
    compile(source_of(block), block.name, "exec", flags=ast.PyCF_ALLOW_TOP_LEVEL_AWAIT)


def source_of(block):
    """The block as Python runs it: a handler body inside its function."""
    if block.how == "handler":
        return "async def body(call, client):\n" + textwrap.indent(block.code, "    ")
    return block.code


def child_env():
    env = dict(os.environ)
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    return env


# ---------------------------------------------------------------------------
# Test modules


@pytest.mark.parametrize("document", [
    pytest.param(d, id=str(d.relative_to(ROOT))) for d in DOCUMENTS
    if any(b.how == "pytest" for b in python_blocks(d))
])
def test_the_documents_test_module_passes(tmp_path, document):
    module = "\n\n".join(b.code for b in python_blocks(document) if b.how == "pytest")
    (tmp_path / "test_from_the_document.py").write_text(module + "\n")
    (tmp_path / "pytest.ini").write_text(
        "[pytest]\nasyncio_mode = auto\nasyncio_default_fixture_loop_scope = function\n")
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(tmp_path)],
        cwd=tmp_path, capture_output=True, text=True, timeout=300, env=child_env())
    assert result.returncode == 0, result.stdout + result.stderr
    tests = len(re.findall(r"^(?:async )?def test_", module, flags=re.M))
    assert tests > 0 and f"{tests} passed" in result.stdout, result.stdout


# ---------------------------------------------------------------------------
# Snippets with top-level await

RUN_ASYNC = """
import ast, asyncio, sys
code = compile(sys.stdin.read(), sys.argv[1], "exec", flags=ast.PyCF_ALLOW_TOP_LEVEL_AWAIT)

async def main():
    result = eval(code, {"__name__": "__main__"})
    if result is not None:
        await result

asyncio.run(main())
"""


@pytest.mark.parametrize("block", blocks("async"))
def test_async_snippets_run(block):
    result = subprocess.run(
        [sys.executable, "-c", RUN_ASYNC, block.name], input=block.code,
        capture_output=True, text=True, timeout=60, env=child_env())
    assert result.returncode == 0, result.stdout + result.stderr


# ---------------------------------------------------------------------------
# Handler bodies


@pytest.mark.parametrize("block", blocks("handler"))
async def test_handler_snippets_run(block, switch, make_client):
    from fenwix_sim import Caller

    namespace = {"asyncio": asyncio, "Call": Call, "ControlError": ControlError,
                 "fenwix_control": fenwix_control}
    exec(compile(source_of(block), block.name, "exec"), namespace)
    outcome = asyncio.get_running_loop().create_future()
    client = make_client()

    @client.on_call
    async def handle(call):
        try:
            await call.answer()
            await namespace["body"](call, client)
        except BaseException as exc:  # noqa: BLE001 - handed to the test
            outcome.set_exception(exc)
        else:
            outcome.set_result(None)

    running = client.run()
    await switch.wait_for_app("app")
    await client.connect()
    await switch.offer_call("ch-1", caller=Caller(dtmf="1", dtmf_after="answer", hangup_after=1.0))
    try:
        await asyncio.wait_for(outcome, 30)
    finally:
        client.close()
        await running


# ---------------------------------------------------------------------------
# Programs


def port_is_free(port):
    """Free for a listener (which sets SO_REUSEADDR, as the simulator's and the
    module's do, so that connections of an earlier run in TIME_WAIT do not count)."""
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def wait_until(condition, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.02)


@pytest.mark.parametrize("block", blocks("program"))
def test_programs_run_against_the_simulator(block, tmp_path):
    """The program is started, the simulator gives it one call (which the
    caller ends after half a second), and Ctrl-C stops the program: it must
    have handled the call and stop cleanly."""
    server = "ControlServer" in block.code
    port = SERVER_PORT if server else CLIENT_PORT
    if not port_is_free(port):
        pytest.skip(f"port {port}, where the program expects the switch, is in use")
    sim = [sys.executable, "-m", "fenwix_sim"]
    calls = ["--token", PROGRAM_TOKEN, "--calls", "1", "--hangup-after", "0.5", "--quiet"]
    switch = None
    if not server:
        port_file = tmp_path / "port"
        switch = subprocess.Popen(
            sim + ["listen", "--listen", f"127.0.0.1:{port}", "--port-file", str(port_file),
                   "--first-call-after", "0.2", "--exit-after-calls", *calls],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=child_env())
        wait_until(lambda: port_file.exists() or switch.poll() is not None)
    program = subprocess.Popen([sys.executable, "-c", block.code], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=child_env())
    try:
        if server:
            wait_until(lambda: not port_is_free(port) or program.poll() is not None)
            switch = subprocess.Popen(
                sim + ["dial", f"ws://127.0.0.1:{port}/", "--timeout", "30", *calls],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=child_env())
        switch_output, _ = switch.communicate(timeout=60)
        assert switch.returncode == 0, switch_output
        program.send_signal(signal.SIGINT)
        out, err = program.communicate(timeout=20)
    finally:
        for process in (switch, program):
            if process is not None and process.poll() is None:
                process.kill()
                process.wait()
    assert program.returncode == 0, out + err
    assert err == ""


def test_the_deployment_page_shows_the_balancer_configuration_the_scale_out_run_uses(monkeypatch):
    """docs/deploy.md quotes scripts/scale-out's HAProxy configuration, with a
    deployment's addresses: the configuration a reader copies is the one the
    run proved."""
    import importlib

    monkeypatch.syspath_prepend(str(ROOT / "scripts"))  # scripts/ is no package
    scale_out = importlib.import_module("scale_out")
    config = scale_out.haproxy_config("0.0.0.0:443", Path("/etc/haproxy/switch.pem"),
                                      {f"app-{i}": f"127.0.0.1:{8790 + i}" for i in (1, 2, 3)})
    assert f"```haproxy\n{config}```" in (ROOT / "docs" / "deploy.md").read_text()
