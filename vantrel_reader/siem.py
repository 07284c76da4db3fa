"""Events for SIEMs and columnar tools: network addresses in their own
columns, Timesketch and Elastic Common Schema (ECS) records.

Every function takes an event record as read (a dict of field values; the
time stamp is shown in the capture's zone, `tz` seconds east of UTC).
"""

from __future__ import annotations

import datetime as _dt
import ipaddress
import json
from typing import Any, Dict, Iterable, Iterator, List, NamedTuple, Optional, Tuple

from .text import detail_text
from .tz import TzCode, Zone, utc_from_local

NETWORK_FIELDS = ("src_ip", "src_port", "dst_ip", "dst_port")
NETWORK_TITLES = {
    "src_ip": "Source IP",
    "src_port": "Source Port",
    "dst_ip": "Destination IP",
    "dst_port": "Destination Port",
}
# Fields read for the SIEM records.
SIEM_FIELDS = (
    "timestamp",
    "event_class",
    "operation",
    "category",
    "result",
    "duration",
    "process_name",
    "pid",
    "tid",
    "parent_pid",
    "image_path",
    "command_line",
    "user",
    "integrity",
    "path",
    "detail",
) + NETWORK_FIELDS


ECS_CATEGORY = {
    "File System": ["file"],
    "Registry": ["registry"],
    "Network": ["network"],
    "Process": ["process"],
    "Profiling": ["host"],
}


def _bracketed(host: str) -> str:
    return f"[{host}]" if ":" in host else host


def network_columns(event: Dict[str, Any]) -> Dict[str, Any]:
    """src_ip, src_port, dst_ip, dst_port of a network event as the core's
    fields give them (read with the event: see `needed_fields`), the values
    the filter compares; None for any other event."""
    return {f: event.get(f) for f in NETWORK_FIELDS}


def shown_ends(event: Dict[str, Any]) -> Optional[Tuple[str, str]]:
    """(source, destination) of a network event's path as shown, "host:port"
    with an IPv6 address (any host holding a colon) in brackets; the path is
    split at the core's src_host and dst_host, so a host name holding " -> "
    or colons is not taken apart. None for other events or a path that is
    not made of those hosts."""
    path = event.get("path")
    src, dst = event.get("src_host"), event.get("dst_host")
    if event.get("event_class") != "Network" or not isinstance(path, str) or not src or not dst:
        return None
    head, middle = f"{src}:", f" -> {dst}:"
    at = path.find(middle, len(head))
    if not path.startswith(head) or at < 0:
        return None
    sport, dport = path[len(head) : at], path[at + len(middle) :]
    return f"{_bracketed(src)}:{sport}", f"{_bracketed(dst)}:{dport}"


def shown_path(event: Dict[str, Any]) -> Any:
    """The event's path, a network event's as `shown_ends` gives it."""
    ends = shown_ends(event)
    return event.get("path") if ends is None else f"{ends[0]} -> {ends[1]}"


def with_network_columns(events: Iterable[Dict[str, Any]]) -> Iterable[Dict[str, Any]]:
    for ev in events:
        ev.update(network_columns(ev))
        if "path" in ev:
            ev["path"] = shown_path(ev)
        yield ev


def event_time(event: Dict[str, Any], tz: TzCode) -> Optional[str]:
    """The event's time as ISO 8601 with its offset ("...T10:00:00.0100000+02:00")."""
    stamp = event.get("timestamp")
    if not isinstance(stamp, str) or len(stamp) < 19 or stamp[10:11] != "T":
        return None
    offset = _offset_of_shown(stamp, tz)
    if offset is None:
        return None
    sign = "-" if offset < 0 else "+"
    minutes = abs(offset) // 60
    return f"{stamp}{sign}{minutes // 60:02d}:{minutes % 60:02d}"


def _offset_of_shown(stamp: str, tz: TzCode) -> Optional[int]:
    """The offset of a time stamp shown in the zone (a named zone's wall
    time shown twice is taken as its first showing)."""
    if not isinstance(tz, Zone):
        return tz
    try:
        local = _dt.datetime.strptime(stamp[:19], "%Y-%m-%dT%H:%M:%S")
    except ValueError:
        return None
    shift = local - utc_from_local(tz, local)
    return shift.days * 86400 + shift.seconds


def _utc(event: Dict[str, Any], tz: TzCode) -> Optional[Tuple[_dt.datetime, int]]:
    stamp = event.get("timestamp")
    if not isinstance(stamp, str):
        return None
    try:
        base = _dt.datetime.strptime(stamp[:19], "%Y-%m-%dT%H:%M:%S")
        ticks = int(stamp[20:27].ljust(7, "0")) if len(stamp) > 20 else 0
    except (TypeError, ValueError):
        return None
    return utc_from_local(tz, base), ticks


def utc_time(event: Dict[str, Any], tz: TzCode) -> Optional[str]:
    """The event's time in UTC, ISO 8601 with a Z and seven decimals."""
    utc = _utc(event, tz)
    if utc is None:
        return None
    return utc[0].strftime("%Y-%m-%dT%H:%M:%S") + f".{utc[1]:07d}Z"


