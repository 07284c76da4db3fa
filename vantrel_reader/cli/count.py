"""`count`: how often each value (or pair of values) occurs."""

from __future__ import annotations

import argparse
import collections
import sys
from typing import (
    List,
    Optional,
    Sequence,
    Tuple,
)

from .. import fleet
from ..capture import Capture
from ..errors import UsageError
from ..fields import FIELDS
from ..fleet import CAPTURE_COLUMN, COMPUTER_COLUMN, CaptureResult
from ..selection import selection
from .options import (
    EXTRA,
    TITLES,
    check_filters,
    finish,
    open_in_worker,
    open_one,
    rolled_sequence,
    run_captures,
    several,
    threads_per_capture,
)
from .output import csv_out, csv_raw, fit_width, json_out, unknown_field, write_table


def cmd_count(args: argparse.Namespace) -> None:
    if several(args):
        return cmd_count_many(args)
    by = [f.strip() for f in args.by.split(",") if f.strip()]
    if not by:
        raise UsageError("--by needs a field name")
    for f in by:
        if f not in FIELDS:
            raise unknown_field(f, FIELDS, " for --by")
    if len(set(by)) != len(by):
        raise UsageError("--by names a field twice")
    if args.top is not None and args.top < 1:
        raise UsageError("--top must be at least 1")
    with open_one(args) as cap:
        counts = cap.count(
            by if len(by) > 1 else by[0],
            where=selection(cap, args),
            top=args.top,
            threads=args.threads,
        )
    rows = [[n] + (list(value) if len(by) > 1 else [value]) for value, n in counts]
    if args.format == "json":
        json_out(sys.stdout, [dict(zip(by, row[1:]), count=row[0]) for row in rows])
    elif args.format == "csv":
        csv_out(sys.stdout, ["Count"] + [FIELDS[f].title for f in by], rows, csv_raw(args))
    else:
        write_table(
            sys.stdout,
            ["Count"] + [FIELDS[f].title for f in by],
            rows,
            right=(0,),
            width=fit_width(sys.stdout, args),
        )


def _by(args: argparse.Namespace) -> List[str]:
    by = [f.strip() for f in args.by.split(",") if f.strip()]
    if not by:
        raise UsageError("--by needs a field name")
    for f in by:
        if f not in FIELDS and f not in EXTRA:
            raise unknown_field(f, list(FIELDS) + list(EXTRA), " for --by")
    if len(set(by)) != len(by):
        raise UsageError("--by names a field twice")
    return by


def count_capture(
    cap: Capture,
    path: str,
    args: argparse.Namespace,
    by: Sequence[str],
    threads: int,
    span: Optional[Tuple[str, str]] = None,
) -> List[Tuple[tuple, int]]:
    """(values of `by`, count) of one capture; capture and computer are the
    capture's own."""
    where = selection(cap, args, lenient=True, span=span)
    plain = [f for f in by if f in FIELDS]
    own = {CAPTURE_COLUMN: fleet.capture_name(path), COMPUTER_COLUMN: fleet.computer_name(cap)}
    if plain:
        counts = [
            (tuple(v) if len(plain) > 1 else (v,), n)
            for v, n in cap.count(
                plain if len(plain) > 1 else plain[0], where=where, threads=threads
            )
        ]
    else:
        total = sum(n for _, n in cap.count("event_class", where=where, threads=threads))
        counts = [((), total)] if total else []
    out = []
    for values, n in counts:
        it = iter(values)
        out.append((tuple(own[f] if f in EXTRA else next(it) for f in by), n))
    return out


def count_worker(
    path: str, args: argparse.Namespace, by: List[str], threads: int
) -> List[Tuple[tuple, int]]:
    with open_in_worker(path, args) as cap:
        return count_capture(cap, path, args, by, threads)


def cmd_count_many(args: argparse.Namespace) -> None:
    by = _by(args)
    if args.top is not None and args.top < 1:
        raise UsageError("--top must be at least 1")
    check_filters(args)
    total: "collections.Counter[tuple]" = collections.Counter()
    results: List[CaptureResult] = []
    if args.rolled:
        with rolled_sequence(args) as seq:
            span = seq.time_span
            for cap in seq.captures:
                for values, n in count_capture(cap, cap.path, args, by, args.threads, span):
                    total[values] += n
    else:
        paths, results = run_captures(
            args, count_worker, by, threads_per_capture(args, fleet.expand_captures(args.capture))
        )
        for r in results:
            if r.ok:
                for values, n in r.value:
                    total[values] += n
    rows = [[n] + list(values) for values, n in total.most_common(args.top)]
    titles = ["Count"] + [TITLES.get(f) or FIELDS[f].title for f in by]
    if args.format == "json":
        json_out(sys.stdout, [dict(zip(by, row[1:]), count=row[0]) for row in rows])
    elif args.format == "csv":
        csv_out(sys.stdout, titles, rows, csv_raw(args))
    else:
        write_table(sys.stdout, titles, rows, right=(0,), width=fit_width(sys.stdout, args))
    finish(results)
