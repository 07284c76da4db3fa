"""`events`: list or export events, of one capture, several or a rolled sequence."""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import pickle
import shutil
import sys
import tempfile
import textwrap
from typing import (
    Any,
    BinaryIO,
    Callable,
    Dict,
    Iterable,
    Iterator,
    List,
    Optional,
    Sequence,
    TextIO,
    Tuple,
)

from .. import fleet, siem
from ..capture import Capture
from ..errors import UsageError
from ..export import CsvWriter, compression_of, parquet_writer, write_texts
from ..fields import FIELDS, INT, check_fields
from ..fleet import CAPTURE_COLUMN, COMPUTER_COLUMN
from ..selection import selection
from ..text import (
    TableWriter,
    cell_text,
    fit_widths,
    json_text,
    printable,
)
from ..tz import TzCode
from .options import (
    COMPRESSED_SUFFIXES,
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
from .output import (
    FORMAT_BY_SUFFIX,
    Counted,
    csv_raw,
    fit_width,
    output_sink,
    report_written,
    unknown_field,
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


EVENT_FORMATS = ("table", "cards", "csv", "jsonl", "parquet", "timesketch", "ecs")


SHOWN_FIELDS = [f for f in FIELDS if f not in ("stacktrace",)]


ALL_COLUMNS = list(FIELDS) + list(siem.NETWORK_FIELDS)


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


def title_of(field: str) -> str:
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
        super().__init__(out, [title_of(f) for f in cols], width=width, right_align=right)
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


def write_record(out: TextIO, ev: dict, width: int, extra: Sequence[str] = ()) -> None:
    """One event as a short block of wrapped lines."""
    out.write(
        f"#{ev['event_index']}  {ev.get('timestamp', '')}  "
        f"{printable(str(ev.get('process_name', '')))} (PID {ev.get('pid', '')})\n"
    )
    out.write(
        f"    {printable(str(ev.get('operation', '')))}  {printable(str(ev.get('result', '')))}\n"
    )
    labels = [("Path", "path"), ("Detail", "detail")]
    labels += [(title_of(f), f) for f in extra]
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
        write_record(out, ev, width or 100, extra)


def _write_rows(
    out: TextIO, events: Iterable[dict], cols: List[str], fmt: str, raw: bool = False
) -> None:
    names = ["event_index"] + [f for f in cols if f != "event_index"]
    if fmt == "jsonl":
        for ev in events:
            out.write(json_text({k: ev.get(k) for k in names}) + "\n")
    else:
        writer = CsvWriter(out, raw)
        writer.writerow(
            [title_of(f) if f in siem.NETWORK_FIELDS else FIELDS[f].title for f in cols]
        )
        for ev in events:
            writer.writerow([cell_text(ev.get(f)) for f in cols])


def cmd_events(args: argparse.Namespace) -> None:
    if several(args):
        return cmd_events_many(args)
    fmt = _event_format(args)
    cols, read = _columns(args)
    if args.limit is not None and args.limit < 0:
        raise UsageError("--limit must not be negative")
    network = any(f in siem.NETWORK_FIELDS for f in cols)
    with open_one(args) as cap:
        where = selection(cap, args)
        if fmt in ("timesketch", "ecs"):
            read = siem.needed_fields(list(siem.SIEM_FIELDS) + cols)
            if fmt == "ecs" and "process_index" not in read:
                read.append("process_index")  # for the parent's name
            batches = cap.to_arrow(
                where,
                read,
                threads=args.threads,
                limit=args.limit,
                batch_size=siem.BATCH_SIZE,
                keep_pages=False,
            )
            with output_sink(args.output) as out:
                host = cap.system_details.get("Computer Name", "")
                n = siem.write_lines(
                    batches, out, fmt, cap.value_texts(), cap.tz_offset, host, cap.processes()
                )
            report_written(args.output, n)
            return
        events: Any
        if fmt in ("table", "cards"):
            events = siem.with_network_columns(
                cap.events(
                    where,
                    siem.needed_fields(read if fmt == "table" else list(CARD_FIELDS) + cols, True),
                    threads=args.threads,
                    limit=args.limit,
                )
            )
            with output_sink(args.output) as out:
                width = None if args.output else fit_width(out, args)
                if fmt == "table":
                    _event_table(cap, out, events, cols, width)
                else:
                    _cards(out, events, cols, width or (None if args.wide else 100))
            return
        if network and fmt != "parquet":  # Parquet takes the core's typed network columns
            events = Counted(
                siem.with_network_columns(
                    cap.events(where, read, threads=args.threads, limit=args.limit)
                )
            )
            with output_sink(args.output) as out:
                _write_rows(out, events, cols, fmt, csv_raw(args))
            report_written(args.output, events.n)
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
        report_written(args.output, written)


PICKLE_BATCH = 5000


def event_columns(args: argparse.Namespace) -> Tuple[List[str], List[str]]:
    """(columns shown, fields read): capture and computer lead by default;
    with --fields the columns named, and capture and event_index always (an
    event is found again by them)."""
    if args.fields is None:
        plain = list(check_fields(None))
        cols = list(EXTRA) + plain
    else:
        names = list(dict.fromkeys(f.strip() for f in args.fields.split(",") if f.strip()))
        if not names:
            raise UsageError("--fields: no fields selected")
        plain = [f for f in names if f not in EXTRA]
        for f in plain:
            if f not in FIELDS and f not in siem.NETWORK_FIELDS:
                raise unknown_field(f, ALL_COLUMNS + list(EXTRA))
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
        # ECS: process_index for the parent's name
        extra = ["process_index"] if fmt == "ecs" else []
        return siem.needed_fields(list(siem.SIEM_FIELDS) + plain + extra)
    if fmt == "cards":
        return siem.needed_fields(list(CARD_FIELDS) + plain, True)
    return siem.needed_fields(read, True)


def _tagged(events: Iterable[dict], name: str, computer: str) -> Iterator[dict]:
    for ev in events:
        ev[CAPTURE_COLUMN] = name
        ev[COMPUTER_COLUMN] = computer
        yield ev


def _tagged_last(events: Iterable[dict], computer: str) -> Iterator[dict]:
    """Events that carry their capture, with it and the computer as the
    last keys (where `_tagged` puts them)."""
    for ev in events:
        ev[CAPTURE_COLUMN] = ev.pop(CAPTURE_COLUMN)
        ev[COMPUTER_COLUMN] = computer
        yield ev


class _Lines:
    """Formats events as lines of one text format (csv, jsonl) without the
    csv header."""

    def __init__(self, fmt: str, cols: Sequence[str], raw: bool = False):
        self.fmt, self.cols = fmt, list(cols)
        self.buf = io.StringIO()
        self.writer = CsvWriter(self.buf, raw)

    def __call__(self, ev: dict) -> str:
        if self.fmt == "csv":
            self.buf.seek(0)
            self.buf.truncate()
            self.writer.writerow([cell_text(ev.get(f)) for f in self.cols])
            return self.buf.getvalue()
        return json_text({k: ev.get(k) for k in self.cols}) + "\n"


def _header(fmt: str, cols: Sequence[str]) -> str:
    if fmt != "csv":
        return ""
    buf = io.StringIO()
    CsvWriter(buf).writerow(
        [TITLES.get(f) or (FIELDS[f].title if f in FIELDS else title_of(f)) for f in cols]
    )
    return buf.getvalue()


def _events_of(
    cap: Capture,
    path: str,
    args: argparse.Namespace,
    fields: List[str],
    fmt: str,
    threads: int,
    limit: Optional[int] = None,
) -> Iterator[dict]:
    where = selection(cap, args, lenient=True)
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
    with open_in_worker(path, args) as cap:
        if fmt == "parquet":
            return _parquet_part(cap, path, args, fields, target, threads)
        if fmt in ("timesketch", "ecs"):
            return _siem_part(cap, args, fmt, fields, target, threads)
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
                line = _Lines(fmt, cols, csv_raw(args))
                for ev in events:
                    f.write(line(ev).encode("utf-8", "surrogateescape"))
                    n += 1
                    if args.limit is not None:
                        ends.append(f.tell())
    return {"file": target, "events": n, "ends": ends}


def _siem_texts(
    cap: Capture,
    where: Any,
    fmt: str,
    fields: List[str],
    threads: int,
    limit: Optional[int],
    computer: str,
) -> Iterator[Tuple[bytes, int]]:
    """One capture's Timesketch or ECS lines, written by the core from its
    batches as for a single capture, and the number of events of each
    text."""
    batches = cap.to_arrow(
        where, fields, threads=threads, limit=limit, batch_size=siem.BATCH_SIZE, keep_pages=False
    )
    for text in _siem_batch_texts(cap, batches, fmt, computer):
        yield text, text.count(b"\n")


def _siem_batch_texts(
    cap: Capture, batches: Iterable[Any], fmt: str, computer: str
) -> Iterator[bytes]:
    """The Timesketch or ECS lines of a capture's batches; Timesketch
    records end with the capture's name and computer, as the event dicts
    of several captures do."""
    lines = siem.SiemLines(fmt, cap.value_texts(), cap.tz_offset, computer, cap.processes())
    # a line ends with "}\n" and nowhere else holds a raw line end
    tags = {CAPTURE_COLUMN: fleet.capture_name(cap.path), COMPUTER_COLUMN: computer}
    closing = b", " + (json_text(tags)[1:] + "\n").encode("utf-8", "surrogateescape")
    for batch in batches:
        for text in lines.texts_of(batch):
            yield text.replace(b"}\n", closing) if fmt == "timesketch" else text


def _merged_siem_texts(
    seq: Any, where: Callable[[Capture], Any], fmt: str, fields: List[str], args: argparse.Namespace
) -> Iterator[bytes]:
    """The SIEM lines of overlapping rolled files, merged as the sequence
    merges their events (by instant): each file's lines are written by the
    core from its own batches, so each time keeps its instant and offset
    (a wall time shown twice when the clocks go back is not guessed)."""
    names = ["event_index"] + [f for f in fields if f != "event_index"]

    def lines(cap: Capture, indexes: Sequence[int]) -> Iterator[bytes]:
        reader, _ = cap.arrow_of(
            indexes, names, siem.BATCH_SIZE, threads=args.threads, keep_pages=False
        )
        for text in _siem_batch_texts(cap, reader, fmt, seq.computer):
            yield from text.split(b"\n")[:-1]  # each line without its end

    pending: List[bytes] = []
    size = 0
    for line in seq.in_time_order(where, lines, threads=args.threads, limit=args.limit):
        pending.append(line)
        size += len(line)
        if size >= 1 << 18:
            yield b"\n".join(pending) + b"\n"
            pending, size = [], 0
    if pending:
        yield b"\n".join(pending) + b"\n"


def _siem_part(
    cap: Capture,
    args: argparse.Namespace,
    fmt: str,
    fields: List[str],
    target: str,
    threads: int,
) -> Dict[str, Any]:
    """One capture's SIEM lines into the run's temp file `target`."""
    where = selection(cap, args, lenient=True)
    texts = _siem_texts(cap, where, fmt, fields, threads, args.limit, fleet.computer_name(cap))
    ends: List[int] = []
    n = 0
    with open(target, "wb") as f:
        for text, count in texts:
            if args.limit is not None:
                at = f.tell()
                start = 0
                while (end := text.find(b"\n", start)) >= 0:
                    start = end + 1
                    ends.append(at + start)
            f.write(text)
            n += count
    return {"file": target, "events": n, "ends": ends}


def _parquet_part(
    cap: Capture, path: str, args: argparse.Namespace, fields: List[str], target: str, threads: int
) -> Dict[str, Any]:
    import pyarrow as pa
    import pyarrow.parquet as pq

    where = selection(cap, args, lenient=True)
    plain = [f for f in fields if f != "event_index"]
    reader = fleet.column_source(
        cap, where, plain or ["event_index"], threads=threads, keep_pages=False
    )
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
    format, or CSV or JSON lines."""
    with output_sink(args.output) as out:
        if fmt == "table":
            width = None if args.output else fit_width(out, args)
            table = _EventTable(out, cols, width)
            for ev in events:
                table.add([_table_cell(f, ev.get(f), True) for f in cols])
            table.close()
        elif fmt == "cards":
            width = None if args.output else fit_width(out, args)
            _cards(out, events, cols, width or (None if args.wide else 100))
        else:
            out.write(_header(fmt, cols))
            line = _Lines(fmt, cols, csv_raw(args))
            for ev in events:
                out.write(line(ev))


def cmd_events_many(args: argparse.Namespace) -> None:
    fmt = _event_format(args)
    cols, read = event_columns(args)
    check_filters(args)
    if args.limit is not None and args.limit < 0:
        raise UsageError("--limit must not be negative")
    if fmt == "parquet" and any(f in siem.NETWORK_FIELDS for f in cols):
        raise UsageError(
            "the network columns (src_ip, src_port, dst_ip, dst_port) "
            "are written in csv, jsonl, table and cards"
        )
    fields = _read_fields(fmt, cols, read)
    if args.rolled:
        return _rolled_events(args, fmt, cols, fields)
    paths = fleet.expand_captures(args.capture)
    folder = tempfile.mkdtemp(prefix="vantrel-events-")
    try:
        _, results = run_captures(
            args, events_worker, fmt, cols, fields, folder, threads_per_capture(args, paths)
        )
        parts = [r.value for r in results if r.ok]
        if fmt == "parquet":
            _join_parquet(parts, args.output, args.limit, fields, args.tz)
        elif fmt in ("table", "cards"):
            events = (ev for part in parts for ev in _unpickled(part["file"]))
            _write_events(args, fmt, cols, _limited(events, args.limit))
        else:
            with output_sink(args.output) as out:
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
        with parquet_writer(temp, schema) as writer:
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


def _rolled_events(args: argparse.Namespace, fmt: str, cols: List[str], fields: List[str]) -> None:
    """The rolled files as one sequence, merged in time order by the API; each
    file gets its own lenient selection (a process may be in some files only)."""
    select = fields if "timestamp" in fields else fields + ["timestamp"]
    with rolled_sequence(args) as seq:
        span = seq.time_span

        def where(cap: Capture) -> Any:
            return selection(cap, args, lenient=True, span=span)

        if fmt == "parquet":
            return _rolled_parquet(args, seq, where, fields)
        if fmt in ("timesketch", "ecs") and seq.overlapping:
            with output_sink(args.output) as out:
                write_texts(out, _merged_siem_texts(seq, where, fmt, fields, args))
            return None
        if fmt in ("timesketch", "ecs"):
            # files one after the other: each file's lines in turn
            def lines() -> Iterator[bytes]:
                left = args.limit
                for cap in seq.captures:
                    if left is not None and left <= 0:
                        break
                    texts = _siem_texts(
                        cap, where(cap), fmt, fields, args.threads, left, seq.computer
                    )
                    for text, count in texts:
                        yield text
                        left = None if left is None else left - count

            with output_sink(args.output) as out:
                write_texts(out, lines())
            return None
        events = siem.with_network_columns(
            seq.events(where, select, threads=args.threads, limit=args.limit)
        )
        _write_events(args, fmt, cols, _tagged_last(events, seq.computer))


def _rolled_parquet(
    args: argparse.Namespace, seq: Any, where: Callable[[Capture], Any], fields: List[str]
) -> None:
    plain = [f for f in fields if f != "event_index"]
    table = seq.to_arrow(where, plain, threads=args.threads, keep_pages=False).read_all()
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
