"""Events per class over time, for the viewer's activity strip.

Buckets are equal slices of the capture's time span (its earliest to its
latest time stamp, in the viewer's clock). The counts come from two passes
over the columnar read of the time stamp and the event class: the first
finds the span, the second counts per bucket; memory stays that of one
batch.
"""

from __future__ import annotations

import datetime as _dt
import re
from typing import Any, Callable, Dict, Optional

from ..tz import Zone, offset_at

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
        year, month, day, hour, minute, second = (int(g) for g in m.groups()[:6])
        moment = _dt.datetime(year, month, day, hour, minute, second)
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


def compute(
    cap: Any, cancelled: Callable[[], bool] = lambda: False, buckets: int = BUCKETS
) -> Optional[Dict[str, Any]]:
    """{"start", "end", "starts", "ends" (first and last tick of each bucket,
    as time stamp texts in the capture's zone), "classes": {name: [count per
    bucket]}}, or None when no event has a time stamp (or when cancelled)."""
    import numpy as np
    import pyarrow as pa
    import pyarrow.compute as pc

    zone = cap.tz_offset
    # a named zone's clock jumps: buckets are slices of UTC, shown each in
    # the offset at its instant
    shift = 0 if isinstance(zone, Zone) else zone * TICKS_PER_SECOND

    def shown(tick: int) -> str:
        return stamp(
            tick + offset_at(zone, tick / TICKS_PER_SECOND) * TICKS_PER_SECOND
            if shift == 0
            else tick
        )

    def batches():
        for batch in cap.to_arrow(fields=["timestamp", "event_class"]):
            if cancelled():
                raise _Cancelled
            stamps = batch.column("timestamp")
            valid = pc.is_valid(stamps)
            ticks_ = pc.add(pc.divide(pc.cast(pc.filter(stamps, valid), pa.int64()), 100), shift)
            yield ticks_.to_numpy(), pc.filter(batch.column("event_class"), valid)

    try:
        lo = hi = None
        for ticks_, _ in batches():
            if len(ticks_):
                lo = int(ticks_.min()) if lo is None else min(lo, int(ticks_.min()))
                hi = int(ticks_.max()) if hi is None else max(hi, int(ticks_.max()))
        if lo is None or hi is None:
            return None
        width = max(1, -(-(hi - lo + 1) // buckets))
        counts: Dict[str, Any] = {}
        for ticks_, classes in batches():
            slot = (ticks_ - lo) // width
            names = classes.dictionary.to_pylist()
            codes = classes.indices.to_numpy()
            for code, name in enumerate(names):
                chosen = slot[codes == code]
                if len(chosen):
                    row = counts.setdefault(name, np.zeros(buckets, dtype=np.int64))
                    row += np.bincount(chosen, minlength=buckets)
    except _Cancelled:
        return None
    edges = [lo + k * width for k in range(buckets + 1)]
    texts = [shown(t) for t in edges]
    ends = [shown(t - 1) for t in edges[1:]]
    ordered = {name: counts[name].tolist() for name in CLASSES if name in counts}
    ordered.update((name, row.tolist()) for name, row in counts.items() if name not in ordered)
    return {
        "start": texts[0],
        "end": ends[-1],
        "starts": texts[:-1],
        "ends": ends,
        "classes": ordered,
    }


class _Cancelled(Exception):
    pass
