"""File-system event details read through whole captures: every handler
family with its keys, the path (with the directory search pattern appended),
the refined category, and damaged records, in 32- and 64-bit captures.

Each event carries a two-entry stack trace and a gap before its extra-details
region, so the detail bytes move with the pointer width and the region is
found through the record's extra-details offset."""

import struct
from typing import Callable, NamedTuple, Optional, Union

import pytest

from pml_writer import (PmlWriter, EC_FILE_SYSTEM, filetime, utf16, pml_str, fs_detail,
                        fs_create_tail, fs_pattern_tail, fs_rename_tail, sid_bytes, io_read_write,
                        io_create, io_create_mapping, io_mdl, io_check_if_possible, io_ioctl,
                        io_lock, io_security, io_query_directory, io_notify_change,
                        file_basic_info, file_standard_info, file_network_open_info, dir_listing)
from vantrel_reader import VantrelReaderCore

FIELDS = ['operation', 'path', 'category', 'detail']
PATH = r'C:\data\report.txt'

T1 = filetime('2024-03-14T09:41:07.5Z')
T2 = filetime('2023-12-31T23:59:59Z')
T3 = filetime('2024-07-04T12:00:00Z')
T4 = filetime('2024-01-01T00:30:00Z')
T1_TEXT = '3/14/2024 9:41:07 AM'
T2_TEXT = '12/31/2023 11:59:59 PM'
T3_TEXT = '7/4/2024 12:00:00 PM'
T4_TEXT = '1/1/2024 12:30:00 AM'
ZERO_TIME = '1/1/1601 12:00:00 AM'


def u32(value):
    return struct.pack('<I', value)


def fs(sub_op=0, io=None, tail=b'', path=PATH):
    """Payload builder for one pointer width: `io` and `tail` may be functions
    of the width."""
    return lambda p: fs_detail(path, p=p, sub_op=sub_op, io=io(p) if io else b'',
                               tail=tail(p) if callable(tail) else tail)


class Case(NamedTuple):
    id: str
    operation: int
    detail: Callable[[int], bytes]
    extra: Optional[bytes]
    op_name: str
    category: str
    expect: Union[dict, Callable[[int], dict]]
    path: str = PATH
    cut: int = 0                # details_size this much below the payload
    event: Optional[dict] = None


def read_event(pml_file, p, case, tz=0):
    w = PmlWriter(is_64bit=p == 8)
    w.add_process(1, process_name='app.exe')
    detail = case.detail(p)
    event = dict(case.event or {})
    if case.cut:
        event['overrides'] = {'details_size': len(detail) - case.cut}
    w.add_event(1, EC_FILE_SYSTEM, case.operation, stack=[0x1000, 0x2000], detail=detail,
                extra=case.extra, extra_gap=3, **event)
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
    return {'Desired Access': access, 'Disposition': disposition, 'Options': options,
            'Attributes': attributes, 'ShareMode': share, 'AllocationSize': allocation}


NETWORK_OPEN = file_network_open_info(T1, T2, T3, 0, 8192, 5000, 0x20)
NETWORK_OPEN_PAIRS = {'CreationTime': T1_TEXT, 'LastAccessTime': T2_TEXT,
                      'LastWriteTime': T3_TEXT, 'ChangeTime': 'n/a', 'AllocationSize': '8192',
                      'EndOfFile': '5000', 'FileAttributes': 'A'}
MDL = {8: 0xFFFFA00012345678, 4: 0x8A3F1000}

