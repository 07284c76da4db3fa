"""`show`, `stack` and `save`: one event, its stack, the selection as a capture."""

from __future__ import annotations

import argparse
import sys
import textwrap
from typing import (
    Any,
    Dict,
    List,
    Optional,
    Sequence,
    TextIO,
)

from .. import siem
from ..capture import Capture
from ..errors import UsageError
from ..export import complete_file
from ..processes import Frame, source_text
from ..selection import selection
from ..symbols import write_report as write_symbols_report
from ..text import (
    cell_text,
    printable,
)
from .events import SHOWN_FIELDS, title_of
from .options import open_one
from .output import csv_out, csv_raw, fit_width, json_out, report_written, write_table


def cmd_save(args: argparse.Namespace) -> None:
    from .. import redact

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
    with open_one(args) as cap:
        where = selection(cap, args)
        n = cap.save(args.output, where, threads=args.threads, limit=args.limit, redact=redactor)
    if redactor is not None and args.redact_report:
        with complete_file(args.redact_report) as f:
            redactor.write_report(f)
    report_written(args.output, n)


def _one_event(cap: Capture, index: int, fields: Sequence[str]) -> dict:
    if index < 0 or index >= len(cap):
        raise UsageError(
            f"event index {index} out of range (the capture has "
            f"{len(cap)} events: 0 to {len(cap) - 1})"
        )
    (ev,) = cap.core.read_events_batch([index], list(fields), cap.tz_offset)
    return ev


def cmd_show(args: argparse.Namespace) -> None:
    with open_one(args) as cap:
        ev = _one_event(cap, args.event_index, SHOWN_FIELDS)
        ev.update(siem.network_columns(ev))
        frames = cap.stack(args.event_index)
        out = sys.stdout
        if args.format == "json":
            whole = dict(ev)
            whole["stack"] = [_frame_json(f) for f in frames]
            json_out(out, whole)
            write_symbols_report(cap, args)
            return
        keys = [k for k in ev if k not in ("detail", "event_index")]
        label = max(len(title_of(k)) for k in keys + ["event_index"])
        out.write(f"Event {ev['event_index']}\n")
        for k in keys:
            value = ev[k]
            if k in siem.NETWORK_FIELDS and value is None:
                continue
            if k == "path":
                value = siem.shown_path(ev)
            out.write(f"  {title_of(k):<{label}}  {printable(cell_text(value))}\n")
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


def write_stack(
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
        json_out(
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
        csv_out(out, ["Frame"] + titles, rows, raw)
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
    write_table(out, ["#"] + titles, rows, right=(0,), width=width)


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
    with open_one(args) as cap:
        write_stack(
            cap,
            sys.stdout,
            args.event_index,
            args.format,
            fit_width(sys.stdout, args),
            csv_raw(args),
        )
        write_symbols_report(cap, args)
