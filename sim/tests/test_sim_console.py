"""The caller's console: its page and feed, and a real browser driving a call into the IVR."""

from __future__ import annotations

import asyncio
import http.client
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import threading
import time
import urllib.request
from pathlib import Path

import pytest
from websockets.asyncio.client import connect
from websockets.exceptions import InvalidStatus

from fenwix_sim.console import Console
from fenwix_sim.model import Timing

ROOT = Path(__file__).resolve().parents[2]
SIM = [sys.executable, "-m", "fenwix_sim"]
CHROMIUM = ("/usr/bin/chromium", "/usr/bin/chromedriver")  # Debian's chromium and chromium-driver
SCREENSHOT = os.environ.get("FENWIX_CONSOLE_SCREENSHOT")  # where to save a picture of the page, if set


@pytest.fixture
async def console():
    async with Console(http=("127.0.0.1", 0), listen=("127.0.0.1", 0), timing=Timing(play=0.05, ring=0.05)) as made:
        yield made


class Feed:
    """The page's side of the feed."""

    def __init__(self, websocket) -> None:
        self.websocket = websocket
        self.seen: list[dict] = []

    async def act(self, **request) -> None:
        await self.websocket.send(json.dumps(request))

    async def until(self, predicate, timeout: float = 5.0) -> dict:
        for message in self.seen:
            if predicate(message):
                return message
        async with asyncio_timeout(timeout):
            while True:
                message = json.loads(await self.websocket.recv())
                self.seen.append(message)
                if predicate(message):
                    return message


def asyncio_timeout(seconds: float):
    return asyncio.timeout(seconds)


async def test_the_page_is_served_and_other_origins_may_not_drive_it(console):
    def fetch(url: str) -> tuple[str, str]:
        with urllib.request.urlopen(url, timeout=5) as answer:
            return answer.headers["Content-Type"], answer.read().decode()

    content_type, html = await asyncio.to_thread(fetch, console.page_url)
    assert content_type == "text/html; charset=utf-8"
    assert "<script>" in html and "/console/ws" in html
    assert not re.search(r"""(src|href)=["']?(https?:)?//""", html)  # nothing from the network
    feed_url = console.page_url.replace("http://", "ws://") + "console/ws"
    with pytest.raises(InvalidStatus) as refused:
        await connect(feed_url, origin="http://elsewhere.example", proxy=None)
    assert refused.value.response.status_code == 403


def _status(console: Console, path: str, host: str, **headers: str) -> int:
    """The HTTP status of a GET with this Host header (the feed's too: its upgrade is refused or accepted)."""
    port = int(console.page_url.rsplit(":", 1)[1].strip("/"))
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        connection.request("GET", path, headers={"Host": host, **headers})
        return connection.getresponse().status
    finally:
        connection.close()


@pytest.mark.parametrize(
    ("host", "status"),
    [("127.0.0.1", 200), ("localhost", 200), ("evil.example", 403)],  # a rebound name is refused
)
async def test_page_and_feed_answer_only_to_requests_that_name_the_console_by_address(console, host, status):
    port = console.page_url.rsplit(":", 1)[1].strip("/")
    upgrade = {
        "Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Version": "13",
        "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==", "Origin": f"http://{host}:{port}",
    }  # fmt: skip
    assert await asyncio.to_thread(_status, console, "/", f"{host}:{port}") == status
    feed = await asyncio.to_thread(_status, console, "/console/ws", f"{host}:{port}", **upgrade)
    assert feed == (101 if status == 200 else status)