def message(event: Dict[str, Any]) -> str:
    """One line: process (PID) operation path: result."""
    parts = [
        f"{event.get('process_name', '')} ({event.get('pid', '')})",
        str(event.get("operation", "")),
    ]
    if event.get("path"):
        parts.append(str(event["path"]))
    text = " ".join(parts)
    if event.get("result"):
        text += f": {event['result']}"
    return text


def timesketch(event: Dict[str, Any], tz: TzCode) -> Dict[str, Any]:
    """A record Timesketch imports: "message", "datetime", "timestamp_desc"
    and "timestamp" (microseconds since 1970, UTC), then the event's fields
    (the detail as "Key: value" text; network events with their network
    columns)."""
    ev = dict(event)
    if ev.get("event_class") == "Network":
        if "path" in ev:
            ev["path"] = shown_path(ev)
    else:  # read for network events only
        for name in NETWORK_SOURCES[2:]:
            ev.pop(name, None)
    out: Dict[str, Any] = {
        "message": message(ev),
        "datetime": event_time(ev, tz),
        "timestamp_desc": "Event Time",
    }
    utc = _utc(ev, tz)
    if utc is not None:
        epoch = utc[0] - _dt.datetime(1970, 1, 1)
        out["timestamp"] = (epoch.days * 86400 + epoch.seconds) * 1_000_000 + utc[1] // 10
    for key, value in ev.items():
        if key == "timestamp":
            out["event_time"] = value
        elif key == "detail":
            out["detail"] = detail_text(value)
        elif key not in out:
            out[key] = value
    return out


def _ip(host: str) -> Optional[str]:
    try:
        return str(ipaddress.ip_address(host))
    except ValueError:
        return None


def _endpoint(ip: Any, host: Any, port: Any) -> Dict[str, Any]:
    """An ECS endpoint: the address, the name the capture shows when it is
    not an address, the port number."""
    out: Dict[str, Any] = {}
    if isinstance(ip, str) and ip:
        out["ip"] = _ip(ip) or ip  # IPv6 in its short form
    if isinstance(host, str) and host and _ip(host) is None:
        out["domain"] = host
    if isinstance(port, int):
        out["port"] = port
    return out


def ecs(
    event: Dict[str, Any], tz: TzCode, host: str = "", parent_name: Optional[str] = None
) -> Dict[str, Any]:
    """A record in Elastic Common Schema names (nested objects);
    `parent_name`: the name of the process's parent, when known."""
    cls = event.get("event_class", "")
    out: Dict[str, Any] = {"@timestamp": utc_time(event, tz)}
    ev: Dict[str, Any] = {
        "action": event.get("operation"),
        "kind": "event",
        "category": ECS_CATEGORY.get(cls, []),
        "type": ecs_event_type(cls, event.get("operation"), event.get("category")),
        "provider": "vantrel-reader",
    }
    if event.get("result") is not None:
        ev["outcome"] = "success" if event.get("result") == "SUCCESS" else "failure"
    if "event_index" in event:
        ev["sequence"] = event["event_index"]
    out["event"] = ev
    process = {
        k: v
        for k, v in (
            ("pid", event.get("pid")),
            ("name", event.get("process_name")),
            ("executable", event.get("image_path")),
            ("command_line", event.get("command_line")),
        )
        if v is not None
    }
    if event.get("tid") is not None:
        process["thread"] = {"id": event["tid"]}
    if event.get("parent_pid") is not None:
        process["parent"] = {"pid": event["parent_pid"]}
        if parent_name is not None:
            process["parent"]["name"] = parent_name
    out["process"] = process
    if event.get("user"):
        out["user"] = {"name": event["user"]}
    path = event.get("path")
    if cls == "File System" and path:
        out["file"] = {"path": path}
    elif cls == "Registry" and path:
        registry: Dict[str, Any] = {"path": path}
        detail = event.get("detail")
        if isinstance(detail, dict) and "Data" in detail:
            data = detail["Data"]
            registry["data"] = {
                "strings": [str(d) for d in data] if isinstance(data, list) else [str(data)]
            }
            if "Type" in detail:
                registry["data"]["type"] = detail["Type"]
        out["registry"] = registry
    elif cls == "Network":
        out.update(ecs_network(*(event.get(f) for f in ECS_NETWORK_SOURCES)))
    if host:
        out["host"] = {"name": host}
    extra = {
        k: event[k]
        for k in ("category", "result", "duration", "integrity")
        if event.get(k) not in (None, "")
    }
    if "detail" in event:
        extra["detail"] = detail_text(event["detail"])
    out["vantrel"] = extra
    return out


# What the network columns and the bracketed path are read with.
NETWORK_SOURCES = ("event_class", "path", "src_host", "dst_host") + NETWORK_FIELDS


def needed_fields(fields: Iterable[str], path_shown: bool = False) -> List[str]:
    """The fields to read for these: with a network column (or, when
    `path_shown`, the path) also what they are shown with."""
    out: List[str] = []
    wider = NETWORK_FIELDS + (("path",) if path_shown else ())
    for f in fields:
        for name in NETWORK_SOURCES + (f,) if f in wider else (f,):
            if name not in out:
                out.append(name)
    return out


