"""What the viewer shows of one event, the process tree and the summaries:
the work of the requests that may take long on a hostile capture (a stack
of 65,535 frames in a process of 100,000 modules, a tree of 100,000
processes). It runs in the viewer's own process or in a helper process
(see `heavy`); either way the answer is plain data, bounded in size."""

from __future__ import annotations

import threading
from typing import Any, Dict, List, Optional

from ..fields import FIELDS
from ..processes import build_process_tree

# Bounds of one answer: the processes of one page of the tree, the parents,
# modules and stack frames of one event's properties (those past the bound
# are counted).
MAX_PROCESSES = 5000
MAX_PARENTS = 100
MAX_MODULES = 5000
MAX_FRAMES = 5000
SUMMARY_KINDS = ("processes", "files", "registry", "network")


class Details:
    """The heavy answers of the viewer over one open capture."""

    def __init__(self, cap: Any, tz: Any):
        self.cap = cap
        self.core = cap.core
        self.tz = tz
        self.total = len(cap)
        self._lock = threading.Lock()
        self._processes: Optional[List[dict]] = None
        self._tree_rows: Optional[List[dict]] = None

    def read(self, indices: List[int], fields: List[str]) -> List[dict]:
        """Events by index; an event the capture cannot give is a row with
        "unreadable" instead of failing its page."""
        try:
            return self.core.read_events_batch(indices, fields, self.tz)
        except (RuntimeError, IndexError, ValueError):
            rows = []
            for i in indices:
                try:
                    rows.extend(self.core.read_events_batch([i], fields, self.tz))
                except (RuntimeError, IndexError, ValueError) as exc:
                    rows.append({"event_index": i, "unreadable": str(exc)})
            return rows

    # -- processes -----------------------------------------------------------

    def processes(self) -> List[dict]:
        if self._processes is None:
            self._processes = self.cap.processes()
        return self._processes  # read once: a capture may shrink while open

    def process_tree(self, start: int = 0, count: int = MAX_PROCESSES) -> dict:
        """A page of the depth-first rows of the tree (`count` at most
        MAX_PROCESSES from `start`) and the number of rows."""
        with self._lock:
            if self._tree_rows is None:
                self._tree_rows = self._process_rows()
        rows = self._tree_rows
        start = max(0, start)
        count = max(0, min(count, MAX_PROCESSES))
        return {"processes": rows[start : start + count], "start": start, "total": len(rows)}

    def _process_rows(self) -> List[dict]:
        """Depth-first rows: each process with its depth and the process
        index of its parent in the tree (None for the roots)."""
        rows: List[dict] = []
        for root in build_process_tree(self.processes()):
            parents: Dict[int, Optional[int]] = {root.process_index: None}
            for depth, node in root.walk():
                p = node.process
                for child in node.children:
                    parents[child.process_index] = p["process_index"]
                rows.append(
                    {
                        "process_index": p["process_index"],
                        "pid": p["pid"],
                        "process_name": p["process_name"],
                        "command_line": p["command_line"],
                        "image_path": p["image_path"],
                        "user": p["user"],
                        "depth": depth,
                        "parent": parents[p["process_index"]],
                    }
                )
        return rows

    def process_info(self, process_index: Any) -> Optional[dict]:
        procs = {p["process_index"]: p for p in self.processes()}
        proc = procs.get(process_index)
        if proc is None:
            return None
        chain: List[Dict[str, Any]] = []
        seen = {process_index}
        parent = proc.get("parent_process_index")
        more = 0
        while parent in procs and parent not in seen:
            seen.add(parent)
            p = procs[parent]
            if len(chain) < MAX_PARENTS:
                chain.append(
                    {k: p[k] for k in ("process_index", "pid", "process_name", "command_line")}
                )
            else:
                more += 1
            parent = p.get("parent_process_index")
        try:
            modules = self.cap.modules(process_index)
        except (IndexError, TypeError, RuntimeError):
            modules = []
        return {
            "process": proc,
            "parents": chain,
            "more_parents": more,
            "modules": modules[:MAX_MODULES],
            "modules_total": len(modules),
        }

    # -- one event -----------------------------------------------------------

    def event(self, index: int) -> Optional[dict]:
        if not 0 <= index < self.total:
            return None
        (ev,) = self.read([index], list(FIELDS))
        if "unreadable" in ev:
            return {"event": ev, "stack": [], "process": None}
        stack = self.cap.stack(index)
        frames = [
            {
                "address": f"0x{f.address:x}",
                "location": str(f),
                "module_path": f.module_path,
                "offset": None if f.offset is None else f"0x{f.offset:x}",
                "function": f.function,
                "source": f.source or None,
                "inlined": [str(i) for i in f.inlined],
            }
            for f in stack[:MAX_FRAMES]
        ]
        return {
            "event": ev,
            "stack": frames,
            "stack_total": len(stack),
            "process": self.process_info(ev.get("process_index")),
        }

    # -- summaries -----------------------------------------------------------

    def summary(self, kind: str, top: int) -> Optional[List[dict]]:
        """The summary's rows, or None when there is no such summary."""
        func = getattr(self.cap, "summary", None)
        if not callable(func) or kind not in SUMMARY_KINDS:
            return None
        try:
            return _records(func(kind, top=top))
        except Exception as exc:  # the summary's own error, shown as text
            raise SummaryError(f"summary failed: {exc}") from None


class SummaryError(Exception):
    """A summary that failed; its text is the answer."""


def _records(table: Any) -> List[dict]:
    if hasattr(table, "to_pylist"):
        return table.to_pylist()
    if hasattr(table, "to_dict"):
        return table.to_dict("records")
    return list(table)
