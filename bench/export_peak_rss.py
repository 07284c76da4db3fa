"""Peak memory of whole exports from the command line, against a bound.

    .venv/bin/python bench/export_peak_rss.py [--events 2000000]
        [--formats parquet,csv] [--bound-mib 300] [--capture PATH]

Exports every event of bench/make_large_capture.py's capture (written once
to /tmp/vantrel_outputs_<N>.pml) with `vantrel-reader events CAPTURE
--output FILE` in a child process, default fields, and prints per format
the time, the child's peak resident memory (as the kernel counts it: the
Python heap, the core's and Arrow's allocations, and the pages of the
mapped capture it has touched) and the peak of its anonymous memory alone
(sampled every 20 ms). Exits with status 1 when a peak resident memory is
over the bound. Not a timed test: a check to run by hand.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import make_large_capture  # noqa: E402


def anon_kib(pid):
    try:
        with open(f'/proc/{pid}/status') as f:
            for line in f:
                if line.startswith('RssAnon:'):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--events', type=int, default=2_000_000)
    ap.add_argument('--formats', default='parquet,csv')
    ap.add_argument('--bound-mib', type=int, default=300)
    ap.add_argument('--capture')
    args = ap.parse_args()
    path = args.capture or f'/tmp/vantrel_outputs_{args.events}.pml'
    if not os.path.exists(path):
        print(f'writing {path} ...', flush=True)
        make_large_capture.write_capture(path + '.part', args.events)
        os.replace(path + '.part', path)
    print(f'{path}: {os.path.getsize(path) / 2**20:.0f} MiB; bound {args.bound_mib} MiB\n')
    print('| format | events | seconds | peak RSS | peak anonymous |')
    print('|---|---:|---:|---:|---:|')
    over = False
    with tempfile.TemporaryDirectory() as folder:
        for fmt in args.formats.split(','):
            out = os.path.join(folder, f'export.{fmt}')
            start = time.perf_counter()
            child = subprocess.Popen(
                [sys.executable, '-m', 'vantrel_reader', 'events', path, '--output', out],
                stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE,
                text=True,
            )
            anon = 0
            while True:
                pid, status, usage = os.wait4(child.pid, os.WNOHANG)
                if pid:
                    break
                anon = max(anon, anon_kib(child.pid))
                time.sleep(0.02)
            seconds = time.perf_counter() - start
            err = child.stderr.read()
            if os.waitstatus_to_exitcode(status):
                print(f'| {fmt} | failed: {err.strip()} | | | |')
                over = True
                continue
            peak = usage.ru_maxrss // 1024
            over |= peak > args.bound_mib
            events = err.split()[1] if err.startswith('wrote') else '?'
            print(f'| {fmt} | {events} | {seconds:.1f} | {peak} MiB | {anon // 1024} MiB |')
            os.unlink(out)
    sys.exit(1 if over else 0)


if __name__ == '__main__':
    main()