# -- the records of whole batches ----------------------------------------------------

# Events per batch for these lines: each batch's text is built whole in
# memory (about 1 kB an event), so batches stay small.
BATCH_SIZE = 32_768
#
# `timesketch_text` and `ecs_text` write the lines of a columnar batch (see
# Capture.to_arrow) that `timesketch` and `ecs` give for its events, joined
# column by column by Arrow. What needs Python per value (a detail's text,
# the endpoints of a network path) is worked out once per distinct value.

# ECS event.type by event class and operation (and the category of file
# system events); anything else is "info".
_ECS_TYPES = {
    ("Process", "Process Start"): ["start"],
    ("Process", "Process Create"): ["start"],
    ("Process", "Thread Create"): ["start"],
    ("Process", "Process Exit"): ["end"],
    ("Process", "Thread Exit"): ["end"],
    ("Registry", "RegCreateKey"): ["creation"],
    ("Registry", "RegSetValue"): ["change"],
    ("Registry", "RegSetInfoKey"): ["change"],
    ("Registry", "RegRenameKey"): ["change"],
    ("Registry", "RegDeleteKey"): ["deletion"],
    ("Registry", "RegDeleteValue"): ["deletion"],
    ("Network", "TCP Connect"): ["connection", "start"],
    ("Network", "TCP Accept"): ["connection", "start"],
    ("Network", "TCP Reconnect"): ["connection", "start"],
    ("Network", "TCP Disconnect"): ["connection", "end"],
}
_FILE_TYPES = {"Write": ["change"], "Write Metadata": ["change"], "Read": ["access"]}


def ecs_event_type(event_class: Any, operation: Any, category: Any) -> List[str]:
    """The ECS event.type of an event."""
    known = _ECS_TYPES.get((event_class, operation))
    if known is not None:
        return known
    op = operation if isinstance(operation, str) else ""
    if event_class == "File System":
        if op.startswith("SetDispositionInformation"):
            return ["deletion"]
        if op.startswith("SetRenameInformation"):
            return ["change"]
        return _FILE_TYPES.get(category, ["access" if category == "Read Metadata" else "info"])
    if event_class == "Registry":
        return ["access"]
    if event_class == "Network":
        return ["connection"]
    return ["info"]


# What the ECS objects of a network event are made of (see `ecs_network`).
ECS_NETWORK_SOURCES = (
    "src_ip",
    "src_host",
    "src_port",
    "dst_ip",
    "dst_host",
    "dst_port",
    "operation",
)


def ecs_network(
    src_ip: Any,
    src_host: Any,
    src_port: Any,
    dst_ip: Any,
    dst_host: Any,
    dst_port: Any,
    operation: Any,
) -> Dict[str, Any]:
    """The ECS objects of a network event from the core's fields of its
    endpoints (addresses, the hosts as the capture shows them, port numbers;
    None when the capture shows none) and its operation: "source" and
    "destination", and "network" with the transport (tcp or udp) when the
    operation names it."""
    out: Dict[str, Any] = {}
    if src_ip is not None or src_host is not None:
        out["source"] = _endpoint(src_ip, src_host, src_port)
        out["destination"] = _endpoint(dst_ip, dst_host, dst_port)
    proto = operation.partition(" ")[0].lower() if isinstance(operation, str) else ""
    if proto in ("tcp", "udp"):
        out["network"] = {"transport": proto}
    return out


def _zone_suffix(tz: int) -> str:
    sign = "-" if tz < 0 else "+"
    minutes = abs(tz) // 60
    return f"{sign}{minutes // 60:02d}:{minutes % 60:02d}"


# -- the JSON and text of whole columns ---------------------------------------------


def _joined_text(lines: Any) -> str:
    """The text of a string array whose values lie one after the other."""
    import numpy as np
    import pyarrow as pa

    if isinstance(lines, pa.ChunkedArray):
        lines = lines.combine_chunks()
    offsets = np.frombuffer(lines.buffers()[1], dtype=np.int32)
    first, last = int(offsets[lines.offset]), int(offsets[lines.offset + len(lines)])
    return lines.buffers()[2].to_pybytes()[first:last].decode("utf-8")


_encode = json.JSONEncoder(ensure_ascii=False).encode


def _json_text(value: Optional[str]) -> str:
    return "null" if value is None else _encode(value)