async def test_the_console_user_is_the_caller_and_decides_for_the_dialled_legs(console, app_client_for):
    feed_url = console.page_url.replace("http://", "ws://") + "console/ws"
    async with connect(feed_url, proxy=None) as websocket:
        feed = Feed(websocket)
        hello = await feed.until(lambda m: m["type"] == "hello")
        assert hello["switch_url"] == console.switch.url
        await feed.act(action="place", shape="client", name="Zoe", number="1001")
        assert "no application is connected" in (await feed.until(lambda m: m["type"] == "error"))["text"]

        app = await app_client_for(console.switch.url)
        await feed.until(lambda m: m["type"] == "apps" and m["apps"] == ["demo"])
        await feed.act(action="place", shape="client", name="Zoe", number="1001")
        offered = await app.event("StasisStart")
        assert offered["payload"]["caller_name"] == "Zoe" and offered["payload"]["from"] == "sip:1001@sim.fenwix"
        key = f"s:{offered['channel']}"
        await app.command("answer", offered["channel"])
        entry = await feed.until(lambda m: m["type"] == "entry" and m.get("verb") == "sip.answer")
        assert entry["call"] == key and entry["reply"]["status"] == "ok"
        await app.command("play", offered["channel"], {"file": "menu", "repeat": "inf"})
        state = await feed.until(lambda m: m["type"] == "call" and m["playing"] == {"file": "menu"})
        assert state["state"] == "answered"

        await feed.act(action="dtmf", call=key, digits="7")
        assert (await app.event("ChannelDtmfReceived"))["payload"]["digit"] == "7"

        # A dialled leg rings until the console decides; rejecting one leaves the other ringing.
        await app.command("dial", offered["channel"], {"targets": [{"uri": "sip:a@x"}, {"uri": "sip:b@x"}],
                                                        "on_answer": "bridge"})  # fmt: skip
        ringing = await feed.until(lambda m: m["type"] == "call" and len(m["legs"]) == 2)
        first, second = ringing["legs"]
        await feed.act(action="leg", call=key, leg=first["leg"], answer=False)
        assert (await app.event("DialBranchFailed"))["payload"]["code"] == 486
        await feed.act(action="leg", call=key, leg=second["leg"], answer=True)
        assert (await app.event("DialAnswered"))["payload"]["target"] == "sip:b@x"

        await app.command("unbridge", offered["channel"])
        await app.command("refer", offered["channel"], {"to": "sip:sales@x"})
        await feed.until(lambda m: m["type"] == "call" and m["transfer"] == {"to": "sip:sales@x"})
        await feed.act(action="transfer", call=key, accept=False)
        assert (await app.event("TransferFailed"))["payload"]["status"] == 603

        await feed.act(action="hangup", call=key)
        ended = await feed.until(lambda m: m["type"] == "call" and not m["alive"])
        assert ended["end_reason"] == "caller_hangup"
        await feed.act(action="leg", call=key, leg="leg-1", answer=True)
        assert "is not ringing" in (await feed.until(lambda m: m["type"] == "error" and "leg" in m["text"]))["text"]


async def test_a_callers_name_cannot_break_the_from_header(console, app_client_for):
    feed_url = console.page_url.replace("http://", "ws://") + "console/ws"
    async with connect(feed_url, proxy=None) as websocket:
        app = await app_client_for(console.switch.url)
        feed = Feed(websocket)
        await feed.until(lambda m: m["type"] == "apps" and m["apps"] == ["demo"])
        await feed.act(action="place", shape="client", name='Zo\\e "Z"\r\nX-Injected: 1', number="1001")
        headers = (await app.event("StasisStart"))["payload"]["headers"]
    assert headers["From"].startswith('"Zo\\\\e \\"Z\\"X-Injected: 1" <sip:1001@sim.fenwix>;tag=')


@pytest.fixture
async def app_client_for(connect_app):
    async def make(url: str):
        client = await connect_app(url)
        await client.hello()
        return client

    return make


def test_the_package_ships_the_page():
    from fenwix_sim.console import page

    assert page().startswith(b"<!doctype html>")
    shipped = (ROOT / "sim" / "pyproject.toml").read_text()
    assert '"console.html"' in shipped


# -- a real browser ------------------------------------------------------------------------------


def _chromium_or_reason() -> str | None:
    missing = [path for path in CHROMIUM if not shutil.which(path)]
    if not missing:
        return None
    reason = f"{' and '.join(missing)} missing: scripts/setup installs Debian's chromium and chromium-driver"
    if os.environ.get("CI"):
        pytest.fail(reason)
    return reason


