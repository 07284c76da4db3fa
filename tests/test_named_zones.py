"""Named time zones: each event is shown and compared in the offset in force
at its own instant, daylight-saving changes included. Expected texts come
from Python's zoneinfo."""

import csv
import datetime as dt
import io
import json
import pickle
import zoneinfo

import pytest

import vantrel_reader
from vantrel_reader.cli import main
from vantrel_reader.errors import ArgumentError
from vantrel_reader.pml_writer import EC_FILE_SYSTEM, PmlWriter, filetime

EPOCH_1601 = dt.datetime(1601, 1, 1, tzinfo=dt.timezone.utc)
TICKS = 10_000_000

# The changes around which the fixture's events lie (UTC): Berlin's spring and
# autumn 2024, New York's spring and autumn 2024.
CHANGES = [
    '2024-03-31T01:00:00Z',
    '2024-10-27T01:00:00Z',
    '2024-03-10T07:00:00Z',
    '2024-11-03T06:00:00Z',
]
STEP = 7 * 60 * TICKS + 1234567  # seven minutes and a fraction


def stamps():
    """Event time stamps, in order: every STEP from two hours before to two
    hours after each change."""
    out = []
    for change in sorted(CHANGES):
        at = filetime(change)
        out.extend(range(at - 2 * 3600 * TICKS, at + 2 * 3600 * TICKS, STEP))
    return out


@pytest.fixture(scope='module')
def zoned_path(tmp_path_factory):
    w = PmlWriter(computer_name='WS-ZONE')
    p = w.add_process(process_id=42, process_name='clock.exe')
    for t in stamps():
        w.add_event(p, EC_FILE_SYSTEM, 23, timestamp=t)
    path = tmp_path_factory.mktemp('zones') / 'zones.pml'
    path.write_bytes(w.to_bytes())
    return str(path)


