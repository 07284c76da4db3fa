"""Events per class over time, for the viewer's activity strip.

Buckets are equal slices of the capture's time span. Each count comes from
the native filter: a bucket's two time-stamp rules narrow the scan to that
bucket's events (two bisections of the offset index), and the event-class
rule is answered from the record header.
"""

from __future__ import annotations

import datetime as _dt
import re
from typing import Any, Callable, Dict, List, Optional

CLASSES = ("File System", "Registry", "Network", "Process", "Profiling")
BUCKETS = 120
TICKS_PER_SECOND = 10_000_000

_TS_RE = re.compile(r"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{1,7}))?$")
_EPOCH = _dt.datetime(1970, 1, 1)


def ticks(text: str) -> Optional[int]:
    """A shown time stamp ("2024-03-14T09:41:11.5329127") as 100 ns ticks
    since 1970 of the same clock; None for anything else."""
    m = _TS_RE.match(text)
    if not m:
        return None
    try:
        moment = _dt.datetime(*(int(g) for g in m.groups()[:6]))
    except ValueError:
        return None
    whole = (moment - _EPOCH) // _dt.timedelta(seconds=1)
    fraction = int((m.group(7) or "0").ljust(7, "0"))
    return whole * TICKS_PER_SECOND + fraction


def stamp(tick: int) -> str:
    """The inverse of `ticks`."""
    whole, fraction = divmod(tick, TICKS_PER_SECOND)
    moment = _EPOCH + _dt.timedelta(seconds=whole)
    return moment.strftime("%Y-%m-%dT%H:%M:%S") + f".{fraction:07d}"


def compute(core: Any, tz: int, first: str, last: str,
            cancelled: Callable[[], bool] = lambda: False,
            buckets: int = BUCKETS) -> Optional[Dict[str, Any]]:
    """{"start", "end", "starts", "ends" (first and last tick of each bucket,
    as time stamp texts), "classes": {name: [count per bucket]}},
    or None when the time stamps cannot be read as times."""
    t0, t1 = ticks(first), ticks(last)
    if t0 is None or t1 is None or t1 < t0:
        return None
    width = max(1, -(-(t1 - t0 + 1) // buckets))
    edges = [t0 + k * width for k in range(buckets + 1)]
    texts = [stamp(t) for t in edges]
    ends = [stamp(t - 1) for t in edges[1:]]
    counts: Dict[str, List[int]] = {}
    for name in CLASSES:
        row = []
        for k in range(buckets):
            if cancelled():
                return None
            tree = {"AND": [["timestamp", ">=", texts[k]], ["timestamp", "<=", ends[k]],
                            ["event_class", "==", name]]}
            row.append(len(core.filter_events(tree, tz, 1)))
        if any(row):
            counts[name] = row
    return {"start": texts[0], "end": ends[-1], "starts": texts[:-1], "ends": ends,
            "classes": counts}
