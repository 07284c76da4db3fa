"""Columnar read and the exports built on it: events per second, side by side.

    .venv/bin/python bench/bench_columnar.py [CAPTURE] [--repeat N] [--skip-exports]

Without a capture, writes a 2,000,000-event one with bench/make_large_capture.py
to /tmp/vantrel_columnar_2m.pml (kept between runs). Each figure is the best of
`--repeat` runs (default 3) on a warm cache, with the process's CPU time of
that run (all threads) beside it; the exports write to a temporary folder. The Parquet export's peak memory beyond the mapped file (anonymous
resident memory of a child process, sampled every 10 ms) is measured last.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

import vantrel_reader  # noqa: E402

DEFAULT = '/tmp/vantrel_columnar_2m.pml'
NARROW = ['timestamp', 'process_name', 'pid', 'operation', 'result']


def best(fn, repeat):
    """Best wall time of `repeat` runs, with the CPU time of that run."""
    runs = []
    for _ in range(repeat):
        t, c = time.perf_counter(), time.process_time()
        fn()
        runs.append((time.perf_counter() - t, time.process_time() - c))
    return min(runs)


def drain(reader):
    n = 0
    for batch in reader:
        n += batch.num_rows
    return n


MEMORY_CHILD = r'''
import os, sys, threading, time
sys.path.insert(0, sys.argv[3])
import vantrel_reader
peak = [0]
def anon():
    with open('/proc/self/status') as f:
        for line in f:
            if line.startswith('RssAnon:'):
                return int(line.split()[1]) * 1024
    return 0
def sample():
    while True:
        peak[0] = max(peak[0], anon())
        time.sleep(0.01)
threading.Thread(target=sample, daemon=True).start()
with vantrel_reader.open(sys.argv[1]) as cap:
    start = anon()
    cap.to_parquet(sys.argv[2])
peak[0] = max(peak[0], anon())
print(start, peak[0])
'''


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('capture', nargs='?', default=DEFAULT)
    ap.add_argument('--repeat', type=int, default=3)
    ap.add_argument('--skip-exports', action='store_true')
    args = ap.parse_args()
    if not os.path.exists(args.capture):
        subprocess.run(
            [
                sys.executable,
                os.path.join(ROOT, 'bench', 'make_large_capture.py'),
                args.capture,
                '2000000',
            ],
            check=True,
        )
    cap = vantrel_reader.open(args.capture)
    n = len(cap)
    print(
        f'{args.capture}: {n:,} events, {os.path.getsize(args.capture) / 2**20:,.0f} MiB, '
        f'best of {args.repeat}'
    )
    drain(cap.to_arrow(fields=NARROW))  # warm the page cache

    rows = []

    def run(label, fn, events=n):
        secs, cpu = best(fn, args.repeat)
        rows.append((label, secs, events / secs))
        print(
            f'  {label:<44} {secs:7.2f} s  {events / secs / 1e6:6.2f} M events/s'
            f'   (CPU {cpu:6.2f} s: {events / cpu / 1e6:6.2f} M/s)',
            flush=True,
        )

    for threads in (1, 2):
        run(
            f'to_arrow 5 columns, {threads} thread(s)',
            lambda threads=threads: drain(cap.to_arrow(fields=NARROW, threads=threads)),
        )
    for threads in (1, 2):
        run(
            f'to_arrow default columns, {threads} thread(s)',
            lambda threads=threads: drain(cap.to_arrow(threads=threads)),
        )
    run(
        'dict read, 5 columns (read_events_batch)',
        lambda: [
            cap.core.read_events_batch(list(range(s, min(s + 10000, n))), NARROW, 0)
            for s in range(0, n, 10000)
        ],
    )
    for threads in (1, 2):
        run(
            f'count(by="operation"), {threads} thread(s)',
            lambda threads=threads: cap.count('operation', threads=threads),
        )
    run('count(by=["process_name", "operation"])', lambda: cap.count(['process_name', 'operation']))

    if not args.skip_exports:
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, 'out')
            run('to_parquet default columns', lambda: cap.to_parquet(out + '.parquet'))
            run('to_dataframe default columns', lambda: cap.to_dataframe())
            run('to_csv default columns', lambda: cap.to_csv(out + '.csv'))
            run('to_jsonl default columns', lambda: cap.to_jsonl(out + '.jsonl'))
            child = subprocess.run(
                [sys.executable, '-c', MEMORY_CHILD, args.capture, out + '.mem.parquet', ROOT],
                check=True,
                capture_output=True,
                text=True,
            )
            start, peak = (int(x) for x in child.stdout.split())
            print(
                f'  to_parquet peak anonymous memory: {peak / 2**20:,.0f} MiB '
                f'({(peak - start) / 2**20:,.0f} MiB above the start)'
            )
    cap.close()


if __name__ == '__main__':
    main()
