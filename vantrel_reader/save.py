"""Saving a capture's selected events as a capture of their own.

The saved capture has the version and pointer width of the original. Event
records are copied byte for byte, in their order (only their place in the
file changes, and the offset index is written anew); the tables are rebuilt
from the values the reader gives: the processes the events name, with their
ancestors and those of their modules that lie whole in the process table,
the strings those records name, every host and port
name, and the system details of the header. Reading the saved capture gives
every field of every saved event as the original gives it.

A :class:`~vantrel_reader.redact.Redactor`, when given, replaces names,
addresses and paths in everything written (see that module).
"""

from __future__ import annotations

import array
import os
from typing import (
    TYPE_CHECKING,
    Any,
    Dict,
    Iterable,
    Iterator,
    List,
    Optional,
    Sequence,
    Set,
    Tuple,
)

from . import pml_writer
from .errors import ArgumentError
from .export import complete_file

if TYPE_CHECKING:
    from .capture import Capture
    from .redact import Redactor

# Records read from the capture at a time.
BLOCK_RECORDS = 65_536

_PROCESS_FIELDS = (
    "process_id",
    "parent_process_id",
    "parent_process_index",
    "authentication_id",
    "session_number",
    "start_time",
    "end_time",
    "is_virtualized",
    "is_64bit",
    "integrity",
    "user",
    "process_name",
    "image_path",
    "command_line",
    "company",
    "version",
    "description",
)
_MODULE_FIELDS = ("base_address", "size", "path", "version", "company", "description", "timestamp")


def check_target(capture_path: str, target: "os.PathLike[str] | str") -> str:
    """The target as text; ArgumentError when it is the capture itself."""
    target = os.fspath(target)
    if os.path.abspath(target) == os.path.abspath(capture_path):
        raise ArgumentError(f"will not save onto the capture itself: {target}")
    try:
        if os.path.samefile(target, capture_path):
            raise ArgumentError(f"will not save onto the capture itself: {target}")
    except OSError:
        pass  # the target does not exist yet
    return target


def _blocks(cap: "Capture", spans: bytes) -> Iterator[Tuple[bytes, Sequence[int]]]:
    """(records back to back, their lengths) for the spans (offset, length,
    process index triples), a block at a time."""
    triples = memoryview(spans).cast("q")
    lengths = triples[1::3]
    for start in range(0, len(lengths), BLOCK_RECORDS):
        stop = min(start + BLOCK_RECORDS, len(lengths))
        yield cap.core.read_spans(triples, start, stop), lengths[start:stop]


def records_of(blocks: Iterable[Tuple[bytes, Sequence[int]]]) -> Iterator[bytes]:
    """The records of blocks one by one."""
    for data, lengths in blocks:
        view = memoryview(data)
        at = 0
        for length in lengths:
            yield bytes(view[at : at + length])
            at += length


def _with_ancestors(records: Dict[int, Dict[str, Any]], chosen: Set[int]) -> List[int]:
    out = set()
    for index in chosen:
        while index in records and index not in out:
            out.add(index)
            index = records[index]["parent_process_index"]
    return sorted(out)


def chosen_processes(cap: "Capture", process_indexes: Set[int]) -> List[Dict[str, Any]]:
    """The process records of `process_indexes` and of their ancestors, with
    their modules (those that lie whole in the process table), by index."""
    every = {p["process_index"]: p for p in cap.core.process_records()}
    chosen = _with_ancestors(every, process_indexes)
    return [p for p in cap.core.process_records(chosen) if "modules" in p]


def build_writer(
    cap: "Capture", processes: Sequence[Dict[str, Any]], redactor: Optional["Redactor"] = None
) -> pml_writer.PmlWriter:
    """A writer holding the header, the given process records and the host
    and port names of `cap`."""
    core = cap.core
    header = dict(core.header_fields())
    is_64bit = header.pop("is_64bit")
    if redactor is not None:
        header = redactor.header(header)
    w = pml_writer.PmlWriter(is_64bit=is_64bit, **header)
    for proc in processes:
        if redactor is not None:
            proc = redactor.process(proc)
        modules = [pml_writer.Module(**{k: m[k] for k in _MODULE_FIELDS}) for m in proc["modules"]]
        w.add_process(
            proc["process_index"], modules=modules, **{k: proc[k] for k in _PROCESS_FIELDS}
        )
    hosts, ports = core.host_and_port_names()
    for key in sorted(hosts):
        name = hosts[key]
        if redactor is not None:
            key, name = redactor.host(key, name)
        w.add_host(key, name)
    for key in sorted(ports):
        w.add_port(key >> 1, ports[key], tcp=key & 1)
    return w


def save(
    cap: "Capture",
    path: "os.PathLike[str] | str",
    indices: Sequence[int],
    redactor: Optional["Redactor"] = None,
) -> int:
    """Writes the events `indices` of `cap` (in that order) as a capture at
    `path`; returns the number saved. The file appears only when complete."""
    target = check_target(cap.path, path)
    core = cap.core
    idx = indices if isinstance(indices, array.array) else array.array("q", indices)
    spans = core.record_spans(idx)
    processes = chosen_processes(cap, set(memoryview(spans).cast("q")[2::3]))
    if redactor is not None:
        redactor.learn(cap, processes)
        redactor.scan(records_of(_blocks(cap, spans)))
    w = build_writer(cap, processes, redactor)
    blocks: Iterable[Tuple[bytes, Sequence[int]]] = _blocks(cap, spans)
    if redactor is not None:
        blocks = redactor.blocks(blocks, 8 if w.is_64bit else 4)
    with complete_file(target, "wb") as f:
        return w.write_stream(f, blocks)
