"""Writes a large, realistic capture for the filter benchmark.

    python bench/make_large_capture.py [PATH] [EVENTS]

Defaults: /tmp/vantrel_bench_filter.pml, 5,000,000 events (about 1.3 GB).
Mostly file-system (60 %) and registry (35 %) events on real-looking paths
of 20 to 200 characters, some image loads and network events, 300
processes, stack traces of 3 to 24 frames, time stamps in order.

Records are built from a pool of payloads (the writer's helpers) and
written in bulk: only the 52-byte header is packed per event, and the
offset index is laid out with slice assignments. The tables after the
offset index (processes, strings, icons, hosts and ports) come from the
test writer and are position independent, so they are copied as they are.
"""

import array
import os
import random
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests'))

from pml_writer import (  # noqa: E402
    EC_FILE_SYSTEM,
    EC_NETWORK,
    EC_PROCESS,
    EC_REGISTRY,
    HEADER_FIELDS,
    HEADER_SIZE,
    Module,
    PmlWriter,
    filetime,
    fs_create_tail,
    fs_detail,
    io_create,
    io_read_write,
    load_image,
    network_detail,
    reg_detail,
    reg_open_key,
    reg_query_key,
    reg_query_value,
    reg_set_value,
)

DEFAULT_PATH = '/tmp/vantrel_bench_filter.pml'
DEFAULT_EVENTS = 5_000_000
EVENT_HEAD = struct.Struct('<IIIH6xQQIH2xII')  # the 52-byte record header

PROCESS_NAMES = [
    'svchost.exe',
    'chrome.exe',
    'explorer.exe',
    'MsMpEng.exe',
    'OneDrive.exe',
    'Teams.exe',
    'outlook.exe',
    'SearchIndexer.exe',
    'python.exe',
    'code.exe',
    'RuntimeBroker.exe',
    'dllhost.exe',
    'conhost.exe',
    'powershell.exe',
    'lsass.exe',
]
DIRS = [
    r'C:\Windows\System32',
    r'C:\Windows\SysWOW64',
    r'C:\Windows\WinSxS\amd64_microsoft-windows-',
    r'C:\Program Files\Google\Chrome\Application\120.0.6099.110',
    r'C:\Users\alice\AppData\Local\Google\Chrome\User Data\Default\Cache\Cache_Data',
    r'C:\Users\alice\AppData\Roaming\Microsoft\Windows\Recent',
    r'C:\ProgramData\Microsoft\Windows Defender\Scans',
    r'C:\Users\alice\Documents\Projects\vantrel\build\Release',
    r'C:\Windows\Temp',
    r'\Device\HarddiskVolume3\Windows\System32\DriverStore\FileRepository',
]
NAMES = [
    'kernel32',
    'ntdll',
    'user32',
    'msvcp140',
    'index',
    'data_1',
    'f_0003a1',
    'settings',
    'report',
    'thumbcache_256',
    'Microsoft.Windows.Common-Controls',
    'edb',
    'mpengine',
    'history',
]
EXTS = ['dll', 'exe', 'dat', 'log', 'txt', 'json', 'db', 'tmp', 'mui', 'pf']
KEYS = [
    r'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion',
    r'HKCU\Software\Microsoft\Office\16.0\Common',
    r'HKLM\SYSTEM\CurrentControlSet\Services',
    r'HKCR\CLSID',
    r'HKLM\SOFTWARE\Policies\Google\Chrome',
    r'HKCU\Software\Classes\Local Settings\Software\Microsoft\Windows\Shell\MuiCache',
    r'HKLM\SOFTWARE\WOW6432Node\Microsoft\Cryptography\Defaults\Provider',
]
RESULTS = (
    [0] * 85 + [0xC0000034] * 8 + [0xC0000022] * 3 + [0xC000000F] * 2 + [0x80000006, 0x00000104]
)


def fs_path(rnd):
    path = f'{rnd.choice(DIRS)}\\{rnd.choice(NAMES)}{rnd.randrange(1000)}.{rnd.choice(EXTS)}'
    while len(path) < 20:
        path = 'C:\\' + path
    return path[:200]


