"""`report`: one self-contained HTML report of a capture."""

from __future__ import annotations

import argparse
import sys
from typing import TYPE_CHECKING, Any

from ..errors import ArgumentError
from ..report import DEFAULT_TOP, write_report
from ..selection import check_selection, selection, selection_text
from ..summary import parse_bucket
from .options import add_captures, add_scope, add_tz
from .summary import open_capture

if TYPE_CHECKING:
    pass


def add_parser(sub: Any) -> None:
    """Registers `report CAPTURE -o FILE` on the command line's subparsers."""
    p = sub.add_parser(
        "report",
        help="one self-contained HTML report of a capture",
        description="Write one self-contained HTML file: system, process "
        "tree, timeline, summaries and notable events.",
    )
    add_captures(p, several=False)
    p.add_argument("-o", "--output", required=True, metavar="FILE", help="the HTML file")
    add_scope(p, threads=False)
    p.add_argument(
        "--top",
        type=int,
        default=DEFAULT_TOP,
        metavar="N",
        help=f"rows per summary table (default {DEFAULT_TOP})",
    )
    p.add_argument("--bucket", help="timeline bucket width, e.g. 500ms, 1s, 5min")
    add_tz(p)
    from ..symbols import add_options as add_symbol_options

    add_symbol_options(p)
    p.set_defaults(func=run_cli)


def run_cli(args: argparse.Namespace) -> None:
    if args.top < 1:
        raise ArgumentError("--top must be at least 1")
    parse_bucket(args.bucket)  # a bad width fails before the capture is read
    from ..symbols import write_report as write_symbols_report

    check_selection(args)
    with open_capture(args.capture, args.tz, args.symbols) as cap:
        size = write_report(
            cap,
            args.output,
            selection(cap, args),
            args.top,
            bucket=args.bucket,
            progress=sys.stderr.isatty(),
            shown_where=selection_text(args),
        )
        write_symbols_report(cap, args)
    sys.stderr.write(f"wrote {args.output} ({size / 1024:,.0f} KiB)\n")
