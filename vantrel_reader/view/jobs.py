"""Filter runs of the viewer: the package's exact selection over slices of
the capture, in a worker thread, with results readable while the scan goes on.

A slice [lo, hi) is the filter under an AND with `event_index >= lo` and
`event_index <= hi - 1`; the core reads only that slice, and the shown
category, operation and process decide exactly as they do for
`vantrel-reader events --where`. The slices cover every event in order, so
their results joined are the whole selection, event for event. Scanning
slice by slice gives the viewer its first page as soon as the first slice
is done, a progress figure, and a point between slices where a run that a
newer filter made obsolete stops.
"""

from __future__ import annotations

import array
import bisect
import itertools
import threading
import time
from typing import Any, List, Optional, Sequence

from ..expr import Filter, select
from ..tz import TzCode

FIRST_SLICE = 400_000  # two workers of the core (at least 200,000 events each)
MAX_SLICE = 4_000_000
# A slice that took less than this doubles the next one.
QUICK_SLICE_SECONDS = 0.25


class FilterJob:
    """One filter over the whole capture; `where` None means every event."""

    _ids = itertools.count(1)

    def __init__(
        self, core: Any, where: Optional[Filter], tz: TzCode, event_count: int, threads: int = 0
    ):
        self.id = f"f{next(self._ids)}"
        self.core = core
        self.where = where
        self.tz = tz
        self.total = event_count
        self.threads = threads
        self.scanned = 0 if where is not None else event_count
        self.indices = array.array("q")
        self.error: Optional[str] = None
        self.cancelled = False
        # a run for the table's filter, which the next filter stops (highlight
        # rules run on beside it)
        self.supersedable = False
        self.started = time.monotonic()
        self.elapsed: Optional[float] = 0.0 if where is None else None
        self._lock = threading.Lock()
        self._thread: Optional[threading.Thread] = None

    # -- running -------------------------------------------------------------

    def start(self) -> "FilterJob":
        if self.where is not None:
            self._thread = threading.Thread(target=self._run, name=f"filter-{self.id}", daemon=True)
            self._thread.start()
        return self

    def cancel(self) -> None:
        self.cancelled = True

    def wait(self, timeout: Optional[float] = None) -> bool:
        if self._thread is not None:
            self._thread.join(timeout)
        return self.done

    def _slice(self, lo: int, hi: int) -> Sequence[int]:
        where = Filter.all_of(
            [
                self.where,
                Filter.compare("event_index", ">=", lo),
                Filter.compare("event_index", "<=", hi - 1),
            ]
        )
        return select(self.core, where, self.tz, self.threads)

    def _run(self) -> None:
        try:
            lo, step = 0, FIRST_SLICE
            while lo < self.total and not self.cancelled:
                hi = min(self.total, lo + step)
                t0 = time.monotonic()
                part = self._slice(lo, hi)
                with self._lock:
                    self.indices.extend(part)
                    self.scanned = hi
                if time.monotonic() - t0 < QUICK_SLICE_SECONDS:
                    step = min(MAX_SLICE, step * 2)
                lo = hi
        except Exception as exc:  # a filter the core refuses, a closed capture
            self.error = str(exc) or type(exc).__name__
        finally:
            self.elapsed = time.monotonic() - self.started

    # -- reading -------------------------------------------------------------

    @property
    def done(self) -> bool:
        return self.elapsed is not None

    @property
    def state(self) -> str:
        if self.error is not None:
            return "error"
        if self.cancelled and self.scanned < self.total:
            return "cancelled"
        return "done" if self.done else "running"

    @property
    def count(self) -> int:
        if self.where is None:
            return self.total
        return len(self.indices)

    def status(self) -> dict:
        return {
            "id": self.id,
            "state": self.state,
            "count": self.count,
            "scanned": self.scanned,
            "total": self.total,
            "error": self.error,
            "seconds": round(
                self.elapsed if self.elapsed is not None else time.monotonic() - self.started, 3
            ),
        }

    def slice(self, start: int, count: int) -> List[int]:
        """Event indices at positions [start, start + count) of the result."""
        start = max(0, start)
        if self.where is None:
            return list(range(start, min(self.total, start + count)))
        with self._lock:
            return list(self.indices[start : start + count])

    def position_of(self, event_index: int) -> int:
        """Position of the first result at or after `event_index`."""
        if self.where is None:
            return max(0, min(event_index, self.total))
        with self._lock:
            return bisect.bisect_left(self.indices, event_index)

    def contains_any(self, indices: Sequence[int]) -> List[bool]:
        """For each of the ascending `indices`: is it in the result?"""
        if self.where is None:
            return [0 <= i < self.total for i in indices]
        out = []
        with self._lock:
            arr = self.indices
            for i in indices:
                k = bisect.bisect_left(arr, i)
                out.append(k < len(arr) and arr[k] == i)
        return out
