"""Registry event details read through whole captures: each operation
family with its keys, value data of every type, the show and name rules of
value queries, the key path and the refined category, and damaged records,
in 32- and 64-bit captures.

Each event carries a two-entry stack trace and a gap before its extra-details
region, so the detail bytes move with the pointer width and the region is
found through the record's extra-details offset."""

import struct
from typing import NamedTuple, Optional

import pytest

from pml_writer import (PmlWriter, EC_REGISTRY, filetime, utf16, pml_str, reg_detail,
                        reg_open_key, reg_query_key, reg_enum_key, reg_query_value,
                        reg_enum_value, reg_set_value, reg_set_info_key, reg_load_rename,
                        reg_value_partial, reg_value_full, REG_NONE, REG_SZ, REG_EXPAND_SZ,
                        REG_BINARY, REG_DWORD, REG_MULTI_SZ, REG_QWORD)
from vantrel_reader import VantrelReaderCore

FIELDS = ['operation', 'path', 'category', 'detail']
KEY = r'HKLM\Software\Contoso'
DEFAULT_HIVE = r'HKU\.DEFAULT\Environment'
USER_HIVE = r'HKU\S-1-5-21-1000\Environment'
T1 = filetime('2024-03-14T09:41:07Z')

EXPAND49 = '%TEMP%\\' + 'd' * 42            # 49 characters: 100 bytes with the NUL
LONG_ENTRY = 'x' * 49                       # one character over the listing limit
BIN200 = bytes(range(200))
BIN40 = bytes(range(40))


def u32(value):
    return struct.pack('<I', value)


class Case(NamedTuple):
    id: str
    operation: int
    detail: bytes
    extra: Optional[bytes]
    op_name: str
    category: str
    expect: dict
    path: str = KEY
    cut: int = 0                # details_size this much below the payload
    event: Optional[dict] = None


def read_event(pml_file, p, case):
    w = PmlWriter(is_64bit=p == 8)
    w.add_process(1, process_name='regedit.exe')
    event = dict(case.event or {})
    if case.cut:
        event['overrides'] = {'details_size': len(case.detail) - case.cut}
    w.add_event(1, EC_REGISTRY, case.operation, stack=[0x1000, 0x2000], detail=case.detail,
                extra=case.extra, extra_gap=3, **event)
    [ev] = VantrelReaderCore(pml_file(w)).read_events_batch([0], FIELDS, 0)
    return ev


def check(ev, case):
    got = (ev['operation'], ev['path'], ev['category'], list(ev['detail'].items()))
    assert got == (case.op_name, case.path, case.category, list(case.expect.items()))


@pytest.fixture(params=[8, 4], ids=['64bit', '32bit'])
def p(request):
    return request.param


def set_value(id, value_type, data, expect, extra=None, **kw):
    return Case(id, 4, reg_set_value(KEY, value_type, data, **kw), extra, 'RegSetValue', 'Write',
                expect)


def enum_full(id, value_type, data, name, expect, index=0, path=KEY, pad=b''):
    """RegEnumValue of full information; `pad` follows the data in the region."""
    return Case(id, 6, reg_enum_value(path, index, 1),
                reg_value_full(value_type, data, name) + pad, 'RegEnumValue', 'Read',
                dict({'Index': str(index)}, **expect), path=path)


