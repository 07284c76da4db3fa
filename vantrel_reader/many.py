"""The command line over several captures: `info`, `processes`, `events` and
`count` given several files or glob patterns read every capture in a process
of its own (`--jobs`) and add `capture` (file name) and `computer` columns; a
capture that cannot be read is reported on stderr and skipped (`--strict`
stops), and the exit status is 1 once the others are done. `--rolled` reads
consecutive files of one computer as one sequence in time order.

One capture given as one path (no glob) keeps the single-capture output.
"""

from __future__ import annotations

import argparse
import collections
import contextlib
import glob
import heapq
import io
import os
import pickle
import shutil
import sys
import tempfile
from typing import Any, BinaryIO, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple

from . import cli, fleet, siem
from .capture import Capture
from .export import CsvWriter
from .fields import FIELDS
from .fleet import CAPTURE_COLUMN, COMPUTER_COLUMN, CaptureError, CaptureResult
from .processes import shown_process
from .selection import check_selection, selection
from .text import cell_text, json_text, printable, write_json_tree
from .tz import TzCode

EXTRA = (CAPTURE_COLUMN, COMPUTER_COLUMN)
TITLES = {CAPTURE_COLUMN: "Capture", COMPUTER_COLUMN: "Computer"}
PICKLE_BATCH = 5000


# -- options and the choice between one capture and several --------------------


def add_options(p: argparse.ArgumentParser) -> None:
    g = p.add_argument_group("several captures")
    g.add_argument(
        "--jobs",
        type=fleet._jobs_arg,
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


def _is_glob(text: str) -> bool:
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
        or any(_is_glob(p) for p in paths)
        or getattr(args, "rolled", False)
        or _named(args)
    ):
        return True
    args.capture = paths[0]
    return False


def _threads(args: argparse.Namespace, paths: Sequence[str]) -> int:
    """Filter threads per capture: all cores for one job at a time, else one
    (unless --threads says)."""
    given = getattr(args, "threads", 0) or 0
    if given:
        return given
    jobs = fleet.default_jobs() if args.jobs is None else args.jobs
    return 0 if min(jobs, len(paths)) <= 1 else 1


def _check_filters(args: argparse.Namespace) -> None:
    """Bad selection options are a usage error once, before any capture is
    read."""
    check_selection(args)
    _check_scope(args)


def _check_scope(args: argparse.Namespace) -> None:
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
        raise cli.UsageError(f"--pid {pid}: no process of these captures has this PID")
    for name in sorted(set(names) - found_names):
        raise cli.UsageError(f"--process {names[name]}: no process of these captures has this name")


def run(args: argparse.Namespace, func: Any, *extra: Any) -> Tuple[List[str], List[CaptureResult]]:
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
                f"{cli.PROG}: {printable(r.path)}: cannot read, {verb}: {printable(error)}\n"
            )
            sys.stderr.flush()

    try:
        results = fleet.run_captures(
            func, paths, args=(args,) + extra, jobs=args.jobs, strict=args.strict, on_result=arrived
        )
    except CaptureError as exc:
        raise cli.OpenError(f"stopped at a capture that cannot be read (--strict): {exc}") from None
    return paths, results


def finish(results: Sequence[CaptureResult]) -> None:
    """Exit status 1 when any capture could not be read."""
    failed = [r for r in results if not r.ok]
    if failed:
        sys.stdout.flush()
        raise cli.OpenError(f"{len(failed)} of {len(results)} captures could not be read")


def _opened(path: str, args: argparse.Namespace) -> Capture:
    try:
        return cli._open(args, path)
    except cli.OpenError as exc:
        raise RuntimeError(str(exc).replace(f"cannot open {path}: ", "", 1)) from None


# -- info ----------------------------------------------------------------------

INFO_COLUMNS = (
    ("capture", "Capture"),
    ("computer", "Computer"),
    ("events", "Events"),
    ("first_event", "First event"),
    ("last_event", "Last event"),
    ("time_zone", "Time Zone"),
    ("operating_system", "Operating System"),
)