def _json_cells(name: str, column: Any, texts: Any, suffix: str) -> Any:
    """The JSON text of each value, as a pyarrow string array."""
    import pyarrow as pa
    import pyarrow.compute as pc

    typ = column.type
    if pa.types.is_timestamp(typ):
        return pa.array(
            [_json_text(t) for t in texts.timestamps(column, None, suffix)], pa.string()
        )
    if pa.types.is_duration(typ):
        return pa.array(list(map(_encode, texts.durations(column))), pa.string())
    if name == "authentication_id":
        return pa.array(list(map(_encode, texts.authentication_ids(column))), pa.string())
    if name == "virtualized":
        return pc.fill_null(pc.if_else(column, "true", "false"), '"n/a"')
    if name == "detail":
        if pc.all(pc.starts_with(column, "{")).as_py() is not False:
            return column  # the JSON text as the core wrote it
        return pa.array(
            [t if t.startswith("{") else _encode(t) for t in column.to_pylist()], pa.string()
        )
    if pa.types.is_dictionary(typ):
        encoded = pa.array(list(map(_encode, column.dictionary.to_pylist())), pa.string())
        return encoded.take(column.indices)
    if pa.types.is_string(typ):
        return pa.array(list(map(_encode, column.to_pylist())), pa.string())
    if pa.types.is_boolean(typ):
        return pc.if_else(column, "true", "false")
    if pa.types.is_list(typ):
        return pa.array(
            ["[" + ", ".join(map(str, v)) + "]" for v in column.to_pylist()], pa.string()
        )
    return pc.cast(column, pa.string())


class _Batch:
    """A batch's columns as Arrow texts, and the JSON of its values."""

    def __init__(self, batch: Any, texts: Any, tz: TzCode):
        import pyarrow as pa
        import pyarrow.compute as pc

        self.pa, self.pc = pa, pc
        self.batch = batch
        self.texts = texts
        self.n = batch.num_rows
        self.tz = tz
        self.names = batch.schema.names
        self._json: Dict[str, Any] = {}

    def json(self, name: str) -> Any:
        """The JSON text of the column's values as the event dicts hold them."""
        if name not in self._json:
            col = self.batch.column(name)
            if self.pa.types.is_string(col.type):
                self._json[name] = json_strings(col)
            elif self.pa.types.is_dictionary(col.type) and self.pa.types.is_string(
                col.type.value_type
            ):
                self._json[name] = json_strings(col.dictionary).take(col.indices)
            elif self.pa.types.is_duration(col.type):  # the seconds as text: digits
                seconds = self.pa.array(self.texts.durations(col), self.pa.string())
                self._json[name] = _concat(['"', seconds, '"'], self.n)
            else:  # numbers and typed values; null for a number left out
                self._json[name] = self.pc.fill_null(_json_cells(name, col, self.texts, ""), "null")
        return self._json[name]

    def text(self, name: str, null: Optional[str] = None) -> Any:
        """The column as texts (numbers written out; `null` for nulls)."""
        pa, pc = self.pa, self.pc
        col = self.batch.column(name)
        out = pc.cast(col, pa.string()) if col.type != pa.string() else col
        return out if null is None else pc.fill_null(out, null)

    def is_(self, name: str, value: str) -> Any:
        return self.pc.fill_null(self.pc.equal(self.text(name), value), False)

    def per_value(self, name: Any, rows: Any, fn: Any, typ: Any = None, many: bool = False) -> Any:
        """fn of each distinct value of the column (or array), on the rows
        picked (null on the others), as a string array; with `many`, fn
        takes the list of distinct values and gives the list of results, or
        their string array."""
        pa, pc = self.pa, self.pc
        col = self.batch.column(name) if isinstance(name, str) else name
        if rows is not None:
            picked = col.filter(rows)
        else:
            picked = col
        if pa.types.is_dictionary(picked.type) and picked.null_count:
            picked = picked.cast(picked.type.value_type)
        # nulls too are a value fn is given (None)
        enc = (
            picked
            if pa.types.is_dictionary(picked.type)
            else pc.dictionary_encode(picked, null_encoding="encode")
        )
        if many:
            values = fn(enc.dictionary.to_pylist())
            if not isinstance(values, list):
                done = values.take(enc.indices)
            else:
                done = _texts_array(values, typ).take(enc.indices)
        else:
            values = [fn(v) for v in enc.dictionary.to_pylist()]
            done = _texts_array(values, typ).take(enc.indices)
        if rows is None:
            return done
        return pc.replace_with_mask(pa.nulls(self.n, done.type), rows, done)


def json_strings(texts: Any) -> Any:
    """The JSON text of each text of a string array (null: "null"), as
    json.dumps writes it without ASCII escapes: backslashes and quotes
    escaped by Arrow, json.dumps for texts with control characters."""
    import pyarrow as pa
    import pyarrow.compute as pc

    from .text import json_text

    escaped = pc.replace_substring(pc.replace_substring(texts, "\\", "\\\\"), '"', '\\"')
    quoted = pc.fill_null(pc.binary_join_element_wise('"', escaped, '"', ""), "null")
    needs = pc.fill_null(pc.match_substring_regex(texts, r"[\x00-\x1f]"), False)
    if pc.any(needs).as_py():
        fixed = [json_text(t) for t in texts.filter(needs).to_pylist()]
        quoted = pc.replace_with_mask(quoted, needs, pa.array(fixed, pa.string()))
    return quoted


def _texts_array(values: List[Any], typ: Any = None) -> Any:
    from .export import text_array

    if typ is not None:
        import pyarrow as pa

        return pa.array(values, typ)
    return text_array(values)


def _json(value: Any) -> Optional[str]:
    from .text import json_text

    return None if value is None else json_text(value)


