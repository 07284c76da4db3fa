"""The event fields the reader knows, what each holds and how it is filtered."""

from __future__ import annotations

from typing import Dict, Iterable, NamedTuple, Sequence, Tuple

from .errors import FieldError

# Filter kinds: text fields take patterns, "compare" fields take the six
# comparisons, and fields with no kind cannot be filtered on at all.
TEXT = "text"
COMPARE = "compare"

# Value kinds: how a value looks in an event dict (and so in a parquet column).
STR = "str"
INT = "int"
BOOL = "bool"
MAYBE_BOOL = "maybe_bool"  # True, False, or the text "n/a"
DETAIL = "detail"  # a dict (a str only when the core could not parse it)
ADDRESSES = "addresses"  # a list of unsigned 64-bit return addresses


class Field(NamedTuple):
    name: str
    title: str
    filter_kind: "str | None"
    value_kind: str


# How each native value kind looks in an event dict: time stamps, durations
# and authentication ids arrive as the texts the reader shows.
_DICT_KINDS = {
    "text": STR,
    "dict_text": STR,
    "timestamp": STR,
    "duration": STR,
    "u64": STR,
    "u32": INT,
    "i64": INT,
    "bool": BOOL,
    "opt_bool": MAYBE_BOOL,
    "addr_list": ADDRESSES,
}


def _field(row: dict) -> Field:
    filter_kind = TEXT if row["regex"] else COMPARE if row["comparison"] else None
    # the batch read parses the detail text into a dict
    value_kind = DETAIL if row["name"] == "detail" else _DICT_KINDS[row["value_kind"]]
    return Field(row["name"], row["title"], filter_kind, value_kind)


def _schema() -> Tuple[dict, ...]:
    from ._pml_core import field_schema  # the core's registry is the one schema

    return tuple(field_schema())


_SCHEMA = _schema()
_FIELD_TABLE: Tuple[Field, ...] = tuple(_field(row) for row in _SCHEMA)

# The core's value kind of each field, which decides its Arrow column type.
COLUMN_KINDS: Dict[str, str] = {row["name"]: row["value_kind"] for row in _SCHEMA}

FIELDS = {f.name: f for f in _FIELD_TABLE}
FIELD_NAMES: Tuple[str, ...] = tuple(FIELDS)

DEFAULT_FIELDS: Tuple[str, ...] = (
    "timestamp",
    "process_name",
    "pid",
    "operation",
    "path",
    "result",
    "detail",
)


def unknown_field_message(name: str) -> str:
    return f"unknown field {name!r}; known fields: {', '.join(FIELD_NAMES)}"


def check_fields(fields: "Sequence[str] | str | None") -> Tuple[str, ...]:
    """Validate a field selection: None gives the default set, a text is
    split at commas, repeats are dropped, unknown names raise FieldError
    (a ValueError)."""
    if fields is None:
        return DEFAULT_FIELDS
    if isinstance(fields, str):
        fields = [f.strip() for f in fields.split(",") if f.strip()]
    names: list = []
    for name in fields:
        if not isinstance(name, str):
            raise TypeError(f"field names must be str, not {type(name).__name__}")
        if name not in FIELDS:
            raise FieldError(unknown_field_message(name))
        if name not in names:
            names.append(name)
    if not names:
        raise FieldError("no fields selected")
    return tuple(names)


def titles(fields: Iterable[str]) -> list:
    """Column titles for the given field names."""
    return [FIELDS[f].title for f in fields]
