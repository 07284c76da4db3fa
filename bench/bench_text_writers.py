"""The core's text writers alone: CSV, JSON lines, Timesketch and ECS lines.

    .venv/bin/python bench/bench_text_writers.py [--events N] [--repeat R] [--only NAME,...]

Reads bench/make_large_capture.py's capture of N events (default 200,000,
written once to /tmp/vantrel_writers_<N>.pml) into record batches once, as
the exports read them, then times only the writer calls on those batches
(the core's csv_batch and jsonl_batch on whole batches of 65,536 rows and,
"_pieces", on the slices the exports write at once; SiemLines.text on the
slices `events --format ecs|timesketch` writes). Prints seconds per
1,000,000 lines, in wall time and in the process's CPU time (steadier on a
shared machine), and bytes a line; each figure is the best of --repeat runs.
"""

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, ROOT)

import vantrel_reader  # noqa: E402
from vantrel_reader import export, siem  # noqa: E402
from vantrel_reader.fields import DEFAULT_FIELDS  # noqa: E402


def pieces(batches):
    """The batches as the exports write them (export.text_pieces), if they do."""
    slicer = getattr(export, 'text_pieces', None)
    return [p for b in batches for p in (slicer(b) if slicer else [b])]


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument('--events', type=int, default=200_000)
    ap.add_argument('--repeat', type=int, default=5)
    ap.add_argument('--only', default='')
    args = ap.parse_args()
    only = set(filter(None, args.only.split(',')))
    path = f'/tmp/vantrel_writers_{args.events}.pml'
    if not os.path.exists(path):
        subprocess.run(
            [sys.executable, os.path.join(HERE, 'make_large_capture.py'), path, str(args.events)],
            check=True,
        )

    with vantrel_reader.open(path) as cap:
        texts = cap.value_texts()
        fields = list(DEFAULT_FIELDS)
        names = ['event_index'] + [f for f in fields if f != 'event_index']
        suffix = export.tz_suffix(texts.tz_offset)
        csv_batches = list(
            cap.arrow_batches(None, fields, 65536, 2, None, False, False, detail_as_text=True)
        )
        json_batches = list(cap.to_arrow(None, fields, threads=2))
        read = siem.needed_fields(list(siem.SIEM_FIELDS)) + ['process_index']
        siem_batches = [
            piece
            for batch in cap.to_arrow(None, read, threads=2, batch_size=siem.BATCH_SIZE)
            for piece in siem._pieces(batch)
        ]
        host = cap.system_details.get('Computer Name', '')
        lines = {
            fmt: siem.SiemLines(fmt, texts, cap.tz_offset, host, cap.processes())
            for fmt in ('ecs', 'timesketch')
        }
        cases = [
            ('csv', csv_batches, lambda b: export.csv_text(b, fields, texts)),
            ('jsonl', json_batches, lambda b: export.jsonl_text(b, names, texts, suffix)),
            ('csv_pieces', pieces(csv_batches), lambda b: export.csv_text(b, fields, texts)),
            (
                'jsonl_pieces',
                pieces(json_batches),
                lambda b: export.jsonl_text(b, names, texts, suffix),
            ),
            ('ecs', siem_batches, lines['ecs'].text),
            ('timesketch', siem_batches, lines['timesketch'].text),
        ]
        print(
            f'| writer ({args.events:,} events) | s per 1,000,000 lines | CPU s per 1,000,000 '
            '| bytes a line |'
        )
        print('| --- | --- | --- | --- |')
        for name, batches, write in cases:
            if only and name not in only:
                continue
            best = cpu = float('inf')
            size = 0
            for _ in range(args.repeat):
                start, start_cpu = time.perf_counter(), time.process_time()
                size = sum(len(write(b)) for b in batches)
                best = min(best, time.perf_counter() - start)
                cpu = min(cpu, time.process_time() - start_cpu)
            per_million = 1e6 / args.events
            print(
                f'| {name} | {best * per_million:.2f} | {cpu * per_million:.2f} | '
                f'{size / args.events:.0f} |',
                flush=True,
            )


if __name__ == '__main__':
    main()
