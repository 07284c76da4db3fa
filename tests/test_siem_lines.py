"""Timesketch and ECS lines of `events --format timesketch|ecs`, written from
the columnar batches: byte for byte the lines the per-event record
functions give for the dict read (on intact, hostile and damaged captures,
1 and 2 threads, several zones), and the ECS fields added to them, checked
against values worked out by hand from the fixtures."""

import json
import subprocess
import sys

import pytest
from test_api_capture import build_capture
from test_expr_semantics import build_mixed
from test_hostile_surfaces import spoof_capture, start_capture
from test_read_fallbacks import damaged_writer

import vantrel_reader
from vantrel_reader import siem
from vantrel_reader.text import json_text
from vantrel_reader.tz import parse_tz

from pml_writer import (
    EC_NETWORK,
    EC_PROCESS,
    EC_REGISTRY,
    REG_DWORD,
    REG_MULTI_SZ,
    REG_SZ,
    PmlWriter,
    filetime,
    network_detail,
    reg_set_value,
)
from salvage_captures import mixed_capture

pytest.importorskip('pyarrow')

T0 = filetime('2024-05-01T10:00:00Z')
PROCESS_START, PROCESS_EXIT = 1, 2
NET_SEND, NET_ACCEPT, NET_CONNECT = 2, 4, 5


def cli(*args):
    got = subprocess.run(
        [sys.executable, '-m', 'vantrel_reader', *map(str, args)], capture_output=True, text=True
    )
    assert got.returncode == 0, got.stderr
    return got.stdout


def surrogates_and_old_times():
    """Lone surrogates in names and a detail; time stamps before 1677 and
    after 2262, which only the event's own text can tell."""
    w = start_capture([dict(process_id=70, process_name='x\ud800.exe', command_line='c\udfff')])
    for stamp in (5, filetime('2024-05-01T10:00:00Z'), 0x7FFF_FFFF_FFFF_FFFF):
        w.add_event(
            0,
            EC_REGISTRY,
            4,
            thread_id=1,
            timestamp=stamp,
            detail=reg_set_value('HKCU\\k\udc00', REG_SZ, 'v\ud801\u2028'),
        )
    return w


CAPTURES = {
    'eight events': build_capture,
    'mixed': lambda: build_mixed(n=300),
    'spoofed names': spoof_capture,
    'surrogates and old times': surrogates_and_old_times,
    'damaged fields': damaged_writer,
    'damaged records': lambda: mixed_capture(n=200),
}


def per_event(path, fmt, tz):
    """The lines of the per-event functions over the dict read."""
    with vantrel_reader.open(path, tz=tz) as cap:
        read = siem.needed_fields(list(siem.SIEM_FIELDS))  # as the command line reads
        host = cap.system_details.get('Computer Name', '')
        processes = {p['process_index']: p for p in cap.processes()}
        lines = []
        for ev in cap.events(None, read + (['process_index'] if fmt == 'ecs' else [])):
            if fmt == 'timesketch':
                lines.append(json_text(siem.timesketch(ev, tz)))
            else:
                own = processes.get(ev.pop('process_index'))
                parent = processes.get(own['parent_process_index']) if own else None
                name = parent['process_name'] if parent else None
                lines.append(json_text(siem.ecs(ev, tz, host, name)))
    return ''.join(line + '\n' for line in lines)


@pytest.mark.parametrize('fmt', ['timesketch', 'ecs'])
@pytest.mark.parametrize('name', list(CAPTURES))
def test_lines_are_those_of_the_events(pml_file, name, fmt):
    path = pml_file(CAPTURES[name]())
    for threads, tz, zone in ((1, 0, 'UTC'), (2, 2 * 3600, '+02:00'), (2, -19800, '-05:30')):
        got = cli('events', path, '--format', fmt, '--tz', zone, '--threads', threads)
        assert got == per_event(path, fmt, tz)
    for line in got.splitlines():
        json.loads(line)


def ecs_lines(path, *args):
    return [json.loads(line) for line in cli('events', path, '--format', 'ecs', *args).splitlines()]