def info_worker(path: str, args: argparse.Namespace) -> Dict[str, Any]:
    with _opened(path, args) as cap:
        value = cli._info_value(cap)
    value.pop("capture")
    return dict(
        {
            "capture": fleet.capture_name(path),
            "computer": value["system"].get(fleet.COMPUTER_KEY, ""),
            "path": path,
        },
        **value,
    )


def cmd_info(args: argparse.Namespace) -> None:
    _, results = run(args, info_worker)
    values = [r.value for r in results if r.ok]
    if args.format == "json":
        cli._json_out(sys.stdout, values)
    else:
        keys = [k for k, _ in INFO_COLUMNS]
        rows = [
            [
                v.get(k) if k != "operating_system" else v["system"].get("Operating System", "")
                for k in keys
            ]
            for v in values
        ]
        if args.format == "csv":
            cli._csv_out(sys.stdout, [t for _, t in INFO_COLUMNS], rows, cli.csv_raw(args))
        else:
            for row in rows:
                row[2] = f"{row[2]:,}"
            cli._table(
                sys.stdout,
                [t for _, t in INFO_COLUMNS],
                rows,
                right=(2,),
                width=cli._width(sys.stdout),
            )
    finish(results)


# -- processes -------------------------------------------------------------------


def processes_worker(path: str, args: argparse.Namespace) -> Dict[str, Any]:
    with _opened(path, args) as cap:
        out: Dict[str, Any] = {
            "capture": fleet.capture_name(path),
            "computer": fleet.computer_name(cap),
        }
        if args.tree:
            # flat rows: a deep tree crosses to the parent process without
            # recursion (pickle would recurse into nested dicts)
            roots = cap.process_tree()
            out["walk"] = list(cli.tree_walk(roots))
            out["rows"] = [(prefix, n.process) for prefix, n in cli.tree_rows(roots)]
        else:
            out["processes"] = cap.processes()
    return out


def cmd_processes(args: argparse.Namespace) -> None:
    _, results = run(args, processes_worker)
    values = [r.value for r in results if r.ok]
    out = sys.stdout
    if args.format == "json":
        if args.tree:
            out.write("[")
            for i, v in enumerate(values):
                lead = (
                    ("," if i else "")
                    + "\n  "
                    + json_text({"capture": v["capture"], "computer": v["computer"]})[:-1]
                    + ", \"tree\": "
                )
                walk = ((depth, shown_process(p)) for depth, p in v["walk"])
                write_json_tree(out, walk, lead=lead, indent=2)
                out.write("}")
            out.write("\n]\n")
        else:
            cli._json_out(
                out,
                [
                    dict({"capture": v["capture"], "computer": v["computer"]}, **shown_process(p))
                    for v in values
                    for p in v["processes"]
                ],
            )
    elif args.format == "csv":
        listed = [
            (v, shown_process(p))
            for v in values
            for p in ([p for _, p in v["rows"]] if args.tree else v["processes"])
        ]
        keys = list(listed[0][1]) if listed else list(cli.PROCESS_KEYS)
        cli._csv_out(
            out,
            ["capture", "computer"] + keys,
            ([v["capture"], v["computer"]] + [p.get(k) for k in keys] for v, p in listed),
            cli.csv_raw(args),
        )
    elif args.tree:
        for i, v in enumerate(values):
            if i:
                out.write("\n")
            out.write(f"{printable(v['capture'])} ({printable(v['computer'])})\n")
            rows: List[Any] = [
                (p["process_index"], p["pid"], prefix + p["process_name"], p["command_line"])
                for prefix, p in v["rows"]
            ]
            cli._table(
                out,
                ["Index", "PID", "Process", "Command Line"],
                rows,
                right=(0, 1),
                caps=(None, None, 40, None),
                width=cli._width(out, args),
            )
    else:
        rows = [
            [v["capture"], v["computer"]] + [p[k] for k in cli.PROCESS_KEYS]
            for v in values
            for p in v["processes"]
        ]
        cli._table(
            out,
            ["Capture", "Computer"] + list(cli.PROCESS_TITLES),
            rows,
            right=(2, 3, 4),
            caps=(24, 16, 10, 10, 10, 20, 20, None),
            width=cli._width(out, args),
        )
    finish(results)


