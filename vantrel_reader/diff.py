"""What one capture has that another does not: processes, loaded modules,
autostart registry writes, files written under system and user folders (by
the name they end with after the capture's renames, "renamed from" their
earlier names), remote endpoints.

    with vantrel_reader.open("clean.pml") as base, vantrel_reader.open("host.pml") as cap:
        for item in base.diff(cap).items():
            print(item["kind"], item["item"])

Things are compared by what they are, not by when or by whom: a process by
its image path and command line (never its PID or times), a module, file or
registry value by its path (letter case ignored, and the user folder's name
under \\Users\\ ignored, so two machines with different users compare), an
autostart value by its path and data, an endpoint by the remote address and
port.
"""

from __future__ import annotations

import dataclasses
import json
import re
from typing import TYPE_CHECKING, Any, Dict, Iterator, List

from .expr import Filter, Where, as_filter, escape_pattern
from .renames import FileNames
from .siem import shown_ends

if TYPE_CHECKING:
    from .capture import Capture

KINDS = ("processes", "modules", "autostart", "files", "endpoints")
COLUMNS = ("kind", "item", "detail", "process", "count")
TITLES = ("Kind", "Item", "Detail", "Process", "Count")

# Registry locations whose values start programs: run keys (Run, RunOnce,
# RunOnceEx, RunServices...; also under Policies and WOW6432Node), logon and
# shell hooks, debugger redirection, services' images and DLLs, Active Setup.
AUTOSTART_PATTERNS = (
    r"\\CurrentVersion\\Run",
    r"\\CurrentVersion\\Policies\\Explorer\\Run\\",
    r"\\Windows NT\\CurrentVersion\\Winlogon\\",
    r"\\Windows NT\\CurrentVersion\\Image File Execution Options\\",
    r"\\Windows NT\\CurrentVersion\\Windows\\(AppInit_DLLs|Load|Run)$",
    r"\\Windows NT\\CurrentVersion\\SilentProcessExit\\",
    r"\\CurrentVersion\\Explorer\\(User )?Shell Folders\\",
    r"\\ControlSet[0-9]*\\Services\\[^\\]+\\(ImagePath|Parameters\\ServiceDll)$",
    r"\\CurrentControlSet\\Services\\[^\\]+\\(ImagePath|Parameters\\ServiceDll)$",
    r"\\Active Setup\\Installed Components\\[^\\]+\\StubPath$",
    r"\\Environment\\UserInitMprLogonScript$",
)
AUTOSTART_RE = re.compile("|".join(AUTOSTART_PATTERNS), re.IGNORECASE)

# Folders whose writes are compared: the system root and these top folders
# of any drive (or volume device).
WATCHED_FOLDERS = ("Windows", "Users", "ProgramData", "Program Files", "Program Files (x86)")
_DRIVE = r"^(?:[A-Za-z]:|\\Device\\HarddiskVolume[0-9]+)"
_USERS_RE = re.compile(r"(\\users\\)[^\\]+(?=\\|$)", re.IGNORECASE)


@dataclasses.dataclass
class CaptureDiff:
    """What ``capture`` has that ``baseline`` does not, by kind; each item
    a dict with "item", "detail", "process" and "count" (how often the
    capture has it)."""

    baseline: str
    capture: str
    processes: List[Dict[str, Any]] = dataclasses.field(default_factory=list)
    modules: List[Dict[str, Any]] = dataclasses.field(default_factory=list)
    autostart: List[Dict[str, Any]] = dataclasses.field(default_factory=list)
    files: List[Dict[str, Any]] = dataclasses.field(default_factory=list)
    endpoints: List[Dict[str, Any]] = dataclasses.field(default_factory=list)

    def items(self) -> Iterator[Dict[str, Any]]:
        """Every item as a flat dict with its "kind", kind by kind."""
        for kind in KINDS:
            for item in getattr(self, kind):
                yield dict(kind=kind, **item)

    def __len__(self) -> int:
        return sum(len(getattr(self, kind)) for kind in KINDS)

    def to_dict(self) -> Dict[str, Any]:
        return dataclasses.asdict(self)


class _Collector:
    """Things of one kind keyed by what they are; first sighting kept."""

    def __init__(self) -> None:
        self.found: Dict[Any, Dict[str, Any]] = {}

    def add(self, key: Any, item: str, detail: str = "", process: str = "") -> None:
        entry = self.found.get(key)
        if entry is None:
            self.found[key] = {"item": item, "detail": detail, "process": process, "count": 1}
        else:
            entry["count"] += 1


def path_key(path: str) -> str:
    """A path as compared: letter case folded, user folder names ignored."""
    return _USERS_RE.sub(r"\1*", path).casefold()


