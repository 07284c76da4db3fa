"""Writes the fuzzers' seed captures into a directory.

    python3 fuzz/make_corpus.py OUT_DIR

Seeds, all written by the tests' capture writer:
- the bundled sample scenario whole;
- one small capture per distinct kind of event of the sample (class,
  operation and sub-operation), with its process, modules, hosts and ports;
- for 32- and 64-bit captures, one capture per operation of every event
  class and per file-system sub-operation, with a well-formed path and
  pseudo-random detail bytes after it (seeded, so runs repeat), so that every
  detail handler has a way in;
- a few structural shapes: no events, duplicate process records, host and
  port tables only, a truncated tail, a capture cut among its records, one
  whose header has no table offsets.
"""

import os
import random
import re
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, 'tests'))

import make_sample  # noqa: E402
from pml_writer import (  # noqa: E402
    EC_FILE_SYSTEM,
    EC_NETWORK,
    EC_PROCESS,
    EC_PROFILING,
    EC_REGISTRY,
    Module,
    PmlWriter,
    fs_detail,
    io_block,
    load_image,
    network_detail,
    process_create,
    process_exit,
    process_start,
    profiling,
    reg_detail,
    thread_create,
    thread_exit,
)

CONSTS = os.path.join(ROOT, 'vantrel_reader', 'native', 'pml_consts.cpp')
T0 = 133548000000000000


def name_table_sizes():
    """Number of operation names per class and the file-system
    (operation, sub-operation) pairs, read from the name tables' source."""
    text = open(CONSTS, encoding='utf-8').read()
    sizes = {}
    for cls, table in (
        (EC_PROCESS, 'PROCESS_OPS'),
        (EC_REGISTRY, 'REGISTRY_OPS'),
        (EC_FILE_SYSTEM, 'FS_OPS'),
        (EC_PROFILING, 'PROFILING_OPS'),
        (EC_NETWORK, 'NETWORK_OPS'),
    ):
        body = re.search(table + r'\[\] = \{(.*?)\};', text, re.S).group(1)
        sizes[cls] = len(re.findall(r'"[^"]*"', body))
    sub_ops = sorted({(int(a), int(b)) for a, b in re.findall(r'\{(\d+), (\d+), "', text)})
    return sizes, sub_ops


def base_writer(is_64bit):
    w = PmlWriter(
        is_64bit=is_64bit,
        computer_name='FUZZ',
        system_root='C:\\Windows',
        windows_major_number=10,
        windows_build_number=19045,
        number_of_logical_processors=4,
        ram_memory_size=8 << 30,
    )
    p = w.pvoid_size
    w.add_process(
        process_id=100,
        process_name='app.exe ',
        image_path='C:\\app.exe',
        command_line='  app.exe -x\t',
        user='DOM\\u',
        integrity='High',
        company='Co',
        version='1.0',
        description='App',
        start_time=T0,
        end_time=T0 + 10**7,
        modules=[
            Module(0x400000, 0x1000, 'C:\\app.exe', '1.0', 'Co', 'App', 7),
            Module(0x7FF000000000 if p == 8 else 0x77000000, 0x2000, 'C:\\Windows\\ntdll.dll'),
        ],
    )
    w.add_host('10.0.0.1', 'host.local')
    w.add_host('fe80::1', 'v6.local')
    w.add_port(443, 'https')
    w.add_port(53, 'domain', tcp=False)
    return w


def class_detail(rng, cls, op, p, sub_op=0):
    noise = bytes(rng.randrange(256) if rng.random() < 0.5 else 0 for _ in range(96))
    if cls == EC_FILE_SYSTEM:
        io = io_block(p, (4, '<I', rng.randrange(1 << 32)), (12, '<I', rng.randrange(1 << 16)))
        return fs_detail('C:\\dir\\file.txt', p=p, sub_op=sub_op, io=io, tail=noise)
    if cls == EC_REGISTRY:
        return reg_detail(op, 'HKLM\\Software\\Key', fields=noise[:16], tail=noise[16:])
    if cls == EC_PROCESS:
        builders = {
            0: lambda: process_create(200, 'C:\\b.exe', 'b.exe /q', noise[:8], noise[8:12]),
            1: lambda: process_create(200, 'C:\\b.exe', 'b.exe /q'),
            2: lambda: process_exit(1, 10, 20, 4096, 8192, 100, 200),
            3: lambda: thread_create(77),
            4: lambda: thread_exit(5, 6, 77),
            5: lambda: load_image(0x10000000, 0x1000, 'C:\\x.dll', p),
            7: lambda: process_start(100, 'app.exe', 'C:\\', ['A=1', 'PATH=C:\\']),
            8: lambda: process_exit(0, 1, 2, 3, 4, 5, 6),
        }
        return builders.get(op, lambda: noise)()
    if cls == EC_NETWORK:
        return network_detail(
            '10.0.0.1',
            50000,
            '10.0.0.2',
            443,
            tcp=op % 2 == 0,
            length=100,
            options=(('mss', '1460'), ('wscale', '8')),
        )
    return profiling(1, 2, 3, 4)


