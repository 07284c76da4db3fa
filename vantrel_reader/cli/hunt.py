"""`hunt`: Sigma rules over one capture or several."""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import sys
from typing import (
    TYPE_CHECKING,
    Any,
    Dict,
    List,
    Optional,
    Sequence,
    Tuple,
)

from ..errors import OpenError, UsageError
from ..export import text_array
from ..fleet import computer_name, expand_captures, with_capture_columns
from ..hunt import (
    LEVELS,
    RULE_MEMORY,
    RULE_SECONDS,
    RuleSet,
    level_rank,
    load_rules,
    match_schema,
    run,
)
from ..selection import check_selection, selection
from ..text import table_width
from ..tz import TzCode
from .options import (
    add_captures,
    add_format,
    add_options,
    add_scope,
    add_tz,
    check_scope,
    is_glob,
    number_arg,
    open_in_worker,
    open_one,
    run_captures,
)
from .output import write_rows

if TYPE_CHECKING:
    import pyarrow as pa


def _is_capture(path: str) -> bool:
    try:
        with open(path, "rb") as f:
            return f.read(4) == b"PML_"
    except OSError:
        return False


def add_parser(sub: Any) -> argparse.ArgumentParser:
    """Adds the `hunt` subcommand to the command line's subparsers."""
    text = "run Sigma detection rules over captures"
    p = sub.add_parser(
        "hunt",
        help=text,
        description=text
        + (
            ".\nCAPTURE [CAPTURE...] then rule files or folders (searched for .yml and\n"
            ".yaml). Further captures (files that are captures, or glob patterns such as\n"
            "'captures/*.pml') add capture and computer columns; they are read in\n"
            "parallel, and one that cannot be read is reported and skipped."
        ),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    add_captures(p, several=False)
    p.add_argument("rules", metavar="RULES", nargs="+", help="rule files or folders")
    add_scope(p, threads=False)
    add_format(
        p,
        ("table", "jsonl", "csv"),
        default=None,
        help_="output format: table, jsonl, csv (default: a table on a terminal, csv otherwise)",
    )
    p.add_argument("--summary", action="store_true", help="matches per rule instead of the matches")
    p.add_argument("--min-level", choices=LEVELS, help="only rules of this level or higher")
    p.add_argument(
        "--rule-tag",
        action="append",
        default=[],
        metavar="TAG",
        help="only rules with this tag (or a sub-tag of it), e.g. attack.persistence; repeatable",
    )
    p.add_argument(
        "--rule-seconds",
        type=number_arg(float, 0, "a number of seconds"),
        default=RULE_SECONDS,
        metavar="S",
        help=f"time budget of one rule on one capture (default {RULE_SECONDS:g}); "
        "a rule over it is skipped there, with the reason",
    )
    p.add_argument(
        "--rule-memory",
        type=number_arg(int, 1, "a whole number of MiB"),
        default=RULE_MEMORY >> 20,
        metavar="MIB",
        help=f"memory budget of one rule on one capture in MiB (default {RULE_MEMORY >> 20})",
    )
    p.add_argument(
        "--show-skipped",
        action="store_true",
        help="list each rule that was not evaluated, with the reason",
    )
    p.add_argument(
        "--no-cache",
        action="store_true",
        help="compile every rule file; by default what a rule file compiles to is kept "
        "in the user's cache folder and used again while the file is unchanged",
    )
    add_tz(p)
    add_options(p)
    p.set_defaults(func=cmd_hunt)
    return p


def cmd_hunt(args: argparse.Namespace) -> None:
    check_selection(args)
    captures = [args.capture] + [r for r in args.rules if _is_capture(r) or is_glob(r)]
    rule_paths = [r for r in args.rules if r not in captures]
    several = len(captures) > 1 or is_glob(args.capture)
    if several:
        captures = expand_captures(captures)
    if not rule_paths:
        raise UsageError("no rule files or folders given")
    for path in rule_paths:
        if not os.path.exists(path):
            raise UsageError(f"no such rule file or folder: {path}")
    with contextlib.ExitStack() as stack:
        # the capture and the selection are checked before the rules load
        if several:
            args.capture = captures
            check_scope(args)
        else:
            cap = stack.enter_context(open_one(args, captures[0]))
            where = selection(cap, args)
        ruleset = _load(args, rule_paths)
        if several:
            _, results = run_captures(
                args, hunt_capture, rule_paths, args.min_level, tuple(args.rule_tag), args.tz
            )
            for r in results:
                if r.ok:
                    _report_skipped(r.value, r.path)
            tables = [r.value for r in results if r.ok]
            failed = len(results) - len(tables)
        else:
            tables = [run(cap, ruleset, args.rule_seconds, args.rule_memory << 20, where)]
            failed = 0
            _report_skipped(tables[-1], "")
    import pyarrow as pa

    matches = pa.concat_tables(tables) if tables else None
    if matches is None:
        matches = with_capture_columns(match_schema().empty_table(), "", "")
    fmt = args.format or ("table" if sys.stdout.isatty() else "csv")
    if args.summary:
        write_summary(matches, ruleset, fmt, sys.stdout, args.csv_raw, args.wide)
    else:
        write_matches(matches, fmt, sys.stdout, args.csv_raw, args.wide)
    if failed:
        sys.stdout.flush()
        raise OpenError(f"{failed} of {len(captures)} captures could not be read")


def _load(args: argparse.Namespace, rule_paths: Sequence[str]) -> RuleSet:
    """The rules, with what was left out and why on stderr."""
    ruleset = load_rules(
        rule_paths,
        args.min_level,
        args.rule_tag,
        cache=not args.no_cache,
        progress=sys.stderr.isatty(),
    )
    err = sys.stderr
    for path, message in ruleset.errors:
        err.write(f"{path}: {message}\n")
    err.write(ruleset.summary_line)
    if ruleset.left_out:
        err.write(f" ({ruleset.left_out} left out by --min-level/--rule-tag)")
    err.write("\n")
    if args.show_skipped:
        for name, reason in ruleset.skipped:
            err.write(f"  skipped: {name}: {reason}\n")
    return ruleset


def _report_skipped(table: "pa.Table", capture: str) -> None:
    """Rules skipped while running over a capture, one line each."""
    meta = (table.schema.metadata or {}).get(b"vantrel.hunt")
    if not meta:
        return
    where = f" on {capture}" if capture else ""
    for title, reason in json.loads(meta).get("skipped_here", []):
        sys.stderr.write(f"  skipped{where}: {title}: {reason}\n")


_RULES: Dict[Tuple[Any, ...], RuleSet] = {}


def hunt_capture(
    path: str,
    args: argparse.Namespace,
    rule_paths: Sequence[str],
    min_level: Optional[str],
    rule_tags: Tuple[str, ...],
    tz: TzCode,
) -> "pa.Table":
    """One capture's matches with its capture (the path as given) and
    computer columns first; the rules are loaded once per process."""
    key = (tuple(rule_paths), min_level, rule_tags)
    if key not in _RULES:
        cache = not getattr(args, "no_cache", False)
        _RULES[key] = load_rules(list(rule_paths), min_level, list(rule_tags), cache)
    with open_in_worker(path, args) as cap:
        where = selection(cap, args, lenient=True)
        t = run(cap, _RULES[key], args.rule_seconds, args.rule_memory << 20, where)
        computer = computer_name(cap)
    t = t.add_column(0, "capture", text_array([path] * t.num_rows))
    return t.add_column(1, "computer", text_array([computer] * t.num_rows))


def _cell(value: Any) -> Any:
    if isinstance(value, list):
        return ", ".join(str(v) for v in value)
    if isinstance(value, dict):
        return json.dumps(value, ensure_ascii=False)
    return value


def _write_lines(
    rows: List[Dict[str, Any]], names: Sequence[str], fmt: str, out: Any, csv_raw: bool = False
) -> bool:
    """Rows as JSON lines or CSV (the named columns, in order); False for
    any other format."""
    if fmt not in ("jsonl", "csv"):
        return False
    cell = _cell if fmt == "csv" else (lambda v: v)
    write_rows(out, fmt, names, ([cell(row[c]) for c in names] for row in rows), raw=csv_raw)
    return True


def write_matches(
    matches: "pa.Table", fmt: str, out: Any, csv_raw: bool = False, wide: bool = False
) -> None:
    names = matches.column_names
    rows = matches.to_pylist()
    for row in rows:
        row["fields"] = dict(row["fields"])
    if _write_lines(rows, names, fmt, out, csv_raw):
        return
    cols = [c for c in ("capture", "computer") if c in names] + [
        "rule_level",
        "rule_title",
        "event_index",
        "timestamp",
        "process_name",
        "pid",
        "fields",
    ]
    titles = {
        "capture": "Capture",
        "computer": "Computer",
        "rule_level": "Level",
        "rule_title": "Rule",
        "event_index": "Index",
        "timestamp": "Time of Day",
        "process_name": "Process",
        "pid": "PID",
        "fields": "Fields",
    }
    caps = {
        "capture": 24,
        "computer": 16,
        "rule_level": 8,
        "rule_title": 32,
        "event_index": 10,
        "timestamp": 16,
        "process_name": 16,
        "pid": 8,
        "fields": None,
    }
    shown = {"fields": _fields_text, "timestamp": _time_of_day}
    write_rows(
        out,
        "table",
        [titles[c] for c in cols],
        ([shown[c](row[c]) if c in shown else row[c] for c in cols] for row in rows),
        width=table_width(out, wide),
        right=[cols.index("event_index"), cols.index("pid")],
        caps=[caps[c] for c in cols],
    )


def _time_of_day(value: Any) -> Any:
    if isinstance(value, str) and value[10:11] == "T":
        return value[11:]  # the date is in `info`; the table shows the time of day
    return value


def _fields_text(fields: Dict[str, Any]) -> str:
    return ", ".join(f"{k}: {v}" for k, v in fields.items())


def write_summary(
    matches: "pa.Table",
    ruleset: RuleSet,
    fmt: str,
    out: Any,
    csv_raw: bool = False,
    wide: bool = False,
) -> None:
    """Matches per evaluated rule (rules without matches too)."""
    counts: Dict[Tuple[str, str], int] = {}
    first: Dict[Tuple[str, str], str] = {}
    for title, rid, ts in zip(
        matches["rule_title"].to_pylist(),
        matches["rule_id"].to_pylist(),
        matches["timestamp"].to_pylist(),
    ):
        counts[(title, rid)] = counts.get((title, rid), 0) + 1
        first.setdefault((title, rid), ts)
    rows: List[Dict[str, Any]] = []
    for r in ruleset.rules:
        k = (r.title, r.id)
        rows.append(
            {
                "rule_title": r.title,
                "rule_id": r.id,
                "rule_level": r.level,
                "log_source": r.log_source,
                "matches": counts.get(k, 0),
                "first_match": first.get(k),
                "missing_fields": list(r.missing),
            }
        )
    rows.sort(key=lambda x: (-x["matches"], -level_rank(x["rule_level"]), x["rule_title"]))
    names = [
        "matches",
        "rule_level",
        "rule_title",
        "rule_id",
        "log_source",
        "first_match",
        "missing_fields",
    ]
    if _write_lines(rows, names, fmt, out, csv_raw):
        return
    columns = ("matches", "rule_level", "rule_title", "log_source", "missing_fields")
    write_rows(
        out,
        "table",
        ["Matches", "Level", "Rule", "Log Source", "Missing Fields"],
        ([_cell(row[c]) for c in columns] for row in rows),
        width=table_width(out, wide),
        right=[0],
    )
