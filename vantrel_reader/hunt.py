"""Hunting with Sigma rules: which known behaviours does a capture show?

Rules are read with pySigma (the ``hunt`` extra): its rule and condition
parser, its modifiers, and a processing pipeline that renames each Sigma
field to the capture column that answers it (`sigma_mapping`). The
evaluation is ours and works on columns: each log source's events are read
once into an Arrow table, text columns are dictionary encoded, and every
value test runs over the distinct values of a column (lower-cased once)
before it is spread to the events. Tests are cached per column and
matcher, so rules that test the same field and value share the work.
"""

from __future__ import annotations

import hashlib
import ipaddress
import json
import os
import re
import sys
import time
from typing import (
    TYPE_CHECKING,
    Any,
    Dict,
    Iterable,
    List,
    NamedTuple,
    Optional,
    Sequence,
    Tuple,
    Union,
)

from .cache import FileCache, file_stamp
from .errors import ArgumentError
from .export import require_extra, text_array
from .expr import Filter, Where, as_filter
from .sigma_mapping import EVENT_TYPES, HIVES, INT_COLUMNS, LOG_SOURCES, LogSource
from .text import escape_surrogates, json_text

if TYPE_CHECKING:
    import pyarrow as pa

    from .capture import Capture

LEVELS = ("informational", "low", "medium", "high", "critical")
RULE_SUFFIXES = (".yml", ".yaml")

# Columns every match carries, besides the ones its rule looked at.
OUTPUT_COLUMNS = ("event_index", "timestamp", "process_name", "pid")


class Skip(Exception):
    """A rule that cannot be evaluated; the message says why."""


# -- loading rules -------------------------------------------------------------


class Rule(NamedTuple):
    title: str
    id: str
    level: str
    tags: Tuple[str, ...]
    log_source: str
    fields: Tuple[str, ...]  # Sigma fields the rule looks at, in order
    missing: Tuple[str, ...]  # ... of which the capture cannot provide these
    columns: Dict[str, str]  # available Sigma field -> column
    tree: Any  # compiled condition (nodes below)
    source: str  # the file it came from


class RuleSet:
    """Rules read from files and folders: those that can be evaluated,
    those skipped (with the reason) and files that did not parse."""

    def __init__(self) -> None:
        self.rules: List[Rule] = []
        self.skipped: List[Tuple[str, str]] = []  # (rule title or file, reason)
        self.errors: List[Tuple[str, str]] = []  # (path, parser message)
        self.left_out = 0  # by level or tag selection
        self.loaded = 0

    @property
    def summary_line(self) -> str:
        return (
            f"{self.loaded} rules loaded, {len(self.rules)} evaluated, {len(self.skipped)} skipped"
        )


def rule_files(paths: Iterable[Union[str, "os.PathLike[str]"]]) -> List[str]:
    """The rule files named, folders searched recursively for .yml/.yaml."""
    files: List[str] = []
    for path in paths:
        path = os.fspath(path)
        if os.path.isdir(path):
            for root, dirs, names in os.walk(path):
                dirs.sort()
                files += [
                    os.path.join(root, n)
                    for n in sorted(names)
                    if n.lower().endswith(RULE_SUFFIXES)
                ]
        else:
            files.append(path)
    return files


def _field_mapping(src: "LogSource") -> Dict[Optional[str], Union[str, List[str]]]:
    """The log source's Sigma field names and the columns they read."""
    return {name: column for name, column in src.fields.items()}


def _pipeline() -> Any:
    """One field-mapping item per log source, for Windows rules of that
    category only."""
    from sigma.processing.conditions import LogsourceCondition
    from sigma.processing.pipeline import ProcessingItem, ProcessingPipeline
    from sigma.processing.transformations import FieldMappingTransformation

    items = [
        ProcessingItem(
            FieldMappingTransformation(_field_mapping(src)),
            identifier=f"vantrel_{name}",
            rule_conditions=[LogsourceCondition(category=name, product="windows")],
        )
        for name, src in LOG_SOURCES.items()
    ]
    return ProcessingPipeline(name="vantrel_reader capture fields", items=items)


def level_rank(level: Optional[str]) -> int:
    try:
        return LEVELS.index((level or "").lower())
    except ValueError:
        return -1


def _tag_selected(tags: Sequence[str], wanted: Sequence[str]) -> bool:
    tags = [t.lower() for t in tags]
    for w in wanted:
        w = w.lower()
        if any(t == w or t.startswith(w + ".") for t in tags):
            return True
    return False


def load_rules(
    rules: Any,
    min_level: Optional[str] = None,
    rule_tags: Sequence[str] = (),
    cache: bool = True,
    progress: bool = False,
) -> RuleSet:
    """Read rules from files or folders (or take a pySigma collection) and
    compile those that can be evaluated over a capture. With `cache`, what
    each rule file compiles to is kept in the user's cache folder and taken
    from there while the file is unchanged (see `vantrel_reader.cache`);
    ``progress`` counts the files read on a progress bar (stderr)."""
    if min_level is not None and min_level.lower() not in LEVELS:
        raise ArgumentError(f"unknown level {min_level!r}; levels: {', '.join(LEVELS)}")
    out = RuleSet()
    if _is_collection(rules):
        results: List[Tuple[str, List[Tuple]]] = [
            ("<collection>", _compiled(rules, "<collection>"))
        ]
    else:
        if isinstance(rules, (str, bytes, os.PathLike)):
            rules = [rules]
        store = _rule_cache() if cache else None
        results = [
            (path, _load_file(path, store)) for path in _counted(rule_files(rules), progress)
        ]
        if store is not None:
            store.save()
    for path, outcomes in results:
        for outcome in outcomes:
            if outcome[0] == "error":
                out.errors.append((path, outcome[1]))
                continue
            out.loaded += 1
            if outcome[0] == "skip":
                out.skipped.append((outcome[1] or path, outcome[2]))
                continue
            rule = outcome[1]
            if min_level is not None and level_rank(rule.level) < level_rank(min_level):
                out.left_out += 1
                continue
            if rule_tags and not _tag_selected(rule.tags, rule_tags):
                out.left_out += 1
                continue
            out.rules.append(rule)
    return out


