"""`convert`: many captures into one Parquet dataset."""

from __future__ import annotations

import argparse
import sys
import time
from typing import (
    TYPE_CHECKING,
    Any,
    Optional,
)

from ..capture import Capture
from ..expr import Where
from ..fleet import CaptureError, CaptureWhere, convert, expand_captures
from ..selection import check_selection, selection, selection_text
from .options import add_captures, add_scope, add_tz, check_scope
from .output import progress_bar

if TYPE_CHECKING:
    pass


class Selected:
    """The selection options as a function of each opened capture (a PID,
    name or relative time means something different in each); picklable,
    for the processes that convert."""

    def __init__(self, args: argparse.Namespace):
        keys = ("where", "where_json", "since", "until", "pid", "process", "tree", "command")
        self.options = argparse.Namespace(**{k: getattr(args, k, None) for k in keys})

    def __call__(self, cap: Capture) -> Where:
        return selection(cap, self.options, lenient=True)

    def __str__(self) -> str:
        return selection_text(self.options) or ""


def convert_where(args: argparse.Namespace) -> CaptureWhere:
    """What convert selects: one --where as it is (as datasets written with
    it record it), any other selection per capture."""
    where = args.where or []
    others = any(
        getattr(args, k, None) for k in ("where_json", "since", "until", "pid", "process", "tree")
    )
    if not others and len(where) <= 1:
        return where[0] if where else None
    return Selected(args)


def cmd_convert(args: argparse.Namespace) -> None:
    paths = expand_captures(args.capture)
    check_selection(args)
    args.capture = paths
    check_scope(args)
    fields = "all" if args.fields is None else args.fields
    start = time.perf_counter()
    bar = progress_bar(len(paths), " captures")

    def say(line: str) -> None:
        if bar is None:
            print(line, flush=True)
        else:
            bar.write(line, file=sys.stdout)
            bar.update(1)

    try:
        summary = convert(
            paths,
            args.output,
            where=convert_where(args),
            fields=fields,
            tz=args.tz,
            jobs=args.jobs,
            strict=args.strict,
            report=say,
        )
    except CaptureError as exc:
        raise RuntimeError(f"stopped (--strict): {exc}") from exc
    finally:
        if bar is not None:
            bar.close()
    events = sum(r.value["events"] for r in summary.converted)
    seconds = time.perf_counter() - start
    print(
        f"{len(summary.converted)} converted ({events:,} events in {seconds:.1f} s), "
        f"{len(summary.skipped)} unchanged, {len(summary.failed)} failed: {args.output}"
    )
    if summary.failed:
        raise RuntimeError(f"{len(summary.failed)} of {len(paths)} captures could not be read")


def add_parser(sub: Any, filter_syntax: Optional[str] = None) -> None:
    """Register `convert` on the command line's subparsers."""
    p = sub.add_parser(
        "convert",
        help="many captures into one Parquet dataset",
        description="Convert captures into one Parquet dataset, in Hive "
        "folders computer=NAME/, one file per capture. Captures converted "
        "before and unchanged since are skipped.",
        epilog=filter_syntax,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    add_captures(p)
    p.add_argument("-o", "--output", metavar="DATASET", required=True, help="the dataset folder")
    add_scope(p, threads=False)
    p.add_argument("--fields", help="comma-separated field names (default: all)")
    add_tz(p)
    p.set_defaults(func=cmd_convert)
