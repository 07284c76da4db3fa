"""Checks of the capture writer's own encodings against the file format."""

import datetime
import struct

import pytest

from pml_writer import (
    EC_PROFILING,
    EPOCH_AS_FILETIME,
    Module,
    PmlWriter,
    filetime,
    fs_detail,
    load_image,
    offset_entry,
    pml_str,
    profiling,
)


@pytest.mark.parametrize(
    'value, entry',
    [
        (936, 'a803000000'),
        (0xFFFFFFFF, 'ffffffff00'),
        (2**32 + 5, '0500000001'),  # bit 32 goes to bit 0 of the fifth byte
        ((0xFF << 32) | 5, '05000000ff'),  # any fifth byte can be written
    ],
)
def test_offset_entry(value, entry):
    assert offset_entry(value).hex() == entry


@pytest.mark.parametrize(
    'args, word, body',
    [
        (('abc', True), 0x8003, b'abc'),
        (('\u00e9\u20ac', False), 2, b'\xe9\x00\xac\x20'),
        (('\U0001f600', False), 2, b'\x3d\xd8\x00\xde'),  # a surrogate pair counts two units
        (('\ud800', False), 1, b'\x00\xd8'),  # lone surrogate kept
        ((b'\xff\x00', True), 0x8002, b'\xff\x00'),  # raw bytes in an ASCII string
        (([0x41, 0xDC00], False), 2, b'\x41\x00\x00\xdc'),
    ],
)
def test_pml_str(args, word, body):
    assert pml_str(*args) == (word, body)


def test_pml_str_count_override_keeps_flag():
    assert pml_str('ab', ascii=True, count=0xFFFF).word == 0xFFFF
    assert pml_str('ab', count=9).packed() == b'\x09\x00a\x00b\x00'


@pytest.mark.parametrize(
    'value, ticks',
    [
        ('1970-01-01T00:00:00Z', EPOCH_AS_FILETIME),
        ('1970-01-01T01:00:00+01:00', EPOCH_AS_FILETIME),
        ('2022-06-18T04:26:40.1234567Z', 133000000001234567),
        (datetime.datetime(1601, 1, 1), 0),
        (datetime.datetime(1970, 1, 1, 0, 0, 0, 1), EPOCH_AS_FILETIME + 10),
    ],
)
def test_filetime(value, ticks):
    assert filetime(value) == ticks


@pytest.mark.parametrize('p, path_word_at, module_count_at', [(4, 44, 100), (8, 64, 104)])
def test_pointer_width_layouts(p, path_word_at, module_count_at):
    detail = fs_detail('C:\\x', p=p)
    assert struct.unpack_from('<H', detail, path_word_at)[0] == 4
    assert detail[path_word_at + 4 :] == 'C:\\x'.encode('utf-16-le')
    assert load_image(0x1000, 0x20, 'ab', p=p)[p + 4 :] == b'\x02\x00\x00\x00a\x00b\x00'

    w = PmlWriter(is_64bit=(p == 8))
    w.add_process(modules=[Module(0x1000, 0x20, 'a.dll')] * 3)
    data = w.to_bytes()
    table = w.layout['process_table_offset']
    record = table + struct.unpack_from('<I', data, table + 8)[0]
    assert struct.unpack_from('<I', data, record + module_count_at)[0] == 3
    assert int.from_bytes(data[record + module_count_at + 4 + p :][:p], 'little') == 0x1000


def test_default_capture_layout():
    w = PmlWriter()
    empty = w.to_bytes()
    # Even an empty capture has table regions of at least 5 bytes.
    assert w.layout['strings_table_offset'] - w.layout['process_table_offset'] >= 5
    assert w.layout['icon_table_offset'] - w.layout['strings_table_offset'] >= 5
    assert struct.unpack_from('<I8xQ', empty, 564) == (0, 936)

    pidx = w.add_process(process_name='a.exe')
    w.add_event(
        pidx, EC_PROFILING, 1, stack=[1, 2], detail=profiling(1, 2, 3, 4), extra=b'xyz', extra_gap=3
    )
    data = w.to_bytes()
    header = {
        name: struct.unpack_from('<Q', data, off)[0]
        for name, off in (
            ('events_offsets_array_offset', 584),
            ('process_table_offset', 592),
            ('strings_table_offset', 600),
            ('icon_table_offset', 608),
            ('hosts_and_ports_tables_offset', 928),
        )
    }
    assert all(w.layout[name] == value for name, value in header.items())
    assert data[:12] == b'PML_\x09\x00\x00\x00\x01\x00\x00\x00'
    off = w.layout['event_offsets'][0]
    assert data[header['events_offsets_array_offset'] :][:5] == offset_entry(off)
    depth, size, extra_at = struct.unpack_from('<H2xII', data, off + 40)
    assert (depth, size) == (2, 32)
    assert off + 52 + 16 == w.layout['detail_offsets'][0]
    assert extra_at == 52 + 16 + 32 + 3
    assert data[off + extra_at :][:5] == b'\x03\x00xyz'
