"""Time zones: the capture's time stamps are shown either shifted by a fixed
number of seconds east of UTC (given as seconds or as text like "+02:00") or in
a named zone ("Europe/Berlin"), where each event takes the offset in force at
its own instant, daylight-saving changes included."""

from __future__ import annotations

import bisect
import datetime as _dt
import functools
import re
import zoneinfo
from typing import List, Tuple, Union

from .errors import ArgumentError

TzLike = Union[int, str, _dt.timedelta, _dt.tzinfo, "Zone", None]

# The first and last instants (seconds since 1970 UTC) over which a named
# zone's changes are looked up; the last offset holds after the end.
ZONE_TABLE_START = 0
ZONE_TABLE_END = int(_dt.datetime(2200, 1, 1, tzinfo=_dt.timezone.utc).timestamp())
_WEEK = 7 * 86400
_EPOCH = _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc)


class Zone:
    """A named time zone as the reader uses it: `name` (the zone key), `info`
    (its `zoneinfo.ZoneInfo`), and, through `__index__`, the core's code for
    it, which goes wherever an offset in seconds goes in the core's calls.
    It is not a number: arithmetic on it fails instead of using a wrong
    offset; ask `offset_at` or `utc_from_local`."""

    __slots__ = ("name", "info", "_changes", "_code")

    def __init__(self, name: str, info: zoneinfo.ZoneInfo):
        self.name = name
        self.info = info
        self._changes = zone_changes(name)
        self._code = 0

    def __index__(self) -> int:
        if not self._code:
            from ._pml_core import register_zone

            self._code = register_zone(self._changes)
        return self._code

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Zone) and other.name == self.name

    def __hash__(self) -> int:
        return hash(self.name)

    def __repr__(self) -> str:
        return f"Zone({self.name!r})"

    def __str__(self) -> str:
        return self.name

    def __reduce__(self) -> Tuple[object, Tuple[str]]:
        # codes belong to one process: another process registers the zone anew
        return (parse_tz, (self.name,))

    def offset_at(self, unix_seconds: float) -> int:
        """Seconds east of UTC in force at this instant (seconds since 1970)."""
        starts = [at for at, _ in self._changes]
        return self._changes[max(bisect.bisect_right(starts, unix_seconds) - 1, 0)][1]

    def utc_from_local(self, local: _dt.datetime) -> _dt.datetime:
        """The UTC time (naive) of a naive wall time in this zone; a time the
        clock shows twice is its first showing, a time skipped when the clock
        moves forward is read with the offset before the change (fold=0)."""
        offset = local.replace(tzinfo=self.info, fold=0).utcoffset() or _dt.timedelta(0)
        return local - offset


@functools.lru_cache(maxsize=64)
def zone_changes(name: str) -> List[Tuple[int, int]]:
    """(first second since 1970 UTC, offset in seconds) of every change of the
    zone's offset from 1970 to 2200, computed with zoneinfo: offsets a week
    apart are compared and each change is found to the second between them
    (an offset that changes and changes back within one week is not seen)."""
    info = zoneinfo.ZoneInfo(name)

    def offset(t: int) -> int:
        delta = (_EPOCH + _dt.timedelta(seconds=t)).astimezone(info).utcoffset()
        return int(delta.total_seconds()) if delta is not None else 0

    changes = [(ZONE_TABLE_START, offset(ZONE_TABLE_START))]
    t, current = ZONE_TABLE_START, changes[0][1]
    while t < ZONE_TABLE_END:
        nxt = min(t + _WEEK, ZONE_TABLE_END)
        later = offset(nxt)
        if later != current:
            lo, hi = t, nxt  # offset(lo) == current, offset(hi) != current
            while hi - lo > 1:
                mid = (lo + hi) // 2
                if offset(mid) == current:
                    lo = mid
                else:
                    hi = mid
            changes.append((hi, offset(hi)))
            current = changes[-1][1]
            if current != later:  # two changes within the week
                nxt = hi
        t = nxt
    return [c for i, c in enumerate(changes) if i == 0 or c[1] != changes[i - 1][1]]


MAX_OFFSET = 24 * 3600

_OFFSET_RE = re.compile(r"(?:UTC|GMT)?\s*([+-])(\d{1,2})(?::?(\d{2}))?")


