"""The vantrel-reader command line."""

from __future__ import annotations

import argparse
import contextlib
import itertools
import os
import shutil
import signal
import sys
import textwrap
import threading
from typing import (
    Any,
    Callable,
    Dict,
    Iterable,
    Iterator,
    List,
    Mapping,
    NoReturn,
    Optional,
    Sequence,
    TextIO,
    Tuple,
)

from . import hunt, many, siem
from ._version import __version__
from .capture import Capture, set_salvage_default
from .errors import ArgumentError, FieldError, FilterError, OpenError, UsageError, cannot_open
from .export import CSV_RAW_HELP, CsvWriter, complete_file, compression_of
from .expr import Filter, select, suggest
from .fields import FIELDS, INT, check_fields
from .processes import Frame, ProcessNode, shown_process, source_text
from .selection import WHERE_HELP, add_selection, id_arg, selection
from .symbols import add_options as add_symbol_options
from .symbols import check_folders as check_symbol_folders
from .symbols import write_report as write_symbols_report
from .text import (
    MAX_INDENT,
    WIDE_HELP,
    TableWriter,
    cell_text,
    fit_widths,
    json_text,
    printable,
    table_width,
    write_json_tree,
)
from .tz import TzCode, format_tz, parse_tz

PROG = "vantrel-reader"

EXIT_OK, EXIT_FAILURE, EXIT_USAGE = 0, 1, 2

SYSTEM_KEYS = (
    "Computer Name",
    "Operating System",
    "System Root",
    "Logical Processors",
    "Memory (RAM)",
    "System Type",
)

FORMAT_BY_SUFFIX = {
    ".csv": "csv",
    ".jsonl": "jsonl",
    ".json": "jsonl",
    ".ndjson": "jsonl",
    ".parquet": "parquet",
    ".pq": "parquet",
}
COMPRESSED_SUFFIXES = (".gz", ".bz2", ".xz", ".zst", ".zip", ".7z", ".lz4", ".z")
# Magic numbers of archives and compressed files people hand over instead of
# the capture itself.
COMPRESSED_MAGIC = (
    (b"\x1f\x8b", "gzip"),
    (b"PK\x03\x04", "zip"),
    (b"PK\x05\x06", "zip"),
    (b"7z\xbc\xaf\x27\x1c", "7z"),
    (b"\xfd7zXZ\x00", "xz"),
    (b"BZh", "bzip2"),
    (b"\x28\xb5\x2f\xfd", "zstd"),
)

# Event tables on narrow terminals: these columns are cut to a few
# characters first, so that the free-text ones keep room; the path column
# gets what is left.
FREE_TEXT = {"path", "detail", "command_line", "image_path", "description", "stacktrace"}
TABLE_CAPS = {
    "process_name": 16,
    "operation": 20,
    "result": 16,
    "user": 20,
    "company": 20,
    "capture": 24,
    "computer": 16,
}
TABLE_TITLES = {"event_index": "Index", "capture": "Capture", "computer": "Computer"}

TOUR_WHERE = (
    '(operation == "RegSetValue"',
    ' and path contains "\\CurrentVersion\\Run")',
    'or operation == "TCP Connect"',
)
TOUR_EXAMPLES = 5
TOUR_PROCESSES = 15
EVENT_FORMATS = ("table", "cards", "csv", "jsonl", "parquet", "timesketch", "ecs")
LIST_FORMATS = ("table", "json", "csv")
SHOWN_FIELDS = [f for f in FIELDS if f not in ("stacktrace",)]
ALL_COLUMNS = list(FIELDS) + list(siem.NETWORK_FIELDS)


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UsageError(message)


def _terminal_width() -> int:
    return shutil.get_terminal_size((80, 24)).columns


def _width(out: TextIO, args: Optional[argparse.Namespace] = None) -> Optional[int]:
    """The width to fit tables to: the terminal's, or None (never cut) for
    files, pipes and --wide."""
    return table_width(out, bool(args is not None and getattr(args, "wide", False)))


def _table(
    out: TextIO,
    titles_: Sequence[str],
    rows: Iterable[Sequence[Any]],
    right: Iterable[int] = (),
    caps: Optional[Sequence[Optional[int]]] = None,
    width: Optional[int] = None,
    widths: Optional[Sequence[int]] = None,
) -> None:
    table = TableWriter(out, titles_, width=width, right_align=right, caps=caps, widths=widths)
    for row in rows:
        table.add(row)
    table.close()


def _json_out(out: TextIO, value: Any) -> None:
    out.write(json_text(value, indent=2) + "\n")


def csv_raw(args: argparse.Namespace) -> bool:
    """--csv-raw: cells written as they are, formulas included."""
    return bool(getattr(args, "csv_raw", False))


def _csv_out(
    out: TextIO, titles_: Sequence[str], rows: Iterable[Sequence[Any]], raw: bool = False
) -> None:
    writer = CsvWriter(out, raw)
    writer.writerow(titles_)
    for row in rows:
        writer.writerow(row)


def _emit(
    args: argparse.Namespace,
    titles_: Sequence[str],
    keys: Sequence[str],
    rows: Sequence[Sequence[Any]],
    json_value: Any = None,
    right: Iterable[int] = (),
    caps: Optional[Sequence[Optional[int]]] = None,
) -> None:
    """A listing in the chosen --format."""
    out = sys.stdout
    if args.format == "json":
        _json_out(
            out, json_value if json_value is not None else [dict(zip(keys, row)) for row in rows]
        )
    elif args.format == "csv":
        _csv_out(out, titles_, rows, csv_raw(args))
    else:
        _table(out, titles_, rows, right=right, caps=caps, width=_width(out, args))


def compressed_kind(path: str) -> Optional[str]:
    """ "gzip", "zip", ... when the file starts like a compressed file."""
    try:
        with open(path, "rb") as f:
            head = f.read(8)
    except OSError:
        return None
    for magic, kind in COMPRESSED_MAGIC:
        if head.startswith(magic):
            return kind
    return None


def _open(args: argparse.Namespace, path: Optional[str] = None) -> Capture:
    path = args.capture if path is None else path
    if many._is_glob(path):
        raise UsageError(
            f"{args.command} reads one capture, not a pattern ({path}); for several "
            "captures use info, processes, events, count, summary or hunt"
        )
    kind = compressed_kind(path)
    if kind:
        raise OpenError(f"cannot open {path}: this is a {kind} file; decompress it first")
    symbols = getattr(args, "symbols", None)
    check_symbol_folders(symbols)
    try:
        return Capture(path, tz=getattr(args, "tz", None), symbols=symbols)
    except (RuntimeError, OSError) as exc:
        raise OpenError(cannot_open(path, exc)) from exc


