"""Text filter expressions: parsed, checked, and run on the core's filter.

Grammar (keywords in any letter case)::

    expr       := and_expr ("or" and_expr)*
    and_expr   := unary ("and" unary)*
    unary      := "not" unary | "(" expr ")" | comparison
    comparison := FIELD OP VALUE | FIELD "in" "(" VALUE ("," VALUE)* ")"
    FIELD      := name | "detail" "." key | "detail" "[" "key" "]"
    OP         := "==" | "!=" | "<" | "<=" | ">" | ">=" | "~"
                | "contains" | "startswith" | "endswith"
    VALUE      := "text" | 'text' | number | true | false

Positions in error messages count characters from 0.
Quoted text is taken literally, backslashes included (handy for Windows
paths); a quote inside is written twice ('it''s').

Text fields take "==", "!=" and "in" (the whole text, any letter case),
"contains", "startswith", "endswith" (literal text, any letter case) and
"~" (a case-insensitive ECMAScript pattern searched anywhere in the text).
Number, time and yes/no fields take the six comparisons and "in".

A filter selects what the output shows: the category as shown (refined
from the detail), the operation name as shown, the detail as the "Key:
value, Key: value" text of the table, one value of the detail
(``detail.Length >= 8192``, ``detail["Desired Access"] contains "Write"``),
and for a process scope the event's own process. The checked filter becomes
the core's typed filter (:meth:`Filter.typed`), which the core answers in
one scan (:func:`select`).
"""

from __future__ import annotations

import array
import contextlib
import datetime as _dt
import difflib
import json
import re
import time
from fractions import Fraction
from typing import (
    Any,
    Callable,
    Dict,
    Iterable,
    Iterator,
    List,
    NamedTuple,
    Optional,
    Sequence,
    Tuple,
    Union,
)

from . import names
from .errors import FilterError
from .fields import FIELDS, TEXT
from .tz import TzCode, TzLike, offset_at, parse_tz, utc_from_local

FilterTree = Union[dict, list, tuple]

TICKS = 10_000_000
_EPOCH_1601 = _dt.datetime(1601, 1, 1)
_COMPARISONS = ("==", "!=", "<", "<=", ">", ">=")
_WORD_OPERATORS = ("contains", "startswith", "endswith", "in")
_TEXT_OPERATORS = ("==", "!=", "~", "contains", "startswith", "endswith", "in")
_KEYWORDS = ("and", "or", "not")
# Parentheses and "not" nested deeper than this are refused with a usage
# error, well before the parser's recursion could run out of stack.
MAX_NESTING = 100
INTEGER_FIELDS = ("event_index", "tid", "pid", "parent_pid", "session", "src_port", "dst_port")
BOOL_FIELDS = ("virtualized", "is_64_bit")
# Fields whose values are names from fixed tables: a name that cannot occur
# is an error, not a silent empty answer.
NAMED_FIELDS = ("operation", "result", "event_class", "category")

FILTERABLE = tuple(f.name for f in FIELDS.values() if f.filter_kind is not None)

_TOKEN_RE = re.compile(
    r"""
    (?P<space>\s+)
  | (?P<op><=|>=|==|!=|<|>|~)
  | (?P<paren>[()])
  | (?P<comma>,)
  | (?P<string>"(?:[^"]|"")*"|'(?:[^']|'')*')
  | (?P<number>[+-]?\.?\d(?:[\w.]|(?<=[eE])[+-])*)
  | (?P<word>[A-Za-z_][A-Za-z0-9_]*)
  | (?P<dot>\.)
  | (?P<bracket>[\[\]])
""",
    re.VERBOSE,
)

# Characters with a meaning in the core's (ECMAScript) patterns.
_PATTERN_SPECIALS = frozenset("^$\\.*+?()[]{}|/")
# Letters that form an escape in an ECMAScript pattern; any other letter after
# a backslash is silently taken as itself ("\C" is "C"), which is never what a
# Windows path meant.
_PATTERN_ESCAPES = frozenset("dDwWsSbBfnrtvcxuk0123456789")

_TIME_RE = re.compile(
    r"(\d{4})-(\d{2})-(\d{2})"
    r"(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?"
    r"(Z|z|[+-]\d{2}:\d{2}|[+-]\d{4})?)?"
)
# A time of day alone: that time on the capture's day.
_CLOCK_RE = re.compile(
    r"(\d{1,2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?(Z|z|[+-]\d{2}:\d{2}|[+-]\d{4})?"
)
_UNKNOWN_OP_RE = re.compile(r"(?:(?:tcp|udp) )?<unknown: \d+>", re.I)
_HEX_RE = re.compile(r"0[xX][0-9A-Fa-f]+")


class Token(NamedTuple):
    kind: str  # op, paren, comma, string, number, word, end
    text: str
    pos: int
    value: Any = None


def escape_pattern(text: str) -> str:
    """Escape every pattern metacharacter so the text matches itself.

    Blanks, letters and digits stay as they are, so an escaped operation
    name is still recognised by the core as an exact name.
    """
    return "".join("\\" + c if c in _PATTERN_SPECIALS else c for c in text)


