"""Captures of several "hosts" for the many-capture tests, built with the
test writer. Each host has the same ordinary activity (other PIDs, times and
user name) and, when asked, extra things a baseline does not have; what
went in is returned alongside, so tests know the answers without reading."""

import dataclasses
import random
from typing import List

from pml_writer import (
    EC_FILE_SYSTEM,
    EC_NETWORK,
    EC_PROCESS,
    EC_REGISTRY,
    EPOCH_AS_FILETIME,
    REG_SZ,
    Module,
    PmlWriter,
    filetime,
    fs_create_tail,
    fs_detail,
    io_create,
    io_read_write,
    load_image,
    network_detail,
    reg_open_key,
    reg_set_value,
)

OP_CREATE_FILE, OP_READ_FILE, OP_WRITE_FILE = 20, 23, 24
OP_REG_OPEN_KEY, OP_REG_SET_VALUE = 0, 4
OP_LOAD_IMAGE, OP_TCP_CONNECT = 5, 5
PENDING = 0x103  # no result text and no duration


@dataclasses.dataclass
class Written:
    """What a host capture holds, as written (times in FILETIME ticks)."""

    computer: str
    timestamps: List[int]
    durations: List[int]
    results: List[int]
    auth_ids: List[int]  # of each event's process


def ns_of_filetime(ticks):
    return (ticks - EPOCH_AS_FILETIME) * 100


def host_capture(
    computer,
    *,
    user='alice',
    seed=1,
    events=300,
    start='2024-05-01T10:00:00',
    extras=False,
    pid_base=1000,
):
    """A PmlWriter for one host, and what it holds. With `extras` the host
    also runs a dropper that writes a Run key, a System32 DLL and calls home."""
    rnd = random.Random(seed)
    w = PmlWriter(computer_name=computer)
    ntdll = Module(
        0x7FF800000000,
        0x1F0000,
        r'C:\Windows\System32\ntdll.dll',
        company='Microsoft Corporation',
        version='10.0.19041.1',
    )
    procs = [
        w.add_process(
            process_id=4,
            process_name='System',
            image_path='System',
            authentication_id=0x3E7,
            modules=[ntdll],
        ),
        w.add_process(
            process_id=pid_base,
            parent_process_id=4,
            process_name='explorer.exe',
            image_path=r'C:\Windows\explorer.exe',
            command_line=r'C:\Windows\Explorer.EXE',
            user=f'CORP\\{user}',
            authentication_id=0x53A1C + seed,
            modules=[ntdll],
        ),
        w.add_process(
            process_id=pid_base + 8,
            parent_process_id=pid_base,
            process_name='svchost.exe',
            image_path=r'C:\Windows\System32\svchost.exe',
            command_line=r'C:\Windows\system32\svchost.exe -k netsvcs',
            authentication_id=0x3E7,
            is_virtualized=1,
            modules=[ntdll],
        ),
    ]
    auth = {0: 0x3E7, 1: 0x53A1C + seed, 2: 0x3E7}
    if extras:
        drop = w.add_process(
            process_id=pid_base + 40,
            parent_process_id=pid_base,
            process_name='dropper.exe',
            image_path=rf'C:\Users\{user}\AppData\Local\Temp\dropper.exe',
            command_line=rf'"C:\Users\{user}\AppData\Local\Temp\dropper.exe" /install',
            user=f'CORP\\{user}',
            authentication_id=0x99,
            modules=[ntdll, Module(0x7FF700000000, 0x10000, r'C:\Windows\System32\evilhook.dll')],
        )
        auth[drop] = 0x99
        procs.append(drop)
    w.add_port(443, 'https')

    t = filetime(start)
    written = Written(computer, [], [], [], [])

    def event(proc, cls, op, detail, result=0):
        nonlocal t
        t += rnd.randrange(1, 50_000)
        duration = rnd.randrange(0, 3_000_000)
        w.add_event(
            proc,
            cls,
            op,
            thread_id=5000 + proc,
            timestamp=t,
            duration=duration,
            result=result,
            detail=detail,
            stack=[0x7FF800001000 + rnd.randrange(4096)],
        )
        written.timestamps.append(t)
        written.durations.append(duration)
        written.results.append(result)
        written.auth_ids.append(auth[proc])

    for i in range(events):
        kind = i % 6
        proc = procs[1 + i % 2]
        if kind == 0:
            event(
                proc,
                EC_FILE_SYSTEM,
                OP_WRITE_FILE,
                fs_detail(
                    rf'C:\Users\{user}\AppData\Local\Temp\cache{i % 7}.tmp',
                    io=io_read_write(8, 0, 4096),
                ),
            )
        elif kind == 1:
            event(
                proc,
                EC_FILE_SYSTEM,
                OP_READ_FILE,
                fs_detail(r'C:\Windows\System32\kernel32.dll', io=io_read_write(8, 0, 512)),
                result=PENDING if i % 4 == 1 else 0,
            )
        elif kind == 2:
            event(
                proc,
                EC_REGISTRY,
                OP_REG_OPEN_KEY,
                reg_open_key(r'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer', 0x20019),
            )
        elif kind == 3:
            event(
                proc,
                EC_REGISTRY,
                OP_REG_SET_VALUE,
                reg_set_value(r'HKCU\Software\Contoso\Settings\LastRun', REG_SZ, f'{i}'),
            )
        elif kind == 4:
            event(
                proc,
                EC_NETWORK,
                OP_TCP_CONNECT,
                network_detail('10.0.0.5', 50000 + i, '93.184.216.34', 443),
            )
        else:
            event(
                proc,
                EC_PROCESS,
                OP_LOAD_IMAGE,
                load_image(0x7FF800000000, 0x1F0000, r'C:\Windows\System32\ntdll.dll'),
            )
        if extras and i == events // 2:
            d = procs[-1]
            event(
                d,
                EC_REGISTRY,
                OP_REG_SET_VALUE,
                reg_set_value(
                    r'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Run\Updater',
                    REG_SZ,
                    rf'C:\Users\{user}\AppData\Local\Temp\dropper.exe /run',
                ),
            )
            event(
                d,
                EC_REGISTRY,
                OP_REG_SET_VALUE,  # not an autostart key
                reg_set_value(r'HKCU\Software\Dropper\State', REG_SZ, 'ok'),
            )
            event(
                d,
                EC_FILE_SYSTEM,
                OP_CREATE_FILE,
                fs_detail(
                    r'C:\Windows\System32\evil.dll',
                    io=io_create(8, 2, 0x60),
                    tail=fs_create_tail(0x40000000),
                ),
            )
            event(
                d,
                EC_FILE_SYSTEM,
                OP_WRITE_FILE,
                fs_detail(r'C:\Windows\System32\evil.dll', io=io_read_write(8, 0, 65536)),
            )
            event(
                d,
                EC_FILE_SYSTEM,
                OP_WRITE_FILE,  # outside watched folders
                fs_detail(r'D:\loot\dump.bin', io=io_read_write(8, 0, 65536)),
            )
            event(
                d,
                EC_FILE_SYSTEM,
                OP_READ_FILE,  # read, not written
                fs_detail(r'C:\Windows\System32\drivers\etc\hosts', io=io_read_write(8, 0, 800)),
            )
            event(
                d,
                EC_PROCESS,
                OP_LOAD_IMAGE,
                load_image(0x7FF600000000, 0x8000, r'C:\ProgramData\Dropper\plugin.dll'),
            )
            event(
                d,
                EC_NETWORK,
                OP_TCP_CONNECT,
                network_detail('10.0.0.5', 49999, '203.0.113.9', 4444),
            )
    return w, written
