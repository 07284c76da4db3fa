"""Filter throughput: events per second with 1 and 2 threads, each filter
set against the floor loop it should come close to.

    python bench/bench_filter.py [CAPTURE]

Without a capture, writes the 5,000,000-event one of make_large_capture.py
to /tmp/vantrel_bench_filter.pml first. The floors come from
bench_filter_floor.cpp, compiled here against build/py/libpml_native.a
(run `make build` first).
"""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import make_large_capture  # noqa: E402
from vantrel_reader._pml_core import VantrelReaderCore  # noqa: E402

FLOOR_BIN = '/tmp/vantrel_bench_filter_floor'
WORD = 'System32'
THREADS = (1, 2)

TIME_RANGE = {'AND': [['timestamp', '>=', '2024-05-01T10:01:00'], ['timestamp', '<=', '2024-05-01T10:01:30']]}
# (name, floor, filter)
FILTERS = [
    ('time range (narrowed)', 'header', TIME_RANGE),
    ('time stamp > (scanned)', 'header', ['timestamp', '>', '2024-05-01T10:01:00']),
    ('exact operation', 'header', ['operation', 'regex', '^ReadFile$']),
    ('exact result', 'header', ['result', 'regex', '^ACCESS DENIED$']),
    ('event class', 'header', ['event_class', '==', 'Registry']),
    ('process name', 'header', ['process_name', 'regex', 'chrome']),
    ('pid', 'header', ['pid', '==', 1200]),
    ('path substring', 'path', ['path', 'regex', WORD]),
    ('path regex', 'path', ['path', 'regex', r'\\system32\\[a-z]+\d*\.dll$']),
    ('detail regex', 'path', ['detail', 'regex', r'"Desired Access": "[^"]*Write']),
    ('tree', 'path', {'AND': [['timestamp', '>=', '2024-05-01T10:00:30'],
                              {'OR': [['operation', 'regex', '^ReadFile$|^CreateFile$'],
                                      ['process_name', 'regex', 'chrome']]},
                              ['path', 'regex', WORD],
                              {'NOT': ['result', 'regex', '^SUCCESS$']}]}),
]


def floors(path):
    src = os.path.join(HERE, 'bench_filter_floor.cpp')
    lib = os.path.join(ROOT, 'build', 'py', 'libpml_native.a')
    pcre = subprocess.run(['pkg-config', '--libs', 'libpcre2-8'], capture_output=True, text=True,
                          check=True).stdout.split()
    subprocess.run(['g++', '-O2', '-std=c++17', '-I', os.path.join(ROOT, 'vantrel_reader', 'native'), src, lib,
                    *pcre, '-pthread', '-o', FLOOR_BIN], check=True)
    out = subprocess.run([FLOOR_BIN, path, WORD, *map(str, THREADS)], capture_output=True, text=True,
                         check=True).stdout
    result = {}
    for line in out.splitlines():
        name, threads, rate = line.split()
        result[name, int(threads)] = float(rate)
    return result


def rate(core, tree, threads, repeats=3):
    # The results as the package takes them: one array of 8-byte integers
    # where the core offers it, else a list of ints.
    try:
        core.filter_events(['event_index', '<', 0], 0, threads, None, True)
        extra = (None, True)
    except TypeError:
        extra = ()
    best = float('inf')
    for _ in range(repeats):
        start = time.perf_counter()
        core.filter_events(tree, 0, threads, *extra)
        best = min(best, time.perf_counter() - start)
    return core.event_count / best


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else make_large_capture.DEFAULT_PATH
    if not os.path.exists(path):
        print(f'writing {path} ...', flush=True)
        make_large_capture.write_capture(path, make_large_capture.DEFAULT_EVENTS)
    core = VantrelReaderCore(path)
    floor = floors(path)
    print(f'{core.event_count:,} events; events/s (fraction of its floor at the same thread count)\n')
    print('| filter | matches | ' + ' | '.join(f'{t} thread{"s" * (t > 1)}' for t in THREADS) + ' | 2 vs 1 |')
    print('|---|---:|' + '---:|' * (len(THREADS) + 1))
    for name in ('header', 'path'):
        rates = [floor[name, t] for t in THREADS]
        print(f'| floor: {name} | | ' + ' | '.join(f'{r / 1e6:.1f} M' for r in rates)
              + f' | {rates[-1] / rates[0]:.2f}x |')
    for name, kind, tree in FILTERS:
        matches = len(core.filter_events(tree, 0, 1))
        rates = [rate(core, tree, t) for t in THREADS]
        cells = [f'{r / 1e6:.1f} M ({r / floor[kind, t]:.2f})' for r, t in zip(rates, THREADS)]
        print(f'| {name} | {matches:,} | ' + ' | '.join(cells) + f' | {rates[-1] / rates[0]:.2f}x |', flush=True)


if __name__ == '__main__':
    main()
