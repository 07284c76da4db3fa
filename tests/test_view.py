"""The web viewer (`vantrel-reader view`): its server's guards over HTTP, and
the page in a real headless Chromium (Debian's chromium and chromedriver,
driven by Selenium)."""

import csv
import http.client
import io
import os
import re
import socket
import subprocess
import sys
import time
import urllib.parse

import pytest

pytest.importorskip("starlette")
pytest.importorskip("uvicorn")

import vantrel_reader  # noqa: E402

from pml_writer import EC_FILE_SYSTEM, Module, PmlWriter, filetime, fs_detail  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SAMPLE = os.path.join(ROOT, "samples", "sample.pml")
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
HOSTILE_NAME = "<img src=x onerror=alert(1)>"
HOSTILE_PATH = r"C:\temp\<script>alert(2)</script>\x.txt"
LARGE_EVENTS = 300_000
WAIT = 20


# -- the server as the command line starts it ---------------------------------


class Server:
    def __init__(self, capture, *args):
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "vantrel_reader", "view", capture, "--no-browser", *args],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            cwd=ROOT,
        )
        self.url = None
        deadline = time.monotonic() + 30
        while self.url is None and time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            m = re.search(r"http://\S+", line)
            if m:
                self.url = m.group()
        if self.url is None:
            self.stop()
            raise AssertionError("no URL printed: " + self.proc.stderr.read())
        parts = urllib.parse.urlsplit(self.url)
        self.host, self.port = parts.hostname, parts.port
        self.token = urllib.parse.parse_qs(parts.query)["token"][0]

    def request(self, path, headers=None, method="GET", body=None):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=10)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            response = conn.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            conn.close()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture(scope="module")
def sample_server():
    server = Server(SAMPLE)
    yield server
    server.stop()


def hostile_capture(path):
    w = PmlWriter()
    mods = [Module(0x7FF600000000, 0x10000, r"C:\evil\<b>bold</b>.exe")]
    proc = w.add_process(
        process_id=666,
        process_name=HOSTILE_NAME,
        image_path=r"C:\evil\x.exe",
        command_line='"<script>alert(3)</script>"',
        modules=mods,
    )
    for i in range(30):
        w.add_event(
            proc,
            EC_FILE_SYSTEM,
            20,
            timestamp=filetime("2024-03-14T09:41:07Z") + i,
            stack=[0x7FF600001234],
            detail=fs_detail(HOSTILE_PATH),
        )
    w.write(path)
    return path


# -- security -------------------------------------------------------------------


@pytest.mark.parametrize(
    "path",
    ["/", "/api/info", "/static/viewer.js", "/api/rows?filter=f1", "/api/event/0", "/nowhere"],
)
def test_every_request_needs_the_token(sample_server, path):
    s = sample_server
    sep = "&" if "?" in path else "?"
    wrong = s.token[:-1] + ("y" if s.token.endswith("x") else "x")
    for url in (path, path + sep + "token=", path + sep + "token=" + wrong):
        status, headers, body = s.request(url)
        assert status == 403, url
        assert b"Serving" not in body and s.token.encode() not in body
        assert "default-src 'none'" in headers["content-security-policy"]
    status, _, _ = s.request(path + sep + "token=" + s.token)
    assert status == (404 if path == "/nowhere" else 200)
    status, _, _ = s.request(path, headers={"X-Vantrel-Token": s.token})
    assert status == (404 if path == "/nowhere" else 200)


@pytest.mark.parametrize(
    "host, allowed",
    [
        ("{host}:{port}", True),
        ("localhost:{port}", True),
        ("evil.example:{port}", False),  # a rebinding page names its own domain
        ("127.0.0.1.nip.io:{port}", False),
        ("{host}:1", False),
        ("{host}", False),
        ("", False),
    ],
)
def test_host_header_must_name_the_bound_address(sample_server, host, allowed):
    s = sample_server
    header = host.format(host=s.host, port=s.port)
    status, _, body = s.request("/api/info?token=" + s.token, headers={"Host": header})
    assert (status == 200) is allowed, (header, status, body[:80])


