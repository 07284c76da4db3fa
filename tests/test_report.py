"""The HTML report: what it holds, that capture texts stay text, and that it
opens in a real headless Chromium without errors or network requests."""

import html
import os
import re
import shutil

import pytest

pytest.importorskip("duckdb")
pytest.importorskip("jinja2")
pytest.importorskip("matplotlib")

import vantrel_reader  # noqa: E402
from vantrel_reader.cli import main  # noqa: E402
from vantrel_reader.report import build_report, write_report  # noqa: E402

import summary_capture  # noqa: E402

SAMPLE = os.path.join(os.path.dirname(__file__), "..", "samples", "sample.pml")
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"


@pytest.fixture(scope="module")
def known(tmp_path_factory):
    path = tmp_path_factory.mktemp("report") / "known.pml"
    summary_capture.build(hostile_names=True).write(str(path))
    return str(path)


@pytest.fixture(scope="module")
def known_html(known):
    with vantrel_reader.open(known, tz="+02:00") as cap:
        return build_report(cap)


def text_of(page):
    return html.unescape(re.sub(r"<[^>]+>", " ", page))


def section(page, anchor):
    start = page.index(f'id="{anchor}"')
    ends = [i for i in (page.find("<h3", start), page.find("<h2", start)) if i > 0]
    return text_of(page[start : min(ends, default=len(page))])


def test_report_holds_the_notable_events(known_html):
    # process creation with its command line
    creations = section(known_html, "notable-creations")
    assert "payload.exe /x" in creations and "3000" in creations
    # the Run-key value and what it starts; the Run-key read is not a write
    autostart = section(known_html, "notable-autostart")
    assert "CurrentVersion\\Run\\Updater" in autostart and "C:\\drop\\payload.exe" in autostart
    assert "CurrentVersion\\Run\\Sub" in autostart and "RegDeleteValue" in autostart
    assert "RegQueryValue" not in autostart and "RegOpenKey" not in autostart
    # written by one process, then executed (loaded) in another letter case
    executed = section(known_html, "notable-executed")
    assert "C:\\DROP\\PAYLOAD.EXE" in executed and "Load Image" in executed
    # the outbound connection with the bytes sent and received on it
    connections = section(known_html, "notable-connections")
    assert "10.0.0.5:50000 -> c2.example.net:https" in connections
    assert "1.5 KiB" in connections and "2.0 KiB" in connections
    assert "10.0.0.1:53" not in connections  # UDP: no connection
    text = text_of(known_html)
    assert "WS-SUMMARY" in text and "UTC+02:00" in text


def test_capture_texts_are_escaped(known_html):
    assert summary_capture.HOSTILE_NAME not in known_html
    assert html.escape(summary_capture.HOSTILE_NAME, quote=False) in known_html
    assert "\\udc80reader.exe" in known_html  # not valid Unicode: escaped text
    assert "<img" not in known_html
    plot = known_html[known_html.index("<svg") : known_html.index("</svg>")]
    assert html.escape(summary_capture.HOSTILE_NAME, quote=False) in plot


def test_self_contained(known_html):
    # nothing to fetch: no external scripts, styles, fonts or images
    assert not re.search(r"""(src|href)\s*=\s*["']?\s*(https?:|//|ftp:)""", known_html, re.I)
    assert "@import" not in known_html
    assert not re.search(r"""url\(\s*["']?(?!#)""", known_html)  # only references inside
    assert "<script src" not in known_html and "<link rel=\"stylesheet\"" not in known_html


def test_cli_report(known, tmp_path, capsys):
    out = tmp_path / "r.html"
    assert main(["report", known, "-o", str(out), "--top", "3", "--bucket", "5ms"]) == 0
    page = out.read_text(encoding="utf-8")
    assert "per 5ms" in page and "top 3 shown" in page
    assert "wrote" in capsys.readouterr().err
    # a run that fails leaves the existing file alone and no temporary file behind
    out.write_text("before")
    assert main(["report", known, "-o", str(out), "--where", "pid >"]) == 2
    assert out.read_text() == "before"
    assert sorted(os.listdir(tmp_path)) == ["r.html"]


