"""Writers over the columnar read: each takes a stream of typed Arrow record
batches (see Capture.to_arrow) and writes them as they come, so memory stays
flat. Files are written beside the target under a temporary name and renamed
into place only once complete; a failure or an interrupt removes them."""

from __future__ import annotations

import contextlib
import importlib
import io
import json
import os
import re
import stat
import tempfile
from typing import IO, Any, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Union

from .fields import titles
from .text import cell_text, escape_surrogates
from .tz import TzCode, Zone

PathOrFile = Union[str, "os.PathLike[str]", IO[str]]
Batches = Iterable[Any]  # pyarrow.RecordBatch


def require_extra(module: str, extra: str) -> Any:
    """Import an optional dependency or say which extra brings it."""
    try:
        return importlib.import_module(module)
    except ImportError as exc:
        raise ImportError(
            f"this needs the optional package {module!r}: pip install 'vantrel-reader[{extra}]'"
        ) from exc


# The suffix of a named zone's time stamps: each takes the offset at its instant.
PER_EVENT_OFFSET = "+offset at each instant"


def tz_suffix(offset: TzCode) -> str:
    """ "+HH:MM" / "-HH:MM" of an offset in seconds east of UTC, which must
    be whole minutes (the form Arrow and ISO 8601 time stamps take);
    PER_EVENT_OFFSET for a named zone."""
    if isinstance(offset, Zone):
        return PER_EVENT_OFFSET
    if offset % 60:
        raise ValueError(f"time-zone offset of {offset} s is not whole minutes")
    sign = "-" if offset < 0 else "+"
    minutes = abs(offset) // 60
    return f"{sign}{minutes // 60:02d}:{minutes % 60:02d}"


# -- files that appear only when complete ------------------------------------------

# Text outputs whose name ends so are compressed as they are written.
COMPRESSION_BY_SUFFIX = {".gz": "gzip", ".zst": "zstd"}


def compression_of(path: Union[str, "os.PathLike[str]"]) -> Optional[str]:
    """The codec a text output of this name is written with, if any."""
    suffix = os.path.splitext(os.fspath(path))[1].lower()
    return COMPRESSION_BY_SUFFIX.get(suffix)


@contextlib.contextmanager
def complete_file(path: Union[str, "os.PathLike[str]"], mode: Optional[str] = "w") -> Iterator[Any]:
    """Yields a temporary file (opened with `mode`, or its path for mode
    None) beside `path`; it becomes `path` when the block ends normally and
    is removed when the block raises (KeyboardInterrupt too)."""
    path = os.fspath(path)
    folder, name = os.path.split(os.path.abspath(path))
    try:
        fd, tmp = tempfile.mkstemp(prefix=f".{name}.", suffix=".part", dir=folder)
    except OSError as exc:
        raise _about(exc, path) from None
    try:
        codec = compression_of(path) if mode == "w" else None
        if mode is None:
            os.close(fd)
            yield tmp
        elif codec is not None:
            # compressed as it is written: the text goes through the codec
            # into the temporary file, which is complete when the codec is
            pa = _pa()
            stream = pa.CompressedOutputStream(os.fdopen(fd, "wb"), codec)
            with io.TextIOWrapper(stream, encoding="utf-8", newline="") as f:
                yield f
        else:
            kwargs: Dict[str, Any] = {} if "b" in mode else {"encoding": "utf-8", "newline": ""}
            with os.fdopen(fd, mode, **kwargs) as f:
                yield f
        # mkstemp makes the file private; give it the usual permissions
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, 0o666 & ~umask)
        os.replace(tmp, path)
    except BaseException as exc:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        if isinstance(exc, OSError) and tmp in (exc.filename, exc.filename2):
            raise _about(exc, path) from None
        raise


def _about(exc: OSError, path: str) -> OSError:
    """The same error naming the file asked for instead of the temporary
    file written on its way."""
    if exc.errno is None:
        return exc
    return type(exc)(exc.errno, exc.strerror, path)


@contextlib.contextmanager
def _text_sink(path_or_file: PathOrFile) -> Iterator[IO[str]]:
    if isinstance(path_or_file, (str, bytes, os.PathLike)):
        with complete_file(path_or_file) as f:
            yield f
    else:
        yield path_or_file


# -- columns as Python values ----------------------------------------------------------


def _pa() -> Any:
    import pyarrow

    return pyarrow


