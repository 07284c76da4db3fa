"""The pure parts of the Python package: time zones, field selections,
value texts and escapes, tables, process trees and stack resolution."""

import datetime as dt
import io

import pytest

from vantrel_reader.export import require_extra
from vantrel_reader.fields import DEFAULT_FIELDS, FIELD_NAMES, check_fields
from vantrel_reader.processes import Frame, build_process_tree, resolve_stack
from vantrel_reader.text import (
    TableWriter,
    cell_text,
    detail_text,
    escape_surrogates,
    fit_widths,
    printable,
)
from vantrel_reader.tz import format_tz, parse_tz

# -- time zones ---------------------------------------------------------------

TZ_OK = [
    (None, 0),
    (0, 0),
    (3600, 3600),
    (-19800, -19800),
    ('UTC', 0),
    ('utc', 0),
    ('Z', 0),
    ('+02:00', 7200),
    ('-05:30', -19800),
    ('+0545', 20700),
    ('-3', -10800),
    ('UTC+01:00', 3600),
    (' +14:00 ', 50400),
    (dt.timedelta(hours=-2), -7200),
]


@pytest.mark.parametrize('tz, seconds', TZ_OK)
def test_parse_tz_accepts(tz, seconds):
    assert parse_tz(tz) == seconds


@pytest.mark.parametrize(
    'tz, error',
    [
        ('02:00', ValueError),
        ('+2:0', ValueError),
        ('+02:60', ValueError),
        ('+25:00', ValueError),
        (90000, ValueError),
        ('Mars/Olympus', ValueError),  # not a zone name ('CET' is one)
        ('', ValueError),
        (dt.timedelta(seconds=0.5), ValueError),
        (True, TypeError),
        (1.5, TypeError),
    ],
)
def test_parse_tz_refuses(tz, error):
    with pytest.raises(error):
        parse_tz(tz)


@pytest.mark.parametrize(
    'seconds, text',
    [
        (0, 'UTC'),
        (7200, 'UTC+02:00'),
        (-19800, 'UTC-05:30'),
        (20700, 'UTC+05:45'),
    ],
)
def test_format_tz(seconds, text):
    assert format_tz(seconds) == text
    assert parse_tz(text) == seconds


# -- field selections -----------------------------------------------------------


def test_check_fields():
    assert check_fields(None) == DEFAULT_FIELDS
    assert check_fields('pid, path,pid') == ('pid', 'path')
    assert check_fields(['detail', 'event_index']) == ('detail', 'event_index')
    assert len(FIELD_NAMES) == 33
    for bad, error in (('pid,Path', ValueError), ([], ValueError), ([3], TypeError)):
        with pytest.raises(error):
            check_fields(bad)


# -- value texts and escapes -----------------------------------------------------


@pytest.mark.parametrize(
    'value, text',
    [
        (
            {'Desired Access': 'Read', 'Offset': 0, 'Length': 4096},
            'Desired Access: Read, Offset: 0, Length: 4096',
        ),
        ({}, ''),
        ('{not json}', '{not json}'),
        ({'A': [1, 2], 'B': None}, 'A: [1, 2], B: None'),
    ],
)
def test_detail_text(value, text):
    assert detail_text(value) == text


@pytest.mark.parametrize(
    'value, text',
    [
        (None, ''),
        (True, 'True'),
        (42, '42'),
        ('x', 'x'),
        ([0x7FF6A0001234, 0], '0x7ff6a0001234 0x0'),
        ([], ''),
        ({'Type': 'REG_SZ'}, 'Type: REG_SZ'),
    ],
)
def test_cell_text(value, text):
    assert cell_text(value) == text


def test_escapes_keep_text_encodable():
    name = 'caf\u00e9\udcff\ud800.exe\t'
    assert escape_surrogates(name) == 'caf\u00e9\\udcff\\ud800.exe\t'
    assert printable(name) == 'caf\u00e9\\udcff\\ud800.exe\\t'
    assert printable('a\nb\x1b\x7f') == 'a\\nb\\x1b\\x7f'
    for text in (escape_surrogates(name), printable(name)):
        text.encode('utf-8')  # must not raise


