"""`info`: system details, event count, time span, events per class."""

from __future__ import annotations

import argparse
import sys
from typing import (
    Any,
    Dict,
    List,
    TextIO,
    Tuple,
)

from .. import fleet
from ..capture import Capture
from ..report import SYSTEM_KEYS  # the details shown first, as in the report
from ..text import (
    printable,
)
from ..tz import format_tz
from .options import finish, open_in_worker, open_one, run_captures, several
from .output import csv_out, csv_raw, fit_width, json_out, write_table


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


def write_info(cap: Capture, out: TextIO) -> None:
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
    if several(args):
        return cmd_info_many(args)
    with open_one(args) as cap:
        if args.format == "json":
            json_out(sys.stdout, _info_value(cap))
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
            csv_out(sys.stdout, ["Key", "Value"], rows, csv_raw(args))
        else:
            write_info(cap, sys.stdout)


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
    with open_in_worker(path, args) as cap:
        value = _info_value(cap)
    value.pop("capture")
    return dict(
        {
            "capture": fleet.capture_name(path),
            "computer": value["system"].get(fleet.COMPUTER_KEY, ""),
            "path": path,
        },
        **value,
    )


def cmd_info_many(args: argparse.Namespace) -> None:
    _, results = run_captures(args, info_worker)
    values = [r.value for r in results if r.ok]
    if args.format == "json":
        json_out(sys.stdout, values)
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
            csv_out(sys.stdout, [t for _, t in INFO_COLUMNS], rows, csv_raw(args))
        else:
            for row in rows:
                row[2] = f"{row[2]:,}"
            write_table(
                sys.stdout,
                [t for _, t in INFO_COLUMNS],
                rows,
                right=(2,),
                width=fit_width(sys.stdout),
            )
    finish(results)