def _counted(files: List[str], progress: bool) -> Iterable[str]:
    if not progress:
        return files
    from tqdm import tqdm

    return tqdm(files, desc="rules", unit=" files", file=sys.stderr, leave=False)


def _is_collection(rules: Any) -> bool:
    if isinstance(rules, (str, bytes, os.PathLike, list, tuple)):
        return False
    require_extra("sigma", "hunt")
    from sigma.collection import SigmaCollection

    return isinstance(rules, SigmaCollection)


# What a rule file gives, in order: ("error", message), ("skip", rule
# title or None for the file's name, reason), ("rule", Rule). Every outcome
# but an error counts as a rule loaded.


def _load_file(path: str, store: Any) -> List[Tuple]:
    """The outcomes of one rule file, from the cache when it is unchanged."""
    try:
        size = os.path.getsize(path)
        if size > MAX_RULE_FILE:
            raise ValueError(
                f"rule file of {size:,} bytes is larger than the {MAX_RULE_FILE >> 20} MiB accepted"
            )
        with open(path, "rb") as f:
            content = f.read(MAX_RULE_FILE + 1)
        stamp = file_stamp(path, content) if store is not None else None
        # as a text-mode read gives it: line ends made "\n"
        text = content.decode("utf-8").replace("\r\n", "\n").replace("\r", "\n")
    except (OSError, ValueError) as exc:
        return [("error", _one_line(exc))]
    if store is not None:
        hit, value = store.get(path, stamp)
        if hit:
            outcomes = _decode_outcomes(value, path)
            if outcomes is not None:
                return outcomes
    outcomes = _parse_file(path, text)
    if store is not None:
        value = _encode_outcomes(outcomes)
        if value is not None:
            store.put(path, stamp, value)
    return outcomes


def _parse_file(path: str, text: str) -> List[Tuple]:
    require_extra("sigma", "hunt")
    import yaml
    from sigma.collection import SigmaCollection
    from sigma.rule import SigmaYAMLLoader

    try:
        # pySigma's own YAML loader class (duplicate keys are errors), on
        # the C parser: reading thousands of rules stays fast
        docs = list(yaml.load_all(text, Loader=SigmaYAMLLoader))
        _check_values(docs)
        coll = SigmaCollection.from_dicts(docs, collect_errors=True)
    except Exception as exc:  # YAML and Sigma errors alike: report, go on
        corr = _correlations(text) if text and not isinstance(exc, TooBig) else []
        if corr:  # refers to rules of other files: not evaluated anyway
            return [("skip", t or None, "correlation rules are not evaluated") for t in corr]
        return [("error", _one_line(exc))]
    return _compiled(coll, path)


def _compiled(coll: Any, path: str) -> List[Tuple]:
    """The outcomes of the rules of a pySigma collection."""
    from sigma.correlations import SigmaCorrelationRule
    from sigma.modifiers import SigmaWideModifier, modifier_mapping

    # Sigma names the UTF-16LE modifier both "wide" and "utf16le"; pySigma
    # knows only the first.
    modifier_mapping.setdefault("utf16le", SigmaWideModifier)
    pipeline = _pipeline()
    out: List[Tuple] = []
    for item in coll:
        errors = getattr(item, "errors", None)
        if isinstance(item, SigmaCorrelationRule):  # whatever it refers to
            out.append(
                ("skip", str(item.title or "") or None, "correlation rules are not evaluated")
            )
            continue
        if errors:
            out.append(("error", "; ".join(_one_line(e) for e in errors)))
            continue
        name = str(getattr(item, "title", "") or "") or None
        try:
            out.append(("rule", _compile(item, path, pipeline)))
        except Skip as exc:
            out.append(("skip", name, str(exc)))
        except Exception as exc:  # RecursionError of a deep condition too
            out.append(("skip", name, f"cannot be compiled: {_one_line(exc)}"))
    return out


# -- the cache of compiled rules ------------------------------------------------
#
# A rule file's outcomes are kept as JSON: lists for the tuples, a rule's
# fields in order but its source, a network as its text. Decoding follows
# the shape `_node` builds, so a cache entry of any other shape is ignored
# (the file is compiled again).

# The modules whose code decides what a rule compiles to.
_COMPILER_MODULES = ("hunt.py", "sigma_mapping.py", "text.py", "cache.py")


def _rule_cache() -> Any:
    from importlib import metadata

    from ._version import __version__

    try:
        versions = [metadata.version(d) for d in ("pySigma", "PyYAML")]
    except metadata.PackageNotFoundError:
        require_extra("sigma", "hunt")
        require_extra("yaml", "hunt")
        versions = ["?", "?"]
    here = os.path.dirname(os.path.abspath(__file__))
    digest = hashlib.sha256()
    for name in _COMPILER_MODULES:
        with open(os.path.join(here, name), "rb") as f:
            digest.update(f.read())
    key = json.dumps([__version__, *versions, sys.version, digest.hexdigest()])
    return FileCache("rules", key)


def _tree_json(node: Any) -> Any:
    kind = node[0]
    if kind in ("and", "or"):
        return [kind, [_tree_json(a) for a in node[1]]]
    if kind == "not":
        return [kind, _tree_json(node[1])]
    if kind == "leaf" and node[2][0] == "cidr":
        return [kind, node[1], ["cidr", str(node[2][1])]]
    return node


def _encode_outcomes(outcomes: List[Tuple]) -> Any:
    """The outcomes as JSON values, or None when they cannot be kept."""
    try:
        out = []
        for o in outcomes:
            if o[0] == "rule":
                o = ("rule", [*o[1][:8], _tree_json(o[1].tree)])
            out.append(json.loads(json.dumps(o)))  # what the cache gives back
        return out
    except (TypeError, ValueError, RecursionError):
        return None