# -- tables ------------------------------------------------------------------------


@pytest.mark.parametrize(
    'natural, width, caps, widths',
    [
        ([3, 5], None, None, [3, 5]),
        ([3, 5], 80, None, [3, 5]),
        ([5, 40, 40], 50, None, [5, 20, 21]),  # 46 of room: the narrow one is kept
        ([30, 30], 20, None, [9, 9]),
        ([10, 10, 10], 4, None, [1, 1, 1]),  # never below one character
        # capped columns are cut first, the free ones share what is left
        ([5, 30, 60, 90], 100, [None, 16, None, None], [5, 16, 36, 37]),
        ([5, 30, 20, 90], 100, [None, 16, None, None], [5, 16, 20, 53]),
        ([5, 30, 60], 100, [None, 16, None], [5, 30, 60]),  # fits: no cuts
        # too little left for the free columns: fair shares for everyone
        ([20, 30, 60], 40, [None, 16, None], [12, 12, 12]),
    ],
)
def test_fit_widths(natural, width, caps, widths):
    assert fit_widths(natural, width, caps=caps) == widths


def test_table_writer_aligns_clips_and_escapes():
    out = io.StringIO()
    table = TableWriter(out, ['N', 'Name', 'Path'], width=24, right_align=[0], sample=2)
    table.add([7, 'a\udcff', 'C:\\x'])
    table.add([123, 'bb', 'C:\\' + 'y' * 30])
    table.add([1, 'a much longer name', 'z'])  # after the sample: clipped
    table.close()
    lines = out.getvalue().splitlines()
    assert lines[0].split() == ['N', 'Name', 'Path']
    assert lines[2].startswith('  7  a\\udcff')
    assert lines[3].startswith('123  bb')
    assert all(len(line) <= 24 for line in lines)
    assert lines[3].endswith('…') and 'a much…' in lines[4]


def test_table_writer_with_no_rows_writes_the_header():
    out = io.StringIO()
    TableWriter(out, ['A', 'B']).close()
    assert out.getvalue() == 'A  B\n-  -\n'


# -- process trees -----------------------------------------------------------------


def _procs(*pairs):
    return [
        {'process_index': i, 'parent_process_index': parent, 'process_name': f'p{i}'}
        for i, parent in pairs
    ]


def _shape(nodes):
    return [(n.process_index, _shape(n.children)) for n in nodes]


@pytest.mark.parametrize(
    'pairs, shape',
    [
        ([], []),
        # children under parents, by process index; a parent listed after its child
        ([(3, 1), (1, 0), (2, 1), (0, 0)], [(0, [(1, [(2, []), (3, [])])])]),
        # orphans (parent unknown) and a process that names itself are on top
        ([(5, 99), (6, 5), (7, 7)], [(5, [(6, [])]), (7, [])]),
        # a loop of parents is cut at its lowest index: nobody is lost
        ([(1, 2), (2, 3), (3, 1), (4, 3)], [(1, [(3, [(2, []), (4, [])])])]),
    ],
)
def test_process_tree(pairs, shape):
    tree = build_process_tree(_procs(*pairs))
    assert _shape(tree) == shape
    count = sum(1 for root in tree for _ in root.walk())
    assert count == len(pairs)


def test_process_tree_node_helpers():
    (root,) = build_process_tree(_procs((0, 0), (1, 0), (2, 1)))
    assert [(d, n.process_index) for d, n in root.walk()] == [(0, 0), (1, 1), (2, 2)]
    as_dict = root.to_dict()
    assert as_dict['process_name'] == 'p0'
    assert as_dict['children'][0]['children'][0]['process_index'] == 2


# -- stack resolution -------------------------------------------------------------

MODULES = [
    {'base_address': 0x7FF800000000, 'size': 0x1000, 'path': 'C:\\Windows\\System32\\ntdll.dll'},
    {'base_address': 0x140000000, 'size': 0x500, 'path': 'C:\\app\\app.exe'},
    {'base_address': 0x10000, 'size': 0, 'path': 'C:\\empty.dll'},
]


