"""Events for SIEMs and columnar tools: network addresses in their own
columns, Timesketch and Elastic Common Schema (ECS) records.

Every function takes an event record as read (a dict of field values; the
time stamp is shown in the capture's zone, `tz` seconds east of UTC).
"""

from __future__ import annotations

import datetime as _dt
import ipaddress
import re
from typing import Any, Dict, Iterable, List, Optional, Tuple

from .text import detail_text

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
)

_ENDPOINTS_RE = re.compile(r"(.*):([^:]*) -> (.*):([^:]*)")
_V6_RE = re.compile(r"[0-9a-fA-F]{1,4}(?::[0-9a-fA-F]{0,4}){2,7}")

ECS_CATEGORY = {
    "File System": ["file"],
    "Registry": ["registry"],
    "Network": ["network"],
    "Process": ["process"],
    "Profiling": ["host"],
}


def _host(text: str) -> str:
    return text[1:-1] if text.startswith("[") and text.endswith("]") else text


def endpoints(path: str) -> Optional[Tuple[str, str, str, str]]:
    """(source host, source port, destination host, destination port) of a
    network path "host:port -> host:port" (hosts may be names, IPv4 or IPv6
    addresses; ports numbers or service names), or None."""
    if not isinstance(path, str):
        return None
    m = _ENDPOINTS_RE.fullmatch(path)
    if not m:
        return None
    return _host(m.group(1)), m.group(2), _host(m.group(3)), m.group(4)


def _bracketed(host: str) -> str:
    return f"[{host}]" if ":" in host else host


def bracket_ipv6(path: str) -> str:
    """A network path with IPv6 addresses in brackets before their port
    ("[2001:0db8::7]:443"); any other text is returned unchanged."""
    ends = endpoints(path)
    if ends is None or (":" not in ends[0] and ":" not in ends[2]):
        return path
    src, sport, dst, dport = ends
    return f"{_bracketed(src)}:{sport} -> {_bracketed(dst)}:{dport}"


def _port(text: str) -> Any:
    return int(text) if text.isdigit() else text


def network_columns(event: Dict[str, Any]) -> Dict[str, Any]:
    """src_ip, src_port, dst_ip, dst_port of a network event (None for any
    other event). Hosts the capture names keep their name; ports are
    numbers, or the service name the capture gives them."""
    ends = (
        endpoints(event.get("path", ""))
        if event.get("event_class", "Network") == "Network"
        else None
    )
    if ends is None:
        return dict.fromkeys(NETWORK_FIELDS)
    return {
        "src_ip": ends[0],
        "src_port": _port(ends[1]),
        "dst_ip": ends[2],
        "dst_port": _port(ends[3]),
    }


def with_network_columns(events: Iterable[Dict[str, Any]]) -> Iterable[Dict[str, Any]]:
    for ev in events:
        ev.update(network_columns(ev))
        if ev.get("event_class") == "Network" and "path" in ev:
            ev["path"] = bracket_ipv6(ev["path"])
        yield ev


def event_time(event: Dict[str, Any], tz: int) -> Optional[str]:
    """The event's time as ISO 8601 with its offset ("...T10:00:00.0100000+02:00")."""
    stamp = event.get("timestamp")
    if not isinstance(stamp, str) or len(stamp) < 19 or stamp[10:11] != "T":
        return None
    sign = "-" if tz < 0 else "+"
    minutes = abs(tz) // 60
    return f"{stamp}{sign}{minutes // 60:02d}:{minutes % 60:02d}"


def _utc(event: Dict[str, Any], tz: int) -> Optional[Tuple[_dt.datetime, int]]:
    stamp = event.get("timestamp")
    if not isinstance(stamp, str):
        return None
    try:
        base = _dt.datetime.strptime(stamp[:19], "%Y-%m-%dT%H:%M:%S")
        ticks = int(stamp[20:27].ljust(7, "0")) if len(stamp) > 20 else 0
    except (TypeError, ValueError):
        return None
    return base - _dt.timedelta(seconds=tz), ticks


def utc_time(event: Dict[str, Any], tz: int) -> Optional[str]:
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


def timesketch(event: Dict[str, Any], tz: int) -> Dict[str, Any]:
    """A record Timesketch imports: "message", "datetime", "timestamp_desc"
    and "timestamp" (microseconds since 1970, UTC), then the event's fields
    (the detail as "Key: value" text; network events with their network
    columns)."""
    ev = dict(event)
    if ev.get("event_class") == "Network":
        ev.update(network_columns(ev))
        if "path" in ev:
            ev["path"] = bracket_ipv6(ev["path"])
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


def ecs(event: Dict[str, Any], tz: int, host: str = "") -> Dict[str, Any]:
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


def needed_fields(fields: Iterable[str]) -> List[str]:
    """The fields to read for these, network columns replaced by what
    they are made from."""
    out: List[str] = []
    for f in fields:
        for name in ("event_class", "path") if f in NETWORK_FIELDS else (f,):
            if name not in out:
                out.append(name)
    return out
