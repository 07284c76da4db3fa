"""Process trees and stack frames resolved against loaded modules."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Dict, Iterable, Iterator, List, Mapping, Optional, Sequence, Tuple


@dataclass
class ProcessNode:
    """One process of the capture with the processes it started."""

    process: Dict[str, Any]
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
        if parent in nodes and parent != idx:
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
class Frame:
    """One return address of a stack trace, with the module it lies in."""

    address: int
    module_path: Optional[str] = None
    module_base: Optional[int] = None

    @property
    def module(self) -> Optional[str]:
        """The module's file name (the last part of its path)."""
        if self.module_path is None:
            return None
        return self.module_path.replace("/", "\\").rsplit("\\", 1)[-1]

    @property
    def offset(self) -> Optional[int]:
        if self.module_base is None:
            return None
        return self.address - self.module_base

    def __str__(self) -> str:
        if self.module_path is None:
            return f"0x{self.address:x}"
        return f"{self.module}+0x{self.offset:x}"


def resolve_stack(addresses: Sequence[int],
                  modules: Sequence[Mapping[str, Any]]) -> List[Frame]:
    """Place each address in the module whose range holds it; addresses
    outside every module stay plain. The first module in list order wins."""
    ranges = [(m["base_address"], m["base_address"] + m["size"], m["path"])
              for m in modules if m.get("size")]
    frames = []
    for addr in addresses:
        hit = next(((base, path) for base, end, path in ranges if base <= addr < end),
                   None)
        frames.append(Frame(addr, hit[1], hit[0]) if hit else Frame(addr))
    return frames