def exact_pattern(text: str) -> str:
    """An anchored pattern that matches exactly this text (ignoring case)."""
    return "^" + escape_pattern(text) + "$"


# -- names ----------------------------------------------------------------


def _operation_names() -> Dict[str, str]:
    shown = set()
    for (cls, _), name in names.OPERATIONS.items():
        shown.add(name)
        if cls == names.NETWORK:
            shown.update(("TCP " + name, "UDP " + name))
    for subs in names.SUB_OPERATIONS.values():
        shown.update(subs.values())
    shown.add("<Unknown>")
    return {n.lower(): n for n in shown}


OPERATION_NAMES = _operation_names()
# Operations whose events always show the operation's own name: the core's
# exact-code rule for them is exactly what is shown.
ALWAYS_SELF = frozenset(
    name
    for (cls, op), name in names.OPERATIONS.items()
    if cls in (1, 2, 4) or (cls == 3 and op not in names.FS_SUB_OPERATION_CODES)
)
RESULT_NAMES = {n.lower(): n for n in names.RESULTS.values() if n}
CATEGORY_NAMES = {n.lower(): n for n in names.CATEGORIES + ("",)}
CLASS_NAMES = {n.lower(): n for n in names.EVENT_CLASSES.values()}


def suggest(word: str, choices: Iterable[str]) -> str:
    """A hint naming the closest choices ("; did you mean 'x'?"), or empty text."""
    choices = sorted(set(choices))
    lowered = {c.lower(): c for c in choices}
    close = difflib.get_close_matches(word.lower(), list(lowered), n=3, cutoff=0.6)
    if close:
        return "; did you mean " + " or ".join(repr(lowered[c]) for c in close) + "?"
    return ""


def canonical_name(field: str, value: str, pos: int) -> Union[str, int]:
    """The shown form of a name compared with ==, != or in, or ValueError."""
    key = value.lower()
    if field == "operation":
        if key in OPERATION_NAMES:
            return OPERATION_NAMES[key]
        if _UNKNOWN_OP_RE.fullmatch(value):
            return value
        choices: Iterable[str] = OPERATION_NAMES.values()
    elif field == "result":
        if key in RESULT_NAMES or value == "":
            return RESULT_NAMES.get(key, "")
        if _HEX_RE.fullmatch(value):
            return "0x%X" % int(value, 16)
        choices = RESULT_NAMES.values()
    elif field == "category":
        if key in CATEGORY_NAMES:
            return CATEGORY_NAMES[key]
        choices = names.CATEGORIES
    else:  # event_class
        if key in CLASS_NAMES:
            return CLASS_NAMES[key]
        if value.isdigit():
            return int(value)
        choices = CLASS_NAMES.values()
        hint = suggest(value, choices)
        raise FilterError(
            f"at position {pos}: unknown event_class {value!r}{hint} "
            f"(event classes: {', '.join(names.EVENT_CLASSES.values())})"
        )
    hint = suggest(value, choices)
    if field == "category":
        hint += " (categories: " + ", ".join(f'"{c}"' for c in names.CATEGORIES) + ', "")'
    raise FilterError(f"at position {pos}: no {field} is named {value!r}{hint}")


# -- values ---------------------------------------------------------------


class TimeValue(NamedTuple):
    """A point in time: ticks of 100 ns since 1601-01-01 (possibly with a
    fraction of a tick), in UTC when `zoned`, else a wall-clock time of the
    capture's chosen zone. Without `dated` it is a time of day (ticks since
    midnight) on the capture's day, which the selection supplies."""

    ticks: Fraction
    zoned: bool
    dated: bool = True
    text: str = ""
    pos: int = 0


def parse_time(text: str, pos: int = 0) -> TimeValue:
    """An ISO date or date and time with an optional fraction and zone
    ("Z", "+HH:MM"). A date alone means its midnight. `pos` is where the
    text starts in the expression, for the error message."""
    m = _TIME_RE.match(text)
    clock = _CLOCK_RE.fullmatch(text) if not m or m.end() != len(text) else None
    if clock:
        return _time_of_day(text, pos, *clock.groups())
    if not m or m.end() != len(text):
        at = m.end() if m else 0
        rest = text[at:] or "end of value"
        raise FilterError(
            f"invalid time {text!r} at position {pos + at}: expected "
            f"YYYY-MM-DD, YYYY-MM-DDTHH:MM[:SS[.fraction]] and an optional zone "
            f"(Z or +HH:MM), found {rest!r}"
        )
    year, month, day, hour, minute, second, frac, zone = m.groups()
    try:
        moment = _dt.datetime(
            int(year), int(month), int(day), int(hour or 0), int(minute or 0), int(second or 0)
        )
    except ValueError as exc:
        raise FilterError(f"invalid time {text!r} at position {pos}: {exc}") from None
    delta = moment - _EPOCH_1601
    ticks = Fraction((delta.days * 86400 + delta.seconds) * TICKS)
    return _zoned(ticks, frac, zone, text, pos, True)