CASES = [
    # CreateFile: the open result comes from the region, which also decides the category
    Case('create-opened', 20,
         fs(io=lambda p: io_create(p, 1, options=0x60, attributes=0x80, share=3),
            tail=fs_create_tail(0x120089)), u32(1), 'CreateFile', '',
         dict(create_pairs('Generic Read', 'Open', 'n/a',
                           options='Synchronous IO Non-Alert, Non-Directory File',
                           attributes='N', share='Read, Write'), OpenResult='Opened')),
    Case('create-created', 20,
         fs(io=lambda p: io_create(p, 3, allocation=4096), tail=fs_create_tail(0x80100080)),
         u32(2), 'CreateFile', 'Write',
         dict(create_pairs('Generic Read, Read Attributes, Synchronize', 'OpenIf', 4096),
              OpenResult='Created')),
    # a disposition that would write is overruled by the returned "Opened"
    Case('create-result-decides', 20,
         fs(io=lambda p: io_create(p, 2, share=7), tail=fs_create_tail(0x1F01FF)),
         u32(1), 'CreateFile', '',
         dict(create_pairs('All Access', 'Create', 0, share='Read, Write, Delete'),
              OpenResult='Opened')),
    # without a region the disposition byte decides
    Case('create-no-result', 20,
         fs(io=lambda p: io_create(p, 5), tail=fs_create_tail(0x40000000)), None, 'CreateFile',
         'Write', create_pairs('Generic Write', 'OverwriteIf', 0)),
    Case('create-unnamed-values', 20, fs(io=lambda p: io_create(p, 9), tail=fs_create_tail(0)),
         u32(7), 'CreateFile', '',
         dict(create_pairs('None 0x0', '9', 0), OpenResult='<unknown>')),
    # an impersonation SID replaces the open result, the region still gives the category
    Case('create-impersonating', 20,
         fs(io=lambda p: io_create(p, 1), tail=fs_create_tail(0x100001, sid_bytes(5, 32, 544))),
         u32(3), 'CreateFile', 'Write',
         dict(create_pairs('Read Data/List Directory, Synchronize', 'Open', 'n/a'),
              Impersonating='BUILTIN\\Administrators')),

    # reads and writes: the region's byte count replaces the requested length
    Case('read', 23, fs(io=lambda p: io_read_write(p, 8192, 4096, flags=(3 << 17) | 0x1)),
         u32(512), 'ReadFile', 'Read',
         {'Offset': '8192', 'Length': '512', 'I/O Flags': 'Non-cached', 'Priority': 'Normal'}),
    Case('write', 24, fs(io=lambda p: io_read_write(p, 1 << 32, 100, flags=(6 << 17) | 0x400040)),
         None, 'WriteFile', 'Write',
         {'Offset': '4294967296', 'Length': '100',
          'I/O Flags': 'Synchronous Paging I/O, Write Through', 'Priority': '0x6'}),
    Case('read2-negative-offset', 5, fs(io=lambda p: io_read_write(p, -1, 10)), None,
         'ReadFile2', '', {'Offset': '-1', 'Length': '10'}),

    Case('create-mapping', 19, fs(io=lambda p: io_create_mapping(p, 1, 0x204)), None,
         'CreateFileMapping', '',
         {'SyncType': 'SyncTypeCreateSection', 'PageProtection': 'PAGE_READWRITE|PAGE_NOCACHE'}),
    # query-open and the network-open class return the same record and show the same pairs
    Case('query-open', 6, fs(), NETWORK_OPEN, 'QueryOpen', '', NETWORK_OPEN_PAIRS),
    Case('query-network-open', 25, fs(sub_op=34), NETWORK_OPEN,
         'QueryNetworkOpenInformationFile', 'Read Metadata', NETWORK_OPEN_PAIRS),
    Case('mdl-read-complete', 4, fs(io=lambda p: io_mdl(p, MDL[p])), None,
         'FASTIO_MDL_READ_COMPLETE', '',
         lambda p: {'MDL': '0xffffa00012345678' if p == 8 else '0x8a3f1000'}),
    Case('check-if-possible', 7, fs(io=lambda p: io_check_if_possible(p, 4096, 512, read=False)),
         None, 'FASTIO_CHECK_IF_POSSIBLE', '',
         {'Operation': 'Write', 'Offset': '4096', 'Length': '512'}),
    Case('acquire-mod-write', 17, fs(tail=u32(65536)), None, 'FASTIO_ACQUIRE_FOR_MOD_WRITE', '',
         {'EndingOffset': '65536'}),

    # query information classes (record in the region)
    Case('query-basic', 25, fs(sub_op=4), file_basic_info(T1, 0, T3, T4, 0x21),
         'QueryBasicInformationFile', 'Read Metadata',
         {'CreationTime': T1_TEXT, 'LastAccessTime': 'n/a', 'LastWriteTime': T3_TEXT,
          'ChangeTime': T4_TEXT, 'FileAttributes': 'RA'}),
    Case('query-standard', 25, fs(sub_op=5), file_standard_info(4096, 10, 2, delete_pending=True),
         'QueryStandardInformationFile', 'Read Metadata',
         {'AllocationSize': '4096', 'EndOfFile': '10', 'NumberOfLinks': '2',
          'DeletePending': 'True', 'Directory': 'False'}),
    Case('query-all', 25, fs(sub_op=18), struct.pack('<4QI4x2Q', T1, T2, T3, T4, 0x10, 4096, 0),
         'QueryAllInformationFile', 'Read Metadata',
         {'CreationTime': T1_TEXT, 'LastAccessTime': T2_TEXT, 'LastWriteTime': T3_TEXT,
          'ChangeTime': T4_TEXT, 'FileAttributes': 'D', 'AllocationSize': '4096',
          'EndOfFile': '0'}),
    Case('query-internal', 25, fs(sub_op=6), struct.pack('<Q', 0x1F000000012345),
         'QueryFileInternalInformationFile', 'Read Metadata', {'IndexNumber': '0x1f000000012345'}),
    Case('query-name', 25, fs(sub_op=9), u32(32) + utf16(r'\data\report.txt'),
         'QueryNameInformationFile', 'Read Metadata', {'Name': r'\data\report.txt'}),
    Case('query-attribute-tag', 25, fs(sub_op=35), struct.pack('<II', 0x420, 0xA000000C),
         'QueryAttributeTagFile', 'Read Metadata',
         {'Attributes': 'ARP', 'ReparseTag': '0xa000000c'}),
    Case('query-class-without-handler', 25, fs(sub_op=7), u32(0), 'QueryEaInformationFile',
         'Read Metadata', {}),

    # set information classes (record after the path)
    Case('set-basic', 26, fs(sub_op=4, tail=file_basic_info(0, T1, 0, 0, 0x80)), None,
         'SetBasicInformationFile', 'Write Metadata',
         {'CreationTime': ZERO_TIME, 'LastAccessTime': T1_TEXT, 'LastWriteTime': ZERO_TIME,
          'ChangeTime': ZERO_TIME, 'FileAttributes': 'N'}),
    Case('set-allocation', 26, fs(sub_op=19, tail=struct.pack('<q', 1 << 20)), None,
         'SetAllocationInformationFile', 'Write Metadata', {'AllocationSize': '1048576'}),
    Case('set-end-of-file', 26, fs(sub_op=20, tail=struct.pack('<q', 123456789012)), None,
         'SetEndOfFileInformationFile', 'Write Metadata', {'EndOfFile': '123456789012'}),
    Case('set-disposition-delete', 26, fs(sub_op=13, tail=b'\x01'), None,
         'SetDispositionInformationFile', 'Write', {'Delete': 'True'}),
    Case('set-disposition-keep', 26, fs(sub_op=13, tail=b'\x00'), None,
         'SetDispositionInformationFile', 'Write Metadata', {'Delete': 'False'}),
    Case('set-disposition-ex-delete', 26, fs(sub_op=64, tail=u32(3)), None,
         'SetDispositionInformationEx', 'Write', {'Delete': 'True'}),
    Case('set-disposition-ex-keep', 26, fs(sub_op=64, tail=u32(2)), None,
         'SetDispositionInformationEx', 'Write Metadata', {'Delete': 'False'}),
    # a relative target name takes the directory of the event's own path
    Case('rename-relative', 26,
         fs(sub_op=10, path=r'C:\dir\a.txt',
            tail=lambda p: fs_rename_tail('b.txt', p, replace_if_exists=True, root=0xDEAD)),
         None, 'SetRenameInformationFile', 'Write',
         {'ReplaceIfExists': 'True', 'FileName': r'C:\dir\b.txt'}, path=r'C:\dir\a.txt'),
    Case('rename-ex-absolute', 26,
         fs(sub_op=65, path=r'C:\dir\a.txt', tail=lambda p: fs_rename_tail(r'\??\C:\x.txt', p)),
         None, 'SetRenameInformationEx', 'Write',
         {'ReplaceIfExists': 'False', 'FileName': r'\??\C:\x.txt'}, path=r'C:\dir\a.txt'),
    Case('link-relative-ascii-path', 26,
         fs(sub_op=11, path=pml_str(r'C:\dir\a.txt', ascii=True),
            tail=lambda p: fs_rename_tail('c.lnk', p)),
         None, 'SetLinkInformationFile', 'Write',
         {'ReplaceIfExists': 'False', 'FileName': r'C:\dir\c.lnk'}, path=r'C:\dir\a.txt'),

    # volume queries
    Case('volume-info', 30, fs(sub_op=1),
         struct.pack('<QIIB1x', T1, 0x1A2B3C4D, 12, 1) + utf16('SYSTEM'),
         'QueryInformationVolume', '',
         {'VolumeCreationTime': T1_TEXT, 'VolumeSerialNumber': '1A2B-3C4D',
          'SupportsObjects': 'True', 'VolumeLabel': 'SYSTEM'}),
    Case('volume-size', 30, fs(sub_op=3), struct.pack('<QQII', 1000000, 250000, 8, 512),
         'QuerySizeInformationVolume', '',
         {'TotalAllocationUnits': '1000000', 'AvailableAllocationUnits': '250000',
          'SectorsPerAllocationUnit': '8', 'BytesPerSector': '512'}),
    Case('volume-full-size', 30, fs(sub_op=7),
         struct.pack('<QQQII', 1 << 33, 250000, 240000, 8, 4096),
         'QueryFullSizeInformationVolume', '',
         {'TotalAllocationUnits': '8589934592', 'CallerAvailableAllocationUnits': '250000',
          'ActualAvailableAllocationUnits': '240000', 'SectorsPerAllocationUnit': '8',
          'BytesPerSector': '4096'}),
    Case('volume-device', 30, fs(sub_op=4), struct.pack('<II', 7, 0x21),
         'QueryDeviceInformationVolume', '',
         {'DeviceType': 'Disk', 'Characteristics': 'Removable, Mounted'}),
    Case('volume-attributes', 30, fs(sub_op=5), struct.pack('<IiI', 0x40F, 255, 8) + utf16('NTFS'),
         'QueryAttributeInformationVolume', '',
         {'FileSystemAttributes': 'Case Preserved, Case Sensitive, Unicode, ACLs, 0x400',
          'MaximumComponentNameLength': '255', 'FileSystemName': 'NTFS'}),

    # directory listings: the filter is appended to the path and shifts the name keys
    Case('directory-filter', 32,
         fs(sub_op=1, path=r'C:\Windows', io=lambda p: io_query_directory(p, 37),
            tail=fs_pattern_tail('*.dll')),
         dir_listing(37, ['.', '..', 'a.dll']), 'QueryDirectory', 'Read Metadata',
         {'FileInformationClass': 'FileIdBothDirectoryInformation', 'Filter': '*.dll',
          '2': '.', '3': '..', '4': 'a.dll'}, path=r'C:\Windows\*.dll'),
    # the drive root already ends in a backslash; only six of ten names are shown
    Case('directory-root-ten-names', 32,
         fs(sub_op=1, path='C:\\', io=lambda p: io_query_directory(p, 1),
            tail=fs_pattern_tail(pml_str('*', ascii=True))),
         dir_listing(1, [f'f{i}.txt' for i in range(10)]), 'QueryDirectory', 'Read Metadata',
         dict({'FileInformationClass': 'FileDirectoryInformation', 'Filter': '*'},
              **{str(k): f'f{k - 2}.txt' for k in range(2, 8)}), path='C:\\*'),
    # an entry without a name is skipped but still counted
    Case('directory-no-filter', 32,
         fs(sub_op=1, path=r'C:\Windows', io=lambda p: io_query_directory(p, 12)),
         dir_listing(12, ['.', '', 'b.txt']), 'QueryDirectory', 'Read Metadata',
         {'FileInformationClass': 'FileNamesInformation', '1': '.', '3': 'b.txt'},
         path=r'C:\Windows'),
    # the pattern is appended for QueryDirectory only
    Case('notify-change', 32,
         fs(sub_op=2, path=r'C:\Windows', io=lambda p: io_notify_change(p, 0x3),
            tail=fs_pattern_tail('*.dll')),
         None, 'NotifyChangeDirectory', 'Read Metadata',
         {'Filter': 'FILE_NOTIFY_CHANGE_FILE_NAME, FILE_NOTIFY_CHANGE_DIR_NAME'},
         path=r'C:\Windows'),

    Case('lock', 37, fs(sub_op=1, io=lambda p: io_lock(p, 4096, exclusive=True),
                        tail=struct.pack('<q', 512)), None, 'LockFile', '',
         {'Exclusive': 'True', 'Offset': '4096', 'Length': '512', 'Fail Immediately': 'False'}),
    Case('unlock-single', 37, fs(sub_op=2, io=lambda p: io_lock(p, 1 << 40, fail_immediately=True),
                                 tail=struct.pack('<q', 16)), None, 'UnlockFileSingle', '',
         {'Offset': '1099511627776', 'Length': '16'}),

    # control codes: named, pipe transceive lengths, unnamed; categories from the FSCTL table
    Case('fsctl-read', 33, fs(io=lambda p: io_ioctl(p, 0x000900A8)), None, 'FileSystemControl',
         'Read', {'Control': 'FSCTL_GET_REPARSE_POINT'}),
    Case('fsctl-read-metadata', 33, fs(io=lambda p: io_ioctl(p, 0x000940CF)), None,
         'FileSystemControl', 'Read Metadata', {'Control': 'FSCTL_QUERY_ALLOCATED_RANGES'}),
    Case('fsctl-write-metadata', 33, fs(io=lambda p: io_ioctl(p, 0x0009C040)), None,
         'FileSystemControl', 'Write Metadata', {'Control': 'FSCTL_SET_COMPRESSION'}),
    Case('fsctl-pipe-transceive', 33, fs(io=lambda p: io_ioctl(p, 0x11C017, 100, 200)), None,
         'FileSystemControl', '',
         {'Control': 'FSCTL_PIPE_TRANSCEIVE', 'WriteLength': '100', 'ReadLength': '200'}),
    Case('fsctl-unnamed', 33, fs(io=lambda p: io_ioctl(p, 0x220004)), None, 'FileSystemControl',
         '', {'Control': '0x220004 (Device:0x22 Function:1 Method: 0)'}),
    # only FileSystemControl takes a category from its control code
    Case('device-ioctl', 34, fs(io=lambda p: io_ioctl(p, 0x000900A8)), None, 'DeviceIoControl',
         '', {'Control': 'FSCTL_GET_REPARSE_POINT'}),

    Case('query-security', 40, fs(io=lambda p: io_security(p, 0x10005)), None,
         'QuerySecurityFile', 'Read Metadata', {'Information': 'Owner, DACL, Unprotected DACL'}),
    Case('set-security', 41, fs(io=lambda p: io_security(p, 0x2008)), None, 'SetSecurityFile',
         'Write Metadata', {'Information': 'SACL, Protected DACL'}),
    Case('close-without-handler', 38, fs(), None, 'CloseFile', '', {}),
]


