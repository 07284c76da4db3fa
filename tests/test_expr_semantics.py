"""What a filter expression selects, checked against brute force over the
events as read (every field of every event), on the sample and on a
generated capture full of the cases where the core's own view of an event
differs from the one shown: refined categories, sub-operations, protocol
prefixes, unknown codes, reused process ids, times over several days."""

import datetime as dt
import os
import random
import re
import struct

import pytest

import vantrel_reader
from vantrel_reader.expr import Filter, parse_where

from pml_writer import (
    EC_FILE_SYSTEM,
    EC_NETWORK,
    EC_PROCESS,
    EC_REGISTRY,
    REG_SZ,
    PmlWriter,
    filetime,
    fs_detail,
    fs_rename_tail,
    io_create,
    io_ioctl,
    io_read_write,
    network_detail,
    reg_open_key,
    reg_set_value,
)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SAMPLE = os.path.join(ROOT, 'samples', 'sample.pml')
T0 = filetime('2024-03-14T23:30:00Z')
FSCTL_CODES = (0x000900BB, 0x000900A8, 0x000900A4, 0x00012345)


def build_mixed(seed=7, n=700, start=T0, computer='WS-MIX', shuffled=0.0):
    """Events of every kind whose shown category or operation is not the
    table's, in random order, over three days; two processes share a PID.
    `shuffled` is the share of events stamped an hour before their place."""
    rnd = random.Random(seed)
    w = PmlWriter(computer_name=computer)
    root = w.add_process(process_id=4, process_name='System')
    a = w.add_process(process_id=100, parent_process_index=root, process_name='svc.exe')
    b = w.add_process(process_id=200, parent_process_index=a, process_name='child.exe')
    c = w.add_process(process_id=100, parent_process_index=b, process_name='reused.exe')
    loop1 = w.add_process(process_id=300, parent_process_index=5, process_name='loopA.exe')
    loop2 = w.add_process(process_id=301, parent_process_index=4, process_name='loopB.exe')
    procs = [root, a, b, c, loop1, loop2]
    path = 'C:\\Data\\CurrentVersion\\Run\\f.txt'

    def registry():
        op = rnd.choice([0, 1, 4])
        if op == 4:
            return EC_REGISTRY, 4, dict(detail=reg_set_value('HKCU\\Run', REG_SZ, 'x'))
        extra = rnd.choice(
            [None, struct.pack('<II', 0, 1), struct.pack('<II', 0, 2), struct.pack('<IH', 0, 1)]
        )
        return EC_REGISTRY, op, dict(detail=reg_open_key('HKCU\\Soft', 0x20019), extra=extra)

    def create():
        kw = dict(detail=fs_detail(path, io=io_create(8, rnd.choice([1, 2, 3, 5]))))
        if rnd.random() < 0.5:
            kw['extra'] = struct.pack('<I', rnd.choice([0, 1, 2, 3, 5]))
        return EC_FILE_SYSTEM, 20, kw

    def set_info():
        sub = rnd.choice([4, 10, 13, 64])
        tail = (
            fs_rename_tail('g.txt')
            if sub == 10
            else bytes([rnd.choice([0, 1])]) + bytes(3)
            if sub in (13, 64)
            else b''
        )
        return EC_FILE_SYSTEM, 26, dict(detail=fs_detail(path, sub_op=sub, tail=tail))

    def with_sub(op, subs):
        return lambda: (EC_FILE_SYSTEM, op, dict(detail=fs_detail(path, sub_op=rnd.choice(subs))))

    def fsctl():
        return (
            EC_FILE_SYSTEM,
            33,
            dict(detail=fs_detail(path, io=io_ioctl(8, rnd.choice(FSCTL_CODES)))),
        )

    def network():
        op = rnd.choice([2, 5, 12])
        if rnd.random() < 0.2:
            return EC_NETWORK, op, dict(detail=b'\x04')  # too short for a protocol
        return (
            EC_NETWORK,
            op,
            dict(
                detail=network_detail('10.0.0.5', 49700, '2001:db8::7', 443, tcp=rnd.random() < 0.5)
            ),
        )

    def plain():
        return (
            EC_FILE_SYSTEM,
            rnd.choice([23, 24]),
            dict(detail=fs_detail(rnd.choice([path, 'C:\\other.dll']), io=io_read_write(8, 0, 10))),
        )

    def process():
        return EC_PROCESS, rnd.choice([3, 4, 99]), dict(detail=b'')

    kinds = [
        registry,
        create,
        set_info,
        with_sub(32, [0, 1, 2]),
        with_sub(25, [0, 4, 5, 200]),
        with_sub(47, [0, 1, 14]),
        fsctl,
        network,
        plain,
        process,
    ]
    for i in range(n):
        cls, op, kw = rnd.choice(kinds)()
        kw = {k: v for k, v in kw.items() if v is not None}
        w.add_event(
            rnd.choice(procs),
            cls,
            op,
            thread_id=rnd.randrange(1, 5),
            timestamp=start
            + i * 3_700_000_000
            + rnd.randrange(10_000_000)
            - (36_000_000_000 if shuffled and rnd.random() < shuffled else 0),
            duration=rnd.choice([0, 2_999_999, 3_000_000, 3_000_001, 12_345]),
            result=rnd.choice([0, 0, 0xC0000034, 0xC0000099]),
            **kw,
        )
    return w


