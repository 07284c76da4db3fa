"""The vantrel-reader command line."""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import shutil
import sys
import textwrap
from typing import Any, Iterable, Iterator, List, NoReturn, Optional, Sequence, TextIO, Tuple

from .capture import Capture
from .export import complete_file
from .fields import FIELDS, INT, check_fields
from .processes import ProcessNode
from .text import TableWriter, cell_text, escape_surrogates, printable
from .tz import format_tz, parse_tz

PROG = "vantrel-reader"

EXIT_OK, EXIT_FAILURE, EXIT_USAGE = 0, 1, 2

SYSTEM_KEYS = ("Computer Name", "Operating System", "System Root",
               "Logical Processors", "Memory (RAM)", "System Type")

FORMAT_BY_SUFFIX = {".csv": "csv", ".jsonl": "jsonl", ".json": "jsonl",
                    ".ndjson": "jsonl", ".parquet": "parquet", ".pq": "parquet"}

# Event tables on narrow terminals: these columns are cut to a few
# characters first, so that the free-text ones keep room.
FREE_TEXT = {"path", "detail", "command_line", "image_path", "description", "stacktrace"}
TABLE_CAPS = {"process_name": 16, "operation": 20, "result": 16, "user": 20, "company": 20}
TABLE_TITLES = {"event_index": "Index"}

TOUR_WHERE = ('(operation == "RegSetValue" and path ~ "\\\\CurrentVersion\\\\Run")',
              'or operation == "TCP Connect"')


class UsageError(Exception):
    """Bad arguments or a bad filter: exit status 2."""