@pytest.mark.parametrize('case', CASES, ids=[c.id for c in CASES])
def test_detail_path_and_category(pml_file, p, case):
    check(read_event(pml_file, p, case), case, p)


CREATE_OPEN = fs(io=lambda p: io_create(p, 1), tail=fs_create_tail(0x120089))

DAMAGED = [
    # the detail ends inside the I/O block: what lies beyond reads as 0 and the
    # path is gone, but the region's byte count is still found
    Case('read-cut-in-io-block', 23, fs(io=lambda p: io_read_write(p, 8192, 4096, flags=1)),
         u32(512), 'ReadFile', 'Read',
         {'Offset': '0', 'Length': '512', 'I/O Flags': 'Non-cached'}, path='',
         event={'overrides': {'details_size': 16}}),
    # cut right after the path: the desired access reads as 0
    Case('create-cut-after-path', 20, CREATE_OPEN, u32(1), 'CreateFile', '',
         dict(create_pairs('None 0x0', 'Open', 'n/a'), OpenResult='Opened'), cut=8),
    Case('rename-name-cut', 26,
         fs(sub_op=10, tail=lambda p: fs_rename_tail('b.txt', p, replace_if_exists=True)),
         None, 'SetRenameInformationFile', 'Write', {'ReplaceIfExists': 'True'}, cut=2),
    # the flag byte is gone: "False", and the category is not raised to "Write"
    Case('set-disposition-cut', 26, fs(sub_op=13, tail=b'\x01'), None,
         'SetDispositionInformationFile', 'Write Metadata', {'Delete': 'False'}, cut=1),
    # a pattern whose text is cut is no pattern: bare path, names counted from 1
    Case('directory-pattern-cut', 32,
         fs(sub_op=1, path=r'C:\Windows', io=lambda p: io_query_directory(p, 12),
            tail=fs_pattern_tail('*.dll')),
         dir_listing(12, ['a.dll']), 'QueryDirectory', 'Read Metadata',
         {'FileInformationClass': 'FileNamesInformation', '1': 'a.dll'}, path=r'C:\Windows',
         cut=1),
    # a region running past the end of the file, or starting there, is absent:
    # no open result, and the disposition (Open) decides the category
    Case('create-region-past-eof', 20, CREATE_OPEN, u32(2), 'CreateFile', '',
         create_pairs('Generic Read', 'Open', 'n/a'), event={'extra_size': 0xFFFF}),
    Case('create-region-offset-past-eof', 20, CREATE_OPEN, u32(2), 'CreateFile', '',
         create_pairs('Generic Read', 'Open', 'n/a'),
         event={'overrides': {'extra_details_offset': 0x7FFFFFF0}}),
    # a detail running past the end of the file: no detail, no path, the table
    # category; the sub-operation byte still names the operation
    Case('detail-past-eof', 26, fs(sub_op=13, tail=b'\x01'), None,
         'SetDispositionInformationFile', 'Write Metadata', {}, path='',
         event={'overrides': {'details_size': 0x100000}}),
    Case('detail-size-zero', 26, fs(sub_op=13, tail=b'\x01'), None, 'SetInformationFile',
         'Write Metadata', {}, path='', event={'overrides': {'details_size': 0}}),
]


@pytest.mark.parametrize('case', DAMAGED, ids=[c.id for c in DAMAGED])
def test_damaged_records(pml_file, p, case):
    check(read_event(pml_file, p, case), case, p)


def test_dates_follow_the_time_zone_offset(pml_file, p):
    case = CASES[[c.id for c in CASES].index('query-basic')]
    ev = read_event(pml_file, p, case, tz=-3600)
    assert ev['detail'] == {'CreationTime': '3/14/2024 8:41:07 AM', 'LastAccessTime': 'n/a',
                            'LastWriteTime': '7/4/2024 11:00:00 AM',
                            'ChangeTime': '12/31/2023 11:30:00 PM', 'FileAttributes': 'RA'}
