"""The command line where its output goes: terminals, pipes, files and SIEMs;
its filter options, formats and refusals. Expected answers come from the
events as read through the Python API (brute force) or from the fixture."""

import csv
import gzip
import io
import json
import os
import sys
import zipfile

import pytest
from test_api_capture import NTDLL, RUN_KEY, build_capture
from test_expr_semantics import build_mixed

import vantrel_reader
from vantrel_reader.cli import events, main, tour

from pml_writer import (
    EC_NETWORK,
    EC_REGISTRY,
    REG_SZ,
    PmlWriter,
    filetime,
    network_detail,
    reg_set_value,
)

SAMPLE = os.path.join(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))), 'samples', 'sample.pml'
)

LONG_PATH = 'C:\\' + '\\'.join(f'folder{i:02d}' for i in range(20)) + '\\end.txt'


@pytest.fixture
def capture_path(pml_file):
    return pml_file(build_capture())


@pytest.fixture(scope='module')
def mixed_path(tmp_path_factory):
    path = tmp_path_factory.mktemp('mixed') / 'mixed.pml'
    path.write_bytes(build_mixed().to_bytes())
    return str(path)


@pytest.fixture
def run(capsys, monkeypatch):
    """run(*args, tty=False) -> (status, stdout, stderr); tty makes stdout
    a terminal 60 columns wide."""

    def call(*args, tty=False, columns=60):
        monkeypatch.setenv('COLUMNS', str(columns))
        monkeypatch.setattr(sys.stdout, 'isatty', lambda: tty)
        status = main([str(a) for a in args])
        out, err = capsys.readouterr()
        return status, out, err

    return call


def read(path, where=None, fields=('pid',), tz=0):
    with vantrel_reader.open(path, tz=tz) as cap:
        return list(cap.events(where, list(fields)))


def index_list(events):
    return [e['event_index'] for e in events]


# -- version and help --------------------------------------------------------------


def test_version_has_one_source(run):
    status, out, _ = run('--version')
    assert status == 0
    assert out == f'vantrel-reader {vantrel_reader.__version__}\n'
    from vantrel_reader import _version

    assert vantrel_reader.__version__ == _version.__version__


@pytest.mark.parametrize(
    'command, words',
    [
        (
            'events',
            [
                'timesketch',
                'ecs',
                'cards',
                'src_ip',
                'contains',
                'startswith',
                '--where-json',
                '--since',
                '+30s',
                'timestamp >=',
                'process_index',
            ],
        ),
        ('count', ['FIELD[,FIELD]', 'event_class', 'json', 'csv', 'in (...)']),
        ('modules', ['--pid', 'json, csv']),
        ('info', ['table, json, csv']),
    ],
)
def test_help_lists_what_arguments_accept(run, command, words):
    status, out, _ = run(command, '--help', columns=200)
    assert status == 0
    for w in words:
        assert w in out, w


# -- tables: cut on terminals only -------------------------------------------------


@pytest.fixture
def long_path_capture(pml_file):
    w = PmlWriter()
    p = w.add_process(
        process_id=10, process_name='writer.exe', command_line='writer.exe ' + 'x' * 150
    )
    w.add_event(
        p,
        EC_REGISTRY,
        4,
        timestamp=filetime('2024-05-01T10:00:00Z'),
        detail=reg_set_value(LONG_PATH, REG_SZ, 'y' * 120),
    )
    w.add_event(
        p,
        EC_REGISTRY,
        4,
        timestamp=filetime('2024-05-03T10:00:00Z'),
        detail=reg_set_value(LONG_PATH, REG_SZ, 'z'),
    )
    return pml_file(w)


def test_piped_tables_never_cut(run, long_path_capture):
    for args in (
        ['events', long_path_capture, '--format', 'table'],
        ['processes', long_path_capture],
        ['processes', long_path_capture, '--tree'],
    ):
        status, out, _ = run(*args)
        assert status == 0 and '…' not in out
    assert LONG_PATH in run('events', long_path_capture, '--format', 'table')[1]
    assert 'x' * 150 in run('processes', long_path_capture)[1]


def test_terminal_tables_fit_and_wide_does_not_cut(run, long_path_capture):
    status, out, _ = run('events', long_path_capture, '--format', 'table', tty=True)
    assert status == 0
    assert all(len(line) <= 60 for line in out.splitlines())
    assert '…' in out
    status, out, _ = run('events', long_path_capture, '--format', 'table', '--wide', tty=True)
    assert LONG_PATH in out and '…' not in out


