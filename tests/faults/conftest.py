"""The fault suite runs in two sizes: a short one inside the normal test run,
and the full one (FENWIX_FAULTS=full, which scripts/faults sets) with the
iteration counts that make a rare fault show."""

import asyncio
import os
import resource

import pytest

try:
    import uvloop
except ImportError as error:  # not every interpreter the suite runs on has it
    uvloop = None
    _NO_UVLOOP = f"uvloop is not installed for this interpreter ({error})"


def pytest_report_header(config):
    return f"fault suite: {'full' if os.environ.get('FENWIX_FAULTS') == 'full' else 'short'} size"


@pytest.fixture(scope="session", autouse=True)
def many_descriptors():
    """Tests that open hundreds of sockets at once need more than the usual
    1024 descriptors; the hard limit allows it."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = hard if hard == resource.RLIM_INFINITY else min(hard, 65536)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "uvloop_too: run the test on asyncio's own event loop and on uvloop's")


def pytest_asyncio_loop_factories(config, item):
    """The loops a test runs on: asyncio's own, and uvloop's too for a test
    marked uvloop_too. Without uvloop, its half of such a test skips."""
    if item.get_closest_marker("uvloop_too") is None:
        return {"asyncio": asyncio.new_event_loop}
    return {"asyncio": asyncio.new_event_loop,
            "uvloop": uvloop.new_event_loop if uvloop is not None else _no_uvloop}


def _no_uvloop():
    raise AssertionError("a test on uvloop ran without it")


def pytest_collection_modifyitems(config, items):
    """Without uvloop, the tests that would run on it are skipped, each with
    the reason (the loop's fixture is too late a place to skip from)."""
    if uvloop is not None:
        return
    for item in items:
        params = getattr(item, "callspec", None)
        if params is not None and _no_uvloop in params.params.values():
            item.add_marker(pytest.mark.skip(reason=_NO_UVLOOP))