def _zoned(
    ticks: Fraction, frac: Optional[str], zone: Optional[str], text: str, pos: int, dated: bool
) -> TimeValue:
    if frac:
        ticks += Fraction(int(frac), 10 ** len(frac)) * TICKS
    if zone is None:
        return TimeValue(ticks, False, dated, text, pos)
    if zone in "Zz":
        return TimeValue(ticks, True, dated, text, pos)
    sign = -1 if zone[0] == "-" else 1
    digits = zone[1:].replace(":", "")
    hours, minutes = int(digits[:2]), int(digits[2:])
    if hours > 23 or minutes > 59:
        raise FilterError(f"invalid time zone {zone!r} in {text!r} at position {pos}")
    return TimeValue(ticks - sign * (hours * 3600 + minutes * 60) * TICKS, True, dated, text, pos)


def _time_of_day(
    text: str,
    pos: int,
    hour: str,
    minute: str,
    second: Optional[str],
    frac: Optional[str],
    zone: Optional[str],
) -> TimeValue:
    """ "09:41:11.2915107" as copied from the table: ticks since midnight."""
    h, m, sec = int(hour), int(minute), int(second or 0)
    if h > 23 or m > 59 or sec > 59:
        raise FilterError(
            f"invalid time {text!r} at position {pos}: "
            f"{'hour' if h > 23 else 'minute' if m > 59 else 'second'} "
            f"must be in 0..{23 if h > 23 else 59}"
        )
    return _zoned(Fraction((h * 3600 + m * 60 + sec) * TICKS), frac, zone, text, pos, False)


def capture_days(core: Any, tz: TzCode) -> List[str]:
    """The days ("YYYY-MM-DD", in zone tz) from the capture's first event
    to its last."""
    n = core.event_count
    if n == 0:
        return []
    first, last = core.read_events_batch([0, n - 1], ["timestamp"], tz)
    try:
        a = _dt.date.fromisoformat(first["timestamp"][:10])
        b = _dt.date.fromisoformat(last["timestamp"][:10])
    except ValueError:  # a stamp at or before 1970 is shown as a number
        return []
    a, b = min(a, b), max(a, b)
    return [(a + _dt.timedelta(days=i)).isoformat() for i in range((b - a).days + 1)]


def _on_day(value: TimeValue, days: Callable[[], List[str]]) -> TimeValue:
    """A time of day on the capture's one day; FilterError when the capture
    spans several (or has no events)."""
    if value.dated:
        return value
    found = days()
    if len(found) != 1:
        shown = ", ".join(found[:7]) + (", ..." if len(found) > 7 else "")
        where = (
            f"the capture spans several days ({shown})"
            if found
            else "the capture has no day to put it on"
        )
        raise FilterError(
            f"the time {value.text!r} at position {value.pos} has no date and "
            f"{where}; write it with its date, as in "
            f"\"{(found or ['YYYY-MM-DD'])[0]}T{value.text}\""
        )
    moment = _dt.datetime.fromisoformat(found[0]) - _EPOCH_1601
    return value._replace(ticks=value.ticks + moment.days * 86400 * TICKS, dated=True)


# 1970-01-01 in ticks since 1601
EPOCH_TICKS = 116444736000000000


