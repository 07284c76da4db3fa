"""Named time zones: each event is shown and compared in the offset in force
at its own instant, daylight-saving changes included. Expected texts come
from Python's zoneinfo."""

import datetime as dt
import zoneinfo

import pytest

import vantrel_reader
from vantrel_reader.errors import ArgumentError
from vantrel_reader.pml_writer import EC_FILE_SYSTEM, PmlWriter, filetime

EPOCH_1601 = dt.datetime(1601, 1, 1, tzinfo=dt.timezone.utc)
TICKS = 10_000_000

# The changes around which the fixture's events lie (UTC): Berlin's spring and
# autumn 2024, New York's spring and autumn 2024.
CHANGES = ['2024-03-31T01:00:00Z', '2024-10-27T01:00:00Z', '2024-03-10T07:00:00Z', '2024-11-03T06:00:00Z']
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
