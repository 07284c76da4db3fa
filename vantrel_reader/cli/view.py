"""`view`: browse a capture in a local web page."""

from __future__ import annotations

import argparse
import sys
from typing import Any

from ..errors import ArgumentError
from ..view import DEFAULT_HOST, REMOTE_WARNING, is_loopback, serve
from .options import add_captures, add_threads, add_tz, number_arg


def add_parser(sub: Any) -> argparse.ArgumentParser:
    """Register the `view` command on the command line's subparsers."""
    help_ = "browse the capture in a local web page"
    p = sub.add_parser(
        "view",
        help=help_,
        description=help_
        + (
            ". The server listens on 127.0.0.1 unless --host is given; the URL it"
            " prints carries a random token that every request must present."
        ),
    )
    add_captures(p, several=False)
    add_tz(p)
    p.add_argument(
        "--host",
        default=DEFAULT_HOST,
        help="address to listen on (default 127.0.0.1, this machine only)",
    )
    p.add_argument(
        "--allow-remote",
        action="store_true",
        help="allow a --host that is not this machine's loopback address (" + REMOTE_WARNING + ")",
    )
    p.add_argument(
        "--port",
        type=number_arg(int, 0, "a port number"),
        default=0,
        help="port (default: a free one)",
    )
    p.add_argument(
        "--no-browser", action="store_true", help="print the URL instead of opening a browser"
    )
    add_threads(p)
    from ..symbols import SYMBOLS_HELP

    p.add_argument("--symbols", action="append", metavar="FOLDER", help=SYMBOLS_HELP)
    p.set_defaults(func=cmd_view)
    return p


def cmd_view(args: argparse.Namespace) -> None:
    if not is_loopback(args.host):
        if not args.allow_remote:
            raise ArgumentError(
                f"--host {args.host} is not a loopback address: {REMOTE_WARNING}; "
                "give --allow-remote to listen there anyway"
            )
        sys.stderr.write(f"vantrel-reader: warning: listening on {args.host}: {REMOTE_WARNING}\n")

    def announce(url: str) -> None:
        verb = "Serving" if args.no_browser else "Opening"
        sys.stdout.write(f"{verb} {args.capture} at\n    {url}\nPress Ctrl+C to stop.\n")
        sys.stdout.flush()

    try:
        serve(
            args.capture,
            tz=args.tz,
            host=args.host,
            port=args.port,
            open_browser=not args.no_browser,
            threads=args.threads,
            announce=announce,
            symbols=args.symbols,
        )
    except KeyboardInterrupt:
        pass
