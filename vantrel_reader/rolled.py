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

import array
import collections
import heapq
import itertools
import os
from typing import (
    Any,
    Callable,
    Dict,
    Iterable,
    Iterator,
    List,
    Optional,
    Sequence,
    Tuple,
    Union,
)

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
        # the files are in the order of their first instants
        return spans[0][1][0], max(spans, key=lambda pair: pair[0][1])[1][1]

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
        if not self.overlapping:  # each file's events after the previous file's
            files = [
                _tagged(
                    cap.events(
                        _where_of(where, cap), select, batch_size, threads=threads, limit=limit
                    ),
                    capture_name(cap.path),
                    drop,
                )
                for cap in self._captures
            ]
            out: Iterator[Dict[str, Any]] = itertools.chain(*files)
            return itertools.islice(out, limit) if limit is not None else out
        return self.in_time_order(
            where,
            lambda cap, indexes: _tagged(
                cap.events_of(indexes, select, batch_size), capture_name(cap.path), drop
            ),
            threads=threads,
            limit=limit,
        )

    def in_time_order(
        self,
        where: EachWhere,
        read: Callable[[Capture, Sequence[int]], Iterable[Any]],
        *,
        threads: int = 0,
        limit: Optional[int] = None,
    ) -> Iterator[Any]:
        """What ``read(cap, indexes)`` gives for the matching events of
        every file (one item per index, in the order given), in the order
        :meth:`events` and :meth:`to_arrow` give them: by the events'
        instants (not by local texts, which repeat an hour when the clocks
        go back), ties in file order, then in the order of each file;
        events whose time stamp its column cannot hold (at or before 1970,
        after 2262) come last, file by file. Filters of every file run at
        this call."""
        if limit is not None and limit < 0:
            raise ArgumentError("limit must not be negative")
        timed, untimed = [], []
        for cap in self._captures:
            indexes = cap.event_indexes(_where_of(where, cap), threads=threads)
            at, stamps, rest = _by_instant(cap, indexes, limit)
            timed.append(zip(stamps, read(cap, at)))
            untimed.append(read(cap, rest))
        merged = heapq.merge(*timed, key=lambda pair: pair[0])
        out = itertools.chain((item for _, item in merged), *untimed)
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
        keep_pages: bool = True,
    ) -> Any:
        """Matching events of every file as typed Arrow batches with
        ``capture`` and ``computer`` columns, in time order across files;
        ``where`` as in :meth:`events`, ``keep_pages`` as in
        :meth:`Capture.to_arrow`."""
        import pyarrow as pa
        import pyarrow.compute as pc

        names = check_fields(fields)
        select = list(names) if "timestamp" in names else list(names) + ["timestamp"]
        tables = []
        for cap in self._captures:
            reader = column_source(
                cap,
                _where_of(where, cap),
                select,
                batch_size=batch_size,
                threads=threads,
                keep_pages=keep_pages,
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


def _tagged(events: Iterator[Dict[str, Any]], name: str, drop: bool) -> Iterator[Dict[str, Any]]:
    for ev in events:
        out = {"event_index": ev["event_index"], CAPTURE_COLUMN: name}
        out.update(ev)
        if drop:
            del out["timestamp"]
        yield out


def _by_instant(
    cap: Capture, indexes: Sequence[int], limit: Optional[int] = None
) -> Tuple[Any, Any, Any]:
    """The indexes whose time stamp the time column holds (after 1970) in
    the order of their instants (stable: a file's stamps may go back), those
    instants in nanoseconds, and the other indexes in their order; with a
    limit, the first `limit` of each."""
    import pyarrow as pa

    at, stamps, rest = array.array("q"), array.array("q"), array.array("q")
    if not len(indexes):
        return at, stamps, rest
    reader, _ = cap.arrow_of(array.array("q", indexes), ["timestamp"])
    position = 0
    for batch in reader:
        for ns in batch.column(0).cast(pa.int64()).to_pylist():
            index = indexes[position]
            position += 1
            if ns is not None and ns > 0:
                at.append(index)
                stamps.append(ns)
            else:
                rest.append(index)
    if any(b < a for a, b in zip(stamps, itertools.islice(stamps, 1, None))):
        order = sorted(range(len(stamps)), key=stamps.__getitem__)
        at = array.array("q", (at[k] for k in order))
        stamps = array.array("q", (stamps[k] for k in order))
    if limit is not None:
        return at[:limit], stamps[:limit], rest[:limit]
    return at, stamps, rest


def open_many(paths: Sequence[PathLike], tz: TzLike = None) -> CaptureSequence:
    """Open several consecutive capture files of one computer (paths or
    globs) as one sequence. Files of different computers raise ValueError;
    a file that cannot be opened raises RuntimeError."""
    if isinstance(paths, (str, bytes, os.PathLike)):
        paths = [paths]
    return CaptureSequence(paths, tz)
