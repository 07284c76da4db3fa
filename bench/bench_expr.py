"""Filters that select what the output shows, against the core's own rule.

    python bench/bench_expr.py [PATH]

PATH defaults to the filter benchmark's capture (written by
make_large_capture.py to /tmp/vantrel_bench_filter.pml when missing). Each
line: matches and the best of two runs, all cores.
"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))

import make_large_capture  # noqa: E402

import vantrel_reader  # noqa: E402
from vantrel_reader.expr import Filter, select  # noqa: E402

CASES = [
    ('core: category regex ^Write$ (table category)', ['category', 'regex', '^Write$']),
    ('category == "Write" (shown category)', 'category == "Write"'),
    ('core: operation ^RegSetValue$ (codes)', ['operation', 'regex', '^RegSetValue$']),
    ('operation == "RegSetValue"', 'operation == "RegSetValue"'),
    ('operation == "QueryInformationFile" (as shown)', 'operation == "QueryInformationFile"'),
    ('operation contains "Query"', 'operation contains "Query"'),
    ('path contains "\\CurrentVersion\\Run"', 'path contains "\\CurrentVersion\\Run"'),
    (
        'category == "Write" and process_name == "powershell.exe"',
        'category == "Write" and process_name == "powershell.exe"',
    ),
    ('processes 5 and 6 (pid rule, checked by process)', Filter.processes({5, 6})),
]


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else make_large_capture.DEFAULT_PATH
    if not os.path.exists(path):
        sys.argv[1:] = [path]
        make_large_capture.main()
    with vantrel_reader.open(path) as cap:
        print(f'{len(cap):,} events')
        for label, where in CASES:
            best = None
            for _ in range(2):
                t0 = time.perf_counter()
                n = len(select(cap.core, where))
                took = time.perf_counter() - t0
                best = took if best is None else min(best, took)
            print(f'{label:58s} {n:>10,} {best:7.2f} s')


if __name__ == '__main__':
    main()
