"""`tour`: a guided look at a capture."""

from __future__ import annotations

import argparse
import sys
from typing import (
    List,
    TextIO,
    Tuple,
)

from ..capture import Capture
from ..expr import Filter, select
from ..symbols import write_report as write_symbols_report
from .events import write_record
from .info import write_info
from .options import PROG, open_one
from .output import terminal_width
from .processes import write_process_tree
from .show import write_stack

TOUR_WHERE = (
    '(operation == "RegSetValue"',
    ' and path contains "\\CurrentVersion\\Run")',
    'or operation == "TCP Connect"',
)


TOUR_EXAMPLES = 5


TOUR_PROCESSES = 15


def _heading(out: TextIO, text: str) -> None:
    out.write(f"\n{text}\n{'=' * len(text)}\n")


def cmd_tour(args: argparse.Namespace) -> None:
    out = sys.stdout
    name = args.capture
    width = min(terminal_width(), 100)
    with open_one(args) as cap:
        _heading(out, "The capture")
        out.write(f"$ {PROG} info {name}\n\n")
        write_info(cap, out)

        _heading(out, "Who ran what")
        out.write(f"$ {PROG} processes {name} --tree\n\n")
        more = write_process_tree(cap, out, terminal_width(), limit=TOUR_PROCESSES)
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
            write_record(out, ev, width)
        if total > TOUR_EXAMPLES:
            out.write(f"\n... {total - TOUR_EXAMPLES:,} more\n")
        if not found:
            out.write("(no such events in this capture)\n")
            return

        first = next((ev for ev in found if ev["operation"] == "RegSetValue"), found[0])
        index = first["event_index"]
        _heading(out, f"Which code did it: the stack of event {index}")
        out.write(f"$ {PROG} stack {name} {index}\n\n")
        write_stack(cap, out, index, width=terminal_width())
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