# build_capture's events (see its table): event.type, the process's parent,
# network objects
EIGHT = [
    (0, ['access'], {'pid': 0, 'name': 'System'}),
    (1, ['change'], {'pid': 4120, 'name': 'explorer.exe'}),  # CreateFile for writing
    (2, ['change'], {'pid': 4120, 'name': 'explorer.exe'}),  # WriteFile
    (3, ['change'], {'pid': 4120, 'name': 'explorer.exe'}),  # RegSetValue
    (4, ['connection', 'start'], {'pid': 4120, 'name': 'explorer.exe'}),
    (5, ['access'], {'pid': 0, 'name': 'powershell.exe'}),  # RegQueryValue
    (6, ['info'], {'pid': 0}),  # the orphan: its parent is not in the table
    (7, ['access'], {'pid': 0, 'name': 'System'}),  # ReadFile
]


def test_ecs_type_and_parent(pml_file):
    records = ecs_lines(pml_file(build_capture()))
    assert [(i, r['event']['type'], r['process']['parent']) for i, r in enumerate(records)] == EIGHT
    net = records[4]
    assert net['source'] == {'ip': '10.0.0.5', 'port': 49700}
    # the address the capture resolved, the name it shows, the port of "https"
    assert net['destination'] == {'ip': '203.0.113.7', 'domain': 'c2.example.net', 'port': 443}
    assert net['network'] == {'transport': 'tcp'}
    assert all('network' not in r for i, r in enumerate(records) if i != 4)


def network_capture():
    w = PmlWriter(computer_name='WS-NET')
    parent = w.add_process(process_id=10, process_name='services.exe')
    svc = w.add_process(
        process_id=20, parent_process_id=10, parent_process_index=parent, process_name='svc.exe'
    )
    w.add_host('192.0.2.53', 'ns.example.org')
    w.add_port(53, 'domain', tcp=False)
    w.add_port(80, 'http')
    w.add_port(5355, 'llmnr', tcp=False)  # a name the port table does not know
    times = iter(range(T0, T0 + 1000 * 10_000, 10_000))
    for op, detail in (
        (NET_SEND, network_detail('10.0.0.1', 5355, '192.0.2.53', 53, tcp=False)),
        (NET_ACCEPT, network_detail('10.0.0.1', 80, '198.51.100.4', 50123)),
        (NET_CONNECT, network_detail('fe80::1', 50000, '2001:db8::7', 8443)),
    ):
        w.add_event(svc, EC_NETWORK, op, thread_id=1, timestamp=next(times), detail=detail)
    w.add_event(svc, EC_PROCESS, PROCESS_EXIT, thread_id=1, timestamp=next(times))
    return w


def test_ecs_network_ports_and_transport(pml_file):
    records = ecs_lines(pml_file(network_capture()))
    got = [
        (r['event']['action'], r['event']['type'], r.get('source'), r.get('destination'))
        + (r.get('network'), r['process']['parent'])
        for r in records
    ]
    parent = {'pid': 10, 'name': 'services.exe'}
    assert got == [
        (
            'UDP Send',
            ['connection'],
            {'ip': '10.0.0.1', 'port': 5355},  # the number, though "llmnr" is not in the table
            {'ip': '192.0.2.53', 'domain': 'ns.example.org', 'port': 53},
            {'transport': 'udp'},
            parent,
        ),
        (
            'TCP Accept',
            ['connection', 'start'],
            {'ip': '10.0.0.1', 'port': 80},
            {'ip': '198.51.100.4', 'port': 50123},
            {'transport': 'tcp'},
            parent,
        ),
        (
            'TCP Connect',
            ['connection', 'start'],
            {'ip': 'fe80::1', 'port': 50000},
            {'ip': '2001:db8::7', 'port': 8443},
            {'transport': 'tcp'},
            parent,
        ),
        ('Process Exit', ['end'], None, None, None, parent),
    ]


def tagged(lines, name):
    """Timesketch lines as several captures write them: each record ends
    with its capture's file name."""
    out = []
    for line in lines.splitlines():
        record = json.loads(line)
        record['capture'] = name
        record['computer'] = 'WS-MIX'
        out.append(json_text(record) + '\n')
    return ''.join(out)


