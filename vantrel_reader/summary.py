"""Summaries of a capture: what each process did, to which files, keys and
hosts, which code ran, and when.

The events are taken as typed Arrow columns (`event_table`) and every
summary is one SQL query run by DuckDB over them; nothing here walks the
events one by one. SQL texts are constants of this module: values from the
capture or the caller only ever reach DuckDB as bound parameters or as
registered Arrow tables.

    with vantrel_reader.open("trace.pml") as cap:
        cap.summary("files", top=20).to_pandas()
"""

from __future__ import annotations

import datetime as _dt
import functools
import re
from typing import TYPE_CHECKING, Any, Dict, Iterable, List, Optional, Sequence, Tuple, Union

from .columns import arrow_type, arrow_tz
from .errors import ArgumentError
from .export import require_extra
from .expr import EPOCH_TICKS, Filter, as_filter
from .processes import KERNEL_START_64, ModuleMap, module_name
from .text import escape_surrogates
from .tz import TzCode, offset_at, parse_tz

if TYPE_CHECKING:
    import pyarrow as pa

    from .capture import Capture, Where

KINDS = ("processes", "files", "registry", "network", "stacks", "cross", "timeline")

KIND_HELP = {
    "processes": "per process: times, events per class, files, registry, network, children",
    "files": "per file (by its final name after renames, with its earlier names): opens, "
    "reads, writes, bytes, time spent, first and last time",
    "registry": "per key path: opens, reads, writes, first and last time",
    "network": "per process and endpoints: connects, bytes sent and received",
    "stacks": "per module (or module+offset frame): events whose stacks pass through it",
    "cross": "files one process wrote and another read or executed (renames followed)",
    "timeline": "events per class per time bucket",
}

# Columns of the columnar read the summaries use.
EVENT_FIELDS = (
    "event_index",
    "timestamp",
    "duration",
    "event_class",
    "operation",
    "result",
    "category",
    "process_index",
    "path",
)
DETAIL_FIELDS = ("event_index", "detail")
STACK_FIELDS = ("event_index", "process_index", "stacktrace")

# The events whose detail holds a number or text a summary needs: the byte
# count of reads, writes, sends and receives, the command line of process
# creations and the data of registry writes. Only these details are read.
DETAIL_WHERE = (
    'operation ~ "^(ReadFile|WriteFile|ReadFile2|WriteFile2|TCP Send|UDP Send'
    '|TCP Receive|UDP Receive|Send|Receive|Process Create|RegSetValue)$"'
)

READ_OPS = ("ReadFile", "ReadFile2")
WRITE_OPS = ("WriteFile", "WriteFile2")

# Nice bucket widths for the timeline, in nanoseconds.
_MS = 1_000_000
_S = 1000 * _MS
BUCKET_STEPS = (
    1 * _MS,
    2 * _MS,
    5 * _MS,
    10 * _MS,
    20 * _MS,
    50 * _MS,
    100 * _MS,
    200 * _MS,
    500 * _MS,
    _S,
    2 * _S,
    5 * _S,
    10 * _S,
    15 * _S,
    30 * _S,
    60 * _S,
    120 * _S,
    300 * _S,
    600 * _S,
    900 * _S,
    1800 * _S,
    3600 * _S,
    7200 * _S,
    3 * 3600 * _S,
    6 * 3600 * _S,
    12 * 3600 * _S,
    86400 * _S,
)
MAX_BUCKETS = 150

_UNITS = {
    "ns": 1,
    "us": 1000,
    "µs": 1000,
    "ms": _MS,
    "s": _S,
    "min": 60 * _S,
    "m": 60 * _S,
    "h": 3600 * _S,
    "d": 86400 * _S,
}
_BUCKET_RE = re.compile(r"\s*(\d+(?:\.\d*)?|\.\d+)\s*(ns|us|µs|ms|s|min|m|h|d)?\s*")

PROCESS_TEXTS = (
    "process_name",
    "image_path",
    "command_line",
    "user",
    "company",
    "version",
    "description",
    "integrity",
)
ARROW_BATCH = 65_536


# -- the column source ---------------------------------------------------------


def event_table(
    cap: "Capture",
    where: "Where" = None,
    fields: Sequence[str] = EVENT_FIELDS,
    *,
    progress: bool = False,
) -> "pa.Table":
    """The matching events as an Arrow table with typed columns: time stamp
    as timestamp[ns] in the capture's zone, duration as duration[ns] (null
    where the event has none), names as dictionary strings, ids as uint32,
    the stack as list<uint64>, the detail as its JSON text.

    The columnar read of the core: the filter runs there and the batches
    are filled natively, with a progress bar on stderr when asked."""
    pa = require_extra("pyarrow", "report")
    names = ["event_index"] + [f for f in fields if f != "event_index"]
    schema = pa.schema([pa.field(f, arrow_type(f, cap.tz_offset)) for f in names])
    batches = cap.arrow_batches(where, names, ARROW_BATCH, 0, None, progress, keep_pages=True)
    table = pa.Table.from_batches(list(batches), schema=batches.schema)
    if not table.schema.equals(schema):
        table = table.cast(schema)
    if "timestamp" in names:
        # a time stamp at or before 1970 is shown as the FILETIME itself: none
        import pyarrow.compute as pc

        stamps = table.column("timestamp")
        early = pc.less_equal(stamps.cast(pa.int64()), 0)
        if pc.any(early).as_py():
            stamps = pc.if_else(early, pa.scalar(None, stamps.type), stamps)
            table = table.set_column(names.index("timestamp"), schema.field("timestamp"), stamps)
    return table


