"""Values the reads share between events: process texts and numbers kept per
process index (several processes with one PID, more processes than the
caches have slots), names kept while the codes repeat, and strings of the
capture converted on first use by two threads at once."""

import random

import pytest

import vantrel_reader
from vantrel_reader import VantrelReaderCore

from pml_writer import (
    EC_FILE_SYSTEM,
    EC_NETWORK,
    EC_REGISTRY,
    PmlWriter,
    filetime,
    fs_detail,
    network_detail,
)

PROCESS_FIELDS = [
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
]
N_PROCS = 600  # more than the slots of the dict read's per-process tables
T0 = filetime('2024-05-01T10:00:00')


def expected_process(k):
    """What the capture says of process k (process index 10 + 7k): every
    process has PID 4000 + k % 3, so many processes share a PID."""
    return {
        'process_index': 10 + 7 * k,
        'process_name': f'p{k}.exe',
        'pid': 4000 + k % 3,
        'parent_pid': 100 + k % 5,
        'image_path': f'C:\\Apps\\p{k}.exe',
        'command_line': f'p{k}.exe --n {k}',
        'user': f'CONTOSO\\u{k % 4}',
        'company': f'Vendor {k % 9}',
        'version': f'{k}.0',
        'description': f'Program number {k}',
        'integrity': 'Medium' if k % 2 else 'High',
        'session': k % 3,
    }


def write_capture(pml_file):
    rnd = random.Random(12)
    w = PmlWriter()
    for k in range(N_PROCS):
        e = expected_process(k)
        w.add_process(
            e['process_index'],
            process_id=e['pid'],
            parent_process_id=e['parent_pid'],
            process_name=e['process_name'],
            image_path=e['image_path'],
            command_line=e['command_line'],
            user=e['user'],
            company=e['company'],
            version=e['version'],
            description=e['description'],
            integrity=e['integrity'],
            session_number=e['session'],
        )
    owners = []
    # runs of one process, round robin, and random jumps (indexes that meet
    # in the caches' slots), plus a process index the table does not hold
    order = [k for k in range(N_PROCS) for _ in range(2)] + list(range(N_PROCS)) * 2
    order += [rnd.randrange(N_PROCS) for _ in range(3000)] + [None] * 3 + [0, None, 0]
    for i, k in enumerate(order):
        index = 5 if k is None else 10 + 7 * k
        if i % 3 == 0:
            w.add_event(
                index, EC_FILE_SYSTEM, 20, timestamp=T0 + i, detail=fs_detail(f'C:\\f{i % 7}.txt')
            )
        elif i % 3 == 1:
            w.add_event(index, EC_REGISTRY, 4, timestamp=T0 + i, result=0xC0000022 if i % 2 else 0)
        else:
            w.add_event(
                index,
                EC_NETWORK,
                5,
                timestamp=T0 + i,
                detail=network_detail('10.0.0.5', 50000, '10.0.0.1', 443, tcp=i % 2 == 0),
            )
        owners.append(k)
    return pml_file(w), owners


def expected_row(k):
    if k is None:  # no such process: empty texts, zeros
        return {
            f: 5
            if f == 'process_index'
            else ('' if f not in ('pid', 'parent_pid', 'session') else 0)
            for f in PROCESS_FIELDS
        }
    return expected_process(k)


@pytest.fixture(scope='module')
def shared(tmp_path_factory):
    def pml_file(w):
        path = tmp_path_factory.mktemp('shared') / 'shared.pml'
        path.write_bytes(bytes(w.to_bytes()))
        return str(path)

    return write_capture(pml_file)


@pytest.mark.parametrize('batch', [1, 97, 10_000])
def test_process_values_by_index_with_shared_pids(shared, batch):
    path, owners = shared
    core = VantrelReaderCore(path)
    fields = ['event_index', 'timestamp'] + PROCESS_FIELDS + ['operation', 'result']
    got = []
    for lo in range(0, len(owners), batch):
        got += core.read_events_batch(list(range(lo, min(len(owners), lo + batch))), fields, 0)
    assert len(got) == len(owners)
    for i, (ev, k) in enumerate(zip(got, owners)):
        assert list(ev) == fields
        assert ev['event_index'] == i
        assert {f: ev[f] for f in PROCESS_FIELDS} == expected_row(k), i
        assert (
            ev['operation']
            == ['CreateFile', 'RegSetValue', 'TCP Connect' if i % 2 == 0 else 'UDP Connect'][i % 3]
        )
        assert ev['result'] == ('ACCESS DENIED' if i % 3 == 1 and i % 2 else 'SUCCESS')


def test_events_in_any_order_and_fields_named_twice(shared):
    path, owners = shared
    core = VantrelReaderCore(path)
    order = list(range(len(owners)))
    random.Random(3).shuffle(order)
    got = core.read_events_batch(order, ['pid', 'process_name', 'pid', 'result', 'process_name'], 0)
    for i, ev in zip(order, got):
        want = expected_row(owners[i])
        assert ev == {
            'event_index': i,
            'pid': want['pid'],
            'process_name': want['process_name'],
            'result': 'ACCESS DENIED' if i % 3 == 1 and i % 2 else 'SUCCESS',
        }


def test_texts_first_converted_by_two_threads(shared):
    pa = pytest.importorskip('pyarrow')
    path, owners = shared
    for _ in range(3):  # a new capture each time: nothing converted yet
        with vantrel_reader.open(path) as cap:
            table = cap.to_arrow(
                fields=['event_index'] + PROCESS_FIELDS, batch_size=64, threads=2
            ).read_all()
        assert isinstance(table, pa.Table)
        rows = table.to_pylist()
        assert len(rows) == len(owners)
        for row, k in zip(rows, owners):
            want = expected_row(k)
            for f in (
                'process_name',
                'image_path',
                'command_line',
                'user',
                'company',
                'version',
                'description',
                'integrity',
            ):
                assert row[f] == want[f], (row['event_index'], f)
