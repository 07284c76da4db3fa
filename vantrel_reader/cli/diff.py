"""`diff`: what a capture has that a baseline does not."""

from __future__ import annotations

import argparse
import contextlib
import sys
from typing import TYPE_CHECKING, Any, Callable, Optional, TextIO

from ..diff import COLUMNS, TITLES, CaptureDiff, diff
from ..export import CsvWriter
from ..selection import check_selection, selection
from ..text import json_text
from .options import _check_scope, _open, add_format, add_scope
from .output import LIST_FORMATS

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


def cmd_diff(args: argparse.Namespace) -> None:
    check_selection(args)
    paths = [args.baseline, args.capture]
    scoped = argparse.Namespace(**vars(args))
    scoped.capture = paths
    _check_scope(scoped)
    with contextlib.ExitStack() as stack:
        base, cap = (stack.enter_context(_open(args, path)) for path in paths)
        result = diff(
            base,
            cap,
            selection(cap, args, lenient=True),
            selection(base, args, lenient=True),
        )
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
    add_scope(p, threads=False)
    add_format(p, LIST_FORMATS)
    p.set_defaults(func=cmd_diff)
