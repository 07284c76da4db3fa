"""The capture object: one open PML file and everything asked of it."""

from __future__ import annotations

import array
import datetime as _dt
import os
import sys
from typing import (
    TYPE_CHECKING,
    Any,
    Dict,
    Iterator,
    List,
    Mapping,
    Optional,
    Sequence,
    Tuple,
    Union,
)

from . import columns, export
from .errors import ArgumentError, CaptureError, FieldError
from .expr import Filter, FilterTree, select
from .fields import FIELDS, check_fields, unknown_field_message
from .processes import (
    Frame,
    ModuleMap,
    ProcessNode,
    build_process_tree,
    is_kernel_address,
    resolve_stack,
)
from .symbols import SymbolStore
from .tz import TzCode, TzLike, Zone, parse_tz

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
# Processes whose sorted module ranges are kept for stack resolution, and
# resolved frames kept for the stacks that repeat them.
MODULE_MAPS_KEPT = 4096
FRAMES_KEPT = 1_000_000

# Whether captures opened without saying so are salvaged (the command line's
# --salvage sets it for every capture a command opens).
_salvage_default = False


def set_salvage_default(salvage: bool) -> None:
    """Open every capture whose opener does not say otherwise salvaging
    (True) or strictly (False, the default)."""
    global _salvage_default
    _salvage_default = bool(salvage)


def salvage_default() -> bool:
    return _salvage_default


NOT_CLOSED = "PML was not closed cleanly during capture and is corrupt."


def salvage_hint(path: PathLike, message: str) -> Optional[str]:
    """What to add to the message of a failed open: "the capture looks
    truncated (N of M bytes?); try --salvage" when the capture's header
    calls for more bytes than the file holds, a hint of the same kind for a
    capture whose header never got its table offsets; else None."""
    from ._pml_core import truncation_estimate

    if message == NOT_CLOSED:
        return "its recording was cut off; try --salvage"
    try:
        size, expected = truncation_estimate(os.fspath(path))
    except (RuntimeError, OSError):
        return None
    if not expected:
        return None
    return f"the capture looks truncated ({size:,} of {expected:,} bytes?); try --salvage"