def _detail_of(text: Any) -> Any:
    from .export import parse_details

    return parse_details([text])[0] if isinstance(text, str) else None


def _encode_key(key: str) -> str:
    from .text import json_text

    return json_text(key)


# Lines that strict readers need written otherwise (see text.strict_json):
# escapes of surrogates, U+2028, U+2029, U+0085 (Arrow texts hold no raw
# surrogates).
_UNSTRICT = r"\\u[dD][89a-fA-F]|[\x{2028}\x{2029}\x{85}]"


class Opt(NamedTuple):
    """Parts written only in the rows where `mask` (numpy bools; None: every
    row) holds and none of the arrays among them is null."""

    parts: List[Any]
    mask: Any = None


class Obj(NamedTuple):
    """A JSON object of (key, value) pairs: a value is a string array of
    JSON texts, a pair left out in the rows where its value is null (no
    comma before the first pair written)."""

    pairs: List[Tuple[str, Any]]


def _kept(part: Opt, n: int) -> Any:
    """The rows where an `Opt` is written."""
    import numpy as np

    keep = np.ones(n, bool) if part.mask is None else np.asarray(part.mask, bool).copy()
    for p in part.parts:
        if isinstance(p, Obj):
            continue
        if isinstance(p, Opt):
            keep &= _kept(p, n)
        elif not isinstance(p, str) and p.null_count:
            keep &= p.is_valid().to_numpy(zero_copy_only=False)
    return keep


def _entries(part: Any, omit: Any, n: int, out: List[Tuple[Any, Any, Any]]) -> None:
    """Flattens a part into (piece, rows left out or None, comma mask or
    None) entries; a piece with a comma mask is ", " where it holds and ""
    elsewhere."""
    import numpy as np

    if isinstance(part, Opt):
        keep = _kept(part, n)
        gone = ~keep if omit is None else (~keep | omit)
        for p in part.parts:
            _entries(p, gone, n, out)
    elif isinstance(part, Obj):
        out.append(("{", omit, None))
        before = np.zeros(n, bool)
        for key, value in part.pairs:
            sub = value if isinstance(value, Opt) else Opt([value])
            here = _kept(sub, n)
            gone = ~here if omit is None else (~here | omit)
            out.append((", ", gone, before.copy()))
            out.append((f"{_encode_key(key)}: ", gone, None))
            for p in sub.parts:
                _entries(p, gone, n, out)
            before |= here
        out.append(("}", omit, None))
    else:
        out.append((part, omit, None))


def _concat(parts: List[Any], n: int) -> Any:
    """A string array of n texts: row by row, the parts (texts the same in
    every row, string arrays of n texts, `Opt` and `Obj`) one after the
    other; null where a string array written is null. Arrow copies every
    piece once into place."""
    import numpy as np
    import pyarrow as pa
    import pyarrow.compute as pc

    entries: List[Tuple[Any, Any, Any]] = []
    for part in parts:
        _entries(part, None, n, entries)
    merged: List[Tuple[Any, Any, Any]] = []
    for entry in entries:  # neighbouring fixed texts as one
        last = merged[-1] if merged else None
        if (
            last is not None
            and isinstance(entry[0], str)
            and isinstance(last[0], str)
            and entry[1] is None
            and last[1] is None
            and entry[2] is None
            and last[2] is None
        ):
            merged[-1] = (last[0] + entry[0], None, None)
        elif not isinstance(entry[0], str) or entry[0]:
            merged.append(entry)
    pieces: List[Any] = [pa.array([""], pa.string())]
    where: Dict[str, int] = {"": 0}
    at = 1

    def place(text: str) -> int:
        nonlocal at
        if text not in where:
            where[text] = at
            pieces.append(pa.array([text], pa.string()))
            at += 1
        return where[text]

    index = np.empty((n, len(merged)), np.int64)
    lengths = np.zeros(n, np.int64)
    valid = np.ones(n, bool)
    for j, (piece, omit, comma) in enumerate(merged):
        if isinstance(piece, str):
            size = len(piece.encode("utf-8"))
            if comma is not None:
                index[:, j] = np.where(comma, place(piece), 0)
                sizes = np.where(comma, size, 0)
            else:
                index[:, j] = place(piece)
                sizes = np.full(n, size, np.int64)
        else:
            if isinstance(piece, pa.ChunkedArray):
                piece = piece.combine_chunks()
            if piece.type != pa.string():
                piece = piece.cast(pa.string())
            pieces.append(piece)
            index[:, j] = np.arange(at, at + n)
            at += n
            sizes = pc.fill_null(pc.binary_length(piece), 0).to_numpy(zero_copy_only=False)
            if piece.null_count:
                null = ~piece.is_valid().to_numpy(zero_copy_only=False)
                valid &= ~null if omit is None else ~(null & ~omit)
        if omit is not None:
            index[omit, j] = 0
            sizes = np.where(omit, 0, sizes)
        lengths += sizes
    bitmap = None
    if not valid.all():  # null rows hold no text
        index[~valid] = 0
        lengths[~valid] = 0
        bitmap = pa.py_buffer(np.packbits(valid, bitorder="little"))
    joined = pa.concat_arrays(pieces).take(pa.array(index.ravel()))
    offsets = np.zeros(n + 1, np.int64)
    np.cumsum(lengths, out=offsets[1:])
    if offsets[-1] >= 1 << 31:
        raise ValueError("a batch of records of more than 2 GiB of text")
    data = joined.buffers()[2]
    if data is None:
        data = pa.py_buffer(b"")
    elif joined.offset:
        data = data.slice(int(np.frombuffer(joined.buffers()[1], np.int32)[joined.offset]))
    return pa.StringArray.from_buffers(
        n, pa.py_buffer(offsets.astype(np.int32)), data, bitmap, n - int(valid.sum())
    )