# -- info ------------------------------------------------------------------


def _info_value(cap: Capture) -> Dict[str, Any]:
    details = cap.system_details
    keys = [k for k in SYSTEM_KEYS if k in details] + sorted(set(details) - set(SYSTEM_KEYS))
    span = cap.time_span
    value = {
        "capture": cap.path,
        "system": {k: details[k] for k in keys},
        "events": len(cap),
        "time_zone": format_tz(cap.tz_offset),
        "first_event": span[0] if span else None,
        "last_event": span[1] if span else None,
        "events_per_class": dict(cap.count("event_class")),
    }
    report = cap.salvage_report
    if report is not None:
        value["salvage"] = report
    return value


SHOWN_RANGES = 8


def salvage_rows(report: Dict[str, Any]) -> List[Tuple[str, str]]:
    """What a salvaging open found, as (label, text) rows."""
    size = f"{report['file_size']:,} bytes"
    if report["expected_size"] > report["file_size"]:
        size += f" of {report['expected_size']:,} expected"
    shown = report["ranges"][:SHOWN_RANGES]
    ranges = ", ".join(f"{a:,}-{b:,}" for a, b in shown) or "none"
    if len(report["ranges"]) > len(shown):
        ranges += f" and {len(report['ranges']) - len(shown):,} more (all in --format json)"
    how = "from the offset index" if report["method"] == "index" else "by following the records"
    rows = [
        (
            "Salvaged",
            f"{report['events']:,} events recovered {how} "
            f"(the header gives {report['header_events']:,})",
        ),
        ("File size", size),
        ("Recovered from bytes", ranges),
    ]
    if report["skipped_bytes"]:
        rows.append(("Skipped bytes", f"{report['skipped_bytes']:,}"))
    if report["dropped_entries"]:
        rows.append(("Index entries dropped", f"{report['dropped_entries']:,}"))
    rows.append(("Tables lost", ", ".join(report["lost"]) or "none"))
    if report["partial"]:
        rows.append(("Tables cut short", ", ".join(report["partial"])))
    return rows


def _info(cap: Capture, out: TextIO) -> None:
    info = _info_value(cap)
    rows: List[Tuple[str, str]] = [("Capture", cap.path)]
    rows += list(info["system"].items())
    rows.append(("Events", f"{len(cap):,}"))
    if "salvage" in info:
        rows += salvage_rows(info["salvage"])
    if info["first_event"]:
        zone = info["time_zone"]
        rows += [
            ("First event", f"{info['first_event']} ({zone})"),
            ("Last event", f"{info['last_event']} ({zone})"),
        ]
    label = max(len(k) for k, _ in rows)
    for k, v in rows:
        out.write(f"{k:<{label}}  {printable(v)}\n")
    by_class = list(info["events_per_class"].items())
    if by_class:
        out.write("\nEvents per class\n")
        width = max(len(name) for name, _ in by_class)
        for name, n in by_class:
            out.write(f"  {printable(name):<{width}}  {n:>10,}\n")


def cmd_info(args: argparse.Namespace) -> None:
    if many.several(args):
        return many.cmd_info(args)
    with _open(args) as cap:
        if args.format == "json":
            _json_out(sys.stdout, _info_value(cap))
        elif args.format == "csv":
            info = _info_value(cap)
            rows = [("Capture", cap.path)] + list(info["system"].items())
            rows += [
                ("Events", info["events"]),
                ("Time Zone", info["time_zone"]),
                ("First event", info["first_event"] or ""),
                ("Last event", info["last_event"] or ""),
            ]
            rows += [(f"Events: {k}", n) for k, n in info["events_per_class"].items()]
            if "salvage" in info:
                rows += salvage_rows(info["salvage"])
            _csv_out(sys.stdout, ["Key", "Value"], rows, csv_raw(args))
        else:
            _info(cap, sys.stdout)


# -- processes and modules ---------------------------------------------------


def tree_rows(roots: Sequence[ProcessNode]) -> Iterator[Tuple[str, ProcessNode]]:
    """(drawing prefix, node) for every node, depth first. The drawing is
    indented at most MAX_INDENT levels; deeper rows show their depth."""
    stack: List[Tuple[str, str, int, ProcessNode]] = [("", "", 0, r) for r in reversed(roots)]
    while stack:
        lead, branch, depth, node = stack.pop()
        deep = depth > MAX_INDENT
        yield lead + (f"[{depth}] " if deep else "") + branch, node
        below = lead
        if branch and not deep and depth < MAX_INDENT:
            below = lead + ("   " if branch == "└─ " else "│  ")
        kids = node.children
        for i in range(len(kids) - 1, -1, -1):
            stack.append((below, "└─ " if i == len(kids) - 1 else "├─ ", depth + 1, kids[i]))


def _process_tree(
    cap: Capture, out: TextIO, width: Optional[int], limit: Optional[int] = None
) -> int:
    """The tree as a table, written as it is walked; the number of
    processes past `limit`."""
    roots = cap.process_tree()

    def rows() -> Iterator[Tuple[Any, ...]]:
        walked = tree_rows(roots)
        for prefix, n in walked if limit is None else itertools.islice(walked, limit):
            yield (
                n.process["process_index"],
                n.process["pid"],
                prefix + n.process["process_name"],
                n.process["command_line"],
            )

    widths = None
    if width is None:  # nothing is cut: the widest cells first, by one more walk
        widths = [0, 0, 0, 0]
        for row in rows():
            for i, cell in enumerate(row):
                widths[i] = max(widths[i], len(printable(cell_text(cell))))
    _table(
        out,
        ["Index", "PID", "Process", "Command Line"],
        rows(),
        right=(0, 1),
        caps=(None, None, 40, None),
        width=width,
        widths=widths,
    )
    return 0 if limit is None else max(0, sum(1 for _ in tree_rows(roots)) - limit)


def tree_walk(roots: Sequence[ProcessNode]) -> Iterator[Tuple[int, Mapping[str, Any]]]:
    """(depth, process) of every node, depth first."""
    for root in roots:
        for depth, node in root.walk():
            yield depth, node.process


