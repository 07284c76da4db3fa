"""`processes` and `modules`."""

from __future__ import annotations

import argparse
import itertools
import sys
from typing import (
    Any,
    Dict,
    Iterator,
    List,
    Mapping,
    Optional,
    Sequence,
    TextIO,
    Tuple,
)

from .. import fleet
from ..capture import Capture
from ..errors import UsageError
from ..processes import ProcessNode, shown_process
from ..text import (
    MAX_INDENT,
    cell_text,
    json_text,
    printable,
    write_json_tree,
)
from .options import finish, open_in_worker, open_one, run_captures, several
from .output import csv_out, csv_raw, fit_width, json_out, write_table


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


def write_process_tree(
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
    write_table(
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
    if several(args):
        return cmd_processes_many(args)
    with open_one(args) as cap:
        if args.format == "json" and args.tree:
            walk = ((depth, shown_process(p)) for depth, p in tree_walk(cap.process_tree()))
            write_json_tree(sys.stdout, walk)
            sys.stdout.write("\n")
        elif args.format == "json":
            json_out(sys.stdout, [shown_process(p) for p in cap.processes()])
        elif args.format == "csv":
            listed = [p for _, p in tree_walk(cap.process_tree())] if args.tree else cap.processes()
            procs = [shown_process(p) for p in listed]
            keys = list(procs[0]) if procs else list(PROCESS_KEYS)
            csv_out(sys.stdout, keys, ([p.get(k) for k in keys] for p in procs), csv_raw(args))
        elif args.tree:
            write_process_tree(cap, sys.stdout, fit_width(sys.stdout, args))
        else:
            rows = [[p[k] for k in PROCESS_KEYS] for p in cap.processes()]
            write_table(
                sys.stdout,
                PROCESS_TITLES,
                rows,
                right=(0, 1, 2),
                caps=(10, 10, 10, 20, 20, None),
                width=fit_width(sys.stdout, args),
            )


MODULE_KEYS = ("base_address", "size", "path", "version", "company", "description")


def cmd_modules(args: argparse.Namespace) -> None:
    if (args.process_index is None) == (args.pid is None):
        raise UsageError("give a PROCESS_INDEX or --pid PID (not both)")
    with open_one(args) as cap:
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
                json_out(sys.stdout, [m for _, m in listing])
            else:
                json_out(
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
            csv_out(sys.stdout, titles_, rows, csv_raw(args))
        else:
            off = len(lead)
            write_table(
                sys.stdout, titles_, rows, right=range(off + 2), width=fit_width(sys.stdout, args)
            )


def processes_worker(path: str, args: argparse.Namespace) -> Dict[str, Any]:
    with open_in_worker(path, args) as cap:
        out: Dict[str, Any] = {
            "capture": fleet.capture_name(path),
            "computer": fleet.computer_name(cap),
        }
        if args.tree:
            # flat rows: a deep tree crosses to the parent process without
            # recursion (pickle would recurse into nested dicts)
            roots = cap.process_tree()
            out["walk"] = list(tree_walk(roots))
            out["rows"] = [(prefix, n.process) for prefix, n in tree_rows(roots)]
        else:
            out["processes"] = cap.processes()
    return out


def cmd_processes_many(args: argparse.Namespace) -> None:
    _, results = run_captures(args, processes_worker)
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
            json_out(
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
        keys = list(listed[0][1]) if listed else list(PROCESS_KEYS)
        csv_out(
            out,
            ["capture", "computer"] + keys,
            ([v["capture"], v["computer"]] + [p.get(k) for k in keys] for v, p in listed),
            csv_raw(args),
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
            write_table(
                out,
                ["Index", "PID", "Process", "Command Line"],
                rows,
                right=(0, 1),
                caps=(None, None, 40, None),
                width=fit_width(out, args),
            )
    else:
        rows = [
            [v["capture"], v["computer"]] + [p[k] for k in PROCESS_KEYS]
            for v in values
            for p in v["processes"]
        ]
        write_table(
            out,
            ["Capture", "Computer"] + list(PROCESS_TITLES),
            rows,
            right=(2, 3, 4),
            caps=(24, 16, 10, 10, 10, 20, 20, None),
            width=fit_width(out, args),
        )
    finish(results)