def _join(pc: Any, *parts: Any) -> Any:
    n = next(len(p) for p in parts if not isinstance(p, str))
    return _concat(list(parts), n)


def _lines(parts: List[Any], n: int) -> str:
    """The text of `n` records, one a line (see `_concat`); lines that
    strict readers need written otherwise are made strict JSON one by one."""
    import pyarrow.compute as pc

    from .text import strict_json

    lines = _concat(list(parts) + ["\n"], n)
    needs = pc.match_substring_regex(lines, _UNSTRICT)
    if pc.any(needs).as_py():
        fixed = text_array_of([strict_json(t) for t in lines.filter(needs).to_pylist()])
        lines = pc.replace_with_mask(lines, needs, fixed)
    return _joined_text(lines)


def _rows(mask: Any) -> Any:
    """A boolean Arrow array as numpy bools."""
    return mask.to_numpy(zero_copy_only=False)


def _escaped(b: "_Batch", name: str, null: str) -> Any:
    """The column's texts as they go inside a JSON string (`null` for nulls)."""
    from .text import json_text

    return b.per_value(name, None, lambda v: json_text(null if v is None else str(v))[1:-1])


def _stamp_json(b: "_Batch") -> Tuple[Any, Any, Any, Any]:
    """JSON texts per row of: the time stamp as the dicts show it, the
    same with the zone (Timesketch's "datetime"), and the UTC text with a Z
    (ECS's "@timestamp"); and the UTC microseconds as text, null where
    there are none."""
    import numpy as np

    pa, pc = b.pa, b.pc
    col = b.batch.column("timestamp")
    local = b.texts.event_timestamps(b.batch.column("event_index"), col)
    quoted = pc.binary_join_element_wise('"', pa.array(local, pa.string()), '"', "")
    stamp = pc.fill_null(quoted, "null")
    from .export import PER_EVENT_OFFSET, ValueTexts

    if isinstance(b.tz, Zone):  # each time with the offset at its own instant
        with_offset = pa.array(b.texts.timestamps(col, None, PER_EVENT_OFFSET), pa.string())
        zoned = pc.fill_null(pc.binary_join_element_wise('"', with_offset, '"', ""), "null")
    else:
        zoned = pc.fill_null(
            pc.binary_join_element_wise(
                '"', pa.array(local, pa.string()), _zone_suffix(b.tz) + '"', ""
            ),
            "null",
        )

    utc = ValueTexts(b.texts.core, 0).timestamps(col, None)
    utc_json = pc.fill_null(
        pc.binary_join_element_wise('"', pa.array(utc, pa.string()), 'Z"', ""), "null"
    )
    ints = col.cast(pa.int64()).fill_null(0).to_numpy(zero_copy_only=False)
    micro = pa.array(np.floor_divide(ints, 1000), pa.int64()).cast(pa.string())
    valid = col.is_valid()
    micro = pc.if_else(valid, micro, pa.nulls(b.n, pa.string()))
    if col.null_count:  # time stamps only the texts tell: as the dict records have them
        lists = [stamp.to_pylist(), zoned.to_pylist(), utc_json.to_pylist(), micro.to_pylist()]
        for i in np.flatnonzero(~valid.to_numpy(zero_copy_only=False)):
            ev = {"timestamp": local[i]}
            rec = timesketch(ev, b.tz)
            lists[0][i] = _json(local[i]) or "null"
            lists[1][i] = _json(rec["datetime"]) or "null"
            lists[2][i] = _json(utc_time(ev, b.tz)) or "null"
            lists[3][i] = str(rec["timestamp"]) if "timestamp" in rec else None
        stamp, zoned, utc_json, micro = map(text_array_of, lists)
    return stamp, zoned, utc_json, micro


def _network_rows(b: "_Batch") -> Any:
    """Rows of network events, or None when there are none."""
    if "event_class" not in b.names or "path" not in b.names:
        return None
    rows = b.is_("event_class", "Network")
    return rows if b.pc.any(rows).as_py() else None