class ValueTexts:
    """The texts the event dicts give for typed values (time stamps in the
    capture's zone, durations in seconds, authentication ids in hex), made
    by the core's own formatting, a batch column at a time."""

    def __init__(self, core: Any, tz_offset: TzCode):
        self.core = core
        self.tz_offset = tz_offset

    def _texts(self, kind: str, column: Any, empty: Optional[str]) -> List[Optional[str]]:
        pa = _pa()
        ints = column.cast(pa.uint64() if kind == "authentication_id" else pa.int64())
        values = ints.fill_null(0).to_numpy(zero_copy_only=False)
        texts = self.core.format_values(kind, values, self.tz_offset)
        if ints.null_count:
            valid = ints.is_valid().to_pylist()
            texts = [t if ok else empty for t, ok in zip(texts, valid)]
        return texts

    def timestamps(
        self, column: Any, empty: Optional[str] = "", suffix: str = ""
    ) -> List[Optional[str]]:
        """ISO texts; `suffix` (the zone, see tz_suffix) goes after those
        that are dates."""
        if suffix == PER_EVENT_OFFSET:
            return self._texts("timestamp_offset", column, empty)
        texts = self._texts("timestamp", column, empty)
        if suffix:
            texts = [t + suffix if t and "T" in t else t for t in texts]
        return texts

    def event_timestamps(self, index: Any, column: Any) -> List[Optional[str]]:
        """The time stamps as the event dicts show them: those the column
        cannot hold (null there) are read as texts from the events of
        these indices."""
        pa = _pa()
        if isinstance(column, pa.ChunkedArray):
            column = column.combine_chunks()
        texts = self.timestamps(column, None)
        if column.null_count:
            missing = [i for i, t in enumerate(texts) if t is None]
            at = index.take(missing).to_pylist()
            events = self.core.read_events_batch(at, ["timestamp"], self.tz_offset)
            for i, event in zip(missing, events):
                texts[i] = event["timestamp"]
        return texts

    def durations(self, column: Any) -> List[Optional[str]]:
        return self._texts("duration", column, "")

    def authentication_ids(self, column: Any) -> List[Optional[str]]:
        return self._texts("authentication_id", column, "")


# -- CSV -------------------------------------------------------------------------------
#
# Every CSV the package writes goes through this section: `write_csv` and
# `csv_text` for Arrow batches, `CsvWriter` for rows of Python values. A text
# cell that a spreadsheet would take as a formula (it starts with =, +, -, @,
# a tab or a carriage return) gets a leading "'" unless raw cells are asked
# for; numbers are written as they are.

FORMULA_START = "=+-@\t\r"
CSV_RAW_HELP = (
    "in CSV, write text cells as they are; by default a cell that a spreadsheet "
    "would take as a formula (starting with =, +, -, @, a tab or a carriage "
    "return) gets a leading '"
)
_FORMULA_RE = "^[=+@\t\r-]"


def csv_cell(value: Any, raw: bool = False) -> Any:
    """One cell of a Python value: text with its lone surrogates escaped
    and, unless `raw`, a formula neutralised; numbers as they are."""
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return value
    text = escape_surrogates(cell_text(value))
    if not raw and text[:1] and text[0] in FORMULA_START:
        return "'" + text
    return text


# A cell holding one of these is quoted. The csv module quotes a lone
# carriage return only when the line terminator holds one; readers end the
# row there, so it is quoted here whatever the terminator (as the core does).
_CSV_QUOTED = re.compile('[,"\r\n]')


class CsvWriter:
    """Rows of Python values as CSV (quotes only where needed: around a cell
    holding a comma, a quote or a line end of either kind)."""

    def __init__(self, out: IO[str], raw: bool = False):
        self._out = out
        self.raw = raw

    def writerow(self, cells: Iterable[Any]) -> None:
        texts = [_csv_text(csv_cell(c, self.raw)) for c in cells]
        if texts == [""]:
            texts = ['""']  # a row of one empty cell is not an empty line
        self._out.write(",".join(texts) + "\n")


def _csv_text(value: Any) -> str:
    text = value if isinstance(value, str) else str(value)
    if _CSV_QUOTED.search(text):
        return '"' + text.replace('"', '""') + '"'
    return text


def text_array(values: Iterable[Optional[str]]) -> Any:
    """A pyarrow string array of Python texts, lone surrogates written as
    the columns hold them ("\\udcff": backslash, u, four hex digits)."""
    pa = _pa()
    values = values if isinstance(values, list) else list(values)
    try:
        return pa.array(values, pa.string())
    except UnicodeEncodeError:
        return pa.array(
            [escape_surrogates(v) if isinstance(v, str) else v for v in values], pa.string()
        )


