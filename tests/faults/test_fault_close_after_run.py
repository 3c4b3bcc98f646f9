"""shutdown(), close() and an `async with` block left by an exception, at
every moment after run(): before its task has started, while it connects,
while the switch has not answered the upgrade or the hello, during a back-off
pause and while connected. run() always ends, promptly, and the switch is
left with no open connection; the awaitables that were waiting for the
connection end with "control connection is closed"."""

import asyncio

import pytest

import fenwix_control
from fenwix_control import ControlError
from fenwix_sim import default

from faults_support import loop_name, report, scale

# Both event loops: asyncio's own and uvloop's.
pytestmark = pytest.mark.uvloop_too

ROUNDS = scale(3, 30)
# Much longer than shutting down takes, much shorter than any time-out that
# could end run() on its own (the connection deadline is 10 s, the hello's
# reply time-out and the back-off below are longer still).
PROMPTLY = 2.0


class SilentSwitch:
    """Accepts TCP connections and never answers the upgrade."""

    def __init__(self):
        self.accepted = asyncio.Event()
        self.open = 0
        self.server = None

    async def start(self):
        self.server = await asyncio.start_server(self._handle, "127.0.0.1", 0)
        port = self.server.sockets[0].getsockname()[1]
        return f"ws://127.0.0.1:{port}/control/ws"

    async def _handle(self, reader, writer):
        self.open += 1
        self.accepted.set()
        try:
            while await reader.read(4096):
                pass
        finally:
            self.open -= 1
            writer.close()

    async def close(self):
        self.server.close()
        await self.server.wait_closed()


async def after_sleep(seconds, switch, client):
    await asyncio.sleep(seconds)


async def upgrade_unanswered(switch, client):
    await asyncio.wait_for(switch.accepted.wait(), 5)


async def hello_unanswered(switch, client):
    await switch.next_command("hello", timeout=5)


async def backing_off(switch, client):
    await client.connect()
    await switch.stop(keep_channels=True)
    # The reconnection right after the loss is refused; the client then
    # pauses for the back-off (a minute).
    await asyncio.sleep(0.2)


async def connected(switch, client):
    await client.connect()


MOMENTS = {
    "at once": lambda switch, client: asyncio.sleep(0),
    "after 0.1 ms": lambda switch, client: after_sleep(0.0001, switch, client),
    "after 1 ms": lambda switch, client: after_sleep(0.001, switch, client),
    "after 5 ms": lambda switch, client: after_sleep(0.005, switch, client),
    "upgrade unanswered": upgrade_unanswered,
    "hello unanswered": hello_unanswered,
    "backing off": backing_off,
    "connected": connected,
}


async def a_switch(moment, switch_factory):
    if moment == "upgrade unanswered":
        silent = SilentSwitch()
        return silent, await silent.start()
    switch = await switch_factory()
    if moment == "hello unanswered":
        switch.respond("hello", default(delay=30))
    return switch, switch.url


def open_connections(switch):
    return switch.open if isinstance(switch, SilentSwitch) else len(switch.live_connections)


async def nothing_left_open(switch):
    deadline = asyncio.get_running_loop().time() + 5
    while open_connections(switch):
        assert asyncio.get_running_loop().time() < deadline, "a connection was left open"
        await asyncio.sleep(0.01)
    # Nor does a connection attempt come back later.
    await asyncio.sleep(0.05)
    assert open_connections(switch) == 0


def a_client(url):
    return fenwix_control.ControlClient("app", "tok", url=url, reply_timeout_ms=60000,
                                        reconnect_backoff_ms=60000)


@pytest.mark.parametrize("moment", list(MOMENTS))
@pytest.mark.parametrize("how", ["shutdown", "close", "async with"])
async def test_run_ends_and_nothing_stays_open(switch_factory, moment, how):
    slowest = 0.0
    for _ in range(ROUNDS):
        switch, url = await a_switch(moment, switch_factory)
        loop = asyncio.get_running_loop()
        if how == "async with":
            with pytest.raises(ValueError, match="left the block"):
                async with a_client(url) as client:
                    running = client.run()
                    await MOMENTS[moment](switch, client)
                    stopped = loop.time()
                    raise ValueError("left the block")
        else:
            client = a_client(url)
            running = client.run()
            await MOMENTS[moment](switch, client)
            stopped = loop.time()
            getattr(client, how)()
        assert await asyncio.wait_for(running, PROMPTLY) is None
        slowest = max(slowest, loop.time() - stopped)
        await nothing_left_open(switch)
        await switch.close()
    report(f"{loop_name()}, {how} {moment}: run() ended at most {slowest * 1000:.1f} ms after it "
           f"({ROUNDS} rounds)")


@pytest.mark.parametrize("moment", ["at once", "upgrade unanswered", "hello unanswered"])
async def test_awaitables_waiting_for_the_connection_end_with_closed(switch_factory, moment):
    switch, url = await a_switch(moment, switch_factory)
    client = a_client(url)
    running = client.run()
    waiting = [client.connect(), client.command("describe"), client.describe()]
    await MOMENTS[moment](switch, client)
    client.shutdown()
    outcomes = await asyncio.wait_for(asyncio.gather(*waiting, return_exceptions=True), PROMPTLY)
    for outcome in outcomes:
        assert isinstance(outcome, ControlError) and str(outcome) == "control connection is closed"
        assert outcome.code is None
    assert await asyncio.wait_for(running, PROMPTLY) is None
    await nothing_left_open(switch)
    await switch.close()


async def test_a_run_after_a_shutdown_that_stopped_the_first_attempt_connects(switch_factory):
    switch = await switch_factory()
    switch.respond("hello", default(delay=0.3), times=1)
    client = a_client(switch.url)
    first = client.run()
    await switch.next_command("hello", timeout=5)
    client.close()
    assert await asyncio.wait_for(first, PROMPTLY) is None
    calls = asyncio.Queue()
    client.on_call(calls.put)
    second = client.run()
    await switch.offer_call("ch-1")
    assert (await asyncio.wait_for(calls.get(), 5)).channel_id == "ch-1"
    client.close()
    assert await asyncio.wait_for(second, PROMPTLY) is None
    await nothing_left_open(switch)
