"""The names the reader gives event classes, operations, sub-operations,
results and categories (fixed data, the same for every capture), as the
core's own tables hold them."""

from __future__ import annotations

from typing import Dict, Tuple

from ._pml_core import name_tables

_TABLES = name_tables()

EVENT_CLASSES: Dict[int, str] = dict(sorted(_TABLES["event_classes"].items()))

# (event class, operation code) -> name
OPERATIONS: Dict[Tuple[int, int], str] = dict(sorted(_TABLES["operations"].items()))

# file-system operation code -> {sub-operation code: name}
SUB_OPERATIONS: Dict[int, Dict[int, str]] = {}
for (_op, _sub), _name in sorted(_TABLES["sub_operations"].items()):
    SUB_OPERATIONS.setdefault(_op, {})[_sub] = _name

# NTSTATUS code -> name
RESULTS: Dict[int, str] = dict(sorted(_TABLES["results"].items()))

# (event class, operation) -> category, before any refinement from the detail
TABLE_CATEGORIES: Dict[Tuple[int, int], str] = dict(sorted(_TABLES["categories"].items()))

# Read and write before their metadata forms
CATEGORIES = tuple(
    sorted(set(TABLE_CATEGORIES.values()), key=lambda c: ("Metadata" in c, "Write" in c))
)

# File-system operations that carry a sub-operation in their first detail byte.
FS_SUB_OPERATION_CODES = tuple(sorted(SUB_OPERATIONS))
FS_PLUG_AND_PLAY = 47
NETWORK = 5