def test_path_gets_the_spare_width(run, long_path_capture):
    status, out, _ = run(
        'events',
        long_path_capture,
        '--format',
        'table',
        '--fields',
        'pid,path,detail',
        tty=True,
        columns=120,
    )
    header, rule = out.splitlines()[:2]
    widths = [len(w) for w in rule.split()]
    assert widths[2] > widths[3]  # path wider than the detail beside it


def test_time_column_shows_the_date_when_events_span_days(run, long_path_capture, capture_path):
    status, out, _ = run(
        'events', long_path_capture, '--format', 'table', '--fields', 'timestamp', tty=True
    )
    assert '2024-05-01 10:00:00.0000000' in out and '2024-05-03 10:00:00.0000000' in out
    status, out, _ = run(
        'events', capture_path, '--format', 'table', '--fields', 'timestamp', tty=True
    )
    assert '2024-05-01' not in out and '10:00:00.0100000' in out


# -- formats of the listings ---------------------------------------------------------


@pytest.mark.parametrize(
    'args',
    [
        ['events', '{c}', '--where', 'pid == 99999'],
        ['count', '{c}', '--by', 'operation', '--where', 'pid == 99999'],
        ['summary', 'files', '{c}', '--where', 'pid == 99999'],
    ],
)
def test_an_empty_result_says_so_on_a_terminal_only(run, capture_path, args):
    words = [a.format(c=capture_path) for a in args]
    status, out, err = run(*words, tty=True)
    assert (status, err) == (0, '')
    assert out.splitlines()[-1] == '(no rows)'
    status, out, _ = run(*words + ['--format', 'csv'], tty=False)
    assert status == 0 and '(no rows)' not in out


RUN_KEY_RULE = """title: Run key to a temp folder with a long title that a narrow terminal cuts
id: 5b6e2c0e-7a4f-4c39-9d0c-2f1e8a7d3b11
logsource:
  category: registry_set
  product: windows
detection:
  selection:
    TargetObject|contains: '\\CurrentVersion\\Run\\'
  condition: selection
level: high
"""


@pytest.mark.parametrize(
    'args',
    [
        ['hunt', '{sample}', '{rule}'],
        ['hunt', '--summary', '{sample}', '{rule}'],
        ['diff', '{small}', '{sample}'],
        ['summary', 'files', '{sample}'],
    ],
)
def test_every_table_is_cut_only_on_a_terminal(run, tmp_path, capture_path, args):
    rule = tmp_path / 'rule.yml'
    rule.write_text(RUN_KEY_RULE)
    words = [a.format(rule=rule, sample=SAMPLE, small=capture_path) for a in args]
    status, out, err = run(*words, tty=True, columns=60)
    assert status == 0, err
    fitted = max(len(line) for line in out.splitlines())
    assert '…' in out  # something was cut to fit
    for tty, extra in ((False, []), (True, ['--wide'])):
        status, out, err = run(*words + extra, tty=tty, columns=60)
        assert status == 0, err
        assert max(len(line) for line in out.splitlines()) > fitted and '…' not in out


def test_info_formats(run, capture_path):
    status, out, _ = run('info', capture_path, '--format', 'json')
    info = json.loads(out)
    assert info['events'] == 8 and info['system']['Computer Name'] == 'WS-TEST'
    assert info['events_per_class'] == {
        'Registry': 3,
        'File System': 3,
        'Network': 1,
        'Profiling': 1,
    }
    status, out, _ = run('info', capture_path, '--format', 'csv')
    rows = dict(csv.reader(io.StringIO(out)))
    assert rows['Events'] == '8' and rows['Events: Network'] == '1'


def test_processes_csv(run, capture_path):
    status, out, _ = run('processes', capture_path, '--format', 'csv')
    rows = list(csv.DictReader(io.StringIO(out)))
    assert [r['pid'] for r in rows] == ['4', '4120', '7044', '666', '900']
    assert rows[2]['command_line'] == 'powershell -nop -w hidden'