@pytest.mark.parametrize('fmt', ['timesketch', 'ecs'])
def test_several_and_rolled_captures_give_each_capture_s_lines(pml_file, fmt):
    """The lines of several captures, side by side or rolled into one
    sequence, are each capture's own lines (parents' names included), in
    the order of the files (the second capture's events come after the
    first's)."""
    day = 864_000_000_000
    paths = [
        pml_file(build_mixed(seed=1, n=150), 'first.pml'),
        pml_file(build_mixed(seed=2, n=150, start=T0 + 4 * day), 'second.pml'),
    ]
    for zone, tz in (('UTC', 0), ('+05:45', 5 * 3600 + 45 * 60)):
        expected = [per_event(p, fmt, tz) for p in paths]
        if fmt == 'timesketch':
            expected = [
                tagged(text, name) for text, name in zip(expected, ['first.pml', 'second.pml'])
            ]
        for extra in ([], ['--rolled']):
            got = cli('events', *paths, *extra, '--format', fmt, '--tz', zone, '--threads', 2)
            assert got == ''.join(expected), (zone, extra)
    every = ''.join(
        tagged(per_event(p, fmt, 0), n) if fmt == 'timesketch' else per_event(p, fmt, 0)
        for p, n in zip(paths, ['first.pml', 'second.pml'])
    ).splitlines()
    for extra in ([], ['--rolled']):
        for limit in (0, 150, 160):
            got = cli('events', *paths, *extra, '--format', fmt, '--limit', limit)
            assert got.splitlines() == every[:limit], (extra, limit)


@pytest.mark.parametrize('fmt', ['timesketch', 'ecs'])
def test_large_batches_are_made_into_lines_a_slice_at_a_time(pml_file, monkeypatch, fmt):
    import io

    path = pml_file(build_mixed(n=300))
    monkeypatch.setattr(siem, 'PIECE_BYTES', 2000)  # a few events a slice
    with vantrel_reader.open(path) as cap:
        read = siem.needed_fields(list(siem.SIEM_FIELDS)) + (
            ['process_index'] if fmt == 'ecs' else []
        )
        assert cap.to_arrow(None, read).read_next_batch().nbytes > 10 * siem.PIECE_BYTES
        out = io.StringIO()
        host = cap.system_details.get('Computer Name', '')
        n = siem.write_lines(
            cap.to_arrow(None, read), out, fmt, cap.value_texts(), 0, host, cap.processes()
        )
    assert n == 300 and out.getvalue() == per_event(path, fmt, 0)


def test_values_that_are_missing(pml_file):
    """A batch with nulls where the reader could give them: the lines are
    those of the event dicts holding None there."""
    pa = pytest.importorskip('pyarrow')
    from vantrel_reader.export import parse_details

    n = 4
    cols = {
        'event_index': pa.array(range(n), pa.int64()),
        'timestamp': pa.array(
            [1714557600 * 10**9 + i for i in range(n)], pa.timestamp('ns', 'UTC')
        ),
        'event_class': pa.array(['Registry', None, 'Network', 'File System']),
        'operation': pa.array(['RegSetValue', None, 'TCP Connect', 'CreateFile']),
        'category': pa.array(['Write', None, '', 'Read']),
        'result': pa.array(['SUCCESS', None, 'ACCESS DENIED', '']),
        'duration': pa.array([1500, None, 0, 7], pa.duration('ns')),
        'process_name': pa.array(['a.exe', None, 'b "q".exe', '']),
        'pid': pa.array([1, None, 3, 4], pa.uint32()),
        'tid': pa.array([5, None, 7, None], pa.uint32()),
        'parent_pid': pa.array([9, None, 9, None], pa.uint32()),
        'image_path': pa.array(['C:\\a.exe', None, 'C:\\b.exe', None]),
        'command_line': pa.array([None, None, 'b\tx', None]),
        'user': pa.array(['D\\u', None, '', None]),
        'integrity': pa.array(['High', None, '', None]),
        'path': pa.array(['HKLM\\K', None, '10.0.0.1:80 -> ex.org:https', '']),
        'detail': pa.array(['{"Type": "REG_SZ", "Data": "x"}', None, '{"Length": 0}', 'text']),
    }
    batch = pa.RecordBatch.from_pydict(cols)
    with vantrel_reader.open(pml_file(build_capture())) as cap:
        texts = cap.value_texts()
        stamps = texts.timestamps(batch.column('timestamp'))
        durations = texts.durations(batch.column('duration'))  # as the dicts show them
        events = []
        for i in range(n):
            ev = {k: v[i].as_py() for k, v in cols.items()}
            ev['timestamp'], ev['duration'] = stamps[i], durations[i]
            ev['detail'] = parse_details([ev['detail']])[0] if ev['detail'] is not None else None
            events.append(ev)
        want_ts = ''.join(json_text(siem.timesketch(ev, 0)) + '\n' for ev in events)
        want_ecs = ''.join(json_text(siem.ecs(ev, 0, 'H')) + '\n' for ev in events)
        assert siem.timesketch_text(batch, texts, 0) == want_ts
        assert siem.ecs_text(batch, texts, 0, 'H', []) == want_ecs


