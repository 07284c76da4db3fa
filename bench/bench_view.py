"""The web viewer over HTTP: first page, random scroll and filter latency.

    python bench/bench_view.py [CAPTURE] [EVENTS]

Without a capture, writes a 10,000,000-event one with make_large_capture.py
to /tmp/vantrel_view_10m.pml first (kept for later runs). Starts
`vantrel-reader view CAPTURE --no-browser` as a user would and asks it what
the page asks: every figure is a round trip over HTTP on one keep-alive
connection, rows decoded from JSON included.
"""

import http.client
import json
import os
import random
import re
import statistics
import subprocess
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DEFAULT_PATH = "/tmp/vantrel_view_10m.pml"
DEFAULT_EVENTS = 10_000_000
PAGE = 200
FIELDS = "timestamp,process_name,pid,operation,path,result,detail,process_index"
SCROLLS = 100

FILTERS = [
    ("exact operation", 'operation == "ReadFile"'),
    ("process name", 'process_name ~ "chrome"'),
    (
        "time range (narrowed)",
        'timestamp >= "2024-05-01T10:01:00" and timestamp <= "2024-05-01T10:01:30"',
    ),
    ("pid (right-click include)", "pid == 1200"),
    ("path substring", 'path ~ "System32"'),
    ("detail regex", 'detail ~ \'"Desired Access": "[^"]*Write\''),
    ("path, rare (whole scan)", r'path ~ "\\system32\\[a-z]+\d*\.dll$"'),
]


class Client:
    def __init__(self, url):
        parts = urllib.parse.urlsplit(url)
        self.token = urllib.parse.parse_qs(parts.query)["token"][0]
        self.conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=120)

    def get(self, path, body=None):
        headers = {"X-Vantrel-Token": self.token}
        if body is not None:
            headers["Content-Type"] = "application/json"
        self.conn.request(
            "POST" if body is not None else "GET",
            path,
            body=None if body is None else json.dumps(body),
            headers=headers,
        )
        response = self.conn.getresponse()
        data = response.read()
        if response.status != 200:
            raise RuntimeError(f"{path}: {response.status} {data[:200]!r}")
        return json.loads(data) if data[:1] in (b"{", b"[") else data

    def rows(self, job, start):
        return self.get(f"/api/rows?filter={job}&start={start}&count={PAGE}&fields={FIELDS}")


def start_server(capture):
    t0 = time.perf_counter()
    proc = subprocess.Popen(
        [sys.executable, "-m", "vantrel_reader", "view", capture, "--no-browser"],
        stdout=subprocess.PIPE,
        text=True,
        cwd=ROOT,
    )
    while True:
        line = proc.stdout.readline()
        if not line:
            raise SystemExit("the server did not start")
        m = re.search(r"http://\S+", line)
        if m:
            return proc, m.group(), t0, time.perf_counter()


def ms(seconds):
    return f"{seconds * 1000:.0f} ms"


def summary(values):
    values = sorted(values)
    p95 = values[min(len(values) - 1, int(len(values) * 0.95))]
    return f"median {ms(statistics.median(values))}, p95 {ms(p95)}, max {ms(values[-1])}"


def first_page_of_filter(client, expr):
    """Seconds to the first page of rows, and to the end of the scan."""
    t0 = time.perf_counter()
    job = client.get("/api/filter", {"parts": [{"expr": expr}]})
    first = None
    while True:
        if first is None and (job["count"] >= PAGE or job["state"] != "running"):
            page = client.rows(job["id"], 0)
            first = time.perf_counter() - t0
            assert len(page["rows"]) == min(PAGE, page["count"]) or page["state"] == "running"
        if job["state"] != "running":
            return first, time.perf_counter() - t0, job
        time.sleep(0.01)
        job = client.get(f"/api/filter/{job['id']}")


def watch_histogram(url, listening, out):
    client = Client(url)
    while client.get("/api/histogram")["state"] != "done":
        time.sleep(0.05)
    out["ready"] = time.perf_counter() - listening


def main():
    capture = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_PATH
    if not os.path.exists(capture):
        events = int(sys.argv[2]) if len(sys.argv) > 2 else DEFAULT_EVENTS
        subprocess.run(
            [sys.executable, os.path.join(HERE, "make_large_capture.py"), capture, str(events)],
            check=True,
        )
    proc, url, launched, listening = start_server(capture)
    try:
        client = Client(url)
        histogram = {}
        threading.Thread(
            target=watch_histogram, args=(url, listening, histogram), daemon=True
        ).start()
        client.get(f"/?token={client.token}")  # the page
        client.get("/static/viewer.js")
        info = client.get("/api/info")
        client.rows(info["everything"], 0)
        now = time.perf_counter()
        n = info["events"]
        print(f"capture: {capture}, {n:,} events, {os.path.getsize(capture) / 2**30:.1f} GiB")
        print(
            f"first page: {ms(now - listening)} after the server listens "
            f"({ms(now - launched)} after the command starts)"
        )

        rnd = random.Random(7)
        times = []
        for _ in range(SCROLLS):
            start = rnd.randrange(max(1, n - PAGE))
            t0 = time.perf_counter()
            client.rows(info["everything"], start)
            times.append(time.perf_counter() - t0)
        print(f"random scroll, {SCROLLS} pages of {PAGE} rows: {summary(times)}")

        print("filters (first page / whole scan / matches):")
        for name, expr in FILTERS:
            first, whole, job = first_page_of_filter(client, expr)
            print(f"  {name:<28} {ms(first):>8} {ms(whole):>9} {job['count']:>12,}")
            times = []
            for _ in range(20):
                start = rnd.randrange(max(1, job["count"] - PAGE))
                t0 = time.perf_counter()
                client.rows(job["id"], start)
                times.append(time.perf_counter() - t0)
            print(f"  {'':<28} random scroll in the result: {summary(times)}")

        # a new filter stops a running one: a slow scan, then at once a quick filter
        slow = client.get("/api/filter", {"parts": [{"expr": r'detail ~ "zz[0-9]+q"'}]})
        first, whole, _ = first_page_of_filter(client, 'process_name ~ "python"')
        state = client.get(f"/api/filter/{slow['id']}")
        print(
            f"superseding a running detail scan: new filter's first page {ms(first)}, "
            f"its scan {ms(whole)}; the old run is {state['state']} "
            f"at {state['scanned'] / n:.0%}"
        )

        while "ready" not in histogram:
            time.sleep(0.1)
        print(
            f"histogram ready {ms(histogram['ready'])} after the server listens "
            f"(computed in the background while the above ran)"
        )
    finally:
        proc.terminate()
        proc.wait()


if __name__ == "__main__":
    main()