def _decode_outcomes(value: Any, path: str) -> Optional[List[Tuple]]:
    """Outcomes decoded from the cache (the rules' source: `path`), or None
    when the value is not what `_encode_outcomes` writes."""
    try:
        if not isinstance(value, list):
            return None
        out: List[Tuple] = []
        for o in value:
            kind = o[0]
            if kind == "error" and len(o) == 2 and isinstance(o[1], str):
                out.append(("error", o[1]))
            elif kind == "skip" and len(o) == 3 and _text(o[2]) and (o[1] is None or _text(o[1])):
                out.append(("skip", o[1], o[2]))
            elif kind == "rule" and len(o) == 2:
                out.append(("rule", _rule_of(o[1], path)))
            else:
                return None
        return out
    except (ValueError, TypeError, LookupError, RecursionError):
        return None


def _text(v: Any) -> bool:
    return isinstance(v, str)


def _texts(v: Any) -> Tuple[str, ...]:
    if not isinstance(v, list) or not all(map(_text, v)):
        raise ValueError("not texts")
    return tuple(v)


def _rule_of(r: Any, path: str) -> Rule:
    title, id_, level, tags, log_source, fields, missing, columns, tree = r
    if not all(map(_text, (title, id_, level))) or log_source not in LOG_SOURCES:
        raise ValueError("not a rule")
    if not all(_text(k) and _text(v) for k, v in columns.items()):
        raise ValueError("not a rule")
    return Rule(
        title,
        id_,
        level,
        _texts(tags),
        log_source,
        _texts(fields),
        _texts(missing),
        dict(columns),
        _tree_of(tree),
        path,
    )


_HOW = ("eq", "contains", "start", "end", "like", "any")
_CMP = ("lt", "lte", "gt", "gte")


def _number(v: Any) -> bool:
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def _tree_of(n: Any) -> Any:
    """A condition tree as `_node` builds it, from its JSON form."""
    kind = n[0]
    if kind in ("and", "or") and len(n) == 2 and isinstance(n[1], list):
        return (kind, [_tree_of(a) for a in n[1]])
    if kind == "not" and len(n) == 2:
        return ("not", _tree_of(n[1]))
    if kind == "const" and len(n) == 2 and isinstance(n[1], bool):
        return ("const", n[1])
    if kind == "leaf" and len(n) == 3 and (n[1] is None or _text(n[1])):
        m = n[2]
        k = m[0]
        if (
            (k == "str" and len(m) == 4 and m[1] in _HOW and _text(m[2]) and isinstance(m[3], bool))
            or (k == "re" and len(m) == 3 and _text(m[1]) and _text(m[2]))
            or (k == "num" and len(m) == 2 and _number(m[1]))
            or (k == "cmp" and len(m) == 3 and m[1] in _CMP and _number(m[2]))
            or (k == "null" and len(m) == 1)
            or (k == "exists" and len(m) == 2 and isinstance(m[1], bool))
            or (k == "ref" and len(m) == 2 and _text(m[1]))
        ):
            return ("leaf", n[1], tuple(m))
        if k == "cidr" and len(m) == 2 and _text(m[1]):
            return ("leaf", n[1], ("cidr", ipaddress.ip_network(m[1])))
    raise ValueError("not a condition")


# What one rule file may hold: its size, and its values counted with every
# YAML alias expanded where it is used (a few aliases nested can stand for
# billions of values).
MAX_RULE_FILE = 16 << 20
MAX_RULE_VALUES = 1_000_000


class TooBig(ValueError):
    """A rule file whose values, aliases expanded, are too many."""


def _check_values(docs: List[Any]) -> None:
    """TooBig when the documents hold more than MAX_RULE_VALUES values
    counted as pySigma would walk them (a loop of aliases never ends)."""
    todo = list(docs)
    seen = 0
    while todo:
        value = todo.pop()
        seen += 1
        if seen > MAX_RULE_VALUES:
            raise TooBig(f"more than {MAX_RULE_VALUES:,} values once its YAML aliases are expanded")
        if isinstance(value, dict):
            todo.extend(value.keys())
            todo.extend(value.values())
        elif isinstance(value, (list, tuple)):
            todo.extend(value)


def _correlations(text: str) -> List[str]:
    """Titles of the correlation rules of a rule file."""
    import yaml

    try:
        docs = list(yaml.safe_load_all(text))
    except yaml.YAMLError:
        return []
    return [str(d.get("title") or "") for d in docs if isinstance(d, dict) and "correlation" in d]


def _one_line(exc: BaseException) -> str:
    return " ".join(str(exc).split()) or type(exc).__name__


# -- compiling a rule ----------------------------------------------------------
#
# Nodes: ("and", [nodes]), ("or", [nodes]), ("not", node), ("const", bool),
# ("leaf", column, matcher); a keyword is an "or" of leaves over every text
# column of the log source, and a field the capture lacks has column None.
# Matchers are tuples:
#   ("str", how, text, cased)  how: eq, contains, start, end, like, any
#   ("re", pattern, flags)      ("num", number)      ("cmp", op, number)
#   ("cidr", network)           ("null",)            ("exists", bool)
#   ("ref", column)


def _compile(rule: Any, path: str, pipeline: Any) -> Rule:
    from sigma.correlations import SigmaCorrelationRule

    if isinstance(rule, SigmaCorrelationRule):
        raise Skip("correlation rules are not evaluated")
    ls = rule.logsource
    category = (ls.category or "").lower()
    product = (ls.product or "").lower()
    if product not in ("", "windows") or category not in LOG_SOURCES:
        desc = ", ".join(
            f"{k}: {v}"
            for k, v in (
                ("product", ls.product),
                ("category", ls.category),
                ("service", ls.service),
            )
            if v
        )
        raise Skip(f"log source not in captures ({desc or 'none'})")
    if product == "":
        raise Skip(f"log source without product (category: {category})")
    src = LOG_SOURCES[category]

    used: List[str] = []
    for det in rule.detection.detections.values():
        _detection_fields(det, used)
    pipeline.apply(rule)
    try:
        trees = [c.parse() for c in rule.detection.parsed_condition]
    except Exception as exc:
        raise Skip(f"condition: {_one_line(exc)}") from exc
    columns = {f: src.fields[f] for f in used if f in src.fields}
    missing = tuple(f for f in used if f not in src.fields)
    text_columns = tuple(sorted({c for c in src.fields.values() if c not in INT_COLUMNS}))
    nodes = [_node(t, set(src.fields.values()), text_columns) for t in trees]
    tree = nodes[0] if len(nodes) == 1 else ("or", nodes)
    level = rule.level.name.lower() if rule.level is not None else ""
    tags = tuple(f"{t.namespace}.{t.name}" for t in rule.tags)
    return Rule(
        escape_surrogates(str(rule.title)),
        escape_surrogates(str(rule.id or "")),
        level,
        tuple(map(escape_surrogates, tags)),
        category,
        tuple(used),
        missing,
        columns,
        tree,
        path,
    )


