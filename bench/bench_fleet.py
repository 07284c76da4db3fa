"""Many captures: `convert` with 1 and 2 jobs, and a Dask read on a local
cluster of 2 worker processes, over the same captures.

    python bench/bench_fleet.py [--captures 8] [--events 500000] [--fields all]

The captures (`bench/make_large_capture.py`'s mix, each with its own
computer name) are written to /tmp/vantrel_bench_fleet/ on first use.
Convert writes every field (the command's default) into a fresh dataset
each run; the Dask read reads the same fields into pandas partitions on the
workers, one partition per capture, and returns only their lengths.
"""

import argparse
import os
import resource
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from make_large_capture import write_capture  # noqa: E402

from vantrel_reader import fleet  # noqa: E402

DIR = "/tmp/vantrel_bench_fleet"
COMPUTER_NAME_AT, COMPUTER_NAME_SLOT = 12, 32


def make_captures(n, events):
    os.makedirs(DIR, exist_ok=True)
    paths = []
    for i in range(n):
        path = os.path.join(DIR, f"host{i:02d}-{events}.pml")
        if not os.path.exists(path):
            start = time.perf_counter()
            write_capture(path + ".part", events, seed=100 + i)
            name = f"BENCH-HOST-{i:02d}".encode("utf-16-le").ljust(COMPUTER_NAME_SLOT, b"\0")
            with open(path + ".part", "r+b") as f:
                f.seek(COMPUTER_NAME_AT)
                f.write(name)
            os.replace(path + ".part", path)
            print(f"wrote {path} in {time.perf_counter() - start:.1f} s", flush=True)
        paths.append(path)
    return paths


def cpu_seconds():
    """CPU time of this process and of its finished children."""
    own = resource.getrusage(resource.RUSAGE_SELF)
    kids = resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + kids.ru_utime + kids.ru_stime


def bench_convert(paths, jobs, fields):
    out = tempfile.mkdtemp(prefix="vantrel_bench_dataset_")
    try:
        cpu = cpu_seconds()
        start = time.perf_counter()
        summary = fleet.convert(paths, out, jobs=jobs, fields=fields)
        seconds = time.perf_counter() - start
        cpu = cpu_seconds() - cpu
        assert not summary.failed, summary.failed
        return seconds, cpu, sum(r.value["events"] for r in summary.converted)
    finally:
        shutil.rmtree(out, ignore_errors=True)


def bench_dask(paths, fields):
    from dask.distributed import Client, LocalCluster

    import vantrel_reader.dask as vd

    with (
        LocalCluster(
            n_workers=2, processes=True, threads_per_worker=1, dashboard_address=None
        ) as cluster,
        Client(cluster),
    ):
        start = time.perf_counter()
        df = vd.read_captures(paths, fields=fields)
        rows = int(df.map_partitions(len).compute().sum())
        return time.perf_counter() - start, rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--captures", type=int, default=8)
    ap.add_argument("--events", type=int, default=500_000)
    ap.add_argument("--fields", default="all", help='"all" or comma-separated names')
    args = ap.parse_args()
    fields = "all" if args.fields == "all" else args.fields.split(",")
    paths = make_captures(args.captures, args.events)
    total = args.captures * args.events
    print(f"{args.captures} captures x {args.events:,} events, fields: {args.fields}")
    results = {}
    for jobs in (1, 2):
        seconds, cpu, events = bench_convert(paths, jobs, fields)
        assert events == total
        results[jobs] = seconds
        print(
            f"convert, {jobs} job(s): {seconds:6.1f} s  {events / seconds / 1e6:5.3f} M events/s, "
            f"CPU {cpu:6.1f} s ({cpu / events * 1e6:.1f} us per event); "
            f"load average {os.getloadavg()[0]:.1f}",
            flush=True,
        )
    print(f"convert, 2 jobs vs 1: {results[1] / results[2]:.2f}x (target 1.7x)")
    seconds, rows = bench_dask(paths, fields)
    assert rows == total
    print(
        f"dask read, 2 workers: {seconds:6.1f} s  {rows / seconds / 1e6:5.3f} M events/s, "
        f"{seconds / results[2]:.2f} of convert with 2 jobs (target at most 1.5)"
    )


if __name__ == "__main__":
    main()
