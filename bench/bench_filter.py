"""Filter throughput: events per second with 1 and 2 threads, each filter
set against the floor loop it should come close to.

    python bench/bench_filter.py [CAPTURE]
    python bench/bench_filter.py --shown [--before DIR] [CAPTURE]

--shown times text filters through the package (`expr.select`, the way
every reader selects), rules on shown values among them; with --before
the same filters also run through the package in DIR (an earlier build,
its extension copied into DIR/vantrel_reader), side by side in one run.

Without a capture, writes the 5,000,000-event one of make_large_capture.py
to /tmp/vantrel_bench_filter.pml first. The floors come from
bench_filter_floor.cpp, compiled here against build/py/libpml_native.a
(run `make build` first).
"""

import json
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

TIME_RANGE = {
    'AND': [['timestamp', '>=', '2024-05-01T10:01:00'], ['timestamp', '<=', '2024-05-01T10:01:30']]
}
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
    (
        'tree',
        'path',
        {
            'AND': [
                ['timestamp', '>=', '2024-05-01T10:00:30'],
                {
                    'OR': [
                        ['operation', 'regex', '^ReadFile$|^CreateFile$'],
                        ['process_name', 'regex', 'chrome'],
                    ]
                },
                ['path', 'regex', WORD],
                {'NOT': ['result', 'regex', '^SUCCESS$']},
            ]
        },
    ),
]


def floors(path):
    src = os.path.join(HERE, 'bench_filter_floor.cpp')
    lib = os.path.join(ROOT, 'build', 'py', 'libpml_native.a')
    pcre = subprocess.run(
        ['pkg-config', '--libs', 'libpcre2-8'], capture_output=True, text=True, check=True
    ).stdout.split()
    subprocess.run(
        [
            'g++',
            '-O2',
            '-std=c++17',
            '-I',
            os.path.join(ROOT, 'vantrel_reader', 'native'),
            src,
            lib,
            *pcre,
            '-pthread',
            '-o',
            FLOOR_BIN,
        ],
        check=True,
    )
    out = subprocess.run(
        [FLOOR_BIN, path, WORD, *map(str, THREADS)], capture_output=True, text=True, check=True
    ).stdout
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


ONE_REFINED = 'category == "Write"'
FOUR_REFINED = (
    '(category == "Write" or category == "Read Metadata") and not '
    '(operation == "QueryBasicInformationFile" or operation contains "Pipe")'
)
# (label, floor, text filter)
SHOWN = [
    ('category == "Write" (shown category)', 'path', ONE_REFINED),
    (
        'operation == "QueryBasicInformationFile" (shown operation)',
        'path',
        'operation == "QueryBasicInformationFile"',
    ),
    ('operation contains "Query"', 'path', 'operation contains "Query"'),
    ('four refined rules', 'path', FOUR_REFINED),
    ('path contains "System32"', 'path', 'path contains "System32"'),
    ('pid == 1200', 'header', 'pid == 1200'),
    ('event_class == "Registry"', 'header', 'event_class == "Registry"'),
    ('result == "ACCESS DENIED"', 'header', 'result == "ACCESS DENIED"'),
    ('operation == "ReadFile"', 'header', 'operation == "ReadFile"'),
    ('timestamp > "2024-05-01T10:01:00"', 'header', 'timestamp > "2024-05-01T10:01:00"'),
]


def shown_worker(path):
    """Prints {label: [matches, rate at each thread count]} as JSON for the
    package this interpreter imports."""
    import vantrel_reader
    from vantrel_reader.expr import select

    out = {}
    with vantrel_reader.open(path) as cap:
        for label, _, text in SHOWN:
            matches = len(select(cap.core, text, 0, 1))
            rates = []
            for t in THREADS:
                best = float('inf')
                for _ in range(2):
                    start = time.perf_counter()
                    select(cap.core, text, 0, t)
                    best = min(best, time.perf_counter() - start)
                rates.append(len(cap) / best)
            out[label] = [matches] + rates
    print(json.dumps(out))


