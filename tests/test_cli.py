"""The vantrel-reader command line, run in-process and as a program."""

import csv
import io
import json
import os
import subprocess
import sys

import pytest
from test_api_capture import NTDLL, ODD_NAME, RUN_KEY, build_capture, lossless

from vantrel_reader import capture as capture_module
from vantrel_reader.cli import main

from pml_writer import EC_FILE_SYSTEM, PmlWriter, fs_detail

ODD_LOSSLESS = lossless(ODD_NAME)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SAMPLE = os.path.join(ROOT, 'samples', 'sample.pml')


@pytest.fixture
def capture_path(pml_file):
    return pml_file(build_capture())


@pytest.fixture
def run(capsys, monkeypatch):
    """run(*args) -> (exit status, stdout, stderr), with a terminal 100 wide."""
    monkeypatch.setenv('COLUMNS', '100')

    def call(*args):
        status = main([str(a) for a in args])
        out, err = capsys.readouterr()
        return status, out, err

    return call


def table_rows(out):
    lines = out.splitlines()
    assert set(lines[1].replace(' ', '')) == {'-'}  # header, rule, rows
    return [line.split() for line in lines[2:]]


# -- info, processes, modules, stack, count ------------------------------------------


def test_info(run, capture_path):
    status, out, err = run('info', capture_path, '--tz', '+02:00')
    assert (status, err) == (0, '')
    assert 'Computer Name       WS-TEST' in out
    assert 'Events              8' in out
    assert 'First event         2024-05-01T12:00:00.0100000 (UTC+02:00)' in out
    per_class = out.split('Events per class\n')[1].splitlines()
    assert [line.split() for line in per_class] == [
        ['Registry', '3'],
        ['File', 'System', '3'],
        ['Network', '1'],
        ['Profiling', '1'],
    ]


def test_processes_table_tree_and_json(run, capture_path):
    status, out, _ = run('processes', capture_path)
    rows = table_rows(out)
    assert status == 0 and [r[:4] for r in rows[:3]] == [
        ['0', '4', '0', 'System'],
        ['1', '4120', '0', 'explorer.exe'],
        ['2', '7044', '4120', 'powershell.exe'],
    ]
    assert rows[3][3] == 'odd\\udcff\\ud800.exe'

    status, out, _ = run('processes', capture_path, '--tree')
    lines = out.splitlines()
    start = lines[1].index('-', 13)  # the third column: the process
    end = lines[1].index(' ', start)
    names = [line[start:end].rstrip() for line in lines[2:]]
    assert names == [
        'System',
        '└─ explorer.exe',
        '   └─ powershell.exe',
        '      └─ odd\\udcff\\ud800.exe',
        'orphan.exe',
    ]

    status, out, _ = run('processes', capture_path, '--tree', '--format', 'json')
    tree = json.loads(out)
    assert [p['process_name'] for p in tree] == ['System', 'orphan.exe']
    # strict JSON: the lone surrogates as the columns hold them, "\udcff" text
    assert tree[0]['children'][0]['children'][0]['children'][0]['process_name'] == ODD_LOSSLESS

    status, out, _ = run('processes', capture_path, '--format', 'json')
    assert [p['pid'] for p in json.loads(out)] == [4, 4120, 7044, 666, 900]


def test_modules(run, capture_path):
    status, out, _ = run('modules', capture_path, 2)
    assert status == 0
    assert [r[:3] for r in table_rows(out)] == [
        [f'0x{NTDLL:x}', '0x1f0000', 'C:\\Windows\\System32\\ntdll.dll'],
        ['0x7ff700000000', '0x80000', 'C:\\Windows\\powershell.exe'],
    ]
    status, out, _ = run('modules', capture_path, 2, '--format', 'json')
    assert [m['base_address'] for m in json.loads(out)] == [NTDLL, 0x7FF700000000]