def test_modules_by_pid_and_the_hint(run, capture_path):
    status, out, _ = run('modules', capture_path, '--pid', '7044', '--format', 'json')
    assert status == 0
    assert [(m['pid'], m['base_address']) for m in json.loads(out)] == [
        (7044, NTDLL),
        (7044, 0x7FF700000000),
    ]
    status, out, _ = run('modules', capture_path, '--pid', '0x1b84', '--format', 'csv')
    assert list(csv.reader(io.StringIO(out)))[1][:2] == [f'0x{NTDLL:x}', '0x1f0000']
    status, _, err = run('modules', capture_path, '7044')
    assert status == 2
    assert '7044 is the PID of powershell.exe (process index 2): use --pid 7044' in err
    assert run('modules', capture_path)[0] == 2
    assert 'no process has this PID' in run('modules', capture_path, '--pid', '5')[2]


def test_stack_formats_and_no_stack(run, capture_path):
    status, out, _ = run('stack', capture_path, 3, '--format', 'json')
    stack = json.loads(out)
    assert stack['event_index'] == 3 and stack['operation'] == 'RegSetValue'
    assert [f['location'] for f in stack['frames']] == [
        'ntdll.dll+0x9f7c4',
        'powershell.exe+0x1234',
        None,
    ]
    status, out, _ = run('stack', capture_path, 3, '--format', 'csv')
    assert list(csv.reader(io.StringIO(out)))[1] == [
        '0',
        '0x7ff80009f7c4',
        'ntdll.dll+0x9f7c4',
        'C:\\Windows\\System32\\ntdll.dll',
    ]
    status, out, _ = run('stack', capture_path, 0)
    assert status == 0
    assert out.splitlines() == [
        'Stack of event 0: explorer.exe (PID 4120) RegOpenKey HKCU\\Software',
        '(this event has no stack)',
    ]


def test_count_pairs_in_every_format(run, mixed_path):
    events = read(mixed_path, fields=['process_name', 'category'])
    want = {}
    for e in events:
        key = (e['process_name'], e['category'])
        want[key] = want.get(key, 0) + 1
    status, out, _ = run('count', mixed_path, '--by', 'process_name,category', '--format', 'json')
    got = {(r['process_name'], r['category']): r['count'] for r in json.loads(out)}
    assert status == 0 and got == want
    counts = [r['count'] for r in json.loads(out)]
    assert counts == sorted(counts, reverse=True)
    status, out, _ = run(
        'count', mixed_path, '--by', 'process_name,category', '--format', 'csv', '--top', 2
    )
    rows = list(csv.reader(io.StringIO(out)))
    assert rows[0] == ['Count', 'Process Name', 'Category'] and len(rows) == 3
    assert want[(rows[1][1], rows[1][2])] == int(rows[1][0]) == max(want.values())
    status, out, _ = run('count', mixed_path, '--by', 'category', '--where', 'category == "Write"')
    assert out.splitlines()[2].split() == [str(want_sum(want, 'Write')), 'Write']


def want_sum(want, category):
    return sum(n for (_, c), n in want.items() if c == category)


def test_show_prints_every_field_the_detail_and_the_stack(run, capture_path):
    status, out, _ = run('show', capture_path, 3)
    assert status == 0
    assert out.startswith('Event 3\n')
    for words in (
        'Operation',
        'RegSetValue',
        'Command Line',
        'powershell -nop -w hidden',
        RUN_KEY,
        'Detail\n',
        'Data',
        'Stack\n',
        'ntdll.dll+0x9f7c4',
        '0x00000000dead0000',
    ):
        assert words in out, words
    status, out, _ = run('show', capture_path, 0)
    assert out.endswith('Stack\n  (no stack)\n')
    status, out, _ = run('show', capture_path, 4, '--format', 'json')
    ev = json.loads(out)
    # the network columns are the core's fields: the address the capture
    # names c2.example.net and the port it shows as https
    assert (ev['dst_ip'], ev['dst_port'], ev['src_ip'], ev['src_port']) == (
        '203.0.113.7',
        443,
        '10.0.0.5',
        49700,
    )
    assert ev['dst_host'] == 'c2.example.net'
    assert run('show', capture_path, 8)[0] == 2


def test_cards(run, capture_path):
    status, out, _ = run('events', capture_path, '--format', 'cards', '--where', 'pid == 7044')
    blocks = out.split('\n\n')
    assert status == 0 and len(blocks) == 4
    assert blocks[2].splitlines()[0].startswith('#3  2024-05-01T10:00:00.0400000  powershell.exe')
    assert 'Path:' in blocks[2] and RUN_KEY in blocks[2].replace('\n', '').replace(' ', '')


