"""The Parquet settings of `convert` and `to_parquet`, by measurement.

    .venv/bin/python bench/bench_parquet_settings.py [CAPTURE] [--events N]

Reads the first N events (default 200,000) of every field, typed as
`convert` writes them, of a capture
(default: bench/make_large_capture.py's, written once to
/tmp/vantrel_outputs_<N>.pml) into memory once, then writes them to
Parquet with each codec, level, dictionary choice and row-group size,
printing the best time of --repeat writes, the file size and the time to read the file
back. The reading is left out of the write times, so they show what the
settings cost.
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
SETTINGS = [
    # (codec, level, dictionary, rows per row group)
    ('none', None, True, 65_536),
    ('zstd', 1, 'names', 65_536),
    ('zstd', 3, 'names', 65_536),
    ('lz4', None, 'names', 65_536),
    ('snappy', None, True, 65_536),
    ('lz4', None, True, 65_536),
    ('zstd', 1, True, 65_536),
    ('zstd', 3, True, 65_536),
    ('zstd', 6, True, 65_536),
    ('zstd', 1, False, 65_536),
    ('zstd', 1, True, 16_384),
    ('zstd', 1, True, 131_072),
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('capture', nargs='?')
    ap.add_argument('--events', type=int, default=200_000)
    ap.add_argument('--repeat', type=int, default=2)
    args = ap.parse_args()
    path = args.capture or f'/tmp/vantrel_outputs_{args.events}.pml'
    if not os.path.exists(path):
        make_large_capture.write_capture(path + '.part', args.events)
        os.replace(path + '.part', path)
    with vantrel_reader.open(path) as cap:
        table = column_source(cap, None, 'all').read_all().slice(0, args.events)
    n = table.num_rows
    print(f'{n:,} events, all fields, {table.nbytes / 1e6:.0f} MB in memory\n')
    print('| codec | level | dictionary | row group | write | M events/s | size | read back |')
    print('|---|---|---|---:|---:|---:|---:|---:|')
    with tempfile.TemporaryDirectory() as folder:
        for codec, level, dictionary, rows in SETTINGS:
            out = os.path.join(folder, 'x.parquet')
            if dictionary == 'names':
                dictionary = [f.name for f in table.schema if pa.types.is_dictionary(f.type)]
            write = float('inf')
            for _ in range(args.repeat):
                start = time.perf_counter()
                with pq.ParquetWriter(
                    out,
                    table.schema,
                    compression=codec,
                    compression_level=level,
                    use_dictionary=dictionary,
                ) as writer:
                    for batch in table.to_batches(max_chunksize=rows):
                        writer.write_batch(batch)
                write = min(write, time.perf_counter() - start)
            start = time.perf_counter()
            pq.read_table(out)
            read = time.perf_counter() - start
            print(
                f'| {codec} | {level or ""} | {_dictionary(dictionary)} | {rows:,} | '
                f'{write:.2f} s | {n / write / 1e6:.2f} | {os.path.getsize(out) / 1e6:.1f} MB | '
                f'{read:.2f} s |',
                flush=True,
            )


if __name__ == '__main__':
    main()
