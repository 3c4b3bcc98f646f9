"""pytest fixtures that give each test a fresh simulator.

The plugin is registered through the ``pytest11`` entry point, so installing
fenwix-sim is enough; the fixtures are async and need pytest-asyncio.

Fixtures:

``switch``
    A started ``Switch`` on an ephemeral 127.0.0.1 port, token "tok",
    accepting any application name.  Point the application at
    ``switch.url``.
``switch_factory``
    ``await switch_factory(**options)`` starts another ``Switch`` with the
    given constructor options (token "tok" and port 0 unless given).
``dialer_factory``
    ``dialer_factory(url, **options)`` makes a ``Dialer`` towards an
    application's per-call server (token "tok" unless given).
``connected_client``
    ``await connected_client(on_call=handler, on_app_event=None, app="app",
    **options)`` makes a ``fenwix_control.ControlClient(app, switch.token,
    url=switch.url, **options)`` for the ``switch`` fixture, registers the
    handlers given, starts ``run()`` and returns the client once the switch
    has seen its hello and ``connect()`` has resolved, that is once its
    handlers are installed: a call offered from then on reaches ``on_call``.
    A ``run()`` that fails before that raises from the call.  When the test
    ends every client it made is closed and its ``run()`` awaited (10 s at
    most); a ``run()`` that ended with an exception raises it there.  Needs
    the ``fenwix_control`` module, imported when the fixture is first used.

Everything a fixture created is closed when the test ends: connections,
timers and tasks.

Traces as tests: a file named ``test_*.jsonl`` whose first line is a trace
header (see ``fenwix_sim.trace``) is collected as one test, which replays
the trace against the application the trace's stored command starts (run
from the rootdir, ``{python}`` being the interpreter running pytest) and
fails with the first divergence.

Example::

    import asyncio

    import fenwix_control
    from fenwix_sim import error

    async def test_answer_refused(switch, connected_client):
        switch.respond("answer", error("invalid_state", "already answered"))
        codes = asyncio.Queue()

        async def handle(call):
            try:
                await call.answer()
            except fenwix_control.ControlError as exc:
                codes.put_nowait(exc.code)

        await connected_client(on_call=handle)
        await switch.offer_call("ch-1")
        command = await switch.next_command("answer", timeout=5)
        assert command.target == {"channel": "ch-1"}
        assert await asyncio.wait_for(codes.get(), 5) == "invalid_state"

    async def test_per_call_upgrade(dialer_factory, my_server_url):
        dialer = dialer_factory(my_server_url)
        call = await dialer.dial("ch-1")
        assert call.upgrade.subprotocol == "fenwix-control.v1"
        await dialer.next_command("answer", channel="ch-1")
"""

from __future__ import annotations

import asyncio
from collections.abc import AsyncIterator, Awaitable, Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from types import ModuleType
from typing import Any

import pytest

from .dialer import Dialer
from .replay import replay_trace
from .switch import Switch
from .trace import is_trace, load_trace

try:
    import pytest_asyncio
except ImportError:  # pragma: no cover - the fixtures explain themselves instead
    pytest_asyncio = None


CLIENT_TIMEOUT = 10.0  # how long a client may take to connect, and its run() to end once closed


@dataclass
class _Started:
    client: Any
    running: asyncio.Future[Any]
    reported: bool = False  # its failure has already been raised to the test


class ConnectedClients:
    """What the ``connected_client`` fixture hands to a test.

    Calling it makes a ``ControlClient`` connected to one switch, with its
    handlers installed; ``close()`` closes every client made and awaits
    their ``run()``.
    """

    def __init__(self, switch: Switch, control: ModuleType, *, timeout: float = CLIENT_TIMEOUT) -> None:
        self.switch = switch
        self.control = control
        self.timeout = timeout
        self.started: list[_Started] = []

    async def __call__(
        self,
        on_call: Callable[..., Any] | None = None,
        on_app_event: Callable[..., Any] | None = None,
        app: str = "app",
        **options: Any,
    ) -> Any:
        switch = self.switch
        client = self.control.ControlClient(app, switch.token, url=switch.url, **options)
        if on_call is not None:
            client.on_call(on_call)
        if on_app_event is not None:
            client.on_app_event(on_app_event)
        earlier = len(switch.connections)
        started = _Started(client, asyncio.ensure_future(client.run()))
        self.started.append(started)

        # This client's own hello: another client of the same application may be connected already.
        def said_hello() -> Any:
            return next((c for c in switch.connections[earlier:] if c.app == app), None)

        hello = asyncio.ensure_future(
            switch.wait_until(said_hello, timeout=self.timeout, what=f"application {app} to say hello")
        )
        await asyncio.wait({hello, started.running}, return_when=asyncio.FIRST_COMPLETED)
        if started.running.done():
            hello.cancel()
            await asyncio.gather(hello, return_exceptions=True)
            started.reported = True
            if not started.running.cancelled() and started.running.exception() is not None:
                raise started.running.exception()  # type: ignore[misc]
            raise RuntimeError(f"run() of application {app} ended before it said hello")
        await hello
        # Once the switch has seen run()'s hello, connect() resolves only after
        # run() has installed the handlers.
        await asyncio.wait_for(client.connect(), self.timeout)
        return client

    async def close(self) -> None:
        """Close every client made, await each run(), and raise the first failure of one.

        A failure is raised once: closing again raises only what is new.
        """
        for started in self.started:
            started.client.close()
        failures: list[BaseException] = []
        for started in self.started:
            done, _ = await asyncio.wait({started.running}, timeout=self.timeout)
            if not done:
                failures.append(TimeoutError(f"run() had not ended {self.timeout} s after close()"))
            elif not started.reported and not started.running.cancelled():
                if (failure := started.running.exception()) is not None:
                    failures.append(failure)
                    started.reported = True
        if failures:
            raise failures[0]