def _detection_fields(det: Any, out: List[str]) -> None:
    for item in det.detection_items:
        if hasattr(item, "detection_items"):
            _detection_fields(item, out)
        elif item.field is not None and item.field not in out:
            out.append(item.field)


def _node(t: Any, known: set, text_columns: Tuple[str, ...]) -> Any:
    from sigma import conditions as c

    if isinstance(t, c.ConditionAND):
        return ("and", [_node(a, known, text_columns) for a in t.args])
    if isinstance(t, c.ConditionOR):
        return ("or", [_node(a, known, text_columns) for a in t.args])
    if isinstance(t, c.ConditionNOT):
        return ("not", _node(t.args[0], known, text_columns))
    if isinstance(t, c.ConditionFieldEqualsValueExpression):
        matchers = _matchers(t.value)
        column = t.field if t.field in known else None
        leaves: List[Any] = [("leaf", column, m) for m in matchers]
        for m in matchers:
            if m[0] == "ref" and m[1] not in known:
                leaves = [("const", False)]
        return leaves[0] if len(leaves) == 1 else ("or", leaves)
    if isinstance(t, c.ConditionValueExpression):
        matchers = _matchers(t.value)
        for m in matchers:
            if m[0] != "str":
                raise Skip(f"keyword of type {type(t.value).__name__}")
        leaves = [("or", [("leaf", col, _anywhere(m)) for col in text_columns]) for m in matchers]
        return leaves[0] if len(leaves) == 1 else ("or", leaves)
    raise Skip(f"condition element {type(t).__name__}")


def _anywhere(m: Tuple) -> Tuple:
    """A keyword is found anywhere in a field."""
    _, how, text, cased = m
    if how == "eq":
        return ("str", "contains", text, cased)
    if how in ("start", "end"):
        return ("str", "contains", text, cased)
    if how == "like":
        p = text if text.startswith("%") else "%" + text
        p = p if (p.endswith("%") and not p.endswith("\\%")) else p + "%"
        return ("str", "like", p, cased)
    return m


def _like_escape(text: str) -> str:
    return text.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_")


def _matchers(value: Any) -> List[Tuple]:
    from sigma import types as st

    if isinstance(value, st.SigmaExpansion):
        out: List[Tuple] = []
        for v in value.values:
            out += _matchers(v)
        return out
    if isinstance(value, st.SigmaString):  # SigmaCasedString included
        return [_string_matcher(value, isinstance(value, st.SigmaCasedString))]
    if isinstance(value, st.SigmaBool):
        return [("str", "eq", "true" if value.boolean else "false", False)]
    if isinstance(value, st.SigmaTimestampPart):
        raise Skip("time stamp part modifiers are not supported")
    if isinstance(value, st.SigmaNumber):
        return [("num", value.number)]
    if isinstance(value, st.SigmaRegularExpression):
        pattern = (
            value.regexp.to_plain() if hasattr(value.regexp, "to_plain") else str(value.regexp)
        )
        flags = "".join(sorted(value.sigma_to_re_flag[f] for f in value.flags))
        try:
            re.compile(("(?" + flags + ")" if flags else "") + pattern)
        except re.error as exc:
            raise Skip(f"regular expression {pattern!r}: {exc}") from exc
        return [("re", pattern, flags)]
    if isinstance(value, st.SigmaCIDRExpression):
        return [("cidr", value.network)]
    if isinstance(value, st.SigmaCompareExpression):
        ops = {value.op.LT: "lt", value.op.LTE: "lte", value.op.GT: "gt", value.op.GTE: "gte"}
        if value.op not in ops:
            raise Skip(f"comparison {value.op.name}")
        return [("cmp", ops[value.op], value.number.number)]
    if isinstance(value, st.SigmaNull):
        return [("null",)]
    if isinstance(value, st.SigmaExists):
        return [("exists", bool(value.exists))]
    if isinstance(value, st.SigmaFieldReference):
        if value.starts_with or value.ends_with:
            raise Skip("fieldref with startswith/endswith is not supported")
        return [("ref", value.field)]
    raise Skip(f"value type {type(value).__name__} is not supported")


def _string_matcher(value: Any, cased: bool) -> Tuple:
    from sigma.types import Placeholder, SpecialChars

    parts = list(value.s)
    if any(isinstance(p, Placeholder) for p in parts):
        raise Skip("placeholders (expand modifier) are not supported")
    multi, single = SpecialChars.WILDCARD_MULTI, SpecialChars.WILDCARD_SINGLE
    plain = [p for p in parts if isinstance(p, str)]
    specials = [p for p in parts if not isinstance(p, str)]
    if not specials:
        return ("str", "eq", "".join(plain), cased)
    if all(p is multi for p in specials):
        if all(p is multi for p in parts):
            return ("str", "any", "", cased)
        if len(parts) == 3 and parts[0] is multi and parts[2] is multi:
            return ("str", "contains", parts[1], cased)
        if len(parts) == 2 and parts[0] is multi:
            return ("str", "end", parts[1], cased)
        if len(parts) == 2 and parts[1] is multi:
            return ("str", "start", parts[0], cased)
    like = "".join("%" if p is multi else "_" if p is single else _like_escape(p) for p in parts)
    return ("str", "like", like, cased)


# -- the columns ---------------------------------------------------------------

# Columns that come from the event's process (and its parent) in the
# process table; the events themselves give only the process index.
PROCESS_COLUMNS = (
    "image_path",
    "command_line",
    "parent_pid",
    "user",
    "integrity",
    "company",
    "description",
    "version",
)
DETAIL_COLUMNS = ("current_directory", "new_name", "registry_details")


