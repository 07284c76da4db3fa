"""Turning event values into text: escapes, detail text, aligned tables."""

from __future__ import annotations

import json
import re
import shutil
from typing import Any, Iterable, List, Optional, Sequence, TextIO

# Names that were not valid Unicode in the capture reach Python as lone
# surrogate code points; they cannot be encoded, so they are written as
# backslash escapes (which also happen to be valid JSON escapes).
_SURROGATE_RE = re.compile("[\ud800-\udfff]")
# For terminal output control characters are escaped too, so one value
# stays on one line and columns stay aligned.
_UNPRINTABLE_RE = re.compile("[\x00-\x1f\x7f\ud800-\udfff]")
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
    """Text safe for one terminal cell: surrogates and control characters
    become backslash escapes."""
    return _UNPRINTABLE_RE.sub(_escape, text)


def detail_text(detail: Any) -> str:
    """A detail object as "Key: value, Key: value" text."""
    if isinstance(detail, dict):
        return ", ".join([f"{k}: {_scalar_text(v)}" if isinstance(v, (dict, list)) else f"{k}: {v}"
                          for k, v in detail.items()])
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
        return " ".join(address_text(a) if isinstance(a, int) else str(a)
                        for a in value)
    return str(value)


def fit_widths(natural: Sequence[int], width: Optional[int], gap: int = 2,
               caps: Optional[Sequence[Optional[int]]] = None) -> List[int]:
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
    first `sample` rows, later rows are clipped to them."""

    def __init__(self, out: TextIO, titles: Sequence[str], width: Optional[int] = None,
                 right_align: Iterable[int] = (), sample: int = 200, gap: int = 2,
                 caps: Optional[Sequence[Optional[int]]] = None,
                 empty: Optional[str] = "(no rows)"):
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
        natural = [max([len(t)] + [len(r[i]) for r in self.pending])
                   for i, t in enumerate(self.titles)]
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