class OpenError(Exception):
    """The capture cannot be opened: exit status 1."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UsageError(message)


def _width() -> int:
    return shutil.get_terminal_size((80, 24)).columns


def _table(out: TextIO, titles_: Sequence[str], rows: Iterable[Sequence[Any]],
           right: Iterable[int] = (), caps: Optional[Sequence[Optional[int]]] = None) -> None:
    table = TableWriter(out, titles_, width=_width(), right_align=right, caps=caps)
    for row in rows:
        table.add(row)
    table.close()


def _json_out(out: TextIO, value: Any) -> None:
    out.write(escape_surrogates(json.dumps(value, indent=2, ensure_ascii=False)) + "\n")


def _open(args: argparse.Namespace) -> Capture:
    try:
        return Capture(args.capture, tz=getattr(args, "tz", None))
    except (RuntimeError, OSError) as exc:
        raise OpenError(f"cannot open {args.capture}: {exc}") from exc


# -- info ------------------------------------------------------------------

def _info(cap: Capture, out: TextIO) -> None:
    details = cap.system_details
    keys = [k for k in SYSTEM_KEYS if k in details] + sorted(set(details) - set(SYSTEM_KEYS))
    rows: List[Tuple[str, str]] = [("Capture", cap.path)]
    rows += [(k, details[k]) for k in keys]
    rows.append(("Events", f"{len(cap):,}"))
    span = cap.time_span
    if span:
        zone = format_tz(cap.tz_offset)
        rows += [("First event", f"{span[0]} ({zone})"), ("Last event", f"{span[1]} ({zone})")]
    label = max(len(k) for k, _ in rows)
    for k, v in rows:
        out.write(f"{k:<{label}}  {printable(v)}\n")
    by_class = cap.count("event_class")
    if by_class:
        out.write("\nEvents per class\n")
        width = max(len(name) for name, _ in by_class)
        for name, n in by_class:
            out.write(f"  {printable(name):<{width}}  {n:>10,}\n")


def cmd_info(args: argparse.Namespace) -> None:
    with _open(args) as cap:
        _info(cap, sys.stdout)


# -- processes and modules ---------------------------------------------------

def tree_rows(roots: Sequence[ProcessNode]) -> Iterator[Tuple[str, ProcessNode]]:
    """(drawing prefix, node) for every node, depth first."""
    stack: List[Tuple[str, str, ProcessNode]] = [("", "", r) for r in reversed(roots)]
    while stack:
        lead, branch, node = stack.pop()
        yield lead + branch, node
        below = lead + ("" if not branch else ("   " if branch == "└─ " else "│  "))
        kids = node.children
        for i in range(len(kids) - 1, -1, -1):
            stack.append((below, "└─ " if i == len(kids) - 1 else "├─ ", kids[i]))


def _process_tree(cap: Capture, out: TextIO) -> None:
    rows = ((n.process["process_index"], n.process["pid"],
             prefix + n.process["process_name"], n.process["command_line"])
            for prefix, n in tree_rows(cap.process_tree()))
    _table(out, ["Index", "PID", "Process", "Command Line"], rows, right=(0, 1),
           caps=(None, None, 40, None))


def cmd_processes(args: argparse.Namespace) -> None:
    with _open(args) as cap:
        if args.format == "json":
            value = ([n.to_dict() for n in cap.process_tree()] if args.tree
                     else cap.processes())
            _json_out(sys.stdout, value)
        elif args.tree:
            _process_tree(cap, sys.stdout)
        else:
            rows = ((p["process_index"], p["pid"], p["parent_pid"], p["process_name"],
                     p["user"], p["command_line"]) for p in cap.processes())
            _table(sys.stdout, ["Index", "PID", "PPID", "Process", "User", "Command Line"],
                   rows, right=(0, 1, 2), caps=(10, 10, 10, 20, 20, None))


def cmd_modules(args: argparse.Namespace) -> None:
    with _open(args) as cap:
        try:
            modules = cap.modules(args.process_index)
        except IndexError as exc:
            raise UsageError(str(exc)) from exc
        if args.format == "json":
            _json_out(sys.stdout, modules)
            return
        rows = ((f"0x{m['base_address']:x}", f"0x{m['size']:x}", m["path"], m["version"],
                 m["company"]) for m in modules)
        _table(sys.stdout, ["Base", "Size", "Path", "Version", "Company"], rows, right=(0, 1))


# -- events ----------------------------------------------------------------

def _event_format(args: argparse.Namespace) -> str:
    if args.format:
        fmt = args.format
    elif args.output:
        fmt = FORMAT_BY_SUFFIX.get(os.path.splitext(args.output)[1].lower(), "csv")
    else:
        fmt = "table" if sys.stdout.isatty() else "csv"
    if fmt == "parquet" and not args.output:
        raise UsageError("--format parquet needs --output FILE")
    return fmt


def _table_cell(field: str, value: Any) -> Any:
    if field == "timestamp" and isinstance(value, str) and value[10:11] == "T":
        return value[11:]  # the date is in `info`; the table shows the time of day
    return value


def _event_table(cap: Capture, output: Optional[str], where: Any, fields: Sequence[str],
                 limit: Optional[int], threads: int) -> None:
    cols = ["event_index"] + [f for f in fields if f != "event_index"]
    events = cap.events(where, fields, threads=threads, limit=limit)  # filters now
    with (complete_file(output) if output else contextlib.nullcontext(sys.stdout)) as out:
        table = TableWriter(
            out, [TABLE_TITLES.get(f, FIELDS[f].title) for f in cols], width=_width(),
            right_align=[i for i, f in enumerate(cols) if FIELDS[f].value_kind == INT],
            caps=[None if f in FREE_TEXT else TABLE_CAPS.get(f, 20) for f in cols])
        for ev in events:
            table.add([_table_cell(f, ev.get(f)) for f in cols])
        table.close()


def cmd_events(args: argparse.Namespace) -> None:
    fmt = _event_format(args)
    try:
        fields = check_fields(args.fields)
    except ValueError as exc:
        raise UsageError(str(exc)) from exc
    if args.limit is not None and args.limit < 0:
        raise UsageError("--limit must not be negative")
    with _open(args) as cap:
        if fmt == "table":
            _event_table(cap, args.output, args.where, fields, args.limit, args.threads)
            return
        to_terminal = args.output is None and sys.stdout.isatty()
        # The exports filter first and only then create the output file, so a
        # bad filter leaves an existing file alone.
        export = {"csv": cap.to_csv, "jsonl": cap.to_jsonl, "parquet": cap.to_parquet}[fmt]
        written = export(args.output or sys.stdout, where=args.where, fields=fields,
                         limit=args.limit, threads=args.threads,
                         progress=sys.stderr.isatty() and not to_terminal)
        if args.output:
            sys.stderr.write(f"wrote {written:,} events to {printable(args.output)}\n")


# -- count and stack ---------------------------------------------------------

def cmd_count(args: argparse.Namespace) -> None:
    if args.by not in FIELDS:
        raise UsageError(f"unknown field {args.by!r} for --by")
    if args.top is not None and args.top < 1:
        raise UsageError("--top must be at least 1")
    with _open(args) as cap:
        counts = cap.count(args.by, where=args.where, top=args.top, threads=args.threads)
        _table(sys.stdout, ["Count", FIELDS[args.by].title],
               ((n, value) for value, n in counts), right=(0,))


def _stack(cap: Capture, out: TextIO, event_index: int) -> None:
    try:
        frames = cap.stack(event_index)
    except IndexError as exc:
        raise UsageError(str(exc)) from exc
    rows = ((i, f"0x{f.address:x}", str(f) if f.module_path else "", f.module_path or "")
            for i, f in enumerate(frames))
    _table(out, ["#", "Address", "Location", "Module Path"], rows, right=(0,))


def cmd_stack(args: argparse.Namespace) -> None:
    with _open(args) as cap:
        _stack(cap, sys.stdout, args.event_index)


# -- tour ------------------------------------------------------------------

def _heading(out: TextIO, text: str) -> None:
    out.write(f"\n{text}\n{'=' * len(text)}\n")


def _record(out: TextIO, ev: dict, width: int) -> None:
    """One event as a short block of wrapped lines."""
    out.write(f"#{ev['event_index']}  {ev['timestamp']}  "
              f"{printable(ev['process_name'])} (PID {ev['pid']})\n")
    out.write(f"    {printable(ev['operation'])}  {printable(ev['result'])}\n")
    for label in ("Path", "Detail"):
        text = printable(cell_text(ev[label.lower()]))
        if text:
            lead = f"    {label + ':':<8}"
            out.write(textwrap.fill(text, width, initial_indent=lead,
                                    subsequent_indent=" " * len(lead),
                                    break_on_hyphens=False) + "\n")


def cmd_tour(args: argparse.Namespace) -> None:
    out = sys.stdout
    name = args.capture
    width = min(_width(), 100)
    with _open(args) as cap:
        _heading(out, "The capture")
        out.write(f"$ {PROG} info {name}\n\n")
        _info(cap, out)

        _heading(out, "Who ran what")
        out.write(f"$ {PROG} processes {name} --tree\n\n")
        _process_tree(cap, out)

        _heading(out, "Persistence and the call home")
        out.write("A value written under a ...\\CurrentVersion\\Run key starts a program at\n"
                  "every logon; a network connection shows where the program reports to.\n\n")
        out.write(f"$ {PROG} events {name} \\\n"
                  f"    --where '{TOUR_WHERE[0]}\n"
                  f"             {TOUR_WHERE[1]}'\n\n")
        found = list(cap.events(" ".join(TOUR_WHERE)))
        for i, ev in enumerate(found):
            if i:
                out.write("\n")
            _record(out, ev, width)
        if not found:
            out.write("(no such events in this capture)\n")
            return

        first = next((ev for ev in found if ev["operation"] == "RegSetValue"), found[0])
        index = first["event_index"]
        _heading(out, f"Which code did it: the stack of event {index}")
        out.write(f"$ {PROG} stack {name} {index}\n\n")
        _stack(cap, out, index)
        out.write(f"\nMore: {PROG} --help, {PROG} events --help (filter syntax).\n")


# -- the parser ------------------------------------------------------------

FILTER_SYNTAX = """\
filter expressions (--where):
  field op value, joined by and, or, not and parentheses.
  text fields (operation, result, path, process_name, detail, ...):
    ~   pattern (ECMAScript regular expression, any letter case, anywhere)
    ==  the whole text, any letter case;  !=  anything else
  other fields (pid, tid, duration, timestamp, event_class, ...):
    ==  !=  <  <=  >  >=
  values: "text" or 'text' taken literally, backslashes included (a quote
  inside is doubled), numbers, true, false. Time stamps are read in --tz.
