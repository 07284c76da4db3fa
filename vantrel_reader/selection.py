"""Selecting events on the command line: the options every command that
reads events takes (--where, --where-json, --since, --until, --pid,
--process, --tree), added to a parser in one place and turned into one
filter of the capture."""

from __future__ import annotations

import argparse
import json
import re
import shlex
from fractions import Fraction
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence, Set, Tuple

from .errors import UsageError
from .expr import TICKS, Cmp, Filter, Node, TimeValue, parse_time, suggest, utc_ticks

if TYPE_CHECKING:
    from .capture import Capture

WHERE_HELP = (
    'filter expression (repeatable, joined with and), e.g. '
    '\'process_name contains "powershell" and operation == "RegSetValue"\''
)


def add_selection(p: argparse.ArgumentParser) -> None:
    """The selection options, in one group of the command's help."""
    g = p.add_argument_group("selecting events (all joined with and)")
    g.add_argument("--where", action="append", metavar="EXPR", help=WHERE_HELP)
    g.add_argument(
        "--where-json",
        metavar="JSON|@FILE",
        help="the core's filter tree as JSON text, or @file holding it",
    )
    g.add_argument(
        "--since",
        metavar="TIME",
        help="events at or after TIME: 2024-03-14T09:41[:SS.f][Z|+HH:MM], "
        "a date, or +30s / +5m / +1h after the first event",
    )
    g.add_argument(
        "--until",
        metavar="TIME",
        help="events at or before TIME (same forms; -5m: before the last event)",
    )
    g.add_argument(
        "--pid",
        type=id_arg,
        action="append",
        metavar="PID",
        help="events of processes with this PID (repeatable)",
    )
    g.add_argument(
        "--process",
        action="append",
        metavar="NAME",
        help="events of processes with this name, any letter case (repeatable)",
    )
    g.add_argument(
        "--tree", action="store_true", help="with --pid/--process: their descendants too"
    )


def id_arg(text: str) -> int:
    try:
        value = int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid number: {text!r} (decimal or 0x hex)") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {text}")
    return value


def selection_text(args: argparse.Namespace) -> Optional[str]:
    """The selection options as they were given (for a report's heading),
    or None when there are none."""
    words: List[str] = []
    for option in ("where", "where_json", "since", "until", "pid", "process"):
        value = getattr(args, option, None)
        for v in value if isinstance(value, list) else ([] if value is None else [value]):
            words += ["--" + option.replace("_", "-"), str(v)]
    if words and getattr(args, "tree", False):
        words.append("--tree")
    return shlex.join(words) if words else None


def check_selection(args: argparse.Namespace) -> None:
    """Bad selection options are a usage error once, before any capture is
    read (what needs a capture, PIDs and relative times, is checked with
    it)."""
    for text in getattr(args, "where", None) or []:
        try:
            Filter.parse(text)
        except ValueError as exc:
            raise UsageError(f"--where {text!r}: {exc}") from None
    raw = getattr(args, "where_json", None)
    if raw is not None:
        Filter.tree(load_tree(raw))
    for option in ("since", "until"):
        text = getattr(args, option, None)
        if text is not None and not RELATIVE_RE.fullmatch(text.strip()):
            bound(None, "--" + option, text)
    if getattr(args, "tree", False) and not (
        getattr(args, "pid", None) or getattr(args, "process", None)
    ):
        if getattr(args, "command", "") != "processes":
            raise UsageError("--tree needs --pid or --process")


RELATIVE_RE = re.compile(r"([+-])(\d+(?:\.\d+)?)(ms|s|m|h|d)")
_UNIT_SECONDS = {"ms": 0.001, "s": 1, "m": 60, "h": 3600, "d": 86400}


def bound(
    cap: Optional["Capture"], option: str, text: str, span: Optional[Tuple[str, str]] = None
) -> TimeValue:
    """A --since/--until bound; relative ones count from the first or last
    event of the capture, or of `span` (first and last time stamp) when
    given."""
    m = RELATIVE_RE.fullmatch(text.strip())
    if not m:
        try:
            return parse_time(text.strip())
        except ValueError as exc:
            raise UsageError(
                f"{option}: {exc}; or +30s, -5m (after the first, before the last event)"
            ) from None
    # counted from the event's instant, not its wall-clock time: a named
    # zone's clock may jump in between
    if span is not None:  # times shown in the zone
        base = {"timestamp": span[0] if m.group(1) == "+" else span[1]}
        tz = cap.tz_offset if cap is not None else 0
    else:
        assert cap is not None, "a relative bound counts from a capture's events"
        n = len(cap)
        if n == 0:
            return TimeValue(Fraction(TICKS), False)
        first, last = cap.core.read_events_batch([0, n - 1], ["timestamp"], 0)
        base, tz = (first if m.group(1) == "+" else last), 0
    try:
        ticks = utc_ticks(parse_time(base["timestamp"]), tz)
    except ValueError:
        raise UsageError(
            f"{option} {text}: the capture's "
            f"{'first' if m.group(1) == '+' else 'last'} event has no time"
        ) from None
    delta = (
        Fraction(m.group(2)) * Fraction(_UNIT_SECONDS[m.group(3)]).limit_denominator(1000) * TICKS
    )
    return TimeValue(ticks + delta if m.group(1) == "+" else ticks - delta, True)