def test_stack(run, capture_path):
    status, out, _ = run('stack', capture_path, 3)
    assert status == 0
    heading, out = out.split('\n\n', 1)
    assert heading == f'Stack of event 3: powershell.exe (PID 7044) RegSetValue {RUN_KEY}'
    assert [r[:3] for r in table_rows(out)] == [
        ['0', '0x7ff80009f7c4', 'ntdll.dll+0x9f7c4'],
        ['1', '0x7ff700001234', 'powershell.exe+0x1234'],
        ['2', '0xdead0000'],
    ]


def test_count(run, capture_path):
    status, out, _ = run(
        'count',
        capture_path,
        '--by',
        'process_name',
        '--where',
        'event_class != "Profiling"',
        '--top',
        '3',
    )
    assert status == 0
    assert table_rows(out) == [
        ['4', 'powershell.exe'],
        ['2', 'explorer.exe'],
        ['1', 'odd\\udcff\\ud800.exe'],
    ]


# -- events ------------------------------------------------------------------------


def test_events_csv_to_a_pipe_by_default(run, capture_path):
    status, out, err = run('events', capture_path, '--where', 'pid == 7044', '--limit', '3')
    rows = list(csv.reader(io.StringIO(out)))
    assert (status, err) == (0, '')
    assert rows[0] == [
        'Time of Day',
        'Process Name',
        'PID',
        'Operation',
        'Path',
        'Result',
        'Detail',
    ]
    assert [r[3] for r in rows[1:]] == ['CreateFile', 'WriteFile', 'RegSetValue']


def test_events_jsonl_with_fields_and_time_zone(run, capture_path):
    status, out, _ = run(
        'events',
        capture_path,
        '--format',
        'jsonl',
        '--fields',
        'timestamp,process_name',
        '--tz',
        '-01:00',
        '--threads',
        '1',
    )
    records = [json.loads(line) for line in out.splitlines()]
    assert status == 0 and len(records) == 8
    assert records[0] == {
        'event_index': 0,
        'timestamp': '2024-05-01T09:00:00.0100000-01:00',
        'process_name': 'explorer.exe',
    }
    assert records[5]['process_name'] == ODD_LOSSLESS


def test_events_table(run, capture_path):
    status, out, _ = run(
        'events',
        capture_path,
        '--format',
        'table',
        '--fields',
        'pid,operation,path',
        '--where',
        'result != "SUCCESS"',
    )
    assert status == 0
    assert out.splitlines()[0].split() == ['Index', 'PID', 'Operation', 'Path']
    assert table_rows(out) == [
        ['5', '666', 'RegQueryValue', 'HKLM\\Software\\odd\\udcff\\ud800.exe'],
        ['7', '4120', 'ReadFile', 'C:\\missing.txt'],
    ]
    assert all(len(line) <= 100 for line in out.splitlines())


@pytest.mark.parametrize(
    'name, check',
    [
        ('out.csv', lambda text: text.startswith('Time of Day,')),
        ('out.jsonl', lambda text: json.loads(text.splitlines()[0])['event_index'] == 3),
        ('out.ndjson', lambda text: json.loads(text.splitlines()[0])['event_index'] == 3),
    ],
)
def test_events_output_format_follows_the_suffix(run, capture_path, tmp_path, name, check):
    out_file = tmp_path / name
    status, out, _ = run(
        'events', capture_path, '--where', 'operation == "RegSetValue"', '--output', out_file
    )
    assert (status, out) == (0, '')
    assert check(out_file.read_text(encoding='utf-8'))


def test_events_parquet(run, capture_path, tmp_path):
    pq = pytest.importorskip('pyarrow.parquet')
    out_file = tmp_path / 'out.parquet'
    status, _, _ = run('events', capture_path, '--output', out_file, '--fields', 'path')
    assert status == 0
    assert pq.read_table(out_file).column('path').to_pylist()[3] == RUN_KEY


