"""Per-call counts of the reads that fell back: fields that did not lie
inside their record or the file and read as 0 or empty text."""

import os

import pytest

import vantrel_reader
from vantrel_reader import VantrelReaderCore
from vantrel_reader.fields import FIELDS

from pml_writer import (
    EC_FILE_SYSTEM,
    Module,
    PmlWriter,
    fs_create_tail,
    fs_detail,
    io_create,
    offset_entry,
)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SAMPLE = os.path.join(ROOT, 'samples', 'sample.pml')
ALL_FIELDS = list(FIELDS)

DETAIL = 'event record: detail bytes'
EXTRA = 'event record: extra details'
HEADER = 'event record: header'


def create_event(w, process, name, **overrides):
    return w.add_event(
        process,
        EC_FILE_SYSTEM,
        20,
        detail=fs_detail(name, io=io_create(8, 1), tail=fs_create_tail(0x120089)),
        overrides=overrides,
    )


def damaged_writer():
    """Event 0 intact; event 1's details size runs past the end of the file;
    event 2's extra details lie past it."""
    w = PmlWriter()
    p = w.add_process(process_id=10, process_name='a.exe')
    create_event(w, p, r'C:\x\a.txt')
    create_event(w, p, r'C:\x\b.txt', details_size=0xFFFFFFF0)
    create_event(w, p, r'C:\x\c.txt', extra_details_offset=0xFFFFFFF0)
    return w


def test_intact_sample_reads_without_fallbacks():
    core = VantrelReaderCore(SAMPLE)
    n = core.event_count
    assert core.read_fallbacks() == {}  # nothing read yet
    core.read_events_batch(list(range(n)), ALL_FIELDS, 0)
    assert core.read_fallbacks() == {}
    for threads in (1, 2):
        core.filter_events(
            {'OR': [['path', 'regex', 'x'], ['category', 'regex', 'Write']]}, 0, threads
        )
        assert core.read_fallbacks() == {}
    core.processes(0)
    assert core.read_fallbacks() == {}
    for p in core.processes(0):
        core.process_modules(p['process_index'])
        assert core.read_fallbacks() == {}
    with vantrel_reader.open(SAMPLE) as cap:
        assert cap.to_arrow(fields=ALL_FIELDS, batch_size=50, threads=2).read_all().num_rows == n
        assert cap.read_fallbacks() == {}


@pytest.mark.parametrize(
    'fields, expected',
    [
        (['timestamp', 'process_name', 'operation', 'result', 'stacktrace'], {}),
        (['path'], {DETAIL: 1}),
        # the table category is refined from the detail and the extra details
        (['category'], {DETAIL: 1, EXTRA: 1}),
        (['path', 'category', 'process_name'], {DETAIL: 2, EXTRA: 1}),
    ],
)
def test_batch_read_counts_each_read_that_fell_back(pml_file, fields, expected):
    core = VantrelReaderCore(pml_file(damaged_writer()))
    events = core.read_events_batch([0, 1, 2], fields, 0)
    assert core.read_fallbacks() == expected
    if 'path' in fields:
        assert [e['path'] for e in events] == [r'C:\x\a.txt', '', r'C:\x\c.txt']
    # the next call has its own counts
    core.read_events_batch([0, 2], ['path'], 0)
    assert core.read_fallbacks() == {}


@pytest.mark.parametrize('threads', [1, 2])
def test_columnar_read_counts_every_batch_on_every_thread(pml_file, threads):
    with vantrel_reader.open(pml_file(damaged_writer())) as cap:
        table = cap.to_arrow(fields=['path', 'category'], batch_size=1, threads=threads).read_all()
        assert table.column('path').to_pylist() == [r'C:\x\a.txt', '', r'C:\x\c.txt']
        assert cap.read_fallbacks() == {DETAIL: 2, EXTRA: 1}


def test_scan_counts_are_the_same_on_one_and_two_threads(pml_file):
    # An index that names the three records over and over (enough events for
    # two scan threads), and once a record past the end of the file.
    w = damaged_writer()
    w.to_bytes()
    records = w.layout['event_offsets']
    repeats = 140_000
    index = b''.join(offset_entry(o) for o in records) * repeats + offset_entry(2**32)
    count = 3 * repeats + 1
    w.header_overrides = {
        'number_of_events': count,
        'events_offsets_array_offset': w.layout['file_size'],
    }
    path = pml_file(w.to_bytes() + index)

    core = VantrelReaderCore(path)
    assert core.event_count == count
    for threads in (1, 2):
        matches = core.filter_events(['path', 'regex', r'\\a\.txt$'], 0, threads)
        assert len(matches) == repeats
        assert core.read_fallbacks() == {DETAIL: repeats, HEADER: 1}
        # rules answered from the header read no detail
        core.filter_events(['operation', 'regex', '^CreateFile$'], 0, threads)
        assert core.read_fallbacks() == {HEADER: 1}


def test_truncated_process_record(pml_file):
    w = PmlWriter()
    w.add_process(
        process_index=5,
        process_id=10,
        process_name='a.exe',
        modules=[Module(0x7FF600000000, 0x1000, r'C:\a.exe')],
    )
    w.add_process(process_index=6, process_id=11, process_name='b.exe')
    w.to_bytes()
    region = w.layout['strings_table_offset'] - w.layout['process_table_offset']
    # the second record starts 20 bytes before the end of the table: its
    # index, process id, parent id and parent index fit, nothing after them
    w.process_offset_overrides = {1: region - 20}
    with vantrel_reader.open(pml_file(w)) as cap:
        cap.processes()
        assert cap.read_fallbacks() == {
            'process record: authentication id': 1,
            'process record: session': 1,
            'process record: start time': 1,
            'process record: end time': 1,
            'process record: virtualized': 1,
            'process record: 64-bit': 1,
            'process record: text index': 8,  # the eight texts
            'process record: module count': 1,
        }
        assert [p['process_name'] for p in cap.processes() if p['pid'] == 10] == ['a.exe']
        assert [m['path'] for m in cap.modules(5)] == [r'C:\a.exe']
        assert cap.read_fallbacks() == {}
