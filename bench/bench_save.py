"""Saving selected events as a capture against exporting them to Parquet.

    .venv/bin/python bench/bench_save.py [CAPTURE] [--events N] [--repeat R]

Without a capture, writes one of N events (default 2,000,000) with
bench/make_large_capture.py to /tmp/vantrel_save_<N>.pml (kept between
runs). Two selections of about half the events each: the first half (one
run of records), and the file-system events (about 60 %, spread over the
whole capture). For each, the best wall time of R runs (default 2) of
`Capture.save` and of `Capture.to_parquet` with the default fields, and
their ratio, all in this one run.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, 'bench'))

import vantrel_reader  # noqa: E402


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        n = fn()
        times.append(time.perf_counter() - t)
    return min(times), n


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('capture', nargs='?')
    ap.add_argument('--events', type=int, default=2_000_000)
    ap.add_argument('--repeat', type=int, default=2)
    args = ap.parse_args()
    path = args.capture or f'/tmp/vantrel_save_{args.events}.pml'
    if not os.path.exists(path):
        from make_large_capture import write_capture

        t = time.perf_counter()
        write_capture(path, args.events)
        print(f'wrote {path} in {time.perf_counter() - t:.1f} s')
    with vantrel_reader.open(path) as cap:
        n = len(cap)
        print(f'{path}: {n:,} events, {os.path.getsize(path) / 2**20:,.0f} MiB')
        selections = [
            (f'event_index < {n // 2}', 'first half'),
            ('event_class == "File System"', 'file-system events'),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            out_pml, out_pq = os.path.join(tmp, 'out.pml'), os.path.join(tmp, 'out.parquet')
            print('| selection | events | save | Parquet | save / Parquet |')
            print('|---|---:|---:|---:|---:|')
            for where, label in selections:
                t_save, saved = best(lambda w=where: cap.save(out_pml, w), args.repeat)
                t_pq, written = best(lambda w=where: cap.to_parquet(out_pq, w), args.repeat)
                assert saved == written
                print(
                    f'| {label} | {saved:,} | {t_save:.2f} s | {t_pq:.2f} s | {t_save / t_pq:.2f} |'
                )


if __name__ == '__main__':
    main()