def test_binds_loopback_by_default_and_serves_strict_headers(sample_server):
    s = sample_server
    assert s.host == "127.0.0.1"
    # not reachable on the machine's other addresses
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe.connect(("10.255.255.255", 1))
        own = probe.getsockname()[0]
    except OSError:
        own = None
    finally:
        probe.close()
    if own and own != "127.0.0.1":
        with pytest.raises(OSError):
            socket.create_connection((own, s.port), timeout=2).close()
    status, headers, body = s.request("/?token=" + s.token)
    assert status == 200
    csp = headers["content-security-policy"]
    assert "script-src 'self'" in csp and "unsafe-inline" not in csp
    assert headers["x-content-type-options"] == "nosniff"
    assert headers["referrer-policy"] == "no-referrer"
    assert b"<script>" not in body and b"onclick" not in body  # no inline script


@pytest.mark.parametrize(
    "path",
    [
        "/static/..%2f..%2fcapture.py",
        "/static/../server.py",
        "/static/%2e%2e/__init__.py",
        "/static/index.html",
        "/static/",
        "/static/viewer.js%00.css",
    ],
)
def test_static_files_are_only_the_shipped_ones(sample_server, path):
    s = sample_server
    status, _, body = s.request(path + "?token=" + s.token)
    assert status == 404
    assert b"import" not in body


def test_filter_errors_carry_their_position(sample_server):
    s = sample_server
    body = '{"parts": [{"expr": "pid == 4"}, {"expr": "pid == 4 and oops ~ \\"x\\""}]}'
    status, _, data = s.request(
        "/api/filter", headers={"X-Vantrel-Token": s.token}, method="POST", body=body
    )
    assert status == 400
    assert b'"part":1' in data and b'"position":13' in data


# -- the page in Chromium -----------------------------------------------------------


@pytest.fixture(scope="module")
def browser():
    if not (os.path.exists(CHROMIUM) and os.path.exists(CHROMEDRIVER)):
        pytest.skip("needs Debian's chromium and chromium-driver (make test installs them)")
    webdriver = pytest.importorskip("selenium.webdriver")
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in (
        "--headless=new",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-dev-shm-usage",
        "--window-size=1440,900",
        "--force-device-scale-factor=1",
    ):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # the browser never runs with the sanitizer runtime of `make test-sanitize`
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    driver = webdriver.Chrome(options=options, service=Service(CHROMEDRIVER, env=env))
    driver.set_script_timeout(WAIT)
    yield driver
    driver.quit()


def wait_for(driver, predicate, what):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        value = predicate(driver)
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}; log: {driver.get_log('browser')}")


def open_page(driver, server):
    # leave the page of an earlier test (which may still be polling a server
    # that test stopped) and drop its log, so errors are this page's own
    driver.get("about:blank")
    driver.get_log("browser")
    driver.get(server.url)
    wait_for(
        driver,
        lambda d: d.execute_script(
            "return document.querySelectorAll('#rows .row[data-index]').length > 0"
        ),
        "first rows",
    )
    wait_for(
        driver,
        lambda d: d.execute_script(
            "return document.querySelectorAll('#tree .tree-item').length > 0"
        ),
        "process tree",
    )


def console_errors(driver):
    return [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]


def visible_indices(driver):
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#rows .row[data-index]'))"
        ".map(r => Number(r.dataset.index))"
    )


def row_count_text(driver):
    return driver.find_element("id", "row-count").text


def all_result_indices(driver):
    """Walk the filtered table from Home to End by pages; every index shown."""
    from selenium.webdriver.common.keys import Keys

    seen = {}
    body = driver.find_element("id", "scroller")
    body.click()
    body.send_keys(Keys.HOME)
    total = int(row_count_text(driver).split()[0].replace(",", ""))
    while True:
        wait_for(
            driver,
            lambda d: (
                not d.execute_script(
                    "return document.querySelectorAll('#rows .row.loading').length"
                )
            ),
            "rows",
        )
        for pos, idx in driver.execute_script(
            "return Array.from(document.querySelectorAll('#rows .row[data-index]'))"
            ".map(r => [Number(r.dataset.pos), Number(r.dataset.index)])"
        ):
            seen[pos] = idx
        if len(seen) >= total or max(seen, default=-1) >= total - 1:
            break
        body.send_keys(Keys.PAGE_DOWN)
    return [seen[p] for p in sorted(seen)], total