HOSTILE = 'q"\\\ud800\u2028\x01'  # a quote, a backslash, a lone surrogate, U+2028, a control


def hostile_ends_and_times():
    """Hostile texts where the other captures have none: the computer's
    name, a parent's name, network host names that read as addresses
    (or nearly), registry data of every kind the detail holds; time
    stamps from 1677 to 1970, which the core writes as tick counts."""
    w = PmlWriter(computer_name='W' + HOSTILE)
    parent = w.add_process(process_id=10, process_name='p' + HOSTILE)
    child = w.add_process(
        process_id=20, parent_process_id=10, parent_process_index=parent, process_name='c.exe'
    )
    for address, name in (
        ('192.0.2.1', '::ffff:1.2.3.4'),
        ('192.0.2.2', 'fe80::1%eth0'),
        ('192.0.2.3', '01.2.3.4'),
        ('192.0.2.4', 'h' + HOSTILE),
        ('2001:db8::1', '::1.2.3.4'),
    ):
        w.add_host(address, name)
    times = [filetime('1900-01-01T00:00:00Z'), filetime('1970-01-01T00:00:00Z')]
    times += [filetime('2024-07-01T12:00:00.1234567Z') + k for k in range(10)]
    stamps = iter(times)
    for src, dst in (
        ('192.0.2.1', '192.0.2.2'),
        ('192.0.2.3', '192.0.2.4'),
        ('::ffff:1.2.3.4', '2001:db8::1'),
        ('::1.2.3.4', '2001:0db8:0:0:0:0:0:1'),
    ):
        w.add_event(
            child,
            EC_NETWORK,
            NET_CONNECT,
            thread_id=1,
            timestamp=next(stamps),
            detail=network_detail(src, 443, dst, 80),
        )
    for typ, data in (
        (REG_SZ, 'a' + HOSTILE + '\U0001f600'),
        (REG_DWORD, 7),
        (REG_MULTI_SZ, ['x"', HOSTILE]),
    ):
        w.add_event(
            child,
            EC_REGISTRY,
            4,
            thread_id=1,
            timestamp=next(stamps),
            detail=reg_set_value('HKCU\\k' + HOSTILE, typ, data),
        )
    return w


@pytest.mark.parametrize('fmt', ['timesketch', 'ecs'])
def test_hostile_ends_names_and_times(pml_file, fmt):
    path = pml_file(hostile_ends_and_times())
    for zone in ('UTC', '+05:45', 'Europe/Berlin'):  # a named zone: each time its own offset
        got = cli('events', path, '--format', fmt, '--tz', zone)
        assert got == per_event(path, fmt, parse_tz(zone))
        for line in got.splitlines():
            json.loads(line)


# Detail texts the core does not write, in batches made by hand: read as
# json.loads reads them (a key that comes again takes its last value, a
# text that is not JSON stays text)
DETAILS = [
    '{"A": 1, "B": "x", "A": "again"}',
    # keys and values decoded from escapes, one key given twice
    '{"\\u0041": "a\\n", "B": "\\u00e9", "A": "b\\t", "B": "c", "C\\"": "\\"d"}',
    '{ "A" :\t-0 ,"B":true,"C":false,"D":null }',
    '{"A": "\\/\\b\\f\\n\\r\\t\\"\\\\\\u00e9\\u0000\\ud83d\\ude00\\udc00\\ud800x\\uDBFF"}',
    '{"A": 01}',
    '{"A": 1} {"B": 2}',
    '{"A": "\x01"}',
    '{"A": "\\x"}',
    '{"A": 1,}',
    '{}',
    '{',
]


