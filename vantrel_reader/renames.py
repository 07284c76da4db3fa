"""Files followed through their names.

A file written as "dl7731.partial" and renamed to "updater.exe" is one file:
its writes belong to "updater.exe", its final name, and "dl7731.partial" is
an earlier name of it. Successful rename operations of the capture (their
detail's "FileName" is the new full path) are replayed in event order: each
rename moves the file's identity from the old name to the new one, so
chains (a -> b -> c) and renames across folders are followed, a name
used again later for another file is told apart by time, and a rename that
failed changes nothing.

The answer is a list of `Span`s: "from event i to event j, the name k (as
lower-case text) is the file whose final name is F, earlier names E". Events
on names that were never renamed are not listed (their final name is their
own).
"""

from __future__ import annotations

import dataclasses
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple

if TYPE_CHECKING:
    from .capture import Capture

RENAME_OPERATIONS = (
    "SetRenameInformationFile",
    "SetRenameInformationEx",
    "SetRenameInformationExBypassAccessCheck",
)
RENAME_WHERE = (
    'event_class == "File System" and operation ~ "^('
    + "|".join(RENAME_OPERATIONS)
    + ')$" and result == "SUCCESS"'
)
LAST_EVENT = (1 << 63) - 1


@dataclasses.dataclass(frozen=True)
class Span:
    key: str  # the name, lower case
    first_event: int  # the span's first and last event index, inclusive
    last_event: int
    final_name: str
    earlier_names: Tuple[str, ...]


def name_key(path: str) -> str:
    return path.lower()


def rename_target(detail: Any) -> Optional[str]:
    """The new full path of a rename event's detail, as event paths show it."""
    if not isinstance(detail, dict):
        return None
    name = detail.get("FileName")
    if not isinstance(name, str) or not name:
        return None
    for prefix in ("\\??\\", "\\\\?\\"):
        if name.startswith(prefix) and len(name) > len(prefix) + 1 and name[len(prefix) + 1] == ":":
            return name[len(prefix) :]
    return name


def read_renames(cap: "Capture") -> List[Tuple[int, str, str]]:
    """(event index, old path, new path) of every successful rename, in
    event order."""
    out = []
    for ev in cap.events(RENAME_WHERE, ["path", "detail"]):
        new = rename_target(ev["detail"])
        if new and ev["path"]:
            out.append((ev["event_index"], ev["path"], new))
    return out


def follow(renames: List[Tuple[int, str, str]]) -> List[Span]:
    """The spans of names that took part in renames (see the module doc)."""
    names: List[List[str]] = []  # per file: its names in order
    current: Dict[str, Tuple[int, int]] = {}  # key -> (file, first event of the span)
    closed: List[Tuple[str, int, int, int]] = []
    ended: Dict[str, int] = {}  # key -> the event its last span ended at
    for index, old, new in renames:
        ko, kn = name_key(old), name_key(new)
        if ko in current:
            file, since = current.pop(ko)
        else:  # first sighting: the file had this name since the name was last free
            file, since = len(names), ended.get(ko, -1) + 1
            names.append([old])
        closed.append((ko, since, index, file))
        ended[ko] = index
        if kn in current and kn != ko:  # a file replaced by the rename ends here
            gone, gone_since = current.pop(kn)
            closed.append((kn, gone_since, index, gone))
        current[kn] = (file, index + 1)
        if names[file][-1] != new:
            names[file].append(new)
    for key, (file, since) in current.items():
        closed.append((key, since, LAST_EVENT, file))
    spans = []
    for key, first, last, file in closed:
        if first > last:
            continue
        chain = names[file]
        earlier = tuple(dict.fromkeys(n for n in chain[:-1] if n != chain[-1]))
        spans.append(Span(key, first, last, chain[-1], earlier))
    spans.sort(key=lambda s: (s.key, s.first_event))
    return spans


class FileNames:
    """The final name of a path at an event, from the capture's renames."""

    def __init__(self, spans: List[Span]):
        self.spans: Dict[str, List[Span]] = {}
        for s in spans:
            self.spans.setdefault(s.key, []).append(s)

    @classmethod
    def of(cls, cap: "Capture") -> "FileNames":
        return cls(follow(read_renames(cap)))

    def __bool__(self) -> bool:
        return bool(self.spans)

    def final(self, path: str, event_index: int) -> Tuple[str, Tuple[str, ...]]:
        """(final name, earlier names) of the file `path` names at that event."""
        for s in self.spans.get(name_key(path), ()):
            if s.first_event <= event_index <= s.last_event:
                return s.final_name, s.earlier_names
        return path, ()
