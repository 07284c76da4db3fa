"""The capture object: one open PML file and everything asked of it."""

from __future__ import annotations

import array
import os
import sys
from typing import (TYPE_CHECKING, Any, Dict, Iterator, List, Mapping, Optional,
                    Sequence, Tuple, Union)

from . import columns, export
from .errors import ArgumentError, FieldError
from .expr import Filter, FilterTree, select
from .fields import FIELDS, check_fields, unknown_field_message
from .processes import Frame, ProcessNode, build_process_tree, resolve_stack
from .tz import TzLike, parse_tz

if TYPE_CHECKING:
    from ._pml_core import VantrelReaderCore

Where = Union[str, FilterTree, Filter, None]
Fields = Union[Sequence[str], str, None]
PathLike = Union[str, bytes, "os.PathLike[str]"]

DEFAULT_BATCH_SIZE = 10_000
# Rows per record batch of the columnar read (and per Parquet row group).
ARROW_BATCH_SIZE = 65_536
COUNT_BATCH_SIZE = 262_144
# Exports of more events than this show a progress bar when asked to.
PROGRESS_THRESHOLD = 200_000


class Capture:
    """An open PML capture.

    Use :func:`vantrel_reader.open`; as a context manager it closes the file
    on exit. Time stamps are shown shifted by the capture's time zone
    (``tz``), and text filters on "timestamp" are read in that zone too.
    """

    def __init__(self, path: PathLike, tz: TzLike = None):
        from ._pml_core import VantrelReaderCore

        self._tz = parse_tz(tz)
        self._path = os.fsdecode(path)
        self._core = VantrelReaderCore(os.fspath(path))
        self._closed = False

    # -- life cycle --------------------------------------------------------

    def close(self) -> None:
        """Release the file; later calls raise ValueError."""
        if not self._closed:
            self._core.close()
            self._closed = True

    @property
    def closed(self) -> bool:
        return self._closed

    def __enter__(self) -> "Capture":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._closed else f"{len(self)} events"
        return f"<Capture {self._path!r} {state}>"

    def _open_core(self) -> "VantrelReaderCore":
        if self._closed:
            raise ValueError("operation on a closed capture")
        return self._core

    # -- what the capture holds --------------------------------------------

    @property
    def core(self) -> "VantrelReaderCore":
        """The raw native reader, for what this class does not cover."""
        return self._core

    @property
    def path(self) -> str:
        return self._path

    @property
    def tz_offset(self) -> int:
        """Seconds east of UTC added to every time stamp shown."""
        return self._tz

    @property
    def system_details(self) -> Dict[str, str]:
        """The capturing machine: "Computer Name", "Operating System",
        "System Root", "Logical Processors", "Memory (RAM)", "System Type"."""
        return dict(self._open_core().system_details())

    def __len__(self) -> int:
        return self._open_core().event_count

    @property
    def time_span(self) -> Optional[Tuple[str, str]]:
        """Time stamps of the first and the last event, or None when empty."""
        n = len(self)
        if n == 0:
            return None
        first, last = self._core.read_events_batch([0, n - 1], ["timestamp"], self._tz)
        return first["timestamp"], last["timestamp"]

    def processes(self) -> List[Dict[str, Any]]:
        """Every process of the capture as a dict, by process index."""
        return self._open_core().processes(self._tz)

    def process_tree(self) -> List[ProcessNode]:
        """Processes under their parents; those without a known parent on top."""
        return build_process_tree(self.processes())

    def modules(self, process: Union[int, Mapping[str, Any], ProcessNode]) -> List[Dict[str, Any]]:
        """Modules loaded by a process, given by process index (or as a
        process dict or tree node). IndexError for an unknown index."""
        return self._open_core().process_modules(_process_index(process))

    def read_fallbacks(self) -> Dict[str, int]:
        """Fields of the capture that could not be read in the last call of
        the core that read events or tables (filter, batch or columnar read,
        process or module listing) and fell back to 0 or empty text:
        {label: count}, e.g. {"event record: detail bytes": 2}; {} when every
        read fitted."""
        return self._open_core().read_fallbacks()

    # -- events ------------------------------------------------------------

    def _matches(self, where: Where, threads: int, limit: Optional[int],
                 timeout: Optional[float] = None) -> Sequence[int]:
        core = self._open_core()
        indices = select(core, where, self._tz, threads, timeout=timeout)
        if limit is not None:
            if limit < 0:
                raise ArgumentError("limit must not be negative")
            indices = indices[:limit]
        return indices

    def _batches(self, where: Where, fields: Sequence[str], batch_size: int,
                 threads: int = 0, limit: Optional[int] = None,
                 progress: bool = False, timeout: Optional[float] = None) -> Iterator[List[dict]]:
        """Run the filter now, once; return an iterator that reads the
        matching events in batches as it is consumed."""
        if batch_size < 1:
            raise ArgumentError("batch_size must be at least 1")
        indices = self._matches(where, threads, limit, timeout)
        return self._read(indices, list(fields), batch_size, progress)

    def _read(self, indices: Sequence[int], select: List[str], batch_size: int,
              progress: bool) -> Iterator[List[dict]]:
        bar = None
        if progress and len(indices) > PROGRESS_THRESHOLD:
            from tqdm import tqdm
            bar = tqdm(total=len(indices), unit=" events", unit_scale=True,
                       file=sys.stderr, leave=False)
        try:
            for start in range(0, len(indices), batch_size):
                chunk = list(indices[start:start + batch_size])
                yield self._open_core().read_events_batch(chunk, select, self._tz)
                if bar is not None:
                    bar.update(len(chunk))
        finally:
            if bar is not None:
                bar.close()

    def events(self, where: Where = None, fields: Fields = None,
               batch_size: int = DEFAULT_BATCH_SIZE, *, threads: int = 0,
               limit: Optional[int] = None,
               timeout: Optional[float] = None) -> Iterator[Dict[str, Any]]:
        """Matching events as dicts, read lazily in batches.

        ``where`` is a text expression (``'operation == "RegSetValue"'``) or
        a filter tree of the core; ``fields`` a list of field names (default:
        timestamp, process_name, pid, operation, path, result, detail).
        Every dict starts with "event_index", then the fields in order.
        The filter runs once, at this call (so a bad filter raises
        FilterError, a ValueError, here); events are read batch by batch as
        you iterate. ``threads`` caps the filter's worker threads (0: one per
        core); ``limit`` stops after that many events; ``timeout`` (seconds)
        gives the filter a time budget, past which it raises ScanTimeout.
        """
        batches = self._batches(where, check_fields(fields), batch_size, threads, limit,
                                timeout=timeout)
        return (event for batch in batches for event in batch)

    def count(self, by: Union[str, Sequence[str]], where: Where = None,
              top: Optional[int] = None, limit: Optional[int] = None, *,
              threads: int = 0, timeout: Optional[float] = None) -> List[Tuple[Any, int]]:
        """How often each value of field ``by`` occurs among the matching
        events, most frequent first (ties in order of first appearance).

        ``by`` is a field name or a list of them (then each value is a tuple
        of theirs). Values are as in the event dicts (stack traces as tuples,
        the detail as its JSON text); the counting runs on the columns,
        without a dict per event. ``limit`` counts only the first that many
        matching events."""
        if isinstance(by, str):  # one name, or names joined by commas
            names = [f.strip() for f in by.split(",")]
            single = len(names) == 1
        else:
            names, single = list(by), False
        if not names or not all(names):
            raise FieldError("count needs at least one field")
        for name in names:
            if name not in FIELDS:
                raise FieldError(unknown_field_message(name))
        if top is not None and top < 1:
            raise ArgumentError("top must be at least 1")
        reader = self._arrow(where, names, COUNT_BATCH_SIZE, threads, limit, timeout)
        counts = columns.count_batches(reader, names, self._texts())
        ordered = sorted(counts.items(), key=lambda kv: -kv[1])  # stable: ties keep order
        if single:
            ordered = [(key[0], n) for key, n in ordered]
        return ordered[:top] if top is not None else ordered

    def stack(self, event_index: int) -> List[Frame]:
        """The event's stack trace, each address placed in the module of the
        event's process that holds it."""
        core = self._open_core()
        (event,) = core.read_events_batch([event_index], ["process_index", "stacktrace"],
                                          self._tz)
        try:
            modules = core.process_modules(event["process_index"])
        except (IndexError, TypeError):  # the event names no known process
            modules = []
        return resolve_stack(event["stacktrace"], modules)

    def hunt(self, rules: Any, *, min_level: Optional[str] = None,
             rule_tags: Sequence[str] = (), rule_seconds: Optional[float] = None,
             rule_memory: Optional[int] = None) -> Any:
        """Run Sigma rules (files or folders of .yml/.yaml, a pySigma
        collection, or the rule set of ``hunt.load_rules``) over the capture; the matches as a pyarrow Table, one
        row per rule and matching event (needs the ``hunt`` extra). The
        table's schema metadata "vantrel.hunt" holds the load report
        (skipped rules with reasons, files that did not parse, fields each
        rule needed and the capture lacks, rules skipped on this capture for
        going past their budget of `rule_seconds` and `rule_memory` bytes)."""
        from . import hunt
        self._open_core()
        return hunt.hunt(self, rules, min_level, rule_tags,
                         hunt.RULE_SECONDS if rule_seconds is None else rule_seconds,
                         hunt.RULE_MEMORY if rule_memory is None else rule_memory)

    # -- columns -----------------------------------------------------------

    def _arrow(self, where: Where, names: Sequence[str], batch_size: int, threads: int,
               limit: Optional[int], timeout: Optional[float] = None) -> Any:
        """A pyarrow.RecordBatchReader over exactly these fields."""
        return self._arrow_counted(where, names, batch_size, threads, limit, timeout)[0]

    def _arrow_counted(self, where: Where, names: Sequence[str], batch_size: int,
                       threads: int, limit: Optional[int],
                       timeout: Optional[float] = None) -> Tuple[Any, int]:
        """The reader and the number of events it will give."""
        import pyarrow as pa

        if batch_size < 1:
            raise ArgumentError("batch_size must be at least 1")
        if threads < 0:
            raise ArgumentError("threads must not be negative")
        tz_name = "UTC" if self._tz == 0 else export.tz_suffix(self._tz)
        core = self._open_core()
        if where is None and limit is None:
            indices: Any = None  # every event
            total = core.event_count
        else:
            indices = self._matches(where, threads, limit, timeout)
            if isinstance(indices, range):
                indices = array.array("q", indices)
            total = len(indices)
        def stream(start: int, size: int, threads: int) -> Any:
            """The core's stream of the events from position `start`."""
            part = indices
            if start:
                part = array.array("q", range(start, total)) if indices is None else indices[start:]
            capsule = core.arrow_stream(part, list(names), self._tz, tz_name, size, threads)
            return pa.RecordBatchReader.from_stream(columns.CapsuleStream(capsule))

        if total == 0:
            return stream(0, batch_size, threads), total
        return columns.bounded_reader(stream, total, batch_size, threads), total

    def to_arrow(self, where: Where = None, fields: Fields = None, *,
                 batch_size: int = ARROW_BATCH_SIZE, threads: int = 0,
                 limit: Optional[int] = None, timeout: Optional[float] = None) -> Any:
        """Matching events as a ``pyarrow.RecordBatchReader`` of typed
        columns: "event_index" first, then the fields (default as in
        :meth:`events`). The core fills the batches on ``threads`` threads
        (0: one per core), in event order; the filter runs now. See the
        README for the type of each field."""
        names = check_fields(fields)
        return self._arrow(where, ["event_index"] + [f for f in names if f != "event_index"],
                           batch_size, threads, limit, timeout)

    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
        """Every event with the default fields, for any reader of Arrow
        streams: ``duckdb.sql("select operation, count(*) from cap group by 1")``,
        ``polars.DataFrame(cap)``, ``pyarrow.table(cap)``."""
        return self.to_arrow().__arrow_c_stream__(requested_schema)

    def to_polars(self, where: Where = None, fields: Fields = None, *,
                  batch_size: int = ARROW_BATCH_SIZE, threads: int = 0,
                  limit: Optional[int] = None) -> Any:
        """Matching events as a polars DataFrame (needs the ``polars`` extra)."""
        pl = export.require_extra("polars", "polars")
        return pl.from_arrow(self.to_arrow(where, fields, batch_size=batch_size,
                                           threads=threads, limit=limit))

    def _export_batches(self, where: Where, names: Sequence[str], batch_size: int,
                        threads: int, limit: Optional[int], progress: bool,
                        with_index: bool = True,
                        timeout: Optional[float] = None) -> "_Batches":
        """Filter now; the batches come as they are read, with a progress
        bar on stderr for long exports when asked."""
        cols = list(names)
        if with_index:
            cols = ["event_index"] + [f for f in names if f != "event_index"]
        reader, total = self._arrow_counted(where, cols, batch_size, threads, limit, timeout)
        return _Batches(reader, progress and total > PROGRESS_THRESHOLD, total)

    def _texts(self) -> export.ValueTexts:
        return export.ValueTexts(self._open_core(), self._tz)

    # -- exports -----------------------------------------------------------

    def to_csv(self, path_or_file: export.PathOrFile, where: Where = None,
               fields: Fields = None, *, batch_size: int = ARROW_BATCH_SIZE,
               threads: int = 0, limit: Optional[int] = None,
               progress: bool = False, timeout: Optional[float] = None,
               csv_raw: bool = False) -> int:
        """Write matching events as CSV; returns the number written.

        Columns carry the titles analysts know ("Time of Day", "Process
        Name", "PID", "Operation", "Path", "Result", "Detail"); time stamps
        are full ISO texts in the capture's zone, the detail is written as
        "Key: value, Key: value" text. A text that a spreadsheet would take
        as a formula (starting with =, +, -, @, a tab or a carriage return)
        gets a leading "'" unless `csv_raw`. A file appears only when
        complete.
        """
        names = check_fields(fields)
        batches = self._export_batches(where, names, batch_size, threads, limit, progress,
                                       with_index=False, timeout=timeout)
        return export.write_csv(batches, names, path_or_file, self._texts(), csv_raw)

    def to_jsonl(self, path_or_file: export.PathOrFile, where: Where = None,
                 fields: Fields = None, *, batch_size: int = ARROW_BATCH_SIZE,
                 threads: int = 0, limit: Optional[int] = None,
                 progress: bool = False, timeout: Optional[float] = None) -> int:
        """Write one JSON object per matching event (event_index and the
        selected fields, as in the event dicts; time stamps with their UTC
        offset); returns the number written."""
        names = check_fields(fields)
        batches = self._export_batches(where, names, batch_size, threads, limit, progress,
                                       timeout=timeout)
        return export.write_jsonl(batches, names, path_or_file, self._texts())

    def to_dataframe(self, where: Where = None, fields: Fields = None, *,
                     batch_size: int = ARROW_BATCH_SIZE, threads: int = 0,
                     limit: Optional[int] = None, timeout: Optional[float] = None) -> Any:
        """Matching events as a typed pandas DataFrame indexed by event
        index (needs the ``pandas`` extra): time stamps tz-aware
        ``datetime64[ns]``, durations ``timedelta64[ns]``, names
        ``category``."""
        names = check_fields(fields)
        export.require_extra("pandas", "pandas")
        return export.to_dataframe(self.to_arrow(where, names, batch_size=batch_size,
                                                 threads=threads, limit=limit, timeout=timeout))

    def to_parquet(self, path: Union[str, "os.PathLike[str]"], where: Where = None,
                   fields: Fields = None, *, batch_size: int = ARROW_BATCH_SIZE,
                   threads: int = 0, limit: Optional[int] = None,
                   progress: bool = False, timeout: Optional[float] = None) -> int:
        """Write matching events to a Parquet file with the typed columns of
        :meth:`to_arrow`, one row group per batch; returns the number
        written. The file appears only when complete."""
        names = check_fields(fields)
        export.require_extra("pyarrow.parquet", "parquet")
        batches = self._export_batches(where, names, batch_size, threads, limit, progress,
                                       timeout=timeout)
        return export.write_parquet(batches, path)

    # -- comparison ----------------------------------------------------------

    def diff(self, other: "Capture") -> Any:
        """What ``other`` has that this capture (the baseline) does not:
        processes, loaded modules, autostart registry writes, files written
        under system and user folders, remote endpoints (a CaptureDiff)."""
        from .diff import diff
        return diff(self, other)

    # -- summaries ---------------------------------------------------------

    def summary(self, kind: str, where: Where = None, top: Optional[int] = None, *,
                bucket: Union[str, int, float, None] = None, frames: bool = False) -> Any:
        """A summary of the matching events as a pyarrow Table (needs the
        ``report`` extra): "processes", "files", "registry", "network",
        "stacks", "cross" or "timeline", most significant rows first;
        ``top`` keeps the first N rows. ``bucket`` sets the timeline's
        bucket width ("500ms", "1s", seconds as a number); ``frames`` gives
        stacks per module+offset frame instead of per module."""
        from .summary import summary
        return summary(self, kind, where, top, bucket=bucket, frames=frames)