def test_details_read_as_json_reads_them(pml_file):
    pa = pytest.importorskip('pyarrow')
    from vantrel_reader.export import parse_details

    n = len(DETAILS)
    batch = pa.RecordBatch.from_pydict(
        {
            'event_index': pa.array(range(n), pa.int64()),
            'event_class': pa.array(['Registry'] * n),
            'path': pa.array(['HKLM\\K'] * n),
            'detail': pa.array(DETAILS),
        }
    )
    events = [
        {'event_index': i, 'event_class': 'Registry', 'path': 'HKLM\\K', 'detail': d}
        for i, d in enumerate(parse_details(DETAILS))
    ]
    with vantrel_reader.open(pml_file(build_capture())) as cap:
        texts = cap.value_texts()
        assert siem.timesketch_text(batch, texts, 0) == ''.join(
            json_text(siem.timesketch(ev, 0)) + '\n' for ev in events
        )
        assert siem.ecs_text(batch, texts, 0, '', []) == ''.join(
            json_text(siem.ecs(ev, 0)) + '\n' for ev in events
        )
        for unsupported in (
            '{"A": [1]}',
            '{"A": {"B": 1}}',
            '{"A": 1.5}',
            '{"A": 1e3}',
            '{"A": NaN}',
        ):
            one = batch.slice(0, 1).set_column(3, 'detail', pa.array([unsupported]))
            with pytest.raises(ValueError, match='detail holding'):
                siem.timesketch_text(one, texts, 0)


@pytest.mark.parametrize('fmt', ['timesketch', 'ecs'])
def test_overlapping_rolled_files_keep_each_event_s_instant(tmp_path, fmt):
    """Overlapping rolled files in a named zone on the night its clocks go
    back (Berlin, 2024-10-27: 02:00 to 03:00 is shown twice): every line
    keeps the instant written, whichever showing of the wall time it is,
    and the lines come in the order of those instants. In UTC the lines are
    each file's own lines."""
    import datetime as dt
    from zoneinfo import ZoneInfo

    from pml_writer import EC_FILE_SYSTEM, fs_detail

    midnight = dt.datetime(2024, 10, 27, tzinfo=dt.timezone.utc)
    minutes = [[40, 80, 95], [50, 70]]  # after midnight UTC: 02:40 CEST ... 02:35 CET
    paths, written = [], []
    for i, mins in enumerate(minutes):
        w = PmlWriter(computer_name='NIGHT')
        p = w.add_process(process_id=10 + i, process_name='a.exe')
        for k, m in enumerate(mins):
            at = midnight + dt.timedelta(minutes=m)
            w.add_event(
                p, EC_FILE_SYSTEM, 20, timestamp=filetime(at), detail=fs_detail(f'C:\\{i}\\{k}')
            )
            written.append((at, f'Logfile-{i}.PML', k))
        paths.append(str(w.write(tmp_path / f'Logfile-{i}.PML')))
    written.sort()
    berlin = ZoneInfo('Europe/Berlin')
    for limit in ([], ['--limit', 4]):
        got = cli('events', *paths, '--rolled', '--format', fmt, '--tz', 'Europe/Berlin', *limit)
        records = [json.loads(line) for line in got.splitlines()]
        want = written[: limit[1]] if limit else written
        assert len(records) == len(want)
        for record, (at, name, k) in zip(records, want):
            if fmt == 'ecs':
                assert record['@timestamp'] == at.strftime('%Y-%m-%dT%H:%M:%S.0000000Z')
                assert (record['event']['sequence'], record['file']['path']) == (
                    k,
                    f'C:\\{name[-5]}\\{k}',
                )
            else:
                local = at.astimezone(berlin)
                offset = local.strftime('%z')
                assert record['datetime'] == (
                    local.strftime('%Y-%m-%dT%H:%M:%S.0000000') + f'{offset[:3]}:{offset[3:]}'
                )
                assert record['timestamp'] == int(at.timestamp()) * 1_000_000
                assert (record['capture'], record['event_index']) == (name, k)
    own = {
        name: per_event(p, fmt, 0).splitlines()
        for p, name in zip(paths, ['Logfile-0.PML', 'Logfile-1.PML'])
    }
    got = cli('events', *paths, '--rolled', '--format', fmt, '--tz', 'UTC')
    expected = [own[name][k] for _, name, k in written]
    if fmt == 'timesketch':
        expected = [
            tagged(own[name][k], name).replace('WS-MIX', 'NIGHT').rstrip('\n')
            for _, name, k in written
        ]
    assert got.splitlines() == expected