def timesketch_text(batch: Any, texts: Any, tz: TzCode) -> str:
    """The Timesketch lines of a batch of event_index and the fields, as
    `timesketch` gives them for its events."""
    from .text import json_text

    b = _Batch(batch, texts, tz)
    pc = b.pc
    if b.n == 0:
        return ""
    stamp, zoned, _, micro = _stamp_json(b)
    network = _network_rows(b)
    path_json = b.json("path") if "path" in b.names else None
    path_text = None
    if path_json is not None:  # the JSON text without its quotes; "" for no path
        path_text = pc.if_else(
            b.batch.column("path").is_valid(), pc.utf8_slice_codeunits(path_json, 1, -1), ""
        )
    if network is not None:
        # network events: the path split at the core's hosts, IPv6 ones in
        # brackets (see `shown_path`)
        keys = _join(pc, *_nul_joined(b, ("path", "src_host", "dst_host")))
        shown = b.per_value(keys, network, _shown_path_of)
        path_json = pc.if_else(network, b.per_value(shown, network, _json), path_json)
        path_text = pc.if_else(
            network, b.per_value(shown, network, lambda p: json_text(p or "")[1:-1]), path_text
        )
    # message: process (PID) operation path: result
    message: List[Any] = ['{"message": "']
    message += [_escaped(b, "process_name", "None") if "process_name" in b.names else "", " ("]
    message += [_escaped(b, "pid", "None") if "pid" in b.names else "", ") "]
    message += [_escaped(b, "operation", "None") if "operation" in b.names else ""]
    if path_text is not None:
        message.append(Opt([" ", path_text], _rows(pc.not_equal(path_text, ""))))
    if "result" in b.names:
        result = _escaped(b, "result", "")
        message.append(Opt([": ", result], _rows(pc.not_equal(result, ""))))
    parts = message + [
        '", "datetime": ',
        zoned,
        ', "timestamp_desc": "Event Time"',
        Opt([', "timestamp": ', micro]),
    ]
    for name in b.names:
        if name == "timestamp":
            parts += [', "event_time": ', stamp]
        elif name == "detail":
            parts += [', "detail": ', b.per_value("detail", None, _detail_json, many=True)]
        elif name == "path":
            parts += [', "path": ', path_json]
        elif name in NETWORK_SOURCES[2:]:  # network events only
            if network is not None:
                parts.append(Opt([f", {json_text(name)}: ", b.json(name)], _rows(network)))
        else:
            parts += [f", {json_text(name)}: ", b.json(name)]
    parts.append("}")
    return _lines(parts, b.n)


def text_array_of(values: List[Optional[str]]) -> Any:
    from .export import text_array

    return text_array(values)


def _detail_json(texts: List[Any]) -> Any:
    """The JSON text of the "Key: value" text of each detail text (all of
    them parsed in one go)."""
    from .export import parse_details

    present = [t for t in texts if t is not None]
    parsed = iter(parse_details(present))
    shown: List[Optional[str]] = [detail_text(next(parsed)) if t is not None else "" for t in texts]
    return json_strings(text_array_of(shown))


def _detail_registry_json(text: Any) -> str:
    """', "data": {...}' of a registry event's detail, or ""."""
    from .text import json_text

    detail = _detail_of(text)
    if not isinstance(detail, dict) or "Data" not in detail:
        return ""
    data = detail["Data"]
    out: Dict[str, Any] = {
        "strings": [str(d) for d in data] if isinstance(data, list) else [str(data)]
    }
    if "Type" in detail:
        out["type"] = detail["Type"]
    return ', "data": ' + json_text(out)


def _nul_joined(b: "_Batch", names: Iterable[str]) -> List[Any]:
    """The texts of the columns with NULs between them ("\1" for a value
    that is missing), to be joined row by row."""
    pieces: List[Any] = []
    for f in names:
        pieces += [b.text(f, "\1") if f in b.names else "\1", "\0"]
    return pieces[:-1]


def _unjoined(key: str) -> List[Any]:
    return [None if v == "\1" else v for v in key.split("\0")]


def _shown_path_of(key: str) -> Any:
    path, src, dst = _unjoined(key)
    return shown_path({"event_class": "Network", "path": path, "src_host": src, "dst_host": dst})


def _ecs_network_json(key: Any) -> str:
    """The ECS objects of a network event as '"name": {...}' pairs, each
    after ", ", from the texts of ECS_NETWORK_SOURCES joined by NULs (a
    missing value: "\1")."""
    from .text import json_text

    values = _unjoined(key)
    for i in (2, 5):  # the ports
        values[i] = int(values[i]) if values[i] is not None else None
    return "".join(f", {json_text(k)}: {json_text(v)}" for k, v in ecs_network(*values).items())


