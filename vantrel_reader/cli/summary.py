"""`summary KIND`: summaries of one capture or several."""

from __future__ import annotations

import argparse
import datetime as _dt
import sys
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence, Tuple

from ..errors import ArgumentError, cannot_open
from ..selection import check_selection, selection
from ..summary import (
    FREE_TEXT,
    KIND_HELP,
    KINDS,
    STACKS_BY,
    Summaries,
    ns_text,
    offset_text,
    parse_bucket,
    rows_as_text,
)
from ..text import printable, table_width
from .options import add_captures, add_format, add_scope, add_tz, finish, run_captures, several
from .output import column_title, write_rows

if TYPE_CHECKING:
    import pyarrow as pa

    from ..capture import Capture


def add_parser(sub: Any) -> None:
    """Registers `summary KIND CAPTURE` on the command line's subparsers."""
    kinds = "\n".join(f"  {k:<10} {KIND_HELP[k]}" for k in KINDS)
    p = sub.add_parser(
        "summary",
        help="summaries: processes, files, registry, network, ...",
        description="Summaries of a capture, computed with DuckDB.",
        epilog="kinds:\n" + kinds,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument("kind", metavar="KIND", choices=KINDS, help=", ".join(KINDS))
    add_captures(p)
    add_scope(p, threads=False)
    p.add_argument("--top", type=int, metavar="N", help="only the first N rows")
    add_format(p, ("table", "csv", "json"))
    p.add_argument(
        "--bucket",
        help="timeline bucket width, e.g. 500ms, 1s, 5min (default: from the capture's span)",
    )
    p.add_argument(
        "--frames",
        action="store_true",
        help="stacks: per module+offset frame instead of per module (as --by frame)",
    )
    p.add_argument(
        "--by",
        choices=STACKS_BY,
        default=None,
        help="stacks: count per module (default), frame or function (function "
        "names from --symbols)",
    )
    from ..symbols import add_options as add_symbol_options

    add_symbol_options(p)
    add_tz(p)
    p.set_defaults(func=run_cli)


def open_capture(path: str, tz: Any, symbols: Optional[Sequence[str]] = None) -> "Capture":
    from ..capture import Capture
    from ..symbols import check_folders
    from ..tz import parse_tz

    offset = parse_tz(tz)
    check_folders(symbols)
    try:
        return Capture(path, tz=offset, symbols=symbols)
    except (RuntimeError, OSError) as exc:
        raise RuntimeError(cannot_open(path, exc)) from exc


def run_cli(args: argparse.Namespace) -> None:
    if args.top is not None and args.top < 1:
        raise ArgumentError("--top must be at least 1")
    if args.frames and args.by not in (None, "frame"):
        raise ArgumentError("--frames and --by function/module exclude each other")
    parse_bucket(args.bucket)  # a bad width fails before the capture is read
    check_selection(args)
    if several(args):
        _, results = run_captures(args, summary_capture)
        import pyarrow as pa

        parts = [r.value for r in results if r.ok]
        if parts:
            table = pa.concat_tables([t for t, _ in parts], promote_options="permissive")
        else:
            table = pa.table(
                {"capture": pa.array([], pa.string()), "computer": pa.array([], pa.string())}
            )
        write_cli_table(args, table, sum(n for _, n in parts))
        finish(results)
        return
    from ..symbols import write_report

    with open_capture(args.capture, args.tz, args.symbols) as cap:
        s = Summaries(cap, selection(cap, args), progress=sys.stderr.isatty())
        full = s.table(args.kind, bucket=args.bucket, frames=args.frames, by=args.by)
        write_report(cap, args)
    table = full if args.top is None else full.slice(0, args.top)
    write_cli_table(args, table, full.num_rows)


def summary_capture(path: str, args: argparse.Namespace) -> Tuple["pa.Table", int]:
    """One capture's summary (its first --top rows) with capture and
    computer columns first, and its number of rows before --top."""
    import pyarrow as pa

    from ..fleet import capture_name, computer_name

    with open_capture(path, args.tz, args.symbols) as cap:
        full = Summaries(cap, selection(cap, args, lenient=True)).table(
            args.kind, bucket=args.bucket, frames=args.frames, by=args.by
        )
        computer = computer_name(cap)
    table = full if args.top is None else full.slice(0, args.top)
    n = table.num_rows
    table = table.add_column(0, "capture", pa.array([capture_name(path)] * n, pa.string()))
    return table.add_column(1, "computer", pa.array([computer] * n, pa.string())), full.num_rows


def write_cli_table(args: argparse.Namespace, table: "pa.Table", total: int) -> None:
    """A summary table in the chosen --format; `total` rows before --top."""
    import pyarrow as pa

    out = sys.stdout
    names = table.column_names
    json_rows = None
    if args.format == "json":
        json_rows = [
            {k: json_value(v) for k, v in zip(names, r)}
            for r in zip(*(c.to_pylist() for c in table.columns))
        ]
        _fix_json_times(json_rows, table)
    rows = rows_as_text(table)
    if args.format == "table":
        rows = [[printable(v) if isinstance(v, str) else v for v in row] for row in rows]
    # On a terminal the free-text columns give way first; into a pipe
    # nothing is cut.
    write_rows(
        out,
        args.format,
        [column_title(n) for n in names] if args.format == "table" else names,
        rows,
        json_value=json_rows,
        right=[
            i
            for i, n in enumerate(names)
            if pa.types.is_integer(table.schema.field(n).type)
            or pa.types.is_duration(table.schema.field(n).type)
        ],
        caps=[None if n in FREE_TEXT else 40 for n in names],
        width=table_width(out, getattr(args, "wide", False)),
        raw=getattr(args, "csv_raw", False),
    )
    if args.format == "table" and table.num_rows < total:
        out.write(f"({table.num_rows:,} of {total:,} rows)\n")


def _fix_json_times(rows: List[Dict[str, Any]], table: "pa.Table") -> None:
    """Time stamps as ISO text with their UTC offset and 100-ns digits."""
    import pyarrow as pa

    for name in table.column_names:
        col = table.column(name)
        if pa.types.is_timestamp(col.type):
            tz = col.type.tz
            for row, ns in zip(rows, col.cast(pa.int64()).to_pylist()):
                text = ns_text(ns, tz)
                row[name] = None if text is None or ns is None else text + offset_text(tz, ns)


def json_value(value: Any) -> Any:
    if isinstance(value, _dt.datetime):
        return value.isoformat()
    if isinstance(value, _dt.timedelta):
        return value / _dt.timedelta(seconds=1)
    return value