# -- filter options ------------------------------------------------------------------


def test_repeated_where_is_and(run, mixed_path):
    status, out, _ = run(
        'events',
        mixed_path,
        '--where',
        'category == "Write"',
        '--where',
        'pid == 100',
        '--format',
        'jsonl',
        '--fields',
        'pid',
    )
    got = [json.loads(line)['event_index'] for line in out.splitlines()]
    events = read(mixed_path, fields=['category', 'pid'])
    assert got == [e['event_index'] for e in events if e['category'] == 'Write' and e['pid'] == 100]
    assert got


def test_where_json_text_and_file(run, mixed_path, tmp_path):
    tree = {'AND': [['pid', '==', 200], ['operation', 'regex', '^Reg']]}
    want = index_list(read(mixed_path, tree))
    assert want
    for value in (json.dumps(tree), '@' + str(tmp_path / 'tree.json')):
        (tmp_path / 'tree.json').write_text(json.dumps(tree))
        status, out, err = run('events', mixed_path, '--where-json', value, '--format', 'jsonl')
        assert status == 0, err
        assert [json.loads(line)['event_index'] for line in out.splitlines()] == want
    assert 'not JSON' in run('events', mixed_path, '--where-json', '{oops')[2]


@pytest.mark.parametrize(
    'args, keep',
    [
        (['--since', '2024-03-16'], lambda t, first, last: t >= '2024-03-16T00'),
        (['--since', '2024-03-16T01:00+01:00'], lambda t, first, last: t >= '2024-03-16T00'),
        (
            ['--until', '2024-03-15T12:00:00Z'],
            lambda t, first, last: t <= '2024-03-15T12:00:00.0000000',
        ),
        (['--since', '+1h'], lambda t, first, last: _ticks(t) >= _ticks(first) + 3600 * 10**7),
        (
            ['--until', '-2h', '--since', '+1d'],
            lambda t, first, last: (
                _ticks(first) + 86400 * 10**7 <= _ticks(t) <= _ticks(last) - 7200 * 10**7
            ),
        ),
    ],
)
def test_since_and_until(run, mixed_path, args, keep):
    events = read(mixed_path, fields=['timestamp'])
    first, last = events[0]['timestamp'], events[-1]['timestamp']
    want = [e['event_index'] for e in events if keep(e['timestamp'], first, last)]
    status, out, err = run('events', mixed_path, *args, '--format', 'jsonl', '--fields', 'pid')
    assert status == 0, err
    assert [json.loads(line)['event_index'] for line in out.splitlines()] == want
    assert 0 < len(want) < len(events)


def _ticks(text):
    from vantrel_reader.expr import parse_time

    return int(parse_time(text).ticks)


@pytest.mark.parametrize(
    'args, processes',
    [
        (['--pid', '100'], {1, 3}),
        (['--process', 'CHILD.exe'], {2}),
        (['--process', 'child.exe', '--tree'], {2, 3}),
        (['--pid', '100', '--tree'], {1, 2, 3}),
        (['--pid', '300', '--tree'], {4, 5}),  # parents that loop
        (['--pid', '4', '--tree'], {0, 1, 2, 3}),  # a root that names itself as parent
        (['--pid', '301', '--process', 'svc.exe'], {5, 1}),
    ],
)
def test_process_scope(run, mixed_path, args, processes):
    events = read(mixed_path, fields=['process_index'])
    want = [e['event_index'] for e in events if e['process_index'] in processes]
    status, out, err = run('events', mixed_path, *args, '--format', 'jsonl', '--fields', 'pid')
    assert status == 0, err
    assert [json.loads(line)['event_index'] for line in out.splitlines()] == want


# -- SIEM lines and network columns ---------------------------------------------------