# -- count -------------------------------------------------------------------------


def _by(args: argparse.Namespace) -> List[str]:
    by = [f.strip() for f in args.by.split(",") if f.strip()]
    if not by:
        raise cli.UsageError("--by needs a field name")
    for f in by:
        if f not in FIELDS and f not in EXTRA:
            raise cli.unknown_field(f, list(FIELDS) + list(EXTRA), " for --by")
    if len(set(by)) != len(by):
        raise cli.UsageError("--by names a field twice")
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
    with _opened(path, args) as cap:
        return count_capture(cap, path, args, by, threads)


def cmd_count(args: argparse.Namespace) -> None:
    by = _by(args)
    if args.top is not None and args.top < 1:
        raise cli.UsageError("--top must be at least 1")
    _check_filters(args)
    total: "collections.Counter[tuple]" = collections.Counter()
    results: List[CaptureResult] = []
    if args.rolled:
        with rolled_sequence(args) as seq:
            span = seq.time_span
            for cap in seq.captures:
                for values, n in count_capture(cap, cap.path, args, by, args.threads, span):
                    total[values] += n
    else:
        paths, results = run(
            args, count_worker, by, _threads(args, fleet.expand_captures(args.capture))
        )
        for r in results:
            if r.ok:
                for values, n in r.value:
                    total[values] += n
    rows = [[n] + list(values) for values, n in total.most_common(args.top)]
    titles = ["Count"] + [TITLES.get(f) or FIELDS[f].title for f in by]
    if args.format == "json":
        cli._json_out(sys.stdout, [dict(zip(by, row[1:]), count=row[0]) for row in rows])
    elif args.format == "csv":
        cli._csv_out(sys.stdout, titles, rows, cli.csv_raw(args))
    else:
        cli._table(sys.stdout, titles, rows, right=(0,), width=cli._width(sys.stdout, args))
    finish(results)


# -- events ----------------------------------------------------------------------


def event_columns(args: argparse.Namespace) -> Tuple[List[str], List[str]]:
    """(columns shown, fields read): capture and computer lead by default;
    with --fields the columns named, and capture and event_index always (an
    event is found again by them)."""
    if args.fields is None:
        plain = list(cli.check_fields(None))
        cols = list(EXTRA) + plain
    else:
        names = list(dict.fromkeys(f.strip() for f in args.fields.split(",") if f.strip()))
        if not names:
            raise cli.UsageError("--fields: no fields selected")
        plain = [f for f in names if f not in EXTRA]
        for f in plain:
            if f not in FIELDS and f not in siem.NETWORK_FIELDS:
                raise cli.unknown_field(f, cli.ALL_COLUMNS + list(EXTRA))
        cols = names
        if "event_index" not in cols:
            cols.insert(sum(1 for f in cols[:2] if f in EXTRA), "event_index")
        if CAPTURE_COLUMN not in cols:
            cols.insert(0, CAPTURE_COLUMN)
    if "event_index" not in cols:
        cols.insert(len([f for f in cols[:2] if f in EXTRA]), "event_index")
    read = siem.needed_fields([f for f in cols if f not in EXTRA]) if plain else ["event_index"]
    return cols, read


def _read_fields(fmt: str, cols: Sequence[str], read: List[str]) -> List[str]:
    plain = [f for f in cols if f not in EXTRA]
    if fmt in ("timesketch", "ecs"):
        return siem.needed_fields(list(siem.SIEM_FIELDS) + plain)
    if fmt == "cards":
        return siem.needed_fields(list(cli.CARD_FIELDS) + plain, True)
    return siem.needed_fields(read, True)


def _tagged(events: Iterable[dict], name: str, computer: str) -> Iterator[dict]:
    for ev in events:
        ev[CAPTURE_COLUMN] = name
        ev[COMPUTER_COLUMN] = computer
        yield ev