def scope(cap: "Capture", args: argparse.Namespace, lenient: bool = False) -> Optional[Filter]:
    """Events of the processes of --pid/--process (--tree: and below). With
    `lenient` (one capture of many) a PID or name the capture lacks selects
    nothing there instead of being an error."""
    pids = getattr(args, "pid", None) or []
    names = getattr(args, "process", None) or []
    if not pids and not names:
        if getattr(args, "tree", False) and getattr(args, "command", "") != "processes":
            raise UsageError("--tree needs --pid or --process")
        return None
    procs = cap.processes()
    chosen: Set[int] = set()
    for pid in pids:
        found = {p["process_index"] for p in procs if p["pid"] == pid}
        if not found and not lenient:
            raise UsageError(f"--pid {pid}: no process has this PID")
        chosen |= found
    for name in names:
        found = {p["process_index"] for p in procs if p["process_name"].lower() == name.lower()}
        if not found and not lenient:
            hint = suggest(name, [p["process_name"] for p in procs])
            raise UsageError(f"--process {name}: no process has this name{hint}")
        chosen |= found
    if getattr(args, "tree", False):
        chosen = descendants(procs, chosen)
    return Filter.processes(chosen)


def descendants(procs: Sequence[Dict[str, Any]], chosen: Set[int]) -> Set[int]:
    """The chosen processes and every process below them (by parent
    links; a loop of parents ends where it meets a process already taken)."""
    children: Dict[int, List[int]] = {}
    for p in procs:
        parent = p.get("parent_process_index")
        if isinstance(parent, int) and parent != p["process_index"]:
            children.setdefault(parent, []).append(p["process_index"])
    out = set(chosen)
    todo = list(chosen)
    while todo:
        for child in children.get(todo.pop(), ()):
            if child not in out:
                out.add(child)
                todo.append(child)
    return out


def selection(
    cap: "Capture",
    args: argparse.Namespace,
    lenient: bool = False,
    span: Optional[Tuple[str, str]] = None,
) -> Optional[Filter]:
    """Every selection option joined with and (`lenient` and `span`: as
    for scope and bound); None when no option is given."""
    parts: List[Any] = []
    for text in getattr(args, "where", None) or []:
        try:
            parts.append(Filter.parse(text))
        except ValueError as exc:
            raise UsageError(f"--where {text!r}: {exc}") from None
    raw = getattr(args, "where_json", None)
    if raw is not None:
        parts.append(Filter.tree(load_tree(raw)))
    for option, op in (("since", ">="), ("until", "<=")):
        text = getattr(args, option, None)
        if text is not None:
            value = bound(cap, "--" + option, text, span)
            parts.append(Filter(Node("cmp", cmp=Cmp("timestamp", op, (value,), 0))))
    processes = scope(cap, args, lenient)
    if processes is not None:
        parts.append(processes)
    return Filter.all_of(parts)


def load_tree(raw: str) -> Any:
    source = "--where-json"
    if raw.startswith("@"):
        source = raw[1:]
        try:
            with open(raw[1:], encoding="utf-8") as f:
                raw = f.read()
        except OSError as exc:
            raise UsageError(f"--where-json: cannot read {source}: {exc.strerror}") from None
    try:
        tree = json.loads(raw)
    except json.JSONDecodeError as exc:
        raise UsageError(f"--where-json: {source} is not JSON: {exc}") from None
    except RecursionError:
        raise UsageError(f"--where-json: {source} nests its filter tree too deep") from None
    if not isinstance(tree, (dict, list)):
        raise UsageError(
            "--where-json: expected a filter tree: {\"AND\": [...]}, "
            "{\"OR\": [...]}, {\"NOT\": ...} or [field, operator, value]"
        )
    return tree