def test_timesketch_lines(run, capture_path):
    status, out, _ = run('events', capture_path, '--format', 'timesketch', '--tz', '+02:00')
    records = [json.loads(line) for line in out.splitlines()]
    assert status == 0 and len(records) == 8
    for r in records:
        assert {'message', 'datetime', 'timestamp_desc', 'timestamp'} <= set(r)
    r = records[3]
    assert r['datetime'] == '2024-05-01T12:00:00.0400000+02:00'
    assert r['timestamp'] == 1714557600040000  # microseconds since 1970, UTC
    assert r['timestamp_desc'] == 'Event Time'
    assert r['operation'] == 'RegSetValue' and r['path'] == RUN_KEY and r['pid'] == 7044
    assert 'powershell.exe' in r['message'] and RUN_KEY in r['message']
    net = records[4]
    assert (net['src_ip'], net['src_port'], net['dst_ip'], net['dst_port']) == (
        '10.0.0.5',
        49700,
        '203.0.113.7',
        443,
    )


def test_ecs_lines(run, capture_path):
    status, out, _ = run('events', capture_path, '--format', 'ecs')
    records = [json.loads(line) for line in out.splitlines()]
    assert status == 0 and len(records) == 8
    for r in records:
        assert r['@timestamp'].endswith('Z') and r['host'] == {'name': 'WS-TEST'}
        assert 'action' in r['event'] and 'category' in r['event']
    reg = records[3]
    assert reg['@timestamp'] == '2024-05-01T10:00:00.0400000Z'
    assert reg['event']['action'] == 'RegSetValue' and reg['event']['category'] == ['registry']
    assert {k: reg['process'][k] for k in ('pid', 'name', 'command_line')} == {
        'pid': 7044,
        'name': 'powershell.exe',
        'command_line': 'powershell -nop -w hidden',
    }
    assert reg['registry']['path'] == RUN_KEY
    assert reg['registry']['data']['strings'] == ['C:\\Users\\alice\\AppData\\Local\\Temp\\upd.exe']
    assert records[1]['file']['path'].endswith('upd.exe')
    assert records[0]['user'] == {'name': 'CORP\\alice'}
    net = records[4]
    assert net['source'] == {'ip': '10.0.0.5', 'port': 49700}
    # the address the capture resolved, the name it shows, the service's port
    assert net['destination'] == {'ip': '203.0.113.7', 'domain': 'c2.example.net', 'port': 443}


def test_network_columns_and_ipv6_brackets(run, pml_file):
    w = PmlWriter()
    p = w.add_process(process_id=5, process_name='net.exe')
    w.add_event(
        p,
        EC_NETWORK,
        5,
        timestamp=filetime('2024-05-01T10:00:00Z'),
        detail=network_detail('fe80::1', 50000, '2001:db8::7', 443),
    )
    w.add_event(
        p,
        EC_NETWORK,
        5,
        timestamp=filetime('2024-05-01T10:00:01Z'),
        detail=network_detail('10.0.0.1', 50001, '192.0.2.9', 80),
    )
    path = pml_file(w)
    status, out, _ = run(
        'events', path, '--fields', 'path,src_ip,src_port,dst_ip,dst_port', '--format', 'csv'
    )
    rows = list(csv.reader(io.StringIO(out)))
    assert rows[0] == ['Path', 'Source IP', 'Source Port', 'Destination IP', 'Destination Port']
    v6 = ['fe80:0000:0000:0000:0000:0000:0000:0001', '2001:0db8:0000:0000:0000:0000:0000:0007']
    assert rows[1] == [f'[{v6[0]}]:50000 -> [{v6[1]}]:443', v6[0], '50000', v6[1], '443']
    assert rows[2] == ['10.0.0.1:50001 -> 192.0.2.9:80', '10.0.0.1', '50001', '192.0.2.9', '80']
    status, out, _ = run('events', path, '--format', 'ecs')
    first = json.loads(out.splitlines()[0])
    assert first['source'] == {'ip': 'fe80::1', 'port': 50000}
    assert first['destination'] == {'ip': '2001:db8::7', 'port': 443}


# -- refusals ------------------------------------------------------------------------


@pytest.mark.parametrize(
    'kind, data',
    [
        ('gzip', gzip.compress(b'PML_' + bytes(100))),
        ('zip', b'PK\x03\x04' + bytes(100)),
        ('7z', b'7z\xbc\xaf\x27\x1c' + bytes(100)),
        ('xz', b'\xfd7zXZ\x00' + bytes(100)),
        ('bzip2', b'BZh91AY' + bytes(100)),
    ],
)
def test_compressed_captures_are_named(run, tmp_path, kind, data):
    path = tmp_path / 'capture.pml'
    path.write_bytes(data)
    status, _, err = run('info', path)
    assert status == 1
    assert f'this is a {kind} file; decompress it first' in err


