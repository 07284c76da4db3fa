"""Registry event details read through whole captures.

The handler cases (each operation family with its keys, value data of every
type, the show and name rules of value queries, the key path and the refined
category, damaged records) are the registry rows of tests/data/detail_cases.json,
which the native tests hand to the decoder directly; see detail_table.py.
Here as well: damage to the event's frame (the region or the detail running
past the end of the file) in 32- and 64-bit captures.

Each event carries a two-entry stack trace and a gap before its extra-details
region, so the detail bytes move with the pointer width and the region is
found through the record's extra-details offset."""

import struct
from typing import NamedTuple, Optional

import pytest

from vantrel_reader import VantrelReaderCore

import detail_table
from pml_writer import EC_REGISTRY, PmlWriter, reg_open_key

FIELDS = ['operation', 'path', 'category', 'detail']
KEY = r'HKLM\Software\Contoso'


class Case(NamedTuple):
    id: str
    operation: int
    detail: bytes
    extra: Optional[bytes]
    op_name: str
    category: str
    expect: dict
    path: str = KEY
    event: Optional[dict] = None


def read_event(pml_file, p, case):
    w = PmlWriter(is_64bit=p == 8)
    w.add_process(1, process_name='regedit.exe')
    w.add_event(
        1,
        EC_REGISTRY,
        case.operation,
        stack=[0x1000, 0x2000],
        detail=case.detail,
        extra=case.extra,
        extra_gap=3,
        **(case.event or {}),
    )
    [ev] = VantrelReaderCore(pml_file(w)).read_events_batch([0], FIELDS, 0)
    return ev


def check(ev, case):
    got = (ev['operation'], ev['path'], ev['category'], list(ev['detail'].items()))
    assert got == (case.op_name, case.path, case.category, list(case.expect.items()))


@pytest.fixture(params=[8, 4], ids=['64bit', '32bit'])
def p(request):
    return request.param


TABLE = detail_table.load('registry')


@pytest.mark.parametrize('case', TABLE, ids=[detail_table.case_id(c) for c in TABLE])
def test_handler_cases(pml_file, case):
    row, p = case
    detail_table.check(detail_table.read_case(pml_file, row, p), row)


CREATED = struct.pack('<II', 0x20019, 1)

FRAMES = [
    # a region found after a gap, through the record's extra-details offset
    Case(
        'open-region-after-gap',
        0,
        reg_open_key(KEY, 0x20019),
        struct.pack('<II', 0x20019, 2),
        'RegOpenKey',
        'Read',
        {'Desired Access': 'Read', 'Disposition': 'REG_OPENED_EXISTING_KEY'},
    ),
    # a region running past the end of the file, or starting there, is absent
    Case(
        'create-region-past-eof',
        1,
        reg_open_key(KEY, 0x2000000, create=True),
        CREATED,
        'RegCreateKey',
        'Read',
        {'Desired Access': 'Maximum Allowed'},
        event={'extra_size': 0xFFFF},
    ),
    Case(
        'create-region-offset-past-eof',
        1,
        reg_open_key(KEY, 0x2000000, create=True),
        CREATED,
        'RegCreateKey',
        'Read',
        {'Desired Access': 'Maximum Allowed'},
        event={'overrides': {'extra_details_offset': 0x7FFFFFF0}},
    ),
    # a detail running past the end of the file: no detail, no path, the table category
    Case(
        'detail-past-eof',
        1,
        reg_open_key(KEY, 0x20019, create=True),
        CREATED,
        'RegCreateKey',
        'Read',
        {},
        path='',
        event={'overrides': {'details_size': 0x100000}},
    ),
]


@pytest.mark.parametrize('case', FRAMES, ids=[c.id for c in FRAMES])
def test_damaged_frames(pml_file, p, case):
    check(read_event(pml_file, p, case), case)