@pytest.fixture(scope='module')
def mixed_path(tmp_path_factory):
    path = tmp_path_factory.mktemp('mixed') / 'mixed.pml'
    path.write_bytes(build_mixed().to_bytes())
    return str(path)


ALL_FIELDS = [
    'event_class',
    'operation',
    'category',
    'path',
    'result',
    'pid',
    'process_index',
    'process_name',
    'timestamp',
    'duration',
    'detail',
    'tid',
]


def read_all(path, tz=0):
    with vantrel_reader.open(path, tz=tz) as cap:
        return list(cap.events(fields=ALL_FIELDS))


def selected(path, where, tz=0):
    with vantrel_reader.open(path, tz=tz) as cap:
        return [e['event_index'] for e in cap.events(where, fields=['pid'])]


def utc(ev, tz):
    """The event's time as an aware datetime (the shown text is in tz)."""
    text = ev['timestamp']
    base = dt.datetime.fromisoformat(text[:19]).replace(
        tzinfo=dt.timezone(dt.timedelta(seconds=tz))
    )
    return base, int(text[20:27])


def at_or_after(ev, tz, when, ticks=0):
    moment, frac = utc(ev, tz)
    return (moment, frac) >= (when, ticks)


def lower(v):
    return v.lower() if isinstance(v, str) else v


