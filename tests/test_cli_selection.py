"""Every command that reads events takes the same selection options and
applies all of them: summaries and the report select what `events` selects,
checked against a brute-force reading of the events' shown values."""

import collections
import datetime as dt
import json
import os
import re
import shutil

import pytest

import vantrel_reader
from vantrel_reader.cli import main

SAMPLE = os.path.join(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))), 'samples', 'sample.pml'
)


def all_events():
    with vantrel_reader.open(SAMPLE) as cap:
        events = list(cap.events(None, ['pid', 'process_index', 'operation', 'timestamp']))
        procs = cap.processes()
    return events, procs


def below(procs, roots):
    """The processes and their descendants, by walking parent links."""
    chosen = set(roots)
    grew = True
    while grew:
        grew = False
        for p in procs:
            if p['parent_process_index'] in chosen and p['process_index'] not in chosen:
                chosen.add(p['process_index'])
                grew = True
    return chosen


def when(text):
    return dt.datetime.fromisoformat(text[:26])


EVENTS, PROCS = all_events()
FIRST = when(EVENTS[0]['timestamp'])
INDEX_OF_PID = {p['pid']: p['process_index'] for p in PROCS}
CMD_TREE = below(PROCS, {INDEX_OF_PID[6312]})

CASES = [
    (
        ['--where', 'pid == 7044', '--where', 'operation == "RegSetValue"'],
        lambda e: e['pid'] == 7044 and e['operation'] == 'RegSetValue',
    ),
    (['--where', 'pid == 99999999', '--where', 'operation == "RegSetValue"'], lambda e: False),
    (['--pid', '6312', '--tree'], lambda e: e['process_index'] in CMD_TREE),
    (
        [
            '--process',
            'EXPLORER.EXE',
            '--since',
            '2024-03-14T09:41:09',
            '--until',
            '2024-03-14T09:41:12',
        ],
        lambda e: (
            e['pid'] == 4120 and '2024-03-14T09:41:09' <= e['timestamp'] <= '2024-03-14T09:41:12'
        ),
    ),
    (
        ['--since', '+4s', '--where', 'pid != 7044'],
        lambda e: when(e['timestamp']) >= FIRST + dt.timedelta(seconds=4) and e['pid'] != 7044,
    ),
]


def expected_counts(keep):
    return dict(collections.Counter(e['pid'] for e in EVENTS if keep(e)))


@pytest.mark.parametrize('options, keep', CASES)
def test_summary_selects_like_the_brute_force(capsys, options, keep):
    assert main(['summary', 'processes', SAMPLE, '--format', 'json'] + options) == 0
    rows = json.loads(capsys.readouterr().out)
    assert {r['pid']: r['events'] for r in rows if r['events']} == expected_counts(keep)


@pytest.mark.parametrize('options, keep', CASES)
def test_several_captures_select_each(capsys, tmp_path, options, keep):
    for name in ('a.pml', 'b.pml'):
        shutil.copy(SAMPLE, tmp_path / name)
    assert (
        main(['summary', 'processes', str(tmp_path / '*.pml'), '--format', 'json'] + options) == 0
    )
    rows = json.loads(capsys.readouterr().out)
    want = expected_counts(keep)
    for name in ('a.pml', 'b.pml'):
        assert {r['pid']: r['events'] for r in rows if r['capture'] == name and r['events']} == want


@pytest.mark.parametrize('options, keep', CASES)
def test_report_selects_like_the_brute_force(capsys, tmp_path, options, keep):
    out = tmp_path / 'r.html'
    assert main(['report', SAMPLE, '-o', str(out)] + options) == 0
    html = out.read_text(encoding='utf-8')
    shown = re.search(r'<div class="k">Events</div><div class="v">([\d,]+)', html).group(1)
    assert int(shown.replace(',', '')) == sum(expected_counts(keep).values())
    assert 'filter <code>' in html