class _Lines:
    """Formats events as lines of one text format (csv, jsonl, timesketch,
    ecs) without the csv header."""

    def __init__(self, fmt: str, cols: Sequence[str], tz: TzCode, raw: bool = False):
        self.fmt, self.cols, self.tz = fmt, list(cols), tz
        self.buf = io.StringIO()
        self.writer = CsvWriter(self.buf, raw)

    def __call__(self, ev: dict) -> str:
        if self.fmt == "csv":
            self.buf.seek(0)
            self.buf.truncate()
            self.writer.writerow([cell_text(ev.get(f)) for f in self.cols])
            return self.buf.getvalue()
        if self.fmt == "jsonl":
            record = {k: ev.get(k) for k in self.cols}
        elif self.fmt == "timesketch":
            record = siem.timesketch(ev, self.tz)
            record[CAPTURE_COLUMN] = ev[CAPTURE_COLUMN]
        else:
            record = siem.ecs(ev, self.tz, ev[COMPUTER_COLUMN])
        return json_text(record) + "\n"


def _header(fmt: str, cols: Sequence[str]) -> str:
    if fmt != "csv":
        return ""
    buf = io.StringIO()
    CsvWriter(buf).writerow(
        [TITLES.get(f) or (FIELDS[f].title if f in FIELDS else cli._title(f)) for f in cols]
    )
    return buf.getvalue()


def _events_of(
    cap: Capture,
    path: str,
    args: argparse.Namespace,
    fields: List[str],
    fmt: str,
    threads: int,
    span: Optional[Tuple[str, str]] = None,
    limit: Optional[int] = None,
) -> Iterator[dict]:
    where = selection(cap, args, lenient=True, span=span)
    events: Iterable[dict] = cap.events(where, fields, threads=threads, limit=limit)
    if fmt not in ("timesketch", "ecs"):
        events = siem.with_network_columns(events)
    return _tagged(events, fleet.capture_name(path), fleet.computer_name(cap))


def events_worker(
    path: str,
    args: argparse.Namespace,
    fmt: str,
    cols: List[str],
    fields: List[str],
    folder: str,
    threads: int,
) -> Dict[str, Any]:
    """One capture's matching events into a file of the run's temp folder:
    text lines for the text formats, pickled batches of dicts for table and
    cards, a Parquet file for parquet. Returns the file, the number of events
    and (with --limit) where each event ends in the file."""
    handle, target = tempfile.mkstemp(dir=folder, suffix=".part")
    os.close(handle)
    with _opened(path, args) as cap:
        if fmt == "parquet":
            return _parquet_part(cap, path, args, fields, target, threads)
        events = _events_of(cap, path, args, fields, fmt, threads, limit=args.limit)
        ends: List[int] = []
        n = 0
        with open(target, "wb") as f:
            if fmt in ("table", "cards"):
                batch: List[dict] = []
                for ev in events:
                    batch.append(ev)
                    n += 1
                    if len(batch) >= PICKLE_BATCH:
                        pickle.dump(batch, f, protocol=pickle.HIGHEST_PROTOCOL)
                        batch = []
                if batch:
                    pickle.dump(batch, f, protocol=pickle.HIGHEST_PROTOCOL)
            else:
                line = _Lines(fmt, cols, args.tz, cli.csv_raw(args))
                for ev in events:
                    f.write(line(ev).encode("utf-8", "surrogateescape"))
                    n += 1
                    if args.limit is not None:
                        ends.append(f.tell())
    return {"file": target, "events": n, "ends": ends}


def _parquet_part(
    cap: Capture, path: str, args: argparse.Namespace, fields: List[str], target: str, threads: int
) -> Dict[str, Any]:
    import pyarrow as pa
    import pyarrow.parquet as pq

    where = selection(cap, args, lenient=True)
    plain = [f for f in fields if f != "event_index"]
    reader = fleet.column_source(cap, where, plain or ["event_index"], threads=threads)
    table = pa.Table.from_batches(list(reader), schema=reader.schema)
    if args.limit is not None:
        table = table.slice(0, args.limit)
    table = fleet.with_capture_columns(table, fleet.capture_name(path), fleet.computer_name(cap))
    pq.write_table(table, target)
    return {"file": target, "events": table.num_rows, "ends": []}


