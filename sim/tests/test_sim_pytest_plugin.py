"""The connected_client fixture: a ControlClient connected to the test's switch, closed afterwards."""

from __future__ import annotations

import asyncio
import subprocess
import sys

import pytest

from fenwix_sim.pytest_plugin import ConnectedClients, _control_module

fenwix_control = pytest.importorskip("fenwix_control")


class Received:
    """What a handler was given, awaitable one item at a time.

    ``note`` may be called from any thread: plain (not async) handlers run on
    the control module's own threads.
    """

    def __init__(self) -> None:
        self.queue: asyncio.Queue[object] = asyncio.Queue()
        self._loop = asyncio.get_running_loop()

    def note(self, item: object) -> None:
        self._loop.call_soon_threadsafe(self.queue.put_nowait, item)

    async def next(self) -> object:
        return await asyncio.wait_for(self.queue.get(), 5)


@pytest.fixture
async def clients(switch):
    """The fixture's own logic, driven by hand so that a test can check what closing does."""
    made = ConnectedClients(switch, fenwix_control)
    yield made
    await made.close()  # what a failed test left open; a failure is raised only once


async def test_a_call_offered_at_once_reaches_the_handler(switch, connected_client):
    calls = Received()

    async def handle(call):
        calls.note(call.channel_id)
        await call.answer()

    await connected_client(on_call=handle)
    await switch.offer_call("ch-1")  # no pause: the handler must already be installed
    assert await calls.next() == "ch-1"
    assert (await switch.next_command("answer")).channel == "ch-1"


async def test_an_application_event_reaches_its_handler(switch, connected_client):
    events = Received()
    await connected_client(on_app_event=lambda event, payload: events.note((event, payload["aor"])))
    await switch.register("sip:bob@sim.fenwix", "sip:bob@10.0.0.2")
    assert await events.next() == ("RegistrationChanged", "sip:bob@sim.fenwix")


async def test_a_second_client_of_the_same_application_waits_for_its_own_hello(switch, connected_client):
    first, second = Received(), Received()
    await connected_client(on_call=lambda call: first.note(call.channel_id), app="ivr")
    await connected_client(on_call=lambda call: second.note(call.channel_id), app="ivr")
    # Calls go to the application's most recent connection: the second client's.
    await switch.offer_call("ch-1", app="ivr")
    assert await second.next() == "ch-1"
    assert first.queue.empty()


async def test_closing_ends_each_client_and_its_run(switch, clients):
    made = [await clients(app="one"), await clients(app="two")]
    await clients.close()
    assert [started.client for started in clients.started] == made
    for started in clients.started:
        assert started.running.done() and started.running.result() is None
    await switch.wait_until(lambda: not switch.live_connections, what="the clients' connections to close")


async def test_a_run_that_fails_after_connecting_is_raised_when_closing(switch, clients):
    await clients(reconnect_backoff_ms=20)
    switch.refuse_upgrades(401, "unauthorized")
    await switch.disconnect()  # the client reconnects and its token is refused
    await asyncio.wait({clients.started[0].running}, timeout=5)
    with pytest.raises(fenwix_control.ControlError, match="401"):
        await clients.close()


async def test_a_refused_first_connection_is_raised_by_the_call_and_only_there(switch, clients):
    switch.refuse_upgrades(401, "unauthorized")
    with pytest.raises(fenwix_control.ControlError, match="401"):
        async with asyncio.timeout(2):  # at once, not when waiting for the hello gives up
            await clients()
    await clients.close()


def test_a_missing_control_module_is_named(monkeypatch):
    monkeypatch.setitem(sys.modules, "fenwix_control", None)
    with pytest.raises(pytest.fail.Exception, match="needs the fenwix_control module"):
        _control_module()


def test_the_plugin_loads_without_the_control_module():
    code = "import sys; sys.modules['fenwix_control'] = None; import fenwix_sim.pytest_plugin"
    loaded = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30)
    assert loaded.returncode == 0, loaded.stderr
