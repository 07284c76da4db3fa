"""Times as people type them: a time of day alone (as the table shows it)
means that time on the capture's day; a capture that spans several days
asks for the date and lists its days."""

import json
import os

import pytest
from test_expr_semantics import build_mixed

import vantrel_reader
from vantrel_reader.cli import main

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SAMPLE = os.path.join(ROOT, 'samples', 'sample.pml')


def stamps(path, tz=0):
    with vantrel_reader.open(path, tz=tz) as cap:
        return [(e['event_index'], e['timestamp']) for e in cap.events(fields=['timestamp'])]


# (filter with a time of day, tz, the same with the capture's date written out)
CASES = [
    ('timestamp >= "09:41:11.2915107"', 0, 'timestamp >= "2024-03-14T09:41:11.2915107"'),
    ('timestamp < "9:41:10"', 0, 'timestamp < "2024-03-14T09:41:10"'),
    (
        'timestamp >= "11:41:11" and timestamp <= "11:41:12.5"',
        7200,
        'timestamp >= "2024-03-14T11:41:11" and timestamp <= "2024-03-14T11:41:12.5"',
    ),
    ('timestamp > "09:41:11Z"', 3600, 'timestamp > "2024-03-14T09:41:11Z"'),
    (
        'timestamp in ("09:41:07.1392477", "09:41:12.5045837")',
        0,
        'timestamp in ("2024-03-14T09:41:07.1392477", "2024-03-14T09:41:12.5045837")',
    ),
]


@pytest.mark.parametrize('where, tz, dated', CASES, ids=[c[0] for c in CASES])
def test_a_time_of_day_is_on_the_captures_day(where, tz, dated):
    with vantrel_reader.open(SAMPLE, tz=tz) as cap:
        want = [e['event_index'] for e in cap.events(dated, ['pid'])]
        assert 0 < len(want) < len(cap)
        assert [e['event_index'] for e in cap.events(where, ['pid'])] == want


def test_a_time_copied_from_the_table_selects_from_that_event_on():
    events = stamps(SAMPLE)
    index, stamp = events[100]
    with vantrel_reader.open(SAMPLE) as cap:
        got = [e['event_index'] for e in cap.events(f'timestamp >= "{stamp[11:]}"', ['pid'])]
    assert got == [i for i, s in events if s >= stamp]
    assert index in got


def test_since_takes_a_time_of_day(capsys):
    events = stamps(SAMPLE)
    want = sum(1 for _, s in events if '2024-03-14T09:41:11' <= s <= '2024-03-14T09:41:12')
    assert (
        main(
            [
                'count',
                SAMPLE,
                '--by',
                'event_class',
                '--format',
                'json',
                '--since',
                '09:41:11',
                '--until',
                '09:41:12',
            ]
        )
        == 0
    )
    rows = json.loads(capsys.readouterr().out)
    assert sum(r['count'] for r in rows) == want


def test_a_capture_over_several_days_asks_for_the_date(tmp_path, capsys):
    path = tmp_path / 'days.pml'
    path.write_bytes(build_mixed(n=120).to_bytes())
    with vantrel_reader.open(path) as cap:
        with pytest.raises(ValueError) as err:
            list(cap.events('timestamp >= "10:00"'))
    message = str(err.value)
    assert "the time '10:00' at position 14 has no date" in message
    assert '2024-03-14, 2024-03-15' in message and '"2024-03-14T10:00"' in message
    assert main(['events', str(path), '--since', '10:00']) == 2
    assert 'spans several days' in capsys.readouterr().err


@pytest.mark.parametrize(
    'where, words',
    [
        ('timestamp >= "24:00"', 'hour must be in 0..23'),
        ('timestamp >= "09:60"', 'minute must be in 0..59'),
        ('timestamp >= "09:41:11 junk"', 'YYYY-MM-DD'),
    ],
)
def test_bad_times_of_day_are_refused(where, words):
    with vantrel_reader.open(SAMPLE) as cap:
        with pytest.raises(ValueError, match=words):
            list(cap.events(where))
