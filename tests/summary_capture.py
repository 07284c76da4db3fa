"""A small capture with known activity for the summary and report tests.

explorer.exe starts dropper.exe, which writes C:\\drop\\payload.exe (two
writes of 4096 and 1000 bytes and one that is refused), sets a Run-key
value pointing at it and starts it. payload.exe loads its own image (under
another letter case), reads data.bin (100 + 200 bytes, one read still
pending), connects out over TCP, sends 517 + 1000 bytes, receives 2000,
asks the resolver over UDP, and exits. reader.exe reads the payload
(64 bytes). An event names a process that is not in the process table.
dropper.exe's modules overlap: big.dll [0x50000, 0x60000) comes first in
its list, small.dll [0x52000, 0x52100) lies inside it.
"""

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
    filetime,
    fs_create_tail,
    fs_detail,
    io_create,
    io_read_write,
    load_image,
    network_detail,
    pml_str,
    process_create,
    process_exit,
    process_start,
    profiling,
    reg_detail,
    reg_open_key,
    reg_query_value,
    reg_set_value,
    reg_value_partial,
)

T0 = filetime('2024-05-01T10:00:00.1234567Z')
MS = 10_000
SUCCESS, PENDING, ACCESS_DENIED = 0, 0x103, 0xC0000022
RUN_KEY = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run'
PAYLOAD = 'C:\\drop\\payload.exe'
DATA = 'C:\\drop\\data.bin'
HOSTILE_NAME = '<img src=x onerror=alert(1)>.exe'