# The core's fields of a network event's endpoints (addresses, names, ports).
NETWORK_FIELDS = ("src_ip", "src_host", "src_port", "dst_ip", "dst_host", "dst_port")


def _event_fields(src: LogSource) -> List[str]:
    fields = ["timestamp", "process_index", "process_name", "pid", "operation", "path"]
    fields += ["category"] if src.category else []
    return fields + (list(NETWORK_FIELDS) if "protocol" in src.fields.values() else [])


_INT_FIELDS = ("event_index", "process_index", "pid", "parent_pid", "src_port", "dst_port")
BATCH = 50_000


def read_events(
    cap: "Capture", operations: Sequence[str], fields: Sequence[str], where: "Where" = None
) -> Tuple["pa.Table", Optional[list]]:
    """The successful events of these operations with these fields, read
    once into an Arrow table (the one place that reads events); the
    "detail" field, when asked for, comes back as a list of Python values
    beside the table.

    The columnar read of the core runs the filter and fills the columns;
    names come as plain strings, ids as int64, time stamps as the texts of
    the event dicts."""
    import pyarrow as pa

    from .export import parse_details

    ops = " or ".join(f'operation == "{op}"' for op in operations)
    own = f'({ops}) and result == "SUCCESS"'
    selected = own if where is None else Filter.all_of([Filter.parse(own), as_filter(where)])
    names = ["event_index"] + [f for f in fields if f != "event_index"]
    native = cap.to_arrow(selected, names, batch_size=BATCH).read_all()
    detail = None
    cols: Dict[str, Any] = {}
    for f in names:
        column = native.column(f)
        if f == "detail":
            detail = parse_details(column.to_pylist())  # only these operations' details
        elif f in _INT_FIELDS:
            cols[f] = column.cast(pa.int64())
        elif f == "timestamp":
            texts = cap.value_texts().event_timestamps(native["event_index"], column)
            cols[f] = pa.array(texts, pa.string())
        else:
            cols[f] = column.cast(pa.string())
    return pa.table(cols), detail


def source_tables(
    cap: "Capture", names: Iterable[str], where: "Where" = None
) -> Dict[str, "pa.Table"]:
    """Each named log source's events and columns: the events of all of
    them are read in one pass, then split by operation and category; the
    details only of the operations whose columns need them. ``where``
    narrows the events read (the rules see only those)."""
    import pyarrow as pa
    import pyarrow.compute as pc

    names = list(names)
    if not names:
        return {}
    ops: List[str] = []
    fields: List[str] = []
    detail_ops: List[str] = []
    for name in names:
        src = LOG_SOURCES[name]
        ops += [o for o in src.operations if o not in ops]
        fields += [f for f in _event_fields(src) if f not in fields]
        if set(src.fields.values()) & set(DETAIL_COLUMNS):
            detail_ops += [o for o in src.operations if o not in detail_ops]
    table, _ = read_events(cap, ops, fields, where)
    details: Dict[int, Any] = {}
    if detail_ops and table.num_rows:
        dtable, dlist = read_events(cap, detail_ops, ["detail"], where)
        details = dict(zip(dtable["event_index"].to_pylist(), dlist or []))
    processes = cap.processes() if table.num_rows else []
    out = {}
    for name in names:
        src = LOG_SOURCES[name]
        keep = pc.is_in(table["operation"], value_set=pa.array(src.operations, pa.string()))
        if src.category:  # the refined category of each event, from the batch read
            keep = pc.and_(keep, pc.fill_null(pc.equal(table["category"], src.category), False))
        part = table.filter(keep)
        part_detail = None
        if set(src.fields.values()) & set(DETAIL_COLUMNS):
            part_detail = [details.get(i) for i in part["event_index"].to_pylist()]
        out[name] = _derive(processes, src, part, part_detail)
    return out


def _process_columns(processes: List[dict], table: "pa.Table", wanted: set) -> dict:
    """Process-table columns for each event, by its process index."""
    import pyarrow as pa
    import pyarrow.compute as pc

    out: Dict[str, Any] = {}
    own = [c for c in PROCESS_COLUMNS if c in wanted]
    parent = [c for c in ("parent_image_path", "parent_command_line") if c in wanted]
    if not own and not parent:
        return out
    index = pa.array([p["process_index"] for p in processes], pa.int64())
    at = pc.index_in(table["process_index"], value_set=index)
    for c in own:
        values = (
            pa.array([p.get(c) for p in processes], pa.int64())
            if c in INT_COLUMNS
            else text_array([p.get(c) for p in processes])
        )
        out[c] = values.take(at)
    if parent:
        parent_at = pc.index_in(
            pa.array([p["parent_process_index"] for p in processes], pa.int64()), value_set=index
        )
        at_parent = parent_at.take(at)
        for c in parent:
            values = text_array([p.get(c[len("parent_") :]) for p in processes])
            out[c] = values.take(at_parent)
    return out


def _derive(
    processes: List[dict], src: LogSource, table: "pa.Table", detail: Optional[list]
) -> "pa.Table":
    """Columns of the mapping that the batch read does not give as such."""
    import pyarrow as pa
    import pyarrow.compute as pc

    if detail is None:  # no detail was read: every value taken from it is missing
        detail = [None] * table.num_rows

    wanted = set(src.fields.values())
    out = _process_columns(processes, table, wanted)
    if "current_directory" in wanted:
        out["current_directory"] = text_array(
            [d.get("Current directory") if isinstance(d, dict) else None for d in detail]
        )
    if "new_name" in wanted:
        out["new_name"] = text_array(
            [d.get("FileName") if isinstance(d, dict) else None for d in detail]
        )
    if "registry_key" in wanted:
        key = table["path"]
        for prefix, short in HIVES:
            key = pc.replace_substring_regex(
                key, "(?i)^" + re.escape(prefix) + r"(\\|$)", short + r"\1"
            )
        out["registry_key"] = key
    if "registry_details" in wanted:
        out["registry_details"] = text_array([_registry_details(d) for d in detail])
    if "event_type" in wanted:
        ops = table["operation"].to_pylist()
        out["event_type"] = pa.array([EVENT_TYPES.get(o) for o in ops], pa.string())
    if "protocol" in wanted:
        _network_columns(table, out)
    for col, arr in out.items():
        table = table.append_column(col, arr)
    return table


