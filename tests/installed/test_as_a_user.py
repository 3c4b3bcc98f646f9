"""Tests as an application's developer writes them, with nothing but the
installed fenwix-control and fenwix-sim: the simulator's fixtures come from
its pytest plugin (registered by installing it), the module from
site-packages. The clean-environment check (scripts/test-install) runs this
file on its own in a fresh virtual environment; the normal test run runs it
too."""

import asyncio

import pytest

import fenwix_control
from fenwix_sim import Caller

pytestmark = pytest.mark.asyncio


async def test_a_menu_answers_greets_and_acts_on_the_digit(switch, connected_client):
    digits = asyncio.Queue()

    async def menu(call: fenwix_control.Call) -> None:
        await call.answer()
        await call.play(file="menu")
        while (event := await call.next_event()) is not None:
            if event["kind"] == "ChannelDtmfReceived":
                digits.put_nowait(event["payload"]["digit"])
                await call.hangup()

    await connected_client(on_call=menu)
    await switch.offer_call("ch-1", caller=Caller(dtmf="7", dtmf_after="play"))
    assert (await switch.next_command("play", timeout=5)).args == {"file": "menu"}
    assert await asyncio.wait_for(digits.get(), 5) == "7"
    await switch.next_command("hangup", timeout=5)


async def test_a_per_call_server_is_dialled_by_the_switch(dialer_factory):
    answered = asyncio.Event()

    async def on_call(call: fenwix_control.Call) -> None:
        await call.answer()
        answered.set()
        await call.hangup()

    async with fenwix_control.ControlServer("app", "tok", bind="127.0.0.1:0") as server:
        server.on_call(on_call)
        serving = server.serve()
        try:
            address = await server.bind()
            dialer = dialer_factory(f"ws://{address}/")
            call = await dialer.dial("ch-2")
            assert call.upgrade.subprotocol == "fenwix-control.v1"
            await asyncio.wait_for(answered.wait(), 5)
            await dialer.next_command("hangup", channel="ch-2", timeout=5)
        finally:
            serving.cancel()
