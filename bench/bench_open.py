"""Open time of a large capture: mapping, header, offset index and tables.

    python bench/bench_open.py [CAPTURE]

Without a capture, uses (and if needed writes) the 1,000,000-event capture
of bench_batch.py.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))

from bench_batch import DEFAULT, make_capture  # noqa: E402

from vantrel_reader import VantrelReaderCore  # noqa: E402


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else DEFAULT
    if not os.path.exists(path):
        print(f'writing {path} ...', flush=True)
        make_capture(path)
    best = None
    for _ in range(5):
        start = time.perf_counter()
        core = VantrelReaderCore(path)
        secs = time.perf_counter() - start
        best = secs if best is None else min(best, secs)
        n = core.event_count
        core.close()
    print(
        f'{n} events, {os.path.getsize(path) / 2**20:.0f} MiB: open in {best * 1000:.1f} ms (best of 5)'
    )


if __name__ == '__main__':
    main()