class Capture:
    """An open PML capture.

    Use :func:`vantrel_reader.open`; as a context manager it closes the file
    on exit. Time stamps are shown shifted by the capture's time zone
    (``tz``), and text filters on "timestamp" are read in that zone too.
    With ``salvage`` the events and tables a damaged or cut-short capture
    still holds are read (see :attr:`salvage_report`).
    """

    def __init__(
        self,
        path: PathLike,
        tz: TzLike = None,
        salvage: Optional[bool] = None,
        *,
        symbols: Optional[Sequence[PathLike]] = None,
    ):
        from ._pml_core import VantrelReaderCore

        self._tz = parse_tz(tz)
        self._path = os.fsdecode(path)
        # folders are checked first: a missing one fails before the capture is read
        self._symbols = SymbolStore.from_folders(symbols)
        salvage = _salvage_default if salvage is None else bool(salvage)
        try:
            self._core = VantrelReaderCore(os.fspath(path), salvage=salvage)
        except CaptureError as exc:
            hint = None if salvage or isinstance(exc, OSError) else salvage_hint(path, str(exc))
            if hint is None:
                raise
            raise CaptureError(f"{exc} \u2014 {hint}") from None
        self._closed = False
        self._module_maps: Dict[int, ModuleMap] = {}
        self._frames: Dict[Tuple[Any, int], Frame] = {}
        self._kernel_map: Optional[ModuleMap] = None

    # -- life cycle --------------------------------------------------------

    def close(self) -> None:
        """Release the file (and the symbols loaded for it); later calls
        raise ValueError."""
        if not self._closed:
            self._core.close()
            self._closed = True
            if self._symbols is not None:
                self._symbols.close()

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
    def tz_offset(self) -> TzCode:
        """Seconds east of UTC added to every time stamp shown, or the named
        `Zone` whose offset at each event's instant is (it goes wherever the
        core takes an offset; ask it `offset_at` for a number)."""
        return self._tz

    @property
    def system_details(self) -> Dict[str, str]:
        """The capturing machine: "Computer Name", "Operating System",
        "System Root", "Logical Processors", "Memory (RAM)", "System Type"."""
        return dict(self._open_core().system_details())

    def __len__(self) -> int:
        return self._open_core().event_count

    @property
    def salvage_report(self) -> Optional[Dict[str, Any]]:
        """What a salvaging open found, or None after a normal open:
        "events" recovered (of "header_events" the header gives), "method"
        ("index" when the offset index was whole, else "walk"), "ranges"
        of bytes [start, end) holding the recovered records, "skipped_bytes"
        passed over, "dropped_entries" of the index whose record was not
        whole, tables "lost" and "partial" (of "event index", "processes",
        "strings", "hosts", "ports"), "file_size" and "expected_size" (the
        least size the header's offsets call for; 0 when they say nothing)."""
        return self._open_core().salvage_report()

    @property
    def time_span(self) -> Optional[Tuple[str, str]]:
        """Time stamps of the first and the last event, or None when empty."""
        return self._first_and_last(self._tz)

    @property
    def utc_time_span(self) -> Optional[Tuple[str, str]]:
        """Time stamps of the first and the last event in UTC, or None when
        empty: texts that sort in time order in any zone (local times of a
        named zone repeat an hour when the clocks go back)."""
        return self._first_and_last(0)

    def _first_and_last(self, tz: TzCode) -> Optional[Tuple[str, str]]:
        n = len(self)
        if n == 0:
            return None
        first, last = self._core.read_events_batch([0, n - 1], ["timestamp"], tz)
        return first["timestamp"], last["timestamp"]

    @property
    def clock_offset(self) -> int:
        """Seconds east of UTC at the first event's instant: the zone's
        offset itself when it is fixed. Buckets of the local clock (hours,
        days) start from it."""
        if not isinstance(self._tz, Zone) or len(self) == 0:
            return 0 if isinstance(self._tz, Zone) else self._tz
        (first,) = self._core.read_events_batch([0], ["timestamp"], 0)
        try:
            utc = _dt.datetime.fromisoformat(first["timestamp"][:19]).replace(
                tzinfo=_dt.timezone.utc
            )
        except ValueError:  # a stamp at or before 1970 is shown as a number
            return self._tz.offset_at(0)
        return self._tz.offset_at(utc.timestamp())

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

    def event_indexes(
        self,
        where: Where = None,
        *,
        threads: int = 0,
        limit: Optional[int] = None,
        timeout: Optional[float] = None,
    ) -> Sequence[int]:
        """The indexes of the matching events, ascending (the filter runs
        now): what :meth:`arrow_of` reads."""
        return self._matches(where, threads, limit, timeout)

    def events_of(
        self, indexes: Sequence[int], fields: Fields = None, batch_size: int = DEFAULT_BATCH_SIZE
    ) -> Iterator[Dict[str, Any]]:
        """The events at these indexes (as :meth:`event_indexes` gives
        them) as dicts like those of :meth:`events`, read in batches as you
        iterate."""
        batches = self._read(indexes, list(check_fields(fields)), batch_size, False)
        return (event for batch in batches for event in batch)

    def _matches(
        self, where: Where, threads: int, limit: Optional[int], timeout: Optional[float] = None
    ) -> Sequence[int]:
        core = self._open_core()
        indices = select(core, where, self._tz, threads, timeout=timeout)
        if limit is not None:
            if limit < 0:
                raise ArgumentError("limit must not be negative")
            indices = indices[:limit]
        return indices

    def _batches(
        self,
        where: Where,
        fields: Sequence[str],
        batch_size: int,
        threads: int = 0,
        limit: Optional[int] = None,
        progress: bool = False,
        timeout: Optional[float] = None,
    ) -> Iterator[List[dict]]:
        """Run the filter now, once; return an iterator that reads the
        matching events in batches as it is consumed."""
        if batch_size < 1:
            raise ArgumentError("batch_size must be at least 1")
        indices = self._matches(where, threads, limit, timeout)
        return self._read(indices, list(fields), batch_size, progress)

    def _read(
        self, indices: Sequence[int], select: List[str], batch_size: int, progress: bool
    ) -> Iterator[List[dict]]:
        bar = None
        if progress and len(indices) > PROGRESS_THRESHOLD:
            from tqdm import tqdm

            bar = tqdm(
                total=len(indices), unit=" events", unit_scale=True, file=sys.stderr, leave=False
            )
        try:
            for start in range(0, len(indices), batch_size):
                chunk = list(indices[start : start + batch_size])
                yield self._open_core().read_events_batch(chunk, select, self._tz)
                if bar is not None:
                    bar.update(len(chunk))
        finally:
            if bar is not None:
                bar.close()

    def events(
        self,
        where: Where = None,
        fields: Fields = None,
        batch_size: int = DEFAULT_BATCH_SIZE,
        *,
        threads: int = 0,
        limit: Optional[int] = None,
        timeout: Optional[float] = None,
    ) -> Iterator[Dict[str, Any]]:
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
        batches = self._batches(
            where, check_fields(fields), batch_size, threads, limit, timeout=timeout
        )
        return (event for batch in batches for event in batch)

    def count(
        self,
        by: Union[str, Sequence[str]],
        where: Where = None,
        top: Optional[int] = None,
        limit: Optional[int] = None,
        *,
        threads: int = 0,
        timeout: Optional[float] = None,
    ) -> List[Tuple[Any, int]]:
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
        core = self._open_core()
        if len(names) <= 4 and all(core.code_countable(n) for n in names):
            counts = self._count_codes(core, names, where, threads, limit, timeout)
        else:
            reader = self._arrow(where, names, COUNT_BATCH_SIZE, threads, limit, timeout)
            counts = columns.count_batches(reader, names, self.value_texts())
        ordered = sorted(counts.items(), key=lambda kv: -kv[1])  # stable: ties keep order
        if single:
            ordered = [(key[0], n) for key, n in ordered]
        return ordered[:top] if top is not None else ordered

    def _count_codes(
        self,
        core: Any,
        names: Sequence[str],
        where: Where,
        threads: int,
        limit: Optional[int],
        timeout: Optional[float],
    ) -> Dict[Tuple[Any, ...], int]:
        """count() of header and process fields: the core counts the values'
        codes on its threads; the values are read from the first event of
        each combination, and combinations of equal value are merged."""
        if threads < 0:
            raise ArgumentError("threads must not be negative")
        indices: Any = None  # every event
        if where is not None or limit is not None:
            indices = self._matches(where, threads, limit, timeout)
            if isinstance(indices, range):
                indices = array.array("q", indices)
        found = core.count_codes(indices, list(names), COUNT_BATCH_SIZE, threads)
        firsts = core.read_events_batch([index for _, index, _ in found], list(names), self._tz)
        counts: Dict[Tuple[Any, ...], int] = {}
        for (_, _, n), event in zip(found, firsts):  # in order of first appearance
            key = tuple(event[name] for name in names)
            counts[key] = counts.get(key, 0) + n
        return counts

    @property
    def symbols(self) -> Any:
        """The symbol folders given at open (a SymbolStore), or None."""
        return self._symbols

    def stack(self, event_index: int) -> List[Frame]:
        """The event's stack trace, each address placed in the module of the
        event's process that holds it (kernel addresses in the kernel
        modules the capture lists), with function names where symbols were
        given and match the module."""
        core = self._open_core()
        (event,) = core.read_events_batch([event_index], ["process_index", "stacktrace"], self._tz)
        return self.resolve(event["process_index"], event["stacktrace"])

    def stacks(
        self, where: Where = None, *, limit: Optional[int] = None, threads: int = 0
    ) -> Iterator[Tuple[int, List[Frame]]]:
        """(event index, resolved frames) of every matching event, as
        :meth:`stack` gives them; module ranges are built once per process."""
        for batch in self._arrow(
            where,
            ["event_index", "process_index", "stacktrace"],
            DEFAULT_BATCH_SIZE,
            threads,
            limit,
        ):
            cols = batch.to_pydict()
            for index, process, addresses in zip(
                cols["event_index"], cols["process_index"], cols["stacktrace"]
            ):
                yield index, self.resolve(process, addresses or ())

    def resolve(self, process_index: Any, addresses: Sequence[int]) -> List[Frame]:
        """Addresses of a process's stack as Frames (see :meth:`stack`).
        Stacks repeat their return addresses: each (process, address) is
        resolved once and its Frame (immutable) shared."""
        cache = self._frames
        frames = [cache.get((process_index, a)) for a in addresses]
        if any(f is None for f in frames):
            todo = list(dict.fromkeys(a for a, f in zip(addresses, frames) if f is None))
            own = self.module_map(process_index)
            kernel = None
            if any(is_kernel_address(a) and own.find(a) is None for a in todo):
                kernel = self.kernel_map()
            lookup = self._symbols.lookup if self._symbols is not None else None
            if len(cache) + len(todo) > FRAMES_KEPT:
                cache.clear()
            for f in resolve_stack(todo, own, kernel, lookup):
                cache[(process_index, f.address)] = f
            return [cache[(process_index, a)] for a in addresses]
        return frames  # type: ignore[return-value]  # no None left

    def module_map(self, process_index: Any) -> ModuleMap:
        """The process's module ranges, sorted for lookup (cached)."""
        found = self._module_maps.get(process_index)
        if found is None:
            try:
                modules = self._open_core().process_modules(process_index)
            except (IndexError, TypeError):  # the event names no known process
                modules = []
            if len(self._module_maps) >= MODULE_MAPS_KEPT:
                self._module_maps.pop(next(iter(self._module_maps)))
            found = self._module_maps[process_index] = ModuleMap(modules)
        return found

    def kernel_modules(
        self, listed: Optional[Mapping[int, List[Dict[str, Any]]]] = None
    ) -> List[Dict[str, Any]]:
        """The kernel's modules as the capture lists them: those of the
        System process first, then every other process's modules that lie
        in the kernel's half of the address space. ``listed`` may hold the
        modules of every process already read (by process index)."""
        core = self._open_core()
        procs = core.processes(self._tz)

        def modules_of(index: int) -> List[Dict[str, Any]]:
            if listed is not None and index in listed:
                return listed[index]
            return core.process_modules(index)

        system = [p for p in procs if p["pid"] == 4 or p["process_name"].casefold() == "system"]
        out: List[Dict[str, Any]] = []
        for p in system:
            out.extend(modules_of(p["process_index"]))
        seen = {p["process_index"] for p in system}
        for p in procs:
            if p["process_index"] in seen:
                continue
            out.extend(
                m
                for m in modules_of(p["process_index"])
                if is_kernel_address(m["base_address"] + max(m["size"] - 1, 0))
            )
        return out

    def kernel_map(self) -> ModuleMap:
        if self._kernel_map is None:
            self._kernel_map = ModuleMap(self.kernel_modules())
        return self._kernel_map

    def hunt(
        self,
        rules: Any,
        *,
        min_level: Optional[str] = None,
        rule_tags: Sequence[str] = (),
        rule_seconds: Optional[float] = None,
        rule_memory: Optional[int] = None,
        where: Where = None,
    ) -> Any:
        """Run Sigma rules (files or folders of .yml/.yaml, a pySigma
        collection, or the rule set of ``hunt.load_rules``) over the capture; the matches as a pyarrow Table, one
        row per rule and matching event (needs the ``hunt`` extra). The
        table's schema metadata "vantrel.hunt" holds the load report
        (skipped rules with reasons, files that did not parse, fields each
        rule needed and the capture lacks, rules skipped on this capture for
        going past their budget of `rule_seconds` and `rule_memory` bytes).
        With ``where`` the rules see only the matching events."""
        from . import hunt

        self._open_core()
        return hunt.hunt(
            self,
            rules,
            min_level,
            rule_tags,
            hunt.RULE_SECONDS if rule_seconds is None else rule_seconds,
            hunt.RULE_MEMORY if rule_memory is None else rule_memory,
            where,
        )

    # -- columns -----------------------------------------------------------

    def _arrow(
        self,
        where: Where,
        names: Sequence[str],
        batch_size: int,
        threads: int,
        limit: Optional[int],
        timeout: Optional[float] = None,
        keep_pages: bool = True,
    ) -> Any:
        """A pyarrow.RecordBatchReader over exactly these fields."""
        return self._arrow_counted(
            where, names, batch_size, threads, limit, timeout, keep_pages=keep_pages
        )[0]

    def _arrow_counted(
        self,
        where: Where,
        names: Sequence[str],
        batch_size: int,
        threads: int,
        limit: Optional[int],
        timeout: Optional[float] = None,
        detail_as_text: bool = False,
        keep_pages: bool = True,
    ) -> Tuple[Any, int]:
        """The reader and the number of events it will give (the detail as
        "Key: value" text when `detail_as_text`)."""
        if batch_size < 1:
            raise ArgumentError("batch_size must be at least 1")
        if threads < 0:
            raise ArgumentError("threads must not be negative")
        if where is None and limit is None:
            indices: Any = None  # every event
        else:
            indices = self._matches(where, threads, limit, timeout)
            if isinstance(indices, range):
                indices = array.array("q", indices)
        return self.arrow_of(indices, names, batch_size, threads, detail_as_text, keep_pages)

    def arrow_of(
        self,
        indices: Any,
        names: Sequence[str],
        batch_size: int = ARROW_BATCH_SIZE,
        threads: int = 0,
        detail_as_text: bool = False,
        keep_pages: bool = True,
    ) -> Tuple[Any, int]:
        """The columnar read of given events: a ``pyarrow.RecordBatchReader``
        with exactly the columns ``names`` of these events (int64 indices,
        read in the order given: ascending as :meth:`event_indexes` gives
        them, or any other; None for every event) and their number. Unless
        ``keep_pages``, the capture's mapped pages behind the read are given
        back as it goes."""
        import pyarrow as pa

        tz_name = (
            columns.arrow_tz(self._tz)
            if isinstance(self._tz, Zone) or self._tz == 0
            else export.tz_suffix(self._tz)
        )
        core = self._open_core()
        total = core.event_count if indices is None else len(indices)

        def stream(start: int, size: int, threads: int) -> Any:
            """The core's stream of the events from position `start`."""
            part = indices
            if start:
                part = array.array("q", range(start, total)) if indices is None else indices[start:]
            capsule = core.arrow_stream(
                part, list(names), self._tz, tz_name, size, threads, detail_as_text, keep_pages
            )
            return pa.RecordBatchReader.from_stream(columns.CapsuleStream(capsule))

        if total == 0:
            return stream(0, batch_size, threads), total
        return columns.bounded_reader(stream, total, batch_size, threads), total

    def to_arrow(
        self,
        where: Where = None,
        fields: Fields = None,
        *,
        batch_size: int = ARROW_BATCH_SIZE,
        threads: int = 0,
        limit: Optional[int] = None,
        timeout: Optional[float] = None,
        keep_pages: bool = True,
    ) -> Any:
        """Matching events as a ``pyarrow.RecordBatchReader`` of typed
        columns: "event_index" first, then the fields (default as in
        :meth:`events`). The core fills the batches on ``threads`` threads
        (0: one per core), in event order; the filter runs now. See the
        README for the type of each field. The capture's pages the read
        went through stay mapped (page cache, which the system takes back
        when it needs the memory), so that a second read is fast;
        ``keep_pages=False`` gives them back behind the read, as the
        exports do, for one pass over a capture larger than memory."""
        names = check_fields(fields)
        return self._arrow(
            where,
            ["event_index"] + [f for f in names if f != "event_index"],
            batch_size,
            threads,
            limit,
            timeout,
            keep_pages,
        )

    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
        """Every event with the default fields, for any reader of Arrow
        streams: ``duckdb.sql("select operation, count(*) from cap group by 1")``,
        ``polars.DataFrame(cap)``, ``pyarrow.table(cap)``."""
        return self.to_arrow().__arrow_c_stream__(requested_schema)

    def to_polars(
        self,
        where: Where = None,
        fields: Fields = None,
        *,
        batch_size: int = ARROW_BATCH_SIZE,
        threads: int = 0,
        limit: Optional[int] = None,
    ) -> Any:
        """Matching events as a polars DataFrame (needs the ``polars`` extra)."""
        pl = export.require_extra("polars", "polars")
        return pl.from_arrow(
            self.to_arrow(where, fields, batch_size=batch_size, threads=threads, limit=limit)
        )

    def arrow_batches(
        self,
        where: Where,
        names: Sequence[str],
        batch_size: int,
        threads: int,
        limit: Optional[int],
        progress: bool,
        with_index: bool = True,
        timeout: Optional[float] = None,
        detail_as_text: bool = False,
        keep_pages: bool = False,
    ) -> "_Batches":
        """The record batches of the matching events with the columns
        ``names`` ("event_index" first unless not ``with_index``), with
        their schema: the filter runs now, the batches come as they are
        read, with a progress bar on stderr for long reads when asked. The
        mapped pages behind the read are given back unless ``keep_pages``
        (the exports read a capture once)."""
        cols = list(names)
        if with_index:
            cols = ["event_index"] + [f for f in names if f != "event_index"]
        reader, total = self._arrow_counted(
            where, cols, batch_size, threads, limit, timeout, detail_as_text, keep_pages
        )
        return _Batches(reader, progress and total > PROGRESS_THRESHOLD, total)

    def value_texts(self) -> export.ValueTexts:
        """The texts the event dicts give for typed column values (time
        stamps in this capture's zone, durations, authentication ids)."""
        return export.ValueTexts(self._open_core(), self._tz)

    # -- exports -----------------------------------------------------------

    def to_csv(
        self,
        path_or_file: export.PathOrFile,
        where: Where = None,
        fields: Fields = None,
        *,
        batch_size: int = ARROW_BATCH_SIZE,
        threads: int = 0,
        limit: Optional[int] = None,
        progress: bool = False,
        timeout: Optional[float] = None,
        csv_raw: bool = False,
    ) -> int:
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
        batches = self.arrow_batches(
            where,
            names,
            batch_size,
            threads,
            limit,
            progress,
            with_index=False,
            timeout=timeout,
            detail_as_text=True,
        )
        return export.write_csv(batches, names, path_or_file, self.value_texts(), csv_raw)

    def to_jsonl(
        self,
        path_or_file: export.PathOrFile,
        where: Where = None,
        fields: Fields = None,
        *,
        batch_size: int = ARROW_BATCH_SIZE,
        threads: int = 0,
        limit: Optional[int] = None,
        progress: bool = False,
        timeout: Optional[float] = None,
    ) -> int:
        """Write one JSON object per matching event (event_index and the
        selected fields, as in the event dicts; time stamps with their UTC
        offset); returns the number written."""
        names = check_fields(fields)
        batches = self.arrow_batches(
            where, names, batch_size, threads, limit, progress, timeout=timeout
        )
        return export.write_jsonl(batches, names, path_or_file, self.value_texts())

    def to_dataframe(
        self,
        where: Where = None,
        fields: Fields = None,
        *,
        batch_size: int = ARROW_BATCH_SIZE,
        threads: int = 0,
        limit: Optional[int] = None,
        timeout: Optional[float] = None,
    ) -> Any:
        """Matching events as a typed pandas DataFrame indexed by event
        index (needs the ``pandas`` extra): time stamps tz-aware
        ``datetime64[ns]``, durations ``timedelta64[ns]``, names
        ``category``."""
        names = check_fields(fields)
        export.require_extra("pandas", "pandas")
        return export.to_dataframe(
            self.to_arrow(
                where, names, batch_size=batch_size, threads=threads, limit=limit, timeout=timeout
            )
        )

    def to_parquet(
        self,
        path: Union[str, "os.PathLike[str]"],
        where: Where = None,
        fields: Fields = None,
        *,
        batch_size: int = ARROW_BATCH_SIZE,
        threads: int = 0,
        limit: Optional[int] = None,
        progress: bool = False,
        timeout: Optional[float] = None,
    ) -> int:
        """Write matching events to a Parquet file with the typed columns of
        :meth:`to_arrow`, one row group per batch; returns the number
        written. The file appears only when complete."""
        names = check_fields(fields)
        export.require_extra("pyarrow.parquet", "parquet")
        batches = self.arrow_batches(
            where, names, batch_size, threads, limit, progress, timeout=timeout
        )
        return export.write_parquet(batches, path)

    def save(
        self,
        path: Union[str, "os.PathLike[str]"],
        where: Where = None,
        *,
        threads: int = 0,
        limit: Optional[int] = None,
        timeout: Optional[float] = None,
        redact: Any = None,
        redact_key: Optional[str] = None,
    ) -> int:
        """Write the matching events, in their order, as a capture of their
        own (same version and pointer width) with everything they refer to:
        their processes (and those processes' ancestors) with modules, the
        host and port names, the system details. Every field of a saved
        event reads as the original's.

        ``redact`` replaces names and addresses by pseudonyms on the way:
        the kinds as text ("users,computer,domains,addresses,profile-paths,
        custom=FILE") or a ``redact.Redactor`` (whose ``mapping()`` then
        tells what became what); ``redact_key`` makes the pseudonyms the
        same in every capture saved with that key. Returns the number
        saved; the file appears only when complete, and saving onto the
        capture itself is refused (ArgumentError)."""
        from .redact import Redactor
        from .save import check_target, save

        check_target(self._path, path)
        redactor = redact
        if isinstance(redact, str):
            try:
                redactor = Redactor.from_option(redact, redact_key)
            except ValueError as exc:
                raise ArgumentError(f"redact: {exc}") from None
        elif redact_key is not None:
            raise ArgumentError("redact_key goes with redact given as text")
        indices = self._matches(where, threads, limit, timeout)
        return save(self, path, indices, redactor)

    # -- comparison ----------------------------------------------------------

    def diff(self, other: "Capture") -> Any:
        """What ``other`` has that this capture (the baseline) does not:
        processes, loaded modules, autostart registry writes, files written
        under system and user folders, remote endpoints (a CaptureDiff)."""
        from .diff import diff

        return diff(self, other)

    # -- summaries ---------------------------------------------------------

    def summary(
        self,
        kind: str,
        where: Where = None,
        top: Optional[int] = None,
        *,
        bucket: Union[str, int, float, None] = None,
        frames: bool = False,
        by: Optional[str] = None,
    ) -> Any:
        """A summary of the matching events as a pyarrow Table (needs the
        ``report`` extra): "processes", "files", "registry", "network",
        "stacks", "cross" or "timeline", most significant rows first;
        ``top`` keeps the first N rows. ``bucket`` sets the timeline's
        bucket width ("500ms", "1s", seconds as a number). Stacks are
        counted ``by`` "module" (default), "frame" (module and offset; also
        ``frames=True``) or "function" (names from the symbols given at
        open; frames without one count under their module with none)."""
        from .summary import summary

        return summary(self, kind, where, top, bucket=bucket, frames=frames, by=by)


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

            bar = tqdm(
                total=self._total, unit=" events", unit_scale=True, file=sys.stderr, leave=False
            )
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


def open(
    path: PathLike,
    tz: TzLike = None,  # noqa: A001 - mirrors builtins.open
    salvage: Optional[bool] = None,
    *,
    symbols: Optional[Sequence[PathLike]] = None,
) -> Capture:
    """Open a PML capture. ``tz`` is the time zone to show time stamps in:
    seconds east of UTC or text like "+02:00", "-05:30", "UTC" (default).
    ``symbols`` lists folders of symbol files (symbol stores or plain
    folders of binaries and PDB files) that name the functions of stack
    frames; the folders of the VANTREL_SYMBOLS environment variable are
    added to them. A folder that does not exist raises FileNotFoundError.
    A file that is not a readable PML v9 capture raises CaptureError (a
    RuntimeError); when the system refuses the file, the error is also the
    matching OSError (FileNotFoundError, PermissionError, IsADirectoryError).
    ``salvage=True`` reads what a damaged or cut-short capture still holds:
    events found by following the records when the index is gone, whatever
    tables survive."""
    return Capture(path, tz, salvage, symbols=symbols)
