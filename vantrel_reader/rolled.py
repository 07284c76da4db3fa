"""Rolled captures: one host's capture written as several consecutive files,
read as one sequence.

    with vantrel_reader.open_many(["Logfile.PML", "Logfile-1.PML"]) as seq:
        print(len(seq), seq.computer)
        for ev in seq.events('operation == "RegSetValue"'):
            print(ev["capture"], ev["timestamp"], ev["path"])

Files are taken in the order of their first event; every event comes with
the file name it was read from ("capture") and its index in that file, and
process texts (names, command lines) are those of its own file.
"""

from __future__ import annotations

import collections
import heapq
import itertools
import os
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple, Union

from .capture import DEFAULT_BATCH_SIZE, Capture, Fields, PathLike, Where
from .errors import ArgumentError, FieldError
from .fields import FIELDS, check_fields, unknown_field_message
from .fleet import (
    CAPTURE_COLUMN,
    capture_name,
    column_source,
    computer_name,
    expand_captures,
    with_capture_columns,
)
from .tz import TzLike

# A selection for every file, or one per file: a callable given each file's
# Capture (a process named by the command line has its own indexes in each).
EachWhere = Union[Where, Callable[[Capture], Where]]


def _where_of(where: EachWhere, cap: Capture) -> Where:
    return where(cap) if callable(where) else where


class CaptureSequence:
    """Several capture files of one computer as one sequence of events."""

    def __init__(self, paths: Sequence[PathLike], tz: TzLike = None):
        files = expand_captures(list(paths))
        self._captures: List[Capture] = []
        try:
            for path in files:
                self._captures.append(Capture(path, tz))
            names = sorted({computer_name(c) for c in self._captures})
            if len(names) > 1:
                raise ArgumentError(
                    "captures of different computers cannot form one "
                    f"sequence: {', '.join(repr(n) for n in names)}"
                )
            spans = [c.time_span for c in self._captures]
            # files are ordered and compared in UTC: local times of a named
            # zone repeat an hour when the clocks go back
            utc = [c.utc_time_span for c in self._captures]
        except BaseException:
            self.close()
            raise
        order = sorted(range(len(files)), key=lambda i: (utc[i] is None, utc[i] or ("", ""), i))
        self._captures = [self._captures[i] for i in order]
        self._spans = [spans[i] for i in order]
        self._utc = [utc[i] for i in order]

    # -- life cycle ------------------------------------------------------

    def close(self) -> None:
        for cap in self._captures:
            cap.close()

    def __enter__(self) -> "CaptureSequence":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<CaptureSequence of {len(self._captures)} files>"

    # -- what it holds ---------------------------------------------------

    @property
    def captures(self) -> List[Capture]:
        """The files, in the order of their first event."""
        return list(self._captures)

    @property
    def paths(self) -> List[str]:
        return [c.path for c in self._captures]

    @property
    def computer(self) -> str:
        return computer_name(self._captures[0]) if self._captures else ""

    def __len__(self) -> int:
        return sum(len(c) for c in self._captures)

    @property
    def time_span(self) -> Optional[Tuple[str, str]]:
        """Time stamps of the first and the last event of all files."""
        spans = [(u, s) for u, s in zip(self._utc, self._spans) if u and s]
        if not spans:
            return None
        first = min(spans, key=lambda pair: pair[0][0])[1][0]
        last = max(spans, key=lambda pair: pair[0][1])[1][1]
        return first, last

    @property
    def overlapping(self) -> bool:
        """Whether the files' time spans overlap (else each file's events
        come after the previous file's)."""
        spans = [u for u in self._utc if u]
        return any(a[1] > b[0] for a, b in zip(spans, spans[1:]))

    # -- events ----------------------------------------------------------

    def events(
        self,
        where: EachWhere = None,
        fields: Fields = None,
        batch_size: int = DEFAULT_BATCH_SIZE,
        *,
        threads: int = 0,
        limit: Optional[int] = None,
    ) -> Iterator[Dict[str, Any]]:
        """Matching events of every file as dicts, in time order across the
        files (where files overlap, merged by time stamp), each with its
        "capture" (file name) after "event_index". Filters of every file run
        at this call; ``where`` may be a callable that gives each file's
        selection from its Capture."""
        names = check_fields(fields)
        select = list(names) if "timestamp" in names else list(names) + ["timestamp"]
        drop = "timestamp" not in names
        streams = []
        for cap in self._captures:
            each = _where_of(where, cap)
            events = cap.events(each, select, batch_size, threads=threads, limit=limit)
            if self.overlapping:  # merged by the instants, not the local texts
                keys: Iterator[Any] = _instants(cap, each, threads, limit)
            else:
                keys = itertools.repeat(None)
            streams.append(_tagged(events, keys, capture_name(cap.path), drop))
        if not self.overlapping:  # each file's events after the previous file's
            out: Iterator[Dict[str, Any]] = (ev for _, ev in itertools.chain(*streams))
            return itertools.islice(out, limit) if limit is not None else out
        merged = heapq.merge(*streams, key=lambda pair: pair[0])
        out = (event for _, event in merged)
        return itertools.islice(out, limit) if limit is not None else out

    def count(
        self, by: str, where: Where = None, top: Optional[int] = None, *, threads: int = 0
    ) -> List[Tuple[Any, int]]:
        """How often each value of ``by`` (a field, or "capture") occurs
        among the matching events of all files, most frequent first."""
        total: "collections.Counter[Any]" = collections.Counter()
        for cap in self._captures:
            if by == CAPTURE_COLUMN:
                total[capture_name(cap.path)] += sum(
                    n for _, n in cap.count("event_class", where, threads=threads)
                )
            elif by in FIELDS:
                total.update(dict(cap.count(by, where, threads=threads)))
            else:
                raise FieldError(unknown_field_message(by))
        return total.most_common(top)

    def to_arrow(
        self,
        where: EachWhere = None,
        fields: Fields = None,
        *,
        batch_size: int = DEFAULT_BATCH_SIZE,
        threads: int = 0,
    ) -> Any:
        """Matching events of every file as typed Arrow batches with
        ``capture`` and ``computer`` columns, in time order across files;
        ``where`` as in :meth:`events`."""
        import pyarrow as pa
        import pyarrow.compute as pc

        names = check_fields(fields)
        select = list(names) if "timestamp" in names else list(names) + ["timestamp"]
        tables = []
        for cap in self._captures:
            reader = column_source(
                cap, _where_of(where, cap), select, batch_size=batch_size, threads=threads
            )
            table = pa.Table.from_batches(list(reader), schema=reader.schema)
            tables.append(with_capture_columns(table, capture_name(cap.path), computer_name(cap)))
        if not tables:
            raise ArgumentError("no captures")
        table = pa.concat_tables(tables, promote_options="permissive")
        if self.overlapping:
            order = pc.sort_indices(table, sort_keys=[("timestamp", "ascending")])
            table = table.take(order)
        if "timestamp" not in names:
            table = table.drop_columns(["timestamp"])
        return pa.RecordBatchReader.from_batches(
            table.schema, table.to_batches(max_chunksize=batch_size)
        )


