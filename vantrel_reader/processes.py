"""Process trees and stack frames resolved against loaded modules."""

from __future__ import annotations

import bisect
import heapq
from dataclasses import dataclass, field
from typing import (
    Any,
    Callable,
    Dict,
    Iterable,
    Iterator,
    List,
    Mapping,
    Optional,
    Sequence,
    Tuple,
    Union,
)


@dataclass
class ProcessNode:
    """One process of the capture with the processes it started."""

    process: Mapping[str, Any]
    children: List["ProcessNode"] = field(default_factory=list)

    @property
    def process_index(self) -> int:
        return self.process["process_index"]

    def walk(self, depth: int = 0) -> Iterator[Tuple[int, "ProcessNode"]]:
        """This node and its descendants, depth first, with their depth."""
        stack = [(depth, self)]
        while stack:
            d, node = stack.pop()
            yield d, node
            stack.extend((d + 1, c) for c in reversed(node.children))

    def to_dict(self) -> Dict[str, Any]:
        """The process dict with a "children" list of the same shape (built
        without recursion: a chain of parents may be any length)."""
        out = dict(self.process, children=[])
        stack = [(self, out)]
        while stack:
            node, d = stack.pop()
            for c in node.children:
                child = dict(c.process, children=[])
                d["children"].append(child)
                stack.append((c, child))
        return out


# The process table's values that stand for "none": no parent known, no
# exit recorded (a process still running), and a virtualization flag other
# than 0 or 1.
NO_PARENT = 0xFFFFFFFF


def shown_process(p: Mapping[str, Any]) -> Dict[str, Any]:
    """A process of the table as JSON and CSV outputs show it: what the
    table leaves unknown is null (empty in CSV) rather than its placeholder
    (parent index 4294967295, end time "0", a virtualization flag that is
    neither 0 nor 1), and the flag is a yes or no."""
    out = dict(p)
    if out.get("parent_process_index") == NO_PARENT:
        out["parent_process_index"] = None
    if out.get("end_time") in ("0", ""):
        out["end_time"] = None
    if "virtualized" in out:
        flag = out["virtualized"]
        out["virtualized"] = bool(flag) if flag in (0, 1) else None
    return out


def build_process_tree(processes: Iterable[Mapping[str, Any]]) -> List[ProcessNode]:
    """Put every process under its parent (by process index).

    Processes whose parent is not in the list are roots. Every process
    appears exactly once: a chain of parents that loops back on itself is
    cut at its lowest process index, which then becomes a root.
    """
    nodes = {p["process_index"]: ProcessNode(p) for p in processes}  # no copy: 1,000,000 may come
    order = sorted(nodes)
    parent_of: Dict[int, int] = {}
    for idx in order:
        parent = nodes[idx].process.get("parent_process_index")
        if isinstance(parent, int) and parent in nodes and parent != idx:
            parent_of[idx] = parent

    roots = [idx for idx in order if idx not in parent_of]
    children: Dict[int, List[int]] = {idx: [] for idx in order}
    for idx in order:
        if idx in parent_of:
            children[parent_of[idx]].append(idx)

    seen = set()

    def mark(start: int) -> None:
        stack = [start]
        while stack:
            i = stack.pop()
            seen.add(i)
            stack.extend(children[i])

    for r in roots:
        mark(r)
    for idx in order:  # what is left hangs in loops
        if idx not in seen:
            children[parent_of.pop(idx)].remove(idx)
            roots.append(idx)
            mark(idx)
    roots.sort()

    for idx in order:
        nodes[idx].children = [nodes[c] for c in children[idx]]
    return [nodes[r] for r in roots]


@dataclass(frozen=True)
class InlineFrame:
    """A function the compiler inlined at a frame's address, with its source line."""

    function: str
    source_file: Optional[str] = None
    line: Optional[int] = None

    def __str__(self) -> str:
        place = source_text(self.source_file, self.line)
        return f"{self.function} ({place})" if place else self.function