PROCESS_KEYS = ("process_index", "pid", "parent_pid", "process_name", "user", "command_line")
PROCESS_TITLES = ("Index", "PID", "PPID", "Process", "User", "Command Line")


def cmd_processes(args: argparse.Namespace) -> None:
    if many.several(args):
        return many.cmd_processes(args)
    with _open(args) as cap:
        if args.format == "json" and args.tree:
            walk = ((depth, shown_process(p)) for depth, p in tree_walk(cap.process_tree()))
            write_json_tree(sys.stdout, walk)
            sys.stdout.write("\n")
        elif args.format == "json":
            _json_out(sys.stdout, [shown_process(p) for p in cap.processes()])
        elif args.format == "csv":
            listed = [p for _, p in tree_walk(cap.process_tree())] if args.tree else cap.processes()
            procs = [shown_process(p) for p in listed]
            keys = list(procs[0]) if procs else list(PROCESS_KEYS)
            _csv_out(sys.stdout, keys, ([p.get(k) for k in keys] for p in procs), csv_raw(args))
        elif args.tree:
            _process_tree(cap, sys.stdout, _width(sys.stdout, args))
        else:
            rows = [[p[k] for k in PROCESS_KEYS] for p in cap.processes()]
            _table(
                sys.stdout,
                PROCESS_TITLES,
                rows,
                right=(0, 1, 2),
                caps=(10, 10, 10, 20, 20, None),
                width=_width(sys.stdout, args),
            )


MODULE_KEYS = ("base_address", "size", "path", "version", "company", "description")


def cmd_modules(args: argparse.Namespace) -> None:
    if (args.process_index is None) == (args.pid is None):
        raise UsageError("give a PROCESS_INDEX or --pid PID (not both)")
    with _open(args) as cap:
        procs = cap.processes()
        if args.pid is not None:
            chosen = [p for p in procs if p["pid"] == args.pid]
            if not chosen:
                raise UsageError(f"--pid {args.pid}: no process has this PID")
        else:
            chosen = [p for p in procs if p["process_index"] == args.process_index]
            if not chosen:
                hint = [p for p in procs if p["pid"] == args.process_index]
                more = ""
                if hint:
                    more = (
                        f"; {args.process_index} is the PID of "
                        + ", ".join(
                            f"{p['process_name']} (process index {p['process_index']})"
                            for p in hint
                        )
                        + f": use --pid {args.process_index}"
                    )
                raise UsageError(f"process_index {args.process_index} not found{more}")
        listing = []
        for p in chosen:
            for m in cap.modules(p["process_index"]):
                listing.append((p, m))
        if args.format == "json":
            if args.pid is None:
                _json_out(sys.stdout, [m for _, m in listing])
            else:
                _json_out(
                    sys.stdout,
                    [dict(m, process_index=p["process_index"], pid=p["pid"]) for p, m in listing],
                )
            return
        several = len(chosen) > 1
        lead = ["Process Index"] if several else []
        rows = [
            ([p["process_index"]] if several else [])
            + [
                f"0x{m['base_address']:x}",
                f"0x{m['size']:x}",
                m["path"],
                m["version"],
                m["company"],
            ]
            for p, m in listing
        ]
        titles_ = lead + ["Base", "Size", "Path", "Version", "Company"]
        if args.format == "csv":
            _csv_out(sys.stdout, titles_, rows, csv_raw(args))
        else:
            off = len(lead)
            _table(sys.stdout, titles_, rows, right=range(off + 2), width=_width(sys.stdout, args))


# -- events ----------------------------------------------------------------


def _event_format(args: argparse.Namespace) -> str:
    """The format of `events`: --format, else --output's suffix (under a
    .gz or .zst that compresses it), else a table on a terminal and CSV in
    pipes."""
    output = args.output
    codec = compression_of(output) if output else None
    if output and codec is None and output.lower().endswith(COMPRESSED_SUFFIXES):
        raise UsageError(
            f"--output {output}: text outputs are compressed as .gz or .zst; "
            "other archives are not written"
        )
    if args.format:
        fmt = args.format
    elif output:
        inner = os.path.splitext(output)[0] if codec else output
        suffix = os.path.splitext(inner)[1].lower()
        if suffix not in FORMAT_BY_SUFFIX:
            raise UsageError(
                f"--output {output}: {suffix or 'a name without a suffix'} is not a "
                f"format written here; name the file {', '.join(FORMAT_BY_SUFFIX)} "
                "(text ones also with .gz or .zst after it), or give --format"
            )
        fmt = FORMAT_BY_SUFFIX[suffix]
    else:
        fmt = "table" if sys.stdout.isatty() else "csv"
    if fmt == "parquet" and not output:
        raise UsageError("--format parquet needs --output FILE")
    if fmt == "parquet" and codec:
        raise UsageError(
            f"--output {output}: Parquet files are compressed inside; name it .parquet"
        )
    return fmt


def _columns(args: argparse.Namespace) -> Tuple[List[str], List[str]]:
    """(columns to show, fields to read) of --fields."""
    if args.fields is None:
        return list(check_fields(None)), list(check_fields(None))
    names = [f.strip() for f in args.fields.split(",") if f.strip()]
    plain = [f for f in names if f not in siem.NETWORK_FIELDS]
    try:
        if plain:
            check_fields(plain)
    except ValueError as exc:
        bad = next(f for f in plain if f not in FIELDS)
        raise unknown_field(bad, ALL_COLUMNS) from exc
    if not names:
        raise UsageError("--fields: no fields selected")
    names = list(dict.fromkeys(names))
    return names, siem.needed_fields(names)


def unknown_field(name: str, known: Iterable[str], purpose: str = "") -> UsageError:
    """The error for a field name the command does not know, with the
    closest names."""
    known = list(known)
    hint = suggest(name, known) or ";"
    return UsageError(f"unknown field {name!r}{purpose}{hint} known fields: {', '.join(known)}")


def _title(field: str) -> str:
    if field in siem.NETWORK_TITLES:
        return siem.NETWORK_TITLES[field]
    if field in TABLE_TITLES:
        return TABLE_TITLES[field]
    return FIELDS[field].title


def _spans_days(cap: Capture) -> bool:
    try:
        span = cap.time_span
    except (RuntimeError, IndexError):  # a damaged first or last record
        return True
    return span is not None and span[0][:10] != span[1][:10]


def _table_cell(field: str, value: Any, dates: bool) -> Any:
    if field == "timestamp" and isinstance(value, str) and value[10:11] == "T":
        return value.replace("T", " ") if dates else value[11:]
    return value


