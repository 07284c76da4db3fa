"""Time-zone offsets: the capture's time stamps are shifted by a fixed number
of seconds east of UTC, given as seconds or as text like "+02:00"."""

from __future__ import annotations

import datetime as _dt
import re
from typing import Union

from .errors import ArgumentError

TzLike = Union[int, str, _dt.timedelta, None]

MAX_OFFSET = 24 * 3600

_OFFSET_RE = re.compile(r"(?:UTC|GMT)?\s*([+-])(\d{1,2})(?::?(\d{2}))?")


def parse_tz(tz: TzLike) -> int:
    """Return the offset in seconds east of UTC.

    Accepts None or "UTC"/"Z" (0), an int of seconds, a timedelta, or text
    "+HH:MM", "-HH:MM", "+HHMM", "+HH" (optionally after "UTC").
    Raises ValueError for anything else or an offset beyond a day.
    """
    if tz is None:
        return 0
    if isinstance(tz, bool):
        raise TypeError("tz must be seconds, a timedelta or text like '+02:00'")
    if isinstance(tz, _dt.timedelta):
        seconds = tz.total_seconds()
        if seconds != int(seconds):
            raise ArgumentError(f"time-zone offset must be whole seconds: {tz}")
        return _checked(int(seconds), tz)
    if isinstance(tz, int):
        return _checked(tz, tz)
    if not isinstance(tz, str):
        raise TypeError("tz must be seconds, a timedelta or text like '+02:00'")
    text = tz.strip()
    if text.upper() in ("UTC", "GMT", "Z"):
        return 0
    m = _OFFSET_RE.fullmatch(text.upper())
    if not m:
        raise ArgumentError(f"invalid time zone {tz!r}: expected 'UTC', '+HH:MM' or '-HH:MM'")
    sign, hours, minutes = m.group(1), int(m.group(2)), int(m.group(3) or 0)
    if minutes >= 60:
        raise ArgumentError(f"invalid time zone {tz!r}: minutes must be below 60")
    seconds = hours * 3600 + minutes * 60
    return _checked(-seconds if sign == "-" else seconds, tz)


def _checked(seconds: int, original: object) -> int:
    if abs(seconds) > MAX_OFFSET:
        raise ArgumentError(f"time-zone offset {original!r} is more than a day")
    return seconds


def format_tz(seconds: int) -> str:
    """ "UTC" for 0, else "UTC+HH:MM" / "UTC-HH:MM" (seconds are dropped)."""
    if seconds == 0:
        return "UTC"
    sign = "-" if seconds < 0 else "+"
    minutes = abs(seconds) // 60
    return f"UTC{sign}{minutes // 60:02d}:{minutes % 60:02d}"