def _unpickled(path: str) -> Iterator[dict]:
    with open(path, "rb") as f:
        while True:
            try:
                batch = pickle.load(f)
            except EOFError:
                return
            yield from batch


def _limited(events: Iterable[dict], limit: Optional[int]) -> Iterator[dict]:
    for i, ev in enumerate(events):
        if limit is not None and i >= limit:
            return
        yield ev


def _copy_text(parts: Iterable[Dict[str, Any]], out: BinaryIO, limit: Optional[int]) -> None:
    left = limit
    for part in parts:
        if left is not None and left <= 0:
            return
        with open(part["file"], "rb") as f:
            if left is not None and part["events"] > left:
                out.write(f.read(part["ends"][left - 1]) if left else b"")
                left = 0
            else:
                shutil.copyfileobj(f, out, 1 << 20)
                if left is not None:
                    left -= part["events"]


def _write_events(
    args: argparse.Namespace, fmt: str, cols: List[str], events: Iterable[dict]
) -> None:
    """Events as dicts (capture and computer included) in the table or cards
    format, or a text format."""
    with cli._sink(args.output) as out:
        if fmt == "table":
            width = None if args.output else cli._width(out, args)
            table = cli._EventTable(out, cols, width)
            for ev in events:
                table.add([cli._table_cell(f, ev.get(f), True) for f in cols])
            table.close()
        elif fmt == "cards":
            width = None if args.output else cli._width(out, args)
            cli._cards(out, events, cols, width or (None if args.wide else 100))
        else:
            out.write(_header(fmt, cols))
            line = _Lines(fmt, cols, args.tz, cli.csv_raw(args))
            for ev in events:
                out.write(line(ev))


def cmd_events(args: argparse.Namespace) -> None:
    fmt = cli._event_format(args)
    cols, read = event_columns(args)
    _check_filters(args)
    if args.limit is not None and args.limit < 0:
        raise cli.UsageError("--limit must not be negative")
    if fmt == "parquet" and any(f in siem.NETWORK_FIELDS for f in cols):
        raise cli.UsageError(
            "the network columns (src_ip, src_port, dst_ip, dst_port) "
            "are written in csv, jsonl, table and cards"
        )
    fields = _read_fields(fmt, cols, read)
    if args.rolled:
        return _rolled_events(args, fmt, cols, fields)
    paths = fleet.expand_captures(args.capture)
    folder = tempfile.mkdtemp(prefix="vantrel-events-")
    try:
        _, results = run(args, events_worker, fmt, cols, fields, folder, _threads(args, paths))
        parts = [r.value for r in results if r.ok]
        if fmt == "parquet":
            _join_parquet(parts, args.output, args.limit, fields, args.tz)
        elif fmt in ("table", "cards"):
            events = (ev for part in parts for ev in _unpickled(part["file"]))
            _write_events(args, fmt, cols, _limited(events, args.limit))
        else:
            with cli._sink(args.output) as out:
                out.write(_header(fmt, cols))
                out.flush()
                binary = getattr(out, "buffer", None)
                if binary is None:  # a text stream without bytes under it
                    for part in parts:
                        with open(part["file"], "rb") as f:
                            data = f.read()
                        out.write(data.decode("utf-8", "surrogateescape"))
                else:
                    _copy_text(parts, binary, args.limit)
                    binary.flush()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    finish(results)


