"""File-system event details read through whole captures.

The handler cases (every handler family with its keys, the path with the
directory search pattern appended, the refined category, damaged records,
the time-zone offset) are the file-system rows of tests/data/detail_cases.json,
which the native tests hand to the decoder directly; see detail_table.py.
Here as well: damage to the event's frame (the region or the detail running
past the end of the file, a details size of 0) in 32- and 64-bit captures.

Each event carries a two-entry stack trace and a gap before its extra-details
region, so the detail bytes move with the pointer width and the region is
found through the record's extra-details offset."""

import struct
from typing import Callable, NamedTuple, Optional, Union

import pytest

from vantrel_reader import VantrelReaderCore

import detail_table
from pml_writer import EC_FILE_SYSTEM, PmlWriter, fs_create_tail, fs_detail, io_create

FIELDS = ['operation', 'path', 'category', 'detail']
PATH = r'C:\data\report.txt'


def u32(value):
    return struct.pack('<I', value)


def fs(sub_op=0, io=None, tail=b'', path=PATH):
    """Payload builder for one pointer width: `io` and `tail` may be functions
    of the width."""
    return lambda p: fs_detail(
        path, p=p, sub_op=sub_op, io=io(p) if io else b'', tail=tail(p) if callable(tail) else tail
    )


class Case(NamedTuple):
    id: str
    operation: int
    detail: Callable[[int], bytes]
    extra: Optional[bytes]
    op_name: str
    category: str
    expect: Union[dict, Callable[[int], dict]]
    path: str = PATH
    event: Optional[dict] = None


def read_event(pml_file, p, case, tz=0):
    w = PmlWriter(is_64bit=p == 8)
    w.add_process(1, process_name='app.exe')
    w.add_event(
        1,
        EC_FILE_SYSTEM,
        case.operation,
        stack=[0x1000, 0x2000],
        detail=case.detail(p),
        extra=case.extra,
        extra_gap=3,
        **(case.event or {}),
    )
    [ev] = VantrelReaderCore(pml_file(w)).read_events_batch([0], FIELDS, tz)
    return ev


def check(ev, case, p):
    expect = case.expect(p) if callable(case.expect) else case.expect
    got = (ev['operation'], ev['path'], ev['category'], list(ev['detail'].items()))
    assert got == (case.op_name, case.path, case.category, list(expect.items()))


@pytest.fixture(params=[8, 4], ids=['64bit', '32bit'])
def p(request):
    return request.param


def create_pairs(access, disposition, allocation, options='', attributes='n/a', share='None'):
    return {
        'Desired Access': access,
        'Disposition': disposition,
        'Options': options,
        'Attributes': attributes,
        'ShareMode': share,
        'AllocationSize': allocation,
    }


TABLE = detail_table.load('filesystem')


@pytest.mark.parametrize('case', TABLE, ids=[detail_table.case_id(c) for c in TABLE])
def test_handler_cases(pml_file, case):
    row, p = case
    detail_table.check(detail_table.read_case(pml_file, row, p), row)


CREATE_OPEN = fs(io=lambda p: io_create(p, 1), tail=fs_create_tail(0x120089))

FRAMES = [
    # a region found after a gap, through the record's extra-details offset
    Case(
        'create-region-after-gap',
        20,
        CREATE_OPEN,
        u32(1),
        'CreateFile',
        '',
        dict(create_pairs('Generic Read', 'Open', 'n/a'), OpenResult='Opened'),
    ),
    # a region running past the end of the file, or starting there, is absent:
    # no open result, and the disposition (Open) decides the category
    Case(
        'create-region-past-eof',
        20,
        CREATE_OPEN,
        u32(2),
        'CreateFile',
        '',
        create_pairs('Generic Read', 'Open', 'n/a'),
        event={'extra_size': 0xFFFF},
    ),
    Case(
        'create-region-offset-past-eof',
        20,
        CREATE_OPEN,
        u32(2),
        'CreateFile',
        '',
        create_pairs('Generic Read', 'Open', 'n/a'),
        event={'overrides': {'extra_details_offset': 0x7FFFFFF0}},
    ),
    # a detail running past the end of the file: no detail, no path, the table
    # category; the sub-operation byte still names the operation
    Case(
        'detail-past-eof',
        26,
        fs(sub_op=13, tail=b'\x01'),
        None,
        'SetDispositionInformationFile',
        'Write Metadata',
        {},
        path='',
        event={'overrides': {'details_size': 0x100000}},
    ),
    Case(
        'detail-size-zero',
        26,
        fs(sub_op=13, tail=b'\x01'),
        None,
        'SetInformationFile',
        'Write Metadata',
        {},
        path='',
        event={'overrides': {'details_size': 0}},
    ),
]


@pytest.mark.parametrize('case', FRAMES, ids=[c.id for c in FRAMES])
def test_damaged_frames(pml_file, p, case):
    check(read_event(pml_file, p, case), case, p)