examples:
  --where 'operation == "RegSetValue" and path ~ "\\\\CurrentVersion\\\\Run"'
  --where 'process_name ~ "powershell|cmd" and not result == "SUCCESS"'
  --where 'timestamp >= "2024-03-14T09:41:10" and duration > 0.5'
"""

WHERE_HELP = ('filter, e.g. \'process_name ~ "powershell" and operation == "RegSetValue"\''
              '; operators == != < <= > >= ~ (pattern), joined by and/or/not and ()')


def _tz_arg(text: str) -> int:
    try:
        return parse_tz(text)
    except (TypeError, ValueError) as exc:
        raise argparse.ArgumentTypeError(str(exc)) from exc


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog=PROG, description="Read Windows Process Monitor captures (PML).")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND",
                                parser_class=_Parser)

    def command(name: str, func: Any, help_: str, tz: bool = True,
                epilog: Optional[str] = None) -> argparse.ArgumentParser:
        p = sub.add_parser(name, help=help_, description=help_, epilog=epilog,
                           formatter_class=argparse.RawDescriptionHelpFormatter)
        p.add_argument("capture", metavar="CAPTURE", help="the .pml file")
        if tz:
            p.add_argument("--tz", type=_tz_arg, default=0,
                           help="show times in this zone: +02:00, -05:30, UTC (default)")
        p.set_defaults(func=func)
        return p

    command("info", cmd_info, "system details, event count, time span, events per class")

    p = command("processes", cmd_processes, "list the processes")
    p.add_argument("--tree", action="store_true", help="children under their parents")
    p.add_argument("--format", choices=("table", "json"), default="table")

    p = command("modules", cmd_modules, "modules loaded by one process", tz=False)
    p.add_argument("process_index", metavar="PROCESS_INDEX", type=int)
    p.add_argument("--format", choices=("table", "json"), default="table")

    p = command("events", cmd_events, "list or export events", epilog=FILTER_SYNTAX)
    p.add_argument("--where", help=WHERE_HELP)
    p.add_argument("--fields", help="comma-separated field names; known: "
                   + ", ".join(FIELDS))
    p.add_argument("--format", choices=("table", "csv", "jsonl", "parquet"),
                   help="default: from --output's suffix, else a table on a "
                        "terminal and csv otherwise")
    p.add_argument("--limit", type=int, help="stop after N events")
    p.add_argument("--output", metavar="FILE", help="write here instead of stdout")
    p.add_argument("--threads", type=int, default=0, help="filter threads (0: all cores)")

    p = command("count", cmd_count, "how often each value of a field occurs",
                epilog=FILTER_SYNTAX)
    p.add_argument("--by", required=True, metavar="FIELD")
    p.add_argument("--where", help=WHERE_HELP)
    p.add_argument("--top", type=int, metavar="N", help="only the N most frequent")
    p.add_argument("--threads", type=int, default=0, help="filter threads (0: all cores)")

    p = command("stack", cmd_stack, "an event's stack trace, resolved to modules")
    p.add_argument("event_index", metavar="EVENT_INDEX", type=int)

    command("tour", cmd_tour, "a guided look at a capture")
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
    # "--tz -05:30" would read as an unknown option; pass it as "--tz=-05:30".
    out: List[str] = []
    it = iter(argv)
    for arg in it:
        value = next(it, None) if arg == "--tz" else None
        if value is None:
            out.append(arg)
        elif value.startswith("-"):
            out.append(f"--tz={value}")
        else:
            out += [arg, value]
    return out


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command line; returns the exit status."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.reconfigure(errors="backslashreplace")  # type: ignore[union-attr]
        except (AttributeError, ValueError):
            pass
    try:
        args = build_parser().parse_args(_join_tz(sys.argv[1:] if argv is None else argv))
        args.func(args)
        sys.stdout.flush()
    except UsageError as exc:
        _error(str(exc))
        return EXIT_USAGE
    except OpenError as exc:
        _error(str(exc))
        return EXIT_FAILURE
    except BrokenPipeError:
        _silence_stdout()
        return EXIT_OK
    except ValueError as exc:  # filter and field errors
        _error(str(exc))
        return EXIT_USAGE
    except KeyboardInterrupt:
        _error("interrupted")
        return 130
    except (RuntimeError, OSError, ImportError) as exc:
        _error(str(exc))
        return EXIT_FAILURE
    except Exception as exc:  # a fault of ours: still one line, no traceback
        _error(f"internal error: {type(exc).__name__}: {exc}")
        return EXIT_FAILURE
    return EXIT_OK
