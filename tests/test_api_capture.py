"""The Python API on captures written by the test writer."""

import csv
import io
import json
import sys

import pytest

import vantrel_reader

from pml_writer import (
    EC_FILE_SYSTEM,
    EC_NETWORK,
    EC_PROFILING,
    EC_REGISTRY,
    REG_SZ,
    Module,
    PmlWriter,
    filetime,
    fs_create_tail,
    fs_detail,
    io_create,
    io_read_write,
    network_detail,
    profiling,
    reg_open_key,
    reg_query_value,
    reg_set_value,
)

T0 = filetime('2024-05-01T10:00:00Z')
MS = 10_000
NTDLL = 0x7FF800000000
PS_EXE = 0x7FF700000000
RUN_KEY = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\Updater'
PAYLOAD = 'C:\\Users\\alice\\AppData\\Local\\Temp\\upd.exe'
ODD_NAME = 'odd\udcff\ud800.exe'  # not valid Unicode in the capture


def build_capture():
    """Eight events of five processes: explorer.exe starts powershell.exe,
    which drops a file, writes a Run-key value and connects out; a process
    with an undecodable name and an orphan process are there too.

    Index  process         event
    0      explorer.exe    RegOpenKey HKCU\\Software
    1      powershell.exe  CreateFile PAYLOAD
    2      powershell.exe  WriteFile PAYLOAD
    3      powershell.exe  RegSetValue RUN_KEY (stack: ntdll, powershell.exe, nowhere)
    4      powershell.exe  TCP Connect 10.0.0.5:49700 -> c2.example.net:https
    5      ODD_NAME        RegQueryValue, NAME NOT FOUND
    6      orphan.exe      Thread Profiling
    7      explorer.exe    ReadFile C:\\missing.txt, NAME NOT FOUND
    """
    w = PmlWriter(computer_name='WS-TEST')
    system = w.add_process(process_id=4, process_name='System')
    explorer = w.add_process(
        process_id=4120,
        parent_process_index=system,
        process_name='explorer.exe',
        user='CORP\\alice',
        command_line='C:\\Windows\\Explorer.EXE',
        start_time=T0,
    )
    ps = w.add_process(
        process_id=7044,
        parent_process_id=4120,
        parent_process_index=explorer,
        process_name='powershell.exe',
        command_line='powershell -nop -w hidden',
        start_time=T0 + 5 * MS,
        modules=[
            Module(NTDLL, 0x1F0000, 'C:\\Windows\\System32\\ntdll.dll'),
            Module(PS_EXE, 0x80000, 'C:\\Windows\\powershell.exe'),
        ],
    )
    odd = w.add_process(process_id=666, parent_process_index=ps, process_name=ODD_NAME)
    orphan = w.add_process(process_id=900, parent_process_index=99, process_name='orphan.exe')
    w.add_host('203.0.113.7', 'c2.example.net')
    w.add_port(443, 'https')
    times = iter(range(T0 + 10 * MS, T0 + 10_000 * MS, 10 * MS))

    def event(proc, cls, op, **kw):
        w.add_event(proc, cls, op, timestamp=next(times), **kw)

    event(explorer, EC_REGISTRY, 0, thread_id=1, detail=reg_open_key('HKCU\\Software', 0x20019))
    event(
        ps,
        EC_FILE_SYSTEM,
        20,
        thread_id=2,
        duration=1234,
        detail=fs_detail(PAYLOAD, io=io_create(8, 2), tail=fs_create_tail(0x40000000)),
    )
    event(
        ps, EC_FILE_SYSTEM, 24, thread_id=2, detail=fs_detail(PAYLOAD, io=io_read_write(8, 0, 4096))
    )
    event(
        ps,
        EC_REGISTRY,
        4,
        thread_id=2,
        stack=[NTDLL + 0x9F7C4, PS_EXE + 0x1234, 0xDEAD0000],
        detail=reg_set_value(RUN_KEY, REG_SZ, PAYLOAD),
    )
    event(
        ps, EC_NETWORK, 5, thread_id=3, detail=network_detail('10.0.0.5', 49700, '203.0.113.7', 443)
    )
    event(
        odd,
        EC_REGISTRY,
        5,
        thread_id=4,
        result=0xC0000034,
        detail=reg_query_value('HKLM\\Software\\' + ODD_NAME, 2),
    )
    event(orphan, EC_PROFILING, 0, detail=profiling(1, 2, 3, 4))
    event(
        explorer,
        EC_FILE_SYSTEM,
        23,
        thread_id=1,
        result=0xC0000034,
        detail=fs_detail('C:\\missing.txt', io=io_read_write(8, 0, 10)),
    )
    return w


