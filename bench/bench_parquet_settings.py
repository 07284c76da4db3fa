"""The Parquet settings of `convert` and `to_parquet`, by measurement.

    .venv/bin/python bench/bench_parquet_settings.py [CAPTURE] [--events N] [--repeat R]

Reads the first N events (default 200,000) of a capture (default:
bench/make_large_capture.py's, written once to
/tmp/vantrel_outputs_<N>.pml) into memory once, twice: every field, typed
as `convert` writes them, and the default columns of `to_parquet`. Then
writes each to Parquet with each codec, level, dictionary choice, row-group
size and choice of statistics, the settings taking turns R times (default
3; the machine is shared, so each setting's best time counts), and prints
the best write, the file size and the best time to read the file back.
The reading is left out of the write times, so they show what the settings
cost.
"""

import argparse
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))

import make_large_capture  # noqa: E402
import pyarrow as pa  # noqa: E402
import pyarrow.parquet as pq  # noqa: E402

import vantrel_reader  # noqa: E402
from vantrel_reader.fleet import column_source  # noqa: E402

# dictionary: True (every column), False (none), or 'names' (the columns
# the reader gives dictionary-encoded: names, not paths and details)
# statistics: 'all' (minimum and maximum of every column) or 'numbers' (of
# the numbers, times and flags, not of texts, names and lists)
SETTINGS = [
    # (codec, level, dictionary, rows per row group, statistics)
    ('none', None, 'names', 65_536, 'numbers'),
    ('zstd', 1, 'names', 65_536, 'all'),
    ('zstd', 1, 'names', 65_536, 'numbers'),
    ('zstd', 3, 'names', 65_536, 'numbers'),
    ('zstd', -5, 'names', 65_536, 'numbers'),
    ('lz4', None, 'names', 65_536, 'all'),
    ('lz4', None, 'names', 65_536, 'numbers'),
    ('snappy', None, 'names', 65_536, 'numbers'),
    ('lz4', None, True, 65_536, 'numbers'),
    ('zstd', 1, True, 65_536, 'all'),
    ('lz4', None, False, 65_536, 'numbers'),
    ('lz4', None, 'names', 16_384, 'numbers'),
    ('lz4', None, 'names', 131_072, 'numbers'),
]


def _dictionary(value):
    return (
        value
        if isinstance(value, str)
        else 'names'
        if isinstance(value, list)
        else 'all'
        if value
        else 'no'
    )


def _numbers(schema):
    return [
        f.name
        for f in schema
        if not (
            pa.types.is_dictionary(f.type)
            or pa.types.is_string(f.type)
            or pa.types.is_large_string(f.type)
            or pa.types.is_list(f.type)
        )
    ]


def _write(table, out, codec, level, dictionary, rows, statistics):
    if dictionary == 'names':
        dictionary = [f.name for f in table.schema if pa.types.is_dictionary(f.type)]
    start = time.perf_counter()
    with pq.ParquetWriter(
        out,
        table.schema,
        compression=codec,
        compression_level=level,
        use_dictionary=dictionary,
        write_statistics=True if statistics == 'all' else _numbers(table.schema),
    ) as writer:
        for batch in table.to_batches(max_chunksize=rows):
            writer.write_batch(batch)
    return time.perf_counter() - start


def measure(table, folder, repeat):
    n = table.num_rows
    write = [float('inf')] * len(SETTINGS)
    read = [float('inf')] * len(SETTINGS)
    size = [0] * len(SETTINGS)
    for _ in range(repeat):
        for k, setting in enumerate(SETTINGS):
            out = os.path.join(folder, f'{k}.parquet')
            write[k] = min(write[k], _write(table, out, *setting))
            size[k] = os.path.getsize(out)
            start = time.perf_counter()
            pq.read_table(out)
            read[k] = min(read[k], time.perf_counter() - start)
    print(
        '| codec | level | dictionary | row group | statistics | write | M events/s | size '
        '| read back |'
    )
    print('|---|---|---|---:|---|---:|---:|---:|---:|')
    for k, (codec, level, dictionary, rows, statistics) in enumerate(SETTINGS):
        print(
            f'| {codec} | {"" if level is None else level} | {_dictionary(dictionary)} | '
            f'{rows:,} | {statistics} | {write[k]:.3f} s | {n / write[k] / 1e6:.2f} | '
            f'{size[k] / 1e6:.1f} MB | {read[k]:.3f} s |',
            flush=True,
        )


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('capture', nargs='?')
    ap.add_argument('--events', type=int, default=200_000)
    ap.add_argument('--repeat', type=int, default=3)
    args = ap.parse_args()
    path = args.capture or f'/tmp/vantrel_outputs_{args.events}.pml'
    if not os.path.exists(path):
        make_large_capture.write_capture(path + '.part', args.events)
        os.replace(path + '.part', path)
    with vantrel_reader.open(path) as cap:
        every = column_source(cap, None, 'all').read_all().slice(0, args.events)
        default = cap.to_arrow().read_all().slice(0, args.events)
    with tempfile.TemporaryDirectory() as folder:
        for title, table in (
            ('every field (convert)', every),
            ('default columns (to_parquet)', default),
        ):
            print(f'\n{table.num_rows:,} events, {title}, {table.nbytes / 1e6:.0f} MB in memory\n')
            measure(table, folder, args.repeat)


if __name__ == '__main__':
    main()