# (expression, brute-force predicate over the event dict)
CASES = [
    # shown category, including the refined ones
    ('category == "Write"', lambda e: e['category'] == 'Write'),
    ('category == "write"', lambda e: e['category'] == 'Write'),
    ('category != "Write"', lambda e: e['category'] != 'Write'),
    ('category == "Read"', lambda e: e['category'] == 'Read'),
    ('category == "Read Metadata"', lambda e: e['category'] == 'Read Metadata'),
    ('category == "Write Metadata"', lambda e: e['category'] == 'Write Metadata'),
    ('category == ""', lambda e: e['category'] == ''),
    ('category in ("Read", "Write")', lambda e: e['category'] in ('Read', 'Write')),
    ('category contains "meta"', lambda e: 'meta' in e['category'].lower()),
    ('category startswith "write"', lambda e: e['category'].startswith('Write')),
    ('category ~ "^Read"', lambda e: e['category'].startswith('Read')),
    (
        'not category == "Write" and event_class == "File System"',
        lambda e: e['category'] != 'Write' and e['event_class'] == 'File System',
    ),
    (
        'category == "Write" or category == "Read Metadata"',
        lambda e: e['category'] in ('Write', 'Read Metadata'),
    ),
    # several rules that the package completes, under and, or, not
    (
        'category == "Write" or operation == "StartDevice"',
        lambda e: e['category'] == 'Write' or e['operation'] == 'StartDevice',
    ),
    (
        'not (category == "Read" and operation contains "unknown") and category != "Write"',
        lambda e: (
            not (e['category'] == 'Read' and 'unknown' in e['operation'].lower())
            and e['category'] != 'Write'
        ),
    ),
    (
        '(category in ("Write", "") or pid == 200) and not operation endswith "Device"',
        lambda e: (
            (e['category'] in ('Write', '') or e['pid'] == 200)
            and not e['operation'].endswith('Device')
        ),
    ),
    # shown operation: sub-operations, protocol prefixes, unknown codes
    ('operation == "RegSetValue"', lambda e: e['operation'] == 'RegSetValue'),
    ('operation == "regsetvalue"', lambda e: e['operation'] == 'RegSetValue'),
    ('operation == "QueryInformationFile"', lambda e: e['operation'] == 'QueryInformationFile'),
    (
        'operation == "QueryBasicInformationFile"',
        lambda e: e['operation'] == 'QueryBasicInformationFile',
    ),
    ('operation == "StartDevice"', lambda e: e['operation'] == 'StartDevice'),
    ('operation == "PlugAndPlay"', lambda e: e['operation'] == 'PlugAndPlay'),
    ('operation == "<Unknown>"', lambda e: e['operation'] == '<Unknown>'),
    ('operation == "TCP Connect"', lambda e: e['operation'] == 'TCP Connect'),
    ('operation == "Connect"', lambda e: e['operation'] == 'Connect'),
    ('operation == "TCP <Unknown: 12>"', lambda e: e['operation'] == 'TCP <Unknown: 12>'),
    ('operation == "<Unknown: 12>"', lambda e: e['operation'] == '<Unknown: 12>'),
    ('operation == "<Unknown: 99>"', lambda e: e['operation'] == '<Unknown: 99>'),
    ('operation != "SetInformationFile"', lambda e: e['operation'] != 'SetInformationFile'),
    (
        'operation in ("ReadFile", "SetRenameInformationFile", "UDP Send")',
        lambda e: e['operation'] in ('ReadFile', 'SetRenameInformationFile', 'UDP Send'),
    ),
    ('operation contains "unknown"', lambda e: 'unknown' in e['operation'].lower()),
    ('operation startswith "tcp"', lambda e: e['operation'].lower().startswith('tcp')),
    ('operation endswith "Device"', lambda e: e['operation'].endswith('Device')),
    ('operation ~ "^(Start|Plug)"', lambda e: re.match('(?i)(start|plug)', e['operation'])),
    # literal text operators: backslashes are plain, any letter case
    (r'path contains "\CurrentVersion\Run"', lambda e: r'\currentversion\run' in e['path'].lower()),
    (r'path startswith "c:\data\"', lambda e: e['path'].lower().startswith('c:\\data\\')),
    ('path endswith ".DLL"', lambda e: e['path'].lower().endswith('.dll')),
    (r'path ~ "\\CurrentVersion\\Run"', lambda e: r'\currentversion\run' in e['path'].lower()),
    (
        'process_name in ("svc.exe", "REUSED.EXE")',
        lambda e: e['process_name'].lower() in ('svc.exe', 'reused.exe'),
    ),
    (
        'result in ("SUCCESS", "NAME NOT FOUND")',
        lambda e: e['result'] in ('SUCCESS', 'NAME NOT FOUND'),
    ),
    ('result == "0xC0000099"', lambda e: e['result'] == '0xC0000099'),
    ('result == "0xc0000099"', lambda e: e['result'] == '0xC0000099'),
    ('event_class == "network"', lambda e: e['event_class'] == 'Network'),
    (
        'event_class in ("Registry", "Process")',
        lambda e: e['event_class'] in ('Registry', 'Process'),
    ),
    # integers, hex ids
    ('pid == 0x64', lambda e: e['pid'] == 100),
    ('pid in (4, 200)', lambda e: e['pid'] in (4, 200)),
    ('tid >= 3', lambda e: e['tid'] >= 3),
    ('event_index < 0x10', lambda e: e['event_index'] < 16),
    # durations compare exactly with what is shown
    ('duration > 0.3', lambda e: float(e['duration'] or 0) > 0.3 and e['duration'] != '0.3000000'),
    ('duration >= 0.3', lambda e: e['duration'] >= '0.3000000'),
    ('duration == 0.3', lambda e: e['duration'] == '0.3000000'),
    ('duration == 0.29999995', lambda e: False),
    ('duration != 0.29999995', lambda e: True),
    ('duration <= 0.29999995', lambda e: e['duration'] <= '0.2999999'),
]


def _check(path, events, text, expect, tz=0):
    want = [e['event_index'] for e in events if expect(e)]
    assert selected(path, text, tz) == want, text


@pytest.mark.parametrize('text, expect', CASES, ids=[c[0] for c in CASES])
def test_selection_equals_brute_force(mixed_path, text, expect):
    _check(mixed_path, read_all(mixed_path), text, expect)


@pytest.mark.parametrize('text, expect', CASES[:20], ids=[c[0] for c in CASES[:20]])
def test_selection_on_the_sample(text, expect):
    _check(SAMPLE, read_all(SAMPLE), text, expect)


