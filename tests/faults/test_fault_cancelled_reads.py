"""A call's events read by readers that are cancelled at random moments: by
the time-outs of asyncio.wait_for and asyncio.timeout, by Task.cancel, by a
failing sibling in a TaskGroup, and by all of them mixed. Whatever the moment
(before the event arrives, as it arrives, after the reader was woken for it
but before it ran), every event arrives exactly once and in order, in both
connection shapes and with plain handlers reading through the loop."""

import asyncio
import random
import threading

import pytest

import fenwix_control

from faults_support import loop_name, report, scale

# Both event loops: asyncio's own and uvloop's.
pytestmark = pytest.mark.uvloop_too

EVENTS = scale(300, 5000)


class Missed(Exception):
    """A read that was cancelled before it got an event."""


class Boom(Exception):
    """The sibling that fails a TaskGroup."""


def short_wait(rng):
    return rng.uniform(0.0002, 0.003)


async def by_wait_for(call, rng):
    try:
        return await asyncio.wait_for(call.next_event(), short_wait(rng))
    except TimeoutError:
        raise Missed from None


async def by_timeout(call, rng):
    try:
        async with asyncio.timeout(short_wait(rng)):
            return await call.next_event()
    except TimeoutError:
        raise Missed from None


async def a_moment(rng):
    """A few loop turns (often just after a reader was woken), or a short sleep."""
    if rng.random() < 0.5:
        for _ in range(rng.randint(0, 3)):
            await asyncio.sleep(0)
    else:
        await asyncio.sleep(short_wait(rng))


async def read_one(call):
    return await call.next_event()


async def by_task_cancel(call, rng):
    task = asyncio.ensure_future(read_one(call))
    await a_moment(rng)
    task.cancel()
    try:
        return await task
    except asyncio.CancelledError:
        raise Missed from None


async def by_task_group(call, rng):
    async def fail_soon():
        await a_moment(rng)
        raise Boom

    try:
        async with asyncio.TaskGroup() as group:
            reading = group.create_task(read_one(call))
            failing = group.create_task(fail_soon())
            # A read that ends first ends the group too.
            reading.add_done_callback(lambda _: failing.cancel())
    except* Boom:
        pass
    if reading.cancelled():
        raise Missed
    return reading.result()


async def mixed(call, rng):
    return await rng.choice([by_wait_for, by_timeout, by_task_cancel, by_task_group])(call, rng)


READERS = {
    "wait_for": by_wait_for,
    "timeout": by_timeout,
    "Task.cancel": by_task_cancel,
    "TaskGroup": by_task_group,
    "mixed": mixed,
}


async def feed(push, count, rng):
    """`count` digits in bursts of one to five, up to 4 ms apart, then StasisEnd."""
    n = 0
    while n < count:
        for _ in range(min(rng.randint(1, 5), count - n)):
            await push("ChannelDtmfReceived", {"digit": str(n % 10), "n": n})
            n += 1
        await asyncio.sleep(rng.uniform(0, 0.004))
    await push("StasisEnd", {"reason": "hangup"})


async def read_everything(call, reader, rng):
    """Reads until the stream ends, retrying every read that was cancelled."""
    received, missed = [], 0
    while True:
        try:
            event = await reader(call, rng)
        except Missed:
            missed += 1
            continue
        if event is None:
            return received, missed
        received.append(event)


def check(label, received, missed, count):
    numbers = [e["payload"].get("n") for e in received]
    lost = sorted(set(range(count)) - set(numbers))
    report(f"cancelled reads, {loop_name()}, {label}: {len(received)} events for {count + 1} sent, "
           f"{missed} reads cancelled, lost {lost[:10]}")
    assert numbers == list(range(count)) + [None], f"lost {lost[:10]}; order {numbers[:40]}"
    assert received[-1]["kind"] == "StasisEnd"


# ---------------------------------------------------------------------------
# The two connection shapes


async def client_call(switch):
    """A ControlClient with one call offered; returns the call, a function that
    pushes an event to it, and a clean-up."""
    client = fenwix_control.ControlClient("reads", "tok", url=switch.url)
    calls = asyncio.Queue()
    client.on_call(calls.put)
    running = asyncio.ensure_future(client.run())
    await switch.offer_call("ch-1")
    call = await asyncio.wait_for(calls.get(), 5)

    async def push(kind, payload):
        await switch.push_event(kind, payload, channel="ch-1")

    async def done():
        client.close()
        await running

    return call, push, done


async def server_call(dialer_factory):
    server = fenwix_control.ControlServer("reads", "tok", bind="127.0.0.1:0")
    calls = asyncio.Queue()
    server.on_call(calls.put)
    address = await server.bind()
    serving = asyncio.ensure_future(server.serve())
    dialer = dialer_factory(f"ws://{address}/")
    await dialer.dial("ch-1")
    call = await asyncio.wait_for(calls.get(), 5)

    async def push(kind, payload):
        await dialer.push_event(kind, payload, channel="ch-1")

    async def done():
        server.close()
        serving.cancel()
        await asyncio.gather(serving, return_exceptions=True)

    return call, push, done


@pytest.mark.parametrize("shape", ["client", "server"])
@pytest.mark.parametrize("reader", list(READERS))
async def test_cancelled_reads_lose_and_reorder_nothing(switch, dialer_factory, shape, reader):
    rng = random.Random(f"{shape}-{reader}")
    if shape == "client":
        call, push, done = await client_call(switch)
    else:
        call, push, done = await server_call(dialer_factory)
    try:
        async with asyncio.timeout(120):
            feeding = asyncio.ensure_future(feed(push, EVENTS, rng))
            received, missed = await read_everything(call, READERS[reader], rng)
            await feeding
        check(f"{shape}, {reader}", received, missed, EVENTS)
        assert await call.next_event() is None
    finally:
        await done()


async def test_a_plain_handler_reading_through_the_loop_loses_nothing(switch):
    """A plain handler runs on a worker thread: it hands each read, with its
    time-out, to the loop, where a time-out takes nothing."""
    rng = random.Random("plain")
    loop = asyncio.get_running_loop()
    outcome = loop.create_future()
    client = fenwix_control.ControlClient("reads", "tok", url=switch.url)

    timed_out = object()

    async def read_with_timeout(call, seconds):
        try:
            return await asyncio.wait_for(call.next_event(), seconds)
        except TimeoutError:
            return timed_out

    @client.on_call
    def handle(call):
        received, missed = [], 0
        try:
            while True:
                attempt = asyncio.run_coroutine_threadsafe(
                    read_with_timeout(call, short_wait(rng)), loop)
                event = attempt.result(timeout=30)
                if event is timed_out:
                    missed += 1
                    continue
                if event is None:
                    break
                received.append(event)
        except BaseException as exc:  # noqa: BLE001 - handed to the test
            loop.call_soon_threadsafe(outcome.set_exception, exc)
            return
        loop.call_soon_threadsafe(outcome.set_result, (received, missed, threading.get_ident()))

    running = asyncio.ensure_future(client.run())
    try:
        await switch.offer_call("ch-1")
        await switch.wait_until(lambda: switch.app_connection() is not None)

        async def push(kind, payload):
            await switch.push_event(kind, payload, channel="ch-1")

        count = EVENTS // 3
        await feed(push, count, rng)
        received, missed, thread = await asyncio.wait_for(outcome, 120)
        assert thread != threading.get_ident()
        check("plain handler", received, missed, count)
    finally:
        client.close()
        await running