class _Batches:
    """Record batches of a stream, with its schema, counted on a progress
    bar when asked."""

    def __init__(self, reader: Any, progress: bool, total: int):
        self.schema = reader.schema
        self._reader = reader
        self._progress = progress
        self._total = total

    def __iter__(self) -> Iterator[Any]:
        bar = None
        if self._progress:
            from tqdm import tqdm
            bar = tqdm(total=self._total, unit=" events", unit_scale=True, file=sys.stderr,
                       leave=False)
        try:
            for batch in self._reader:
                yield batch
                if bar is not None:
                    bar.update(batch.num_rows)
        finally:
            if bar is not None:
                bar.close()


def _process_index(process: Union[int, Mapping[str, Any], ProcessNode]) -> int:
    if isinstance(process, ProcessNode):
        return process.process_index
    if isinstance(process, Mapping):
        return process["process_index"]
    if isinstance(process, bool) or not isinstance(process, int):
        raise TypeError("process must be a process index, a process dict or a tree node")
    return process


def open(path: PathLike, tz: TzLike = None) -> Capture:  # noqa: A001 - mirrors builtins.open
    """Open a PML capture. ``tz`` is the time zone to show time stamps in:
    seconds east of UTC or text like "+02:00", "-05:30", "UTC" (default).
    A file that is not a readable PML v9 capture raises CaptureError (a
    RuntimeError); when the system refuses the file, the error is also the
    matching OSError (FileNotFoundError, PermissionError, IsADirectoryError)."""
    return Capture(path, tz)