def _registry_details(d: Any) -> Optional[str]:
    if not isinstance(d, dict) or "Type" not in d:
        return None
    typ, data = d.get("Type"), d.get("Data")
    if d.get("Length") in ("0", 0):
        return "(Empty)"
    if typ == "REG_DWORD" and isinstance(data, int):
        return f"DWORD (0x{data:08x})"
    if typ == "REG_QWORD" and isinstance(data, int):
        return f"QWORD (0x{data >> 32:08x}-0x{data & 0xFFFFFFFF:08x})"
    if typ == "REG_BINARY":
        return "Binary Data"
    if typ in ("REG_SZ", "REG_EXPAND_SZ", "REG_MULTI_SZ") and isinstance(data, str):
        return data
    return None


def _address(text: Optional[str]) -> Optional[str]:
    """An address in its short form (IPv6 "2001:db8::7"); None for anything
    that is not an address."""
    try:
        return str(ipaddress.ip_address(text or ""))
    except ValueError:
        return None


def _network_columns(table: "pa.Table", out: dict) -> None:
    """The Sigma columns of network events from the core's fields of their
    endpoints: the address, the name the capture recorded for it (when the
    host is not the address itself) and the port number of each end; the
    transport and direction from the operation."""
    import pyarrow as pa

    ops = table["operation"].to_pylist()
    out["protocol"] = text_array([(op or "").partition(" ")[0].lower() or None for op in ops])
    out["initiated"] = text_array(
        ["false" if (op or "").partition(" ")[2] in ("Accept", "Receive") else "true" for op in ops]
    )
    for side, end in (("source", "src"), ("destination", "dst")):
        ips = table[end + "_ip"].to_pylist()
        hosts = table[end + "_host"].to_pylist()
        ports = table[end + "_port"].to_pylist()
        shown: Dict[Optional[str], Optional[str]] = {}
        ip_col, host_col, port_col = [], [], []
        for ip, host, port in zip(ips, hosts, ports):
            if ip not in shown:
                shown[ip] = _address(ip)
            if host not in shown:
                shown[host] = _address(host)
            ip_col.append(shown[ip])
            host_col.append(host if host and shown[host] is None else None)
            # no endpoint read (a detail too short): no port either
            port_col.append(port if (ip or host) else None)
        out[side + "_ip"] = text_array(ip_col)
        out[side + "_hostname"] = text_array(host_col)
        out[side + "_port"] = pa.array(port_col, pa.int64())


# -- evaluation ----------------------------------------------------------------


class _Dict(NamedTuple):
    """A test's answer per distinct value of a column, and its answer for
    events where the column is empty (null)."""

    column: str
    mask: Any
    null: bool


class _Rows(NamedTuple):
    mask: Any


class _Const(NamedTuple):
    value: bool


class OverBudget(Exception):
    """A rule's evaluation went past its time or memory budget."""


# Per rule and capture: time in seconds, Arrow memory in bytes.
RULE_SECONDS = 60.0
RULE_MEMORY = 1 << 30
# From this many contains-terms on one field, one multi-pattern matcher
# makes a single pass over each distinct value instead of one per term.
MANY_TERMS = 4


