"""Streaming writers: each takes an iterator of event batches (lists of
event dicts) and writes them as they come, so memory stays flat."""

from __future__ import annotations

import contextlib
import csv
import importlib
import json
import operator
import os
from typing import IO, Any, Iterable, Iterator, List, Sequence, Union

from .fields import ADDRESSES, BOOL, DETAIL, FIELDS, INT, MAYBE_BOOL, titles
from .text import cell_text, escape_surrogates

PathOrFile = Union[str, "os.PathLike[str]", IO[str]]
Batches = Iterable[List[dict]]


def require_extra(module: str, extra: str) -> Any:
    """Import an optional dependency or say which extra brings it."""
    try:
        return importlib.import_module(module)
    except ImportError as exc:
        raise ImportError(
            f"this needs the optional package {module!r}: "
            f"pip install 'vantrel-reader[{extra}]'") from exc


@contextlib.contextmanager
def _text_sink(path_or_file: PathOrFile) -> Iterator[IO[str]]:
    if isinstance(path_or_file, (str, bytes, os.PathLike)):
        with open(path_or_file, "w", encoding="utf-8", newline="") as f:
            yield f
    else:
        yield path_or_file


class _EscapingSink:
    """Escapes lone surrogates in whatever is written through it."""

    def __init__(self, out: IO[str]):
        self.out = out

    def write(self, text: str) -> int:
        return self.out.write(escape_surrogates(text))


def write_csv(batches: Batches, fields: Sequence[str], path_or_file: PathOrFile) -> int:
    """CSV with one titled column per field; details as "Key: value" text,
    stack traces as hexadecimal addresses."""
    get = operator.itemgetter(*fields) if len(fields) > 1 else (lambda e: (e[fields[0]],))
    convert = [(i, cell_text) for i, f in enumerate(fields)
               if FIELDS[f].value_kind in (DETAIL, ADDRESSES)]
    count = 0
    with _text_sink(path_or_file) as out:
        writer = csv.writer(_EscapingSink(out), lineterminator="\n")
        writer.writerow(titles(fields))
        for batch in batches:
            rows: Iterable[Any] = map(get, batch)
            if convert:
                rows = [_converted(list(row), convert) for row in rows]
            writer.writerows(rows)
            count += len(batch)
    return count


def _converted(row: list, convert: list) -> list:
    for i, fn in convert:
        row[i] = fn(row[i])
    return row


def write_jsonl(batches: Batches, path_or_file: PathOrFile) -> int:
    """One JSON object per line, keys as in the event dicts."""
    count = 0
    with _text_sink(path_or_file) as out:
        for batch in batches:
            out.write("".join(
                escape_surrogates(json.dumps(e, ensure_ascii=False)) + "\n"
                for e in batch))
            count += len(batch)
    return count


def _columns(batch: List[dict], names: Sequence[str]) -> dict:
    return {n: [e.get(n) for e in batch] for n in names}


def to_dataframe(batches: Batches, fields: Sequence[str]) -> Any:
    """A pandas DataFrame indexed by event index, one column per field."""
    pd = require_extra("pandas", "pandas")
    names = [f for f in fields if f != "event_index"]
    cols: dict = {n: [] for n in ("event_index", *names)}
    for batch in batches:
        for n, values in _columns(batch, cols).items():
            cols[n].extend(values)
    index = pd.Index(cols.pop("event_index"), name="event_index", dtype="int64")
    return pd.DataFrame(cols, index=index, columns=names)


_ARROW_TYPES = {INT: "int64", BOOL: "bool_", MAYBE_BOOL: "bool_", DETAIL: "string"}


def _arrow_schema(pa: Any, names: Sequence[str]) -> Any:
    def arrow_type(kind: str) -> Any:
        if kind == ADDRESSES:
            return pa.list_(pa.uint64())
        return getattr(pa, _ARROW_TYPES.get(kind, "string"))()
    return pa.schema([(n, arrow_type(FIELDS[n].value_kind)) for n in names])


def _arrow_value(kind: str, value: Any) -> Any:
    if kind == MAYBE_BOOL:
        return value if isinstance(value, bool) else None  # "n/a" is unknown
    if kind == DETAIL and not isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    return value


def _arrow_array(pa: Any, kind: str, values: list, typ: Any) -> Any:
    values = [_arrow_value(kind, v) for v in values]
    try:
        return pa.array(values, type=typ)
    except UnicodeEncodeError:  # lone surrogates cannot be stored as UTF-8
        return pa.array([escape_surrogates(v) if isinstance(v, str) else v
                         for v in values], type=typ)


def write_parquet(batches: Batches, fields: Sequence[str], path: Union[str, "os.PathLike[str]"]) -> int:
    """Parquet, one row group per batch: event_index, then the fields.
    The detail becomes JSON text; a virtualized value of "n/a" is null."""
    pa = require_extra("pyarrow", "parquet")
    pq = require_extra("pyarrow.parquet", "parquet")
    names = ["event_index"] + [f for f in fields if f != "event_index"]
    schema = _arrow_schema(pa, names)
    count = 0
    with pq.ParquetWriter(os.fspath(path), schema) as writer:
        for batch in batches:
            cols = _columns(batch, names)
            arrays = [_arrow_array(pa, FIELDS[n].value_kind, cols[n], schema.field(n).type)
                      for n in names]
            writer.write_table(pa.Table.from_arrays(arrays, schema=schema))
            count += len(batch)
    return count