def _join_parquet(
    parts: Sequence[Dict[str, Any]],
    output: str,
    limit: Optional[int],
    fields: List[str],
    tz: TzCode,
) -> None:
    """The captures' Parquet parts as one file, written under a temporary
    name and renamed when complete."""
    import pyarrow.parquet as pq

    plain = [f for f in fields if f != "event_index"]
    schema = fleet.arrow_schema(plain or ["event_index"], tz, capture_columns=True)
    folder = os.path.dirname(os.path.abspath(output))
    handle, temp = tempfile.mkstemp(dir=folder, prefix=".vantrel-tmp-", suffix=".parquet")
    os.close(handle)
    try:
        left = limit
        with pq.ParquetWriter(temp, schema, compression="zstd") as writer:
            for part in parts:
                for batch in pq.ParquetFile(part["file"]).iter_batches():
                    if left is not None:
                        if left <= 0:
                            break
                        batch = batch.slice(0, left)
                        left -= batch.num_rows
                    writer.write_batch(batch.cast(schema) if batch.schema != schema else batch)
        os.replace(temp, output)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temp)
        raise


# -- rolled captures ---------------------------------------------------------------


def rolled_sequence(args: argparse.Namespace) -> Any:
    from .rolled import open_many

    paths = fleet.expand_captures(args.capture)
    for path in paths:  # a file that cannot be opened is named
        cli._open(args, path).close()
    try:
        return open_many(paths, args.tz)
    except (RuntimeError, OSError) as exc:
        raise cli.OpenError(f"cannot open the rolled captures: {exc}") from exc


def _rolled_events(args: argparse.Namespace, fmt: str, cols: List[str], fields: List[str]) -> None:
    select = fields if "timestamp" in fields else fields + ["timestamp"]
    with rolled_sequence(args) as seq:
        span = seq.time_span
        if fmt == "parquet":
            return _rolled_parquet(args, seq, fields, span)
        streams = []
        for cap in seq.captures:
            events = _events_of(cap, cap.path, args, select, fmt, args.threads, span, args.limit)
            streams.append(
                (
                    (ev["timestamp"] if isinstance(ev["timestamp"], str) else "", i, ev)
                    for i, ev in enumerate(events)
                )
            )
        merged = (ev for _, _, ev in heapq.merge(*streams, key=lambda t: (t[0], t[1])))
        _write_events(args, fmt, cols, _limited(merged, args.limit))


def _rolled_parquet(
    args: argparse.Namespace, seq: Any, fields: List[str], span: Optional[Tuple[str, str]]
) -> None:
    import pyarrow as pa
    import pyarrow.compute as pc

    plain = [f for f in fields if f != "event_index"]
    select = plain if "timestamp" in plain else plain + ["timestamp"]
    tables = []
    for cap in seq.captures:
        where = selection(cap, args, lenient=True, span=span)
        reader = fleet.column_source(cap, where, select, threads=args.threads)
        table = pa.Table.from_batches(list(reader), schema=reader.schema)
        tables.append(
            fleet.with_capture_columns(
                table, fleet.capture_name(cap.path), fleet.computer_name(cap)
            )
        )
    table = pa.concat_tables(tables)
    table = table.take(pc.sort_indices(table, sort_keys=[("timestamp", "ascending")]))
    if "timestamp" not in plain:
        table = table.drop_columns(["timestamp"])
    if args.limit is not None:
        table = table.slice(0, args.limit)
    folder = tempfile.mkdtemp(prefix="vantrel-events-")
    try:
        import pyarrow.parquet as pq

        part = os.path.join(folder, "rolled.parquet")
        pq.write_table(table, part)
        _join_parquet([{"file": part}], args.output, None, fields, args.tz)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def check_single(argv: Sequence[str], message: str) -> Optional[str]:
    """A clearer message than the parser's when a single-capture command
    is given several captures."""
    command = next((a for a in argv if not a.startswith("-")), None)
    if command not in SINGLE:
        return None
    rest = list(argv)[list(argv).index(command) + 1 :]
    if sum(1 for a in rest if os.path.isfile(a) or _is_glob(a)) < 2:
        return None
    return (
        f"{command} reads one capture; for several captures use info, processes, "
        "events, count, summary or hunt"
    )


SINGLE = ("modules", "show", "stack", "tour", "view", "report")