class Evaluator:
    """Evaluates compiled rules over one log source's table."""

    def __init__(self, table: "pa.Table", seconds: float = RULE_SECONDS, memory: int = RULE_MEMORY):
        import pyarrow as pa
        import pyarrow.compute as pc

        self.pa, self.pc = pa, pc
        self.table = table
        self.n = table.num_rows
        self._dicts: Dict[str, Tuple[Any, Any, Any]] = {}
        self._cache: Dict[Tuple, Any] = {}
        self._rows_cache: Dict[int, Any] = {}
        self._leaf_ids: Dict[int, Any] = {}
        self.seconds, self.memory = seconds, memory
        self._deadline = float("inf")
        self._memory_at = 0

    def _check(self) -> None:
        if time.monotonic() > self._deadline:
            raise OverBudget(f"took longer than {self.seconds:g} s")
        if self.pa.total_allocated_bytes() - self._memory_at > self.memory:
            raise OverBudget(f"needed more than {self.memory >> 20} MiB")

    # column views
    def _dict(self, column: str) -> Tuple[Any, Any, Any]:
        """(indices, values, lower-cased values) of a column."""
        if column not in self._dicts:
            col = self.table[column].combine_chunks()
            if self.pa.types.is_integer(col.type):
                col = self.pc.cast(col, self.pa.string())
            enc = self.pc.dictionary_encode(col)
            values = enc.dictionary
            self._dicts[column] = (enc.indices, values, self.pc.utf8_lower(values))
        return self._dicts[column]

    def _lower(self, text: str) -> str:
        return self.pc.utf8_lower(text_array([text]))[0].as_py()

    def rule_mask(self, rule: Rule) -> Any:
        """The rule's answer per event; OverBudget past the budget."""
        self._deadline = time.monotonic() + self.seconds
        self._memory_at = self.pa.total_allocated_bytes()
        v = self._eval(rule.tree)
        self._check()
        return self._rows(v)

    def _rows(self, v: Any) -> Any:
        pa, pc = self.pa, self.pc
        if isinstance(v, _Rows):
            return v.mask
        if isinstance(v, _Const):
            return pc.fill_null(pa.nulls(self.n, pa.bool_()), v.value)
        # the events' answers of a single cached test are kept too
        shared = self._leaf_ids.get(id(v)) is v
        if shared and id(v) in self._rows_cache:
            return self._rows_cache[id(v)]
        rows = pc.fill_null(pc.take(v.mask, self._dict(v.column)[0]), v.null)
        if shared:
            self._rows_cache[id(v)] = rows
        return rows

    def _eval(self, node: Any) -> Any:
        kind = node[0]
        if kind == "const":
            return _Const(node[1])
        if kind == "not":
            v = self._eval(node[1])
            if isinstance(v, _Const):
                return _Const(not v.value)
            if isinstance(v, _Dict):
                return _Dict(v.column, self.pc.invert(v.mask), not v.null)
            return _Rows(self.pc.invert(v.mask))
        if kind in ("and", "or"):
            return self._combine(kind, self._eval_all(kind, node[1]))
        if kind == "leaf":
            return self._leaf(node[1], node[2])
        raise AssertionError(kind)

    def _combine(self, kind: str, vals: List[Any]) -> Any:
        pc = self.pc
        is_and = kind == "and"
        op = pc.and_ if is_and else pc.or_
        by_column: Dict[str, _Dict] = {}
        rows: List[Any] = []
        for v in vals:
            if isinstance(v, _Const):
                if v.value != is_and:  # False in an and, True in an or decides
                    return v
                continue
            if isinstance(v, _Dict):
                prev = by_column.get(v.column)
                if prev is None:
                    by_column[v.column] = v
                else:
                    null = (prev.null and v.null) if is_and else (prev.null or v.null)
                    by_column[v.column] = _Dict(v.column, op(prev.mask, v.mask), null)
            else:
                rows.append(v.mask)
        parts = list(by_column.values())
        if not rows and len(parts) == 1:
            return parts[0]
        masks = rows + [self._rows(p) for p in parts]
        if not masks:
            return _Const(is_and)
        out = masks[0]
        for m in masks[1:]:
            out = op(out, m)
        return _Rows(out)

    def _eval_all(self, kind: str, args: List[Any]) -> List[Any]:
        """The values of an and/or's arguments; many contains-terms on one
        field are matched together."""
        terms: Dict[Tuple[str, bool], List[str]] = {}
        rest = []
        for a in args:
            if a[0] == "leaf" and a[1] is not None and a[2][:2] == ("str", "contains"):
                terms.setdefault((a[1], a[2][3]), []).append(a[2][2])
            else:
                rest.append(a)
        vals = []
        for (column, cased), texts in terms.items():
            if len(texts) >= MANY_TERMS:
                vals.append(self._contains_many(column, texts, cased, kind == "and"))
            else:
                rest += [("leaf", column, ("str", "contains", t, cased)) for t in texts]
        return vals + [self._eval(a) for a in rest]

    def _contains_many(self, column: str, texts: List[str], cased: bool, every: bool) -> Any:
        """Which distinct values of the column hold any (`every`: all) of
        the texts, in one pass of a multi-pattern matcher over each."""
        ahocorasick = require_extra("ahocorasick", "hunt")
        pa = self.pa
        _, values, lower = self._dict(column)
        words = set(texts if cased else self.pc.utf8_lower(text_array(texts)).to_pylist())
        if "" in words:  # found in every value
            words.discard("")
            if not every or not words:
                return _Dict(column, self.pc.is_valid(values), False)
        automaton = ahocorasick.Automaton()
        for i, w in enumerate(words):
            automaton.add_word(w, i)
        automaton.make_automaton()
        need = len(words)
        mask = []
        for n, v in enumerate((values if cased else lower).to_pylist()):
            if n % 1024 == 1023:
                self._check()
            if v is None:
                mask.append(False)
            elif every:
                mask.append(len({i for _, i in automaton.iter(v)}) == need)
            else:
                mask.append(next(automaton.iter(v), None) is not None)
        return _Dict(column, pa.array(mask, pa.bool_()), False)

    def _leaf(self, column: Optional[str], m: Tuple) -> Any:
        if column is None:  # the capture cannot provide the field: it is absent
            return _Const(m[0] == "null" or (m[0] == "exists" and not m[1]))
        self._check()
        key = (column, m)
        got = self._cache.get(key)
        if got is None:
            got = self._leaf_uncached(column, m)
            self._cache[key] = got
            self._leaf_ids[id(got)] = got
        return got

    def _leaf_uncached(self, column: str, m: Tuple) -> Any:
        pa, pc = self.pa, self.pc
        kind = m[0]
        if kind == "ref":
            a = pc.utf8_lower(pc.cast(self.table[column].combine_chunks(), pa.string()))
            b = pc.utf8_lower(pc.cast(self.table[m[1]].combine_chunks(), pa.string()))
            return _Rows(pc.fill_null(pc.equal(a, b), False))
        if kind in ("num", "cmp") and column in INT_COLUMNS:
            col = self.table[column].combine_chunks()
            fn = {
                "num": pc.equal,
                "lt": pc.less,
                "lte": pc.less_equal,
                "gt": pc.greater,
                "gte": pc.greater_equal,
            }["num" if kind == "num" else m[1]]
            num = m[1] if kind == "num" else m[2]
            return _Rows(pc.fill_null(fn(col, pa.scalar(num)), False))
        _, values, lower = self._dict(column)
        if kind == "str":
            _, how, text, cased = m
            arr = values if cased else lower
            text = text if cased else self._lower(text)
            if how == "any":
                mask = pc.fill_null(pc.is_valid(arr), False)
            elif how == "eq":
                mask = pc.equal(arr, text)
            elif how == "contains":
                mask = pc.match_substring(arr, text)
            elif how == "start":
                mask = pc.starts_with(arr, text)
            elif how == "end":
                mask = pc.ends_with(arr, text)
            else:
                mask = pc.match_like(arr, text)
            return _Dict(column, mask, False)
        if kind == "num":
            return _Dict(column, pc.equal(values, str(m[1])), False)
        if kind == "null":
            return _Dict(column, pc.equal(values, ""), True)
        if kind == "exists":
            return _Dict(
                column, pc.is_valid(values) if m[1] else pc.invert(pc.is_valid(values)), not m[1]
            )
        if kind == "re":
            return _Dict(column, self._regex(values, m[1], m[2]), False)
        py = values.to_pylist()
        if kind == "cmp":
            op = {
                "lt": lambda x: x < m[2],
                "lte": lambda x: x <= m[2],
                "gt": lambda x: x > m[2],
                "gte": lambda x: x >= m[2],
            }[m[1]]
            return _Dict(column, pa.array([_num_test(v, op) for v in py], pa.bool_()), False)
        if kind == "cidr":
            net = m[1]
            return _Dict(column, pa.array([_in_network(v, net) for v in py], pa.bool_()), False)
        raise AssertionError(kind)

    def _regex(self, values: Any, pattern: str, flags: str) -> Any:
        full = ("(?" + flags + ")" if flags else "") + pattern
        try:
            return self.pc.match_substring_regex(values, full)
        except Exception:  # syntax the vectorised engine lacks: Python's, per distinct value
            rx = re.compile(full)
            return self.pa.array([bool(rx.search(v)) for v in values.to_pylist()], self.pa.bool_())