@pytest.mark.parametrize('path', ['sample', 'mixed'])
@pytest.mark.parametrize('field', ['category', 'operation'])
def test_every_shown_value_selects_exactly_its_events(path, field, mixed_path):
    """category == X and operation == X, for every X shown in the capture."""
    path = SAMPLE if path == 'sample' else mixed_path
    events = read_all(path)
    shown = sorted({e[field] for e in events})
    assert len(shown) > 3
    for value in shown:
        want = [e['event_index'] for e in events if e[field] == value]
        quoted = '"' + value.replace('"', '""') + '"'
        assert selected(path, f'{field} == {quoted}') == want, value
        assert selected(path, f'not {field} != {quoted}') == want, value


def test_sample_write_category_is_what_is_shown():
    events = read_all(SAMPLE)
    shown = [e['event_index'] for e in events if e['category'] == 'Write']
    assert len(shown) == 40
    assert selected(SAMPLE, 'category == "Write"') == shown


TIME_CASES = [
    # (expression, tz of the capture, UTC bound as (datetime, ticks))
    ('timestamp >= "2024-03-15T10:00:00.5Z"', 3600, (dt.datetime(2024, 3, 15, 10), 5_000_000)),
    ('timestamp >= "2024-03-15T10:00:00.5"', 3600, (dt.datetime(2024, 3, 15, 9), 5_000_000)),
    ('timestamp >= "2024-03-15T10:00:00+05:00"', 0, (dt.datetime(2024, 3, 15, 5), 0)),
    ('timestamp >= "2024-03-15T10:00:00-02:30"', -7200, (dt.datetime(2024, 3, 15, 12, 30), 0)),
    ('timestamp >= "2024-03-16"', 0, (dt.datetime(2024, 3, 16), 0)),
    ('timestamp >= "2024-03-16"', -18000, (dt.datetime(2024, 3, 16, 5), 0)),
    ('timestamp >= "2024-03-16T00:00Z"', 7200, (dt.datetime(2024, 3, 16), 0)),
]


@pytest.mark.parametrize(
    'text, tz, bound', TIME_CASES, ids=[f'{t} tz={z}' for t, z, _ in TIME_CASES]
)
def test_time_values_honour_their_zone(mixed_path, text, tz, bound):
    when = bound[0].replace(tzinfo=dt.timezone.utc)
    events = read_all(mixed_path, tz)
    want = [e['event_index'] for e in events if at_or_after(e, tz, when, bound[1])]
    assert 0 < len(want) < len(events)
    assert selected(mixed_path, text, tz) == want
    negated = 'not ' + text
    assert selected(mixed_path, negated, tz) == [
        e['event_index'] for e in events if e['event_index'] not in set(want)
    ]


def test_time_with_more_digits_than_ticks(mixed_path):
    events = read_all(mixed_path)
    ev = events[10]
    stamp = ev['timestamp']
    # nine digits: between this tick and the next one
    assert selected(mixed_path, f'timestamp == "{stamp}50"') == []
    later = [e['event_index'] for e in events if e['timestamp'] > stamp]
    assert selected(mixed_path, f'timestamp > "{stamp}50"') == later
    assert selected(mixed_path, f'timestamp >= "{stamp}50"') == later
    assert selected(mixed_path, f'timestamp == "{stamp}Z"') == [
        e['event_index'] for e in events if e['timestamp'] == stamp
    ]


def test_scope_uses_the_process_not_its_pid(mixed_path):
    events = read_all(mixed_path)
    with vantrel_reader.open(mixed_path) as cap:
        for chosen in ({1}, {3}, {1, 3}, {2}):
            got = [e['event_index'] for e in cap.events(Filter.processes(chosen), fields=['pid'])]
            assert got == [e['event_index'] for e in events if e['process_index'] in chosen]
        both = Filter.all_of([Filter.processes({3}), 'category == "Write"'])
        got = [e['event_index'] for e in cap.events(both)]
        assert got == [
            e['event_index'] for e in events if e['process_index'] == 3 and e['category'] == 'Write'
        ]