def parse_tz(tz: TzLike) -> Union[int, Zone]:
    """Return the offset in seconds east of UTC, or a `Zone` for a named zone.

    Accepts None or "UTC"/"Z" (0), an int of seconds, a timedelta, text
    "+HH:MM", "-HH:MM", "+HHMM", "+HH" (optionally after "UTC"), a zone name
    ("Europe/Berlin") or a `zoneinfo.ZoneInfo`; a fixed `datetime.timezone`
    gives its offset.
    Raises ValueError for anything else or an offset beyond a day.
    """
    if tz is None:
        return 0
    if isinstance(tz, bool):
        raise TypeError(_TYPE_MESSAGE)
    if isinstance(tz, Zone):
        return tz
    if isinstance(tz, zoneinfo.ZoneInfo):
        if tz.key is None:
            raise ArgumentError("a time zone read from a file has no name: give its name")
        return _zone(tz.key)
    if isinstance(tz, _dt.timezone):
        tz = tz.utcoffset(None)
    if isinstance(tz, _dt.timedelta):
        seconds = tz.total_seconds()
        if seconds != int(seconds):
            raise ArgumentError(f"time-zone offset must be whole seconds: {tz}")
        return _checked(int(seconds), tz)
    if isinstance(tz, int):
        return _checked(tz, tz)
    if not isinstance(tz, str):
        raise TypeError(_TYPE_MESSAGE)
    text = tz.strip()
    if text.upper() in ("UTC", "GMT", "Z"):
        return 0
    m = _OFFSET_RE.fullmatch(text.upper())
    if not m:
        return _zone(text)
    sign, hours, minutes = m.group(1), int(m.group(2)), int(m.group(3) or 0)
    if minutes >= 60:
        raise ArgumentError(f"invalid time zone {tz!r}: minutes must be below 60")
    seconds = hours * 3600 + minutes * 60
    return _checked(-seconds if sign == "-" else seconds, tz)


_TYPE_MESSAGE = (
    "tz must be seconds, a timedelta, text like '+02:00' or a zone name like 'Europe/Berlin'"
)


def _zone(name: str) -> Zone:
    try:
        # keys are paths below the zone directories: no absolute or parent parts
        if not name or name.startswith("/") or ".." in name.split("/"):
            raise ValueError(name)
        info = zoneinfo.ZoneInfo(name)
    except (zoneinfo.ZoneInfoNotFoundError, ValueError, OSError):
        raise ArgumentError(
            f"invalid time zone {name!r}: expected 'UTC', '+HH:MM', '-HH:MM' or a zone name like 'Europe/Berlin'"
        ) from None
    return Zone(name, info)


# What parse_tz gives: a fixed offset in seconds or a named zone.
TzCode = Union[int, Zone]


def tz_key(tz: TzCode) -> Union[int, str]:
    """The zone as JSON holds it: seconds, or the zone's name."""
    return tz.name if isinstance(tz, Zone) else tz


def offset_at(tz: Union[int, Zone], unix_seconds: float) -> int:
    """Seconds east of UTC in force at an instant (seconds since 1970)."""
    return tz.offset_at(unix_seconds) if isinstance(tz, Zone) else tz


def utc_from_local(tz: Union[int, Zone], local: _dt.datetime) -> _dt.datetime:
    """The naive UTC time of a naive wall time in the zone (see Zone.utc_from_local)."""
    if isinstance(tz, Zone):
        return tz.utc_from_local(local)
    return local - _dt.timedelta(seconds=tz)


def _checked(seconds: int, original: object) -> int:
    if abs(seconds) > MAX_OFFSET:
        raise ArgumentError(f"time-zone offset {original!r} is more than a day")
    return seconds


def format_tz(seconds: Union[int, Zone]) -> str:
    """ "UTC" for 0, else "UTC+HH:MM" / "UTC-HH:MM" (seconds are dropped); a
    named zone's name."""
    if isinstance(seconds, Zone):
        return seconds.name
    if seconds == 0:
        return "UTC"
    sign = "-" if seconds < 0 else "+"
    minutes = abs(seconds) // 60
    return f"UTC{sign}{minutes // 60:02d}:{minutes % 60:02d}"
