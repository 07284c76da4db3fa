"""Batch-read throughput: events per second into Python dicts.

    python bench/bench_batch.py [CAPTURE]

Without a capture, writes a 1,000,000-event one (file-system, registry and
network events with real-looking paths) to /tmp/vantrel_bench_batch.pml.
"""

import os
import random
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'tests'))

from vantrel_reader import VantrelReaderCore  # noqa: E402

from pml_writer import (  # noqa: E402
    EC_FILE_SYSTEM,
    EC_NETWORK,
    EC_REGISTRY,
    Module,
    PmlWriter,
    filetime,
    fs_create_tail,
    fs_detail,
    io_create,
    network_detail,
    reg_open_key,
)

DEFAULT = '/tmp/vantrel_bench_batch.pml'
N_EVENTS = 1_000_000

SELECTIONS = {
    'header5': ['timestamp', 'process_name', 'pid', 'operation', 'result'],
    'header5+path+detail': [
        'timestamp',
        'process_name',
        'pid',
        'operation',
        'result',
        'path',
        'detail',
    ],
    'all26': [
        'event_index',
        'event_class',
        'operation',
        'duration',
        'timestamp',
        'result',
        'tid',
        'process_index',
        'process_name',
        'pid',
        'parent_pid',
        'image_path',
        'command_line',
        'user',
        'company',
        'version',
        'description',
        'integrity',
        'session',
        'authentication_id',
        'virtualized',
        'is_64_bit',
        'path',
        'category',
        'detail',
        'stacktrace',
    ],
}


def make_capture(path, n=N_EVENTS):
    rnd = random.Random(7)
    w = PmlWriter()
    procs = [
        w.add_process(
            i,
            process_id=1000 + i,
            process_name=f'proc{i}.exe',
            image_path=f'C:\\Program Files\\Vendor{i}\\proc{i}.exe',
            modules=[Module(0x7FF0_0000_0000, 0x10000, r'C:\Windows\System32\ntdll.dll')],
        )
        for i in range(50)
    ]
    dirs = [
        r'C:\Windows\System32',
        r'C:\Users\alice\AppData\Local\Temp',
        r'C:\Program Files\Contoso\Updater\bin',
        r'C:\ProgramData\Microsoft\Windows Defender\Scans',
    ]
    # a pool of distinct payloads, reused: the writer's cost is per event
    fs = [
        fs_detail(
            f'{rnd.choice(dirs)}\\file{i:05d}.{rnd.choice(["dll", "txt", "log", "exe"])}',
            io=io_create(8, 1, 0x60, 0x80, 3),
            tail=fs_create_tail(0x120089),
        )
        for i in range(500)
    ]
    reg = [
        reg_open_key(f'HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Key{i}', 0x20019)
        for i in range(200)
    ]
    net = [
        network_detail('10.0.0.5', 50000 + i, '93.184.216.34', 443, length=1460) for i in range(50)
    ]
    t = filetime('2024-05-01T10:00:00')
    for i in range(n):
        r = rnd.random()
        if r < 0.7:
            cls, op, detail = EC_FILE_SYSTEM, 20, fs[i % len(fs)]
        elif r < 0.95:
            cls, op, detail = EC_REGISTRY, 0, reg[i % len(reg)]
        else:
            cls, op, detail = EC_NETWORK, 2, net[i % len(net)]
        t += rnd.randrange(1, 2000)
        w.add_event(
            procs[i % len(procs)],
            cls,
            op,
            thread_id=4000 + i % 7,
            timestamp=t,
            duration=rnd.randrange(0, 100000),
            stack=[0x7FF0_0000_1000 + i % 4096] * 4,
            detail=detail,
        )
    w.write(path)


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else DEFAULT
    if not os.path.exists(path):
        print(f'writing {path} ...', flush=True)
        make_capture(path)
    core = VantrelReaderCore(path)
    n = core.event_count
    batch = 10_000
    print(f'{n} events, batches of {batch}')
    for name, fields in SELECTIONS.items():
        start = time.perf_counter()
        for lo in range(0, n, batch):
            core.read_events_batch(list(range(lo, min(n, lo + batch))), fields, 0)
        secs = time.perf_counter() - start
        print(f'{name:24s} {n / secs:12,.0f} events/s')


if __name__ == '__main__':
    main()
