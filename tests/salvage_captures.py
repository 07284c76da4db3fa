"""Generated captures for the salvage and save tests: every event class,
stacks, extra-details regions, several processes with modules, host and
port names, in either pointer width. Seeded, so the same bytes every run."""

import random
import struct

from pml_writer import (
    EC_FILE_SYSTEM,
    EC_NETWORK,
    EC_PROCESS,
    EC_PROFILING,
    EC_REGISTRY,
    REG_SZ,
    Module,
    PmlWriter,
    file_basic_info,
    filetime,
    fs_create_tail,
    fs_detail,
    io_create,
    io_read_write,
    load_image,
    network_detail,
    process_start,
    profiling,
    reg_detail,
    reg_open_key,
    reg_set_value,
    thread_create,
)

T0 = filetime('2024-03-14T09:41:07.1234567Z')

# Event fields that do not depend on the process table or the name tables.
RECORD_FIELDS = [
    'process_index',
    'tid',
    'event_class',
    'operation',
    'timestamp',
    'duration',
    'result',
    'stacktrace',
    'detail',
    'category',
]


def mixed_capture(is_64bit=True, n=600, seed=1, names=True):
    """A PmlWriter with `n` events of every class over four processes."""
    rnd = random.Random(seed)
    p = 8 if is_64bit else 4
    w = PmlWriter(is_64bit=is_64bit, computer_name='WS-SALVAGE')
    procs = []
    for k, (name, user) in enumerate(
        (
            ('explorer.exe', 'CORP\\alice'),
            ('cmd.exe', 'CORP\\alice'),
            ('svchost.exe', 'NT AUTHORITY\\SYSTEM'),
            ('powershell.exe', 'CORP\\bob'),
        )
    ):
        base = 0x7FF600000000 if is_64bit else 0x00400000
        base += k * 0x100000
        procs.append(
            w.add_process(
                process_id=1000 + 4 * k,
                parent_process_id=1000 + 4 * (k - 1) if k else 4,
                parent_process_index=k - 1 if k else 0,
                process_name=name,
                user=user,
                image_path='C:\\Windows\\System32\\' + name,
                command_line=f'"C:\\Windows\\System32\\{name}" /k {k}',
                integrity='Medium',
                start_time=T0 - 10**8 * (k + 1),
                modules=[
                    Module(
                        base,
                        0x40000,
                        'C:\\Windows\\System32\\' + name,
                        '10.0',
                        'Corp',
                        'main image',
                    ),
                    Module(base + 0x200000, 0x20000, 'C:\\Windows\\System32\\ntdll.dll'),
                ],
            )
        )
    if names:
        w.add_host('10.0.0.5', 'fileserver.corp.example')
        w.add_host('2001:db8::7', 'six.corp.example')
        w.add_port(443, 'https')
        w.add_port(53, 'domain', tcp=False)
    t = T0
    for i in range(n):
        proc = rnd.choice(procs)
        t += rnd.randrange(1, 20000)
        stack = [rnd.randrange(1 << (8 * p - 1)) for _ in range(rnd.randrange(0, 6))]
        kind = rnd.randrange(7)
        path = f'C:\\Users\\alice\\Documents\\file{i}.txt'
        extra = None
        if kind == 0:
            cls, op = EC_FILE_SYSTEM, 20
            detail = fs_detail(path, p=p, io=io_create(p, 1, 0x20), tail=fs_create_tail(0x120089))
            extra = struct.pack('<I', 1)
        elif kind == 1:
            cls, op = EC_FILE_SYSTEM, 25
            detail = fs_detail(path, p=p, sub_op=4, io=io_read_write(p, 0, 36))
            extra = file_basic_info(T0, T0, T0, T0, 0x20)
        elif kind == 2:
            cls, op = EC_REGISTRY, 4
            detail = reg_set_value(
                'HKCU\\Software\\Corp\\Key' + str(i),
                REG_SZ,
                f'C:\\Users\\alice\\run{i}.exe'.encode('utf-16-le') + b'\0\0',
            )
        elif kind == 3:
            cls, op = EC_REGISTRY, 0
            detail = reg_open_key('HKLM\\SOFTWARE\\Corp\\Open' + str(i), 0x20019)
        elif kind == 4:
            cls, op = EC_NETWORK, rnd.choice((2, 5))
            remote = rnd.choice(('10.0.0.5', '2001:db8::7', '10.9.8.7'))
            local = '2001:db8::1' if ':' in remote else '10.0.0.2'
            detail = network_detail(
                local,
                50000 + i % 1000,
                remote,
                rnd.choice((443, 53, 80)),
                length=rnd.randrange(1, 1500),
            )
        elif kind == 5:
            cls, op = EC_PROCESS, rnd.choice((3, 5, 7))
            if op == 3:
                detail = thread_create(5000 + i)
            elif op == 5:
                detail = load_image(
                    0x7FFA00000000 if is_64bit else 0x10000000,
                    0x1000,
                    'C:\\Windows\\System32\\lib.dll',
                    p=p,
                )
            else:
                detail = process_start(
                    1000,
                    f'cmd.exe /c echo {i}',
                    'C:\\Users\\alice',
                    ['USERNAME=alice', 'COMPUTERNAME=WS-SALVAGE'],
                )
        else:
            cls, op = EC_PROFILING, 0
            detail = profiling(i, 2 * i, 4096 * i, 8192)
        w.add_event(
            proc,
            cls,
            op,
            thread_id=4000 + proc,
            timestamp=t,
            duration=rnd.randrange(0, 5000),
            result=rnd.choice((0, 0, 0xC0000034)),
            stack=stack,
            detail=detail,
            extra=extra,
        )
    return w


def record_ends(w):
    """End offset of each event record of a laid-out writer: records lie back
    to back, the last ends where the offset index begins."""
    offsets = w.layout['event_offsets']
    return offsets[1:] + [w.layout['events_offsets_array_offset']]


__all__ = ['mixed_capture', 'record_ends', 'RECORD_FIELDS', 'reg_detail']