def synthetic_seeds():
    rng = random.Random(7)
    sizes, sub_ops = name_table_sizes()
    seeds = {}
    for is_64bit in (True, False):
        width = 64 if is_64bit else 32
        p = 8 if is_64bit else 4
        cases = [(cls, op, 0) for cls, n in sizes.items() for op in range(n + 1)]
        cases += [(EC_FILE_SYSTEM, op, sub) for op, sub in sub_ops]
        for cls, op, sub in cases:
            w = base_writer(is_64bit)
            w.add_event(
                0,
                cls,
                op,
                thread_id=101,
                timestamp=T0 + op,
                duration=op * 3,
                result=[0, 0xC0000034, 0x103, 0x12345678][op % 4],
                stack=[0x401000 + 16 * k for k in range(op % 3)],
                detail=class_detail(rng, cls, op, p, sub),
                extra=struct.pack('<IQ', 0x120089, 0x40) if cls in (2, 3) else None,
            )
            seeds[f'w{width}_c{cls}_op{op}_s{sub}'] = w.to_bytes()
    return seeds


def structural_seeds():
    seeds = {}
    w = base_writer(True)
    seeds['no_events'] = w.to_bytes()
    w = base_writer(False)
    w.add_process(process_index=0, process_name='again.exe')
    w.add_event(0, EC_PROCESS, 3, detail=thread_create(1))
    seeds['duplicate_process'] = w.to_bytes()
    w.strings_count = 1000
    seeds['strings_count_large'] = w.to_bytes()
    data = base_writer(True)
    data.add_event(0, EC_FILE_SYSTEM, 20, detail=fs_detail('C:\\a', p=8))
    full = data.to_bytes()
    seeds['truncated_tail'] = full[:-7]
    # what the salvaging open is for: a capture cut among its records, and
    # one whose header never got its offsets (the recording stopped)
    sample = make_sample.build().to_bytes()
    seeds['cut_in_events'] = sample[: len(sample) * 3 // 5]
    unclosed = bytearray(sample[: len(sample) * 4 // 5])
    for at in (576, 584, 592, 600, 608, 928):
        unclosed[at : at + 8] = bytes(8)
    seeds['never_closed'] = bytes(unclosed)
    return seeds


def sample_seeds():
    w = make_sample.build()
    seeds = {'sample': w.to_bytes()}
    seen = set()
    for ev in w.events:
        sub = ev.detail[0] if ev.event_class == EC_FILE_SYSTEM and ev.detail else -1
        kind = (ev.event_class, ev.operation, sub)
        if kind in seen:
            continue
        seen.add(kind)
        one = PmlWriter(is_64bit=w.is_64bit, **w.header)
        proc = next(pr for pr in w.processes if pr.process_index == ev.process_index)
        texts = {i: body for i, (body, _) in enumerate(w.strings)}
        one.strings = [[texts[i], None] for i in range(len(texts))]
        one.processes = [proc]
        one.hosts, one.ports = w.hosts, w.ports
        one.events = [ev]
        seeds[f'sample_c{kind[0]}_op{kind[1]}_s{sub}'] = one.to_bytes()
    return seeds


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, 'build', 'fuzz', 'seeds')
    os.makedirs(out, exist_ok=True)
    seeds = {}
    for make in (sample_seeds, synthetic_seeds, structural_seeds):
        seeds.update(make())
    for name, data in seeds.items():
        with open(os.path.join(out, name + '.pml'), 'wb') as f:
            f.write(data)
    print(f'{out}: {len(seeds)} seed captures')


if __name__ == '__main__':
    main()