def duckdb_config() -> Dict[str, str]:
    """DuckDB settings that keep it within an address-space limit of the
    process (ulimit -v), where its defaults (from the machine's memory)
    would fail: a quarter of the limit for its buffers, two threads."""
    from .limits import address_limit

    soft = address_limit()
    if soft is None:
        return {}
    return {"memory_limit": f"{max(soft // 4, 64 << 20) >> 20}MB", "threads": "2"}


def _utf8(values: List[str]) -> List[str]:
    # Names that were not valid Unicode keep the escapes the exports use.
    try:
        "".join(values).encode("utf-8")
        return values
    except UnicodeEncodeError:
        return [escape_surrogates(v) for v in values]


def _instants_ns(ticks: Sequence[int], texts: Sequence[Optional[str]]) -> List[Optional[int]]:
    """FILETIMEs as nanoseconds since 1970, None where the text the capture
    shows for them is not a date the time columns hold (the bare tick count
    written for dates at or before 1970, a year past 2261). The instant is
    the FILETIME's: a named zone's wall time shown twice, when the clocks go
    back, cannot tell which of its instants it was."""

    def held(text: Optional[str]) -> bool:
        return (
            text is not None
            and len(text) == 27
            and text[10] == "T"
            and "1678" <= text[:4] <= "2261"
        )

    return [(t - EPOCH_TICKS) * 100 if held(text) else None for t, text in zip(ticks, texts)]


# -- helpers -----------------------------------------------------------------


def parse_bucket(value: Union[str, int, float, None]) -> Optional[int]:
    """A bucket width in nanoseconds from seconds (a number) or text such
    as "250ms", "1s", "5min", "1h"; None stays None (chosen from the span)."""
    if value is None:
        return None
    if isinstance(value, bool):
        raise TypeError("bucket must be seconds or text like '500ms'")
    if isinstance(value, (int, float)):
        ns = int(round(value * _S))
    elif isinstance(value, str):
        m = _BUCKET_RE.fullmatch(value)
        if not m:
            raise ArgumentError(f"invalid bucket {value!r}: expected e.g. 500ms, 1s, 5min, 1h")
        ns = int(round(float(m.group(1)) * _UNITS[m.group(2) or "s"]))
    else:
        raise TypeError("bucket must be seconds or text like '500ms'")
    if ns < 1:
        raise ArgumentError("bucket must be positive")
    return ns