def utc_of(ticks):
    return EPOCH_1601 + dt.timedelta(microseconds=ticks // 10)


def shown(ticks, zone):
    """The table's text of a time stamp in a zone, by zoneinfo."""
    local = utc_of(ticks).astimezone(zoneinfo.ZoneInfo(zone))
    return local.strftime('%Y-%m-%dT%H:%M:%S') + f'.{ticks % TICKS:07d}'


def offset_text(ticks, zone):
    off = utc_of(ticks).astimezone(zoneinfo.ZoneInfo(zone)).utcoffset()
    minutes = int(off.total_seconds()) // 60
    sign = '-' if minutes < 0 else '+'
    return f'{sign}{abs(minutes) // 60:02d}:{abs(minutes) % 60:02d}'


ZONES = ['Europe/Berlin', 'America/New_York']


@pytest.mark.parametrize('zone', ZONES)
@pytest.mark.parametrize('as_object', [False, True], ids=['name', 'zoneinfo'])
def test_each_event_is_shown_in_the_offset_at_its_instant(zoned_path, zone, as_object):
    tz = zoneinfo.ZoneInfo(zone) if as_object else zone
    with vantrel_reader.open(zoned_path, tz=tz) as cap:
        got = [e['timestamp'] for e in cap.events(fields=['timestamp'])]
    want = [shown(t, zone) for t in stamps()]
    assert got == want
    # the fixture does cross the changes: both offsets of the zone are used
    assert len({offset_text(t, zone) for t in stamps()}) == 2


def test_invalid_zone_names_are_refused():
    for bad in ['Nowhere/City', 'Europe/../etc/passwd', '/etc/localtime', '', 'Mars/Olympus']:
        with pytest.raises(ArgumentError, match='invalid time zone'):
            vantrel_reader.parse_tz(bad)


def utc_ticks_of_wall(text, zone):
    """Ticks of a wall time in a zone, the first showing of a repeated time
    and the offset before the change inside a skipped hour (fold=0)."""
    local = dt.datetime.fromisoformat(text).replace(tzinfo=zoneinfo.ZoneInfo(zone), fold=0)
    delta = local.astimezone(dt.timezone.utc) - EPOCH_1601
    return (delta.days * 86400 + delta.seconds) * TICKS + delta.microseconds * 10


# (zone, wall time): ordinary times, times shown twice (autumn), times that
# never show (spring), and the changes' edges
WALLS = [
    ('Europe/Berlin', '2024-03-31T01:59:59'),
    ('Europe/Berlin', '2024-03-31T02:30:00'),  # skipped
    ('Europe/Berlin', '2024-03-31T03:00:00'),
    ('Europe/Berlin', '2024-10-27T02:00:00'),  # shown twice
    ('Europe/Berlin', '2024-10-27T02:40:00'),
    ('Europe/Berlin', '2024-10-27T03:00:00'),
    ('America/New_York', '2024-03-10T02:15:00'),  # skipped
    ('America/New_York', '2024-11-03T01:30:00'),  # shown twice
    ('America/New_York', '2024-11-03T00:59:00'),
]


@pytest.mark.parametrize('zone, wall', WALLS)
def test_times_in_filters_are_read_in_the_named_zone(zoned_path, zone, wall):
    at = utc_ticks_of_wall(wall, zone)
    after = [i for i, t in enumerate(stamps()) if t >= at]
    before = [i for i, t in enumerate(stamps()) if t < at]
    assert after and before
    with vantrel_reader.open(zoned_path, tz=zone) as cap:
        assert [e['event_index'] for e in cap.events(f'timestamp >= "{wall}"', ['pid'])] == after
        assert [e['event_index'] for e in cap.events(f'timestamp < "{wall}"', ['pid'])] == before
        assert dict(cap.count('pid', f'timestamp >= "{wall}"')) == {42: len(after)}
        # a time with its own offset is not read in the zone
        assert dict(cap.count('pid', f'timestamp >= "{wall}Z"')) == {
            42: sum(1 for t in stamps() if t >= utc_ticks_of_wall(wall, 'UTC'))
        }
    # the core's own filter tree reads the wall time the same way
    tree = vantrel_reader.parse_where(f'timestamp >= "{wall}"', tz=zone)
    with vantrel_reader.open(zoned_path, tz=zone) as cap:
        assert list(cap.core.filter_events(tree, cap.tz_offset, 1, None, False)) == after


def test_since_and_until_on_the_command_line(zoned_path, capsys):
    since, until = '2024-10-27T02:10:00', '2024-10-27T02:50:00'
    lo, hi = utc_ticks_of_wall(since, 'Europe/Berlin'), utc_ticks_of_wall(until, 'Europe/Berlin')
    want = [shown(t, 'Europe/Berlin') for t in stamps() if lo <= t <= hi]
    assert (
        main(
            [
                'events',
                zoned_path,
                '--tz',
                'Europe/Berlin',
                '--since',
                since,
                '--until',
                until,
                '--format',
                'csv',
            ]
        )
        == 0
    )
    rows = list(csv.DictReader(io.StringIO(capsys.readouterr().out)))
    assert [r['Time of Day'] if 'Time of Day' in r else r['timestamp'] for r in rows] == want


def test_an_unknown_zone_on_the_command_line_exits_2(zoned_path, capsys):
    assert main(['events', zoned_path, '--tz', 'Europe/Atlantis']) == 2
    assert "invalid time zone 'Europe/Atlantis'" in capsys.readouterr().err


@pytest.fixture(scope='module')
def autumn_day_path(tmp_path_factory):
    """Berlin's autumn change only: every event on 2024-10-27 local time."""
    w = PmlWriter(computer_name='WS-ZONE')
    p = w.add_process(process_id=42, process_name='clock.exe')
    at = filetime('2024-10-27T01:00:00Z')
    for t in range(at - 2 * 3600 * TICKS, at + 2 * 3600 * TICKS, STEP):
        w.add_event(p, EC_FILE_SYSTEM, 23, timestamp=t)
    path = tmp_path_factory.mktemp('zones') / 'autumn.pml'
    path.write_bytes(w.to_bytes())
    return str(path), list(range(at - 2 * 3600 * TICKS, at + 2 * 3600 * TICKS, STEP))


@pytest.mark.parametrize('clock', ['02:20', '02:59:59', '03:10', '01:30'])
def test_a_time_of_day_is_on_the_captures_day_in_the_zone(autumn_day_path, clock):
    path, ticks = autumn_day_path
    at = utc_ticks_of_wall(f'2024-10-27T{clock}', 'Europe/Berlin')
    with vantrel_reader.open(path, tz='Europe/Berlin') as cap:
        got = [e['event_index'] for e in cap.events(f'timestamp >= "{clock}"', ['pid'])]
    assert got == [i for i, t in enumerate(ticks) if t >= at]


def test_arrow_columns_carry_the_named_zone(zoned_path):
    import pyarrow as pa

    with vantrel_reader.open(zoned_path, tz='America/New_York') as cap:
        table = cap.to_arrow(fields=['timestamp']).read_all()
    assert table.schema.field('timestamp').type == pa.timestamp('ns', tz='America/New_York')
    # the instants themselves are UTC, whatever the zone
    want = [(t - filetime('1970-01-01T00:00:00Z')) * 100 for t in stamps()]
    assert table.column('timestamp').cast(pa.int64()).to_pylist() == want
    # and they convert to the same local times zoneinfo gives
    got = [v.strftime('%Y-%m-%dT%H:%M:%S%z') for v in table.column('timestamp').to_pylist()]
    assert got == [
        utc_of(t).astimezone(zoneinfo.ZoneInfo('America/New_York')).strftime('%Y-%m-%dT%H:%M:%S%z')
        for t in stamps()
    ]


def test_csv_and_json_lines_texts(zoned_path, tmp_path):
    zone = 'Europe/Berlin'
    with vantrel_reader.open(zoned_path, tz=zone) as cap:
        cap.to_csv(str(tmp_path / 'x.csv'), fields=['timestamp'])
        cap.to_jsonl(str(tmp_path / 'x.jsonl'), fields=['timestamp'])
    with open(tmp_path / 'x.csv', newline='', encoding='utf-8') as f:
        rows = list(csv.reader(f))
    assert [r[-1] for r in rows[1:]] == [shown(t, zone) for t in stamps()]
    with open(tmp_path / 'x.jsonl', encoding='utf-8') as f:
        lines = [json.loads(line) for line in f]
    assert [line['timestamp'] for line in lines] == [
        shown(t, zone) + offset_text(t, zone) for t in stamps()
    ]


def test_the_zone_survives_a_trip_to_another_process():
    zone = vantrel_reader.parse_tz('America/New_York')
    again = pickle.loads(pickle.dumps(zone))
    assert again == zone and again.offset_at(0) == -5 * 3600
    with pytest.raises(TypeError):
        zone * 60  # not a number: no silent fixed offset


def test_timeline_buckets_across_the_autumn_change(autumn_day_path, capsys):
    path, ticks = autumn_day_path
    zone = zoneinfo.ZoneInfo('Europe/Berlin')
    want = {}
    for t in ticks:  # hours of UTC, shown in the offset at their start
        hour = utc_of(t).replace(minute=0, second=0, microsecond=0)
        key = (
            hour.astimezone(zone).isoformat(timespec='microseconds').replace('.000000', '.0000000')
        )
        want[key] = want.get(key, 0) + 1
    args = [
        'summary',
        'timeline',
        path,
        '--tz',
        'Europe/Berlin',
        '--bucket',
        '1h',
        '--format',
        'json',
    ]
    assert main(args) == 0
    rows = json.loads(capsys.readouterr().out)
    assert {r['bucket']: r['events'] for r in rows} == want
    assert (
        '2024-10-27T02:00:00.0000000+02:00' in want and '2024-10-27T02:00:00.0000000+01:00' in want
    )


@pytest.mark.parametrize('since', ['+150m', '+90m', '+3h'])
def test_relative_bounds_count_from_the_first_instant(autumn_day_path, capsys, since):
    path, ticks = autumn_day_path
    minutes = int(since[1:-1]) * (60 if since.endswith('h') else 1)
    want = sum(1 for t in ticks if t >= ticks[0] + minutes * 60 * TICKS)
    args = [
        'count',
        path,
        '--by',
        'pid',
        '--format',
        'json',
        '--since',
        since,
        '--tz',
        'Europe/Berlin',
    ]
    assert main(args) == 0
    assert sum(r['count'] for r in json.loads(capsys.readouterr().out)) == want


def test_process_times_in_the_hour_shown_twice_keep_their_instants(tmp_path):
    # Berlin, 2024-10-27: a process started and ended in the second showing
    # of 02:00-03:00, another started in the first showing and ended in the
    # second. The processes summary holds the instants written.
    import pyarrow as pa

    pytest.importorskip('duckdb')
    change = filetime('2024-10-27T01:00:00Z')
    minute = 60 * TICKS
    times = {'a.exe': (change + 10 * minute, change + 20 * minute)}
    times['b.exe'] = (change - 10 * minute, change + 10 * minute)
    w = PmlWriter(computer_name='WS-ZONE')
    for pid, (name, (start, end)) in enumerate(times.items(), 40):
        p = w.add_process(process_id=pid, process_name=name, start_time=start, end_time=end)
        w.add_event(p, EC_FILE_SYSTEM, 23, timestamp=start + minute)
    path = tmp_path / 'processes.pml'
    path.write_bytes(w.to_bytes())
    epoch = filetime('1970-01-01T00:00:00Z')
    with vantrel_reader.open(str(path), tz='Europe/Berlin') as cap:
        table = cap.summary('processes')
    got = {
        row['process_name']: (row['start_time'], row['end_time'])
        for row in table.select(['process_name', 'start_time', 'end_time'])
        .cast(
            pa.schema(
                [
                    ('process_name', pa.string()),
                    ('start_time', pa.int64()),
                    ('end_time', pa.int64()),
                ]
            )
        )
        .to_pylist()
    }
    assert got == {
        name: ((start - epoch) * 100, (end - epoch) * 100) for name, (start, end) in times.items()
    }