@dataclass(frozen=True)
class Frame:
    """One return address of a stack trace, with the module it lies in and,
    when symbols for that module were found, the function, its source line
    and the functions inlined there (innermost first)."""

    address: int
    module_path: Optional[str] = None
    module_base: Optional[int] = None
    function: Optional[str] = None
    function_offset: Optional[int] = None
    source_file: Optional[str] = None
    line: Optional[int] = None
    inlined: Tuple[InlineFrame, ...] = ()

    @property
    def module(self) -> Optional[str]:
        """The module's file name (the last part of its path)."""
        if self.module_path is None:
            return None
        return module_name(self.module_path)

    @property
    def offset(self) -> Optional[int]:
        if self.module_base is None:
            return None
        return self.address - self.module_base

    @property
    def location(self) -> str:
        """ "module!function+0x1a", "module+0x1a2b", or "" outside every module."""
        return str(self) if self.module_path is not None else ""

    @property
    def source(self) -> str:
        """ "file:line" of the frame where the symbols have it, else ""."""
        return source_text(self.source_file, self.line)

    def __str__(self) -> str:
        if self.module_path is None:
            return f"0x{self.address:x}"
        if self.function is not None:
            return f"{self.module}!{self.function}+0x{self.function_offset or 0:x}"
        return f"{self.module}+0x{self.offset:x}"


def module_name(path: str) -> str:
    """A module's file name: the last part of its path."""
    return path.replace("/", "\\").rsplit("\\", 1)[-1]


def source_text(source_file: Optional[str], line: Optional[int]) -> str:
    if not source_file:
        return ""
    return f"{source_file}:{line}" if line else source_file


class ModuleMap:
    """The address ranges of a list of modules, cut where they overlap so
    that the first module in list order owns each address (as the
    capturing tool shows them), sorted for binary search. Modules of size 0
    own nothing. Built in O(n log n) and asked in O(log n)."""

    __slots__ = ("starts", "ends", "owners")

    def __init__(self, modules: Sequence[Mapping[str, Any]]):
        spans = []
        for order, m in enumerate(modules):
            base, size = m["base_address"], m["size"]
            if size:
                spans.append((base, min(base + size, 1 << 64), order))
        self.starts: List[int] = []
        self.ends: List[int] = []
        self.owners: List[Mapping[str, Any]] = []
        if not spans:
            return
        spans.sort()
        points = sorted({p for base, end, _ in spans for p in (base, end)})
        active: List[Tuple[int, int]] = []  # (list order, end), lowest order on top
        nxt = 0
        for k in range(len(points) - 1):
            here = points[k]
            while nxt < len(spans) and spans[nxt][0] == here:
                heapq.heappush(active, (spans[nxt][2], spans[nxt][1]))
                nxt += 1
            while active and active[0][1] <= here:
                heapq.heappop(active)  # ended; those below the top go when they surface
            if not active:
                continue
            owner = active[0][0]
            if self.ends and self.ends[-1] == here and self.owners[-1] is modules[owner]:
                self.ends[-1] = points[k + 1]
            else:
                self.starts.append(here)
                self.ends.append(points[k + 1])
                self.owners.append(modules[owner])

    def __len__(self) -> int:
        return len(self.starts)

    def find(self, address: int) -> Optional[Mapping[str, Any]]:
        """The module that owns the address, or None."""
        i = bisect.bisect_right(self.starts, address) - 1
        if i >= 0 and address < self.ends[i]:
            return self.owners[i]
        return None


# Where the kernel's half of the address space starts, on 64-bit and on
# 32-bit systems.
KERNEL_START_64 = 0xFFFF800000000000
KERNEL_START_32 = 0x80000000


def is_kernel_address(address: int, bits: int = 64) -> bool:
    return address >= (KERNEL_START_64 if bits == 64 else KERNEL_START_32)


# Looks a module and the offset in it up in the symbols: the Frame fields
# function, function_offset, source_file, line, inlined, or None.
SymbolLookup = Callable[[Mapping[str, Any], int], Optional[Dict[str, Any]]]


def resolve_stack(
    addresses: Sequence[int],
    modules: Union[Sequence[Mapping[str, Any]], ModuleMap],
    kernel: Optional[ModuleMap] = None,
    symbols: Optional[SymbolLookup] = None,
    bits: int = 64,
) -> List[Frame]:
    """Place each address in the module whose range holds it (the first
    in list order where modules overlap); an address in the kernel's range
    that no module of the process holds is looked up in ``kernel`` (the
    kernel modules of the capture). Addresses outside every module stay
    plain. ``symbols`` names the functions where it can."""
    own = modules if isinstance(modules, ModuleMap) else ModuleMap(modules)
    frames = []
    for addr in addresses:
        m = own.find(addr)
        if m is None and kernel is not None and is_kernel_address(addr, bits):
            m = kernel.find(addr)
        if m is None:
            frames.append(Frame(addr))
            continue
        base = m["base_address"]
        named = symbols(m, addr - base) if symbols is not None else None
        frames.append(
            Frame(addr, m["path"], base, **named) if named else Frame(addr, m["path"], base)
        )
    return frames
