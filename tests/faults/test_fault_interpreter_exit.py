"""The interpreter ending while the module has work in flight (500 commands
that will never be answered, call handlers running on the loop and on worker
threads, a per-call server with a live call): by returning, by sys.exit, by
an uncaught exception and by SIGINT. None of them may crash, hang or end in
a fatal error, and a plain handler that returns within the exit's wait (one
second) finishes before the interpreter goes."""

import asyncio
import re
import signal
import sys
import textwrap
import time

from fenwix_sim import NO_REPLY

from faults_support import child_env, report, scale

CHILD = textwrap.dedent(
    """
    import asyncio, signal, sys, time
    import fenwix_control as fc

    url, name, style = sys.argv[1], sys.argv[2], sys.argv[3]
    # A test run started in the background of a non-interactive shell has
    # Ctrl-C ignored, and its children inherit that. Start as an application
    # run from a terminal does: with Python's own handler.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    def quiet(future):
        future.add_done_callback(lambda f: f.cancelled() or f.exception())
        return future

    async def main():
        loop = asyncio.get_running_loop()
        started = {"async": asyncio.Event(), "plain": asyncio.Event(), "brief": asyncio.Event(),
                   "served": asyncio.Event()}
        client = fc.ControlClient(name, "tok", url=url)
        plain_client = fc.ControlClient(name + "-plain", "tok", url=url)
        server = fc.ControlServer(name, "tok", bind="127.0.0.1:0")

        @client.on_call
        async def handle(call):
            started["async"].set()
            await asyncio.gather(*(call.command("never") for _ in range(20)), call.next_event(),
                                 return_exceptions=True)

        @plain_client.on_call
        def plain(call):
            if call.channel_id.endswith("-brief"):
                # Inside Python as the exit begins, done soon after: the exit
                # waits for it, so its last words are written.
                loop.call_soon_threadsafe(started["brief"].set)
                time.sleep(0.3)
                print("brief handler returned", flush=True)
                return
            # Still busy when the exit's wait runs out.
            loop.call_soon_threadsafe(started["plain"].set)
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                call.command("never")
                time.sleep(0.002)

        @server.on_call
        async def serve_call(call):
            started["served"].set()
            await asyncio.gather(call.command("never"), call.next_event(), return_exceptions=True)

        quiet(asyncio.ensure_future(server.serve()))
        for c in (client, plain_client):
            quiet(asyncio.ensure_future(c.run()))
            await c.connect()
        for _ in range(500):
            quiet(client.command("never"))
        await client.command("ready-" + name, args={"server": await server.bind()})
        await asyncio.wait_for(asyncio.gather(*(e.wait() for e in started.values())), 20)
        print("ready", flush=True)
        if style == "sys.exit":
            sys.exit(3)
        if style == "raise":
            raise RuntimeError("boom " + name)
        if style == "sigint":
            await asyncio.sleep(60)

    asyncio.run(main())
    print("exited", flush=True)
    """
)

STYLES = ["return", "sys.exit", "raise", "sigint"]
CRASH_MARKS = ["Fatal Python error", "Segmentation fault", "Aborted", "terminate called",
               "AddressSanitizer", "core dumped", "Traceback (most recent call last)\n  <no Python frame>"]


async def exit_once(switch, dialer_factory, name, style):
    switch.respond(f"ready-{name}", {})
    process = await asyncio.create_subprocess_exec(
        sys.executable, "-c", CHILD, switch.url, name, style,
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
        env={**child_env(), "PYTHONFAULTHANDLER": "1"})
    try:
        ready = await switch.next_command(f"ready-{name}", timeout=30)
        dialer = dialer_factory(f"ws://{ready.args['server']}/", app=name)
        dialer.respond("never", NO_REPLY)
        await dialer.dial(f"{name}-served")
        await switch.offer_call(f"{name}-async", app=name)
        await switch.offer_call(f"{name}-plain", app=f"{name}-plain")
        await switch.offer_call(f"{name}-brief", app=f"{name}-plain")
        line = await asyncio.wait_for(process.stdout.readline(), 30)
        assert line == b"ready\n", line
        began = time.monotonic()
        if style == "sigint":
            process.send_signal(signal.SIGINT)
        communicating = asyncio.ensure_future(process.communicate())
        done, _ = await asyncio.wait([communicating], timeout=30)
        if not done:
            # A hang: SIGABRT makes the child's fault handler print where
            # every thread stands, which the failure then shows.
            process.send_signal(signal.SIGABRT)
            _, stderr = await asyncio.wait_for(communicating, 10)
            raise AssertionError(f"{name} ({style}) did not exit within 30 s:\n{stderr.decode()}")
        stdout, stderr = communicating.result()
        took = time.monotonic() - began
    except BaseException:
        if process.returncode is None:
            process.kill()
            await process.wait()
        raise
    return process.returncode, stdout.decode(), stderr.decode(), took


BRIEF = "brief handler returned\n"

# asyncio's debug mode (on in dev mode, -X dev or PYTHONDEVMODE) reports every
# step of the loop that takes over 0.1 s; the child's 500 commands in one step
# do on a slow interpreter. A measurement, not something going wrong at exit.
SLOW_STEP = re.compile(r"^Executing <.*> took \d+\.\d+ seconds\n", re.MULTILINE)


def check_exit(style, name, returncode, stdout, stderr):
    for mark in CRASH_MARKS:
        assert mark not in stderr, f"{name} ({style}): {stderr}"
    stderr = SLOW_STEP.sub("", stderr)
    # The handler that was about to return did, before the interpreter went.
    assert BRIEF in stdout, f"{name} ({style}): {stdout!r}"
    stdout = stdout.replace(BRIEF, "", 1)
    if style == "return":
        assert (returncode, stdout, stderr) == (0, "exited\n", ""), stderr
    elif style == "sys.exit":
        assert (returncode, stdout, stderr) == (3, "", ""), stderr
    elif style == "raise":
        assert (returncode, stdout) == (1, ""), stderr
        assert stderr.rstrip().endswith(f"RuntimeError: boom {name}"), stderr
    else:
        # An uncaught KeyboardInterrupt ends the process by SIGINT itself.
        assert returncode in (-signal.SIGINT, 130), (returncode, stderr)
        assert "KeyboardInterrupt" in stderr, stderr


async def test_interpreter_exit_with_work_in_flight(switch, dialer_factory):
    switch.respond("never", NO_REPLY)
    runs = scale(8, 100)
    plan = [(f"x{i}", STYLES[i % len(STYLES)]) for i in range(runs)]
    outcomes = {style: {} for style in STYLES}
    slowest = 0.0
    batch = 4
    for start in range(0, runs, batch):
        chunk = plan[start:start + batch]
        results = await asyncio.gather(
            *(exit_once(switch, dialer_factory, name, style) for name, style in chunk))
        for (name, style), (returncode, stdout, stderr, took) in zip(chunk, results):
            check_exit(style, name, returncode, stdout, stderr)
            slowest = max(slowest, took)
            outcomes[style][returncode] = outcomes[style].get(returncode, 0) + 1
    report(f"interpreter exit: {runs} runs, exit statuses by ending {outcomes}; "
           f"no crash or fatal error; slowest exit {slowest:.2f} s (the wait for handlers is 1 s)")