def payload_pool(rnd, n_fs=20000, n_reg=8000):
    """(event class, operation, detail) tuples, drawn from with fixed weights."""
    fs, reg, other = [], [], []
    for _ in range(n_fs):
        path = fs_path(rnd)
        op = rnd.choice([20, 20, 23, 23, 24, 25, 21, 32])
        if op == 20:
            detail = fs_detail(
                path,
                io=io_create(8, rnd.choice([1, 2, 3]), 0x60, 0x80, 3),
                tail=fs_create_tail(rnd.choice([0x120089, 0x100080, 0x12019F])),
            )
        elif op in (23, 24):
            detail = fs_detail(
                path, io=io_read_write(8, rnd.randrange(1 << 20), rnd.choice([4096, 65536]))
            )
        elif op == 25:
            detail = fs_detail(path, sub_op=rnd.choice([4, 5, 18, 34]))
        elif op == 32:
            detail = fs_detail(path.rsplit('\\', 1)[0], sub_op=1)
        else:
            detail = fs_detail(path)
        fs.append((EC_FILE_SYSTEM, op, detail))
    for _ in range(n_reg):
        key = f'{rnd.choice(KEYS)}\\{rnd.choice(NAMES)}{rnd.randrange(100)}'
        op = rnd.choice([0, 0, 2, 3, 5, 5, 4])
        if op == 5:
            detail = reg_query_value(key + '\\Value', 2, 64)
        elif op == 4:
            detail = reg_set_value(key + '\\Value', 4, struct.pack('<I', rnd.randrange(100)))
        elif op == 3:
            detail = reg_query_key(key, 7, 48)
        elif op == 2:
            detail = reg_detail(2, key)
        else:
            detail = reg_open_key(key, 0x20019)
        reg.append((EC_REGISTRY, op, detail))
    for i in range(500):
        other.append(
            (EC_PROCESS, 5, load_image(0x7FF800000000 + i * 0x100000, 0x1000, fs_path(rnd)))
        )
        other.append(
            (
                EC_NETWORK,
                rnd.choice([2, 3]),
                network_detail(
                    f'10.0.0.{i % 250 + 1}', 50000 + i, '93.184.216.34', 443, length=1460
                ),
            )
        )
    return fs, reg, other


def tables(n_procs, rnd):
    """Header bytes and the position-independent tables of a capture with
    n_procs processes and no events, and the writer's layout."""
    w = PmlWriter(computer_name='BENCH-01')
    for i in range(n_procs):
        name = PROCESS_NAMES[i % len(PROCESS_NAMES)]
        w.add_process(
            i,
            process_id=1000 + 4 * i,
            parent_process_id=1000 + 4 * (i // 3),
            session_number=i % 3,
            process_name=name,
            user='CORP\\alice' if i % 2 else 'NT AUTHORITY\\SYSTEM',
            image_path=f'C:\\Program Files\\Vendor{i % 17}\\{name}',
            command_line=f'"{name}" --id={i}',
            modules=[Module(0x7FF800000000, 0x1F0000, r'C:\Windows\System32\ntdll.dll')],
        )
    w.add_port(443, 'https')
    data = w.to_bytes()
    return data, w.layout


def write_capture(path, n_events, seed=11):
    rnd = random.Random(seed)
    fs, reg, other = payload_pool(rnd)
    n_procs = 300
    stacks = [
        b''.join(struct.pack('<Q', 0x7FF800001000 + rnd.randrange(1 << 20)) for _ in range(d))
        for d in (rnd.randrange(3, 25) for _ in range(64))
    ]
    template, layout = tables(n_procs, rnd)

    offsets = array.array('Q')
    t = filetime('2024-05-01T10:00:00')
    rand = rnd.random
    randrange = rnd.randrange
    pack = EVENT_HEAD.pack
    with open(path, 'wb') as f:
        f.write(bytes(HEADER_SIZE))
        pos = HEADER_SIZE
        chunk = []
        for i in range(n_events):
            r = rand()
            pool = fs if r < 0.60 else reg if r < 0.95 else other
            cls, op, detail = pool[randrange(len(pool))]
            stack = stacks[i & 63]
            depth = len(stack) >> 3
            t += randrange(1, 400)
            result = RESULTS[i % 100]
            head = pack(
                i % n_procs if i % 7 else (i // 7) % 40,
                4000 + (i % 97) * 4,
                cls,
                op,
                randrange(0, 200000),
                t,
                result,
                depth,
                len(detail),
                0,
            )
            chunk.append(head)
            chunk.append(stack)
            chunk.append(detail)
            offsets.append(pos)
            pos += 52 + len(stack) + len(detail)
            if len(chunk) >= 30000:
                f.write(b''.join(chunk))
                chunk.clear()
        f.write(b''.join(chunk))

        # Offset index: five bytes per event, the fifth holding bit 32.
        raw = offsets.tobytes()
        index = bytearray(5 * n_events)
        for k in range(5):
            index[k::5] = raw[k::8]
        index_at = pos
        f.write(index)
        pos += len(index)

        tail_from = layout['process_table_offset']
        f.write(template[tail_from:])
        delta = pos - tail_from

        header = bytearray(template[:HEADER_SIZE])
        fields = {
            'number_of_events': n_events,
            'events_offset': HEADER_SIZE,
            'events_offsets_array_offset': index_at,
        }
        for name in (
            'process_table_offset',
            'strings_table_offset',
            'icon_table_offset',
            'hosts_and_ports_tables_offset',
        ):
            fields[name] = layout[name] + delta
        for name, value in fields.items():
            off, fmt = HEADER_FIELDS[name]
            struct.pack_into(fmt, header, off, value)
        f.seek(0)
        f.write(header)


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_PATH
    n = int(sys.argv[2]) if len(sys.argv) > 2 else DEFAULT_EVENTS
    start = time.perf_counter()
    write_capture(path, n)
    print(
        f'{path}: {n:,} events, {os.path.getsize(path) / 2**20:,.0f} MiB, '
        f'{time.perf_counter() - start:.1f} s'
    )


if __name__ == '__main__':
    main()
