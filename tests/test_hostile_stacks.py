"""A hostile stack: one event of 65,535 frames in a process with 100,000
modules. Resolving it costs frames x log(modules), not frames x modules:
`stack` and `summary stacks` finish in a child process under a CPU-time and
address-space ceiling, and every frame lands in the module a brute-force
search over the sorted ranges finds."""

import csv
import io
import os
import resource
import subprocess
import sys

import pytest

from pml_writer import EC_REGISTRY, Module, PmlWriter

MODULES = 100_000
FRAMES = 65_535
BASE = 0x10000000
STRIDE = 0x10000
SIZE = 0x8000
CPU_SECONDS = 60
MEMORY_BYTES = 2 << 30
# DuckDB reserves address space of its own; the summary gets more of it.
SUMMARY_MEMORY_BYTES = 4 << 30
SANITIZED = 'libasan' in os.environ.get('LD_PRELOAD', '')


@pytest.fixture(scope='module')
def hostile(tmp_path_factory):
    # Modules listed from the top down, so that list order is not address order.
    mods = [Module(BASE + i * STRIDE, SIZE, f'C:\\m\\mod{i}.dll') for i in reversed(range(MODULES))]
    w = PmlWriter()
    p = w.add_process(process_id=100, process_name='many.exe', modules=mods)
    # frames spread over every module, half of them in the gaps between modules
    stack = [
        BASE + (k * 7919 % MODULES) * STRIDE + (k % 2) * SIZE + k % 0x100 for k in range(FRAMES)
    ]
    w.add_event(p, EC_REGISTRY, 4, stack=stack)
    path = tmp_path_factory.mktemp('hostile_stacks') / 'stack.pml'
    w.write(path)
    return str(path), stack


def run_limited(*args, memory=MEMORY_BYTES):
    env = dict(os.environ)

    def limits():
        cpu = CPU_SECONDS * (4 if SANITIZED else 1)
        resource.setrlimit(resource.RLIMIT_CPU, (cpu, cpu))
        if not SANITIZED:
            resource.setrlimit(resource.RLIMIT_AS, (memory, memory))

    proc = subprocess.run(
        [sys.executable, '-m', 'vantrel_reader', *args],
        env=env,
        preexec_fn=limits,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert proc.returncode == 0, f'ended with {proc.returncode}: {proc.stderr[-2000:]}'
    return proc.stdout


def expected_location(address):
    # the modules lie on a grid: module i at BASE + i * STRIDE, SIZE long
    i, offset = divmod(address - BASE, STRIDE)
    if 0 <= i < MODULES and offset < SIZE:
        return f'mod{i}.dll+0x{offset:x}'
    return ''


def test_stack_of_65535_frames_in_100000_modules(hostile):
    path, stack = hostile
    out = run_limited('stack', path, '0', '--format', 'csv')
    rows = list(csv.DictReader(io.StringIO(out)))
    assert len(rows) == FRAMES
    assert [r['Location'] for r in rows] == [expected_location(a) for a in stack]


def test_summary_stacks_of_the_hostile_capture(hostile):
    path, stack = hostile
    out = run_limited('summary', 'stacks', path, '--format', 'csv', memory=SUMMARY_MEMORY_BYTES)
    rows = list(csv.DictReader(io.StringIO(out)))
    in_modules = sum(1 for a in stack if expected_location(a))
    assert sum(int(r['frames']) for r in rows if r['module']) == in_modules
    assert sum(int(r['frames']) for r in rows if not r['module']) == FRAMES - in_modules


SHARED_EVENTS = 20_000
SHARED_MODULES = 12


@pytest.fixture(scope='module')
def shared(tmp_path_factory):
    # 20,000 events whose offsets all name one record with a stack of
    # 65,535 frames: a 1.6 MB capture that holds 10 GB of frames.
    mods = [Module(BASE + i * STRIDE, SIZE, f'C:\\s\\lib{i}.dll') for i in range(SHARED_MODULES)]
    w = PmlWriter()
    p = w.add_process(process_id=200, process_name='shared.exe', modules=mods)
    # frame k lies in module k % 13; the thirteenth is outside every module
    stack = [BASE + (k % 13) * STRIDE + 0x10 for k in range(FRAMES)]
    w.add_event(p, EC_REGISTRY, 4, stack=stack)
    for _ in range(SHARED_EVENTS - 1):
        w.add_event(p, EC_REGISTRY, 4)
    w.to_bytes()
    first = w.layout['event_offsets'][0]
    w.offset_overrides.update({i: first for i in range(1, SHARED_EVENTS)})
    path = tmp_path_factory.mktemp('shared_stacks') / 'shared.pml'
    w.write(path)
    return str(path), stack


def test_summary_stacks_and_report_of_events_sharing_a_huge_stack(shared, tmp_path):
    path, stack = shared
    per_module = {}
    for a in stack:
        i, offset = divmod(a - BASE, STRIDE)
        key = f'lib{i}.dll' if 0 <= i < SHARED_MODULES and offset < SIZE else ''
        per_module[key] = per_module.get(key, 0) + 1
    out = run_limited('summary', 'stacks', path, '--format', 'csv', memory=SUMMARY_MEMORY_BYTES)
    rows = {r['module']: r for r in csv.DictReader(io.StringIO(out))}
    assert {m: (int(r['events']), int(r['frames'])) for m, r in rows.items()} == {
        m: (SHARED_EVENTS, SHARED_EVENTS * k) for m, k in per_module.items()
    }
    report = tmp_path / 'report.html'
    run_limited('report', path, '-o', str(report), memory=SUMMARY_MEMORY_BYTES)
    html = report.read_text(encoding='utf-8')
    assert 'lib11.dll' in html and f'{SHARED_EVENTS:,}' in html
