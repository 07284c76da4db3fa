"""`convert`: many captures into one Parquet dataset."""

from __future__ import annotations

import time
from typing import (
    TYPE_CHECKING,
    Any,
    Callable,
    Optional,
)

from ..fleet import CaptureError, convert, expand_captures
from .options import jobs_arg

if TYPE_CHECKING:
    pass


def cmd_convert(args: Any) -> None:
    paths = expand_captures(args.captures)
    fields = "all" if args.fields is None else args.fields
    start = time.perf_counter()
    try:
        summary = convert(
            paths,
            args.output,
            where=args.where,
            fields=fields,
            tz=args.tz,
            jobs=args.jobs,
            strict=args.strict,
            report=_print_line,
        )
    except CaptureError as exc:
        raise RuntimeError(f"stopped (--strict): {exc}") from exc
    events = sum(r.value["events"] for r in summary.converted)
    seconds = time.perf_counter() - start
    print(
        f"{len(summary.converted)} converted ({events:,} events in {seconds:.1f} s), "
        f"{len(summary.skipped)} unchanged, {len(summary.failed)} failed: {args.output}"
    )
    if summary.failed:
        raise RuntimeError(f"{len(summary.failed)} of {len(paths)} captures could not be read")


def _print_line(line: str) -> None:
    print(line, flush=True)


def add_parsers(
    sub: Any, tz_type: Callable[[str], int], where_help: str, filter_syntax: Optional[str] = None
) -> None:
    """Register the many-capture commands (convert, diff) on the command
    line's subparsers."""
    import argparse

    from . import diff as _diff

    p = sub.add_parser(
        "convert",
        help="many captures into one Parquet dataset",
        description="Convert captures into one Parquet dataset, in Hive "
        "folders computer=NAME/, one file per capture. Captures converted "
        "before and unchanged since are skipped.",
        epilog=filter_syntax,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument(
        "captures",
        metavar="CAPTURE",
        nargs="+",
        help="capture files or glob patterns ('captures/*.pml')",
    )
    p.add_argument("-o", "--output", metavar="DATASET", required=True, help="the dataset folder")
    p.add_argument("--where", help=where_help)
    p.add_argument("--fields", help="comma-separated field names (default: all)")
    p.add_argument(
        "--tz",
        type=tz_type,
        default=0,
        help="time zone of the time stamps: +02:00, -05:30, UTC (default)",
    )
    p.add_argument(
        "--jobs",
        type=jobs_arg,
        default=None,
        metavar="N",
        help="captures read at once, one process each (default: one per core)",
    )
    p.add_argument(
        "--strict", action="store_true", help="stop at the first capture that cannot be read"
    )
    p.set_defaults(func=cmd_convert)

    _diff.add_parser(sub)