CASES = [
    # open and create: disposition from the region; granted access only for
    # "Maximum Allowed"; a created key (8-byte region) is a write
    Case('open', 0, reg_open_key(KEY, 0x20019), struct.pack('<II', 0x20019, 2), 'RegOpenKey',
         'Read', {'Desired Access': 'Read', 'Disposition': 'REG_OPENED_EXISTING_KEY'}),
    Case('open-maximum-allowed', 0, reg_open_key(KEY, 0x2000000), struct.pack('<II', 0x20019, 2),
         'RegOpenKey', 'Read',
         {'Desired Access': 'Maximum Allowed', 'Granted Access': 'Read',
          'Disposition': 'REG_OPENED_EXISTING_KEY'}),
    Case('create-new-key', 1, reg_open_key(KEY, 0xC0000000, create=True),
         struct.pack('<II', 0xF003F, 1), 'RegCreateKey', 'Write',
         {'Desired Access': 'Read/Write', 'Disposition': 'REG_CREATED_NEW_KEY'}),
    # a 4-byte region holds only the disposition and does not make a write
    Case('create-short-region', 1, reg_open_key(KEY, 0xF003F, create=True), u32(1),
         'RegCreateKey', 'Read',
         {'Desired Access': 'All Access', 'Disposition': 'REG_CREATED_NEW_KEY'}),
    Case('open-ascii-path-no-region', 0, reg_open_key(pml_str(KEY, ascii=True), 0), None,
         'RegOpenKey', 'Read', {'Desired Access': 'None 0x0'}),

    # key queries and enumeration
    Case('query-key-full', 3, reg_query_key(KEY, 2, 64), struct.pack('<20xI8xI8x', 3, 7),
         'RegQueryKey', 'Read', {'Query': 'Full', 'SubKeys': 3, 'Values': 7}),
    Case('query-key-name', 3, reg_query_key(KEY, 3, 64), u32(14) + utf16('Contoso'),
         'RegQueryKey', 'Read', {'Query': 'Name', 'Name': 'Contoso'}),
    Case('query-key-no-region', 3, reg_query_key(KEY, 5, 64), None, 'RegQueryKey', 'Read',
         {'Query': 'Flags', 'Length': '64'}),
    Case('query-key-unknown-class', 3, reg_query_key(KEY, 12, 64), None, 'RegQueryKey', 'Read',
         {}),
    Case('enum-key-basic', 7, reg_enum_key(KEY, 2, 0, 64), struct.pack('<12xI', 6) + utf16('Sub'),
         'RegEnumKey', 'Read', {'Index': '2', 'Name': 'Sub'}),
    Case('enum-key-full', 7, reg_enum_key(KEY, 0, 2, 64), bytes(44), 'RegEnumKey', 'Read',
         {'Index': '0', 'Length': '64'}),

    # set value, every type; no entry limit for REG_MULTI_SZ here
    set_value('set-sz', REG_SZ, 'hello', {'Type': 'REG_SZ', 'Length': '12', 'Data': 'hello'}),
    set_value('set-expand-sz', REG_EXPAND_SZ, '%TEMP%',
              {'Type': 'REG_EXPAND_SZ', 'Length': '14', 'Data': '%TEMP%'}),
    set_value('set-multi-sz', REG_MULTI_SZ, ['a', 'x' * 60],
              {'Type': 'REG_MULTI_SZ', 'Length': '128', 'Data': 'a, ' + 'x' * 60}),
    set_value('set-dword', REG_DWORD, 5, {'Type': 'REG_DWORD', 'Length': '4', 'Data': 5}),
    set_value('set-qword', REG_QWORD, 1 << 40, {'Type': 'REG_QWORD', 'Length': '8', 'Data': ''}),
    set_value('set-binary', REG_BINARY, b'\x0a\xff',
              {'Type': 'REG_BINARY', 'Length': '2', 'Data': '0aff'}),
    set_value('set-none', REG_NONE, b'\x01\x02', {'Type': 'REG_NONE', 'Length': '2'}),
    set_value('set-unknown-type', 77, b'\x01\x02',
              {'Type': '<Unknown: 77>', 'Length': '2', 'Data': ''}),
    # only the captured bytes are shown; the length is the value's own
    set_value('set-binary-partly-captured', REG_BINARY, bytes(range(4)),
              {'Type': 'REG_BINARY', 'Length': '300', 'Data': '00010203'}, data_length=300),
    # with a region, the data comes from the region
    set_value('set-dword-from-region', REG_DWORD, 5,
              {'Type': 'REG_DWORD', 'Length': '4', 'Data': 7}, extra=u32(7)),

    # query and enumerate values, basic and partial information
    Case('query-value-partial', 5, reg_query_value(KEY, 2, 64), reg_value_partial(REG_SZ, 'abc'),
         'RegQueryValue', 'Read', {'Type': 'REG_SZ', 'Length': '8', 'Data': 'abc'}),
    Case('query-value-basic', 5, reg_query_value(KEY, 0, 64), reg_value_partial(REG_DWORD, 9),
         'RegQueryValue', 'Read', {'Type': 'REG_DWORD', 'Length': '4', 'Data': 9}),
    Case('query-value-no-region', 5, reg_query_value(KEY, 2, 144), None, 'RegQueryValue', 'Read',
         {'Length': '144'}),
    # 300 bytes of data: hidden when the region holds more than the data (400
    # bytes), shown as far as present when it holds less (212 bytes)
    Case('query-value-binary-region-400', 5, reg_query_value(KEY, 2),
         reg_value_partial(REG_BINARY, bytes(300)) + bytes(88), 'RegQueryValue', 'Read',
         {'Type': 'REG_BINARY', 'Length': '300', 'Data': ''}),
    Case('query-value-binary-region-212', 5, reg_query_value(KEY, 2),
         struct.pack('<III', 0, REG_BINARY, 300) + BIN200, 'RegQueryValue', 'Read',
         {'Type': 'REG_BINARY', 'Length': '300', 'Data': BIN200.hex()}),
    Case('enum-value-partial', 6, reg_enum_value(KEY, 1, 2),
         reg_value_partial(REG_EXPAND_SZ, '%TEMP%'), 'RegEnumValue', 'Read',
         {'Index': '1', 'Type': 'REG_EXPAND_SZ', 'Length': '14', 'Data': '%TEMP%'}),
    Case('enum-value-basic', 6, reg_enum_value(KEY, 1, 0), reg_value_partial(REG_SZ, 'abc'),
         'RegEnumValue', 'Read', {'Index': '1', 'Type': 'REG_SZ'}),

    # full information: no name for queries; names and the show decision for enumeration
    Case('query-value-full', 5, reg_query_value(KEY, 1), reg_value_full(REG_SZ, 'abc', 'Val'),
         'RegQueryValue', 'Read', {'Type': 'REG_SZ', 'Length': '8', 'Data': 'abc'}),
    enum_full('enum-value-full-dword', REG_DWORD, 16, 'Count',
              {'Name': 'Count', 'Type': 'REG_DWORD', 'Length': '4', 'Data': 16}, index=3),
    enum_full('enum-value-full-multi-sz-name-80', REG_MULTI_SZ, ['a', 'b'], 'N' * 80,
              {'Name': 'N' * 80, 'Type': 'REG_MULTI_SZ', 'Length': '10', 'Data': 'a, b'}),
    # an 81-character name is dropped; an entry over 48 characters shows as an empty item
    enum_full('enum-value-full-multi-sz-name-81', REG_MULTI_SZ, ['short', LONG_ENTRY, 'end'],
              'N' * 81,
              {'Name': '', 'Type': 'REG_MULTI_SZ', 'Length': '122', 'Data': 'short, , end'}),
    # name rule for other types: 41 + 1 (index) + name + 10 (type) + 2 (length)
    # + 120 (three text characters per binary byte) may reach 200, not pass it
    enum_full('enum-value-full-name-at-limit', REG_BINARY, BIN40, 'n' * 26,
              {'Name': 'n' * 26, 'Type': 'REG_BINARY', 'Length': '40', 'Data': BIN40.hex()}),
    enum_full('enum-value-full-name-over-limit', REG_BINARY, BIN40, 'n' * 27,
              {'Name': '', 'Type': 'REG_BINARY', 'Length': '40', 'Data': BIN40.hex()}),
    # REG_EXPAND_SZ of 100 bytes not ending the region: hidden under the
    # default hive (limit 80), shown elsewhere (limit 128) unless the region
    # ends in an FF FF terminator
    enum_full('enum-value-expand-default-hive', REG_EXPAND_SZ, EXPAND49, 'Path',
              {'Name': 'Path', 'Type': 'REG_EXPAND_SZ', 'Length': '100', 'Data': ''},
              path=DEFAULT_HIVE, pad=b'\0\0'),
    enum_full('enum-value-expand-user-hive', REG_EXPAND_SZ, EXPAND49, 'Path',
              {'Name': 'Path', 'Type': 'REG_EXPAND_SZ', 'Length': '100', 'Data': EXPAND49},
              path=USER_HIVE, pad=b'\0\0'),
    enum_full('enum-value-expand-ff-terminator', REG_EXPAND_SZ, EXPAND49, 'Path',
              {'Name': 'Path', 'Type': 'REG_EXPAND_SZ', 'Length': '100', 'Data': ''},
              path=USER_HIVE, pad=b'\xff\xff'),
    # the data may run past the region's stated length while it stays in the file
    Case('query-value-full-data-past-region', 5, reg_query_value(KEY, 1),
         reg_value_full(REG_BINARY, bytes(range(16)), 'Bin'), 'RegQueryValue', 'Read',
         {'Type': 'REG_BINARY', 'Length': '16', 'Data': bytes(range(16)).hex()},
         event={'extra_size': 40}),

    Case('set-info-key-write-time', 8, reg_set_info_key(KEY, 0, 8, struct.pack('<Q', T1)), None,
         'RegSetInfoKey', 'Write Metadata',
         {'KeySetInformationClass': 'KeyWriteTimeInformation', 'Length': 8, 'LastWriteTime': T1}),
    Case('set-info-key-wow64-from-region', 8, reg_set_info_key(KEY, 1, 4, u32(1)), u32(2),
         'RegSetInfoKey', 'Write Metadata',
         {'KeySetInformationClass': 'KeyWow64FlagsInformation', 'Length': 4, 'Wow64Flags': 2}),
    Case('set-info-key-unknown-class', 8, reg_set_info_key(KEY, 3, 4, u32(1)), None,
         'RegSetInfoKey', 'Write Metadata', {'KeySetInformationClass': '<Unknown>', 'Length': 4}),

    Case('load-key', 12, reg_load_rename(12, r'HKLM\TempHive', r'C:\Users\u\NTUSER.DAT'), None,
         'RegLoadKey', '', {'Hive Path': r'C:\Users\u\NTUSER.DAT'}, path=r'HKLM\TempHive'),
    Case('load-key-no-hive-path', 12, reg_load_rename(12, KEY, ''), None, 'RegLoadKey', '', {}),
    Case('rename-key-ascii', 14,
         reg_load_rename(14, pml_str(KEY, ascii=True), pml_str('Fabrikam', ascii=True)), None,
         'RegRenameKey', 'Write', {'New Name': 'Fabrikam'}),
    Case('close-key', 2, reg_detail(2, KEY), None, 'RegCloseKey', '', {}),
    Case('delete-key', 9, reg_detail(9, KEY), None, 'RegDeleteKey', 'Write', {}),
]