def _line(process: subprocess.Popen[str], pattern: str, timeout: float = 15.0) -> re.Match[str]:
    """The next line of its output that matches; AssertionError after ``timeout`` s even if it prints nothing."""
    lines: queue.Queue[str | None] | None = getattr(process, "lines", None)
    if lines is None:  # a thread reads, so that waiting for a line can time out
        lines = process.lines = queue.Queue()  # type: ignore[attr-defined]
        threading.Thread(target=_read_lines, args=(process, lines), daemon=True).start()
    deadline = time.monotonic() + timeout
    seen = []
    while (remaining := deadline - time.monotonic()) > 0:
        try:
            line = lines.get(timeout=remaining)
        except queue.Empty:
            break
        if line is None:
            break
        seen.append(line)
        if found := re.search(pattern, line):
            return found
    raise AssertionError(f"no line matching {pattern!r}; got {''.join(seen)!r}")


def _read_lines(process: subprocess.Popen[str], lines: queue.Queue[str | None]) -> None:
    assert process.stdout is not None
    try:
        for line in process.stdout:
            lines.put(line)
    except (OSError, ValueError):  # closed by the test's clean-up
        pass
    lines.put(None)


@pytest.fixture
def browser():
    if (reason := _chromium_or_reason()) is not None:
        pytest.skip(reason)
    webdriver = pytest.importorskip("selenium.webdriver", reason="selenium is in requirements-dev.txt")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM[0]
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1280,900", "--no-first-run", "--disable-extensions"):  # fmt: skip
        options.add_argument(argument)
    try:
        driver = webdriver.Chrome(options=options, service=webdriver.ChromeService(executable_path=CHROMIUM[1]))
    except Exception as exc:  # a browser that is installed but cannot start is a failure, not a skip
        pytest.fail(f"headless Chromium did not start: {exc}")
    driver.set_page_load_timeout(15)
    yield driver
    driver.quit()


def test_a_browser_places_a_call_into_the_ivr_presses_1_and_hangs_up(browser):
    pytest.importorskip("fenwix_control")
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    console = subprocess.Popen(
        [*SIM, "console", "--http", "127.0.0.1:0", "--listen", "127.0.0.1:0", "--play-seconds", "0.5"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
    )  # fmt: skip
    ivr = None
    try:
        page_url = _line(console, r"console on (http://\S+)").group(1)
        switch_url = _line(console, r"switch listening on (ws://\S+)").group(1)
        ivr = subprocess.Popen(
            [sys.executable, str(ROOT / "examples" / "ivr.py"), "--url", switch_url, "--calls", "1"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
        )  # fmt: skip
        browser.get(page_url)
        wait = WebDriverWait(browser, 15)
        wait.until(lambda b: b.find_element(By.ID, "apps").text == "ivr")
        name = browser.find_element(By.ID, "name")
        name.clear()
        name.send_keys("Ada")
        browser.find_element(By.ID, "place").click()
        panel = wait.until(lambda b: b.find_element(By.CSS_SELECTOR, ".call[data-call]"))
        timeline = panel.find_element(By.CLASS_NAME, "timeline")
        wait.until(lambda _: "ivr/main-menu" in timeline.text)
        assert "Ada" in panel.find_element(By.CLASS_NAME, "who").text
        assert "sip.ring" in timeline.text and "sip.answer" in timeline.text
        panel.find_element(By.CSS_SELECTOR, "button[data-digit='1']").click()
        wait.until(lambda _: "ChannelDtmfReceived" in timeline.text and "ivr/leave-a-message" in timeline.text)
        wait.until(lambda _: "Recording rec-1" in panel.find_element(By.CLASS_NAME, "media").text)
        if SCREENSHOT:
            browser.save_screenshot(SCREENSHOT)
        panel.find_element(By.CSS_SELECTOR, "button[data-action='hangup']").click()
        wait.until(lambda _: "StasisEnd" in timeline.text)
        assert "caller_hangup" in panel.find_element(By.CLASS_NAME, "state").text
        assert ivr.wait(timeout=15) == 0, ivr.communicate()[0]
    finally:
        for process in (ivr, console):
            if process is not None and process.poll() is None:
                process.terminate()
                process.communicate(timeout=10)
        if console.stdout is not None:
            console.stdout.close()
        if ivr is not None and ivr.stdout is not None:
            ivr.stdout.close()