def test_scope_naming_no_process_is_a_usage_error(capsys):
    assert main(['summary', 'processes', SAMPLE, '--pid', '12345']) == 2
    assert 'no process has this PID' in capsys.readouterr().err
    assert main(['report', SAMPLE, '-o', os.devnull, '--tree']) == 2
    assert '--tree needs --pid or --process' in capsys.readouterr().err


# -- hunt, convert and diff select like events -------------------------------------

RULES = (
    'title: every image\nid: 0b8a4c52-0000-4000-8000-000000000011\nstatus: test\n'
    'logsource: {category: image_load, product: windows}\n'
    "detection: {sel: {ImageLoaded|contains: '\\'}, condition: sel}\nlevel: low\n"
    '---\n'
    'title: every file\nid: 0b8a4c52-0000-4000-8000-000000000012\nstatus: test\n'
    'logsource: {category: file_event, product: windows}\n'
    "detection: {sel: {TargetFilename|contains: '\\'}, condition: sel}\nlevel: low\n"
)
BY_INDEX = {}  # event_index -> event, filled below
with vantrel_reader.open(SAMPLE) as _cap:
    for _e in _cap.events(None, ['pid', 'process_index', 'operation', 'timestamp']):
        BY_INDEX[_e['event_index']] = _e


def hunt_rows(capsys, args):
    assert main(['hunt', *args, '--format', 'jsonl']) == 0
    out = capsys.readouterr().out
    return [json.loads(line) for line in out.splitlines()]


@pytest.mark.parametrize('options, keep', CASES)
def test_hunt_selects_like_the_brute_force(capsys, tmp_path, options, keep):
    pytest.importorskip('sigma')
    rules = tmp_path / 'rules.yml'
    rules.write_text(RULES)
    every = hunt_rows(capsys, [SAMPLE, str(rules)])
    assert {r['rule_title'] for r in every} == {'every image', 'every file'}
    want = [(r['rule_title'], r['event_index']) for r in every if keep(BY_INDEX[r['event_index']])]
    got = hunt_rows(capsys, [SAMPLE, str(rules)] + options)
    assert [(r['rule_title'], r['event_index']) for r in got] == want


@pytest.mark.parametrize('options, keep', CASES)
def test_hunt_over_several_captures_selects_in_each(capsys, tmp_path, options, keep):
    pytest.importorskip('sigma')
    rules = tmp_path / 'rules.yml'
    rules.write_text(RULES)
    for name in ('a.pml', 'b.pml'):
        shutil.copy(SAMPLE, tmp_path / name)
    every = hunt_rows(capsys, [SAMPLE, str(rules)])
    want = sorted(r['event_index'] for r in every if keep(BY_INDEX[r['event_index']]))
    got = hunt_rows(capsys, [str(tmp_path / '*.pml'), str(rules), '--jobs', '1'] + options)
    for name in ('a.pml', 'b.pml'):
        mine = [r for r in got if os.path.basename(r['capture']) == name]
        assert sorted(r['event_index'] for r in mine) == want


@pytest.mark.parametrize('options, keep', CASES)
def test_convert_selects_like_the_brute_force(capsys, tmp_path, options, keep):
    pq = pytest.importorskip('pyarrow.parquet')
    for name in ('a.pml', 'b.pml'):
        shutil.copy(SAMPLE, tmp_path / name)
    out = tmp_path / 'dataset'
    args = ['convert', str(tmp_path / '*.pml'), '-o', str(out), '--fields', 'event_index']
    assert main(args + ['--jobs', '1'] + options) == 0
    capsys.readouterr()
    table = pq.read_table(out)
    want = sorted(i for i, e in BY_INDEX.items() if keep(e))
    for name in ('a.pml', 'b.pml'):
        rows = [i for i, c in zip(table['event_index'].to_pylist(), table['capture'].to_pylist())]
        rows = [
            i
            for i, c in zip(table['event_index'].to_pylist(), table['capture'].to_pylist())
            if c == name
        ]
        assert sorted(rows) == want