@pytest.fixture
def capture_path(pml_file):
    return pml_file(build_capture())


@pytest.fixture
def cap(capture_path):
    with vantrel_reader.open(capture_path) as c:
        yield c


def indices(events):
    return [e['event_index'] for e in events]


# -- opening and what the capture holds ----------------------------------------


def test_open_describes_the_capture(capture_path):
    with vantrel_reader.open(capture_path, tz='+02:00') as c:
        assert len(c) == 8
        assert c.tz_offset == 7200
        assert c.system_details['Computer Name'] == 'WS-TEST'
        assert c.time_span == ('2024-05-01T12:00:00.0100000', '2024-05-01T12:00:00.0800000')
        assert c.core.event_count == 8
    assert c.closed
    with pytest.raises(ValueError, match='closed'):
        len(c)
    with pytest.raises(ValueError, match='closed'):
        c.events()
    c.close()  # again: nothing happens


def test_open_refuses_what_is_not_a_capture(tmp_path):
    with pytest.raises(RuntimeError, match='Cannot open file'):
        vantrel_reader.open(tmp_path / 'missing.pml')
    bad = tmp_path / 'bad.pml'
    bad.write_bytes(b'not a capture')
    with pytest.raises(RuntimeError):
        vantrel_reader.open(bad)
    with pytest.raises(ValueError):
        vantrel_reader.open(bad, tz='somewhere')


def test_empty_capture_has_no_time_span(pml_file):
    with vantrel_reader.open(pml_file(PmlWriter())) as c:
        assert len(c) == 0 and c.time_span is None
        assert list(c.events()) == [] and c.count('pid') == []


def test_processes_tree_and_modules(cap):
    assert [p['process_name'] for p in cap.processes()] == [
        'System',
        'explorer.exe',
        'powershell.exe',
        ODD_NAME,
        'orphan.exe',
    ]
    shape = [
        (n.process['process_name'], [c.process_index for c in n.children])
        for root in cap.process_tree()
        for _, n in root.walk()
    ]
    assert shape == [
        ('System', [1]),
        ('explorer.exe', [2]),
        ('powershell.exe', [3]),
        (ODD_NAME, []),
        ('orphan.exe', []),
    ]
    ps_node = cap.process_tree()[0].children[0].children[0]
    for process in (2, ps_node, ps_node.process):
        assert [m['path'] for m in cap.modules(process)] == [
            'C:\\Windows\\System32\\ntdll.dll',
            'C:\\Windows\\powershell.exe',
        ]
    assert cap.modules(0) == []
    with pytest.raises(IndexError):
        cap.modules(99)


def test_time_zone_moves_every_time_stamp(capture_path):
    for tz, first in (('UTC', '10:00:00.01'), ('-05:30', '04:30:00.01'), (3600, '11:00:00.01')):
        with vantrel_reader.open(capture_path, tz=tz) as c:
            assert next(c.events(fields=['timestamp']))['timestamp'][11:22] == first
            assert c.processes()[1]['start_time'][11:19] == first[:8]


# -- events ----------------------------------------------------------------------


def test_events_default_and_chosen_fields(cap):
    first = next(cap.events())
    assert list(first) == [
        'event_index',
        'timestamp',
        'process_name',
        'pid',
        'operation',
        'path',
        'result',
        'detail',
    ]
    assert (first['process_name'], first['operation'], first['path']) == (
        'explorer.exe',
        'RegOpenKey',
        'HKCU\\Software',
    )
    chosen = list(cap.events(fields='pid,stacktrace,pid'))
    assert [list(e) for e in chosen] == [['event_index', 'pid', 'stacktrace']] * 8
    assert chosen[3]['stacktrace'] == [NTDLL + 0x9F7C4, PS_EXE + 0x1234, 0xDEAD0000]
    assert indices(cap.events(limit=3)) == [0, 1, 2]
    with pytest.raises(ValueError, match="unknown field 'Pid'"):
        cap.events(fields=['Pid'])
    with pytest.raises(ValueError):
        cap.events(batch_size=0)