def ecs_text(batch: Any, texts: Any, tz: TzCode, host: str, processes: List[dict]) -> str:
    """The ECS lines of a batch of event_index and the fields (with
    process_index, the parent's name from `processes`, the process
    table), as `ecs` gives them for its events, and besides: event.type,
    process.parent.name, the port of an endpoint the capture names by its
    service, network.transport."""
    import pyarrow as pa

    from .text import json_text

    b = _Batch(batch, texts, tz)
    pc = b.pc
    n = b.n
    if n == 0:
        return ""
    _, _, utc_json, _ = _stamp_json(b)
    nulls = pa.nulls(n, pa.string())

    def text(name: str) -> Any:
        return b.text(name, "") if name in b.names else pa.array([""] * n, pa.string())

    def json(name: str) -> Any:
        """JSON texts of the values; null (not "null") where there is none."""
        if name not in b.names:
            return nulls
        col = b.batch.column(name)
        return (
            b.json(name) if not col.null_count else pc.if_else(col.is_valid(), b.json(name), nulls)
        )

    cls = text("event_class")
    kinds = _join(pc, cls, "\0", text("operation"), "\0", text("category"))
    event: List[Any] = [
        '{"action": ',
        b.json("operation") if "operation" in b.names else "null",
        ', "kind": "event", "category": ',
        b.per_value(cls, None, lambda c: json_text(ECS_CATEGORY.get(c, []))),
        ', "type": ',
        b.per_value(kinds, None, lambda k: json_text(ecs_event_type(*k.split("\0")))),
        ', "provider": "vantrel-reader"',
    ]
    if "result" in b.names:
        success = _rows(pc.fill_null(pc.equal(b.text("result"), "SUCCESS"), False))
        valid = _rows(b.batch.column("result").is_valid())
        event.append(Opt([', "outcome": "success"'], valid & success))
        event.append(Opt([', "outcome": "failure"'], valid & ~success))
    event += [', "sequence": ', b.json("event_index"), "}"]
    # the process, its thread and its parent
    parent: List[Tuple[str, Any]] = [("pid", json("parent_pid"))]
    if "process_index" in b.names and processes:
        index = pa.array([p["process_index"] for p in processes], pa.int64())
        at = pc.index_in(b.batch.column("process_index").cast(pa.int64()), value_set=index)
        parent_at = pc.index_in(
            pa.array([p.get("parent_process_index") for p in processes], pa.int64()),
            value_set=index,
        )
        names = json_strings(text_array_of([p.get("process_name") for p in processes]))
        parent.append(("name", names.take(parent_at.take(at))))
    has_parent = _rows(json("parent_pid").is_valid())
    process = Obj(
        [
            ("pid", json("pid")),
            ("name", json("process_name")),
            ("executable", json("image_path")),
            ("command_line", json("command_line")),
            ("thread", Opt(['{"id": ', json("tid"), "}"])),
            ("parent", Opt([Obj(parent)], has_parent)),
        ]
    )
    parts: List[Any] = ['{"@timestamp": ', utc_json, ', "event": '] + event
    parts += [', "process": ', process]
    parts.append(
        Opt([', "user": {"name": ', json("user"), "}"], _rows(pc.not_equal(text("user"), "")))
    )
    # what the event is about
    has_path = pc.not_equal(text("path"), "")
    file_ = _rows(pc.and_(pc.equal(cls, "File System"), has_path))
    registry = pc.and_(pc.equal(cls, "Registry"), has_path)
    network = pc.equal(cls, "Network")
    parts.append(Opt([', "file": {"path": ', json("path"), "}"], file_))
    if pc.any(registry).as_py():
        data = pc.fill_null(b.per_value("detail", registry, _detail_registry_json), "")
        parts.append(Opt([', "registry": {"path": ', json("path"), data, "}"], _rows(registry)))
    if pc.any(network).as_py():
        keys = _join(pc, *_nul_joined(b, ECS_NETWORK_SOURCES))
        parts.append(Opt([b.per_value(keys, network, _ecs_network_json)], _rows(network)))
    if host:
        parts.append(f', "host": {{"name": {json_text(host)}}}')
    vantrel: List[Tuple[str, Any]] = []
    for k in ("category", "result", "duration", "integrity"):
        if k in b.names:  # values that are neither null nor ""
            j = b.json(k)
            vantrel.append((k, pc.if_else(pc.is_in(j, pa.array(["null", '""'])), nulls, j)))
    if "detail" in b.names:
        vantrel.append(("detail", b.per_value("detail", None, _detail_json, many=True)))
    parts += [', "vantrel": ', Obj(vantrel), "}"]
    return _lines(parts, n)


def write_lines(
    batches: Iterable[Any],
    out: Any,
    fmt: str,
    texts: Any,
    tz: TzCode,
    host: str = "",
    processes: Optional[List[dict]] = None,
) -> int:
    """Write the Timesketch ("timesketch") or ECS ("ecs") lines of the
    batches (for ECS with process_index among the fields, the parent's
    name comes from `processes`); returns the number of events."""
    count = 0
    for batch in batches:
        for piece in _pieces(batch):
            if fmt == "timesketch":
                out.write(timesketch_text(piece, texts, tz))
            else:
                out.write(ecs_text(piece, texts, tz, host, processes or []))
        count += batch.num_rows
    return count


# Bytes of a batch's columns made into lines at once: the lines' text (at
# most six times as long, escapes and all) stays within what one Arrow
# string array holds.
PIECE_BYTES = 1 << 27


def _pieces(batch: Any) -> Iterator[Any]:
    """The batch, or slices of it of at most about PIECE_BYTES."""
    size = batch.nbytes
    if size <= PIECE_BYTES or batch.num_rows <= 1:
        yield batch
        return
    rows = max(1, batch.num_rows * PIECE_BYTES // size)
    for start in range(0, batch.num_rows, rows):
        yield batch.slice(start, rows)