def parse_details(texts: List[str]) -> List[Any]:
    """Detail texts as the event dicts hold them: the objects parsed (all
    of a batch in one go), a text that is not a JSON object kept as text."""
    if all(t.startswith("{") for t in texts):
        try:
            parsed = json.loads("[" + ",".join(texts) + "]")
        except ValueError:
            parsed = None
        # a text holding more than one object would shift the rows
        if parsed is not None and len(parsed) == len(texts):
            return parsed
    out: List[Any] = []
    for t in texts:
        try:
            out.append(json.loads(t) if t.startswith("{") else t)
        except ValueError:
            out.append(t)
    return out


def write_csv(
    batches: Batches,
    fields: Sequence[str],
    path_or_file: PathOrFile,
    texts: ValueTexts,
    raw: bool = False,
) -> int:
    """CSV with one titled column per field, time stamps in full ISO form,
    details as "Key: value" text (the batches are read with the detail as
    that text), stack traces as hexadecimal addresses; written as Python's
    csv module writes (quotes only where needed), text that would be a
    formula neutralised unless `raw`. The core writes the rows of each
    batch."""
    with _text_sink(path_or_file) as out:
        CsvWriter(out, raw).writerow(titles(fields))
        return write_batch_texts(
            out,
            batches,
            lambda batch: (csv_text(p, fields, texts, raw) for p in text_pieces(batch)),
        )


def csv_text(batch: Any, fields: Sequence[str], texts: ValueTexts, raw: bool = False) -> bytes:
    """The rows of one batch as UTF-8 CSV, written by the core."""
    return texts.core.csv_batch(batch, list(fields), texts.tz_offset, raw)


# Rows made into text at once: the text of a few MB is written about twice
# as fast as that of a whole batch of 65,536 rows (its memory comes back
# from the allocator warm; bench/README.md).
TEXT_ROWS = 8192


def text_pieces(batch: Any) -> Iterator[Any]:
    """The batch, or slices of it of TEXT_ROWS rows."""
    if batch.num_rows <= TEXT_ROWS:
        yield batch
        return
    for start in range(0, batch.num_rows, TEXT_ROWS):
        yield batch.slice(start, TEXT_ROWS)


def write_texts(out: IO[str], texts: Iterable[bytes]) -> None:
    """Writes the UTF-8 texts to a text file in turn. Into a file on disk
    they are written on a thread of their own while the next ones are made
    (the core makes them without the interpreter lock); into a pipe or a
    terminal, which may stall, here."""
    write = byte_writer(out)
    if _on_disk(out):
        write_behind(write, texts)
    else:
        for text in texts:
            write(text)


def write_batch_texts(
    out: IO[str], batches: Iterable[Any], texts_of: Callable[[Any], Iterable[bytes]]
) -> int:
    """write_texts of the texts of each batch (texts_of(batch)); returns
    the number of rows of the batches."""
    count = 0

    def made() -> Iterator[bytes]:
        nonlocal count
        for batch in batches:
            yield from texts_of(batch)
            count += batch.num_rows

    write_texts(out, made())
    return count


def _on_disk(out: IO[str]) -> bool:
    try:
        return stat.S_ISREG(os.fstat(out.fileno()).st_mode)
    except (AttributeError, OSError, ValueError):
        return False


def byte_writer(out: IO[str]) -> Callable[[bytes], Any]:
    """Writes UTF-8 bytes to a text file: straight to its binary buffer
    when it has one (after the text written so far), else as text."""
    buffer = getattr(out, "buffer", None)
    if buffer is None:
        return lambda data: out.write(data.decode("utf-8"))
    out.flush()
    return buffer.write


# -- JSON lines ------------------------------------------------------------------------


def write_jsonl(
    batches: Batches, fields: Sequence[str], path_or_file: PathOrFile, texts: ValueTexts
) -> int:
    """One JSON object per line: event_index, then the fields. Values are as
    in the event dicts, but time stamps carry their UTC offset. The core
    writes the lines of each batch."""
    suffix = tz_suffix(texts.tz_offset)
    names = ["event_index"] + [f for f in fields if f != "event_index"]
    with _text_sink(path_or_file) as out:
        return write_batch_texts(
            out,
            batches,
            lambda batch: (jsonl_text(p, names, texts, suffix) for p in text_pieces(batch)),
        )


