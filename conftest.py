"""What every test of the repository is held to, beyond its own asserts.

Warnings are errors (see ``filterwarnings`` in pyproject.toml): a coroutine
never awaited or a resource left unclosed fails the test that caused it. The
Python processes the tests start (the simulator, the examples, snippets) get
the same through PYTHONWARNINGS, unless it is set already. A
task destroyed while still pending is not a warning but a message on the
"asyncio" logger; it fails the test during which it was reported, and the
session for any reported after the last test.
"""

from __future__ import annotations

import gc
import logging
import os

import pytest

LOST_TASK = "Task was destroyed but it is pending"


class _LostTasks(logging.Handler):
    def __init__(self) -> None:
        super().__init__(logging.ERROR)
        self.messages: list[str] = []

    def emit(self, record: logging.LogRecord) -> None:
        message = record.getMessage()
        if LOST_TASK in message:
            self.messages.append(message)


_lost = _LostTasks()


def pytest_configure(config: pytest.Config) -> None:
    os.environ.setdefault("PYTHONWARNINGS", "error")
    logging.getLogger("asyncio").addHandler(_lost)


@pytest.fixture(autouse=True)
def no_task_lost_pending():
    seen = len(_lost.messages)
    yield
    lost = _lost.messages[seen:]
    if lost:
        pytest.fail(f"{len(lost)} asyncio task(s) destroyed while pending: {lost[0][:500]}")


def pytest_sessionfinish(session: pytest.Session, exitstatus: int) -> None:
    seen = len(_lost.messages)
    gc.collect()
    lost = _lost.messages[seen:]
    if lost:
        print(f"\n{len(lost)} asyncio task(s) destroyed while pending after the last test: {lost[0][:500]}")
        session.exitstatus = pytest.ExitCode.TESTS_FAILED
