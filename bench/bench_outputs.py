"""Every way out of a capture, side by side with the C floors of the same run.

    .venv/bin/python bench/bench_outputs.py [--events N] [--siem-events N]
        [--convert-events N] [--rules N] [--skip NAME,...]

Prints one row per output as events/s and as a ratio to the floor it is
held against (the header and file-system-path loops of
bench_filter_floor.cpp, run here on the same capture with the same thread
count): the columnar read, counting, the Parquet, pandas, CSV and JSON
lines exports, the SIEM formats of the command line (beside the JSON
lines of the same fields through the API), `convert` of eight captures,
and the start of a hunt over generated rules (a first run that parses the
rules, then a second one over the same rules).

The capture is bench/make_large_capture.py's, written once to
/tmp/vantrel_outputs_<N>.pml (default 2,000,000 events). The SIEM formats
and convert are measured on fewer events (--siem-events, --convert-events:
each of the eight captures of convert is a view of the first N events of
the same kind). Each figure is the best of --repeat runs.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, ROOT)

import bench_filter  # noqa: E402
import make_large_capture  # noqa: E402

import vantrel_reader  # noqa: E402

NARROW = ['timestamp', 'process_name', 'pid', 'operation', 'result']


def best(fn, repeat):
    """The best wall time of `repeat` runs of fn()."""
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def drain(reader):
    return sum(batch.num_rows for batch in reader)


def capture_of(events, path=None):
    path = path or f'/tmp/vantrel_outputs_{events}.pml'
    if not os.path.exists(path):
        print(f'writing {path} ...', flush=True)
        make_large_capture.write_capture(path + '.part', events)
        os.replace(path + '.part', path)
    return path


def cli(args):
    subprocess.run(
        [sys.executable, '-m', 'vantrel_reader', *args],
        check=True,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--events', type=int, default=2_000_000)
    ap.add_argument('--siem-events', type=int, default=100_000)
    ap.add_argument('--convert-events', type=int, default=500_000)
    ap.add_argument('--rules', type=int, default=1769)
    ap.add_argument('--repeat', type=int, default=2)
    ap.add_argument('--skip', default='', help='comma-separated row names to leave out')
    args = ap.parse_args()
    skip = set(filter(None, args.skip.split(',')))

    path = capture_of(args.events)
    floor = bench_filter.floors(path)
    header1, path1, path2 = floor['header', 1], floor['path', 1], floor['path', 2]
    n = args.events
    out_dir = tempfile.mkdtemp(prefix='vantrel_bench_outputs_')
    rows = []

    def row(name, events, seconds, against, target):
        rate = events / seconds
        base = {'header': header1, 'path': path1}.get(against)
        ratio = f'{rate / base:.3f} of the {against} floor' if base else against
        rows.append((name, rate, ratio, target))
        print(f'| {name} | {rate / 1e6:.2f} M/s | {ratio} | {target} |', flush=True)

    print(
        f'{n:,} events; floors: header {header1 / 1e6:.1f} M/s, path {path1 / 1e6:.1f} M/s '
        f'(1 thread), path {path2 / 1e6:.1f} M/s (2 threads)\n'
    )
    print('| output | events/s | ratio | target |')
    print('|---|---:|---|---|')
    try:
        with vantrel_reader.open(path) as cap:
            drain(cap.to_arrow(threads=2))  # the file into the page cache
            if 'arrow' not in skip:
                t = best(lambda: drain(cap.to_arrow(fields=NARROW, threads=1)), args.repeat)
                row('to_arrow, 5 header columns, 1 thread', n, t, 'header', '>= 0.3')
                t1 = best(lambda: drain(cap.to_arrow(threads=1)), args.repeat)
                row('to_arrow, default columns, 1 thread', n, t1, 'path', '>= 0.25')
                t2 = best(lambda: drain(cap.to_arrow(threads=2)), args.repeat)
                rows.append(
                    (
                        'to_arrow, default columns, 2 threads',
                        n / t2,
                        f'{t1 / t2:.2f}x one thread',
                        '>= 1.8x',
                    )
                )
                print(
                    f'| to_arrow, default columns, 2 threads | {n / t2 / 1e6:.2f} M/s | '
                    f'{t1 / t2:.2f}x one thread | >= 1.8x |',
                    flush=True,
                )
            if 'count' not in skip:
                t = best(lambda: cap.count('operation', threads=1), args.repeat)
                row('count(by="operation"), 1 thread', n, t, 'header', '>= 0.6')
            for name, call, target in (
                ('to_parquet', lambda p: cap.to_parquet(p + '.parquet'), '>= 0.2'),
                ('to_dataframe', lambda p: cap.to_dataframe(), '>= 0.2'),
                ('to_csv', lambda p: cap.to_csv(p + '.csv'), '>= 0.1'),
                ('to_jsonl', lambda p: cap.to_jsonl(p + '.jsonl'), '>= 0.1'),
            ):
                if name in skip:
                    continue
                target_path = os.path.join(out_dir, name)
                t = best(lambda call=call, target_path=target_path: call(target_path), args.repeat)
                row(f'{name}, default columns', n, t, 'path', target)

        m = min(args.siem_events, n)
        if 'siem_jsonl' not in skip:  # the JSON lines of the fields the SIEM lines are made of
            from vantrel_reader import siem

            target_path = os.path.join(out_dir, 'siem_fields.jsonl')
            with vantrel_reader.open(path) as cap:
                t = best(
                    lambda: cap.to_jsonl(
                        target_path, fields=siem.needed_fields(list(siem.SIEM_FIELDS)), limit=m
                    ),
                    1,
                )
            row(f'to_jsonl, the fields of the SIEM lines ({m:,} events)', m, t, 'path', '>= 0.1')
        for fmt in ('ecs', 'timesketch'):
            if fmt in skip:
                continue
            target_path = os.path.join(out_dir, f'{fmt}.jsonl')
            t = best(
                lambda fmt=fmt, target_path=target_path: cli(
                    ['events', path, '--format', fmt, '--limit', str(m), '--output', target_path]
                ),
                1,
            )
            row(f'events --format {fmt} ({m:,} events)', m, t, 'path', '>= 0.1')

        if 'convert' not in skip:
            m = min(args.convert_events, n)
            small = capture_of(m, f'/tmp/vantrel_outputs_{m}.pml') if m != n else path
            copies = []
            for i in range(8):
                copy = os.path.join(out_dir, f'host{i}.pml')
                os.link(small, copy) if os.stat(small).st_dev == os.stat(
                    out_dir
                ).st_dev else shutil.copy(small, copy)
                copies.append(copy)
            dataset = os.path.join(out_dir, 'dataset')
            t = best(
                lambda: cli(
                    ['convert', *copies, '--output', dataset, '--jobs', '2', '--fields', 'all']
                ),
                1,
            )
            rows.append(
                ('convert 8 captures, all fields, 2 jobs', 8 * m / t, 'absolute', '>= 0.8 M/s')
            )
            print(
                f'| convert 8 x {m:,} events, all fields, 2 jobs | {8 * m / t / 1e6:.2f} M/s | '
                f'absolute | >= 0.8 M/s |',
                flush=True,
            )

        if 'hunt' not in skip:
            import bench_hunt

            rules = os.path.join(out_dir, 'rules')
            os.makedirs(rules)
            bench_hunt.write_rules(rules, args.rules)
            sample = os.path.join(ROOT, 'samples', 'sample.pml')
            for run in ('first', 'second'):
                start = time.perf_counter()
                subprocess.run(
                    [sys.executable, '-m', 'vantrel_reader', 'hunt', sample, rules],
                    stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL,
                )
                seconds = time.perf_counter() - start
                print(
                    f'| hunt, {args.rules:,} rules on the sample, {run} run | {seconds:.1f} s | '
                    f'absolute | <= 2 s (second run) |',
                    flush=True,
                )
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)


if __name__ == '__main__':
    main()
