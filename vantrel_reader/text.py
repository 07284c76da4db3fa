"""Turning event values into text: escapes, detail text, aligned tables."""

from __future__ import annotations

import json
import re
import shutil
from typing import Any, Iterable, List, Mapping, Optional, Sequence, TextIO, Tuple

# Names that were not valid Unicode in the capture reach Python as lone
# surrogate code points; they cannot be encoded, so they are written as
# backslash escapes (which also happen to be valid JSON escapes).
_SURROGATE_RE = re.compile("[\ud800-\udfff]")
# Characters that change how the text around them is shown while staying
# unseen themselves: C1 controls, the soft hyphen, bidi marks, embeddings,
# overrides and isolates, zero-width spaces and joiners, invisible
# operators, line and paragraph separators, the byte order mark and the
# interlinear annotation marks. "evil\u202egnp.exe" would show as
# "evilexe.png".
INVISIBLE_CLASS = (
    "\x80-\x9f\xad\u061c\u180e\u200b-\u200f\u2028-\u202e\u2060-\u206f\ufeff\ufff9-\ufffb"
)
# For terminal output control characters are escaped too, so one value
# stays on one line and columns stay aligned; invisible ones are shown as
# escapes so that a name cannot pass for another.
_UNPRINTABLE_RE = re.compile(f"[\x00-\x1f\x7f{INVISIBLE_CLASS}\ud800-\udfff]")
_SHORT_ESCAPES = {"\t": "\\t", "\n": "\\n", "\r": "\\r"}


def _escape(m: "re.Match[str]") -> str:
    c = m.group()
    code = ord(c)
    if c in _SHORT_ESCAPES:
        return _SHORT_ESCAPES[c]
    return f"\\u{code:04x}" if code > 0xFF else f"\\x{code:02x}"


def escape_surrogates(text: str) -> str:
    """Replace lone surrogates by "\\udxxx" escapes; other text is kept."""
    return _SURROGATE_RE.sub(_escape, text)


def printable(text: str) -> str:
    """Text safe for one terminal cell: surrogates, control characters and
    invisible characters (bidi controls, zero-width ones, C1 controls)
    become backslash escapes."""
    return _UNPRINTABLE_RE.sub(_escape, text)


_INVISIBLE_RE = re.compile(f"[\x00-\x08\x0b\x0c\x0e-\x1f\x7f{INVISIBLE_CLASS}\ud800-\udfff]")


def visible(text: str) -> str:
    """Text for a page (the report): like `printable`, but tabs and line
    breaks stay as they are."""
    return _INVISIBLE_RE.sub(_escape, text)


# JSON text for strict readers. Lone surrogates, raw (as json.dumps writes
# them with ensure_ascii=False) or as "\ud800" escapes (as the core writes
# them inside detail texts), become the text the columns hold for them:
# backslash, u and four hex digits, so "\\ud800" in JSON. A valid pair of
# escapes stays. U+2028, U+2029 and U+0085 are escaped, so that readers
# splitting lines on them still see one record per line.
_JSON_UNSAFE_RE = re.compile(
    r"(?<!\\)((?:\\\\)*)\\(u[dD][89a-fA-F][0-9a-fA-F]{2})(\\u[dD][c-fC-F][0-9a-fA-F]{2})?"
    "|([\ud800-\udfff\u2028\u2029\x85])"
)


def _json_fix(m: "re.Match[str]") -> str:
    raw = m.group(4)
    if raw is not None:
        code = ord(raw)
        return f"\\u{code:04x}" if code in (0x2028, 0x2029, 0x85) else f"\\\\u{code:04x}"
    lead, first, low = m.group(1), m.group(2), m.group(3)
    if low is not None and first[2].lower() in "89ab":
        return m.group()  # a pair: one character written as two escapes
    out = f"{lead}\\\\{first.lower()}"
    if low is not None:  # a low half after a low half: lone too
        out += _JSON_UNSAFE_RE.sub(_json_fix, low)
    return out


def strict_json(text: str) -> str:
    """JSON text (written with ensure_ascii=False or not) that strict
    readers accept and that stays on its lines; see above."""
    if text.isascii() and "\\u" not in text:
        return text
    return _JSON_UNSAFE_RE.sub(_json_fix, text)


_encode = json.JSONEncoder(ensure_ascii=False).encode


def json_text(value: Any, indent: Optional[int] = None) -> str:
    """A value as strict JSON text (no line end)."""
    if indent is None:
        return strict_json(_encode(value))
    return strict_json(json.dumps(value, indent=indent, ensure_ascii=False))


def detail_text(detail: Any) -> str:
    """A detail object as "Key: value, Key: value" text."""
    if isinstance(detail, dict):
        return ", ".join(
            [
                f"{k}: {_scalar_text(v)}" if isinstance(v, (dict, list)) else f"{k}: {v}"
                for k, v in detail.items()
            ]
        )
    return "" if detail is None else str(detail)


def _scalar_text(value: Any) -> str:
    if isinstance(value, (dict, list)):
        return json.dumps(value, ensure_ascii=False)
    return str(value)


def address_text(address: int) -> str:
    return f"0x{address:x}"


def cell_text(value: Any) -> str:
    """Any event value as one line of text (before escaping)."""
    if value is None:
        return ""
    if isinstance(value, str):
        return value
    if isinstance(value, dict):
        return detail_text(value)
    if isinstance(value, list):
        return " ".join(address_text(a) if isinstance(a, int) else str(a) for a in value)
    return str(value)