def apply_filter(driver, text):
    from selenium.webdriver.common.keys import Keys

    box = driver.find_element("id", "filter-input")
    box.clear()
    box.send_keys(text, Keys.ENTER)
    wait_for(
        driver,
        lambda d: d.execute_script(
            "return document.getElementById('progress').textContent.startsWith('filtered')"
        ),
        "the filter to finish",
    )


def cli_indices(capture, where):
    out = subprocess.run(
        [
            sys.executable,
            "-m",
            "vantrel_reader",
            "events",
            capture,
            "--where",
            where,
            "--fields",
            "event_index",
            "--format",
            "csv",
        ],
        capture_output=True,
        text=True,
        cwd=ROOT,
        check=True,
    ).stdout
    return [int(r[0]) for r in list(csv.reader(io.StringIO(out)))[1:]]


def test_page_filters_excludes_and_shows_an_event(browser, sample_server):
    d = browser
    open_page(d, sample_server)
    assert row_count_text(d) == "362 events"
    assert visible_indices(d)[:3] == [0, 1, 2]

    # typing a filter: exactly the rows of `vantrel-reader events --where`
    where = 'process_name ~ "powershell|cmd" and not result == "SUCCESS"'
    with vantrel_reader.open(SAMPLE) as cap:
        brute = [
            e["event_index"]
            for e in cap.events(fields=["process_name", "result"])
            if re.search("powershell|cmd", e["process_name"], re.I)
            and e["result"].lower() != "success"
        ]
    assert brute and cli_indices(SAMPLE, where) == brute
    apply_filter(d, where)
    shown, total = all_result_indices(d)
    assert shown == brute and total == len(brute)
    assert d.find_element("id", "chips").text.count("×") == 1

    # remove it again with its chip
    d.find_element("css selector", "#chips .chip-x").click()
    wait_for(d, lambda d: row_count_text(d) == "362 events", "all rows back")

    # right-click a process name, exclude it
    from selenium.webdriver import ActionChains

    with vantrel_reader.open(SAMPLE) as cap:
        names = [e["process_name"] for e in cap.events(fields=["process_name"])]
    from selenium.webdriver.common.keys import Keys

    d.find_element("id", "scroller").send_keys(Keys.HOME)  # the view stays with the selection
    cell = wait_for(
        d,
        lambda d: d.find_elements("css selector", "#rows .row[data-index='0'] .c-process_name"),
        "the first row",
    )[0]
    name = cell.text
    ActionChains(d).context_click(cell).perform()
    items = d.find_elements("css selector", "#menu .menu-item")
    [exclude] = [i for i in items if i.text.startswith("Exclude")]
    exclude.click()
    wait_for(
        d,
        lambda d: row_count_text(d).startswith(
            f"{sum(n.lower() != name.lower() for n in names):,} of"
        ),
        "rows excluded",
    )
    kept = [i for i, n in enumerate(names) if n.lower() != name.lower()]
    # the selection (the right-clicked event, now excluded) moves to the next kept event
    wait_for(
        d,
        lambda d: (
            d.execute_script("return document.querySelector('#rows .row.selected')?.dataset.index")
            == str(kept[0])
        ),
        "the selection to follow",
    )
    shown, _ = all_result_indices(d)
    assert shown == kept
    d.find_element("css selector", "#chips .chip-x").click()
    wait_for(d, lambda d: row_count_text(d) == "362 events", "all rows back")

    # jump to event 296, open it: detail as a table and the stack resolved
    from selenium.webdriver.common.keys import Keys

    jump = d.find_element("id", "jump-input")
    jump.send_keys("#296", Keys.ENTER)
    wait_for(
        d,
        lambda d: d.execute_script(
            "return document.querySelector('#rows .row.selected')?.dataset.index === '296'"
        ),
        "event 296 selected",
    )
    d.find_element("id", "scroller").send_keys(Keys.ENTER)
    wait_for(d, lambda d: "Event #296" in d.find_element("id", "props-title").text, "props")
    body = d.find_element("id", "props-body")
    wait_for(d, lambda d: "Data" in body.text, "detail table")
    with vantrel_reader.open(SAMPLE) as cap:
        (ev,) = cap.core.read_events_batch([296], ["detail", "stacktrace", "process_index"], 0)
        modules = cap.modules(ev["process_index"])
    rows = d.execute_script(
        "return Array.from(document.querySelectorAll('#props-body table')[1].rows)"
        ".map(r => Array.from(r.cells).map(c => c.textContent))"
    )
    assert rows == [[k, str(v)] for k, v in ev["detail"].items()]
    d.find_element("css selector", ".tab[data-tab='stack']").click()
    expected = []
    for a in ev["stacktrace"]:  # by hand: the module whose range holds the address
        m = next(m for m in modules if m["base_address"] <= a < m["base_address"] + m["size"])
        name = m["path"].rsplit("\\", 1)[-1]
        expected.append([f"{name}+0x{a - m['base_address']:x}", f"0x{a:x}", m["path"]])
    wait_for(d, lambda d: "Stack (" in body.get_attribute("textContent"), "stack tab")
    frames = d.execute_script(
        "return Array.from(document.querySelectorAll('#props-body table tr')).slice(1)"
        ".map(r => Array.from(r.cells).slice(1).map(c => c.textContent))"
    )
    assert frames == expected
    d.find_element("css selector", ".tab[data-tab='process']").click()
    wait_for(d, lambda d: "powershell.exe" in body.text and "cmd.exe" in body.text, "process")
    assert console_errors(d) == []