def test_convert_into_the_same_dataset_needs_the_same_selection(capsys, tmp_path):
    pytest.importorskip('pyarrow.parquet')
    out = tmp_path / 'dataset'
    base = ['convert', SAMPLE, '-o', str(out)]
    assert main(base + ['--pid', '6312', '--tree']) == 0
    assert main(base + ['--pid', '6312', '--tree']) == 0  # unchanged: skipped
    assert 'unchanged, skipped' in capsys.readouterr().out
    assert main(base + ['--pid', '6312']) == 2
    assert 'written with other --where' in capsys.readouterr().err


def diff_items(capsys, args):
    assert main(['diff', *args, '--format', 'json']) == 0
    result = json.loads(capsys.readouterr().out)
    return {
        kind: sorted(i['item'] for i in items)
        for kind, items in result.items()
        if isinstance(items, list)
    }


@pytest.mark.parametrize('options, keep', CASES)
def test_diff_compares_what_the_selected_events_show(capsys, tmp_path, options, keep):
    # Against an empty baseline everything the selection shows is new: the
    # processes with selected events, the selected events' endpoints.
    empty = tmp_path / 'empty.pml'
    assert main(['save', SAMPLE, '-o', str(empty), '--where', 'pid == 99999999']) == 0
    capsys.readouterr()
    got = diff_items(capsys, [str(empty), SAMPLE] + options)
    chosen = {e['process_index'] for e in BY_INDEX.values() if keep(e)}
    images = sorted(
        {p['image_path'] for p in PROCS if p['process_index'] in chosen}, key=str.casefold
    )
    assert sorted(set(got['processes']), key=str.casefold) == images
    with vantrel_reader.open(SAMPLE) as cap:
        net = list(cap.events('event_class == "Network"', ['path']))
    remote = {
        e['path'].partition(' -> ')[2].casefold() for e in net if keep(BY_INDEX[e['event_index']])
    }
    assert {i.casefold() for i in got['endpoints']} == remote


def test_diff_scope_naming_no_process_is_a_usage_error(capsys):
    assert main(['diff', SAMPLE, SAMPLE, '--process', 'nosuch.exe']) == 2
    assert 'no process of these captures has this name' in capsys.readouterr().err


@pytest.mark.parametrize('options, keep', CASES)
def test_rolled_pair_counts_like_the_brute_force(capsys, tmp_path, options, keep):
    pair = []
    for name in ('a.pml', 'b.pml'):
        shutil.copy(SAMPLE, tmp_path / name)
        pair.append(str(tmp_path / name))
    assert main(['count', *pair, '--rolled', '--by', 'pid', '--format', 'json'] + options) == 0
    rows = json.loads(capsys.readouterr().out)
    got = {r['pid']: r['count'] for r in rows}
    assert got == {pid: 2 * n for pid, n in expected_counts(keep).items()}


# -- progress on a terminal, quiet in pipes ---------------------------------------


@pytest.mark.parametrize('terminal', [True, False])
def test_hunt_and_convert_show_progress_on_a_terminal_only(capsys, tmp_path, monkeypatch, terminal):
    pytest.importorskip('sigma')
    pytest.importorskip('pyarrow.parquet')
    import sys

    monkeypatch.setattr(sys.stderr, 'isatty', lambda: terminal)
    rules = tmp_path / 'rules'
    rules.mkdir()
    (rules / 'r.yml').write_text(RULES)
    assert main(['hunt', SAMPLE, str(rules), '--format', 'jsonl']) == 0
    out, err = capsys.readouterr()
    assert ('files/s' in err) == terminal  # tqdm's bar
    assert all(line.startswith('{') for line in out.splitlines())
    assert main(['convert', SAMPLE, '-o', str(tmp_path / 'ds'), '--fields', 'pid']) == 0
    out, err = capsys.readouterr()
    assert ('captures/s' in err) == terminal
    assert 'sample.pml: 362 events -> ' in out and out.endswith(
        'failed: ' + str(tmp_path / 'ds') + '\n'
    )