def _files_pattern(system_root: str) -> str:
    folders = list(WATCHED_FOLDERS)
    root = system_root.rstrip("\\").rsplit("\\", 1)[-1]
    if root and root.casefold() not in (f.casefold() for f in folders):
        folders.append(root)
    names = "|".join(escape_pattern(f) for f in folders)
    return _DRIVE + r"\\(?:" + names + r")\\"


def summarize(cap: "Capture", where: Where = None) -> Dict[str, Dict[Any, Dict[str, Any]]]:
    """Every thing of every kind in a capture, keyed for comparison. With
    ``where``, what the matching events show: the processes that have
    such events (with their modules), and the events' loaded modules,
    autostart writes, files and endpoints."""
    kinds = {kind: _Collector() for kind in KINDS}
    processes = cap.processes()
    if where is not None:
        where = as_filter(where)
        chosen = {index for index, _ in cap.count("process_index", where)}
        processes = [p for p in processes if p["process_index"] in chosen]

    def events(own: Where, fields: List[str]) -> Iterator[Dict[str, Any]]:
        both = own if where is None else Filter.all_of([as_filter(own), where])
        return cap.events(both, fields)

    for p in processes:
        kinds["processes"].add(
            (p["image_path"].casefold(), p["command_line"]),
            p["image_path"],
            p["command_line"],
            p["process_name"],
        )
        try:
            modules = cap.modules(p["process_index"])
        except (IndexError, RuntimeError):
            modules = []
        for m in modules:
            kinds["modules"].add(
                path_key(m["path"]),
                m["path"],
                " ".join(x for x in (m["company"], m["version"]) if x),
                p["process_name"],
            )

    for ev in events('operation == "Load Image"', ["path", "process_name"]):
        kinds["modules"].add(path_key(ev["path"]), ev["path"], "", ev["process_name"])

    autostart = "|".join(AUTOSTART_PATTERNS)
    for ev in events(
        {"AND": [["operation", "regex", "^RegSetValue$"], ["path", "regex", autostart]]},
        ["path", "detail", "process_name"],
    ):
        if not AUTOSTART_RE.search(ev["path"]):
            continue
        data = _detail_data(ev["detail"])
        kinds["autostart"].add((path_key(ev["path"]), data), ev["path"], data, ev["process_name"])

    # Files by the name they end with after the capture's renames: a file
    # written elsewhere and renamed into a watched folder counts there.
    root = cap.system_details.get("System Root", "")
    files_re = re.compile(_files_pattern(root), re.IGNORECASE)
    names = FileNames.of(cap)
    files: Any = {
        "AND": [["event_class", "==", "File System"], ["path", "regex", _files_pattern(root)]]
    }
    if names:
        files = 'event_class == "File System" and category == "Write"'
    for ev in events(files, ["path", "category", "operation", "process_name"]):
        if ev["category"] != "Write":
            continue
        final, earlier = names.final(ev["path"], ev["event_index"])
        if files_re.search(final):
            detail = ("renamed from " + ", ".join(earlier)) if earlier else ev["operation"]
            kinds["files"].add(path_key(final), final, detail, ev["process_name"])

    fields = ["event_class", "path", "src_host", "dst_host", "operation", "process_name"]
    for ev in events(["event_class", "==", "Network"], fields):
        # an IPv6 address before its port in brackets, as everywhere
        ends = shown_ends(ev)
        if ends is None:
            continue
        remote = ends[1]
        protocol = ev["operation"].split(" ", 1)[0] if " " in ev["operation"] else ""
        kinds["endpoints"].add((protocol, remote.casefold()), remote, protocol, ev["process_name"])
    return {kind: c.found for kind, c in kinds.items()}


def _detail_data(detail: Any) -> str:
    if isinstance(detail, dict):
        value = detail.get("Data", "")
        return value if isinstance(value, str) else json.dumps(value, ensure_ascii=False)
    return str(detail)


def diff(
    baseline: "Capture", capture: "Capture", where: Where = None, baseline_where: Where = None
) -> CaptureDiff:
    """What ``capture`` has that ``baseline`` does not; ``where`` (and
    ``baseline_where``, by default the same) narrows each to what its
    matching events show (see `summarize`)."""
    if baseline_where is None:
        baseline_where = where
    before, after = summarize(baseline, baseline_where), summarize(capture, where)
    result = CaptureDiff(baseline.path, capture.path)
    for kind in KINDS:
        new = [item for key, item in after[kind].items() if key not in before[kind]]
        new.sort(key=lambda item: (item["item"].casefold(), item["detail"]))
        setattr(result, kind, new)
    return result


# -- output ----------------------------------------------------------------------