def _tagged(
    events: Iterator[Dict[str, Any]], keys: Iterator[Any], name: str, drop: bool
) -> Iterator[Tuple[Any, Dict[str, Any]]]:
    for ev, key in zip(events, keys):
        out = {"event_index": ev["event_index"], CAPTURE_COLUMN: name}
        out.update(ev)
        if drop:
            del out["timestamp"]
        yield key, out


def _instants(cap: Capture, where: Where, threads: int, limit: Optional[int]) -> Iterator[Any]:
    """Keys that sort the matching events in time: nanoseconds since 1970
    from the time stamp column. A stamp the column cannot hold (before
    1677, after 2262) sorts after all others, as in :meth:`to_arrow`."""
    import pyarrow as pa

    for batch in cap.to_arrow(where, ["timestamp"], threads=threads, limit=limit):
        for ns in batch.column("timestamp").cast(pa.int64()).to_pylist():
            yield (0, ns) if ns is not None else (1, 0)


def open_many(paths: Sequence[PathLike], tz: TzLike = None) -> CaptureSequence:
    """Open several consecutive capture files of one computer (paths or
    globs) as one sequence. Files of different computers raise ValueError;
    a file that cannot be opened raises RuntimeError."""
    if isinstance(paths, (str, bytes, os.PathLike)):
        paths = [paths]
    return CaptureSequence(paths, tz)