def utc_ticks(value: TimeValue, tz: TzCode) -> Fraction:
    """The value's ticks in UTC: a wall-clock time is read in the zone (in a
    named zone, a time shown twice is its first showing and a time skipped by
    a clock moved forward takes the offset before the change)."""
    if value.zoned:
        return value.ticks
    whole = int(value.ticks // TICKS)
    local = _EPOCH_1601 + _dt.timedelta(seconds=whole)
    shift = local - utc_from_local(tz, local)
    return value.ticks - (shift.days * 86400 + shift.seconds) * TICKS


def ticks_text(ticks: int) -> str:
    """Ticks since 1601 as the wall-clock text the core reads back exactly."""
    seconds, frac = divmod(ticks, TICKS)
    stamp = (_EPOCH_1601 + _dt.timedelta(seconds=seconds)).strftime("%Y-%m-%dT%H:%M:%S")
    # the core reads the fraction as a double and truncates its tick count:
    # half a tick more keeps the intended tick whatever the rounding
    return stamp + (f".{frac:07d}5" if frac else "")


def _rounded(op: str, value: Fraction) -> Union[int, bool]:
    """The whole-tick comparison equal to `x op value` for whole x, or a
    constant when none is needed."""
    if value.denominator == 1:
        return int(value)
    if op == "==":
        return False
    if op == "!=":
        return True
    floor = value.numerator // value.denominator
    return floor + 1 if op in (">=", "<") else floor


# -- the expression tree ----------------------------------------------------


class Cmp(NamedTuple):
    field: str
    op: str  # ==, !=, <, <=, >, >=, ~, contains, startswith, endswith, in
    values: tuple  # one value, several for "in"
    pos: int
    key: Optional[str] = None  # detail.KEY: one value of the detail


class Node(NamedTuple):
    kind: str  # and, or, not, cmp, raw, const, scope
    parts: tuple = ()
    cmp: Optional[Cmp] = None
    value: Any = None  # raw: core tree; const: bool; scope: frozenset of process indexes


def _and(parts: Sequence[Node]) -> Node:
    return parts[0] if len(parts) == 1 else Node("and", tuple(parts))


def _or(parts: Sequence[Node]) -> Node:
    return parts[0] if len(parts) == 1 else Node("or", tuple(parts))


def _describe(tok: Token) -> str:
    return "end of expression" if tok.kind == "end" else repr(tok.text)


def _tokenize(text: str) -> List[Token]:
    tokens: List[Token] = []
    pos = 0
    while pos < len(text):
        m = _TOKEN_RE.match(text, pos)
        if not m:
            if text[pos] in "\"'":
                raise FilterError(
                    f"expected a closing {text[pos]} for the value that starts "
                    f"at position {pos}, found end of expression"
                )
            raise FilterError(
                f"expected a field name, operator, value or parenthesis at "
                f"position {pos}, found {text[pos]!r}"
            )
        kind = m.lastgroup or ""
        tok = m.group()
        if kind == "string":
            q = tok[0]
            tokens.append(Token(kind, tok, pos, tok[1:-1].replace(q + q, q)))
        elif kind == "number":
            tokens.append(Token(kind, tok, pos, _number(tok, pos)))
        elif kind != "space":
            tokens.append(Token(kind, tok, pos))
        pos = m.end()
    tokens.append(Token("end", "", len(text)))
    return tokens


def _number(tok: str, pos: int) -> Union[int, float]:
    body = tok.lstrip("+-")
    sign = -1 if tok.startswith("-") else 1
    try:
        if body[:2].lower() == "0x":
            return sign * int(body[2:], 16)
        if body.isdigit():
            return sign * int(body)
        if re.fullmatch(r"(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?", body):
            return sign * float(body)
    except ValueError:
        pass
    raise FilterError(f"expected a number at position {pos}, found {tok!r}")


class _Parser:
    def __init__(self, text: str):
        self.tokens = _tokenize(text)
        self.i = 0
        self.depth = 0

    def peek(self) -> Token:
        return self.tokens[self.i]

    def take(self) -> Token:
        tok = self.tokens[self.i]
        self.i += 1
        return tok

    def fail(self, expected: str, tok: Optional[Token] = None) -> FilterError:
        tok = tok or self.peek()
        return FilterError(f"expected {expected} at position {tok.pos}, found {_describe(tok)}")

    def keyword(self, word: str) -> bool:
        tok = self.peek()
        if tok.kind == "word" and tok.text.lower() == word:
            self.i += 1
            return True
        return False

    def parse(self) -> Node:
        node = self.expr()
        if self.peek().kind != "end":
            raise self.fail("'and', 'or' or the end of the expression")
        return node

    def expr(self) -> Node:
        return self._chain("or", self.and_expr)

    def and_expr(self) -> Node:
        return self._chain("and", self.unary)

    def _chain(self, word: str, operand: Callable[[], Node]) -> Node:
        parts = [operand()]
        while self.keyword(word):
            parts.append(operand())
        flat: List[Node] = []
        for p in parts:  # a or (b or c) is one OR of three
            flat.extend(p.parts if p.kind == word else [p])
        return _and(flat) if word == "and" else _or(flat)

    def unary(self) -> Node:
        tok = self.peek()
        if self.keyword("not"):
            with self.nested(tok):
                return Node("not", (self.unary(),))
        if tok.kind == "paren" and tok.text == "(":
            self.take()
            with self.nested(tok):
                inner = self.expr()
            if self.peek().text != ")" or self.peek().kind != "paren":
                raise self.fail("')'")
            self.take()
            return inner
        return self.comparison()

    @contextlib.contextmanager
    def nested(self, tok: Token) -> Iterator[None]:
        self.depth += 1
        if self.depth > MAX_NESTING:
            raise FilterError(
                f"at position {tok.pos}: the filter nests parentheses and "
                f"'not' more than {MAX_NESTING} deep"
            )
        try:
            yield
        finally:
            self.depth -= 1

    def comparison(self) -> Node:
        tok = self.take()
        if tok.kind != "word" or tok.text.lower() in _KEYWORDS:
            raise self.fail("a field name or '('", tok)
        field = FIELDS.get(tok.text)
        if field is None:
            raise FilterError(
                f"expected a field name at position {tok.pos}, found {tok.text!r}"
                f"{suggest(tok.text, FILTERABLE)} (fields that can be filtered on: "
                f"{', '.join(FILTERABLE)})"
            )
        if field.filter_kind is None:
            raise FilterError(
                f"at position {tok.pos}: field {tok.text!r} cannot be filtered on "
                f"(fields that can be filtered on: {', '.join(FILTERABLE)})"
            )
        key = self.detail_key() if field.name == "detail" else None
        op_tok = self.take()
        if op_tok.kind == "word" and op_tok.text.lower() in _WORD_OPERATORS:
            op = op_tok.text.lower()
        elif op_tok.kind == "op":
            op = op_tok.text
        else:
            raise self.fail(f"an operator ({_operators(field.name, key)})", op_tok)
        if op == "in":
            open_ = self.take()
            if open_.kind != "paren" or open_.text != "(":
                raise self.fail("'(' and a list of values after 'in'", open_)
            values = [self.value()]
            while self.peek().kind == "comma":
                self.take()
                values.append(self.value())
            if self.peek().kind != "paren" or self.peek().text != ")":
                raise self.fail("',' or ')'")
            self.take()
        else:
            values = [self.value()]
        if key is not None:
            return Node("cmp", cmp=check_detail_value(key, op, values, op_tok.pos))
        return Node("cmp", cmp=check(field.name, op, values, op_tok.pos))

    def detail_key(self) -> Optional[str]:
        """The KEY of detail.KEY or detail["KEY"], or None for the whole detail."""
        tok = self.peek()
        if tok.kind == "dot":
            self.take()
            word = self.take()
            if word.kind != "word":
                raise self.fail("a detail key after 'detail.' (or detail[\"Key\"])", word)
            return word.text
        if tok.kind == "bracket" and tok.text == "[":
            self.take()
            name = self.take()
            if name.kind != "string" or not name.value:
                raise self.fail("a quoted detail key after 'detail['", name)
            if self.peek().kind != "bracket" or self.peek().text != "]":
                raise self.fail("']'")
            self.take()
            return name.value
        return None

    def value(self) -> Tuple[Any, int]:
        tok = self.take()
        if tok.kind in ("string", "number"):
            return tok.value, tok.pos
        if tok.kind == "word" and tok.text.lower() in ("true", "false"):
            return tok.text.lower() == "true", tok.pos
        raise self.fail("a quoted value, a number, true or false", tok)


def _operators(field: str, key: Optional[str] = None) -> str:
    if key is not None:
        return "==, !=, <, <=, >, >=, ~, contains, startswith, endswith or in"
    if FIELDS[field].filter_kind == TEXT:
        return "==, !=, ~, contains, startswith, endswith or in"
    return "==, !=, <, <=, >, >= or in"


def check_detail_value(key: str, op: str, values: Sequence[Tuple[Any, int]], op_pos: int) -> Cmp:
    """One comparison of a single detail value: whole numbers compare as
    numbers (the value read as a decimal or 0x number), quoted texts as
    text; an event whose detail lacks the key (or, for a number, whose value
    is not one) matches no comparison of it."""
    where = f"at position {op_pos}: "
    numbers = [v for v, _ in values if isinstance(v, int) and not isinstance(v, bool)]
    if op in ("<", "<=", ">", ">="):
        if len(numbers) != len(values):
            raise FilterError(where + f"operator {op!r} on detail.{key} needs a whole number")
    if numbers and len(numbers) == len(values) and op in _COMPARISONS + ("in",):
        out = []
        for value, pos in values:
            if value < 0 or value >= 1 << 64:
                raise FilterError(
                    f"at position {pos}: detail.{key} takes a whole number from 0 "
                    f"to 2**64-1 or a quoted text"
                )
            out.append(value)
        return Cmp("detail", op, tuple(out), op_pos, key)
    texts = tuple(_check_value("detail", op, value, pos) for value, pos in values)
    return Cmp("detail", op, texts, op_pos, key)


def check(field: str, op: str, values: Sequence[Tuple[Any, int]], op_pos: int) -> Cmp:
    """Validate one comparison and bring its values to their checked form."""
    kind = FIELDS[field].filter_kind
    where = f"at position {op_pos}: "
    allowed = _TEXT_OPERATORS if kind == TEXT else _COMPARISONS + ("in",)
    if op not in allowed:
        what = "text field" if kind == TEXT else "field"
        raise FilterError(
            where + f"operator {op!r} is not supported for {what} {field!r};"
            f" use {_operators(field)}"
        )
    out = []
    for value, pos in values:
        if (
            kind == TEXT
            and op in ("~", "contains", "startswith", "endswith")
            and not isinstance(value, str)
        ):
            raise FilterError(
                where
                + f"{op!r} on {field!r} needs a quoted "
                + ("pattern" if op == "~" else "text")
            )
        out.append(_check_value(field, op, value, pos))
    return Cmp(field, op, tuple(out), op_pos)


def _check_value(field: str, op: str, value: Any, pos: int) -> Any:
    at = f"at position {pos}: "
    kind = FIELDS[field].filter_kind
    if kind == TEXT:
        if op in ("~", "contains", "startswith", "endswith") and not isinstance(value, str):
            raise FilterError(
                at + f"{op!r} on {field!r} needs a quoted " + ("pattern" if op == "~" else "text")
            )
        text = value if isinstance(value, str) else _plain(value)
        if op == "~":
            _check_pattern(text, pos)
        elif op in ("==", "!=", "in") and field in NAMED_FIELDS:
            return canonical_name(field, text, pos)
        return text
    if field == "event_class":
        if isinstance(value, bool) or isinstance(value, float):
            raise FilterError(at + f"event_class takes a class name or number, found {value!r}")
        if isinstance(value, int):
            if value < 0:
                raise FilterError(at + "event_class numbers are not negative")
            return value
        return canonical_name(field, value, pos)
    if field in INTEGER_FIELDS:
        return _integer(field, value, pos)
    if field == "authentication_id":
        if isinstance(value, str) and re.fullmatch(
            r"(?:0[xX])?[0-9A-Fa-f]{1,8}:(?:0[xX])?[0-9A-Fa-f]{1,8}", value.strip()
        ):
            high, low = (int(p, 16) for p in value.strip().split(":"))
            return (high << 32) | low
        return _integer(field, value, pos)
    if field in BOOL_FIELDS:
        if isinstance(value, bool):
            return value
        if isinstance(value, int) and value in (0, 1):
            return bool(value)
        if isinstance(value, str) and value.strip().lower() in ("true", "false"):
            return value.strip().lower() == "true"
        raise FilterError(at + f"{field} takes true or false, found {value!r}")
    if field == "duration":
        if isinstance(value, bool):
            raise FilterError(at + f"duration takes seconds, found {value!r}")
        text = str(value).strip()
        if not re.fullmatch(r"(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?", text):
            raise FilterError(
                at + f"duration takes seconds (a number, not negative), found {value!r}"
            )
        return Fraction(text)
    if field == "timestamp":
        if not isinstance(value, str):
            raise FilterError(
                at + "timestamp takes a quoted time like "
                "\"2024-03-14T09:41:11.5\" or \"2024-03-14T09:41:11Z\""
            )
        return parse_time(value, pos + 1)
    raise AssertionError(field)


def _integer(field: str, value: Any, pos: int) -> int:
    number: Optional[int] = None
    if isinstance(value, int) and not isinstance(value, bool):
        number = value
    elif isinstance(value, str):
        text = value.strip()
        if text.isdigit():
            number = int(text)
        elif _HEX_RE.fullmatch(text):
            number = int(text, 16)
    if number is None:
        raise FilterError(
            f"Invalid integer for {field!r} at position {pos}: {value!r}; "
            f"{field} takes a whole number (decimal or 0x hex)"
        )
    if number < 0 or number >= 1 << 64:
        raise FilterError(
            f"Invalid integer for {field!r} at position {pos}: {number}; "
            f"{field} takes a whole number from 0 to 2**64-1"
        )
    return number


def _check_pattern(pattern: str, pos: int) -> None:
    i = 0
    while i < len(pattern):
        if pattern[i] == "\\":
            nxt = pattern[i + 1 : i + 2]
            if nxt.isascii() and nxt.isalpha() and nxt not in _PATTERN_ESCAPES:
                raise FilterError(
                    f"at position {pos + 1 + i}: '\\{nxt}' in a pattern is not an escape "
                    f"(it would match a plain {nxt!r}); write '\\\\' for a backslash, or "
                    f"use contains, startswith or endswith for literal text"
                )
            i += 2
        else:
            i += 1


def _plain(value: Any) -> str:
    if isinstance(value, bool):
        return "True" if value else "False"
    return str(value)


# -- the typed filter of the core --------------------------------------------

# A checked filter becomes the core's typed filter: nested tuples
#   ("and", [..]) ("or", [..]) ("not", x) ("const", bool)
#   ("tree", a filter tree of the core, taken as it is)
#   ("leaf", field, operator, (values, ...), detail key or None)
# whose leaves the core answers on the values the output shows, in one scan.
Typed = tuple

_TRUE: Typed = ("const", True)
_FALSE: Typed = ("const", False)
_CLASS_CODES = {name: code for code, name in names.EVENT_CLASSES.items()}
_U64 = 1 << 64
CORE_TRUE = ["event_index", ">=", 0]
CORE_FALSE = ["event_index", "<", 0]


def _whole(op: str, value: Union[int, Fraction]) -> Union[int, bool]:
    """The whole-number comparison equal to `x op value` for every x in
    0 .. 2**64-1: a number there, or the answer when it is the same for all."""
    rounded = _rounded(op, Fraction(value))
    if isinstance(rounded, bool):
        return rounded
    if 0 <= rounded < _U64:
        return rounded
    below = rounded < 0  # every x lies above the value, or every x below it
    return {"==": False, "!=": True, "<": not below, "<=": not below, ">": below, ">=": below}[op]


def _typed_numbers(c: Cmp, values: Sequence[Union[int, Fraction]]) -> Typed:
    if c.op == "in":
        kept = sorted({v for v in (_whole("==", v) for v in values) if not isinstance(v, bool)})
        return ("leaf", c.field, "in", tuple(kept), None) if kept else _FALSE
    value = _whole(c.op, values[0])
    if isinstance(value, bool):
        return ("const", value)
    return ("leaf", c.field, c.op, (value,), None)


def _no_days() -> List[str]:
    return []


def _typed_cmp(c: Cmp, tz: TzCode, days: Callable[[], List[str]]) -> Typed:
    if c.key is not None or FIELDS[c.field].filter_kind == TEXT:
        return ("leaf", c.field, c.op, tuple(c.values), c.key)
    if c.field == "timestamp":
        values = [_on_day(v, days) for v in c.values]
        return _typed_numbers(c, [utc_ticks(v, tz) for v in values])
    if c.field == "duration":
        return _typed_numbers(c, [v * TICKS for v in c.values])
    if c.field == "event_class":
        return _typed_numbers(c, [v if isinstance(v, int) else _CLASS_CODES[v] for v in c.values])
    return _typed_numbers(c, [int(v) for v in c.values])  # integers, yes/no as 1/0


def _typed(node: Node, tz: TzCode, days: Callable[[], List[str]]) -> Typed:
    if node.kind in ("and", "or"):
        return (node.kind, [_typed(p, tz, days) for p in node.parts])
    if node.kind == "not":
        return ("not", _typed(node.parts[0], tz, days))
    if node.kind == "cmp":
        assert node.cmp is not None
        return _typed_cmp(node.cmp, tz, days)
    if node.kind == "raw":
        return ("tree", node.value)
    if node.kind == "const":
        return ("const", bool(node.value))
    if node.kind == "scope":
        indices = tuple(sorted(node.value))
        return ("leaf", "process_index", "in", indices, None) if indices else _FALSE
    raise AssertionError(node.kind)


# -- the core's own tree ------------------------------------------------------
#
# parse_where and to_filter_tree give a text filter in the form of the
# core's filter tree (filter_events): each rule as the core's rule sees it,
# the table category and the operation text of its filter form.


def _text_rule(field: str, op: str, value: str) -> FilterTree:
    if field == "detail":  # the detail is matched as its JSON text
        value = json.dumps(value, ensure_ascii=False)[1:-1]
    if op in ("==", "in"):
        return [field, "regex", exact_pattern(value)]
    if op == "contains":
        return [field, "regex", escape_pattern(value)]
    if op == "startswith":
        return [field, "regex", "^" + escape_pattern(value)]
    if op == "endswith":
        return [field, "regex", escape_pattern(value) + "$"]
    return [field, "regex", value]


def _core_cmp(c: Cmp, tz: TzCode) -> FilterTree:
    if c.key is not None:
        raise FilterError(
            f"at position {c.pos}: detail.{c.key} has no form in the core's "
            f"filter tree; select through a capture"
        )
    field = c.field
    if FIELDS[field].filter_kind == TEXT:
        if c.op == "!=":
            return {"NOT": _core_cmp(c._replace(op="=="), tz)}
        values = list(dict.fromkeys(c.values))
        if c.op not in ("==", "in"):
            return _text_rule(field, c.op, c.values[0])
        if field == "operation":
            return _core_operation(values)
        if field == "category" or (
            field == "result" and all(values) and not any(_HEX_RE.fullmatch(v) for v in values)
        ):
            return [field, "regex", "|".join(exact_pattern(v) for v in values)]
        return _or_tree([_text_rule(field, "==", v) for v in values])
    if c.op == "in":
        return _or_tree([_core_cmp(c._replace(op="==", values=(v,)), tz) for v in c.values])
    value = c.values[0]
    if field == "timestamp":
        value = _on_day(value, _no_days)
        utc = utc_ticks(value, tz)
        wall = _rounded(c.op, utc + offset_at(tz, float(utc - EPOCH_TICKS) / TICKS) * TICKS)
        if isinstance(wall, bool):
            return CORE_TRUE if wall else CORE_FALSE
        return ["timestamp", c.op, ticks_text(wall)]
    if field == "duration":
        ticks = _rounded(c.op, value * TICKS)
        if isinstance(ticks, bool):
            return CORE_TRUE if ticks else CORE_FALSE
        seconds = ticks / TICKS
        if int(seconds * TICKS) != ticks:  # as the core turns seconds into ticks
            seconds = (ticks + 0.5) / TICKS
        return ["duration", c.op, seconds]
    if isinstance(value, int) and not isinstance(value, bool) and value >= 1 << 53:
        value = str(value)  # beyond what a double holds exactly
    return [field, c.op, value]


def _core_operation(values: List[str]) -> FilterTree:
    self_names = [v for v in values if v in ALWAYS_SELF]
    others = [v for v in values if v not in ALWAYS_SELF]
    parts: List[FilterTree] = []
    if self_names:  # names the core turns into operation codes
        parts.append(["operation", "regex", "|".join(f"^{v}$" for v in self_names)])
    if others:
        # a bracket keeps the core from turning the name into operation codes:
        # it compares the operation text, sub-operation and protocol included
        parts.append(
            ["operation", "regex", "^(?:" + "|".join(escape_pattern(v) for v in others) + ")$"]
        )
    return _or_tree(parts)


def _or_tree(rules: List[FilterTree]) -> FilterTree:
    return rules[0] if len(rules) == 1 else {"OR": rules}


def _core_form(node: Node, tz: TzCode) -> Optional[FilterTree]:
    """The core tree of a node; None for a rule that always holds, and
    CORE_FALSE for one that never does, folded into and, or and not."""
    if node.kind in ("and", "or"):
        absorbing = node.kind == "or"
        parts: List[FilterTree] = []
        for p in (_core_form(p, tz) for p in node.parts):
            if p is None or p is CORE_FALSE:
                if (p is None) == absorbing:
                    return p
                continue
            key = node.kind.upper()
            parts.extend(p[key] if isinstance(p, dict) and key in p else [p])
        if not parts:
            return CORE_FALSE if absorbing else None
        return parts[0] if len(parts) == 1 else {node.kind.upper(): parts}
    if node.kind == "not":
        inner = _core_form(node.parts[0], tz)
        if inner is None:
            return CORE_FALSE
        return None if inner is CORE_FALSE else {"NOT": inner}
    if node.kind == "cmp":
        assert node.cmp is not None
        tree = _core_cmp(node.cmp, tz)
        return None if tree is CORE_TRUE else tree
    if node.kind == "raw":
        return node.value
    if node.kind == "const":
        return None if node.value else CORE_FALSE
    if node.kind == "scope":  # process indexes have no rule in the core's tree
        return CORE_FALSE
    raise AssertionError(node.kind)


# -- the public surface ---------------------------------------------------


class Filter:
    """A checked filter: a text expression, the core's own tree, a process
    scope, or several of them joined with and."""

    def __init__(self, node: Node):
        self.node = node

    @classmethod
    def parse(cls, text: str) -> "Filter":
        """Parse a text expression; ValueError names the position."""
        if not isinstance(text, str):
            raise TypeError(f"a filter expression must be text, not {type(text).__name__}")
        return cls(_Parser(text).parse())

    @classmethod
    def tree(cls, tree: FilterTree) -> "Filter":
        """The core's own filter tree, taken as it is."""
        return cls(Node("raw", value=tree))

    @classmethod
    def processes(cls, indices: Iterable[int]) -> "Filter":
        """Events of these processes (by process index)."""
        return cls(Node("scope", value=frozenset(indices)))

    @classmethod
    def compare(cls, field: str, op: str, value: Any) -> "Filter":
        """One comparison, checked like a written one."""
        return cls(Node("cmp", cmp=check(field, op, [(value, 0)], 0)))

    @classmethod
    def all_of(cls, filters: Iterable["Where"]) -> Optional["Filter"]:
        nodes = [as_filter(f).node for f in filters if f is not None]
        if not nodes:
            return None
        flat: List[Node] = []
        for n in nodes:
            flat.extend(n.parts if n.kind == "and" else [n])
        return cls(_and(flat))

    def typed(self, tz: TzCode = 0, days: Optional[Callable[[], List[str]]] = None) -> Typed:
        """The core's typed filter of this filter (times without a zone read
        in `tz`, seconds east of UTC; a time of day alone on the one day that
        `days` gives, see capture_days)."""
        return _typed(self.node, tz, days or _no_days)

    def core_tree(self, tz: TzCode = 0) -> FilterTree:
        """This filter in the form of the core's filter tree (the table
        category, the operation text of the core's rules)."""
        tree = _core_form(self.node, tz)
        return CORE_TRUE if tree is None else tree

    def __and__(self, other: "Where") -> "Filter":
        return Filter.all_of([self, other])  # type: ignore[return-value]


Where = Union[str, FilterTree, Filter, None]


def as_filter(where: Where) -> Filter:
    if isinstance(where, Filter):
        return where
    if isinstance(where, str):
        return Filter.parse(where)
    if isinstance(where, (dict, list, tuple)):
        return Filter.tree(where)
    raise TypeError(f"where must be a text expression or a filter tree, not {type(where).__name__}")


def parse_where(text: str, tz: TzLike = 0) -> FilterTree:
    """Parse a text expression into the core's filter tree (times without a
    zone read in `tz`, seconds east of UTC).

    The tree holds the core's form of every rule; a capture's ``events`` and
    exports also make the shown category, operation and process decide
    exactly. Raises ValueError naming the position and what was expected.
    """
    return Filter.parse(text).core_tree(parse_tz(tz))


def to_filter_tree(where: Where) -> "FilterTree | None":
    """Accept None, a text expression, a Filter, or a core tree (passed as is)."""
    if where is None or isinstance(where, (dict, list, tuple)):
        return where
    if isinstance(where, (str, Filter)):
        return as_filter(where).core_tree()
    raise TypeError(f"where must be a text expression or a filter tree, not {type(where).__name__}")


def _run_core(
    core: Any, tree: FilterTree, tz: TzCode, threads: int, deadline: Optional[float] = None
) -> "array.array[int]":
    # one time budget for every core call a filter takes
    timeout = None if deadline is None else max(deadline - time.monotonic(), 1e-6)
    try:
        return core.filter_events(tree, tz, threads, timeout, True)
    except FilterError as exc:  # a pattern the engine refuses, a value it cannot convert
        raise FilterError(f"invalid filter: {exc}") from exc


def select(
    core: Any,
    where: Where,
    tz: TzCode = 0,
    threads: int = 0,
    batch: int = 10_000,
    timeout: Optional[float] = None,
) -> Sequence[int]:
    """Indexes of the events that match, in capture order, from one scan of
    the core. ``timeout`` (seconds) is the budget of the selection
    (ScanTimeout past it). A core tree keeps the core's meaning; text and
    Filter objects select what the output shows."""
    if where is None:
        return range(core.event_count)
    deadline = None if timeout is None else time.monotonic() + timeout
    if isinstance(where, (dict, list, tuple)):
        return _run_core(core, where, tz, threads, deadline)
    typed = as_filter(where).typed(tz, lambda: capture_days(core, tz))
    try:
        return core.select_events(typed, tz, threads, timeout)
    except FilterError as exc:  # a pattern the engine refuses
        raise FilterError(f"invalid filter: {exc}") from exc
