"""Many captures: globs, a parallel runner over captures, typed columns with
the capture's file name and computer name, and the `convert` command that
turns a fleet of captures into one Parquet dataset.

    from vantrel_reader import fleet
    paths = fleet.expand_captures(["captures/*.pml"])
    for r in fleet.run_captures(count_by_operation, paths, jobs=2):
        print(r.capture, r.computer, r.error or r.value)

Each capture is read in a process of its own (one per core by default); a
capture that cannot be read is reported in its result and the others go on,
unless ``strict`` asks to stop at the first one.
"""

from __future__ import annotations

import contextlib
import dataclasses
import glob
import hashlib
import json
import os
import time
import urllib.parse
from typing import (
    TYPE_CHECKING,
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

from .capture import (
    DEFAULT_BATCH_SIZE,
    Capture,
    Fields,
    Where,
    salvage_default,
    set_salvage_default,
)
from .columns import arrow_type
from .errors import ArgumentError
from .export import parquet_writer, write_behind
from .expr import Filter, as_filter, to_filter_tree
from .fields import FIELD_NAMES, FIELDS, check_fields
from .text import escape_surrogates, printable
from .tz import TzLike, parse_tz, tz_key

if TYPE_CHECKING:
    import pyarrow as pa

COMPUTER_KEY = "Computer Name"
CAPTURE_COLUMN = "capture"
COMPUTER_COLUMN = "computer"
MANIFEST_NAME = "_vantrel_manifest.json"
MANIFEST_VERSION = 1
# Partition folder of a capture whose computer name is empty: the name Hive
# readers (pyarrow, DuckDB, Spark) take for a null partition value.
NULL_PARTITION = "__HIVE_DEFAULT_PARTITION__"
# Files being written: hidden, and ending in ".part", so that no "*.parquet"
# glob of a reader ever takes one.
TEMP_PREFIX = ".vantrel-tmp-"
TEMP_SUFFIX = ".part"
# Held by the convert writing into a dataset; readers skip names with "_".
LOCK_NAME = "_vantrel_convert.lock"

EPOCH_AS_FILETIME = 116444736000000000
NS_PER_TICK = 100

# A filter, or a function of the opened capture giving its filter.
CaptureWhere = Union[Where, Callable[[Capture], Where]]


class CaptureError(RuntimeError):
    """A capture of a many-capture run failed and the run was strict."""


# -- expansion -----------------------------------------------------------------


def expand_captures(patterns: Union[str, "os.PathLike[str]", Iterable[Any]]) -> List[str]:
    """Capture paths from paths and glob patterns (``*``, ``?``, ``[...]``,
    ``**`` for any depth), in the order given, each pattern's matches sorted,
    every file once. A pattern that matches nothing raises
    FileNotFoundError; a path without glob characters is kept as it is (a
    missing file is reported when it is read)."""
    if isinstance(patterns, (str, bytes, os.PathLike)):
        patterns = [patterns]
    out: List[str] = []
    seen = set()
    for pattern in patterns:
        text = os.fsdecode(pattern)
        if glob.has_magic(text):
            found = sorted(p for p in glob.glob(text, recursive=True) if not os.path.isdir(p))
            if not found:
                raise FileNotFoundError(f"no capture matches {text!r}")
        else:
            found = [text]
        for path in found:
            key = os.path.realpath(path)
            if key not in seen:
                seen.add(key)
                out.append(path)
    if not out:
        raise ArgumentError("no captures given")
    return out


def computer_name(cap: Capture) -> str:
    """The capturing machine's name from the capture's system details."""
    return cap.system_details.get(COMPUTER_KEY, "")


def capture_name(path: str) -> str:
    """The value of the ``capture`` column: the capture's file name."""
    return os.path.basename(os.fsdecode(path))


# -- typed columns -----------------------------------------------------------


def arrow_schema(
    fields: Fields = None, tz: TzLike = None, capture_columns: bool = False
) -> "pa.Schema":
    """Schema of the typed columns: ``event_index`` and the fields (all of
    them when ``fields`` is "all"), plus ``capture`` and ``computer``."""
    import pyarrow as pa

    offset = parse_tz(tz)
    names = column_names(fields)
    cols = [pa.field(n, arrow_type(n, offset)) for n in names]
    if capture_columns:
        cols += [pa.field(CAPTURE_COLUMN, pa.string()), pa.field(COMPUTER_COLUMN, pa.string())]
    return pa.schema(cols)


def column_names(fields: Fields) -> List[str]:
    """The columns read for ``fields`` ("all": every field): "event_index"
    first, then the fields."""
    names = list(FIELD_NAMES) if fields == "all" else list(check_fields(fields))
    return ["event_index"] + [n for n in names if n != "event_index"]


def range_where(where: Where, start: Optional[int] = None, stop: Optional[int] = None) -> Where:
    """``where`` narrowed to the events with index in [start, stop); the
    selection of ``where`` itself is the one every capture call makes."""
    parts: List[Any] = [where]
    if start is not None:
        parts.append(Filter.compare("event_index", ">=", int(start)))
    if stop is not None:
        parts.append(Filter.compare("event_index", "<", int(stop)))
    return Filter.all_of(parts)


def checked_where(where: Where) -> Where:
    """``where`` as a checked filter (a bad filter fails here, once, before
    any capture is read); None stays None."""
    return None if where is None else as_filter(where)


def column_source(
    cap: Capture,
    where: Where = None,
    fields: Fields = None,
    *,
    batch_size: int = DEFAULT_BATCH_SIZE,
    threads: int = 0,
    keep_pages: bool = True,
) -> "pa.RecordBatchReader":
    """The matching events of one capture as typed Arrow record batches:
    ``event_index``, then the fields ("all" for every field); the mapped
    pages behind the read are given back unless ``keep_pages``.

    Every many-capture reader (runner, convert, Dask, rolled captures) takes
    its columns from here: the columnar read of the core, which runs the
    filter and fills the batches natively.
    """
    import pyarrow as pa

    names = column_names(fields)
    schema = arrow_schema(names[1:] if len(names) > 1 else ["event_index"], cap.tz_offset)
    reader = cap.to_arrow(
        where, names, batch_size=batch_size, threads=threads, keep_pages=keep_pages
    )

    def typed() -> Iterator["pa.RecordBatch"]:
        for batch in reader:
            yield _typed_batch(batch, schema)

    return pa.RecordBatchReader.from_batches(schema, typed())


def _typed_batch(batch: "pa.RecordBatch", schema: "pa.Schema") -> "pa.RecordBatch":
    """A batch of the core under this schema (the same types; only the
    zone's spelling in the time stamp type may differ). A time stamp at or
    before 1970, which the events show as the FILETIME itself, is null."""
    import pyarrow as pa
    import pyarrow.compute as pc

    if not batch.schema.equals(schema):
        batch = batch.cast(schema)
    if "timestamp" in schema.names:
        i = schema.get_field_index("timestamp")
        stamps = batch.column(i)
        ns = stamps.cast(pa.int64())
        first = pc.min(ns).as_py()  # no Python value made into Arrow's
        if first is not None and first <= 0:
            early = pc.less_equal(ns, 0)
            stamps = pc.if_else(early, pa.scalar(None, stamps.type), stamps)
            batch = batch.set_column(i, schema.field(i), stamps)
    return batch


def with_capture_columns(table: Any, capture: str, computer: str) -> Any:
    """``table`` (an Arrow table or record batch) with constant ``capture``
    and ``computer`` columns appended."""
    import pyarrow as pa

    n = table.num_rows
    capture, computer = escape_surrogates(capture), escape_surrogates(computer)
    table = table.append_column(CAPTURE_COLUMN, pa.array([capture] * n, type=pa.string()))
    return table.append_column(COMPUTER_COLUMN, pa.array([computer] * n, type=pa.string()))


def read_table(
    path: str,
    where: Where = None,
    fields: Fields = None,
    *,
    tz: TzLike = None,
    start: Optional[int] = None,
    stop: Optional[int] = None,
    threads: int = 0,
    batch_size: int = DEFAULT_BATCH_SIZE,
) -> "pa.Table":
    """One capture's matching events (optionally only those with index in
    [start, stop)) as an Arrow table with ``capture`` and ``computer``."""
    import pyarrow as pa

    with Capture(path, tz) as cap:
        computer = computer_name(cap)
        reader = column_source(
            cap, range_where(where, start, stop), fields, batch_size=batch_size, threads=threads
        )
        table = pa.Table.from_batches(list(reader), schema=reader.schema)
    return with_capture_columns(table, capture_name(path), computer)


# -- the runner ----------------------------------------------------------------


@dataclasses.dataclass
class CaptureResult:
    """What one capture of a run gave: ``value`` or ``error`` (a message)."""

    path: str
    value: Any = None
    error: Optional[str] = None
    seconds: float = 0.0

    @property
    def ok(self) -> bool:
        return self.error is None

    @property
    def capture(self) -> str:
        return capture_name(self.path)


def default_jobs() -> int:
    """One process per core this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def _call(func: Callable[..., Any], path: str, args: tuple) -> CaptureResult:
    start = time.perf_counter()
    try:
        value = func(path, *args)
    except (KeyboardInterrupt, SystemExit):
        raise
    except MemoryError:
        return CaptureResult(path, error="out of memory", seconds=time.perf_counter() - start)
    except Exception as exc:  # the capture is reported and the run goes on
        message = str(exc) or type(exc).__name__
        return CaptureResult(path, error=message, seconds=time.perf_counter() - start)
    return CaptureResult(path, value=value, seconds=time.perf_counter() - start)


def run_captures(
    func: Callable[..., Any],
    paths: Sequence[str],
    *,
    args: tuple = (),
    jobs: Optional[int] = None,
    strict: bool = False,
    on_result: Optional[Callable[[CaptureResult], None]] = None,
) -> List[CaptureResult]:
    """Call ``func(path, *args)`` for every capture, ``jobs`` processes at
    a time (default: one per core; 1 runs in this process), and return the
    results in the order of ``paths``. ``func`` must be a module-level
    function (it is sent to the worker processes by name); the workers are
    started fresh ("spawn"), so a calling script needs the
    ``if __name__ == "__main__":`` guard.

    An exception in ``func`` becomes the capture's ``error`` and the other
    captures go on; with ``strict`` the first failure stops the run and
    raises CaptureError. ``on_result`` sees each result as it arrives.
    """
    paths = [os.fsdecode(p) for p in paths]
    jobs = default_jobs() if jobs is None else jobs
    if jobs < 1:
        raise ArgumentError("jobs must be at least 1")
    jobs = min(jobs, len(paths)) or 1
    results: List[Optional[CaptureResult]] = [None] * len(paths)

    def done(i: int, result: CaptureResult) -> None:
        results[i] = result
        if on_result is not None:
            on_result(result)
        if strict and not result.ok:
            raise CaptureError(f"{result.path}: {result.error}")

    if jobs == 1:
        for i, path in enumerate(paths):
            done(i, _call(func, path, args))
        return results  # type: ignore[return-value]

    import concurrent.futures
    import concurrent.futures.process
    import multiprocessing

    context = multiprocessing.get_context("spawn")  # no threads of ours are forked
    pool = concurrent.futures.ProcessPoolExecutor(  # workers open captures as this process does
        max_workers=jobs,
        mp_context=context,
        initializer=set_salvage_default,
        initargs=(salvage_default(),),
    )
    try:
        futures = {pool.submit(_call, func, path, args): i for i, path in enumerate(paths)}
        for future in concurrent.futures.as_completed(futures):
            i = futures[future]
            try:
                result = future.result()
            except concurrent.futures.process.BrokenProcessPool:
                result = CaptureResult(paths[i], error="the worker process reading it died")
            done(i, result)
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
    return results  # type: ignore[return-value]


# -- per-capture work for the runner -------------------------------------------


def capture_info(path: str) -> Dict[str, Any]:
    """Event count, computer name and file name of a capture."""
    with Capture(path) as cap:
        return {"capture": capture_name(path), "computer": computer_name(cap), "events": len(cap)}


def count_capture(
    path: str, by: str, where: Where = None, threads: int = 0, tz: TzLike = None
) -> Dict[str, Any]:
    """One capture's counts of the values of ``by`` (runner work)."""
    with Capture(path, tz) as cap:
        return {
            "capture": capture_name(path),
            "computer": computer_name(cap),
            "counts": cap.count(by, where, threads=threads),
        }


def count_many(
    paths: Sequence[str],
    by: str,
    where: Where = None,
    *,
    jobs: Optional[int] = None,
    strict: bool = False,
    tz: TzLike = None,
    on_result: Optional[Callable[[CaptureResult], None]] = None,
) -> Tuple[List[Tuple[Any, int]], List[CaptureResult]]:
    """Counts over many captures: ``by`` is a field or "capture" or
    "computer". Returns the (value, count) pairs, most frequent first, and
    every capture's result (failed ones carry their error)."""
    import collections

    where = checked_where(where)
    field = "event_class" if by in (CAPTURE_COLUMN, COMPUTER_COLUMN) else by
    if field not in FIELDS:
        raise ArgumentError(f"unknown field {by!r} for by")
    threads = 1 if (jobs or default_jobs()) > 1 else 0
    results = run_captures(
        count_capture,
        paths,
        args=(field, where, threads, tz),
        jobs=jobs,
        strict=strict,
        on_result=on_result,
    )
    total: "collections.Counter[Any]" = collections.Counter()
    for r in results:
        if not r.ok:
            continue
        if by in (CAPTURE_COLUMN, COMPUTER_COLUMN):
            total[r.value[by]] += sum(n for _, n in r.value["counts"])
        else:
            total.update(dict(r.value["counts"]))
    return total.most_common(), results


def _read_for_many(path: str, where: Where, fields: Fields, tz: TzLike, threads: int) -> "pa.Table":
    return read_table(path, where, fields, tz=tz, threads=threads)


def read_many(
    paths: Sequence[str],
    where: Where = None,
    fields: Fields = None,
    *,
    tz: TzLike = None,
    jobs: Optional[int] = None,
    strict: bool = False,
    on_result: Optional[Callable[[CaptureResult], None]] = None,
) -> Tuple["pa.Table", List[CaptureResult]]:
    """Matching events of many captures as one Arrow table (captures in the
    order given, events in capture order) with ``capture`` and ``computer``
    columns, and every capture's result (``value``: its number of rows)."""
    import pyarrow as pa

    where = checked_where(where)
    schema = arrow_schema(fields, tz, capture_columns=True)
    threads = 1 if (jobs or default_jobs()) > 1 else 0
    results = run_captures(
        _read_for_many,
        paths,
        args=(where, fields, tz, threads),
        jobs=jobs,
        strict=strict,
        on_result=on_result,
    )
    tables = [r.value for r in results if r.ok]
    for r in results:
        if r.ok:
            r.value = r.value.num_rows
    table = pa.concat_tables(tables) if tables else schema.empty_table()
    return table, results


# -- convert -------------------------------------------------------------------


def partition_dir(computer: str) -> str:
    """Hive folder name of a computer: its name percent-encoded, so that no
    name can reach outside the dataset or collide with another."""
    if not computer:
        return f"{COMPUTER_COLUMN}={NULL_PARTITION}"
    return f"{COMPUTER_COLUMN}=" + urllib.parse.quote(escape_surrogates(computer), safe="")


def file_identity(path: str) -> Dict[str, Any]:
    """Size, modification time and a hash of the first and last 64 KiB."""
    st = os.stat(path)
    h = hashlib.blake2b(digest_size=16)
    with open(path, "rb") as f:
        h.update(f.read(65536))
        if st.st_size > 65536:
            f.seek(max(65536, st.st_size - 65536))
            h.update(f.read(65536))
    return {"size": st.st_size, "mtime_ns": st.st_mtime_ns, "identity": h.hexdigest()}


def _output_name(path: str) -> str:
    stem = os.path.splitext(capture_name(path))[0]
    # readers skip files whose names start with "." or "_"
    stem = urllib.parse.quote(escape_surrogates(stem), safe=" -_.()").lstrip("._") or "capture"
    key = hashlib.blake2b(os.fsencode(os.path.realpath(path)), digest_size=6).hexdigest()
    return f"{stem[:100]}-{key}.parquet"


def convert_capture(
    path: str,
    output: str,
    where: CaptureWhere,
    fields: Fields,
    tz: TzLike,
    threads: int = 0,
    batch_size: int = 65536,
) -> Dict[str, Any]:
    """Write one capture's events into the dataset at ``output``: a temp
    file in its computer's folder, renamed into place when complete.
    ``where`` may be a function of the opened capture giving its filter."""
    import pyarrow as pa

    identity = file_identity(path)
    with Capture(path, tz) as cap:
        if callable(where):
            where = where(cap)
        computer = computer_name(cap)
        folder = os.path.join(output, partition_dir(computer))
        os.makedirs(folder, exist_ok=True)
        name = _output_name(path)
        target = os.path.join(folder, name)
        temp = os.path.join(folder, f"{TEMP_PREFIX}{os.getpid()}-{name}{TEMP_SUFFIX}")
        reader = column_source(
            cap, where, fields, batch_size=batch_size, threads=threads, keep_pages=False
        )
        schema = reader.schema.append(pa.field(CAPTURE_COLUMN, pa.string()))
        capture = _text_scalar(escape_surrogates(capture_name(path)))
        events = 0

        def with_capture() -> Iterator["pa.RecordBatch"]:
            nonlocal events
            for batch in reader:
                n = batch.num_rows
                if n:
                    cols = batch.columns + [pa.repeat(capture, n)]
                    yield pa.RecordBatch.from_arrays(cols, schema=schema)
                    events += n

        try:
            # the next row groups are read while one is compressed and written
            with parquet_writer(temp, schema) as writer:
                write_behind(writer.write_batch, with_capture())
            os.replace(temp, target)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(temp)
            raise
    return dict(
        identity,
        capture=capture_name(path),
        computer=computer,
        file=os.path.relpath(target, output),
        events=events,
    )


def _text_scalar(text: str) -> "pa.Scalar":
    """A string scalar made from its bytes: pyarrow's conversion of Python
    values imports pandas first, half a second of each worker's start."""
    import struct

    import pyarrow as pa

    data = text.encode("utf-8")
    offsets = pa.py_buffer(struct.pack("<2i", 0, len(data)))
    return pa.StringArray.from_buffers(1, offsets, pa.py_buffer(data))[0]


def _options_record(where: CaptureWhere, fields: Fields, tz: TzLike) -> Dict[str, Any]:
    tree: Any
    if callable(where):  # chosen in each capture: the options as given
        tree = {"selection": str(where)}
    else:
        try:
            tree = to_filter_tree(where)
        except ValueError:  # rules with no form in the core's tree: the checked filter itself
            tree = {"filter": repr(as_filter(where).node)}
    record = {"where": tree, "fields": column_names(fields), "tz": tz_key(parse_tz(tz))}
    return json.loads(json.dumps(record))  # as the manifest holds it (tuples as lists)


def _read_manifest(output: str) -> Dict[str, Any]:
    path = os.path.join(output, MANIFEST_NAME)
    try:
        with open(path, encoding="utf-8") as f:
            manifest = json.load(f)
    except FileNotFoundError:
        return {}
    except (OSError, ValueError) as exc:
        raise RuntimeError(f"cannot read the dataset's manifest {path}: {exc}") from exc
    if not isinstance(manifest, dict) or manifest.get("version") != MANIFEST_VERSION:
        raise RuntimeError(f"{path} is not a manifest this version writes")
    return manifest


def _write_manifest(output: str, manifest: Dict[str, Any]) -> None:
    """The manifest written in place; captures another run recorded since
    this one read it are kept."""
    path = os.path.join(output, MANIFEST_NAME)
    try:
        on_disk = _read_manifest(output)
    except RuntimeError:
        on_disk = {}
    if on_disk.get("options") == manifest.get("options"):
        for key, entry in on_disk.get("captures", {}).items():
            manifest["captures"].setdefault(key, entry)
    temp = os.path.join(output, f"{TEMP_PREFIX}{os.getpid()}-{MANIFEST_NAME}{TEMP_SUFFIX}")
    with open(temp, "w", encoding="utf-8") as f:
        json.dump(manifest, f, indent=1, ensure_ascii=True)
        f.flush()
        os.fsync(f.fileno())
    os.replace(temp, path)


def _remove_stale_temps(output: str) -> None:
    # Left by a run that was killed outright (a stopped run removes its
    # own); called under the dataset's lock, so no other run is writing.
    for folder, _dirs, files in os.walk(output):
        for name in files:
            if name.startswith(TEMP_PREFIX):
                with contextlib.suppress(OSError):
                    os.unlink(os.path.join(folder, name))


@contextlib.contextmanager
def dataset_lock(output: str) -> Iterator[None]:
    """The dataset's lock for one convert; RuntimeError when another run
    holds it. The lock goes with the process (kill -9 included)."""
    try:
        import fcntl
    except ImportError:  # no advisory locks here
        yield
        return
    fd = os.open(os.path.join(output, LOCK_NAME), os.O_RDWR | os.O_CREAT, 0o644)
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            raise RuntimeError(
                f"another convert is writing into {output}; run this one when it has ended"
            ) from None
        yield
    finally:
        os.close(fd)


@dataclasses.dataclass
class ConvertSummary:
    converted: List[CaptureResult]
    skipped: List[str]
    failed: List[CaptureResult]


def convert(
    paths: Sequence[str],
    output: Union[str, "os.PathLike[str]"],
    *,
    where: CaptureWhere = None,
    fields: Fields = "all",
    tz: TzLike = None,
    jobs: Optional[int] = None,
    strict: bool = False,
    report: Optional[Callable[[str], None]] = None,
) -> ConvertSummary:
    """Convert captures into one Parquet dataset at ``output``, in Hive
    folders ``computer=NAME/``, one file per capture, each row with a
    ``capture`` column (the computer comes from the folder).

    Resumable: a manifest in the dataset records each converted capture's
    size, modification time and content hash, and a capture converted
    before and unchanged since is skipped. ``report`` receives one line per
    capture. A dataset is written with one choice of where, fields and tz;
    other choices raise ValueError.
    """
    import pyarrow  # noqa: F401  (fails early when the extra is missing)

    output = os.fspath(output)
    options = _options_record(where, fields, tz)
    if os.path.exists(output) and not os.path.isdir(output):
        raise ArgumentError(f"--output {output} exists and is not a folder")
    os.makedirs(output, exist_ok=True)
    with dataset_lock(output):
        return _convert_locked(paths, output, options, where, fields, tz, jobs, strict, report)


def _convert_locked(
    paths: Sequence[str],
    output: str,
    options: Dict[str, Any],
    where: CaptureWhere,
    fields: Fields,
    tz: TzLike,
    jobs: Optional[int],
    strict: bool,
    report: Optional[Callable[[str], None]],
) -> ConvertSummary:
    manifest = _read_manifest(output) or {
        "version": MANIFEST_VERSION,
        "options": options,
        "captures": {},
    }
    if manifest.get("options") != options:
        raise ArgumentError(
            f"the dataset in {output} was written with other --where, "
            "--fields or --tz; convert into a new folder"
        )
    _remove_stale_temps(output)
    say = report or (lambda line: None)
    entries: Dict[str, Any] = manifest["captures"]
    todo, skipped = [], []
    for path in paths:
        key = os.path.realpath(path)
        old = entries.get(key)
        if old is not None and os.path.isfile(os.path.join(output, old["file"])):
            try:
                same = {k: old.get(k) for k in ("size", "mtime_ns", "identity")} == file_identity(
                    path
                )
            except OSError:
                same = False
            if same:
                skipped.append(path)
                say(
                    f"{printable(path)}: unchanged, skipped ({old['events']:,} events, "
                    f"{printable(old['computer']) or '(no computer name)'})"
                )
                continue
        todo.append(path)

    converted: List[CaptureResult] = []
    failed: List[CaptureResult] = []
    n_jobs = default_jobs() if jobs is None else jobs
    threads = 1 if n_jobs > 1 else 0

    def arrived(result: CaptureResult) -> None:
        if not result.ok:
            failed.append(result)
            say(f"{printable(result.path)}: failed, skipped: {printable(result.error or '')}")
            return
        info = result.value
        key = os.path.realpath(result.path)
        old = entries.get(key)
        if old is not None and old["file"] != info["file"]:
            with contextlib.suppress(OSError):  # the capture's computer name changed
                os.unlink(os.path.join(output, old["file"]))
        entries[key] = info
        _write_manifest(output, manifest)
        converted.append(result)
        rate = info["events"] / result.seconds if result.seconds > 0 else 0.0
        say(
            f"{printable(result.path)}: {info['events']:,} events -> {printable(info['file'])} "
            f"({result.seconds:.1f} s, {rate:,.0f} events/s)"
        )

    _write_manifest(output, manifest)
    if todo:
        run_captures(
            convert_capture,
            todo,
            args=(output, where, fields, tz, threads),
            jobs=jobs,
            strict=strict,
            on_result=arrived,
        )
    return ConvertSummary(converted, skipped, failed)


# -- command line ----------------------------------------------------------------