def shown_rates(path, package_dir=None):
    env = dict(os.environ)
    flags = []
    if package_dir is not None:
        # -S: no site packages, so no editable install of this tree shadows DIR
        env['PYTHONPATH'] = package_dir + os.pathsep + env.get('PYTHONPATH', '')
        flags = ['-S']
    out = subprocess.run(
        [sys.executable, *flags, os.path.abspath(__file__), '--shown-worker', path],
        capture_output=True,
        text=True,
        check=True,
        env=env,
        cwd='/',
    ).stdout
    return json.loads(out)


def shown(path, before):
    floor = floors(path)
    builds = [('after', shown_rates(path))]
    if before:
        builds.insert(0, ('before', shown_rates(path, before)))
    head = ' | '.join(f'{name} {t}T' for name, _ in builds for t in THREADS)
    print('events/s (fraction of its floor at the same thread count)\n')
    print(f'| filter | matches | {head} |')
    print('|---|---:|' + '---:|' * (len(builds) * len(THREADS)))
    for name in ('header', 'path'):
        cells = [f'{floor[name, t] / 1e6:.1f} M' for _ in builds for t in THREADS]
        print(f'| floor: {name} | | ' + ' | '.join(cells) + ' |')
    for label, kind, _ in SHOWN:
        matches = ' / '.join(sorted({f'{rates[label][0]:,}' for _, rates in builds}))
        cells = [
            f'{rates[label][1 + i] / 1e6:.1f} M ({rates[label][1 + i] / floor[kind, t]:.2f})'
            for _, rates in builds
            for i, t in enumerate(THREADS)
        ]
        print(f'| {label} | {matches} | ' + ' | '.join(cells) + ' |')
    for name, rates in builds:
        one, four = rates[SHOWN[0][0]], rates['four refined rules']
        print(
            f'\n{name}: four refined rules cost '
            + ', '.join(
                f'{one[1 + i] / four[1 + i]:.2f}x one at {t} thread{"s" * (t > 1)}'
                for i, t in enumerate(THREADS)
            )
        )


def main():
    args = sys.argv[1:]
    if args[:1] == ['--shown-worker']:
        return shown_worker(args[1])
    mode_shown = '--shown' in args
    before = None
    if '--before' in args:
        before = args[args.index('--before') + 1]
        args.remove('--before')
        args.remove(before)
    args = [a for a in args if a != '--shown']
    path = args[0] if args else make_large_capture.DEFAULT_PATH
    if not os.path.exists(path):
        print(f'writing {path} ...', flush=True)
        make_large_capture.write_capture(path, make_large_capture.DEFAULT_EVENTS)
    if mode_shown:
        return shown(path, before)
    if not os.path.exists(path):
        print(f'writing {path} ...', flush=True)
        make_large_capture.write_capture(path, make_large_capture.DEFAULT_EVENTS)
    core = VantrelReaderCore(path)
    floor = floors(path)
    print(
        f'{core.event_count:,} events; events/s (fraction of its floor at the same thread count)\n'
    )
    print(
        '| filter | matches | '
        + ' | '.join(f'{t} thread{"s" * (t > 1)}' for t in THREADS)
        + ' | 2 vs 1 |'
    )
    print('|---|---:|' + '---:|' * (len(THREADS) + 1))
    for name in ('header', 'path'):
        rates = [floor[name, t] for t in THREADS]
        print(
            f'| floor: {name} | | '
            + ' | '.join(f'{r / 1e6:.1f} M' for r in rates)
            + f' | {rates[-1] / rates[0]:.2f}x |'
        )
    for name, kind, tree in FILTERS:
        matches = len(core.filter_events(tree, 0, 1))
        rates = [rate(core, tree, t) for t in THREADS]
        cells = [f'{r / 1e6:.1f} M ({r / floor[kind, t]:.2f})' for r, t in zip(rates, THREADS)]
        print(
            f'| {name} | {matches:,} | ' + ' | '.join(cells) + f' | {rates[-1] / rates[0]:.2f}x |',
            flush=True,
        )


if __name__ == '__main__':
    main()
