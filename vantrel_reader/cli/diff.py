"""`diff`: what a capture has that a baseline does not."""

from __future__ import annotations

import argparse
import contextlib
import sys
from typing import TYPE_CHECKING, Any, TextIO

from ..diff import COLUMNS, TITLES, CaptureDiff, diff
from ..selection import check_selection, selection
from ..text import table_width
from .options import add_format, add_scope, check_scope, open_one
from .output import LIST_FORMATS, write_rows

if TYPE_CHECKING:
    pass


def write(
    result: CaptureDiff, fmt: str, out: TextIO, wide: bool = False, csv_raw: bool = False
) -> None:
    items = list(result.items())
    write_rows(
        out,
        fmt,
        TITLES if fmt != "csv" else COLUMNS,
        [[item[c] if fmt == "table" else str(item[c]) for c in COLUMNS] for item in items],
        json_value=result.to_dict(),
        right=(4,),
        caps=(10, None, 40, 20, None),
        width=table_width(out, wide),
        raw=csv_raw,
        empty=None,
    )
    if fmt == "table" and not items:
        out.write("(nothing new)\n")


def cmd_diff(args: argparse.Namespace) -> None:
    check_selection(args)
    paths = [args.baseline, args.capture]
    scoped = argparse.Namespace(**vars(args))
    scoped.capture = paths
    check_scope(scoped)
    with contextlib.ExitStack() as stack:
        base, cap = (stack.enter_context(open_one(args, path)) for path in paths)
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
