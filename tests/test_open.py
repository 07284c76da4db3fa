"""Opening captures: every structural error, and what a damaged table still
yields."""

import os

import pytest

from vantrel_reader import VantrelReaderCore

from pml_writer import EC_FILE_SYSTEM, PmlWriter


def small_capture(**kw):
    w = PmlWriter(**kw)
    idx = w.add_process(process_id=100, process_name='cmd.exe')
    for i in range(3):
        w.add_event(idx, EC_FILE_SYSTEM, 20, timestamp=1000 + i)
    return w


def open_error(path):
    with pytest.raises(RuntimeError) as exc:
        VantrelReaderCore(path)
    return str(exc.value)


def test_missing_and_empty_files(tmp_path):
    missing = str(tmp_path / 'nope.pml')
    assert open_error(missing) == 'Cannot open file: ' + missing
    empty = tmp_path / 'empty.pml'
    empty.write_bytes(b'')
    assert open_error(str(empty)) == 'File is empty: ' + str(empty)
    assert open_error(str(tmp_path)) == 'Cannot mmap file: ' + str(tmp_path)


def test_fifo_does_not_block(tmp_path):
    fifo = tmp_path / 'pipe.pml'
    os.mkfifo(fifo)
    assert open_error(str(fifo)) == 'File is empty: ' + str(fifo)


BAD_HEADERS = [
    # (overrides, truncate to, message)
    ({}, 935, 'File too small to contain a valid PML header.'),
    ({'signature': b'PMX_'}, None, 'Not a PML capture file (signature missing).'),
    ({'version': 8}, None, 'PML version 8 is not supported (only v9).'),
    ({'version': 0xFFFFFFFF}, None, 'PML version 4294967295 is not supported (only v9).'),
    ({'events_offset': 0}, None, 'PML was not closed cleanly during capture and is corrupt.'),
    (
        {'events_offsets_array_offset': 0},
        None,
        'PML was not closed cleanly during capture and is corrupt.',
    ),
    (
        {'process_table_offset': 0},
        None,
        'PML was not closed cleanly during capture and is corrupt.',
    ),
    (
        {'strings_table_offset': 0},
        None,
        'PML was not closed cleanly during capture and is corrupt.',
    ),
    # the zero-offset check runs before the header-size check
    (
        {'icon_table_offset': 0, 'header_size': 937},
        None,
        'PML was not closed cleanly during capture and is corrupt.',
    ),
    ({'header_size': 937}, None, 'PML is corrupt and cannot be opened.'),
    ({'hosts_and_ports_tables_offset': 0}, None, 'PML is corrupt and cannot be opened.'),
    ({'events_offsets_array_offset': 2**64 - 1}, None, 'Event offsets array extends beyond file.'),
    ({'number_of_events': 2**32 - 1}, None, 'Event offsets array extends beyond file.'),
    ({'icon_table_offset': 2**40}, None, 'Invalid strings table region.'),
    ({'process_table_offset': 2**63}, None, 'Invalid process table region.'),
    ({'strings_table_offset': 2**63 + 8}, None, 'Invalid strings table region.'),
]


@pytest.mark.parametrize('overrides,cut,message', BAD_HEADERS)
def test_header_and_table_errors(pml_file, overrides, cut, message):
    w = small_capture()
    w.header_overrides = overrides
    data = w.to_bytes()
    if cut is not None:
        data = data[:cut]
    assert open_error(pml_file(data)) == message


def test_region_checks(pml_file):
    w = small_capture()
    data = w.to_bytes()
    lay = w.layout
    # a strings region of 4 bytes
    w.header_overrides = {'icon_table_offset': lay['strings_table_offset'] + 4}
    assert open_error(pml_file(w)) == 'Invalid strings table region.'
    # a process region that ends before it starts
    w.header_overrides = {'process_table_offset': lay['strings_table_offset'] + 1}
    assert open_error(pml_file(w)) == 'Invalid process table region.'
    # the offset index ending one byte past the end of the file
    w.header_overrides = {'events_offsets_array_offset': len(data) - 14}
    assert open_error(pml_file(w)) == 'Event offsets array extends beyond file.'


def test_process_count_limit(pml_file):
    w = small_capture()
    w.process_count = 1_000_001
    assert open_error(pml_file(w)) == 'Corrupt PML: process count too large'


def test_process_count_at_limit_opens(pml_file):
    # 1,000,000 entries that lie outside the region read as offset 0
    w = small_capture()
    w.process_count = 1_000_000
    core = VantrelReaderCore(pml_file(w))
    assert core.event_count == 3


def test_opens_valid_captures(pml_file):
    for is_64bit in (True, False):
        core = VantrelReaderCore(pml_file(small_capture(is_64bit=is_64bit)))
        assert core.event_count == 3
        core.close()
        core.close()
        assert core.event_count == 0


def test_path_as_bytes(pml_file):
    path = pml_file(small_capture())
    assert VantrelReaderCore(path.encode()).event_count == 3
    with pytest.raises(AttributeError):
        VantrelReaderCore(path).event_count = 5


def test_zero_events(pml_file):
    w = PmlWriter()
    core = VantrelReaderCore(pml_file(w))
    assert core.event_count == 0


def test_failed_open_leaves_nothing_open(pml_file):
    w = small_capture()
    w.header_overrides = {'version': 8}
    path = pml_file(w)
    before = set(os.listdir('/proc/self/fd'))
    for _ in range(50):
        with pytest.raises(RuntimeError):
            VantrelReaderCore(path)
    assert set(os.listdir('/proc/self/fd')) <= before
    maps = open('/proc/self/maps').read()
    assert path not in maps


def test_close_unmaps(pml_file):
    path = pml_file(small_capture())
    core = VantrelReaderCore(path)
    assert path in open('/proc/self/maps').read()
    core.close()
    assert path not in open('/proc/self/maps').read()


def test_hostile_strings_count_stays_small(pml_file):
    # four billion strings in a region of a few bytes must not allocate a
    # list entry per string
    w = small_capture()
    w.strings_count = 2**32 - 1
    core = VantrelReaderCore(pml_file(w))
    names = [p['process_name'] for p in core.processes(0)]
    assert len(names) == 1


def test_offset_index_fifth_byte(pml_file):
    w = small_capture()
    # all seven ignored bits set, bit 32 clear: the record is still found
    off0 = None
    w.to_bytes()
    off0 = w.layout['event_offsets'][0]
    w.offset_overrides = {0: (0xFE << 32) | off0, 1: (0x01 << 32) | off0}
    core = VantrelReaderCore(pml_file(w))
    assert core.read_events_batch([0], ['timestamp'], 0)[0]['timestamp'] == '1000'
    # bit 32 set: the offset is beyond the 4 GiB mark and so outside the file
    with pytest.raises(RuntimeError, match='^event 1 has invalid offset$'):
        core.read_events_batch([1], [], 0)