def fit_widths(
    natural: Sequence[int],
    width: Optional[int],
    gap: int = 2,
    caps: Optional[Sequence[Optional[int]]] = None,
) -> List[int]:
    """Column widths that fit `width`.

    With `caps`, columns that have a cap are cut to it first and the
    uncapped (free-text) columns share the rest; when that leaves them too
    little, or without caps, narrow columns keep their natural width and
    the wide ones split what is left evenly (max-min fair).
    """
    widths = list(natural)
    if width is None or not widths:
        return widths
    room = max(width - gap * (len(widths) - 1), len(widths))
    if sum(widths) <= room:
        return widths
    if caps:
        capped = [min(n, c) if c else n for n, c in zip(natural, caps)]
        free = [i for i, c in enumerate(caps) if not c]
        left = room - sum(capped[i] for i, c in enumerate(caps) if c)
        if left >= 12 * len(free):
            return _share(capped, free, left) if free else capped
    return _share(widths, range(len(widths)), room)


def _share(widths: List[int], columns: Iterable[int], room: int) -> List[int]:
    """Max-min fair split of `room` among `columns` (others keep theirs)."""
    widths = list(widths)
    order = sorted(columns, key=lambda i: widths[i])
    left = len(order)
    for i in order:
        share = max(room // left, 1)
        widths[i] = min(widths[i], share)
        room -= widths[i]
        left -= 1
    return widths


def clip(text: str, width: int) -> str:
    if len(text) <= width:
        return text
    return text[: max(width - 1, 0)] + "…"


def _is_terminal(out: TextIO) -> bool:
    try:
        return out.isatty()
    except (AttributeError, ValueError):
        return False


WIDE_HELP = "never cut values to the terminal width (they are never cut in files and pipes)"


def table_width(out: TextIO, wide: bool = False) -> Optional[int]:
    """The width a table is fitted to: the terminal's, or None (nothing is
    cut) for files, pipes and --wide."""
    if wide or not _is_terminal(out):
        return None
    return shutil.get_terminal_size((80, 24)).columns


class TableWriter:
    """Writes rows as an aligned table; column widths are taken from the
    first `sample` rows (and `widths`, the widest cells of each column when
    known beforehand), later rows are clipped to them."""

    def __init__(
        self,
        out: TextIO,
        titles: Sequence[str],
        width: Optional[int] = None,
        right_align: Iterable[int] = (),
        sample: int = 200,
        gap: int = 2,
        caps: Optional[Sequence[Optional[int]]] = None,
        empty: Optional[str] = "(no rows)",
        widths: Optional[Sequence[int]] = None,
    ):
        self.known = list(widths or [0] * len(titles))
        self.out = out
        self.empty = empty
        self.caps = caps
        self.titles = list(titles)
        self.width = width
        self.right = set(right_align)
        self.sample = sample
        self.gap = gap
        self.pending: List[List[str]] = []
        self.widths: Optional[List[int]] = None
        self.rows = 0

    def add(self, cells: Sequence[Any]) -> None:
        self.rows += 1
        row = [printable(cell_text(c)) for c in cells]
        if self.widths is None:
            self.pending.append(row)
            if len(self.pending) >= self.sample:
                self._start()
        else:
            self._write(row)

    def close(self) -> None:
        if self.widths is None:
            self._start()
        if self.rows == 0 and self.empty and _is_terminal(self.out):
            self.out.write(self.empty + "\n")

    def _start(self) -> None:
        natural = [
            max([len(t), self.known[i]] + [len(r[i]) for r in self.pending])
            for i, t in enumerate(self.titles)
        ]
        self.widths = fit_widths(natural, self.width, self.gap, self.caps)
        self._write(self.titles)
        self._write(["-" * w for w in self.widths])
        for row in self.pending:
            self._write(row)
        self.pending = []

    def _write(self, row: Sequence[str]) -> None:
        assert self.widths is not None
        parts = []
        last = len(row) - 1
        for i, (cell, w) in enumerate(zip(row, self.widths)):
            cell = clip(cell, w)
            if i in self.right:
                cell = cell.rjust(w)
            elif i != last:
                cell = cell.ljust(w)
            parts.append(cell)
        self.out.write((" " * self.gap).join(parts).rstrip() + "\n")


# Nested output (trees) indents at most this many levels; deeper levels
# stay at this indentation, so that a chain of 100,000 processes does not
# write 100,000 x 100,000 spaces.
MAX_INDENT = 32


# JSON trees nest at most this many levels (twice as many JSON levels:
# object and list), which strict readers take; deeper objects are listed in
# the list of their ancestor at the last level, in depth-first order, each
# with its "depth".
MAX_NESTING = 200


def write_json_tree(
    out: TextIO,
    rows: Iterable[Tuple[int, Mapping[str, Any]]],
    key: str = "children",
    lead: str = "",
    indent: int = 2,
) -> None:
    """A forest given depth first as (depth, fields) rows, written as a
    JSON list of objects, each with its `key` list of the same shape; one
    object per line, without recursion, with the indentation and the
    nesting capped (see above). `lead`: text before the list on its first
    line (the list ends the output without a line end)."""
    out.write(lead + "[")
    open_items = 0
    first = True
    empty = True  # the list the next object goes in
    for depth, fields in rows:
        if depth > MAX_NESTING:
            fields = dict(fields, depth=depth)
        depth = min(depth, open_items, MAX_NESTING)  # a row cannot skip a level
        while open_items > depth:
            out.write("]}")
            open_items -= 1
            empty = False
        if not empty:
            out.write(",")
        pad = " " * (indent * min(depth + 1, MAX_INDENT))
        body = json_text(fields)
        body = body[:-1] + (", " if fields else "")
        out.write(f"\n{pad}{body}{json_text(key)}: [")
        open_items = depth + 1
        empty, first = True, False
    out.write("]}" * open_items + ("\n" if not first else "") + "]")
