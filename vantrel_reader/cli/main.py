"""The parser of every command, the signals that stop them, and the exit status."""

from __future__ import annotations

import argparse
import contextlib
import os
import signal
import sys
import textwrap
import threading
from typing import (
    Any,
    Dict,
    Iterable,
    Iterator,
    List,
    Optional,
    Sequence,
    Tuple,
)

from .._version import __version__
from ..capture import set_salvage_default
from ..errors import ArgumentError, FieldError, FilterError, OpenError, UsageError
from ..fields import FIELDS
from ..selection import id_arg
from ..symbols import add_options as add_symbol_options
from ..text import (
    WIDE_HELP,
    printable,
)
from . import convert, diff, hunt, report, summary, view
from .count import cmd_count
from .events import ALL_COLUMNS, EVENT_FORMATS, cmd_events
from .info import cmd_info
from .options import (
    EXIT_FAILURE,
    EXIT_OK,
    EXIT_USAGE,
    FILTER_SYNTAX,
    PROG,
    Parser,
    add_captures,
    add_csv_raw,
    add_format,
    add_rolled,
    add_scope,
    add_tz,
    check_single,
    count_arg,
)
from .output import LIST_FORMATS
from .processes import cmd_modules, cmd_processes
from .show import cmd_save, cmd_show, cmd_stack
from .tour import cmd_tour


def build_parser() -> argparse.ArgumentParser:
    parser = Parser(
        prog=PROG, description="Read Windows activity captures (PML captures, version 9)."
    )
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    sub = parser.add_subparsers(
        dest="command", required=True, metavar="COMMAND", parser_class=Parser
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
        add_captures(p, several)
        if tz:
            add_tz(p)
        p.set_defaults(func=func)
        return p

    def formats(
        p: argparse.ArgumentParser, choices: Sequence[str] = LIST_FORMATS, wide: bool = True
    ) -> None:
        add_format(p, choices, wide=wide)

    filters = add_scope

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
    add_rolled(p)
    filters(p)
    p.add_argument("--fields", help=fields_help)
    p.add_argument(
        "--format",
        choices=EVENT_FORMATS,
        help="output format: table, cards (a readable block per event), csv, jsonl, parquet, "
        "timesketch or ecs (JSON lines for Timesketch and Elastic); default: "
        "from --output's suffix, else a table on a terminal and csv otherwise",
    )
    p.add_argument("--wide", action="store_true", help=WIDE_HELP)
    p.add_argument("--limit", type=count_arg(0), metavar="N", help="stop after N events")
    p.add_argument(
        "--batch-size",
        type=count_arg(1),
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
    add_rolled(p)
    p.add_argument(
        "--by",
        required=True,
        metavar="FIELD[,FIELD]",
        help="field(s) to count by; known: "
        + ", ".join(FIELDS)
        + " (and capture, computer with several captures)",
    )
    filters(p)
    p.add_argument("--top", type=count_arg(1), metavar="N", help="only the N most frequent")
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
        "--format",
        choices=("text", "json"),
        default="text",
        help="output format: text, json (default: text)",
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
    p.add_argument("--limit", type=count_arg(0), metavar="N", help="stop after N events")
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

    view.add_parser(sub)

    convert.add_parser(sub, FILTER_SYNTAX)
    diff.add_parser(sub)

    summary.add_parser(sub)
    report.add_parser(sub)
    for p in sub.choices.values():  # every command opens captures
        p.add_argument(
            "--salvage",
            action="store_true",
            help="read what a damaged or cut-short capture still holds: events "
            "found by following the records, whatever tables survive",
        )
    parser.epilog = shared_options(sub.choices.values())
    parser.formatter_class = argparse.RawDescriptionHelpFormatter
    return parser


# Options that mean the same on every command that takes them, listed in the
# main help with the words of the commands' own help.
SHARED = (
    "--where",
    "--where-json",
    "--since",
    "--until",
    "--pid",
    "--process",
    "--tree",
    "--tz",
    "--threads",
    "--jobs",
    "--strict",
    "--rolled",
    "--wide",
    "--csv-raw",
    "--symbols",
    "--salvage",
)
# Commands where an option of the same name is another option.
OWN_MEANING = {("modules", "--pid"), ("processes", "--tree")}


def shared_options(commands: Iterable[argparse.ArgumentParser]) -> str:
    """The epilog of the main help: each shared option with its help, and
    the commands that take it."""
    found: Dict[str, Tuple[argparse.Action, List[str]]] = {}
    for p in commands:
        name = p.prog.split()[-1]
        for action in p._actions:
            for option in action.option_strings:
                if option in SHARED and (name, option) not in OWN_MEANING:
                    found.setdefault(option, (action, []))[1].append(name)
    lines = ["options shared by the commands (the same on each command that takes them):"]
    for option in SHARED:
        if option not in found:
            continue
        action, names = found[option]
        head = option + (f" {action.metavar}" if action.metavar else "")
        text = textwrap.fill(
            f"{action.help} [{', '.join(names)}]",
            width=76,
            initial_indent="      ",
            subsequent_indent="      ",
        )
        lines += [f"  {head}", text]
    lines.append("each command's --help: COMMAND --help")
    return "\n".join(lines)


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
            raise UsageError(check_single(words, str(exc)) or str(exc)) from None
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