@pytest.mark.parametrize(
    'address, text, module, offset',
    [
        (0x7FF800000000, 'ntdll.dll+0x0', 'ntdll.dll', 0),
        (0x7FF800000FFF, 'ntdll.dll+0xfff', 'ntdll.dll', 0xFFF),
        (0x7FF800001000, '0x7ff800001000', None, None),  # one past the end
        (0x1400004FF, 'app.exe+0x4ff', 'app.exe', 0x4FF),
        (0x10000, '0x10000', None, None),  # a module of size 0 holds nothing
        (0, '0x0', None, None),
    ],
)
def test_resolve_stack(address, text, module, offset):
    (frame,) = resolve_stack([address], MODULES)
    assert (str(frame), frame.module, frame.offset) == (text, module, offset)
    assert frame.address == address


def test_resolve_stack_keeps_order_and_handles_no_modules():
    frames = resolve_stack([0x140000010, 0x7FF800000010, 5], MODULES)
    assert [str(f) for f in frames] == ['app.exe+0x10', 'ntdll.dll+0x10', '0x5']
    assert resolve_stack([1, 2], []) == [Frame(1), Frame(2)]


# -- optional extras ---------------------------------------------------------------


def test_missing_extra_names_the_extra(monkeypatch):
    import sys

    monkeypatch.setitem(sys.modules, 'pandas', None)  # makes the import fail
    with pytest.raises(ImportError, match=r"vantrel-reader\[pandas\]"):
        require_extra('pandas', 'pandas')


def test_field_schema_comes_from_the_core():
    # The registry of the core, as the package and the column builders see it.
    from vantrel_reader._pml_core import field_schema
    from vantrel_reader.fields import (
        ADDRESSES,
        BOOL,
        COMPARE,
        DETAIL,
        FIELDS,
        INT,
        MAYBE_BOOL,
        STR,
        TEXT,
    )

    native = {r['name']: (r['value_kind'], r['filterable'], r['id']) for r in field_schema()}
    assert list(native) == list(FIELDS) and len(native) == 33
    kinds = {name: kind for name, (kind, _, _) in native.items()}
    assert kinds == {
        'event_index': 'i64',
        'event_class': 'dict_text',
        'operation': 'dict_text',
        'duration': 'duration',
        'timestamp': 'timestamp',
        'result': 'dict_text',
        'tid': 'u32',
        'process_index': 'u32',
        'process_name': 'dict_text',
        'pid': 'u32',
        'parent_pid': 'u32',
        'image_path': 'dict_text',
        'command_line': 'dict_text',
        'user': 'dict_text',
        'company': 'dict_text',
        'version': 'dict_text',
        'description': 'dict_text',
        'integrity': 'dict_text',
        'session': 'u32',
        'authentication_id': 'u64',
        'virtualized': 'opt_bool',
        'is_64_bit': 'bool',
        'path': 'text',
        'category': 'dict_text',
        'detail': 'text',
        'src_ip': 'dict_text',
        'src_port': 'u32',
        'dst_ip': 'dict_text',
        'dst_port': 'u32',
        'src_host': 'dict_text',
        'dst_host': 'dict_text',
        'transport': 'dict_text',
        'stacktrace': 'addr_list',
    }
    assert [name for name, (_, filterable, _) in native.items() if not filterable] == [
        'process_index',
        'stacktrace',
    ]
    # what the package derives: titles, filter kinds and dict value kinds
    assert [
        tuple(FIELDS[n])
        for n in (
            'timestamp',
            'pid',
            'is_64_bit',
            'virtualized',
            'detail',
            'stacktrace',
            'process_index',
            'authentication_id',
        )
    ] == [
        ('timestamp', 'Time of Day', COMPARE, STR),
        ('pid', 'PID', COMPARE, INT),
        ('is_64_bit', '64-bit', COMPARE, BOOL),
        ('virtualized', 'Virtualized', COMPARE, MAYBE_BOOL),
        ('detail', 'Detail', TEXT, DETAIL),
        ('stacktrace', 'Stack', None, ADDRESSES),
        ('process_index', 'Process Index', None, INT),
        ('authentication_id', 'Authentication ID', COMPARE, STR),
    ]