def test_failed_write_leaves_nothing(known, tmp_path, monkeypatch):
    import vantrel_reader.report as report

    def broken(*a, **k):
        raise KeyboardInterrupt

    monkeypatch.setattr(report.os, "replace", broken)
    with vantrel_reader.open(known) as cap, pytest.raises(KeyboardInterrupt):
        write_report(cap, str(tmp_path / "r.html"))
    assert os.listdir(tmp_path) == []


def test_size_stays_reasonable(tmp_path):
    with vantrel_reader.open(SAMPLE) as cap:
        size = write_report(cap, str(tmp_path / "sample.html"))
    assert size < 400_000


# -- in a real browser -------------------------------------------------------------


@pytest.fixture(scope="module")
def browser():
    if not (os.path.exists(CHROMIUM) and os.path.exists(CHROMEDRIVER)):
        pytest.skip(
            "no Chromium here: install Debian's chromium and chromium-driver "
            "(make test does) to open the report in a browser"
        )
    webdriver = pytest.importorskip("selenium.webdriver")
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in (
        "--headless=new",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-dev-shm-usage",
        "--window-size=1400,1000",
    ):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # the browser is not ours to instrument (make test-sanitize preloads ASan)
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    driver = webdriver.Chrome(options=options, service=Service(CHROMEDRIVER, env=env))
    yield driver
    driver.quit()


@pytest.mark.parametrize("capture", ["known", "sample"])
def test_opens_in_chromium(browser, known, known_html, tmp_path, capture):
    from selenium.webdriver.common.by import By

    page = tmp_path / "report.html"
    if capture == "known":
        page.write_text(known_html, encoding="utf-8")
    else:
        with vantrel_reader.open(SAMPLE, tz="+01:00") as cap:
            write_report(cap, str(page))
    browser.get(page.as_uri())
    assert browser.title.endswith("capture report")
    # no console errors, nothing fetched, no element that a capture text made
    assert [e for e in browser.get_log("browser") if e["level"] in ("SEVERE", "WARNING")] == []
    assert browser.execute_script("return performance.getEntriesByType('resource').length") == 0
    assert browser.execute_script("return document.querySelectorAll('img, iframe').length") == 0

    # the timeline: an SVG plot with one area per class and the process marks
    svg = browser.find_element(By.CSS_SELECTOR, "#timeline-plot svg")
    assert svg.size["width"] > 600 and svg.size["height"] > 150
    assert "process start" in svg.text

    # the process tree: nested and collapsible
    tree = browser.find_element(By.ID, "process-tree")
    names = [e.text for e in tree.find_elements(By.CSS_SELECTOR, ".proc b")]
    assert ("payload.exe" if capture == "known" else "powershell.exe") in names
    details = tree.find_elements(By.TAG_NAME, "details")
    assert details and all(d.get_attribute("open") is not None for d in details)
    browser.find_element(By.CSS_SELECTOR, "[data-tree=close]").click()
    assert all(d.get_attribute("open") is None for d in details)
    browser.find_element(By.CSS_SELECTOR, "[data-tree=open]").click()

    if capture == "known":
        assert summary_capture.HOSTILE_NAME in tree.text  # shown as text

    # sortable: the Events column of the files table, ascending then descending
    table = browser.find_element(By.CSS_SELECTOR, "#files + .scroll table")
    head = table.find_elements(By.TAG_NAME, "th")[1]
    assert head.text.startswith("Events")

    def column():
        return [
            int(td.get_attribute("data-v"))
            for td in table.find_elements(By.CSS_SELECTOR, "tbody tr td:nth-child(2)")
        ]

    head.click()
    assert column() == sorted(column())
    head.click()
    assert column() == sorted(column(), reverse=True)

    shot = tmp_path / "report.png"
    assert browser.save_screenshot(str(shot))
    assert shot.stat().st_size > 10_000
    assert [e for e in browser.get_log("browser") if e["level"] == "SEVERE"] == []