# Every misreading of old and what it is now: an error naming the trouble.
ERRORS = [
    ('timestamp >= "2024-03-14T09:41:11 garbage"', 'position 33', 'garbage'),
    ('timestamp >= "2024-03-14T09:41:11Zjunk"', 'position 34', 'junk'),
    ('timestamp >= "2024-03-14T25:00:00"', 'position 14', 'hour'),
    ('timestamp >= "yesterday"', 'position 14', 'YYYY-MM-DD'),
    ('timestamp >= 1710409271', 'position 13', 'quoted time'),
    ('pid == 7044.5', 'position 7', "Invalid integer for 'pid'"),
    ('pid == "12abc"', 'position 7', "Invalid integer for 'pid'"),
    ('pid == true', 'position 7', "Invalid integer for 'pid'"),
    ('tid < -1', 'position 6', "Invalid integer for 'tid'"),
    ('session in (1, 2.5)', 'position 15', "Invalid integer for 'session'"),
    ('operation == "RegSetVal"', 'position 13', "did you mean 'RegSetValue'"),
    ('operation in ("ReadFile", "Writefil")', 'position 26', "did you mean 'WriteFile'"),
    ('result == "ACCESS DENIE"', 'position 10', "did you mean 'ACCESS DENIED'"),
    ('event_class == "Networking"', 'position 15', "did you mean 'Network'"),
    ('event_class == "Networking"', 'position 15', 'File System, Profiling, Network'),
    ('category == "Writes"', 'position 12', "did you mean 'Write'"),
    (r'path ~ "\CurrentVersion\Run"', 'position 8', "'\\C' in a pattern is not an escape"),
    ('duration > "soon"', 'position 11', 'duration takes seconds'),
    ('duration > -1', 'position 11', 'duration takes seconds'),
    ('virtualized == 2', 'position 15', 'true or false'),
    ('authentication_id == "zz"', 'position 21', "Invalid integer for 'authentication_id'"),
    ('pid contains "7"', 'position 4', "operator 'contains' is not supported for field 'pid'"),
    ('path contains 5', 'position 5', 'needs a quoted text'),
    ('process_name in "a"', 'position 16', "'(' and a list of values"),
    ('process_name in ("a" "b")', 'position 21', "',' or ')'"),
    ('pids == 4', 'position 0', "did you mean 'pid'"),
    ('stacktrace == 1', 'position 0', 'fields that can be filtered on: event_index'),
]


@pytest.mark.parametrize('text, pos, words', ERRORS, ids=[e[0] for e in ERRORS])
def test_misreadings_are_errors(text, pos, words):
    with pytest.raises(ValueError) as err:
        parse_where(text)
    assert pos in str(err.value) and words in str(err.value)


def test_hex_ids_and_big_numbers_reach_the_core_exactly():
    assert parse_where('pid == 0x1B84') == ['pid', '==', 7044]
    assert parse_where('authentication_id == "00000000:000003e7"') == [
        'authentication_id',
        '==',
        999,
    ]
    assert parse_where('event_index >= 0xFFFFFFFFFFFFFFFF') == ['event_index', '>=', str(2**64 - 1)]


def test_core_forms_of_the_new_operators():
    assert parse_where(r'path contains "\Run"') == ['path', 'regex', r'\\Run']
    assert parse_where('path startswith "C:"') == ['path', 'regex', '^C:']
    assert parse_where('path endswith ".dll"') == ['path', 'regex', r'\.dll$']
    assert parse_where('pid in (4, 8)') == {'OR': [['pid', '==', 4], ['pid', '==', 8]]}
    # names always shown as themselves keep the core's fast code comparison
    assert parse_where('operation in ("ReadFile", "RegSetValue")') == [
        'operation',
        'regex',
        '^ReadFile$|^RegSetValue$',
    ]
    assert parse_where('timestamp < "2024-03-14T10:00:00+01:00"', tz=0) == [
        'timestamp',
        '<',
        '2024-03-14T09:00:00',
    ]


@pytest.mark.parametrize('needle', [r'C:\Users\alice', 'REG_SZ', '"C:', 'Type: REG'])
def test_detail_contains_sees_the_text_as_shown(needle):
    """Backslashes and quotes of the detail match as they are shown, not as
    the escapes of its JSON text; the detail is the "Key: value, Key: value"
    text of the table, so a key and its value match together."""
    from vantrel_reader.text import detail_text

    events = read_all(SAMPLE)
    quoted = '"' + needle.replace('"', '""') + '"'
    want = [e['event_index'] for e in events if needle.lower() in detail_text(e['detail']).lower()]
    assert want
    assert selected(SAMPLE, f'detail contains {quoted}') == want
