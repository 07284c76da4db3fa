"""The columnar read as Python sees it: the core's Arrow C stream, and
counting values on the columns."""

from __future__ import annotations

import re
from typing import Any, Callable, Dict, Iterable, Iterator, Sequence, Tuple

from .tz import TzCode, Zone

# Text the reader could not decode is stored in the columns as "\udcff"
# (the escape the text exports write); Python values get the code point back.
_ESCAPED = re.compile(r"\\u(d[89a-f][0-9a-f]{2})")


def arrow_tz(offset: TzCode) -> str:
    """The Arrow time zone of an offset in seconds east of UTC: "UTC" or
    "+HH:MM" / "-HH:MM"; a named zone's name."""
    if isinstance(offset, Zone):
        return offset.name
    if offset == 0:
        return "UTC"
    sign = "-" if offset < 0 else "+"
    minutes = abs(offset) // 60
    return f"{sign}{minutes // 60:02d}:{minutes % 60:02d}"


def arrow_type(name: str, tz_offset: TzCode = 0) -> Any:
    """The Arrow type of a field's column, as the core's columnar read gives it."""
    import pyarrow as pa

    from .fields import COLUMN_KINDS

    kind = COLUMN_KINDS[name]
    if kind == "timestamp":
        return pa.timestamp("ns", tz=arrow_tz(tz_offset))
    return {
        "text": pa.string(),
        "dict_text": pa.dictionary(pa.int32(), pa.string()),
        "duration": pa.duration("ns"),
        "u32": pa.uint32(),
        "u64": pa.uint64(),
        "i64": pa.int64(),
        "bool": pa.bool_(),
        "opt_bool": pa.bool_(),
        "addr_list": pa.list_(pa.uint64()),
    }[kind]


def unescape(value: Any) -> Any:
    """A column's text as the event dicts give it (lone surrogates back)."""
    if isinstance(value, str) and "\\ud" in value:
        return _ESCAPED.sub(lambda m: chr(int(m.group(1), 16)), value)
    return value


class CapsuleStream:
    """Holds an "arrow_array_stream" PyCapsule of the core until a reader of
    Arrow streams (pyarrow, polars, DuckDB) takes it; it can be taken once."""

    def __init__(self, capsule: Any):
        self._capsule = capsule

    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
        capsule, self._capsule = self._capsule, None
        if capsule is None:
            raise ValueError("this Arrow stream has already been read")
        return capsule


def dict_values(name: str, column: Any, texts: Any) -> list:
    """The values of a column as the event dicts give them (time stamps,
    durations and authentication ids as their texts, "n/a" for an unknown
    virtualized state, texts with their lone surrogates); stack traces as
    tuples, the detail as its JSON text). `texts` is an export.ValueTexts."""
    import pyarrow as pa

    typ = column.type
    if pa.types.is_timestamp(typ):
        return texts.timestamps(column)
    if pa.types.is_duration(typ):
        return texts.durations(column)
    if name == "authentication_id":
        return texts.authentication_ids(column)
    values = column.to_pylist()
    if name == "virtualized":
        return ["n/a" if v is None else v for v in values]
    if pa.types.is_list(typ):
        return [tuple(v) for v in values]
    if name == "detail":
        return values  # JSON text, whose escapes stand as they are
    return [unescape(v) for v in values]


def count_batches(
    batches: Iterable[Any], names: Sequence[str], texts: Any
) -> Dict[Tuple[Any, ...], int]:
    """Occurrences of each combination of the columns' values, in the order
    the combinations first appear. Each batch is counted by Arrow's hash
    grouping; only the distinct values of a batch reach Python."""
    import pyarrow as pa
    import pyarrow.compute as pc

    counts: Dict[Tuple[Any, ...], int] = {}
    for batch in batches:
        if batch.num_rows == 0:
            continue
        cols = [batch.column(n) for n in names]
        if any(pa.types.is_list(c.type) for c in cols):
            # list values cannot be grouped on: count the rows here
            for key in zip(*(dict_values(n, c, texts) for n, c in zip(names, cols))):
                counts[key] = counts.get(key, 0) + 1
            continue
        if len(cols) == 1:
            vc = pc.value_counts(cols[0])
            keys = zip(dict_values(names[0], vc.field("values"), texts))
            pairs = zip(keys, vc.field("counts").to_pylist())
        else:
            table = pa.Table.from_batches([batch.select(list(names))])
            grouped = table.group_by(list(names), use_threads=False).aggregate([([], "count_all")])
            keys = zip(*(dict_values(n, grouped.column(n).combine_chunks(), texts) for n in names))
            pairs = zip(keys, grouped.column("count_all").to_pylist())
        for key, n in pairs:
            counts[key] = counts.get(key, 0) + n
    return counts


# A batch holds at most about this many bytes: events naming a 21 MB detail
# or 65,535 frames each come in batches of a few events, so that exports,
# summaries and the viewer work in bounded memory whatever the batch size
# asked for. The first PROBE events are read once ahead to learn their size.
BATCH_BYTES = 64 << 20
PROBE = 16
# Errors of a batch too large to fill (Arrow's 32-bit offsets, memory).
_TOO_LARGE = ("2 GiB", "2^31", "memory", "bad_alloc", "bad allocation")


def _fit(batch: Any, batch_size: int) -> int:
    """Events per batch that keep batches like this one within the bound."""
    n = batch.num_rows
    return (
        max(1, min(batch_size, BATCH_BYTES * n // batch.nbytes))
        if n and batch.nbytes
        else batch_size
    )


def bounded_reader(
    stream: Callable[[int, int, int], Any], total: int, batch_size: int, threads: int
) -> Any:
    """A RecordBatchReader over a columnar read whose batches stay within
    BATCH_BYTES (but for a single event that is larger) and `batch_size`
    events. `stream(start, size, threads)` opens the core's read at event
    position `start` with batches of `size` events.

    One read serves the whole when the events are alike (so a column's
    dictionary stays one); a batch over the bound is handed on in slices
    and the rest read again in smaller batches, and a batch the core cannot
    fill for its size is read again in halves."""
    import pyarrow as pa

    size = batch_size
    if total > PROBE and batch_size > PROBE:
        probe = stream(0, PROBE, 1)
        try:
            size = _fit(probe.read_next_batch(), batch_size)
        except (OSError, MemoryError, pa.ArrowException, StopIteration):
            size = PROBE  # the read below says what is wrong
        finally:
            probe.close()
    first = stream(0, size, threads if size == batch_size else 1)
    return pa.RecordBatchReader.from_batches(
        first.schema, _bounded(stream, first, total, size, batch_size, threads)
    )


def _bounded(
    stream: Callable[[int, int, int], Any],
    reader: Any,
    total: int,
    size: int,
    batch_size: int,
    threads: int,
) -> Iterator[Any]:
    import pyarrow as pa

    pos = 0
    while pos < total:
        try:
            shrunk = False
            for batch in reader:
                fit = _fit(batch, batch_size)
                n = batch.num_rows
                if n > fit:
                    for at in range(0, n, fit):
                        yield batch.slice(at, fit)
                else:
                    yield batch
                pos += n
                if fit < size and pos < total:
                    size, shrunk = fit, True
                    break
            if not shrunk:
                return
        except (OSError, MemoryError, pa.ArrowException) as exc:
            too_large = isinstance(exc, (MemoryError, pa.ArrowMemoryError)) or any(
                t in str(exc) for t in _TOO_LARGE
            )
            if not too_large or size == 1:
                raise
            size = max(1, size // 2)
        finally:
            reader.close()
        reader = stream(pos, size, 1)