# Columns of an event table that are never cut: indexes, ids, times.
KEEP_WHOLE = {
    "event_index",
    "timestamp",
    "duration",
    "pid",
    "tid",
    "parent_pid",
    "session",
    "src_port",
    "dst_port",
}
MIN_FREE = 12


def event_widths(
    natural: Sequence[int], cols: Sequence[str], width: Optional[int], gap: int = 2
) -> List[int]:
    """Column widths of an event table that fit `width`: numbers and times
    stay whole, short text columns are cut to their caps, the path takes the
    room it needs and other free text (detail, command line) shares the rest."""
    w = list(natural)
    if width is None:
        return w
    room = max(width - gap * (len(cols) - 1), len(cols))
    if sum(w) <= room:
        return w
    free = [i for i, f in enumerate(cols) if f in FREE_TEXT]
    capped = [i for i, f in enumerate(cols) if i not in free and f not in KEEP_WHOLE]
    for i in capped:
        w[i] = min(w[i], TABLE_CAPS.get(cols[i], 20))
    left = room - sum(w[i] for i in range(len(cols)) if i not in free)
    floor = sum(min(natural[i], MIN_FREE) for i in free)
    while left < floor:
        wide = [i for i in capped if w[i] > 8]
        if not wide:
            return _narrow(natural, cols, room) or fit_widths(natural, width, gap)
        j = max(wide, key=lambda i: w[i])
        w[j] -= 1
        left += 1
    others = [i for i in free if cols[i] != "path"]
    for i in free:
        if cols[i] == "path":
            reserve = sum(min(natural[k], MIN_FREE) for k in others)
            w[i] = min(natural[i], max(MIN_FREE, left - reserve))
            left -= w[i]
    for n, i in enumerate(sorted(others, key=lambda k: natural[k])):
        w[i] = min(natural[i], max(left // (len(others) - n), 1))
        left -= w[i]
    return w


def _narrow(natural: Sequence[int], cols: Sequence[str], room: int) -> Optional[List[int]]:
    """Widths for a terminal too narrow for every column: numbers and times
    stay whole and the text columns share the rest evenly (None when even
    that leaves them less than 4 characters each)."""
    w = list(natural)
    text = [i for i, f in enumerate(cols) if f not in KEEP_WHOLE]
    left = room - sum(w[i] for i in range(len(cols)) if i not in text)
    if not text or left < 4 * len(text):
        return None
    # the path last: it takes what the others leave
    for n, i in enumerate(sorted(text, key=lambda k: (cols[k] == "path", natural[k]))):
        w[i] = min(natural[i], max(left // (len(text) - n), 1))
        left -= w[i]
    return w


class _EventTable(TableWriter):
    """An aligned event table whose widths follow `event_widths`."""

    def __init__(self, out: TextIO, cols: Sequence[str], width: Optional[int]):
        right = [
            i
            for i, f in enumerate(cols)
            if (f in FIELDS and FIELDS[f].value_kind == INT) or f.endswith("_port")
        ]
        super().__init__(out, [_title(f) for f in cols], width=width, right_align=right)
        self.cols = list(cols)

    def _start(self) -> None:
        natural = [
            max([len(t)] + [len(r[i]) for r in self.pending]) for i, t in enumerate(self.titles)
        ]
        self.widths = event_widths(natural, self.cols, self.width, self.gap)
        self._write(self.titles)
        self._write(["-" * w for w in self.widths])
        for row in self.pending:
            self._write(row)
        self.pending = []


def _event_table(
    cap: Capture, out: TextIO, events: Iterable[dict], cols: List[str], width: Optional[int]
) -> None:
    cols = ["event_index"] + [f for f in cols if f != "event_index"]
    dates = _spans_days(cap)
    table = _EventTable(out, cols, width)
    for ev in events:
        table.add([_table_cell(f, ev.get(f), dates) for f in cols])
    table.close()


def _record(out: TextIO, ev: dict, width: int, extra: Sequence[str] = ()) -> None:
    """One event as a short block of wrapped lines."""
    out.write(
        f"#{ev['event_index']}  {ev.get('timestamp', '')}  "
        f"{printable(str(ev.get('process_name', '')))} (PID {ev.get('pid', '')})\n"
    )
    out.write(
        f"    {printable(str(ev.get('operation', '')))}  {printable(str(ev.get('result', '')))}\n"
    )
    labels = [("Path", "path"), ("Detail", "detail")]
    labels += [(_title(f), f) for f in extra]
    lead_width = max(len(label) for label, _ in labels) + 1
    for label, key in labels:
        text = printable(cell_text(ev.get(key)))
        if text:
            lead = f"    {label + ':':<{max(lead_width, 7)}} "
            out.write(
                textwrap.fill(
                    text,
                    max(width, len(lead) + 20),
                    initial_indent=lead,
                    subsequent_indent=" " * len(lead),
                    break_on_hyphens=False,
                    break_long_words=True,
                )
                + "\n"
            )


CARD_FIELDS = ("timestamp", "process_name", "pid", "operation", "result", "path", "detail")


def _cards(out: TextIO, events: Iterable[dict], cols: Sequence[str], width: Optional[int]) -> None:
    extra = [f for f in cols if f not in CARD_FIELDS and f != "event_index"]
    for i, ev in enumerate(events):
        if i:
            out.write("\n")
        _record(out, ev, width or 100, extra)


def _write_rows(
    out: TextIO, events: Iterable[dict], cols: List[str], fmt: str, raw: bool = False
) -> None:
    names = ["event_index"] + [f for f in cols if f != "event_index"]
    if fmt == "jsonl":
        for ev in events:
            out.write(json_text({k: ev.get(k) for k in names}) + "\n")
    else:
        writer = CsvWriter(out, raw)
        writer.writerow([_title(f) if f in siem.NETWORK_FIELDS else FIELDS[f].title for f in cols])
        for ev in events:
            writer.writerow([cell_text(ev.get(f)) for f in cols])


def _siem(out: TextIO, cap: Capture, events: Iterable[dict], fmt: str) -> None:
    host = cap.system_details.get("Computer Name", "")
    for ev in events:
        record = (
            siem.timesketch(ev, cap.tz_offset)
            if fmt == "timesketch"
            else siem.ecs(ev, cap.tz_offset, host)
        )
        out.write(json_text(record) + "\n")


@contextlib.contextmanager
def _sink(output: Optional[str]) -> Iterator[TextIO]:
    """The output file (complete only when all is written) or stdout."""
    if output:
        with complete_file(output) as f:
            yield f
    else:
        yield sys.stdout


class _Counted:
    """Events passed through, counted for the closing line of an export."""

    def __init__(self, events: Iterable[dict]):
        self._events = events
        self.n = 0

    def __iter__(self) -> Iterator[dict]:
        for ev in self._events:
            self.n += 1
            yield ev


def _wrote(output: Optional[str], n: int) -> None:
    if output:
        sys.stderr.write(f"wrote {n:,} events to {printable(output)}\n")


def cmd_events(args: argparse.Namespace) -> None:
    if many.several(args):
        return many.cmd_events(args)
    fmt = _event_format(args)
    cols, read = _columns(args)
    if args.limit is not None and args.limit < 0:
        raise UsageError("--limit must not be negative")
    network = any(f in siem.NETWORK_FIELDS for f in cols)
    with _open(args) as cap:
        where = selection(cap, args)
        if fmt in ("timesketch", "ecs"):
            read = siem.needed_fields(list(siem.SIEM_FIELDS) + cols)
            events: Any = _Counted(cap.events(where, read, threads=args.threads, limit=args.limit))
            with _sink(args.output) as out:
                _siem(out, cap, events, fmt)
            _wrote(args.output, events.n)
            return
        if fmt in ("table", "cards"):
            events = siem.with_network_columns(
                cap.events(
                    where,
                    siem.needed_fields(read if fmt == "table" else list(CARD_FIELDS) + cols, True),
                    threads=args.threads,
                    limit=args.limit,
                )
            )
            with _sink(args.output) as out:
                width = None if args.output else _width(out, args)
                if fmt == "table":
                    _event_table(cap, out, events, cols, width)
                else:
                    _cards(out, events, cols, width or (None if args.wide else 100))
            return
        if network and fmt != "parquet":  # Parquet takes the core's typed network columns
            events = _Counted(
                siem.with_network_columns(
                    cap.events(where, read, threads=args.threads, limit=args.limit)
                )
            )
            with _sink(args.output) as out:
                _write_rows(out, events, cols, fmt, csv_raw(args))
            _wrote(args.output, events.n)
            return
        to_terminal = args.output is None and sys.stdout.isatty()
        # The exports filter first and only then create the output file, so a
        # bad filter leaves an existing file alone.
        export: Callable[..., int] = {
            "csv": cap.to_csv,
            "jsonl": cap.to_jsonl,
            "parquet": cap.to_parquet,
        }[fmt]
        extra = {"csv_raw": csv_raw(args)} if fmt == "csv" else {}
        if args.batch_size is not None:
            extra["batch_size"] = args.batch_size
        written = export(
            args.output or sys.stdout,
            where=where,
            fields=cols,
            limit=args.limit,
            threads=args.threads,
            progress=sys.stderr.isatty() and not to_terminal,
            **extra,
        )
        _wrote(args.output, written)


# -- show, count and stack -----------------------------------------------------


def cmd_save(args: argparse.Namespace) -> None:
    from . import redact

    redactor = None
    key = args.redact_key
    if key is not None and key.startswith("@"):
        try:
            with open(key[1:], encoding="utf-8") as f:
                key = f.readline().rstrip("\r\n")
        except OSError as exc:
            raise UsageError(f"--redact-key {key}: {exc.strerror or exc}") from None
    if args.redact:
        try:
            redactor = redact.Redactor.from_option(args.redact, key)
        except ValueError as exc:
            raise UsageError(f"--redact: {exc}") from None
    elif args.redact_key is not None or args.redact_report:
        raise UsageError("--redact-key and --redact-report go with --redact")
    with _open(args) as cap:
        where = selection(cap, args)
        n = cap.save(args.output, where, threads=args.threads, limit=args.limit, redact=redactor)
    if redactor is not None and args.redact_report:
        with complete_file(args.redact_report) as f:
            redactor.write_report(f)
    _wrote(args.output, n)


def _one_event(cap: Capture, index: int, fields: Sequence[str]) -> dict:
    if index < 0 or index >= len(cap):
        raise UsageError(
            f"event index {index} out of range (the capture has "
            f"{len(cap)} events: 0 to {len(cap) - 1})"
        )
    (ev,) = cap.core.read_events_batch([index], list(fields), cap.tz_offset)
    return ev


def cmd_show(args: argparse.Namespace) -> None:
    with _open(args) as cap:
        ev = _one_event(cap, args.event_index, SHOWN_FIELDS)
        ev.update(siem.network_columns(ev))
        frames = cap.stack(args.event_index)
        out = sys.stdout
        if args.format == "json":
            whole = dict(ev)
            whole["stack"] = [_frame_json(f) for f in frames]
            _json_out(out, whole)
            write_symbols_report(cap, args)
            return
        keys = [k for k in ev if k not in ("detail", "event_index")]
        label = max(len(_title(k)) for k in keys + ["event_index"])
        out.write(f"Event {ev['event_index']}\n")
        for k in keys:
            value = ev[k]
            if k in siem.NETWORK_FIELDS and value is None:
                continue
            if k == "path":
                value = siem.shown_path(ev)
            out.write(f"  {_title(k):<{label}}  {printable(cell_text(value))}\n")
        detail = ev.get("detail")
        out.write("\nDetail\n")
        if isinstance(detail, dict) and detail:
            width = max(len(str(k)) for k in detail)
            for k, v in detail.items():
                out.write(f"  {printable(str(k)):<{width}}  {printable(cell_text(v))}\n")
        elif detail:
            out.write(f"  {printable(cell_text(detail))}\n")
        else:
            out.write("  (none)\n")
        out.write("\nStack\n")
        if not frames:
            out.write("  (no stack)\n")
        for i, f in enumerate(frames):
            where = "  ".join(
                printable(t) for t in (f.location, f.source, f.module_path or "") if t
            )
            out.write(f"  {i:>3}  0x{f.address:016x}  {where}".rstrip() + "\n")
            for inl in f.inlined:
                out.write(f"  {'':>3}  {'':18}  [inlined] {printable(str(inl))}\n")
        write_symbols_report(cap, args)


def cmd_count(args: argparse.Namespace) -> None:
    if many.several(args):
        return many.cmd_count(args)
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
    with _open(args) as cap:
        counts = cap.count(
            by if len(by) > 1 else by[0],
            where=selection(cap, args),
            top=args.top,
            threads=args.threads,
        )
    rows = [[n] + (list(value) if len(by) > 1 else [value]) for value, n in counts]
    if args.format == "json":
        _json_out(sys.stdout, [dict(zip(by, row[1:]), count=row[0]) for row in rows])
    elif args.format == "csv":
        _csv_out(sys.stdout, ["Count"] + [FIELDS[f].title for f in by], rows, csv_raw(args))
    else:
        _table(
            sys.stdout,
            ["Count"] + [FIELDS[f].title for f in by],
            rows,
            right=(0,),
            width=_width(sys.stdout, args),
        )


def _stack(
    cap: Capture,
    out: TextIO,
    event_index: int,
    fmt: str = "table",
    width: Optional[int] = None,
    raw: bool = False,
) -> None:
    ev = _one_event(cap, event_index, ["process_name", "pid", "operation", "path"])
    frames = cap.stack(event_index)
    named = any(f.function is not None for f in frames)
    rows: List[Sequence[Any]] = []
    for i, f in enumerate(frames):
        rows.append(
            (i, f"0x{f.address:x}", f.location)
            + ((f.source,) if named else ())
            + (f.module_path or "",)
        )
        for inl in f.inlined:  # the functions inlined at this address, innermost first
            rows.append(
                ("", "", f"  [inlined] {inl.function}")
                + ((source_text(inl.source_file, inl.line),) if named else ())
                + ("",)
            )
    titles = ["Address", "Location"] + (["Source"] if named else []) + ["Module Path"]
    if fmt == "json":
        _json_out(
            out,
            {
                "event_index": event_index,
                "process_name": ev["process_name"],
                "pid": ev["pid"],
                "operation": ev["operation"],
                "path": ev["path"],
                "frames": [dict(frame=i, **_frame_json(f)) for i, f in enumerate(frames)],
            },
        )
        return
    if fmt == "csv":
        _csv_out(out, ["Frame"] + titles, rows, raw)
        return
    what = f"{ev['operation']} {ev['path']}".strip()
    heading = (
        f"Stack of event {event_index}: {printable(ev['process_name'])} "
        f"(PID {ev['pid']}) {printable(what)}"
    )
    if width:
        heading = textwrap.fill(heading, width, subsequent_indent="    ", break_on_hyphens=False)
    out.write(heading + "\n")
    if not frames:
        out.write("(this event has no stack)\n")
        return
    out.write("\n")
    _table(out, ["#"] + titles, rows, right=(0,), width=width)


def _frame_json(f: Frame) -> dict:
    """A frame as JSON: address, location, module_path, and with symbols
    function, function_offset, source and inlined."""
    value: Dict[str, Any] = {
        "address": f.address,
        "location": f.location or None,
        "module_path": f.module_path,
    }
    if f.function is not None:
        value.update(
            function=f.function,
            function_offset=f.function_offset,
            source=f.source or None,
            inlined=[
                {"function": i.function, "source": source_text(i.source_file, i.line) or None}
                for i in f.inlined
            ],
        )
    return value


def cmd_stack(args: argparse.Namespace) -> None:
    with _open(args) as cap:
        _stack(
            cap, sys.stdout, args.event_index, args.format, _width(sys.stdout, args), csv_raw(args)
        )
        write_symbols_report(cap, args)


# -- tour ------------------------------------------------------------------


def _heading(out: TextIO, text: str) -> None:
    out.write(f"\n{text}\n{'=' * len(text)}\n")


def cmd_tour(args: argparse.Namespace) -> None:
    out = sys.stdout
    name = args.capture
    width = min(_terminal_width(), 100)
    with _open(args) as cap:
        _heading(out, "The capture")
        out.write(f"$ {PROG} info {name}\n\n")
        _info(cap, out)

        _heading(out, "Who ran what")
        out.write(f"$ {PROG} processes {name} --tree\n\n")
        more = _process_tree(cap, out, _terminal_width(), limit=TOUR_PROCESSES)
        if more:
            out.write(f"... {more:,} more (see {PROG} processes {name} --tree)\n")

        _heading(out, "Persistence and the call home")
        out.write(
            "A value written under a ...\\CurrentVersion\\Run key starts a program at\n"
            "every logon; a network connection shows where the program reports to.\n\n"
        )
        out.write(
            f"$ {PROG} events {name} --format cards \\\n"
            f"    --where '{TOUR_WHERE[0]}\n"
            f"             {TOUR_WHERE[1]}\n"
            f"             {TOUR_WHERE[2]}'\n\n"
        )
        found, total = select_tour(cap)
        for i, ev in enumerate(found[:TOUR_EXAMPLES]):
            if i:
                out.write("\n")
            _record(out, ev, width)
        if total > TOUR_EXAMPLES:
            out.write(f"\n... {total - TOUR_EXAMPLES:,} more\n")
        if not found:
            out.write("(no such events in this capture)\n")
            return

        first = next((ev for ev in found if ev["operation"] == "RegSetValue"), found[0])
        index = first["event_index"]
        _heading(out, f"Which code did it: the stack of event {index}")
        out.write(f"$ {PROG} stack {name} {index}\n\n")
        _stack(cap, out, index, width=_terminal_width())
        write_symbols_report(cap, args)
        out.write(f"\nMore: {PROG} --help, {PROG} events --help (filter syntax).\n")


def select_tour(cap: Capture) -> Tuple[List[dict], int]:
    """The tour's events: the first few Run-key writes and connections,
    with the total count kept."""
    indices = select(
        cap.core, Filter.parse("".join(TOUR_WHERE[:2]) + " " + TOUR_WHERE[2]), cap.tz_offset
    )
    fields = ["timestamp", "process_name", "pid", "operation", "path", "result", "detail"]
    head = list(indices[:TOUR_EXAMPLES])
    events = cap.core.read_events_batch(head, fields, cap.tz_offset) if head else []
    # the stack step wants a Run-key write, which may come later
    if not any(ev["operation"] == "RegSetValue" for ev in events):
        for start in range(TOUR_EXAMPLES, len(indices), 10_000):
            chunk = list(indices[start : start + 10_000])
            hit = [
                ev
                for ev in cap.core.read_events_batch(chunk, fields, cap.tz_offset)
                if ev["operation"] == "RegSetValue"
            ]
            if hit:
                events.append(hit[0])
                break
    return events, len(indices)


# -- the parser ------------------------------------------------------------

FILTER_SYNTAX = """\
filter expressions (--where, repeatable: joined with and):
  field op value, joined by and, or, not and parentheses.
  text fields (operation, result, category, path, process_name, detail, ...):
    == != in (...)        the whole text, any letter case; operation, result,
                          category and event_class must name a real value
    contains startswith endswith   literal text (backslashes are plain), any case
    ~                     pattern (ECMAScript regular expression, any letter
                          case, anywhere; write \\\\ for a backslash)
  detail is matched as shown ("Key: value, Key: value"); one value of it:
    detail.Length >= 8192, detail["Desired Access"] contains "Write"
  network fields: src_ip dst_ip src_host dst_host transport (text),
    src_port dst_port (numbers)
  number, time and yes/no fields (pid, tid, session, event_index, duration,
  timestamp, event_class, authentication_id, virtualized, is_64_bit):
    == != < <= > >= in (...)   ids take whole numbers (0x... hex too),
                               duration takes seconds (0.5)
  process_index and stacktrace cannot be filtered on.
  times: "2024-03-14", "2024-03-14T09:41:11.5", "...Z" or "...+01:00"
    (without a zone: in --tz), or "09:41:11.5" alone (on the capture's
    day); values: "text" or 'text' taken literally,
    a quote inside is doubled; numbers; true, false.
  category and operation compare with the value shown in the output.
examples:
  --where 'operation == "RegSetValue" and path contains "\\CurrentVersion\\Run"'
  --where 'process_name in ("powershell.exe", "cmd.exe") and result != "SUCCESS"'
  --where 'timestamp >= "2024-03-14T09:41:10Z"' --where 'duration > 0.5'
  --where-json '{"AND": [["pid", "==", 7044], ["operation", "regex", "^Reg"]]}'
  --since +30s --until 2024-03-14T09:45   --pid 7044 --tree
"""


def _tz_arg(text: str) -> TzCode:
    try:
        return parse_tz(text)
    except (TypeError, ValueError) as exc:
        raise argparse.ArgumentTypeError(str(exc)) from exc


def _count_arg(minimum: int) -> Any:
    def parse(text: str) -> int:
        try:
            value = int(text, 0)
        except ValueError:
            raise argparse.ArgumentTypeError(f"invalid int value: {text!r}") from None
        if value < minimum:
            raise argparse.ArgumentTypeError(f"must be at least {minimum}, not {value}")
        return value

    return parse


def add_csv_raw(p: argparse.ArgumentParser) -> None:
    p.add_argument("--csv-raw", action="store_true", help=CSV_RAW_HELP)


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG, description="Read Windows activity captures (PML captures, version 9)."
    )
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    sub = parser.add_subparsers(
        dest="command", required=True, metavar="COMMAND", parser_class=_Parser
    )

    def command(
        name: str,
        func: Any,
        help_: str,
        tz: bool = True,
        epilog: Optional[str] = None,
        several: bool = False,
    ) -> argparse.ArgumentParser:
        p = sub.add_parser(
            name,
            help=help_,
            description=help_,
            epilog=epilog,
            formatter_class=argparse.RawDescriptionHelpFormatter,
        )
        if several:
            p.add_argument(
                "capture",
                metavar="CAPTURE",
                nargs="+",
                help="the .pml file; several files or glob patterns "
                "('captures/*.pml') are read in parallel, with capture and "
                "computer columns",
            )
            many.add_options(p)
        else:
            p.add_argument("capture", metavar="CAPTURE", help="the .pml file")
        if tz:
            p.add_argument(
                "--tz",
                type=_tz_arg,
                default=0,
                help="show times in this zone: +02:00, -05:30, UTC (default)",
            )
        p.set_defaults(func=func)
        return p

    def formats(
        p: argparse.ArgumentParser, choices: Sequence[str] = LIST_FORMATS, wide: bool = True
    ) -> None:
        p.add_argument(
            "--format",
            choices=choices,
            default="table",
            help="output format: " + ", ".join(choices) + " (default: table)",
        )
        if "csv" in choices:
            add_csv_raw(p)
        if wide:
            p.add_argument("--wide", action="store_true", help=WIDE_HELP)

    def filters(p: argparse.ArgumentParser) -> None:
        add_selection(p)
        p.add_argument(
            "--threads", type=_count_arg(0), default=0, help="filter threads (0: all cores)"
        )

    p = command(
        "info", cmd_info, "system details, event count, time span, events per class", several=True
    )
    formats(p, wide=False)

    p = command("processes", cmd_processes, "list the processes", several=True)
    p.add_argument("--tree", action="store_true", help="children under their parents")
    formats(p)

    p = command("modules", cmd_modules, "modules loaded by one process", tz=False)
    p.add_argument(
        "process_index",
        metavar="PROCESS_INDEX",
        type=id_arg,
        nargs="?",
        help="the process index (first column of `processes`)",
    )
    p.add_argument("--pid", type=id_arg, help="the process by its PID instead")
    formats(p)

    fields_help = (
        "comma-separated field names; known: "
        + ", ".join(ALL_COLUMNS)
        + " (and capture, computer with several captures)"
    )
    p = command("events", cmd_events, "list or export events", epilog=FILTER_SYNTAX, several=True)
    many.add_rolled(p)
    filters(p)
    p.add_argument("--fields", help=fields_help)
    p.add_argument(
        "--format",
        choices=EVENT_FORMATS,
        help="table, cards (a readable block per event), csv, jsonl, parquet, "
        "timesketch or ecs (JSON lines for Timesketch and Elastic); default: "
        "from --output's suffix, else a table on a terminal and csv otherwise",
    )
    p.add_argument("--wide", action="store_true", help=WIDE_HELP)
    p.add_argument("--limit", type=_count_arg(0), metavar="N", help="stop after N events")
    p.add_argument(
        "--batch-size",
        type=_count_arg(1),
        metavar="N",
        help="events per batch of the csv, jsonl and parquet exports (default "
        "65,536; batches also stay within 64 MiB, whatever N)",
    )
    add_csv_raw(p)
    p.add_argument(
        "-o",
        "--output",
        metavar="FILE",
        help="write here instead of stdout "
        "(.csv, .jsonl, .parquet; text compressed with .gz or .zst after it)",
    )

    p = command(
        "count",
        cmd_count,
        "how often each value (or pair of values) occurs",
        epilog=FILTER_SYNTAX,
        several=True,
    )
    many.add_rolled(p)
    p.add_argument(
        "--by",
        required=True,
        metavar="FIELD[,FIELD]",
        help="field(s) to count by; known: "
        + ", ".join(FIELDS)
        + " (and capture, computer with several captures)",
    )
    filters(p)
    p.add_argument("--top", type=_count_arg(1), metavar="N", help="only the N most frequent")
    formats(p)

    p = command(
        "stack",
        cmd_stack,
        "an event's stack trace, resolved to modules (and functions, with --symbols)",
    )
    p.add_argument("event_index", metavar="EVENT_INDEX", type=id_arg)
    formats(p)
    add_symbol_options(p)

    p = command("show", cmd_show, "every field, the detail and the stack of one event")
    p.add_argument("event_index", metavar="EVENT_INDEX", type=id_arg)
    p.add_argument(
        "--format", choices=("text", "json"), default="text", help="text (default) or json"
    )
    add_symbol_options(p)

    p = command(
        "save",
        cmd_save,
        "write the selected events as a capture of their own, "
        "optionally with names and addresses replaced",
        epilog=FILTER_SYNTAX,
    )
    filters(p)
    p.add_argument("--limit", type=_count_arg(0), metavar="N", help="stop after N events")
    p.add_argument(
        "-o",
        "--output",
        required=True,
        metavar="FILE",
        help="the capture to write (.pml); never the capture read",
    )
    p.add_argument(
        "--redact",
        metavar="KINDS",
        help="replace these by pseudonyms everywhere: users, computer, domains, "
        "addresses, profile-paths, custom=FILE (one value a line); "
        "comma-separated",
    )
    p.add_argument(
        "--redact-key",
        metavar="KEY|@FILE",
        help="key of the pseudonyms: the same key gives the same pseudonyms in "
        "every capture (default: a random key); @FILE reads it from the "
        "file's first line, out of sight of the process list",
    )
    p.add_argument(
        "--redact-report",
        metavar="FILE",
        help="write the mapping of values to pseudonyms here (to keep, not to share)",
    )

    p = command("tour", cmd_tour, "a guided look at a capture")
    add_symbol_options(p)
    hunt.add_parser(sub)

    from .view import add_parser as add_view_parser

    add_view_parser(sub, _tz_arg)

    from . import fleet  # many captures: convert, diff

    fleet.add_parsers(sub, _tz_arg, WHERE_HELP, FILTER_SYNTAX)

    from . import report, summary  # their own modules add their commands

    summary.add_parser(sub)
    report.add_parser(sub)
    for p in sub.choices.values():  # every command opens captures
        p.add_argument(
            "--salvage",
            action="store_true",
            help="read what a damaged or cut-short capture still holds: events "
            "found by following the records, whatever tables survive",
        )
    return parser


def _error(message: str) -> None:
    sys.stderr.write(f"{PROG}: error: {printable(message)}\n")


def _silence_stdout() -> None:
    # Further writes (including the interpreter's final flush) go nowhere.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    except (OSError, ValueError, AttributeError):
        pass


def _join_tz(argv: Sequence[str]) -> List[str]:
    # "--tz -05:30" and "--until -5m" would read as unknown options; pass
    # them as "--tz=-05:30".
    out: List[str] = []
    it = iter(argv)
    for arg in it:
        value = next(it, None) if arg in ("--tz", "--since", "--until") else None
        if value is None:
            out.append(arg)
        elif value.startswith("-"):
            out.append(f"{arg}={value}")
        else:
            out += [arg, value]
    return out


class Stopped(KeyboardInterrupt):
    """A signal that ends the command (SIGINT, SIGTERM, SIGHUP): raised where
    the program is, so that every open output is removed on the way out."""

    def __init__(self, signum: int):
        super().__init__(signum)
        self.signum = signum


STOP_SIGNALS = tuple(
    getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP") if hasattr(signal, name)
)


@contextlib.contextmanager
def _stop_on_signals() -> Iterator[List[int]]:
    """While the command runs, the stop signals raise Stopped (once: a
    second signal during the clean-up is only noted). Yields the signals
    received, for the exit status."""
    received: List[int] = []

    def stop(signum: int, frame: Any) -> None:
        received.append(signum)
        if len(received) == 1:
            raise Stopped(signum)

    previous = {}
    if threading.current_thread() is threading.main_thread():
        for signum in STOP_SIGNALS:
            try:
                previous[signum] = signal.signal(signum, stop)
            except (OSError, ValueError):
                pass
    try:
        yield received
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


def _stopped(signum: int) -> int:
    name = signal.Signals(signum).name
    _error("interrupted" if signum == signal.SIGINT else f"stopped by {name}")
    return 128 + signum


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command line; returns the exit status."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.reconfigure(errors="backslashreplace")  # type: ignore[union-attr]
        except (AttributeError, ValueError):
            pass
    with _stop_on_signals() as received:
        status = _run(argv, received)
    return status


def _run(argv: Optional[Sequence[str]], received: List[int]) -> int:
    try:
        words = _join_tz(sys.argv[1:] if argv is None else argv)
        try:
            args = build_parser().parse_args(words)
        except UsageError as exc:
            raise UsageError(many.check_single(words, str(exc)) or str(exc)) from None
        set_salvage_default(getattr(args, "salvage", False))
        try:
            args.func(args)
        finally:
            set_salvage_default(False)
        sys.stdout.flush()
    except UsageError as exc:
        _error(str(exc))
        return EXIT_USAGE
    except OpenError as exc:
        _error(str(exc))
        return EXIT_FAILURE
    except SystemExit as exc:  # --help and --version
        sys.stdout.flush()
        return exc.code if isinstance(exc.code, int) else EXIT_OK
    except BrokenPipeError:
        _silence_stdout()
        return EXIT_OK
    except (FilterError, FieldError, ArgumentError) as exc:
        _error(str(exc))
        return EXIT_USAGE
    except KeyboardInterrupt as exc:
        return _stopped(getattr(exc, "signum", signal.SIGINT))
    except (RuntimeError, OSError, ImportError) as exc:
        # a library that turned the interrupt into an error of its own
        if received:
            return _stopped(received[0])
        _error(str(exc))
        return EXIT_FAILURE
    except Exception as exc:  # a fault of ours: still one line, no traceback
        if received:
            return _stopped(received[0])
        _error(f"internal error: {type(exc).__name__}: {exc}")
        return EXIT_FAILURE
    return EXIT_OK