def _control_module() -> ModuleType:
    try:
        import fenwix_control
    except ImportError as exc:
        pytest.fail(
            f"the connected_client fixture needs the fenwix_control module, which cannot be imported: {exc} "
            "(build it, or put the directory that holds it on PYTHONPATH)",
            pytrace=False,
        )
    return fenwix_control


if pytest_asyncio is not None:

    @pytest_asyncio.fixture
    async def switch_factory() -> AsyncIterator[Callable[..., Awaitable[Switch]]]:
        started: list[Switch] = []

        async def start(**options: Any) -> Switch:
            options.setdefault("token", "tok")
            switch = Switch(**options)
            started.append(switch)
            await switch.start()
            return switch

        yield start
        for switch in reversed(started):
            await switch.close()

    @pytest_asyncio.fixture
    async def switch(switch_factory: Callable[..., Awaitable[Switch]]) -> Switch:
        return await switch_factory()

    @pytest_asyncio.fixture
    async def dialer_factory() -> AsyncIterator[Callable[..., Dialer]]:
        made: list[Dialer] = []

        def make(url: str, **options: Any) -> Dialer:
            options.setdefault("token", "tok")
            dialer = Dialer(url, **options)
            made.append(dialer)
            return dialer

        yield make
        for dialer in reversed(made):
            await dialer.close()

    @pytest_asyncio.fixture
    async def connected_client(switch: Switch) -> AsyncIterator[ConnectedClients]:
        clients = ConnectedClients(switch, _control_module())
        yield clients
        await clients.close()

else:  # pragma: no cover

    def _needs_pytest_asyncio() -> None:
        pytest.fail("the fenwix_sim fixtures are async and need pytest-asyncio (pip install pytest-asyncio)")

    @pytest.fixture
    def switch_factory() -> None:
        _needs_pytest_asyncio()

    @pytest.fixture
    def switch() -> None:
        _needs_pytest_asyncio()

    @pytest.fixture
    def dialer_factory() -> None:
        _needs_pytest_asyncio()

    @pytest.fixture
    def connected_client() -> None:
        _needs_pytest_asyncio()


# -- traces collected as tests ---------------------------------------------------------------


class TraceDiverged(Exception):
    """A replayed trace did not match the application."""


def pytest_collect_file(file_path: Path, parent: pytest.Collector) -> pytest.Collector | None:
    if file_path.suffix == ".jsonl" and file_path.name.startswith("test_") and is_trace(file_path):
        return TraceFile.from_parent(parent, path=file_path)
    return None


class TraceFile(pytest.File):
    def collect(self) -> Iterator[pytest.Item]:
        yield TraceItem.from_parent(self, name="replay")


class TraceItem(pytest.Item):
    """Replays one trace against the application its stored command starts."""

    def runtest(self) -> None:
        trace = load_trace(self.path)
        if not trace.command:
            raise TraceDiverged(
                f"{self.path.name} stores no command to start the application: record it with "
                "`python -m fenwix_sim record ... -- COMMAND`, or add a \"command\" list to its first line"
            )
        # A per-call trace is replayed by dialling the per-call server where it was recorded.
        connect_url = (str(trace.header.get("upstream") or "") or None) if trace.shape == "per-call" else None
        result = asyncio.run(replay_trace(self.path, connect_url=connect_url, cwd=self.config.rootpath))
        if not result.ok:
            raise TraceDiverged(result.summary())

    def repr_failure(self, excinfo: pytest.ExceptionInfo[BaseException], style: Any = None) -> Any:
        if isinstance(excinfo.value, TraceDiverged):
            return str(excinfo.value)
        return super().repr_failure(excinfo)

    def reportinfo(self) -> tuple[Path, int, str]:
        return self.path, 0, f"replay of {self.path.name}"
