"""Events for SIEMs and columnar tools: network addresses in their own
columns, Timesketch and Elastic Common Schema (ECS) records.

Every function takes an event record as read (a dict of field values; the
time stamp is shown in the capture's zone, `tz` seconds east of UTC).
"""

from __future__ import annotations

import datetime as _dt
import ipaddress
from typing import Any, Dict, Iterable, Iterator, List, Optional, Tuple

from .text import detail_text, escape_surrogates, json_text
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

# Events per batch for these lines: the core writes each batch's text whole
# in memory (about 1 kB an event).
BATCH_SIZE = 32_768

# ECS event.type: the first of, by event class and operation; by class and
# the start of the operation; by class and event category; by class; the
# default. The core writes the batch lines from these same tables.
ECS_TYPE_BY_OPERATION = {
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
ECS_TYPE_BY_PREFIX = [
    (("File System", "SetDispositionInformation"), ["deletion"]),
    (("File System", "SetRenameInformation"), ["change"]),
]
ECS_TYPE_BY_CATEGORY = {
    ("File System", "Write"): ["change"],
    ("File System", "Write Metadata"): ["change"],
    ("File System", "Read"): ["access"],
    ("File System", "Read Metadata"): ["access"],
}
ECS_TYPE_BY_CLASS = {"Registry": ["access"], "Network": ["connection"]}
ECS_TYPE_DEFAULT = ["info"]
# network.transport: the operation's first word, lower-cased, when one of these
ECS_TRANSPORTS = ("tcp", "udp")


def ecs_event_type(event_class: Any, operation: Any, category: Any) -> List[str]:
    """The ECS event.type of an event (see the tables above)."""
    known = ECS_TYPE_BY_OPERATION.get((event_class, operation))
    if known is not None:
        return known
    op = operation if isinstance(operation, str) else ""
    for (cls, start), types in ECS_TYPE_BY_PREFIX:
        if cls == event_class and op.startswith(start):
            return types
    known = ECS_TYPE_BY_CATEGORY.get((event_class, category))
    if known is not None:
        return known
    return ECS_TYPE_BY_CLASS.get(event_class, ECS_TYPE_DEFAULT)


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
    if proto in ECS_TRANSPORTS:
        out["network"] = {"transport": proto}
    return out


def _zone_suffix(tz: int) -> str:
    sign = "-" if tz < 0 else "+"
    minutes = abs(tz) // 60
    return f"{sign}{minutes // 60:02d}:{minutes % 60:02d}"


# The tables the core writes ECS lines by.
_ECS_RULES = {
    "category": ECS_CATEGORY,
    "type_by_operation": ECS_TYPE_BY_OPERATION,
    "type_by_prefix": ECS_TYPE_BY_PREFIX,
    "type_by_category": ECS_TYPE_BY_CATEGORY,
    "type_by_class": ECS_TYPE_BY_CLASS,
    "type_default": ECS_TYPE_DEFAULT,
    "transports": list(ECS_TRANSPORTS),
}


def parent_names(processes: List[dict]) -> Dict[int, str]:
    """The name of each process's parent by process index, for the
    processes of the table (`Capture.processes()`) whose parent is in it."""
    by_index = {p["process_index"]: p for p in processes}
    out: Dict[int, str] = {}
    for index, p in by_index.items():
        parent = by_index.get(p.get("parent_process_index"))
        if parent is not None and parent.get("process_name") is not None:
            out[index] = parent["process_name"]
    return out


class SiemLines:
    """The Timesketch ("timesketch") or ECS ("ecs") lines of columnar
    batches (see Capture.to_arrow) that `timesketch` and `ecs` give for
    their events, written by the core; what a batch does not tell comes
    from here: the time texts of time stamps the columns cannot hold, for
    ECS the host, the parent's name of each process (with process_index
    among the fields; `processes` is the process table) and which network
    ends are addresses."""

    def __init__(
        self,
        fmt: str,
        texts: Any,
        tz: TzCode,
        host: str = "",
        processes: Optional[List[dict]] = None,
    ):
        if fmt not in ("timesketch", "ecs"):
            raise ValueError(f"unknown SIEM format {fmt!r}")
        self.fmt, self.texts, self.tz = fmt, texts, tz
        parents = {i: escape_surrogates(n) for i, n in parent_names(processes or []).items()}
        self._context: Dict[str, Any] = {
            "tz_suffix": "" if isinstance(tz, Zone) else _zone_suffix(tz),
            "offset_per_event": isinstance(tz, Zone),  # each time with its own offset
            "host": escape_surrogates(host),
            "parent_names": parents,
            "rules": _ECS_RULES,
        }
        self._addresses: Dict[str, Optional[str]] = {}  # every end text seen: its address

    def text(self, batch: Any) -> bytes:
        """The lines of one batch, in UTF-8."""
        context = dict(self._context, row_times=self._row_times(batch), addresses={})
        if self.fmt == "ecs":
            context["addresses"] = self._addresses_of(batch)
        return self.texts.core.siem_batch(batch, self.fmt, self.texts.tz_offset, context)

    def texts_of(self, batch: Any) -> Iterator[bytes]:
        """The lines of a batch of any size, a slice at a time."""
        for piece in _pieces(batch):
            yield self.text(piece)

    def _row_times(self, batch: Any) -> Dict[int, Tuple[str, str, str, str]]:
        """The time texts of the rows whose time stamp the column cannot
        hold (before 1677, after 2262): as the records of the event dicts
        have them."""
        if "timestamp" not in batch.schema.names:
            return {}
        col = batch.column("timestamp")
        if not col.null_count:
            return {}
        local = self.texts.event_timestamps(batch.column("event_index"), col)
        out: Dict[int, Tuple[str, str, str, str]] = {}
        for i, valid in enumerate(col.is_valid().to_pylist()):
            if valid:
                continue
            ev = {"timestamp": local[i]}
            rec = timesketch(ev, self.tz)
            out[i] = (
                json_text(local[i]),
                json_text(rec["datetime"]),
                json_text(utc_time(ev, self.tz)),
                str(rec["timestamp"]) if "timestamp" in rec else "",
            )
        return out

    def _addresses_of(self, batch: Any) -> Dict[str, str]:
        """The texts of the batch's network ends that are IP addresses, and
        each address as ECS shows it (see `_endpoint`)."""
        import pyarrow as pa

        out: Dict[str, str] = {}
        for name in ("src_ip", "dst_ip", "src_host", "dst_host"):
            if name not in batch.schema.names:
                continue
            col = batch.column(name)
            if pa.types.is_dictionary(col.type):
                out.update(self._addresses_among(col.dictionary.to_pylist()))
            else:
                import pyarrow.compute as pc  # (its first import takes a while)

                out.update(self._addresses_among(pc.unique(col).to_pylist()))
        return out

    def _addresses_among(self, values: List[Optional[str]]) -> Dict[str, str]:
        out: Dict[str, str] = {}
        for v in values:
            if v is None:
                continue
            if v not in self._addresses:
                self._addresses[v] = _ip(v)
            address = self._addresses[v]
            if address is not None:
                out[v] = address
        return out


def timesketch_text(batch: Any, texts: Any, tz: TzCode) -> str:
    """The Timesketch lines of a batch of event_index and the fields, as
    `timesketch` gives them for its events."""
    return SiemLines("timesketch", texts, tz).text(batch).decode("utf-8")


def ecs_text(batch: Any, texts: Any, tz: TzCode, host: str, processes: List[dict]) -> str:
    """The ECS lines of a batch of event_index and the fields (with
    process_index, the parent's name from `processes`, the process
    table), as `ecs` gives them for its events, and besides: event.type,
    process.parent.name, the port of an endpoint the capture names by its
    service, network.transport."""
    return SiemLines("ecs", texts, tz, host, processes).text(batch).decode("utf-8")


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
    from .export import write_batch_texts

    lines = SiemLines(fmt, texts, tz, host, processes)
    return write_batch_texts(out, batches, lines.texts_of)


# Bytes of a batch's columns made into lines at once: the lines' text (at
# most about six times as long, escapes and all) is one piece of memory.
PIECE_BYTES = 1 << 27
# Rows made into lines at once: a text of a few MB is written faster than
# one the size of a whole batch (bench/README.md).
PIECE_ROWS = 8192


def _pieces(batch: Any) -> Iterator[Any]:
    """The batch, or slices of it of at most PIECE_ROWS rows and about
    PIECE_BYTES."""
    size = batch.nbytes
    rows = PIECE_ROWS
    if size > PIECE_BYTES:
        rows = min(rows, max(1, batch.num_rows * PIECE_BYTES // size))
    if batch.num_rows <= rows:
        yield batch
        return
    for start in range(0, batch.num_rows, rows):
        yield batch.slice(start, rows)
