"""The rules conftest.py and the pytest configuration hold every test to:
each kind of leak fails the test that made it, and a clean test passes."""

from pathlib import Path

import pytest

pytest_plugins = ["pytester"]

ROOT = Path(__file__).resolve().parent.parent

CASES = {
    "clean": (
        """
        import asyncio

        def test_it():
            asyncio.run(asyncio.sleep(0))
        """,
        {"passed": 1},
    ),
    "task destroyed while pending": (
        """
        import asyncio, gc

        async def forever():
            await asyncio.Event().wait()

        def test_it():
            loop = asyncio.new_event_loop()
            task = loop.create_task(forever())
            loop.run_until_complete(asyncio.sleep(0))
            loop.close()
            del task
            gc.collect()
        """,
        {"passed": 1, "errors": 1},  # the test ran; its teardown reports the loss
    ),
    "coroutine never awaited": (
        """
        import asyncio, gc

        def test_it():
            asyncio.sleep(0)
            gc.collect()
        """,
        {"failed": 1},
    ),
    "unclosed socket": (
        """
        import gc, socket

        def test_it():
            socket.socket()
            gc.collect()
        """,
        {"failed": 1},
    ),
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_leak_fails_the_test_that_made_it(pytester, case):
    body, outcomes = CASES[case]
    pytester.makeconftest((ROOT / "conftest.py").read_text())
    pytester.makeini("[pytest]\nfilterwarnings = error\nasyncio_default_fixture_loop_scope = function\n")
    pytester.makepyfile(body)
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider")
    result.assert_outcomes(**outcomes)