def build(hostile_names=False):
    w = PmlWriter(computer_name='WS-SUMMARY')
    explorer = w.add_process(
        process_id=1000,
        parent_process_index=0xFFFFFFFF,
        process_name='explorer.exe',
        image_path='C:\\Windows\\explorer.exe',
        command_line='C:\\Windows\\Explorer.EXE',
        start_time=T0 - 3600 * 10**7,
        modules=[
            Module(0x10000, 0x1000, 'C:\\Windows\\explorer.exe'),
            Module(0x20000, 0x1000, 'C:\\Windows\\System32\\ntdll.dll'),
        ],
    )
    dropper = w.add_process(
        process_id=2000,
        parent_process_id=1000,
        parent_process_index=explorer,
        process_name=HOSTILE_NAME if hostile_names else 'dropper.exe',
        image_path='C:\\Users\\bob\\Downloads\\dropper.exe',
        command_line='dropper.exe --go',
        start_time=T0 + 1 * MS,
        modules=[
            Module(0x50000, 0x10000, 'C:\\Users\\bob\\Downloads\\big.dll'),
            Module(0x52000, 0x100, 'C:\\Users\\bob\\Downloads\\small.dll'),
            Module(0x70000, 0, 'C:\\empty.dll'),
            Module(0x20000, 0x1000, 'C:\\Windows\\System32\\ntdll.dll'),
        ],
    )
    payload = w.add_process(
        process_id=3000,
        parent_process_id=2000,
        parent_process_index=dropper,
        process_name='payload.exe',
        image_path=PAYLOAD,
        command_line='payload.exe /x',
        start_time=T0 + 30 * MS,
        end_time=T0 + 90 * MS,
        modules=[Module(0x400000, 0x8000, PAYLOAD)],
    )
    reader = w.add_process(
        process_id=4000,
        parent_process_id=1000,
        parent_process_index=explorer,
        process_name='\udc80reader.exe' if hostile_names else 'reader.exe',
        image_path='C:\\tools\\reader.exe',
        start_time=T0 - 10 * MS,
    )
    w.add_host('203.0.113.9', 'c2.example.net')
    w.add_port(443, 'https')

    clock = iter(range(T0 + 2 * MS, T0 + 100_000 * MS, 3 * MS))

    def ev(proc, cls, op, detail=b'', **kw):
        kw.setdefault('timestamp', next(clock))
        return w.add_event(proc, cls, op, detail=detail, **kw)

    if hostile_names:  # its name then shows in the timeline's start marks too
        ev(
            dropper,
            EC_PROCESS,
            7,
            process_start(1000, 'dropper.exe --go', 'C:\\'),
            timestamp=T0 + 1 * MS,
        )
    create_new = fs_detail(
        PAYLOAD, io=io_create(8, 2, 0x60, 0x80, 0), tail=fs_create_tail(0x120116)
    )
    ev(
        dropper,
        EC_FILE_SYSTEM,
        20,
        create_new,
        extra=struct.pack('<I', 2),
        duration=700,
        stack=[0x50010, 0x52010, 0x58000, 0x20010, 0x999999],
    )
    ev(
        dropper,
        EC_FILE_SYSTEM,
        24,
        fs_detail(PAYLOAD, io=io_read_write(8, 0, 4096)),
        extra=struct.pack('<I', 4096),
        duration=1500,
        stack=[0x52010, 0x52020],
    )
    ev(
        dropper,
        EC_FILE_SYSTEM,
        24,
        fs_detail(PAYLOAD, io=io_read_write(8, 4096, 1000)),
        extra=struct.pack('<I', 1000),
        duration=900,
        stack=[0x70001],
    )
    ev(
        dropper,
        EC_FILE_SYSTEM,
        24,
        fs_detail(PAYLOAD, io=io_read_write(8, 5096, 500)),
        result=ACCESS_DENIED,
        duration=100,
    )
    ev(dropper, EC_FILE_SYSTEM, 38, fs_detail(PAYLOAD), duration=50)
    ev(dropper, EC_REGISTRY, 0, reg_open_key(RUN_KEY, 0x20006), duration=30)
    ev(
        dropper,
        EC_REGISTRY,
        4,
        reg_set_value(RUN_KEY + '\\Updater', REG_SZ, PAYLOAD),
        duration=40,
        stack=[0x20020],
    )
    ev(
        dropper,
        EC_REGISTRY,
        1,
        reg_open_key(RUN_KEY + '\\Sub', 0x2000000, create=True),
        extra=struct.pack('<II', 0xF003F, 1),
    )
    ev(dropper, EC_REGISTRY, 10, reg_detail(10, RUN_KEY + '\\Old'))
    ev(dropper, EC_PROCESS, 1, process_create(3000, PAYLOAD, 'payload.exe /x'))
    ev(
        payload,
        EC_PROCESS,
        7,
        process_start(2000, 'payload.exe /x', 'C:\\drop\\'),
        timestamp=T0 + 30 * MS,
    )
    ev(
        payload,
        EC_PROCESS,
        5,
        load_image(0x400000, 0x8000, 'C:\\DROP\\PAYLOAD.EXE'),
        stack=[0x400010, 0x400010],
    )
    for length, result in ((100, SUCCESS), (200, SUCCESS), (50, PENDING)):
        ev(
            payload,
            EC_FILE_SYSTEM,
            23,
            fs_detail(DATA, io=io_read_write(8, 0, 4096)),
            extra=struct.pack('<I', length),
            result=result,
            duration=0 if result == PENDING else 2500,
        )
    local, remote = '10.0.0.5', '203.0.113.9'
    ev(payload, EC_NETWORK, 5, network_detail(local, 50000, remote, 443, length=0))
    ev(payload, EC_NETWORK, 2, network_detail(local, 50000, remote, 443, length=517))
    ev(payload, EC_NETWORK, 3, network_detail(local, 50000, remote, 443, length=2000))
    ev(payload, EC_NETWORK, 2, network_detail(local, 50000, remote, 443, length=1000))
    ev(payload, EC_NETWORK, 2, network_detail(local, 50001, '10.0.0.1', 53, tcp=False, length=40))
    ev(payload, EC_NETWORK, 3, network_detail(local, 50001, '10.0.0.1', 53, tcp=False, length=90))
    ev(
        reader,
        EC_FILE_SYSTEM,
        23,
        fs_detail(PAYLOAD, io=io_read_write(8, 0, 64)),
        extra=struct.pack('<I', 64),
        duration=10,
    )
    ev(
        reader,
        EC_FILE_SYSTEM,
        23,
        fs_detail(DATA, io=io_read_write(8, 0, 10)),
        extra=struct.pack('<I', 10),
        duration=10,
    )
    ev(explorer, EC_PROFILING, 1, profiling(1, 2, 3, 4), stack=[0x10010, 0x20010])
    ev(
        explorer,
        EC_REGISTRY,
        5,
        reg_query_value(RUN_KEY + '\\Updater', 2, 64),
        extra=reg_value_partial(REG_SZ, PAYLOAD),
        stack=[0x10020],
    )
    ev(9, EC_REGISTRY, 5, reg_query_value('HKLM\\Software\\Orphan', 2, 64))
    ev(payload, EC_PROCESS, 2, process_exit(0), timestamp=T0 + 90 * MS)
    # a registry path written as plain bytes is still a path
    ev(
        explorer,
        EC_REGISTRY,
        4,
        reg_set_value(pml_str(RUN_KEY + '\\Ascii', ascii=True), REG_SZ, 'x'),
    )
    w.events.sort(key=lambda e: e.timestamp)
    return w