def test_a_real_zip_of_a_capture(run, tmp_path, capture_path):
    path = tmp_path / 'capture.zip'
    with zipfile.ZipFile(path, 'w') as z:
        z.write(capture_path, 'capture.pml')
    assert 'this is a zip file; decompress it first' in run('events', path)[2]


@pytest.mark.parametrize(
    'args, words',
    [
        (['events', '{c}', '--threads', '-1'], 'must be at least 0'),
        (['events', '{c}', '--limit', '-1'], 'must be at least 0'),
        (['count', '{c}', '--by', 'pid', '--top', '0'], 'must be at least 1'),
        (['count', '{c}', '--by', 'pid,pid'], 'names a field twice'),
        (['count', '{c}', '--by', 'pid,nope'], "unknown field 'nope'"),
        (['count', '{c}', '--by', 'operaton'], "did you mean 'operation'"),
        (['events', '{c}', '--fields', 'pid,proces_name'], "did you mean 'process_name'"),
        (['events', '{c}', '--output', 'x.csv.bz2'], 'compressed as .gz or .zst'),
        (['events', '{c}', '--tree'], '--tree needs --pid or --process'),
        (['events', '{c}', '--pid', '12345'], 'no process has this PID'),
        (['events', '{c}', '--process', 'powershel.exe'], "did you mean 'powershell.exe'"),
        (['events', '{c}', '--since', 'yesterday'], '--since: invalid time'),
        (['events', '{c}', '--where', 'pid == 1', '--where', 'pid == 7044.5'], 'Invalid integer'),
        (['events', '{c}', '--where', 'operation == "RegSetVal"'], "did you mean 'RegSetValue'"),
        (['modules', '{c}', '2', '--pid', '7044'], 'not both'),
        (['stack', '{c}', 'x'], 'invalid number'),
    ],
)
def test_bad_arguments_are_refused_in_one_line(run, capture_path, tmp_path, args, words):
    os.chdir(tmp_path)
    status, out, err = run(*[a.format(c=capture_path) for a in args])
    assert status == 2
    assert err.count('\n') == 1 and words in err
    assert not os.path.exists(tmp_path / 'x.csv.bz2')


# -- the tour on a big capture ---------------------------------------------------------


def test_tour_stays_short(pml_file, run):
    w = PmlWriter()
    parent = w.add_process(process_id=1, process_name='parent.exe')
    procs = [
        w.add_process(process_id=100 + i, parent_process_index=parent, process_name=f'p{i}.exe')
        for i in range(60)
    ]
    t = filetime('2024-05-01T10:00:00Z')
    for i in range(3000):
        w.add_event(
            procs[i % 60],
            EC_REGISTRY,
            4,
            timestamp=t + i,
            detail=reg_set_value(RUN_KEY + str(i), REG_SZ, 'x'),
        )
    status, out, err = run('tour', pml_file(w), columns=80)
    assert status == 0, err
    assert len(out.splitlines()) < 120
    assert f'... {61 - tour.TOUR_PROCESSES} more' in out
    assert f'... {3000 - tour.TOUR_EXAMPLES:,} more' in out
    assert 'the stack of event 0' in out


@pytest.mark.parametrize(
    'width, expect',
    [
        # Index, Time, Process, PID, Operation, Path, Result, Detail; gaps of 2
        (None, [5, 16, 14, 4, 14, 60, 13, 80]),
        (300, [5, 16, 14, 4, 14, 60, 13, 80]),
        (120, [5, 16, 14, 4, 14, 28, 13, 12]),  # the path before the detail
        (160, [5, 16, 14, 4, 14, 60, 13, 20]),
        (80, [5, 16, 8, 4, 8, 9, 8, 8]),  # numbers and the time stay whole
    ],
)
def test_event_table_widths(width, expect):
    cols = [
        'event_index',
        'timestamp',
        'process_name',
        'pid',
        'operation',
        'path',
        'result',
        'detail',
    ]
    natural = [5, 16, 14, 4, 14, 60, 13, 80]
    got = events.event_widths(natural, cols, width)
    assert got == expect
    if width:
        assert sum(got) + 2 * (len(cols) - 1) <= width
