"""`diff`: what a capture has that a baseline does not."""

from __future__ import annotations

import sys
from typing import TYPE_CHECKING, Any, Callable, Optional, TextIO

from ..diff import COLUMNS, TITLES, CaptureDiff, diff
from ..errors import cannot_open
from ..export import CSV_RAW_HELP, CsvWriter
from ..text import WIDE_HELP, json_text

if TYPE_CHECKING:
    pass


def write(
    result: CaptureDiff,
    fmt: str,
    out: TextIO,
    table: Optional[Callable[..., None]] = None,
    wide: bool = False,
    csv_raw: bool = False,
) -> None:
    if fmt == "json":
        out.write(json_text(result.to_dict(), indent=2) + "\n")
    elif fmt == "csv":
        writer = CsvWriter(out, csv_raw)
        writer.writerow(COLUMNS)
        for item in result.items():
            writer.writerow([str(item[c]) for c in COLUMNS])
    else:
        from ..text import TableWriter, table_width

        writer_ = TableWriter(
            out,
            list(TITLES),
            width=table_width(out, wide),
            right_align=(4,),
            caps=(10, None, 40, 20, None),
            empty=None,
        )
        for item in result.items():
            writer_.add([item[c] for c in COLUMNS])
        writer_.close()
        if not len(result):
            out.write("(nothing new)\n")


def cmd_diff(args: Any) -> None:
    from ..capture import Capture

    caps = []
    try:
        for path in (args.baseline, args.capture):
            try:
                caps.append(Capture(path))
            except (RuntimeError, OSError) as exc:
                raise RuntimeError(cannot_open(path, exc)) from exc
        result = diff(caps[0], caps[1])
    finally:
        for cap in caps:
            cap.close()
    write(result, args.format, sys.stdout, wide=args.wide, csv_raw=args.csv_raw)


def add_parser(sub: Any) -> None:
    p = sub.add_parser(
        "diff",
        help="what a capture has that a baseline does not",
        description="What CAPTURE has that BASELINE does not: processes "
        "(image path and command line), loaded modules, autostart registry "
        "writes, files written under system and user folders, remote "
        "endpoints.",
    )
    p.add_argument("baseline", metavar="BASELINE", help="the capture to compare with")
    p.add_argument("capture", metavar="CAPTURE", help="the capture looked at")
    p.add_argument("--format", choices=("table", "json", "csv"), default="table")
    p.add_argument("--wide", action="store_true", help=WIDE_HELP)
    p.add_argument("--csv-raw", action="store_true", help=CSV_RAW_HELP)
    p.set_defaults(func=cmd_diff)