def choose_bucket(span_ns: int) -> int:
    """The smallest nice width that cuts the span into at most 150 buckets."""
    for step in BUCKET_STEPS:
        if span_ns // step < MAX_BUCKETS:
            return step
    step = BUCKET_STEPS[-1]
    return step * (span_ns // (step * MAX_BUCKETS) + 1)


def bucket_text(ns: int) -> str:
    for unit, size in (("h", 3600 * _S), ("min", 60 * _S), ("s", _S), ("ms", _MS), ("us", 1000)):
        if ns % size == 0:
            return f"{ns // size}{unit}"
    return f"{ns}ns"


def module_ranges(
    processes: Sequence[Dict[str, Any]], modules: Dict[int, List[Dict[str, Any]]]
) -> Dict[str, List[Any]]:
    """Per process, address ranges that do not overlap, each naming the
    module that owns it: where modules overlap, the first in the process's
    list wins (as when a single stack is resolved). Modules of size 0 own
    nothing."""
    out: Dict[str, List[Any]] = {
        "process_index": [],
        "start": [],
        "size": [],
        "base": [],
        "module_path": [],
    }
    for proc in processes:
        index = proc["process_index"]
        _add_ranges(out, ModuleMap(modules.get(index, ())), index)
    return out


def _add_ranges(out: Dict[str, List[Any]], ranges: ModuleMap, index: Optional[int]) -> None:
    for start, end, m in zip(ranges.starts, ranges.ends, ranges.owners):
        if index is not None:
            out["process_index"].append(index)
        out["start"].append(start)
        out["size"].append(end - start)
        out["base"].append(m["base_address"])
        out["module_path"].append(m["path"])


# -- the SQL -------------------------------------------------------------------

# Tables built once over the registered Arrow tables: `ev` holds the events
# (time stamp and duration as int64 nanoseconds) with the byte count of
# reads, writes, sends and receives (`length`), a short operation kind, and
# for files the name the file ends with after the capture's renames
# (`final_path`, from `nm_src`) and its earlier names;
# `pr_src` is the process table and, for stacks, `st_src` and `mod_src`
# hold the stacks and the module ranges.
_SETUP = """
CREATE OR REPLACE TEMP TABLE amounts AS
  SELECT event_index,
         CASE WHEN json_valid(detail)
              THEN TRY_CAST(json_extract_string(detail, '$.Length') AS BIGINT) END AS length
  FROM dt_src;
CREATE OR REPLACE TEMP TABLE ev AS
  SELECT e.*, a.length,
    CASE WHEN operation IN ('ReadFile', 'ReadFile2') THEN 'read'
         WHEN operation IN ('WriteFile', 'WriteFile2') THEN 'write'
         WHEN operation IN ('TCP Send', 'UDP Send', 'Send') THEN 'send'
         WHEN operation IN ('TCP Receive', 'UDP Receive', 'Receive') THEN 'receive'
         WHEN operation IN ('TCP Connect', 'UDP Connect', 'Connect') THEN 'connect'
         ELSE '' END AS kind,
    coalesce(nm.final_name, e.path) AS final_path,
    coalesce(nm.earlier_names, []::VARCHAR[]) AS earlier_names
  FROM ev_src e LEFT JOIN amounts a USING (event_index)
  LEFT JOIN nm_src nm ON e.event_class IN ('File System', 'Process') AND lower(e.path) = nm.k
    AND e.event_index BETWEEN nm.first_event AND nm.last_event;
CREATE OR REPLACE TEMP VIEW procs AS
  SELECT process_index, process_name, pid,
         process_name || ' (' || pid || ')' AS process_label
  FROM pr_src;
"""

_SQL: Dict[str, str] = {}

# The processes of a path are gathered as process indexes and named after
# the grouping (a map from index to "name (PID)"), not per event.
# Per-path rows (a) with the processes that touched the path named (m).
_PATH_PROCESSES = """
SELECT a.* EXCLUDE (indexes), len(indexes)::BIGINT AS process_count,
  list_sort(list_distinct(list_transform(indexes,
    lambda i: coalesce(m.names[i], ' (0)')))) AS processes
FROM a, m
ORDER BY events DESC, path
"""

_SQL["files"] = """
WITH m AS (SELECT map(list(process_index), list(process_label)) AS names FROM procs),
a AS (
  SELECT final_path AS path,
    list_sort(list_distinct(flatten(list(earlier_names)))) AS earlier_names,
    count(*) AS events,
    count(*) FILTER (WHERE operation = 'CreateFile') AS opens,
    count(*) FILTER (WHERE kind = 'read') AS reads,
    count(*) FILTER (WHERE kind = 'write') AS writes,
    coalesce(sum(length) FILTER (WHERE kind = 'read' AND result = 'SUCCESS'), 0)::BIGINT
      AS bytes_read,
    coalesce(sum(length) FILTER (WHERE kind = 'write' AND result = 'SUCCESS'), 0)::BIGINT
      AS bytes_written,
    coalesce(sum(duration), 0)::BIGINT AS time_spent,
    min(timestamp) AS first_time,
    max(timestamp) AS last_time,
    list(DISTINCT process_index) AS indexes
  FROM ev
  WHERE event_class = 'File System' AND path <> ''
  GROUP BY final_path)
SELECT a.* EXCLUDE (indexes, earlier_names), len(indexes)::BIGINT AS process_count,
  list_sort(list_distinct(list_transform(indexes,
    lambda i: coalesce(m.names[i], ' (0)')))) AS processes,
  a.earlier_names
FROM a, m
ORDER BY events DESC, path
"""

_SQL["registry"] = (
    """
WITH m AS (SELECT map(list(process_index), list(process_label)) AS names FROM procs),
a AS (
  SELECT path,
    count(*) AS events,
    count(*) FILTER (WHERE operation IN ('RegOpenKey', 'RegCreateKey')) AS opens,
    count(*) FILTER (WHERE category IN ('Read', 'Read Metadata')
                     AND operation NOT IN ('RegOpenKey', 'RegCreateKey')) AS reads,
    count(*) FILTER (WHERE category = 'Write') AS writes,
    min(timestamp) AS first_time,
    max(timestamp) AS last_time,
    list(DISTINCT process_index) AS indexes
  FROM ev
  WHERE event_class = 'Registry' AND path <> ''
  GROUP BY path)
"""
    + _PATH_PROCESSES
)

_SQL["network"] = """
WITH g AS (
  SELECT process_index, operation, path, count(*) AS events,
    sum(length) FILTER (WHERE result = 'SUCCESS') AS bytes,
    min(timestamp) AS first_time, max(timestamp) AS last_time
  FROM ev
  WHERE event_class = 'Network'
  GROUP BY process_index, operation, path),
n0 AS (
  SELECT g.*,
    CASE WHEN operation LIKE 'TCP %' THEN 'TCP' WHEN operation LIKE 'UDP %' THEN 'UDP'
         ELSE '' END AS protocol,
    regexp_replace(operation, '^(TCP|UDP) ', '') AS op,
    CASE WHEN strpos(path, ' -> ') > 0 THEN split_part(path, ' -> ', 1) ELSE path END AS local_text,
    CASE WHEN strpos(path, ' -> ') > 0 THEN split_part(path, ' -> ', 2) ELSE '' END AS remote_text
  FROM g),
n AS (  -- an IPv6 address before its port in brackets, as everywhere
  SELECT n0.*,
    CASE WHEN length(local_text) - length(replace(local_text, ':', '')) > 1
         THEN regexp_replace(local_text, '^(.*):([^:]*)$', '[\\1]:\\2') ELSE local_text END AS local,
    CASE WHEN length(remote_text) - length(replace(remote_text, ':', '')) > 1
         THEN regexp_replace(remote_text, '^(.*):([^:]*)$', '[\\1]:\\2') ELSE remote_text END AS remote
  FROM n0)
SELECT n.process_index, coalesce(any_value(p.process_name), '') AS process_name,
  coalesce(any_value(p.pid), 0) AS pid,
  protocol, local, remote,
  sum(events)::BIGINT AS events,
  coalesce(sum(events) FILTER (WHERE op = 'Connect'), 0)::BIGINT AS connects,
  coalesce(sum(events) FILTER (WHERE op = 'Send'), 0)::BIGINT AS sends,
  coalesce(sum(events) FILTER (WHERE op = 'Receive'), 0)::BIGINT AS receives,
  coalesce(sum(bytes) FILTER (WHERE op = 'Send'), 0)::BIGINT AS bytes_sent,
  coalesce(sum(bytes) FILTER (WHERE op = 'Receive'), 0)::BIGINT AS bytes_received,
  min(first_time) AS first_time,
  max(last_time) AS last_time
FROM n LEFT JOIN procs p USING (process_index)
GROUP BY n.process_index, protocol, local, remote
ORDER BY bytes_sent + bytes_received DESC, events DESC, n.process_index, local, remote, protocol
"""

_SQL["processes"] = """
WITH agg AS (
  SELECT process_index,
    count(*) AS events,
    count(*) FILTER (WHERE event_class = 'Process') AS process_events,
    count(*) FILTER (WHERE event_class = 'Registry') AS registry_events,
    count(*) FILTER (WHERE event_class = 'File System') AS file_system_events,
    count(*) FILTER (WHERE event_class = 'Network') AS network_events,
    count(*) FILTER (WHERE event_class = 'Profiling') AS profiling_events,
    min(timestamp) FILTER (WHERE operation = 'Process Start') AS started,
    max(timestamp) FILTER (WHERE operation = 'Process Exit') AS exited,
    coalesce(sum(length) FILTER (WHERE event_class = 'File System' AND result = 'SUCCESS'
                                 AND kind = 'read'), 0)::BIGINT AS bytes_read,
    coalesce(sum(length) FILTER (WHERE event_class = 'File System' AND result = 'SUCCESS'
                                 AND kind = 'write'), 0)::BIGINT AS bytes_written,
    count(*) FILTER (WHERE event_class = 'Registry' AND category IN ('Read', 'Read Metadata')
                     AND operation NOT IN ('RegOpenKey', 'RegCreateKey')) AS registry_reads,
    count(*) FILTER (WHERE event_class = 'Registry' AND category = 'Write') AS registry_writes,
    coalesce(sum(length) FILTER (WHERE event_class = 'Network' AND result = 'SUCCESS'
                                 AND kind = 'send'), 0)::BIGINT AS bytes_sent,
    coalesce(sum(length) FILTER (WHERE event_class = 'Network' AND result = 'SUCCESS'
                                 AND kind = 'receive'), 0)::BIGINT AS bytes_received
  FROM ev
  GROUP BY process_index),
touched AS (
  SELECT process_index,
    count(*) FILTER (WHERE kind = 'read') AS files_read,
    count(*) FILTER (WHERE kind = 'write') AS files_written
  FROM (SELECT DISTINCT process_index, kind, path FROM ev
        WHERE event_class = 'File System' AND kind IN ('read', 'write') AND path <> '')
  GROUP BY process_index),
kids AS (
  SELECT parent_process_index AS process_index, count(*) AS children
  FROM pr_src WHERE parent_process_index <> process_index GROUP BY 1)
SELECT coalesce(p.process_index, agg.process_index) AS process_index,
  coalesce(p.pid, 0) AS pid,
  coalesce(p.process_name, '') AS process_name,
  p.parent_process_index,
  coalesce(p.parent_pid, 0) AS parent_pid,
  pp.process_name AS parent_name,
  coalesce(agg.started, p.start_time) AS start_time,
  coalesce(agg.exited, p.end_time) AS end_time,
  coalesce(agg.events, 0) AS events,
  coalesce(agg.process_events, 0) AS process_events,
  coalesce(agg.registry_events, 0) AS registry_events,
  coalesce(agg.file_system_events, 0) AS file_system_events,
  coalesce(agg.network_events, 0) AS network_events,
  coalesce(agg.profiling_events, 0) AS profiling_events,
  coalesce(touched.files_read, 0) AS files_read,
  coalesce(touched.files_written, 0) AS files_written,
  coalesce(agg.bytes_read, 0) AS bytes_read,
  coalesce(agg.bytes_written, 0) AS bytes_written,
  coalesce(agg.registry_reads, 0) AS registry_reads,
  coalesce(agg.registry_writes, 0) AS registry_writes,
  coalesce(agg.bytes_sent, 0) AS bytes_sent,
  coalesce(agg.bytes_received, 0) AS bytes_received,
  coalesce(kids.children, 0) AS children,
  coalesce(p.modules, 0) AS modules,
  coalesce(p.image_path, '') AS image_path,
  coalesce(p.command_line, '') AS command_line,
  coalesce(p.user, '') AS user
FROM pr_src p
FULL OUTER JOIN agg ON agg.process_index = p.process_index
LEFT JOIN pr_src pp ON pp.process_index = p.parent_process_index
  AND p.parent_process_index <> p.process_index
LEFT JOIN kids ON kids.process_index = coalesce(p.process_index, agg.process_index)
LEFT JOIN touched ON touched.process_index = agg.process_index
WHERE $all_processes OR agg.process_index IS NOT NULL
ORDER BY events DESC, process_index
"""

_SQL["cross"] = """
WITH w AS (
  SELECT lower(final_path) AS k, process_index, min(final_path) AS path,
         min(timestamp) AS first_write, max(timestamp) AS last_write
  FROM ev
  WHERE event_class = 'File System' AND category = 'Write' AND path <> ''
  GROUP BY 1, 2),
a AS (
  SELECT lower(final_path) AS k, process_index,
         CASE WHEN event_class = 'Process' THEN 'execute' ELSE 'read' END AS access,
         min(timestamp) AS first_access, max(timestamp) AS last_access
  FROM ev
  WHERE path <> '' AND (
    (event_class = 'File System' AND kind = 'read')
    OR (event_class = 'Process' AND operation IN ('Process Create', 'Load Image')))
  GROUP BY 1, 2, 3)
SELECT w.path,
  w.process_index AS writer_index, coalesce(pw.process_name, '') AS writer_name,
  coalesce(pw.pid, 0) AS writer_pid, w.first_write, w.last_write,
  a.access,
  a.process_index AS reader_index, coalesce(pa.process_name, '') AS reader_name,
  coalesce(pa.pid, 0) AS reader_pid, a.first_access, a.last_access
FROM w JOIN a ON a.k = w.k AND a.process_index <> w.process_index
LEFT JOIN pr_src pw ON pw.process_index = w.process_index
LEFT JOIN pr_src pa ON pa.process_index = a.process_index
ORDER BY w.first_write, w.path, writer_index, a.first_access, reader_index, a.access
"""

_SQL["timeline"] = """
SELECT ((timestamp + $tz) // $step) * $step - $tz AS bucket, event_class, count(*) AS events
FROM ev
WHERE timestamp IS NOT NULL
GROUP BY ALL
ORDER BY bucket, event_class
"""

# Stacks repeat: each distinct (process, stack) is resolved once and counts
# for the n events that share it; a module (or frame, or function) that
# occurs k times in it adds n events and n * k frames. `sf` holds each
# distinct stack's frames with the module that owns them: one of the
# process's own (mod_src), else for a kernel address one of the kernel's
# (kmod_src).
# The frames are unnested into a table of their own first: an ASOF join
# straight over the unnest is planned badly (minutes for one stack of
# 65,535 frames in 100,000 modules; a tenth of a second this way).
_STACK_FRAMES = """
CREATE OR REPLACE TEMP TABLE sfu AS
WITH s AS (
  SELECT process_index, stacktrace, sum(n) AS n FROM st_src GROUP BY ALL),
si AS (
  SELECT row_number() OVER () AS sid, * FROM s)
SELECT sid, process_index, n, unnest(stacktrace) AS address FROM si;
CREATE OR REPLACE TEMP TABLE sf AS
WITH r AS (
  SELECT f.sid, f.n, f.address,
    CASE WHEN m.start IS NOT NULL AND f.address - m.start < m.size THEN m.module_path END
      AS module_path,
    CASE WHEN m.start IS NOT NULL AND f.address - m.start < m.size THEN m.base END AS base
  FROM sfu f ASOF LEFT JOIN mod_src m
    ON f.process_index = m.process_index AND f.address >= m.start)
SELECT r.sid, r.n, r.address,
  CASE WHEN r.module_path IS NOT NULL THEN r.module_path
       WHEN r.address >= {kernel}::UBIGINT AND k.start IS NOT NULL
            AND r.address - k.start < k.size THEN k.module_path END AS module_path,
  CASE WHEN r.module_path IS NOT NULL THEN r.base
       WHEN r.address >= {kernel}::UBIGINT AND k.start IS NOT NULL
            AND r.address - k.start < k.size THEN k.base END AS base
FROM r ASOF LEFT JOIN kmod_src k ON r.address >= k.start;
DROP TABLE sfu;
""".format(kernel=KERNEL_START_64)

_SQL["stacks"] = """
WITH r AS (
  SELECT sid, n, module_path,
    CASE WHEN NOT $frames THEN NULL
         WHEN module_path IS NOT NULL THEN address - base
         ELSE address END AS frame_offset
  FROM sf),
k AS (
  SELECT module_path, frame_offset, sid, any_value(n) AS n, count(*) AS k
  FROM r GROUP BY module_path, frame_offset, sid)
SELECT module_path, frame_offset AS "offset",
  sum(n)::BIGINT AS events,
  sum(n * k)::BIGINT AS frames
FROM k
GROUP BY module_path, frame_offset
ORDER BY events DESC, frames DESC, module_path NULLS LAST, "offset"
"""

# The distinct places in modules, to be named from the symbols.
_STACK_PLACES = """
SELECT DISTINCT module_path, base, address - base AS "offset" FROM sf
WHERE module_path IS NOT NULL
"""

_STACK_FUNCTIONS = """
WITH r AS (
  SELECT sf.sid, sf.n, sf.module_path, fn.function
  FROM sf LEFT JOIN fn_src fn ON fn.module_path = sf.module_path AND fn.base = sf.base
    AND fn."offset" = sf.address - sf.base),
k AS (
  SELECT module_path, function, sid, any_value(n) AS n, count(*) AS k
  FROM r GROUP BY module_path, function, sid)
SELECT module_path, function,
  sum(n)::BIGINT AS events,
  sum(n * k)::BIGINT AS frames
FROM k
GROUP BY module_path, function
ORDER BY events DESC, frames DESC, module_path NULLS LAST, function NULLS LAST
"""

STACKS_BY = ("module", "frame", "function")

# Which columns hold int64 nanoseconds that become time stamps again.
# Columns of free text, cut first to fit a terminal.
FREE_TEXT = {
    "path",
    "processes",
    "command_line",
    "image_path",
    "module_path",
    "local",
    "remote",
    "user",
    "process_name",
    "parent_name",
    "writer_name",
    "reader_name",
    "module",
    "function",
    "earlier_names",
}
_TIME_COLUMNS = (
    "first_time",
    "last_time",
    "start_time",
    "end_time",
    "first_write",
    "last_write",
    "first_access",
    "last_access",
    "bucket",
)
_DURATION_COLUMNS = ("time_spent",)


class Summaries:
    """The summaries of one capture (and one filter), computed over the same
    columns: the events are read once, when first needed."""

    def __init__(self, cap: "Capture", where: "Where" = None, *, progress: bool = False):
        self._duckdb = require_extra("duckdb", "report")
        self._pa = require_extra("pyarrow", "report")
        self.cap = cap
        # a bad filter fails here, before any work
        self.where = None if where is None else as_filter(where)
        self.progress = progress
        self._con: Any = None
        self._stacks_ready = False
        self._kernel_modules: List[Dict[str, Any]] = []
        self._processes: Optional[List[Dict[str, Any]]] = None
        self._modules: Dict[int, List[Dict[str, Any]]] = {}

    # -- data ----------------------------------------------------------------

    @property
    def processes(self) -> List[Dict[str, Any]]:
        if self._processes is None:
            self._processes = self.cap.processes()
            for p in self._processes:
                self._modules[p["process_index"]] = self.cap.modules(p["process_index"])
        return self._processes

    @property
    def con(self) -> Any:
        """The DuckDB connection with the tables `ev` (events with the
        byte counts), `dt_src` (their details), `pr_src` and `procs` (the
        processes) in place."""
        if self._con is None:
            self._con = self._connect()
        return self._con

    def _connect(self) -> Any:
        pa = self._pa
        events = event_table(self.cap, self.where, EVENT_FIELDS, progress=self.progress)
        details = event_table(
            self.cap,
            Filter.all_of([self.where, DETAIL_WHERE]),
            DETAIL_FIELDS,
            progress=self.progress,
        )
        con = self._duckdb.connect(config=duckdb_config())
        con.register("ev_src", _plain_times(pa, events))
        con.register("dt_src", details)
        con.register("pr_src", self._process_table())
        con.register("nm_src", self._rename_table())
        con.execute(_SETUP)
        return con

    def _rename_table(self) -> "pa.Table":
        """The names files had before the capture's renames (see renames)."""
        from .renames import follow, read_renames

        pa = self._pa
        spans = follow(read_renames(self.cap))
        return pa.table(
            {
                "k": pa.array(_utf8([s.key for s in spans]), pa.string()),
                "first_event": pa.array([s.first_event for s in spans], pa.int64()),
                "last_event": pa.array([s.last_event for s in spans], pa.int64()),
                "final_name": pa.array(_utf8([s.final_name for s in spans]), pa.string()),
                "earlier_names": pa.array(
                    [_utf8(list(s.earlier_names)) for s in spans], pa.list_(pa.string())
                ),
            }
        )

    def _process_table(self) -> "pa.Table":
        pa = self._pa
        procs = self.processes
        raw = {r["process_index"]: r for r in self.cap.core.process_records()}
        col = {
            k: [p[k] for p in procs]
            for k in ("process_index", "pid", "parent_pid", "parent_process_index")
        }
        table = {
            "process_index": pa.array(col["process_index"], pa.uint32()),
            "pid": pa.array(col["pid"], pa.uint32()),
            "parent_pid": pa.array(col["parent_pid"], pa.uint32()),
            "parent_process_index": pa.array(col["parent_process_index"], pa.uint32()),
            **{
                k: pa.array(
                    _instants_ns(
                        [raw[p["process_index"]][k] for p in procs], [p[k] for p in procs]
                    ),
                    pa.int64(),
                )
                for k in ("start_time", "end_time")
            },
            "modules": pa.array(
                [len(self._modules[p["process_index"]]) for p in procs], pa.int64()
            ),
        }
        for k in ("process_name", "image_path", "command_line", "user"):
            table[k] = pa.array(_utf8([p[k] for p in procs]), pa.string())
        return pa.table(table)

    def _ensure_stacks(self) -> None:
        if self._stacks_ready:
            return
        pa = self._pa
        ranges = module_ranges(self.processes, self._modules)
        kernel: Dict[str, List[Any]] = {"start": [], "size": [], "base": [], "module_path": []}
        self._kernel_modules = self.cap.kernel_modules(self._modules)
        _add_ranges(kernel, ModuleMap(self._kernel_modules), None)

        def table(cols: Dict[str, List[Any]]) -> Any:
            out = (
                {"process_index": pa.array(cols["process_index"], pa.uint32())}
                if "process_index" in cols
                else {}
            )
            for name in ("start", "size", "base"):
                out[name] = pa.array(cols[name], pa.uint64())
            out["module_path"] = pa.array(_utf8(cols["module_path"]), pa.string())
            return pa.table(out)

        self._distinct_stacks()
        self.con.register("mod_src", table(ranges))
        self.con.register("kmod_src", table(kernel))
        self.con.execute(_STACK_FRAMES)
        self._stacks_ready = True

    def _distinct_stacks(self) -> None:
        """`st_src`: distinct (process, stack) pairs with the number n of the
        matching events that have them. Events whose index entries name one
        record share its stack: it is read once, for the first of them, so
        20,000 events naming one record of 65,535 frames (10 GB of frames)
        cost what one does. What is left is grouped batch by batch."""
        pa = self._pa
        import array

        import pyarrow.compute as pc

        core = self.cap.core
        indices = array.array("q", self.cap.event_indexes(self.where))
        counts = None
        try:
            spans = array.array("q", core.record_spans(indices))
        except (RuntimeError, ValueError):
            spans = None  # a record not whole in the file: every event read
        if spans is not None and len(indices):
            firsts = (
                pa.table({"record": pa.array(spans[0::3], pa.int64()), "i": pa.array(indices)})
                .group_by("record", use_threads=False)
                .aggregate([("i", "min"), ("i", "count")])
                .sort_by("i_min")
            )
            indices = array.array("q", firsts.column("i_min").to_pylist())
            counts = firsts.column("i_count").combine_chunks()
        reader, total = self.cap.arrow_of(indices, STACK_FIELDS, ARROW_BATCH, 0)
        self.con.execute(
            "CREATE OR REPLACE TEMP TABLE st_src "
            "(process_index UINTEGER, stacktrace UBIGINT[], n BIGINT)"
        )
        done = 0
        for batch in reader:
            if counts is None:
                n = pa.array([1] * batch.num_rows, pa.int64())
            else:
                n = counts.slice(done, batch.num_rows)
            done += batch.num_rows
            self.con.register(
                "st_batch",
                pa.table(
                    {
                        "process_index": batch.column("process_index"),
                        "stacktrace": batch.column("stacktrace"),
                        "n": pc.cast(n, pa.int64()),
                    }
                ),
            )
            self.con.execute(
                "INSERT INTO st_src SELECT process_index, stacktrace, sum(n) "
                "FROM st_batch GROUP BY ALL"
            )
            self.con.unregister("st_batch")

    def _stack_functions(self) -> "pa.Table":
        """Stacks per function: the distinct places are named from the
        capture's symbols (frames outside them have none)."""
        pa = self._pa
        by_place: Dict[Tuple[str, int], Dict[str, Any]] = {}
        for mods in list(self._modules.values()) + [self._kernel_modules]:
            for m in mods:
                by_place.setdefault((_utf8([m["path"]])[0], m["base_address"]), m)
        places = self.con.sql(_STACK_PLACES).fetchall()
        store = self.cap.symbols
        names: List[Optional[str]] = []
        for path, base, offset in places:
            module = by_place.get((path, base))
            found = store.lookup(module, offset) if store is not None and module else None
            names.append(found["function"] if found else None)
        self.con.register(
            "fn_src",
            pa.table(
                {
                    "module_path": pa.array([p[0] for p in places], pa.string()),
                    "base": pa.array([p[1] for p in places], pa.uint64()),
                    "offset": pa.array([p[2] for p in places], pa.uint64()),
                    "function": pa.array(_utf8_or_none(names), pa.string()),
                }
            ),
        )
        return self.sql(_STACK_FUNCTIONS)

    def sql(self, query: str, params: Optional[Dict[str, Any]] = None) -> "pa.Table":
        """Run one of this package's queries over the views; the result with
        its nanosecond columns typed again."""
        result = self.con.sql(query, params=params).to_arrow_table()
        return _typed_times(self._pa, result, self.cap.tz_offset)

    # -- summaries -------------------------------------------------------------

    def time_range(self) -> Optional[Tuple[int, int]]:
        row = self.con.sql("SELECT min(timestamp), max(timestamp) FROM ev").fetchall()[0]
        return None if row[0] is None else (row[0], row[1])

    def bucket_for(self, bucket: Union[str, int, float, None] = None) -> int:
        step = parse_bucket(bucket)
        if step is None:
            span = self.time_range()
            step = choose_bucket(span[1] - span[0] if span else 0)
        return step

    def table(
        self,
        kind: str,
        top: Optional[int] = None,
        *,
        bucket: Union[str, int, float, None] = None,
        frames: bool = False,
        by: Optional[str] = None,
    ) -> "pa.Table":
        """One summary as an Arrow table (see `Capture.summary`)."""
        by = stacks_by(by, frames)
        if kind not in KINDS:
            raise ArgumentError(f"unknown summary {kind!r}; known: {', '.join(KINDS)}")
        if top is not None and (isinstance(top, bool) or not isinstance(top, int) or top < 1):
            raise ArgumentError("top must be a positive integer")
        params: Dict[str, Any] = {}
        if kind == "timeline":
            params["step"] = self.bucket_for(bucket)
            params["tz"] = self.cap.clock_offset * _S  # buckets start on local clock marks
        elif kind == "stacks":
            self._ensure_stacks()
            params["frames"] = by == "frame"
        elif kind == "processes":
            params["all_processes"] = self.where is None
        if kind == "stacks" and by == "function":
            result = self._stack_functions()
        else:
            result = self.sql(_SQL[kind], params)
        if kind == "stacks":
            result = _with_module_names(self._pa, result)
        if kind == "timeline":
            meta = {b"bucket_ns": str(params["step"]).encode()}
            result = result.replace_schema_metadata(meta)
        if top is not None:
            result = result.slice(0, top)
        return result


def _plain_times(pa: Any, table: "pa.Table") -> "pa.Table":
    """The time stamp and duration as int64 nanoseconds, for exact sums and
    minimums (DuckDB keeps microseconds in its own zone-aware type)."""
    out = table
    for name in ("timestamp", "duration"):
        if name in out.column_names:
            i = out.column_names.index(name)
            out = out.set_column(i, name, out.column(name).cast(pa.int64()))
    return out


def _typed_times(pa: Any, table: "pa.Table", tz: TzCode) -> "pa.Table":
    out = table
    for i, name in enumerate(out.column_names):
        if name in _TIME_COLUMNS:
            out = out.set_column(
                i, name, out.column(i).cast(pa.int64()).cast(pa.timestamp("ns", tz=arrow_tz(tz)))
            )
        elif name in _DURATION_COLUMNS:
            out = out.set_column(i, name, out.column(i).cast(pa.int64()).cast(pa.duration("ns")))
    return out


def _with_module_names(pa: Any, table: "pa.Table") -> "pa.Table":
    paths = table.column("module_path").to_pylist()
    names = pa.array([None if p is None else module_name(p) for p in paths], pa.string())
    return table.add_column(0, "module", names)


def _utf8_or_none(values: List[Optional[str]]) -> List[Optional[str]]:
    return [None if v is None else _utf8([v])[0] for v in values]


def stacks_by(by: Optional[str], frames: bool = False) -> str:
    """What stacks are counted by: "module" (default), "frame" (module and
    offset; also ``frames=True``) or "function"."""
    if by is None:
        return "frame" if frames else "module"
    if by not in STACKS_BY:
        raise ArgumentError(f"unknown stacks grouping {by!r}; known: {', '.join(STACKS_BY)}")
    return by


def summary(
    cap: "Capture",
    kind: str,
    where: "Where" = None,
    top: Optional[int] = None,
    *,
    bucket: Union[str, int, float, None] = None,
    frames: bool = False,
    by: Optional[str] = None,
    progress: bool = False,
) -> "pa.Table":
    return Summaries(cap, where, progress=progress).table(
        kind, top, bucket=bucket, frames=frames, by=by
    )


# -- text -------------------------------------------------------------


def cell(value: Any) -> Any:
    """A summary value (other than a time) as plain text for tables and CSV."""
    if value is None:
        return ""
    if isinstance(value, list):
        return ", ".join("" if v is None else str(v) for v in value)
    return value


def rows_as_text(table: "pa.Table") -> Iterable[List[Any]]:
    """Rows of plain values; time stamps keep their 100-ns digit."""
    import pyarrow as pa

    cols = []
    for name in table.column_names:
        col = table.column(name)
        if pa.types.is_timestamp(col.type):
            cols.append([ns_text(v, col.type.tz) for v in col.cast(pa.int64()).to_pylist()])
        elif pa.types.is_duration(col.type):
            cols.append(
                [None if v is None else f"{v / 1e9:.7f}" for v in col.cast(pa.int64()).to_pylist()]
            )
        else:
            cols.append([cell(v) for v in col.to_pylist()])
    return [list(r) for r in zip(*cols)] if cols else []


def ns_text(ns: Optional[int], tz: Optional[str]) -> Optional[str]:
    """UTC nanoseconds as the capture's local time text (7 fraction digits)."""
    if ns is None:
        return None
    offset = _tz_seconds(tz, ns // 1_000_000_000)
    secs, frac = divmod(ns + offset * 1_000_000_000, 1_000_000_000)
    whole = _dt.datetime(1970, 1, 1) + _dt.timedelta(seconds=secs)
    return whole.strftime("%Y-%m-%dT%H:%M:%S") + f".{frac // 100:07d}"


def _tz_seconds(tz: Optional[str], unix_seconds: int) -> int:
    """The offset of an Arrow time zone ("UTC", "+02:00" or a zone's name) at
    an instant."""
    if not tz or tz == "UTC":
        return 0
    if tz[0] not in "+-":
        return offset_at(_named_zone(tz), unix_seconds)
    sign = -1 if tz[0] == "-" else 1
    hours, minutes = tz[1:].split(":")
    return sign * (int(hours) * 3600 + int(minutes) * 60)


@functools.lru_cache(maxsize=16)
def _named_zone(name: str) -> TzCode:
    return parse_tz(name)


def offset_text(tz: Optional[str], ns: int) -> str:
    """ "+HH:MM" of an Arrow time zone at an instant (nanoseconds since 1970)."""
    offset = _tz_seconds(tz, ns // 1_000_000_000)
    minutes = abs(offset) // 60
    return f"{'-' if offset < 0 else '+'}{minutes // 60:02d}:{minutes % 60:02d}"


# -- command line -----------------------------------------------------------------
