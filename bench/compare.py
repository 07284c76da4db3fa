"""Side-by-side figures of two builds, interleaved so that the load of a
shared machine falls on both alike.

    python bench/compare.py BASELINE_PYTHONPATH [ROUNDS] [MATCH]

Runs each measurement in a fresh interpreter, alternating this checkout's
build (the running interpreter) and the baseline package (system python3
with PYTHONPATH set), and keeps the best of ROUNDS (default 3) for each; MATCH keeps only the
measurements whose label holds that text.
Batch reads: events/s of read_events_batch over the capture of
bench_batch.py; filters: events/s of filter_events over the capture of
bench_filter.py (results as the package takes them).
"""

import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench_batch  # noqa: E402
import bench_filter  # noqa: E402
import make_large_capture  # noqa: E402

CHILD = r'''
import json, sys, time

from vantrel_reader._pml_core import VantrelReaderCore
kind, path, spec, threads = sys.argv[2], sys.argv[3], json.loads(sys.argv[4]), int(sys.argv[5])
core = VantrelReaderCore(path)
n = core.event_count
if kind == 'batch':
    start = time.perf_counter()
    for lo in range(0, n, 10000):
        core.read_events_batch(list(range(lo, min(n, lo + 10000))), spec, 0)
    print(n / (time.perf_counter() - start))
else:
    try:
        core.filter_events(['event_index', '<', 0], 0, threads, None, True)
        extra = (None, True)
    except TypeError:
        extra = ()
    best = float('inf')
    for _ in range(2):
        start = time.perf_counter()
        core.filter_events(spec, 0, threads, *extra)
        best = min(best, time.perf_counter() - start)
    print(n / best)
'''


def measure(python, env, kind, path, spec, threads):
    out = subprocess.run(
        [python, '-c', CHILD, HERE, kind, path, json.dumps(spec), str(threads)],
        capture_output=True,
        text=True,
        env=env,
        check=True,
        cwd='/',
    ).stdout
    return float(out)


def main():
    baseline = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    match = sys.argv[3] if len(sys.argv) > 3 else ''
    base_env = dict(os.environ, PYTHONPATH=baseline)
    mine_env = {k: v for k, v in os.environ.items() if k != 'PYTHONPATH'}
    cases = [
        ('batch', bench_batch.DEFAULT, bench_batch.SELECTIONS['header5'], 1, 'batch: header5'),
        (
            'batch',
            bench_batch.DEFAULT,
            bench_batch.SELECTIONS['header5+path+detail'],
            1,
            'batch: header5 + path, detail',
        ),
    ]
    for name, _, tree in bench_filter.FILTERS:
        for t in (1, 2):
            cases.append(('filter', make_large_capture.DEFAULT_PATH, tree, t, f'{name}, {t} thr'))
    print('| measurement | baseline | this build | ratio |')
    print('|---|---:|---:|---:|')
    for kind, path, spec, threads, label in cases:
        if match not in label:
            continue
        best = {'base': 0.0, 'mine': 0.0}
        for _ in range(rounds):
            best['base'] = max(
                best['base'], measure('python3', base_env, kind, path, spec, threads)
            )
            best['mine'] = max(
                best['mine'], measure(sys.executable, mine_env, kind, path, spec, threads)
            )
        print(
            f'| {label} | {best["base"] / 1e6:.2f} M | {best["mine"] / 1e6:.2f} M | '
            f'{best["mine"] / best["base"]:.2f} |',
            flush=True,
        )


if __name__ == '__main__':
    main()