class RecordingCore:
    """Passes calls to the real core and notes them."""

    def __init__(self, core):
        self.core, self.calls = core, []

    def __getattr__(self, name):
        attr = getattr(self.core, name)
        if not callable(attr):
            return attr

        def call(*args):
            self.calls.append((name, args[0] if name == 'read_events_batch' else None))
            return attr(*args)

        return call


def test_events_filter_once_and_read_lazily_in_batches(cap):
    rec = cap._core = RecordingCore(cap.core)
    it = cap.events('process_name ~ "shell"', fields=['pid'], batch_size=2)
    assert [name for name, _ in rec.calls] == ['select_events']
    assert next(it)['event_index'] == 1
    assert rec.calls[1:] == [('read_events_batch', [1, 2])]
    assert indices(it) == [2, 3, 4]
    assert rec.calls[1:] == [('read_events_batch', [1, 2]), ('read_events_batch', [3, 4])]

    rec.calls.clear()  # no filter: no scan, every index in order
    assert indices(cap.events(fields=['pid'], batch_size=5)) == list(range(8))
    assert [name for name, _ in rec.calls] == ['read_events_batch'] * 2


WHERE = [
    ('operation == "RegSetValue"', [3]),
    ('operation == "regsetvalue"', [3]),  # names ignore case
    (r'path ~ "\\CurrentVersion\\Run"', [3]),
    (r'path == "C:\missing.txt"', [7]),
    ('path == "C:.missing.txt"', []),  # == is not a pattern
    ('result != "SUCCESS"', [5, 7]),
    ('process_name ~ "powershell" and not operation == "WriteFile"', [1, 3, 4]),
    ('event_class == "Network" or (pid == 4120 and operation ~ "Read")', [4, 7]),
    ('operation == "TCP Connect"', [4]),
    ('timestamp >= "2024-05-01T10:00:00.05" and timestamp < "2024-05-01T10:00:00.07"', [4, 5]),
    ('pid == 666', [5]),
    ({'AND': [['pid', '==', 7044], ['operation', 'regex', 'File']]}, [1, 2]),
    (['tid', '>', 3], [5]),
]


@pytest.mark.parametrize('where, expected', WHERE, ids=[str(w) for w, _ in WHERE])
def test_where(cap, where, expected):
    assert indices(cap.events(where, fields=['pid'])) == expected


def test_where_reads_time_stamps_in_the_capture_time_zone(capture_path):
    with vantrel_reader.open(capture_path, tz='+02:00') as c:
        assert indices(c.events('timestamp >= "2024-05-01T12:00:00.07"')) == [6, 7]


@pytest.mark.parametrize(
    'where, words',
    [
        ('pid ==', 'position 6'),
        ('pid == "abc"', 'Invalid integer'),  # refused by the core
        ('path ~ "("', 'invalid filter'),  # a pattern the core cannot compile
        (['Pid', '==', 4], "Unknown field: 'Pid'"),
        ({'AND': [['pid', '==', 4]]}, 'requires at least 2 children'),
    ],
)
def test_bad_where_raises_value_error(cap, where, words):
    with pytest.raises(ValueError, match=words.replace('(', r'\(')):
        cap.events(where)


# -- stacks and counts -------------------------------------------------------------


def test_stack_resolves_addresses_against_the_process_modules(cap):
    frames = cap.stack(3)
    assert [str(f) for f in frames] == ['ntdll.dll+0x9f7c4', 'powershell.exe+0x1234', '0xdead0000']
    assert frames[0].module_path == 'C:\\Windows\\System32\\ntdll.dll'
    assert (frames[0].module_base, frames[0].offset) == (NTDLL, 0x9F7C4)
    assert cap.stack(0) == []
    with pytest.raises(IndexError):
        cap.stack(8)