@pytest.mark.parametrize('case', CASES, ids=[c.id for c in CASES])
def test_detail_path_and_category(pml_file, p, case):
    check(read_event(pml_file, p, case), case)


CREATED = struct.pack('<II', 0x20019, 1)

DAMAGED = [
    # value data cut: binary shows what is left, a string that no longer fits nothing
    Case('set-binary-cut', 4, reg_set_value(KEY, REG_BINARY, bytes(range(8))), None,
         'RegSetValue', 'Write', {'Type': 'REG_BINARY', 'Length': '8', 'Data': '0001020304'},
         cut=3),
    Case('set-sz-cut', 4, reg_set_value(KEY, REG_SZ, 'hello'), None, 'RegSetValue', 'Write',
         {'Type': 'REG_SZ', 'Length': '12'}, cut=2),
    Case('load-key-hive-path-cut', 12, reg_load_rename(12, KEY, r'C:\h.dat'), None, 'RegLoadKey',
         '', {}, cut=1),
    # a key path that does not fit is empty; the fields before it still count
    Case('open-key-path-cut', 0, reg_open_key(KEY, 0x20019), CREATED, 'RegOpenKey', 'Write',
         {'Desired Access': 'Read', 'Disposition': 'REG_CREATED_NEW_KEY'}, path='', cut=2),
    # a region running past the end of the file, or starting there, is absent
    Case('create-region-past-eof', 1, reg_open_key(KEY, 0x2000000, create=True), CREATED,
         'RegCreateKey', 'Read', {'Desired Access': 'Maximum Allowed'},
         event={'extra_size': 0xFFFF}),
    Case('create-region-offset-past-eof', 1, reg_open_key(KEY, 0x2000000, create=True), CREATED,
         'RegCreateKey', 'Read', {'Desired Access': 'Maximum Allowed'},
         event={'overrides': {'extra_details_offset': 0x7FFFFFF0}}),
    # a detail running past the end of the file: no detail, no path, the table category
    Case('detail-past-eof', 1, reg_open_key(KEY, 0x20019, create=True), CREATED,
         'RegCreateKey', 'Read', {}, path='', event={'overrides': {'details_size': 0x100000}}),
]


@pytest.mark.parametrize('case', DAMAGED, ids=[c.id for c in DAMAGED])
def test_damaged_records(pml_file, p, case):
    check(read_event(pml_file, p, case), case)
