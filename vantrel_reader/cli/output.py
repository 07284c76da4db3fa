"""One way out for every command: tables, CSV, JSON and JSON lines, on stdout or into a file that appears only when complete."""

from __future__ import annotations

import argparse
import contextlib
import shutil
import sys
from typing import (
    Any,
    Iterable,
    Iterator,
    Optional,
    Sequence,
    TextIO,
)

from ..errors import UsageError
from ..export import CsvWriter, complete_file
from ..expr import suggest
from ..text import (
    TableWriter,
    json_text,
    printable,
    table_width,
)

FORMAT_BY_SUFFIX = {
    ".csv": "csv",
    ".jsonl": "jsonl",
    ".json": "jsonl",
    ".ndjson": "jsonl",
    ".parquet": "parquet",
    ".pq": "parquet",
}


LIST_FORMATS = ("table", "json", "csv")


def terminal_width() -> int:
    return shutil.get_terminal_size((80, 24)).columns


def fit_width(out: TextIO, args: Optional[argparse.Namespace] = None) -> Optional[int]:
    """The width to fit tables to: the terminal's, or None (never cut) for
    files, pipes and --wide."""
    return table_width(out, bool(args is not None and getattr(args, "wide", False)))


# Titles the listings use for these keys, so that a column reads the same
# in every command's table; other keys become their words capitalised.
KEY_TITLES = {
    "process_index": "Index",
    "event_index": "Index",
    "pid": "PID",
    "parent_pid": "PPID",
    "process_name": "Process",
    "parent_process_index": "Parent Index",
    "parent_name": "Parent",
    "rule_level": "Level",
    "rule_title": "Rule",
}
ACRONYMS = {"pid": "PID", "id": "ID", "ip": "IP", "tcp": "TCP", "udp": "UDP"}


def column_title(key: str) -> str:
    """The table title of a column that JSON and CSV name `key`."""
    if key in KEY_TITLES:
        return KEY_TITLES[key]
    return " ".join(ACRONYMS.get(w, w[:1].upper() + w[1:]) for w in key.split("_") if w)


def write_rows(
    out: TextIO,
    fmt: str,
    titles_: Sequence[str],
    rows: Iterable[Sequence[Any]],
    *,
    keys: Optional[Sequence[str]] = None,
    json_value: Any = None,
    right: Iterable[int] = (),
    caps: Optional[Sequence[Optional[int]]] = None,
    width: Optional[int] = None,
    widths: Optional[Sequence[int]] = None,
    raw: bool = False,
    empty: Optional[str] = "(no rows)",
) -> None:
    """The one writer of rows: "table" (fitted to `width`, None: never
    cut), "csv" (the titles, then the rows; formulas defused unless `raw`),
    "json" (`json_value`, else one object per row by `keys`) or "jsonl"
    (one object per row by `keys`)."""
    if fmt in ("json", "jsonl"):
        names = list(keys or titles_)
        if fmt == "json":
            value = json_value if json_value is not None else [dict(zip(names, r)) for r in rows]
            out.write(json_text(value, indent=2) + "\n")
        else:
            for row in rows:
                out.write(json_text(dict(zip(names, row))) + "\n")
    elif fmt == "csv":
        writer = CsvWriter(out, raw)
        writer.writerow(titles_)
        for row in rows:
            writer.writerow(row)
    else:
        table = TableWriter(
            out, titles_, width=width, right_align=right, caps=caps, widths=widths, empty=empty
        )
        for row in rows:
            table.add(row)
        table.close()


def write_table(
    out: TextIO,
    titles_: Sequence[str],
    rows: Iterable[Sequence[Any]],
    right: Iterable[int] = (),
    caps: Optional[Sequence[Optional[int]]] = None,
    width: Optional[int] = None,
    widths: Optional[Sequence[int]] = None,
) -> None:
    write_rows(out, "table", titles_, rows, right=right, caps=caps, width=width, widths=widths)


def json_out(out: TextIO, value: Any) -> None:
    write_rows(out, "json", (), (), json_value=value)


def csv_raw(args: argparse.Namespace) -> bool:
    """--csv-raw: cells written as they are, formulas included."""
    return bool(getattr(args, "csv_raw", False))


def csv_out(
    out: TextIO, titles_: Sequence[str], rows: Iterable[Sequence[Any]], raw: bool = False
) -> None:
    write_rows(out, "csv", titles_, rows, raw=raw)


def _emit(
    args: argparse.Namespace,
    titles_: Sequence[str],
    keys: Sequence[str],
    rows: Sequence[Sequence[Any]],
    json_value: Any = None,
    right: Iterable[int] = (),
    caps: Optional[Sequence[Optional[int]]] = None,
) -> None:
    """A listing in the chosen --format."""
    out = sys.stdout
    write_rows(
        out,
        args.format,
        titles_,
        rows,
        keys=keys,
        json_value=json_value,
        right=right,
        caps=caps,
        width=fit_width(out, args),
        raw=csv_raw(args),
    )


def unknown_field(name: str, known: Iterable[str], purpose: str = "") -> UsageError:
    """The error for a field name the command does not know, with the
    closest names."""
    known = list(known)
    hint = suggest(name, known) or ";"
    return UsageError(f"unknown field {name!r}{purpose}{hint} known fields: {', '.join(known)}")


@contextlib.contextmanager
def output_sink(output: Optional[str]) -> Iterator[TextIO]:
    """The output file (complete only when all is written) or stdout."""
    if output:
        with complete_file(output) as f:
            yield f
    else:
        yield sys.stdout


class Counted:
    """Events passed through, counted for the closing line of an export."""

    def __init__(self, events: Iterable[dict]):
        self._events = events
        self.n = 0

    def __iter__(self) -> Iterator[dict]:
        for ev in self._events:
            self.n += 1
            yield ev


def report_written(output: Optional[str], n: int) -> None:
    if output:
        sys.stderr.write(f"wrote {n:,} events to {printable(output)}\n")


def progress_bar(total: int, unit: str) -> Any:
    """A progress bar on stderr when it is a terminal, else None (quiet in
    pipes and files)."""
    if not sys.stderr.isatty():
        return None
    from tqdm import tqdm

    return tqdm(total=total, unit=unit, file=sys.stderr, leave=False)