def _num_test(value: str, op: Any) -> bool:
    try:
        return bool(op(int(value)))
    except (TypeError, ValueError):
        try:
            return bool(op(float(value)))
        except (TypeError, ValueError):
            return False


def _in_network(value: str, net: Any) -> bool:
    try:
        return ipaddress.ip_address(value) in net
    except ValueError:
        return False


# -- the hunt ------------------------------------------------------------------


def match_schema() -> "pa.Schema":
    import pyarrow as pa

    return pa.schema(
        [
            ("rule_title", pa.string()),
            ("rule_id", pa.string()),
            ("rule_level", pa.string()),
            ("rule_tags", pa.list_(pa.string())),
            ("log_source", pa.string()),
            ("event_index", pa.int64()),
            ("timestamp", pa.string()),
            ("process_name", pa.string()),
            ("pid", pa.int64()),
            ("fields", pa.map_(pa.string(), pa.string())),
            ("missing_fields", pa.list_(pa.string())),
        ]
    )


def _matches(rule: Rule, hits: "pa.Table", schema: "pa.Schema") -> "pa.Table":
    """One rule's matches: the rule, the events, and per event the fields
    the rule looked at (as text, in the rule's order)."""
    import numpy as np
    import pyarrow as pa
    import pyarrow.compute as pc

    n = hits.num_rows
    names = list(rule.columns)
    k = len(names)
    if k:
        values = pa.concat_arrays(
            [pc.cast(hits[rule.columns[f]].combine_chunks(), pa.string()) for f in names]
        )
        # row-major: event 0's fields, event 1's fields, ...
        order = (np.arange(k)[None, :] * n + np.arange(n)[:, None]).ravel()
        items = values.take(pa.array(order))
    else:
        items = pa.array([], pa.string())
    keys = pa.array(np.tile(np.array(names, dtype=object), n) if k else [], pa.string())
    fields = pa.MapArray.from_arrays(pa.array(np.arange(n + 1) * k, pa.int32()), keys, items)

    def const(value: Any, typ: "pa.DataType") -> "pa.Array":
        return pa.repeat(pa.scalar(value, typ), n)

    return pa.table(
        [
            const(rule.title, pa.string()),
            const(rule.id, pa.string()),
            const(rule.level, pa.string()),
            const(list(rule.tags), pa.list_(pa.string())),
            const(rule.log_source, pa.string()),
            hits["event_index"],
            hits["timestamp"],
            hits["process_name"],
            hits["pid"],
            fields,
            const(list(rule.missing), pa.list_(pa.string())),
        ],
        schema=schema,
    )


def run(
    cap: "Capture",
    ruleset: RuleSet,
    seconds: float = RULE_SECONDS,
    memory: int = RULE_MEMORY,
    where: "Where" = None,
) -> "pa.Table":
    """Evaluate the rule set over one capture; the matches as an Arrow
    table in event order (rules in their load order within an event).
    A rule that takes longer than `seconds` or more than `memory` bytes of
    Arrow memory on this capture, or that fails, has no matches and is
    listed in the metadata's "skipped_here" with the reason. With ``where``
    the rules run over the matching events only."""
    import pyarrow as pa
    import pyarrow.compute as pc

    schema = match_schema()
    by_source: Dict[str, List[Rule]] = {}
    for rule in ruleset.rules:
        by_source.setdefault(rule.log_source, []).append(rule)
    parts = []
    order = {id(r): i for i, r in enumerate(ruleset.rules)}
    skipped: List[Tuple[str, str]] = []
    for name, table in source_tables(cap, by_source, where).items():
        ev = Evaluator(table, seconds, memory)
        for rule in by_source[name]:
            # one rule that cannot be evaluated is reported; the others go on
            try:
                mask = ev.rule_mask(rule)
                if table.num_rows and pc.any(mask).as_py():
                    part = _matches(rule, table.filter(mask), schema)
                    parts.append((order[id(rule)], part))
            except OverBudget as exc:
                skipped.append((rule.title, str(exc)))
            except Exception as exc:  # MemoryError and RecursionError too
                skipped.append((rule.title, f"evaluation failed: {_one_line(exc)}"))
    parts.sort(key=lambda p: p[0])
    table = pa.concat_tables([p for _, p in parts]) if parts else schema.empty_table()
    if table.num_rows:
        table = table.take(pc.sort_indices(table["event_index"]))  # stable: rule order kept
    report = {
        "loaded": ruleset.loaded,
        "evaluated": len(ruleset.rules),
        "skipped": [list(s) for s in ruleset.skipped],
        "errors": [list(e) for e in ruleset.errors],
        "skipped_here": [list(s) for s in skipped],
        "missing": {r.title: list(r.missing) for r in ruleset.rules if r.missing},
    }
    return table.replace_schema_metadata({"vantrel.hunt": json_text(report)})


def hunt(
    cap: "Capture",
    rules: Any,
    min_level: Optional[str] = None,
    rule_tags: Sequence[str] = (),
    seconds: float = RULE_SECONDS,
    memory: int = RULE_MEMORY,
    where: Where = None,
) -> "pa.Table":
    """`Capture.hunt`: load the rules (unless given as a `RuleSet` from
    `load_rules`, to hunt several captures with one loading) and run them
    over the capture, each within its budget (see `run`)."""
    require_extra("pyarrow", "hunt")
    if not isinstance(rules, RuleSet):
        rules = load_rules(rules, min_level, rule_tags)
    return run(cap, rules, seconds, memory, where)


# -- command line --------------------------------------------------------------