def jsonl_text(batch: Any, names: Sequence[str], texts: ValueTexts, suffix: str) -> bytes:
    """The lines of one batch as UTF-8 JSON lines, written by the core."""
    per_event = suffix == PER_EVENT_OFFSET  # a named zone: each time's own offset
    return texts.core.jsonl_batch(
        batch, list(names), texts.tz_offset, "" if per_event else suffix, per_event
    )


# -- DataFrames and Parquet ----------------------------------------------------------


def to_dataframe(reader: Any) -> Any:
    """A pandas DataFrame indexed by event index, typed as the Arrow columns:
    tz-aware datetime64[ns], timedelta64[ns], category for dictionary texts,
    unsigned integers, stack traces as lists of ints."""
    pd = require_extra("pandas", "pandas")
    pa = _pa()
    table = reader.read_all()
    lists = {
        name: table.column(name).to_pylist()
        for name in table.column_names
        if pa.types.is_list(table.schema.field(name).type)
    }
    table = table.drop_columns(list(lists))
    df = table.to_pandas(split_blocks=True, self_destruct=True, types_mapper=None)
    del table
    for name, values in lists.items():
        df[name] = pd.Series(values, index=df.index, dtype=object)
    df = df.set_index("event_index")
    return df[[n for n in reader.schema.names if n != "event_index"]]


# Parquet as measured best (bench/bench_parquet_settings.py, bench/README.md):
# LZ4 (zstd at level 1 makes files 0.6 times as large in 1.2 to 1.5 times
# the time), dictionary pages for the columns that come dictionary encoded
# (names, not paths or details), a row group per batch, minimum and maximum
# kept for the numbers, times and flags (those of texts and names cost a
# sixth of the writing and let a reader skip next to nothing).
PARQUET_COMPRESSION = "lz4"
# Batches read ahead of the one being written.
WRITE_BEHIND = 2


def parquet_writer(path: Union[str, "os.PathLike[str]"], schema: Any) -> Any:
    """A ParquetWriter with the settings above."""
    pq = require_extra("pyarrow.parquet", "parquet")
    pa = _pa()
    dictionary = [f.name for f in schema if pa.types.is_dictionary(f.type)]
    return pq.ParquetWriter(
        path,
        schema,
        compression=PARQUET_COMPRESSION,
        use_dictionary=dictionary or False,
        write_statistics=[f.name for f in schema if _has_statistics(f.type)] or False,
    )


def _has_statistics(kind: Any) -> bool:
    pa = _pa()
    return not (
        pa.types.is_dictionary(kind)
        or pa.types.is_string(kind)
        or pa.types.is_large_string(kind)
        or pa.types.is_list(kind)
    )


def write_behind(write: Callable[[Any], None], batches: Iterable[Any]) -> None:
    """write(batch) for every batch, on a thread of its own, while the
    next batches are read here (Arrow's writers let go of the interpreter
    while they encode and compress); at most WRITE_BEHIND batches wait.
    An error in writing stops the reading and is raised here; an error in
    reading is raised once the batches read before it are written, as
    they would have been one after the other."""
    import queue
    import threading

    done = object()
    waiting: "queue.Queue[Any]" = queue.Queue(maxsize=WRITE_BEHIND)
    failed: List[BaseException] = []

    def writer() -> None:
        while True:
            item = waiting.get()
            if item is done:
                return
            if failed:
                continue  # taken off the queue so that the reader never waits
            try:
                write(item)
            except BaseException as exc:  # raised in the reading thread
                failed.append(exc)

    thread = threading.Thread(target=writer, name="vantrel-writer", daemon=True)
    thread.start()
    try:
        for batch in batches:
            if failed:
                break
            waiting.put(batch)
    finally:
        waiting.put(done)
        thread.join()
    if failed:
        raise failed[0]


def write_parquet(
    batches: Any,
    path: Union[str, "os.PathLike[str]"],
    on_batch: Optional[Callable[[int], None]] = None,
) -> int:
    """Parquet with the typed schema of the stream, one row group per
    batch, each written while the next ones are read."""
    count = 0

    def counted() -> Iterator[Any]:
        nonlocal count
        for batch in batches:
            yield batch
            count += batch.num_rows
            if on_batch is not None:
                on_batch(batch.num_rows)

    with complete_file(path, None) as tmp:
        with parquet_writer(tmp, batches.schema) as writer:
            write_behind(writer.write_batch, counted())
    return count
