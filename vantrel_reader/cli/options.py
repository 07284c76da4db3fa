"""The options every command shares, defined once, and the choice between one capture and several."""

from __future__ import annotations

import argparse
import glob
import os
import sys
from typing import (
    Any,
    List,
    NoReturn,
    Optional,
    Sequence,
    Tuple,
)

from .. import fleet
from ..capture import Capture
from ..captureset import CaptureSet
from ..errors import OpenError, UsageError, cannot_open
from ..export import CSV_RAW_HELP
from ..fleet import CAPTURE_COLUMN, COMPUTER_COLUMN, CaptureError, CaptureResult
from ..selection import add_selection, check_selection
from ..symbols import check_folders as check_symbol_folders
from ..text import WIDE_HELP, printable
from ..tz import TzCode, parse_tz

PROG = "vantrel-reader"


EXIT_OK, EXIT_FAILURE, EXIT_USAGE = 0, 1, 2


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


class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UsageError(message)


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


def open_one(args: argparse.Namespace, path: Optional[str] = None) -> Capture:
    path = args.capture if path is None else path
    if is_glob(path):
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


def count_arg(minimum: int) -> Any:
    def parse(text: str) -> int:
        try:
            value = int(text, 0)
        except ValueError:
            raise argparse.ArgumentTypeError(f"invalid int value: {text!r}") from None
        if value < minimum:
            raise argparse.ArgumentTypeError(f"must be at least {minimum}, not {value}")
        return value

    return parse


def number_arg(kind: Any, minimum: float, what: str) -> Any:
    """A number of `kind` (int or float) of at least `minimum`; `what`
    names it in the refusal ("a number of seconds")."""

    def parse(text: str) -> Any:
        try:
            value = kind(text)
        except ValueError:
            value = None
        if value is None or not minimum <= value < float("inf"):
            raise argparse.ArgumentTypeError(f"expected {what}, at least {minimum:g}, not {text!r}")
        return value

    return parse


def add_csv_raw(p: argparse.ArgumentParser) -> None:
    p.add_argument("--csv-raw", action="store_true", help=CSV_RAW_HELP)


# -- the shared options, in the same words on every command -----------------

CAPTURE_HELP = "the .pml file"
CAPTURES_HELP = (
    "the .pml file; several files or glob patterns ('captures/*.pml') are "
    "read in parallel, with capture and computer columns"
)
TZ_HELP = "show times in this zone: +02:00, -05:30, Europe/Berlin (each event in its own offset), UTC (default)"
THREADS_HELP = "filter threads (0: all cores)"


def add_captures(p: argparse.ArgumentParser, several: bool = True) -> None:
    """CAPTURE: one file, or (`several`) files and glob patterns, with the
    options of several captures."""
    if several:
        p.add_argument("capture", metavar="CAPTURE", nargs="+", help=CAPTURES_HELP)
        add_options(p)
    else:
        p.add_argument("capture", metavar="CAPTURE", help=CAPTURE_HELP)


def add_tz(p: argparse.ArgumentParser) -> None:
    p.add_argument("--tz", type=_tz_arg, default=0, help=TZ_HELP)


def add_threads(p: argparse.ArgumentParser) -> None:
    p.add_argument("--threads", type=count_arg(0), default=0, help=THREADS_HELP)


def add_scope(p: argparse.ArgumentParser, threads: bool = True) -> None:
    """The selection of events (--where ... --tree) and the filter threads."""
    add_selection(p)
    if threads:
        add_threads(p)


def add_format(
    p: argparse.ArgumentParser,
    choices: Sequence[str],
    default: Optional[str] = "table",
    wide: bool = True,
    help_: Optional[str] = None,
) -> None:
    """--format (with --csv-raw when csv is a choice, and --wide)."""
    p.add_argument(
        "--format",
        choices=choices,
        default=default,
        help=help_ or ("output format: " + ", ".join(choices) + f" (default: {default})"),
    )
    if "csv" in choices:
        add_csv_raw(p)
    if wide:
        p.add_argument("--wide", action="store_true", help=WIDE_HELP)


EXTRA = (CAPTURE_COLUMN, COMPUTER_COLUMN)


TITLES = {CAPTURE_COLUMN: "Capture", COMPUTER_COLUMN: "Computer"}


def add_options(p: argparse.ArgumentParser) -> None:
    g = p.add_argument_group("several captures")
    g.add_argument(
        "--jobs",
        type=number_arg(int, 1, "a whole number"),
        default=None,
        metavar="N",
        help="captures read at once, one process each (default: one per core)",
    )
    g.add_argument(
        "--strict",
        action="store_true",
        help="stop at the first capture that cannot be read (default: report it "
        "on stderr, skip it and exit with status 1 after the others)",
    )


def add_rolled(p: argparse.ArgumentParser) -> None:
    p.add_argument(
        "--rolled",
        action="store_true",
        help="the captures are consecutive files of one computer: read them as "
        "one sequence, events in time order across the files",
    )


