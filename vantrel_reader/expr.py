"""Text filter expressions, turned into the core's filter tree.

Grammar (keywords in any letter case)::

    expr       := and_expr ("or" and_expr)*
    and_expr   := unary ("and" unary)*
    unary      := "not" unary | "(" expr ")" | comparison
    comparison := FIELD OP VALUE
    OP         := "==" | "!=" | "<" | "<=" | ">" | ">=" | "~"
    VALUE      := "text" | 'text' | number | true | false

Positions in error messages count characters from 0.
Quoted text is taken literally, backslashes included (handy for Windows
paths and patterns); a quote inside is written twice ('it''s').

Text fields take "~" (a case-insensitive pattern searched anywhere in the
text), "==" and "!=" (the whole text, ignoring case); the other fields take
the six comparisons.
"""

from __future__ import annotations

import re
from typing import Any, List, NamedTuple, Optional, Union

from .fields import COMPARE, FIELDS, TEXT

FilterTree = Union[dict, list, tuple]

_COMPARISONS = ("==", "!=", "<", "<=", ">", ">=")
_OPERATORS_TEXT = "==, !=, <, <=, >, >= or ~"
_KEYWORDS = ("and", "or", "not")

_TOKEN_RE = re.compile(r"""
    (?P<space>\s+)
  | (?P<op><=|>=|==|!=|<|>|~)
  | (?P<paren>[()])
  | (?P<string>"(?:[^"]|"")*"|'(?:[^']|'')*')
  | (?P<number>[+-]?\.?\d(?:[\w.]|(?<=[eE])[+-])*)
  | (?P<word>[A-Za-z_][A-Za-z0-9_]*)
""", re.VERBOSE)

# Characters with a meaning in the core's (ECMAScript) patterns.
_PATTERN_SPECIALS = frozenset("^$\\.*+?()[]{}|/")


class Token(NamedTuple):
    kind: str   # op, paren, string, number, word, end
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


def _tokenize(text: str) -> List[Token]:
    tokens: List[Token] = []
    pos = 0
    while pos < len(text):
        m = _TOKEN_RE.match(text, pos)
        if not m:
            if text[pos] in "\"'":
                raise ValueError(
                    f"expected a closing {text[pos]} for the value that starts "
                    f"at position {pos}, found end of expression")
            raise ValueError(
                f"expected a field name, operator, value or parenthesis at "
                f"position {pos}, found {text[pos]!r}")
        kind = m.lastgroup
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
    raise ValueError(f"expected a number at position {pos}, found {tok!r}")


def _describe(tok: Token) -> str:
    return "end of expression" if tok.kind == "end" else repr(tok.text)


class _Parser:
    def __init__(self, text: str):
        self.tokens = _tokenize(text)
        self.i = 0

    def peek(self) -> Token:
        return self.tokens[self.i]

    def take(self) -> Token:
        tok = self.tokens[self.i]
        self.i += 1
        return tok

    def fail(self, expected: str, tok: Optional[Token] = None) -> ValueError:
        tok = tok or self.peek()
        return ValueError(
            f"expected {expected} at position {tok.pos}, found {_describe(tok)}")

    def keyword(self, word: str) -> bool:
        tok = self.peek()
        if tok.kind == "word" and tok.text.lower() == word:
            self.i += 1
            return True
        return False

    def parse(self) -> FilterTree:
        tree = self.expr()
        if self.peek().kind != "end":
            raise self.fail("'and', 'or' or the end of the expression")
        return tree

    def expr(self) -> FilterTree:
        return self._chain("or", self.and_expr)

    def and_expr(self) -> FilterTree:
        return self._chain("and", self.unary)

    def _chain(self, word: str, operand) -> FilterTree:
        key = word.upper()
        parts = [operand()]
        while self.keyword(word):
            parts.append(operand())
        if len(parts) == 1:
            return parts[0]
        flat: list = []
        for p in parts:  # a or (b or c) is one OR of three
            flat.extend(p[key] if isinstance(p, dict) and key in p else [p])
        return {key: flat}

    def unary(self) -> FilterTree:
        if self.keyword("not"):
            return {"NOT": self.unary()}
        tok = self.peek()
        if tok.kind == "paren" and tok.text == "(":
            self.take()
            inner = self.expr()
            if self.peek().text != ")" or self.peek().kind != "paren":
                raise self.fail("')'")
            self.take()
            return inner
        return self.comparison()

    def comparison(self) -> FilterTree:
        tok = self.take()
        if tok.kind != "word" or tok.text.lower() in _KEYWORDS:
            raise self.fail("a field name or '('", tok)
        field = FIELDS.get(tok.text)
        if field is None:
            raise ValueError(
                f"expected a field name at position {tok.pos}, found {tok.text!r}"
                f" (known fields: {', '.join(FIELDS)})")
        if field.filter_kind is None:
            raise ValueError(
                f"at position {tok.pos}: field {tok.text!r} cannot be filtered on")
        op_tok = self.take()
        if op_tok.kind != "op":
            raise self.fail(f"an operator ({_OPERATORS_TEXT})", op_tok)
        val_tok = self.take()
        value = _value(val_tok, self)
        return leaf(field.name, op_tok.text, value, op_tok.pos)


def _value(tok: Token, parser: _Parser) -> Any:
    if tok.kind in ("string", "number"):
        return tok.value
    if tok.kind == "word" and tok.text.lower() in ("true", "false"):
        return tok.text.lower() == "true"
    raise parser.fail("a quoted value, a number, true or false", tok)


def leaf(field: str, op: str, value: Any, pos: int = 0) -> FilterTree:
    """One comparison as a core filter (sub)tree."""
    kind = FIELDS[field].filter_kind
    where = f"at position {pos}: "
    if kind == TEXT:
        if op == "~":
            if not isinstance(value, str):
                raise ValueError(where + f"'~' on {field!r} needs a quoted pattern")
            return [field, "regex", value]
        if op in ("==", "!="):
            text = value if isinstance(value, str) else _plain(value)
            rule = [field, "regex", exact_pattern(text)]
            return rule if op == "==" else {"NOT": rule}
        raise ValueError(
            where + f"operator {op!r} is not supported for text field {field!r};"
            " use ==, != or ~")
    assert kind == COMPARE
    if op == "~":
        raise ValueError(
            where + f"operator '~' is not supported for field {field!r};"
            " use ==, !=, <, <=, > or >=")
    return [field, op, value]


def _plain(value: Any) -> str:
    if isinstance(value, bool):
        return "True" if value else "False"
    return str(value)


def parse_where(text: str) -> FilterTree:
    """Parse a text expression into the core's filter tree.

    Raises ValueError naming the position and what was expected.
    """
    return _Parser(text).parse()


def to_filter_tree(where: "str | FilterTree | None") -> "FilterTree | None":
    """Accept None, a text expression, or a core tree (passed as is)."""
    if where is None or isinstance(where, (dict, list, tuple)):
        return where
    if isinstance(where, str):
        return parse_where(where)
    raise TypeError(
        f"where must be a text expression or a filter tree, not {type(where).__name__}")