def test_progress_bar_goes_to_a_terminal_stderr_only(run, capture_path, monkeypatch):
    monkeypatch.setattr(capture_module, 'PROGRESS_THRESHOLD', 2)
    monkeypatch.setattr(sys.stderr, 'isatty', lambda: True)
    status, out, err = run('events', capture_path, '--format', 'jsonl', '--fields', 'pid')
    assert status == 0
    assert len(out.splitlines()) == 8 and all(line.startswith('{') for line in out.splitlines())
    assert 'events' in err  # tqdm's bar


# -- errors ------------------------------------------------------------------------

ERRORS = [
    # (arguments, exit status, words of the one-line message)
    (['events', '{capture}', '--where', 'pid =='], 2, 'position 6'),
    (['events', '{capture}', '--where', 'pid == "x"'], 2, 'Invalid integer'),
    (['events', '{capture}', '--where', 'path ~ "["'], 2, 'invalid filter'),
    (['events', '{capture}', '--fields', 'pid,bogus'], 2, "unknown field 'bogus'"),
    (['events', '{capture}', '--format', 'parquet'], 2, '--output'),
    (['events', '{capture}', '--limit', 'many'], 2, 'invalid int value'),
    (['events', '{capture}', '--tz', 'Mars'], 2, 'invalid time zone'),
    (['count', '{capture}', '--by', 'nope'], 2, "unknown field 'nope'"),
    (['modules', '{capture}', '42'], 2, 'process_index 42 not found'),
    (['stack', '{capture}', '99'], 2, 'event index 99 out of range'),
    (['info', '{missing}'], 1, 'cannot open'),
    (['info', '{garbage}'], 1, 'cannot open'),
    (['frobnicate'], 2, 'invalid choice'),
    ([], 2, 'required'),
]


@pytest.mark.parametrize('args, status, words', ERRORS, ids=[' '.join(a) for a, _, _ in ERRORS])
def test_errors_are_one_line_with_a_status(run, capture_path, tmp_path, args, status, words):
    garbage = tmp_path / 'garbage.pml'
    garbage.write_bytes(b'\0' * 100)
    paths = dict(capture=capture_path, missing=tmp_path / 'missing.pml', garbage=garbage)
    got, out, err = run(*[a.format(**paths) for a in args])
    assert got == status
    assert err.count('\n') == 1 and err.startswith('vantrel-reader: error: ')
    assert words in err


# -- as a program --------------------------------------------------------------------


def run_program(*args, **kw):
    return subprocess.run(
        [sys.executable, '-m', 'vantrel_reader', *map(str, args)],
        capture_output=True,
        text=True,
        cwd=ROOT,
        **kw,
    )


def test_closed_pipe_ends_quietly(pml_file):
    w = PmlWriter()
    proc = w.add_process(process_id=1, process_name='x.exe')
    for i in range(20000):
        w.add_event(
            proc,
            EC_FILE_SYSTEM,
            23,
            timestamp=133000000000000000 + i,
            detail=fs_detail(f'C:\\data\\file{i}.bin'),
        )
    path = pml_file(w)
    p = subprocess.Popen(
        [sys.executable, '-m', 'vantrel_reader', 'events', path, '--format', 'csv'],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        cwd=ROOT,
    )
    p.stdout.readline()
    p.stdout.close()  # like `| head -1`
    err = p.stderr.read()
    assert p.wait() == 0
    assert err == b''


def test_undecodable_names_print_on_any_terminal_encoding(capture_path):
    result = run_program('processes', capture_path, env=dict(os.environ, PYTHONIOENCODING='ascii'))
    assert result.returncode == 0 and result.stderr == ''
    assert 'odd\\udcff\\ud800.exe' in result.stdout


def test_tour_of_the_sample_fits_80_columns():
    result = run_program('tour', SAMPLE, env=dict(os.environ, COLUMNS='80'))
    assert (result.returncode, result.stderr) == (0, '')
    out = result.stdout
    assert all(len(line) <= 80 for line in out.splitlines())
    for words in (
        'Computer Name',
        'Events per class',
        'powershell.exe',
        'RegSetValue',
        '\\CurrentVersion\\Run',
        'TCP Connect',
    ):
        assert words in out
