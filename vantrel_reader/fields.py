"""The event fields the reader knows, what each holds and how it is filtered."""

from __future__ import annotations

from typing import Iterable, NamedTuple, Sequence, Tuple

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
DETAIL = "detail"          # a dict (a str only when the core could not parse it)
ADDRESSES = "addresses"    # a list of unsigned 64-bit return addresses


class Field(NamedTuple):
    name: str
    title: str
    filter_kind: "str | None"
    value_kind: str


_FIELD_TABLE: Tuple[Field, ...] = (
    Field("event_index", "Event Index", COMPARE, INT),
    Field("event_class", "Event Class", COMPARE, STR),
    Field("operation", "Operation", TEXT, STR),
    Field("duration", "Duration", COMPARE, STR),
    Field("timestamp", "Time of Day", COMPARE, STR),
    Field("result", "Result", TEXT, STR),
    Field("tid", "TID", COMPARE, INT),
    Field("process_index", "Process Index", None, INT),
    Field("process_name", "Process Name", TEXT, STR),
    Field("pid", "PID", COMPARE, INT),
    Field("parent_pid", "Parent PID", COMPARE, INT),
    Field("image_path", "Image Path", TEXT, STR),
    Field("command_line", "Command Line", TEXT, STR),
    Field("user", "User", TEXT, STR),
    Field("company", "Company", TEXT, STR),
    Field("version", "Version", TEXT, STR),
    Field("description", "Description", TEXT, STR),
    Field("integrity", "Integrity", TEXT, STR),
    Field("session", "Session", COMPARE, INT),
    Field("authentication_id", "Authentication ID", COMPARE, STR),
    Field("virtualized", "Virtualized", COMPARE, MAYBE_BOOL),
    Field("is_64_bit", "64-bit", COMPARE, BOOL),
    Field("path", "Path", TEXT, STR),
    Field("category", "Category", TEXT, STR),
    Field("detail", "Detail", TEXT, DETAIL),
    Field("stacktrace", "Stack", None, ADDRESSES),
)

FIELDS = {f.name: f for f in _FIELD_TABLE}
FIELD_NAMES: Tuple[str, ...] = tuple(FIELDS)

DEFAULT_FIELDS: Tuple[str, ...] = (
    "timestamp", "process_name", "pid", "operation", "path", "result", "detail",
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