def test_scrolling_to_the_end_of_a_large_capture(browser, tmp_path_factory):
    path = str(tmp_path_factory.mktemp("large") / "large.pml")
    subprocess.run(
        [
            sys.executable,
            os.path.join(ROOT, "bench", "make_large_capture.py"),
            path,
            str(LARGE_EVENTS),
        ],
        check=True,
        capture_output=True,
    )
    server = Server(path)
    try:
        d = browser
        open_page(d, server)
        assert row_count_text(d) == f"{LARGE_EVENTS:,} events"
        d.execute_script(
            "const s = document.getElementById('scroller');s.scrollTop = s.scrollHeight;"
        )
        wait_for(d, lambda d: LARGE_EVENTS - 1 in visible_indices(d), "the last event")
        # the middle, by dragging the scroll bar's position
        d.execute_script(
            "const s = document.getElementById('scroller');"
            "s.scrollTop = (s.scrollHeight - s.clientHeight) / 2;"
        )

        def near_middle(d):
            shown = visible_indices(d)  # read once: the rows are replaced as pages arrive
            return bool(shown) and abs(shown[0] - LARGE_EVENTS // 2) < 100

        wait_for(d, near_middle, "the middle")
        # the browser holds only a few pages
        assert d.execute_script("return document.querySelectorAll('#rows .row').length") < 60
        screenshot = os.environ.get("VANTREL_VIEW_SCREENSHOT") or str(
            tmp_path_factory.mktemp("shot") / "viewer.png"
        )
        d.find_element("id", "scroller").click()
        wait_for(
            d,
            lambda d: d.execute_script(
                "return document.getElementById('histogram-legend').children.length > 0"
            ),
            "the histogram",
        )
        assert d.save_screenshot(screenshot)
        with open(screenshot, "rb") as f:
            assert f.read(8) == b"\x89PNG\r\n\x1a\n"
        assert console_errors(d) == []
    finally:
        server.stop()


def test_hostile_names_show_as_text(browser, tmp_path):
    server = Server(hostile_capture(str(tmp_path / "hostile.pml")))
    try:
        d = browser
        open_page(d, server)
        cell = d.find_element("css selector", "#rows .row[data-index='0'] .c-process_name")
        assert cell.text == HOSTILE_NAME
        path_cell = d.find_element("css selector", "#rows .row[data-index='0'] .c-path")
        assert path_cell.text == HOSTILE_PATH
        tree = d.find_element("id", "tree").text
        assert HOSTILE_NAME in tree
        d.find_element("id", "scroller").click()
        from selenium.webdriver.common.keys import Keys

        d.find_element("id", "scroller").send_keys(Keys.ENTER)
        d.find_element("css selector", ".tab[data-tab='process']").click()
        wait_for(
            d,
            lambda d: "<b>bold</b>.exe" in d.find_element("id", "props-body").text,
            "process properties",
        )
        assert (
            d.execute_script("return document.querySelectorAll('img, script:not([src]), b').length")
            == 0
        )
        assert "alert(3)" in d.find_element("id", "props-body").text
        from selenium.common.exceptions import NoAlertPresentException

        with pytest.raises(NoAlertPresentException):
            _ = d.switch_to.alert.text
        assert console_errors(d) == []
    finally:
        server.stop()


def test_process_tree_and_time_strip_select_events(browser, sample_server):
    d = browser
    open_page(d, sample_server)
    with vantrel_reader.open(SAMPLE) as cap:
        events = list(cap.events(fields=["timestamp", "pid"]))
        tree = {p["process_index"]: p for p in cap.processes()}
    # cmd.exe with its descendants: every process whose parent chain reaches it
    [cmd] = [p for p in tree.values() if p["process_name"] == "cmd.exe"]

    def under(p, seen=()):
        while p is not None and p["process_index"] not in seen:
            if p is cmd:
                return True
            seen += (p["process_index"],)
            p = tree.get(p["parent_process_index"])
        return False

    pids = {p["pid"] for p in tree.values() if under(p)}
    assert len(pids) == 3
    d.find_element("id", "with-descendants").click()
    [item] = [
        i
        for i in d.find_elements("css selector", "#tree .tree-item")
        if i.text.startswith("cmd.exe")
    ]
    item.click()
    wait_for(d, lambda d: "descendants" in d.find_element("id", "chips").text, "process chip")
    shown, total = all_result_indices(d)
    assert shown == [e["event_index"] for e in events if e["pid"] in pids]
    d.find_element("css selector", "#chips .chip-x").click()
    wait_for(d, lambda d: row_count_text(d) == "362 events", "all rows back")

    # drag across the activity strip: the events of that time range
    from selenium.webdriver import ActionChains

    wait_for(
        d,
        lambda d: d.execute_script(
            "return document.getElementById('histogram-legend').children.length > 0"
        ),
        "histogram",
    )
    canvas = d.find_element("id", "histogram")
    width = canvas.size["width"]
    ActionChains(d).move_to_element_with_offset(
        canvas, -width // 2 + width * 3 // 4, 0
    ).click_and_hold().move_by_offset(width // 5, 0).release().perform()
    chip = wait_for(
        d,
        lambda d: [
            c
            for c in d.find_elements("css selector", "#chips .chip")
            if "timestamp >=" in (c.get_attribute("title") or "")
        ],
        "time chip",
    )[0]
    start, end = re.findall(r'"([^"]+)"', chip.get_attribute("title"))
    expected = [e["event_index"] for e in events if start <= e["timestamp"] <= end]
    assert expected and len(expected) < len(events)
    shown, _ = all_result_indices(d)
    assert shown == expected
    d.find_element("css selector", "#chips .chip-x").click()
    wait_for(d, lambda d: row_count_text(d) == "362 events", "all rows back")

    # a highlight rule colours its rows and keeps the others
    with vantrel_reader.open(SAMPLE) as cap:
        hits = ["currentversion" in e["path"].lower() for e in cap.events(fields=["path"])]
    box = d.find_element("id", "filter-input")
    box.send_keys('path ~ "CurrentVersion"')
    d.find_element("id", "highlight-button").click()
    wait_for(d, lambda d: "HIGHLIGHT" in d.find_element("id", "chips").text.upper(), "chip")
    from selenium.webdriver.common.keys import Keys

    d.find_element("id", "jump-input").send_keys("#296", Keys.ENTER)

    def marked(d):
        rows = d.execute_script(
            "return Array.from(document.querySelectorAll('#rows .row[data-index]'))"
            ".map(r => [Number(r.dataset.index), r.classList.contains('hl0')])"
        )
        return rows if any(i == 296 for i, _ in rows) and any(m for _, m in rows) else None

    rows = wait_for(d, marked, "highlighted rows")
    assert [m for _, m in rows] == [hits[i] for i, _ in rows]
    assert 0 < sum(m for _, m in rows) < len(rows)

    # the column chooser adds any field
    with vantrel_reader.open(SAMPLE) as cap:
        (ev,) = cap.core.read_events_batch([296], ["command_line", "tid"], 0)
    d.find_element("id", "columns-button").click()
    for title in ("Command Line", "TID"):
        [choice] = [
            c for c in d.find_elements("css selector", "#dialog .column-choice") if c.text == title
        ]
        choice.find_element("tag name", "input").click()
    d.find_element("css selector", "#dialog .primary").click()
    head = d.find_element("id", "table-head").get_attribute("textContent")
    assert "Command Line" in head and "TID" in head
    cells = wait_for(
        d,
        lambda d: d.execute_script(
            "const r = document.querySelector('#rows .row[data-index=\"296\"]');"
            "return r && r.querySelector('.c-command_line') &&"
            " [r.querySelector('.c-command_line').textContent, r.querySelector('.c-tid').textContent]"
        ),
        "the new columns",
    )
    assert cells == [ev["command_line"], str(ev["tid"])]
    assert row_count_text(d) == "362 events"
    assert console_errors(d) == []


@pytest.mark.parametrize(
    "args, message",
    [
        (["/nonexistent/x.pml"], "cannot open /nonexistent/x.pml"),
        ([SAMPLE, "--port", "70000"], "--port"),
    ],
)
def test_view_command_errors(args, message):
    r = subprocess.run(
        [sys.executable, "-m", "vantrel_reader", "view", *args, "--no-browser"],
        capture_output=True,
        text=True,
        cwd=ROOT,
        timeout=30,
    )
    assert r.returncode != 0
    assert message in r.stderr and r.stderr.count("\n") == 1


def asgi_get(app, path, token):
    """One GET through the ASGI application: (status, decoded JSON)."""
    import asyncio
    import json

    scope = {
        "type": "http",
        "asgi": {"version": "3.0"},
        "http_version": "1.1",
        "method": "GET",
        "scheme": "http",
        "path": path,
        "raw_path": path.encode(),
        "query_string": b"",
        "root_path": "",
        "server": ("127.0.0.1", 8123),
        "client": ("127.0.0.1", 40000),
        "headers": [(b"host", b"127.0.0.1:8123"), (b"x-vantrel-token", token.encode())],
    }
    sent = []

    async def receive():
        return {"type": "http.request", "body": b"", "more_body": False}

    async def send(message):
        sent.append(message)

    asyncio.run(app(scope, receive, send))
    body = b"".join(m.get("body", b"") for m in sent if m["type"] == "http.response.body")
    return sent[0]["status"], json.loads(body)


def test_summaries_appear_when_the_package_has_them(monkeypatch):
    # the summaries come from Capture.summary when it exists
    from vantrel_reader.view.server import Viewer, allowed_hosts, build_app

    pa = pytest.importorskip("pyarrow")
    calls = []

    def summary(self, kind, where=None, top=None):
        calls.append((kind, top))
        return pa.table({"process_name": ["<b>x</b>"], "events": [3]})

    with vantrel_reader.open(SAMPLE) as cap:
        # in the viewer's own process: a helper process would not see the patch
        viewer = Viewer(cap, helpers=False)
        viewer.hosts = allowed_hosts("127.0.0.1", 8123)
        app = build_app(viewer)
        if not hasattr(vantrel_reader.Capture, "summary"):
            assert asgi_get(app, "/api/info", viewer.token)[1]["summaries"] == []
            assert asgi_get(app, "/api/summary/files", viewer.token)[0] == 404
        monkeypatch.setattr(vantrel_reader.Capture, "summary", summary, raising=False)
        assert asgi_get(app, "/api/info", viewer.token)[1]["summaries"] == [
            "processes",
            "files",
            "registry",
            "network",
        ]
        status, data = asgi_get(app, "/api/summary/files", viewer.token)
        assert status == 200 and data["rows"] == [{"process_name": "<b>x</b>", "events": 3}]
        assert calls == [("files", 200)]
        assert asgi_get(app, "/api/summary/nothing", viewer.token)[0] == 404
        viewer.close()


@pytest.mark.parametrize(
    "kind, key",
    [
        ("processes", "process_index"),
        ("files", "path"),
        ("registry", "path"),
        ("network", "remote"),
    ],
)
def test_real_summaries_reach_the_page(kind, key):
    # the viewer's summary tables are the package's own summaries
    pytest.importorskip("duckdb")
    from vantrel_reader.view.server import Viewer, allowed_hosts, build_app

    with vantrel_reader.open(SAMPLE) as cap:
        expected = cap.summary(kind, top=200).column(key).to_pylist()
        viewer = Viewer(cap)
        viewer.hosts = allowed_hosts("127.0.0.1", 8123)
        status, data = asgi_get(build_app(viewer), f"/api/summary/{kind}", viewer.token)
        viewer.close()
    assert status == 200 and expected
    assert [row[key] for row in data["rows"]] == expected


def test_a_double_click_on_a_row_opens_its_properties(browser, sample_server):
    from selenium.webdriver import ActionChains

    d = browser
    open_page(d, sample_server)
    assert not d.find_element("id", "props").is_displayed()
    row = d.find_element("css selector", "#rows .row[data-index='3']")
    ActionChains(d).double_click(row).perform()
    wait_for(
        d,
        lambda d: (
            d.find_element("id", "props").is_displayed()
            and d.find_element("id", "props-title").text == "Event #3"
        ),
        "the properties",
    )
    assert "Event" in d.find_element("id", "props-body").text
    assert console_errors(d) == []


SPOOF_NAME = "evil\u202egnp.exe"


def test_invisible_characters_show_as_escapes(browser, tmp_path):
    # "evil\u202egnp.exe" would read "evilexe.png" and turn the text after
    # it around: the rows, the tree and the filter chip show the escape.
    w = PmlWriter()
    proc = w.add_process(
        process_id=77,
        process_name=SPOOF_NAME,
        image_path="C:\\x\u200b.exe",
        command_line="run\u2066 \x85x",
    )
    for i in range(3):
        w.add_event(
            proc,
            EC_FILE_SYSTEM,
            20,
            timestamp=filetime("2024-03-14T09:41:07Z") + i,
            detail=fs_detail("C:\\a\u202eb.txt"),
        )
    server = Server(w.write(str(tmp_path / "spoof.pml")))
    try:
        d = browser
        open_page(d, server)
        cell = d.find_element("css selector", "#rows .row[data-index='0'] .c-process_name")
        assert cell.text == "evil\\u202egnp.exe"
        path_cell = d.find_element("css selector", "#rows .row[data-index='0'] .c-path")
        assert path_cell.text == "C:\\a\\u202eb.txt"
        item = d.find_element("css selector", "#tree .tree-item")
        assert "evil\\u202egnp.exe" in item.text
        assert item.get_attribute("title") == "run\\u2066 \\u0085x"
        item.click()
        chip = wait_for(
            d, lambda d: d.find_elements("css selector", "#chips .chip-text"), "the chip"
        )
        assert chip[0].text == "evil\\u202egnp.exe (PID 77)"
        body = d.find_element("tag name", "body").text
        assert not any(c in body for c in "\u202e\u2066\u200b\x85")
        assert console_errors(d) == []
    finally:
        server.stop()
