"""Memory while exporting: it stays flat whatever the number of events.

    .venv/bin/python bench/export_memory.py [--events 1000000] [--capture PATH]
                                            [--formats csv,jsonl,parquet]

Writes a capture of the given size with the test writer (kept under
/tmp between runs), then exports it in child processes, once a tenth of it
and once all of it, for each format, with and without a filter. A thread
in the child samples the process's resident memory every 20 ms and reports
the peaks of two kinds:

- anonymous memory (the Python heap and the core's allocations): this is
  what must stay flat; it grows only by the list of matching indices a
  filter returns (about 8 bytes per match, plus the ints themselves);
- file-backed memory: pages of the mapped capture that were read; the
  kernel drops them at will, so they are not held by the reader.

One run (1,000,000 events, 181 MiB capture, 2 shared cores):

    format   filter                    events   secs  anon MiB at start  peak anon
    csv      none                     100,000    2.5                 16         37
    csv      none                   1,000,000   23.6                 16         37
    csv      process_name ~ "explor   666,667   14.8                 16         46
    jsonl    none                   1,000,000   17.5                 16         39
    parquet  none                     100,000    3.4                 16        110
    parquet  none                   1,000,000   22.0                 16        113
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, ROOT)


def build_capture(path: str, n: int) -> None:
    from pml_writer import (
        EC_FILE_SYSTEM,
        EC_NETWORK,
        EC_REGISTRY,
        REG_SZ,
        PmlWriter,
        fs_detail,
        io_read_write,
        network_detail,
        reg_set_value,
    )

    w = PmlWriter()
    procs = [
        w.add_process(process_id=100 + i, process_name=name)
        for i, name in enumerate(("explorer.exe", "svchost.exe", "powershell.exe"))
    ]
    templates = [
        (
            EC_FILE_SYSTEM,
            23,
            fs_detail(
                f"C:\\Users\\alice\\Documents\\report{i}.docx", io=io_read_write(8, i * 4096, 4096)
            ),
        )
        for i in range(6)
    ]
    templates.append(
        (
            EC_REGISTRY,
            4,
            reg_set_value(
                "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\Updater",
                REG_SZ,
                "C:\\Temp\\upd.exe",
            ),
        )
    )
    templates.append((EC_NETWORK, 5, network_detail("10.0.0.5", 49700, "203.0.113.7", 443)))
    t0 = 133000000000000000
    for i in range(n):
        cls, op, detail = templates[i % len(templates)]
        w.add_event(procs[i % 3], cls, op, timestamp=t0 + i * 1000, thread_id=i % 7, detail=detail)
    w.write(path)


def _rss() -> tuple:
    anon = file = 0
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                anon = int(line.split()[1])
            elif line.startswith("RssFile:"):
                file = int(line.split()[1])
    return anon, file


def child(capture: str, fmt: str, limit: int, where: str | None) -> None:
    """Runs one export and prints: events, seconds, MiB anonymous at start,
    peak MiB anonymous, peak MiB file-backed."""
    import vantrel_reader

    peaks = [0, 0]
    done = threading.Event()

    def sample() -> None:
        while not done.is_set():
            anon, file = _rss()
            peaks[0], peaks[1] = max(peaks[0], anon), max(peaks[1], file)
            time.sleep(0.02)

    with vantrel_reader.open(capture) as cap:
        start_anon = _rss()[0]
        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        t = time.perf_counter()
        out = os.path.join(tempfile.gettempdir(), f"vantrel_bench_export.{fmt}")
        export = {"csv": cap.to_csv, "jsonl": cap.to_jsonl, "parquet": cap.to_parquet}[fmt]
        n = export(out, where=where, limit=limit)
        seconds = time.perf_counter() - t
        done.set()
        sampler.join()
        os.unlink(out)
    print(n, f"{seconds:.1f}", start_anon // 1024, peaks[0] // 1024, peaks[1] // 1024)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--events", type=int, default=1_000_000)
    ap.add_argument("--capture", help="capture to use (default: written under /tmp)")
    ap.add_argument("--formats", default="csv,jsonl")
    ap.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        capture, fmt, limit, where = args.child
        child(capture, fmt, int(limit), where or None)
        return

    capture = args.capture or os.path.join(
        tempfile.gettempdir(), f"vantrel_bench_{args.events}.pml"
    )
    if not os.path.exists(capture):
        print(f"writing {capture} ({args.events:,} events)...", flush=True)
        build_capture(capture, args.events)
    size = os.path.getsize(capture) / 2**20
    print(f"capture: {capture}, {size:.0f} MiB\n")
    print(
        f"{'format':8} {'filter':22} {'events':>9} {'secs':>6} "
        f"{'anon MiB at start':>18} {'peak anon':>10} {'peak file':>10}"
    )
    for fmt in args.formats.split(","):
        for where in ("", 'process_name ~ "explorer|powershell"'):
            for limit in (args.events // 10, args.events):
                res = subprocess.run(
                    [sys.executable, __file__, "--child", capture, fmt, str(limit), where],
                    capture_output=True,
                    text=True,
                )
                if res.returncode != 0:
                    last = (res.stderr.strip().splitlines() or ["?"])[-1]
                    print(f"{fmt:8} {(where or 'none')[:22]:22} failed: {last}")
                    continue
                n, secs, start, anon, file = res.stdout.split()
                print(
                    f"{fmt:8} {(where or 'none')[:22]:22} {int(n):>9,} {secs:>6} "
                    f"{start:>18} {anon:>10} {file:>10}",
                    flush=True,
                )


if __name__ == "__main__":
    main()
