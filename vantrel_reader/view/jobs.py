"""Filter runs of the viewer: the native filter over slices of the capture,
in a worker thread, with results readable while the scan goes on.

The core's filter narrows its scan with the event-index rules on the
root's AND chain, so a filter over the slice [lo, hi) is the caller's tree
under an AND with `event_index >= lo` and `event_index <= hi - 1`: only
that slice is read. Scanning slice by slice gives the viewer its first page
as soon as the first slice is done, a progress figure, and a point between
slices where a run that a newer filter made obsolete stops. The slices
cover exactly the range one call would scan, so the result is the one the
command line gives, event for event.
"""

from __future__ import annotations

import array
import bisect
import itertools
import threading
import time
from typing import Any, Iterator, List, Optional, Sequence, Tuple

FIRST_SLICE = 400_000  # two workers of the core (at least 200,000 events each)
MAX_SLICE = 4_000_000
# A slice that took less than this doubles the next one.
QUICK_SLICE_SECONDS = 0.25


class FilterJob:
    """One filter over the whole capture; `tree` None means every event."""

    _ids = itertools.count(1)

    def __init__(self, core: Any, tree: Any, tz: int, event_count: int,
                 threads: int = 0):
        self.id = f"f{next(self._ids)}"
        self.core = core
        self.tree = tree
        self.tz = tz
        self.total = event_count
        self.threads = threads
        self.scanned = 0 if tree is not None else event_count
        self.indices = array.array("q")
        self.error: Optional[str] = None
        self.cancelled = False
        # a run for the table's filter, which the next filter stops (highlight
        # rules run on beside it)
        self.supersedable = False
        self.started = time.monotonic()
        self.elapsed: Optional[float] = 0.0 if tree is None else None
        self._lock = threading.Lock()
        self._thread: Optional[threading.Thread] = None

    # -- running -------------------------------------------------------------

    def start(self) -> "FilterJob":
        if self.tree is not None:
            self._thread = threading.Thread(target=self._run, name=f"filter-{self.id}",
                                            daemon=True)
            self._thread.start()
        return self

    def cancel(self) -> None:
        self.cancelled = True

    def wait(self, timeout: Optional[float] = None) -> bool:
        if self._thread is not None:
            self._thread.join(timeout)
        return self.done

    def _matches_at(self, index: int, rule: Any) -> bool:
        return bool(self.core.filter_events(
            {"AND": [["event_index", "==", index], rule]}, self.tz, 1))

    def _bisect(self, lo: int, hi: int, rule: Any) -> int:
        """The core's own bisection of [lo, hi) (the same midpoints), each
        step asking the core whether one event passes `rule`: the first
        index from which events do (unreadable events never do)."""
        while lo < hi:
            mid = lo + (hi - lo) // 2
            if self._matches_at(mid, rule):
                hi = mid
            else:
                lo = mid + 1
        return lo

    def _plan(self) -> Optional[Tuple[int, int]]:
        """The range of events the core scans for this tree, found as the
        core narrows it: the time-stamp and event-index rules on the AND
        chain from the root, in order. None when a rule's value is not one
        this can follow (the filter then runs in one call)."""
        lo, hi = 0, self.total
        for rule in _and_chain(self.tree):
            if not (isinstance(rule, (list, tuple)) and len(rule) == 3
                    and rule[0] in ("timestamp", "event_index")
                    and rule[1] in ("==", ">=", "<=")):
                continue
            field, op, value = rule
            if lo >= hi:
                break
            eq, ge, le = op == "==", op == ">=", op == "<="
            if field == "timestamp":
                if not isinstance(value, str):
                    return None
                if eq or ge:
                    lo = self._bisect(lo, hi, ["timestamp", ">=", value])
                if eq or le:
                    hi = self._bisect(lo, hi, ["timestamp", ">", value])
            else:
                if isinstance(value, bool) or not isinstance(value, (int, float)):
                    return None
                v = int(value) % (1 << 64)  # compared unsigned, as the core does
                if (eq or ge) and v > lo:
                    lo = v if v < hi else hi
                if (eq or le) and v < hi:
                    hi = v + 1
        return lo, max(lo, hi)

    def _scan(self, lo: int, hi: int, step: int) -> None:
        """Filter [lo, hi) slice by slice. The tree goes in under a double
        negation, which the core does not narrow through: each slice then
        evaluates every one of its events, as the one call over [lo, hi)
        would."""
        tree = {"NOT": {"NOT": self.tree}}
        while lo < hi and not self.cancelled:
            end = min(hi, lo + step)
            t0 = time.monotonic()
            part = self.core.filter_events(
                {"AND": [["event_index", ">=", lo], ["event_index", "<=", end - 1], tree]},
                self.tz, self.threads)
            with self._lock:
                self.indices.extend(part)
                self.scanned += end - lo
            if time.monotonic() - t0 < QUICK_SLICE_SECONDS:
                step = min(MAX_SLICE, step * 2)
            lo = end

    def _run(self) -> None:
        try:
            plan = self._plan() if self.total else (0, 0)
            if plan is None:
                part = self.core.filter_events(self.tree, self.tz, self.threads)
                with self._lock:
                    self.indices.extend(part)
                    self.scanned = self.total
            else:
                lo, hi = plan
                with self._lock:
                    self.scanned = self.total - (hi - lo)  # outside: nothing to scan
                self._scan(lo, hi, FIRST_SLICE)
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
        if self.tree is None:
            return self.total
        return len(self.indices)

    def status(self) -> dict:
        return {"id": self.id, "state": self.state, "count": self.count,
                "scanned": self.scanned, "total": self.total, "error": self.error,
                "seconds": round(self.elapsed if self.elapsed is not None
                                 else time.monotonic() - self.started, 3)}

    def slice(self, start: int, count: int) -> List[int]:
        """Event indices at positions [start, start + count) of the result."""
        start = max(0, start)
        if self.tree is None:
            return list(range(start, min(self.total, start + count)))
        with self._lock:
            return list(self.indices[start:start + count])

    def position_of(self, event_index: int) -> int:
        """Position of the first result at or after `event_index`."""
        if self.tree is None:
            return max(0, min(event_index, self.total))
        with self._lock:
            return bisect.bisect_left(self.indices, event_index)

    def contains_any(self, indices: Sequence[int]) -> List[bool]:
        """For each of the ascending `indices`: is it in the result?"""
        if self.tree is None:
            return [0 <= i < self.total for i in indices]
        out = []
        with self._lock:
            arr = self.indices
            for i in indices:
                k = bisect.bisect_left(arr, i)
                out.append(k < len(arr) and arr[k] == i)
        return out


def _and_chain(tree: Any) -> Iterator[Any]:
    """The leaves every match must satisfy (those under nested ANDs from
    the root), in the order the core compiles them."""
    if isinstance(tree, dict):
        if set(tree) == {"AND"} and isinstance(tree["AND"], (list, tuple)):
            for child in tree["AND"]:
                yield from _and_chain(child)
    else:
        yield tree