def is_glob(text: str) -> bool:
    return glob.has_magic(text) and not os.path.exists(text)


def _named(args: argparse.Namespace) -> List[str]:
    """capture/computer named in --by or --fields."""
    names: List[str] = []
    for option in ("by", "fields"):
        text = getattr(args, option, None)
        if text:
            names += [f.strip() for f in text.split(",") if f.strip() in EXTRA]
    return names


def several(args: argparse.Namespace) -> bool:
    """Whether the command reads several captures: several CAPTURE arguments,
    a glob pattern, --rolled, or capture/computer named as a column. When not,
    `args.capture` becomes the one path and the command runs as for one
    capture."""
    paths = args.capture
    if (
        len(paths) > 1
        or any(is_glob(p) for p in paths)
        or getattr(args, "rolled", False)
        or _named(args)
    ):
        return True
    args.capture = paths[0]
    return False


def threads_per_capture(args: argparse.Namespace, paths: Sequence[str]) -> int:
    """Filter threads per capture: all cores for one job at a time, else one
    (unless --threads says)."""
    given = getattr(args, "threads", 0) or 0
    if given:
        return given
    jobs = fleet.default_jobs() if args.jobs is None else args.jobs
    return 0 if min(jobs, len(paths)) <= 1 else 1


def check_filters(args: argparse.Namespace) -> None:
    """Bad selection options are a usage error once, before any capture is
    read."""
    check_selection(args)
    check_scope(args)


def check_scope(args: argparse.Namespace) -> None:
    """A --pid or --process that no readable capture has is a usage error
    (one capture lacking it selects nothing there)."""
    pids = set(getattr(args, "pid", None) or [])
    names = {n.lower(): n for n in getattr(args, "process", None) or []}
    if not pids and not names or args.command == "processes":
        return
    found_pids, found_names = set(), set()
    for path in fleet.expand_captures(args.capture):
        try:
            with Capture(path) as cap:
                procs = cap.processes()
        except (RuntimeError, OSError, ValueError):
            continue  # reported when the capture is read
        found_pids |= {p["pid"] for p in procs}
        found_names |= {p["process_name"].lower() for p in procs}
    for pid in sorted(pids - found_pids):
        raise UsageError(f"--pid {pid}: no process of these captures has this PID")
    for name in sorted(set(names) - found_names):
        raise UsageError(f"--process {names[name]}: no process of these captures has this name")


def run_captures(
    args: argparse.Namespace, func: Any, *extra: Any
) -> Tuple[List[str], List[CaptureResult]]:
    """Run `func(path, args, *extra)` over the captures; failed captures are
    reported on stderr as they come (with --strict the first one stops the
    run with exit status 1)."""
    paths = fleet.expand_captures(args.capture)

    def arrived(r: CaptureResult) -> None:
        if not r.ok:
            verb = "stopped (--strict)" if args.strict else "skipped"
            error = r.error or ""
            prefix = f"cannot open {r.path}: "
            if error.startswith(prefix):
                error = error[len(prefix) :]
            sys.stderr.write(
                f"{PROG}: {printable(r.path)}: cannot read, {verb}: {printable(error)}\n"
            )
            sys.stderr.flush()

    try:
        captures = CaptureSet(paths, jobs=args.jobs, strict=args.strict)
        results = captures.map(func, args, *extra, on_result=arrived)
    except CaptureError as exc:
        raise OpenError(f"stopped at a capture that cannot be read (--strict): {exc}") from None
    return paths, results


def finish(results: Sequence[CaptureResult]) -> None:
    """Exit status 1 when any capture could not be read."""
    failed = [r for r in results if not r.ok]
    if failed:
        sys.stdout.flush()
        raise OpenError(f"{len(failed)} of {len(results)} captures could not be read")


def open_in_worker(path: str, args: argparse.Namespace) -> Capture:
    try:
        return open_one(args, path)
    except OpenError as exc:
        raise RuntimeError(str(exc).replace(f"cannot open {path}: ", "", 1)) from None


def rolled_sequence(args: argparse.Namespace) -> Any:
    paths = fleet.expand_captures(args.capture)
    for path in paths:  # a file that cannot be opened is named
        open_one(args, path).close()
    try:
        return CaptureSet(paths, args.tz, rolled=True).sequence
    except (RuntimeError, OSError) as exc:
        raise OpenError(f"cannot open the rolled captures: {exc}") from exc


def check_single(argv: Sequence[str], message: str) -> Optional[str]:
    """A clearer message than the parser's when a single-capture command
    is given several captures."""
    command = next((a for a in argv if not a.startswith("-")), None)
    if command not in SINGLE:
        return None
    rest = list(argv)[list(argv).index(command) + 1 :]
    if sum(1 for a in rest if os.path.isfile(a) or is_glob(a)) < 2:
        return None
    return (
        f"{command} reads one capture; for several captures use info, processes, "
        "events, count, summary or hunt"
    )


SINGLE = ("modules", "show", "stack", "tour", "view", "report")