def test_count(cap):
    assert cap.count('process_name') == [
        ('powershell.exe', 4),
        ('explorer.exe', 2),
        (ODD_NAME, 1),
        ('orphan.exe', 1),
    ]
    assert cap.count('result', where='pid == 4120') == [('SUCCESS', 1), ('NAME NOT FOUND', 1)]
    assert cap.count('event_class', top=1) == [('Registry', 3)]
    assert cap.count('stacktrace', where='operation == "RegSetValue"') == [
        ((NTDLL + 0x9F7C4, PS_EXE + 0x1234, 0xDEAD0000), 1)
    ]
    with pytest.raises(ValueError, match='unknown field'):
        cap.count('nope')


# -- exports -----------------------------------------------------------------------


def read_csv(text):
    return list(csv.reader(io.StringIO(text)))


def test_csv_export_uses_the_familiar_columns(cap, tmp_path):
    out = tmp_path / 'events.csv'
    assert cap.to_csv(out) == 8
    rows = read_csv(out.read_text(encoding='utf-8'))
    assert rows[0] == [
        'Time of Day',
        'Process Name',
        'PID',
        'Operation',
        'Path',
        'Result',
        'Detail',
    ]
    assert len(rows) == 9
    assert rows[4][1:6] == ['powershell.exe', '7044', 'RegSetValue', RUN_KEY, 'SUCCESS']
    assert rows[7][4] == ''  # profiling events have no path
    assert rows[6][1] == 'odd\\udcff\\ud800.exe'  # undecodable names are escaped
    profiling_detail = list(cap.events())[6]['detail']
    assert rows[7][6] == ', '.join(f'{k}: {v}' for k, v in profiling_detail.items())
    assert rows[7][6].startswith('User Time: ')


def test_csv_export_to_a_file_object_with_chosen_fields(cap):
    buf = io.StringIO()
    assert (
        cap.to_csv(
            buf,
            where='operation == "RegSetValue"',
            fields=['event_index', 'stacktrace', 'is_64_bit'],
        )
        == 1
    )
    assert read_csv(buf.getvalue()) == [
        ['Event Index', 'Stack', '64-bit'],
        ['3', f'0x{NTDLL + 0x9F7C4:x} 0x{PS_EXE + 0x1234:x} 0xdead0000', 'True'],
    ]


