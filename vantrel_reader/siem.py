"""Events for SIEMs and columnar tools: network addresses in their own
columns, Timesketch and Elastic Common Schema (ECS) records.

Every function takes an event record as read (a dict of field values; the
time stamp is shown in the capture's zone, `tz` seconds east of UTC).
"""

from __future__ import annotations

import datetime as _dt
import ipaddress
from typing import Any, Dict, Iterable, List, Optional, Tuple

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


def _endpoint(host: str, port: Any) -> Dict[str, Any]:
    out: Dict[str, Any] = {}
    ip = _ip(host)
    if ip:
        out["ip"] = ip
    elif host:
        out["domain"] = host
    if isinstance(port, int):
        out["port"] = port
    return out


def ecs(event: Dict[str, Any], tz: TzCode, host: str = "") -> Dict[str, Any]:
    """A record in Elastic Common Schema names (nested objects)."""
    cls = event.get("event_class", "")
    out: Dict[str, Any] = {"@timestamp": utc_time(event, tz)}
    ev: Dict[str, Any] = {
        "action": event.get("operation"),
        "kind": "event",
        "category": ECS_CATEGORY.get(cls, []),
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
        cols = network_columns(event)
        if cols["src_ip"] is not None:
            out["source"] = _endpoint(cols["src_ip"], cols["src_port"])
            out["destination"] = _endpoint(cols["dst_ip"], cols["dst_port"])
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
