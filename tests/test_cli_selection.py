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
