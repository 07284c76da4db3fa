"""Summaries and the HTML report on a large capture.

    python bench/bench_report.py [PATH]

Default: /tmp/vantrel_bench_report.pml, 2,000,000 events, written by
make_large_capture.py on first use. Measured in one run: reading the
columns the summaries use (the events' header fields and path, the details
of reads, writes, sends and receives, the stacks), each summary's DuckDB
query, all summaries together from a fresh capture, and the whole report.
"""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, HERE)

import make_large_capture  # noqa: E402

import vantrel_reader  # noqa: E402
from vantrel_reader.report import write_report  # noqa: E402
from vantrel_reader.summary import (  # noqa: E402
    DETAIL_FIELDS,
    DETAIL_WHERE,
    EVENT_FIELDS,
    KINDS,
    STACK_FIELDS,
    Summaries,
    event_table,
)

DEFAULT_PATH = "/tmp/vantrel_bench_report.pml"
EVENTS = 2_000_000


def timed(label, fn):
    """Wall time, and CPU time of this process (all its threads): on a
    shared machine the second is the steadier figure."""
    t, c = time.perf_counter(), time.process_time()
    result = fn()
    took, cpu = time.perf_counter() - t, time.process_time() - c
    print(f"{label:<44} {took:7.2f} s   cpu {cpu:7.2f} s", flush=True)
    return result, took


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_PATH
    if not os.path.exists(path):
        print(f"writing {path} ({EVENTS:,} events)...", flush=True)
        make_large_capture.write_capture(path, EVENTS)
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    with vantrel_reader.open(path) as cap:
        n = len(cap)
        print(f"{path}: {n:,} events, {os.path.getsize(path) / 2**20:,.0f} MiB")

        print("\ncolumn source (the columnar read of the core)")
        timed("  events: 9 header fields and path", lambda: event_table(cap, None, EVENT_FIELDS))
        timed(
            "  details of reads/writes/sends/receives",
            lambda: event_table(cap, DETAIL_WHERE, DETAIL_FIELDS),
        )
        timed("  stacks", lambda: event_table(cap, None, STACK_FIELDS))

        print("\nDuckDB queries over the columns (read once)")
        s = Summaries(cap)
        timed("  reading the columns", lambda: s.con)
        timed("  reading the stacks", s._ensure_stacks)
        sql_total = 0.0
        for kind in KINDS:
            _, took = timed(f"  {kind}", lambda kind=kind: s.table(kind))
            sql_total += took
        _, took = timed("  stacks per frame", lambda: s.table("stacks", frames=True))
        print(f"{'  all queries':<44} {sql_total:7.2f} s")

        print("\nend to end")

        def all_summaries():
            fresh = Summaries(cap)
            return [fresh.table(kind) for kind in KINDS]

        timed("  all summaries, fresh (target 10 s)", all_summaries)
        out = "/tmp/vantrel_bench_report.html"
        timed("  whole report (target 20 s)", lambda: write_report(cap, out))
        print(f"  report size {os.path.getsize(out) / 1024:,.0f} KiB")


if __name__ == "__main__":
    main()