def lossless(value):
    """A value with each lone surrogate of its texts written as "\\udxxx"."""
    if isinstance(value, str):
        return ''.join(f'\\u{ord(c):04x}' if 0xD800 <= ord(c) <= 0xDFFF else c for c in value)
    if isinstance(value, dict):
        return {lossless(k): lossless(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(lossless(v) for v in value)
    return value


def test_jsonl_export_round_trips(cap, tmp_path):
    out = tmp_path / 'events.jsonl'
    assert cap.to_jsonl(out, fields=['process_name', 'stacktrace', 'detail', 'pid']) == 8
    lines = out.read_bytes().decode('utf-8').splitlines()
    records = [json.loads(line) for line in lines]
    events = cap.events(fields=['process_name', 'stacktrace', 'detail', 'pid'])
    assert records == [lossless(ev) for ev in events]
    # strict JSON: lone surrogates as the text the columns hold for them
    assert records[5]['process_name'] == lossless(ODD_NAME) == 'odd\\udcff\\ud800.exe'
    buf = io.StringIO()
    cap.to_jsonl(buf, where='pid == 900', fields=['pid'])
    assert buf.getvalue() == '{"event_index": 6, "pid": 900}\n'


def test_a_bad_filter_leaves_the_output_file_alone(cap, tmp_path):
    out = tmp_path / 'keep.csv'
    out.write_text('precious')
    for export in (cap.to_csv, cap.to_jsonl):
        with pytest.raises(ValueError):
            export(out, where='path ~ "("')
    assert out.read_text() == 'precious'


@pytest.mark.parametrize(
    'call, extra',
    [
        (lambda c, tmp: c.to_dataframe(), 'pandas'),
        (lambda c, tmp: c.to_parquet(tmp / 'x.parquet'), 'parquet'),
    ],
)
def test_missing_extras_are_named(cap, tmp_path, monkeypatch, call, extra):
    for name in ('pandas', 'pyarrow', 'pyarrow.parquet'):
        monkeypatch.setitem(sys.modules, name, None)
    with pytest.raises(ImportError, match=rf'vantrel-reader\[{extra}\]'):
        call(cap, tmp_path)
    assert not (tmp_path / 'x.parquet').exists()


def test_dataframe(cap):
    pd = pytest.importorskip('pandas')
    df = cap.to_dataframe(
        where='pid == 7044', fields=['operation', 'pid', 'stacktrace'], batch_size=2
    )
    assert isinstance(df, pd.DataFrame)
    assert list(df.index) == [1, 2, 3, 4] and df.index.name == 'event_index'
    assert list(df.columns) == ['operation', 'pid', 'stacktrace']
    assert df.loc[3, 'operation'] == 'RegSetValue'
    assert df.loc[3, 'stacktrace'] == [NTDLL + 0x9F7C4, PS_EXE + 0x1234, 0xDEAD0000]
    assert cap.to_dataframe(where='pid == 1').empty


def test_parquet_in_row_groups(cap, tmp_path):
    pq = pytest.importorskip('pyarrow.parquet')
    out = tmp_path / 'events.parquet'
    fields = ['process_name', 'pid', 'virtualized', 'stacktrace', 'detail']
    assert cap.to_parquet(out, fields=fields, batch_size=3) == 8
    f = pq.ParquetFile(out)
    assert f.metadata.num_row_groups == 3
    table = f.read()
    assert table.column_names == ['event_index'] + fields
    rows = table.to_pylist()
    assert [r['event_index'] for r in rows] == list(range(8))
    assert rows[3]['stacktrace'] == [NTDLL + 0x9F7C4, PS_EXE + 0x1234, 0xDEAD0000]
    assert rows[5]['process_name'] == 'odd\\udcff\\ud800.exe'
    assert rows[6]['detail'] == json.dumps(
        next(cap.events('pid == 900', fields=['detail']))['detail'], ensure_ascii=False
    )
    assert rows[0]['virtualized'] is False


OPEN_FAILURES = [
    # (what the path names, the OSError class, the core's message prefix)
    ('missing', FileNotFoundError, 'Cannot open file: '),
    ('directory', IsADirectoryError, 'Cannot mmap file: '),
    ('unreadable', PermissionError, 'Cannot open file: '),
]

OPEN_CHILD = r'''
import json, os, sys
import vantrel_reader
import vantrel_reader._pml_core
path, kind = sys.argv[1], sys.argv[2]
if kind == 'unreadable' and os.geteuid() == 0:
    os.setgid(65534); os.setuid(65534)  # root reads every file: drop to nobody
try:
    vantrel_reader.open(path)
    print(json.dumps(None))
except Exception as exc:
    print(json.dumps([[c.__name__ for c in type(exc).__mro__], str(exc), exc.errno]))
'''


@pytest.mark.parametrize('kind, os_error, prefix', OPEN_FAILURES)
def test_open_failures_of_the_system_are_os_errors(tmp_path, kind, os_error, prefix):
    # Raised as the matching OSError with errno, and still as the
    # RuntimeError (CaptureError) with the core's message.
    import errno
    import subprocess
    import sys

    target = {'missing': tmp_path / 'missing.pml', 'directory': tmp_path}.get(kind)
    if kind == 'unreadable':
        target = tmp_path / 'secret.pml'
        target.write_bytes(PmlWriter().to_bytes())
        target.chmod(0o600)
    proc = subprocess.run(
        [sys.executable, '-c', OPEN_CHILD, str(target), kind],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    classes, message, number = json.loads(proc.stdout)
    assert {os_error.__name__, 'CaptureError', 'RuntimeError'} <= set(classes)
    assert message == prefix + str(target)
    assert (
        number
        == {'missing': errno.ENOENT, 'directory': errno.EISDIR, 'unreadable': errno.EACCES}[kind]
    )
