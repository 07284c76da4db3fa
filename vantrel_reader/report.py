"""One self-contained HTML report of a capture: the system, the process tree,
a timeline of activity, the summaries and the events an analyst looks at
first. Rendered with Jinja2 (every text from the capture is escaped); the
timeline is drawn by matplotlib as inline SVG. The page needs no network:
no external scripts, styles or fonts.

    vantrel-reader report capture.pml -o report.html
"""

from __future__ import annotations

import datetime as _dt
import io
import os
import sys
import time
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional, Sequence, Tuple

from .columns import arrow_tz
from .export import complete_file, require_extra
from .processes import ProcessNode, build_process_tree
from .summary import Summaries, bucket_text, ns_text
from .text import visible
from .tz import TzCode, format_tz, offset_at

if TYPE_CHECKING:
    import pyarrow as pa

    from .capture import Capture, Where

DEFAULT_TOP = 25
NOTABLE_LIMIT = 100
TREE_LIMIT = 2000  # processes shown in the tree; the rest are counted
TREE_NESTING = 40  # levels of nested lists in the tree
MARKER_LABELS = 16  # process starts named in the plot when there are no more

SYSTEM_KEYS = (
    "Computer Name",
    "Operating System",
    "System Root",
    "Logical Processors",
    "Memory (RAM)",
    "System Type",
)

CLASS_COLORS = {
    "File System": "#4c78a8",
    "Registry": "#f58518",
    "Network": "#54a24b",
    "Process": "#b279a2",
    "Profiling": "#bab0ac",
}
CLASS_ORDER = ("File System", "Registry", "Network", "Process", "Profiling")

# Registry locations that start programs: logon Run keys, services,
# Winlogon, image hijacks, AppInit, shell extensions and the like.
AUTOSTART_RE = (
    r"(\\CurrentVersion\\(Run|RunOnce|RunOnceEx|RunServices|RunServicesOnce)(\\|$)"
    r"|\\CurrentVersion\\Policies\\(Explorer|System)\\Run(\\|$)"
    r"|\\Windows NT\\CurrentVersion\\Winlogon(\\|$)"
    r"|\\Windows NT\\CurrentVersion\\Windows\\(AppInit_DLLs|Load|Run)$"
    r"|\\Windows NT\\CurrentVersion\\Image File Execution Options\\"
    r"|\\Windows NT\\CurrentVersion\\SilentProcessExit\\"
    r"|\\ControlSet\d*\\Services\\[^\\]+(\\Parameters)?(\\(ImagePath|ServiceDll|Start))?$"
    r"|\\CurrentControlSet\\Services\\[^\\]+(\\Parameters)?(\\(ImagePath|ServiceDll|Start))?$"
    r"|\\Control\\Session Manager\\(BootExecute|KnownDLLs|AppCertDlls)"
    r"|\\Explorer\\(Shell Folders|User Shell Folders|ShellServiceObjectDelayLoad"
    r"|Browser Helper Objects|ShellIconOverlayIdentifiers|ShellExecuteHooks)(\\|$)"
    r"|\\Active Setup\\Installed Components\\"
    r"|\\Command Processor\\AutoRun$"
    r"|\\Environment\\UserInitMprLogonScript$"
    r"|\\Control\\Print\\Monitors\\"
    r"|\\Control\\Lsa\\(Authentication Packages|Notification Packages|Security Packages)$"
    r"|\\Classes\\(exe|bat|cmd|com|htafile|scr)file\\shell\\open\\command(\\|$)"
    r"|\\Software\\Classes\\CLSID\\[^\\]+\\(InprocServer32|LocalServer32)(\\|$))"
)

_NOTABLE_SQL = {
    "creations": """
SELECT e.timestamp, coalesce(p.process_name, '') AS process_name, coalesce(p.pid, 0) AS pid,
  e.path AS image_path,
  CASE WHEN json_valid(d.detail) THEN json_extract_string(d.detail, '$.PID') END AS child_pid,
  CASE WHEN json_valid(d.detail) THEN json_extract_string(d.detail, '$."Command line"') END
    AS command_line,
  e.result
FROM ev e LEFT JOIN dt_src d USING (event_index) LEFT JOIN procs p USING (process_index)
WHERE e.event_class = 'Process' AND e.operation = 'Process Create'
ORDER BY e.timestamp, e.event_index
""",
    "autostart": """
SELECT e.timestamp, coalesce(p.process_name, '') AS process_name, coalesce(p.pid, 0) AS pid,
  e.operation, e.path, e.result,
  CASE WHEN json_valid(d.detail) THEN json_extract_string(d.detail, '$.Data') END AS data
FROM ev e LEFT JOIN dt_src d USING (event_index) LEFT JOIN procs p USING (process_index)
WHERE e.event_class = 'Registry' AND e.category = 'Write'
  AND regexp_matches(e.path, $pattern, 'i')
ORDER BY e.timestamp, e.event_index
""",
    "executed": """
WITH w AS (
  SELECT lower(final_path) AS k, min(timestamp) AS first_write,
         list_sort(list_distinct(list(coalesce(p.process_label, ' (0)')))) AS writers,
         list_sort(list_distinct(flatten(list(earlier_names)))) AS earlier_names
  FROM ev LEFT JOIN procs p USING (process_index)
  WHERE event_class = 'File System' AND category = 'Write' AND path <> ''
  GROUP BY 1)
SELECT x.path, w.earlier_names, w.first_write, w.writers, x.timestamp,
  coalesce(p.process_name, '') AS process_name, coalesce(p.pid, 0) AS pid, x.operation
FROM ev x JOIN w ON lower(x.final_path) = w.k AND w.first_write < x.timestamp
LEFT JOIN procs p USING (process_index)
WHERE x.event_class = 'Process' AND x.operation IN ('Process Create', 'Load Image')
ORDER BY x.timestamp, x.event_index
""",
    "connections": """
WITH n AS (
  SELECT process_index, path,
    coalesce(sum(length) FILTER (WHERE kind = 'send' AND result = 'SUCCESS'), 0)::BIGINT
      AS bytes_sent,
    coalesce(sum(length) FILTER (WHERE kind = 'receive' AND result = 'SUCCESS'), 0)::BIGINT
      AS bytes_received
  FROM ev
  WHERE event_class = 'Network'
  GROUP BY 1, 2)
SELECT c.timestamp, coalesce(p.process_name, '') AS process_name, coalesce(p.pid, 0) AS pid,
  c.operation, c.path, c.result, n.bytes_sent, n.bytes_received
FROM ev c LEFT JOIN n ON n.process_index = c.process_index AND n.path = c.path
LEFT JOIN procs p ON p.process_index = c.process_index
WHERE c.event_class = 'Network' AND c.kind = 'connect'
ORDER BY c.timestamp, c.event_index
""",
    "starts": """
SELECT e.timestamp, e.operation, coalesce(p.process_name, '') AS process_name,
  coalesce(p.pid, 0) AS pid
FROM ev e LEFT JOIN procs p USING (process_index)
WHERE e.event_class = 'Process' AND e.operation IN ('Process Start', 'Process Exit')
  AND e.timestamp IS NOT NULL
ORDER BY e.timestamp, e.event_index
""",
}

# Column: (key, title, format). Formats: text, int, bytes, time, dur, list, hex, path.
Column = Tuple[str, str, str]

SUMMARY_SECTIONS: Sequence[Tuple[str, str, str, Sequence[Column]]] = (
    (
        "processes",
        "Processes",
        "processes",
        (
            ("process_name", "Process", "text"),
            ("pid", "PID", "int"),
            ("parent_name", "Parent", "text"),
            ("start_time", "Start", "time"),
            ("end_time", "End", "time"),
            ("events", "Events", "int"),
            ("file_system_events", "File", "int"),
            ("registry_events", "Registry", "int"),
            ("network_events", "Network", "int"),
            ("process_events", "Process", "int"),
            ("files_read", "Files read", "int"),
            ("bytes_read", "Read", "bytes"),
            ("files_written", "Files written", "int"),
            ("bytes_written", "Written", "bytes"),
            ("registry_reads", "Reg. reads", "int"),
            ("registry_writes", "Reg. writes", "int"),
            ("bytes_sent", "Sent", "bytes"),
            ("bytes_received", "Received", "bytes"),
            ("children", "Children", "int"),
            ("modules", "Modules", "int"),
        ),
    ),
    (
        "files",
        "Files",
        "paths",
        (
            ("path", "Path", "path"),
            ("events", "Events", "int"),
            ("opens", "Opens", "int"),
            ("reads", "Reads", "int"),
            ("writes", "Writes", "int"),
            ("bytes_read", "Read", "bytes"),
            ("bytes_written", "Written", "bytes"),
            ("time_spent", "Time spent", "dur"),
            ("first_time", "First", "time"),
            ("last_time", "Last", "time"),
            ("processes", "Processes", "list"),
            ("earlier_names", "Earlier names", "list"),
        ),
    ),
    (
        "registry",
        "Registry",
        "paths",
        (
            ("path", "Path", "path"),
            ("events", "Events", "int"),
            ("opens", "Opens", "int"),
            ("reads", "Reads", "int"),
            ("writes", "Writes", "int"),
            ("first_time", "First", "time"),
            ("last_time", "Last", "time"),
            ("processes", "Processes", "list"),
        ),
    ),
    (
        "network",
        "Network",
        "endpoints",
        (
            ("process_name", "Process", "text"),
            ("pid", "PID", "int"),
            ("protocol", "Protocol", "text"),
            ("local", "Local", "text"),
            ("remote", "Remote", "text"),
            ("events", "Events", "int"),
            ("connects", "Connects", "int"),
            ("bytes_sent", "Sent", "bytes"),
            ("bytes_received", "Received", "bytes"),
            ("first_time", "First", "time"),
            ("last_time", "Last", "time"),
        ),
    ),
    (
        "stacks",
        "Stack modules",
        "modules",
        (
            ("module", "Module", "text"),
            ("module_path", "Path", "path"),
            ("events", "Events", "int"),
            ("frames", "Frames", "int"),
        ),
    ),
    (
        "cross",
        "Written by one process, used by another",
        "pairs",
        (
            ("path", "Path", "path"),
            ("writer_name", "Writer", "text"),
            ("writer_pid", "PID", "int"),
            ("first_write", "First write", "time"),
            ("access", "Access", "text"),
            ("reader_name", "Reader", "text"),
            ("reader_pid", "PID", "int"),
            ("first_access", "First access", "time"),
        ),
    ),
)

# The stacks section's extra column when symbols name the functions.
STACK_FUNCTION_COLUMN: Column = ("function", "Function", "text")

NOTABLE_SECTIONS: Sequence[Tuple[str, str, str, Sequence[Column]]] = (
    (
        "creations",
        "Process creations",
        "Processes started, with their command lines.",
        (
            ("timestamp", "Time", "time"),
            ("process_name", "Parent", "text"),
            ("pid", "PID", "int"),
            ("child_pid", "Child PID", "text"),
            ("image_path", "Image", "path"),
            ("command_line", "Command line", "path"),
            ("result", "Result", "text"),
        ),
    ),
    (
        "autostart",
        "Autostart registry writes",
        "Writes under Run / RunOnce, services, Winlogon, image hijacks and other "
        "locations that start programs.",
        (
            ("timestamp", "Time", "time"),
            ("process_name", "Process", "text"),
            ("pid", "PID", "int"),
            ("operation", "Operation", "text"),
            ("path", "Path", "path"),
            ("data", "Data", "path"),
            ("result", "Result", "text"),
        ),
    ),
    (
        "executed",
        "Files written, then executed",
        "Images started or loaded after a process of the capture wrote them.",
        (
            ("path", "Path", "path"),
            ("earlier_names", "Written as", "list"),
            ("writers", "Written by", "list"),
            ("first_write", "First write", "time"),
            ("timestamp", "Executed", "time"),
            ("process_name", "By", "text"),
            ("pid", "PID", "int"),
            ("operation", "How", "text"),
        ),
    ),
    (
        "connections",
        "Outbound connections",
        "Connections the machine opened, with the bytes the process exchanged on them.",
        (
            ("timestamp", "Time", "time"),
            ("process_name", "Process", "text"),
            ("pid", "PID", "int"),
            ("operation", "Operation", "text"),
            ("path", "Endpoints", "path"),
            ("bytes_sent", "Sent", "bytes"),
            ("bytes_received", "Received", "bytes"),
            ("result", "Result", "text"),
        ),
    ),
)


# -- formatting ------------------------------------------------------------------


def _bytes_text(n: Optional[float]) -> str:
    if n is None:
        return ""
    if n < 1024:
        return f"{n:,} B"
    for unit in ("KiB", "MiB", "GiB", "TiB"):
        n /= 1024
        if n < 1024 or unit == "TiB":
            return f"{n:,.1f} {unit}"
    return ""


class _Cells:
    """Turns Arrow columns into display cells (text, sort key, title)."""

    def __init__(self, tz: TzCode):
        self.tz = tz
        self.tz_name = arrow_tz(tz)

    def time(self, ns: Optional[int]) -> Dict[str, Any]:
        text = ns_text(ns, self.tz_name)
        if text is None:
            return {"text": "", "v": ""}
        return {"text": text[11:], "v": ns, "title": text.replace("T", " ")}

    def rows(self, table: "pa.Table", columns: Sequence[Column]) -> List[List[Dict[str, Any]]]:
        import pyarrow as pa

        cols = []
        for key, _, fmt in columns:
            col = table.column(key)
            if pa.types.is_timestamp(col.type) or pa.types.is_duration(col.type):
                values = col.cast(pa.int64()).to_pylist()
            else:
                values = col.to_pylist()
            cols.append([self.cell(v, fmt) for v in values])
        return [list(r) for r in zip(*cols)]

    def cell(self, v: Any, fmt: str) -> Dict[str, Any]:
        if fmt == "time":
            return self.time(v)
        if v is None:
            return {"text": "", "v": ""}
        if fmt == "int":
            return {"text": f"{v:,}" if isinstance(v, int) else str(v), "v": v}
        if fmt == "bytes":
            return {"text": _bytes_text(v), "v": v, "title": f"{v:,} bytes"}
        if fmt == "dur":
            return {"text": f"{v / 1e9:.7f}", "v": v}
        if fmt == "list":
            return {"text": ", ".join(str(x) for x in v), "v": len(v)}
        return {"text": str(v), "v": None}


# -- the timeline plot ---------------------------------------------------------------


def timeline_svg(timeline: "pa.Table", step: int, marks: "pa.Table", tz: TzCode) -> str:
    """Events per class per bucket as a stacked area plot, process starts
    (green) and exits (red) marked above it; inline SVG text."""
    require_extra("matplotlib", "report")
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.dates as mdates
    import matplotlib.pyplot as plt
    import pyarrow as pa

    buckets = timeline.column("bucket").cast(pa.int64()).to_pylist()
    classes = timeline.column("event_class").to_pylist()
    counts = timeline.column("events").to_pylist()

    def local(ns: int) -> _dt.datetime:
        # a named zone's offset at that instant, in nanoseconds
        offset = offset_at(tz, ns / 1_000_000_000) * 1_000_000_000
        return _dt.datetime(1970, 1, 1) + _dt.timedelta(microseconds=(ns + offset) / 1000)

    with plt.rc_context(
        {
            "svg.fonttype": "none",
            "svg.hashsalt": "vantrel",
            "font.family": "sans-serif",
            "font.size": 9,
        }
    ):
        fig, ax = plt.subplots(figsize=(11, 3.4), layout="constrained")
        if buckets:
            first, last = min(buckets), max(buckets)
            n = (last - first) // step + 1
            names = [c for c in CLASS_ORDER if c in classes] + sorted(
                set(classes) - set(CLASS_ORDER)
            )
            series = {c: [0] * n for c in names}
            for b, c, k in zip(buckets, classes, counts):
                series[c][(b - first) // step] += k
            xs: List[Any] = [local(first + i * step) for i in range(n)] + [local(first + n * step)]
            ys = [series[c] + series[c][-1:] for c in names]
            ax.stackplot(
                xs,
                *ys,
                labels=names,
                step="post",
                alpha=0.85,
                linewidth=0,
                colors=[CLASS_COLORS.get(c, "#888888") for c in names],
            )
            ax.set_xlim(xs[0], xs[-1])
            top = max(sum(s[i] for s in series.values()) for i in range(n)) or 1
            ax.set_ylim(0, top * 1.35)
            _marks(ax, marks, local, top, first, first + n * step)
            fig.legend(loc="outside upper left", ncols=len(names) + 2, frameon=False, fontsize=8)
        else:
            ax.text(0.5, 0.5, "no events", ha="center", va="center", transform=ax.transAxes)
        locator = mdates.AutoDateLocator(minticks=5, maxticks=12)
        ax.xaxis.set_major_locator(locator)
        ax.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))
        ax.set_ylabel(f"events per {bucket_text(step)}")
        ax.set_xlabel(f"time ({format_tz(tz)})")
        ax.spines[["top", "right"]].set_visible(False)
        ax.grid(axis="y", color="#e6e6e6", linewidth=0.6)
        ax.set_axisbelow(True)
        buf = io.StringIO()
        fig.savefig(buf, format="svg", metadata={"Date": None, "Creator": None})
        plt.close(fig)
    svg = buf.getvalue()
    return svg[svg.index("<svg") :]


def _marks(
    ax: Any, marks: "pa.Table", local: Callable[[int], _dt.datetime], top: int, lo: int, hi: int
) -> None:
    import pyarrow as pa

    times = marks.column("timestamp").cast(pa.int64()).to_pylist()
    ops = marks.column("operation").to_pylist()
    names = marks.column("process_name").to_pylist()
    pids = marks.column("pid").to_pylist()
    shown = [
        (t, op, name, pid) for t, op, name, pid in zip(times, ops, names, pids) if lo <= t <= hi
    ]
    starts = [m for m in shown if m[1] == "Process Start"]
    exits = [m for m in shown if m[1] == "Process Exit"]
    y = top * 1.12
    for group, color, marker, label in (
        (starts, "#2e7d32", "v", "process start"),
        (exits, "#c62828", "^", "process exit"),
    ):
        if not group:
            continue
        xs = [local(t) for t, *_ in group]
        ax.vlines(
            xs,
            0,
            y,
            colors=color,
            linewidth=0.6,
            alpha=0.55,
            linestyles="solid" if marker == "v" else "dashed",
        )
        ax.scatter(xs, [y] * len(xs), marker=marker, color=color, s=22, zorder=3, label=label)
    if len(starts) <= MARKER_LABELS:
        # Labels of starts close together are stacked instead of overprinted.
        close = (hi - lo) / 25
        level, previous = 0, None
        for t, _, name, pid in starts:
            level = level + 1 if previous is not None and t - previous < close else 0
            previous = t
            ax.annotate(
                visible(f"{name} ({pid})"),
                (local(t), y),
                xytext=(4, -10 - 10 * level),
                textcoords="offset points",
                fontsize=7,
                color="#2e7d32",
                annotation_clip=False,
                parse_math=False,
            )


# -- the report ----------------------------------------------------------------------


class _Progress:
    """Step messages on a terminal's stderr."""

    def __init__(self, enabled: bool):
        self.enabled = enabled
        self.t0 = time.perf_counter()

    def step(self, text: str) -> None:
        if self.enabled:
            sys.stderr.write(f"\rreport: {text}...\x1b[K")
            sys.stderr.flush()

    def done(self, text: str) -> None:
        if self.enabled:
            sys.stderr.write(f"\rreport: {text} in {time.perf_counter() - self.t0:.1f} s\x1b[K\n")


def _tree(
    nodes: List[ProcessNode], per_process: Dict[int, Dict[str, Any]], cells: _Cells, limit: int
) -> List[Dict[str, Any]]:
    """The first `limit` processes of the tree, depth first, as the rows
    of nested lists: a row that "open"s a list of children, or a leaf with
    the markup that "close"s the lists it ends. Lists nest at most
    TREE_NESTING deep; deeper processes show their depth instead."""
    from markupsafe import Markup

    walked: List[Tuple[int, ProcessNode]] = []
    for root in nodes:
        for depth, node in root.walk():
            if len(walked) >= limit:
                break
            walked.append((depth, node))
        if len(walked) >= limit:
            break
    out = []
    for i, (depth, node) in enumerate(walked):
        nest = min(depth, TREE_NESTING)
        after = min(walked[i + 1][0], TREE_NESTING) if i + 1 < len(walked) else 0
        p = node.process
        s = per_process.get(node.process_index, {})
        out.append(
            {
                "name": p["process_name"],
                "pid": p["pid"],
                "index": node.process_index,
                "command_line": p["command_line"],
                "image_path": p["image_path"],
                "user": p["user"],
                "events": s.get("events", 0),
                "start": cells.time(s.get("start_time")),
                "end": cells.time(s.get("end_time")),
                "deep": depth if depth > TREE_NESTING else None,
                "open": after > nest,
                "close": Markup("</ul></details></li>" * max(nest - after, 0)),
            }
        )
    return out


def build_report(
    cap: "Capture",
    where: "Where" = None,
    top: int = DEFAULT_TOP,
    *,
    bucket: Any = None,
    progress: bool = False,
    shown_where: Optional[str] = None,
) -> str:
    """The report of a capture as HTML text; `shown_where` is how the
    selection is named in its heading (default: `where` when it is text)."""
    jinja2 = require_extra("jinja2", "report")
    import pyarrow as pa
    import pyarrow.compute as pc
    from markupsafe import Markup

    steps = _Progress(progress)
    steps.step("reading events")
    s = Summaries(cap, where, progress=progress)
    s.con  # noqa: B018 - reads the events now
    cells = _Cells(cap.tz_offset)
    steps.step("computing summaries")
    tables = {kind: s.table(kind) for kind, *_ in SUMMARY_SECTIONS if kind != "stacks"}
    steps.step("resolving stacks")
    # with symbols, per function (frames without a name count under their module)
    named = cap.symbols is not None
    stacks = s.table("stacks", by="function" if named else "module")
    tables["stacks"] = stacks.set_column(
        0, "module", pc.fill_null(stacks.column("module"), "(outside the process's modules)")
    )
    steps.step("drawing the timeline")
    step = s.bucket_for(bucket)
    timeline = s.table("timeline", bucket=bucket)
    marks = s.sql(_NOTABLE_SQL["starts"])
    svg = timeline_svg(timeline, step, marks, cap.tz_offset)

    steps.step("notable events")
    notable = []
    for key, title, note, columns in NOTABLE_SECTIONS:
        params = {"pattern": AUTOSTART_RE} if key == "autostart" else None
        table = s.sql(_NOTABLE_SQL[key], params)
        notable.append(
            {
                "key": key,
                "title": title,
                "note": note,
                "columns": columns,
                "rows": cells.rows(table.slice(0, NOTABLE_LIMIT), columns),
                "total": table.num_rows,
            }
        )

    summaries = []
    for kind, title, noun, columns in SUMMARY_SECTIONS:
        table = tables[kind]
        if kind == "stacks" and named:
            title, noun = "Stack functions", "functions"
            columns = list(columns[:1]) + [STACK_FUNCTION_COLUMN] + list(columns[1:])
        summaries.append(
            {
                "key": kind,
                "title": title,
                "noun": noun,
                "columns": columns,
                "rows": cells.rows(table.slice(0, top), columns),
                "count": table.num_rows,
                "totals": _totals_row(table, columns, cells),
            }
        )

    per_process = {}
    procs = tables["processes"]
    ints = {
        name: (
            procs.column(name).cast(pa.int64()).to_pylist()
            if pa.types.is_timestamp(procs.column(name).type)
            else procs.column(name).to_pylist()
        )
        for name in ("process_index", "events", "start_time", "end_time")
    }
    for i, index in enumerate(ints["process_index"]):
        per_process[index] = {k: ints[k][i] for k in ("events", "start_time", "end_time")}
    roots = build_process_tree(s.processes)
    tree = _tree(roots, per_process, cells, TREE_LIMIT)

    details = cap.system_details
    system = [(k, details[k]) for k in SYSTEM_KEYS if k in details]
    system += [(k, details[k]) for k in sorted(set(details) - set(SYSTEM_KEYS))]
    span = s.time_range()
    overview = {
        "file": os.path.basename(cap.path),
        "path": cap.path,
        "events": len(cap),
        "matching": int(s.con.sql("SELECT count(*) FROM ev").fetchall()[0][0]),
        "first": cells.time(span[0]) if span else None,
        "last": cells.time(span[1]) if span else None,
        "processes": len(s.processes),
        "zone": format_tz(cap.tz_offset),
        "where": shown_where
        if shown_where is not None
        else (where if isinstance(where, str) else None),
        "bucket": bucket_text(step),
    }

    steps.step("writing")
    # Every text from the capture is escaped as HTML and shows its invisible
    # characters (bidi controls, zero-width ones) as \u escapes.
    env = jinja2.Environment(
        loader=jinja2.PackageLoader(__package__ or "vantrel_reader", "templates"),
        autoescape=True,
        trim_blocks=True,
        lstrip_blocks=True,
        finalize=lambda v: v if isinstance(v, Markup) or not isinstance(v, str) else visible(v),
    )
    html = env.get_template("report.html.j2").render(
        csp=CSP_PLACEHOLDER,
        overview=overview,
        system=system,
        svg=Markup(svg),
        tree=tree,
        tree_hidden=max(0, len(s.processes) - TREE_LIMIT),
        notable=notable,
        summaries=summaries,
        top=top,
        classes=CLASS_COLORS,
        generated=_dt.datetime.now(_dt.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
    )
    steps.done("done")
    return _with_csp(html)


CSP_PLACEHOLDER = "vantrel-csp"


def _with_csp(html: str) -> str:
    """The report with its content security policy: nothing is loaded from
    anywhere, styles inline, and only the report's own script (by its hash)
    runs."""
    import base64
    import hashlib
    import re

    hashes = " ".join(
        "'sha256-" + base64.b64encode(hashlib.sha256(m.encode("utf-8")).digest()).decode() + "'"
        for m in re.findall(r"<script>(.*?)</script>", html, flags=re.S)
    )
    policy = (
        f"default-src 'none'; style-src 'unsafe-inline'; img-src data:; "
        f"script-src {hashes or chr(39) + 'none' + chr(39)}; base-uri 'none'; "
        "form-action 'none'"
    )
    return html.replace(CSP_PLACEHOLDER, policy, 1)


def _totals_row(table: "pa.Table", columns: Sequence[Column], cells: _Cells) -> List[Any]:
    import pyarrow as pa
    import pyarrow.compute as pc

    row = []
    for key, _, fmt in columns:
        col = table.column(key)
        if fmt in ("int", "bytes", "dur") and not key.endswith("pid") and key != "pid":
            if pa.types.is_duration(col.type):
                col = col.cast(pa.int64())
            row.append(cells.cell(pc.sum(col).as_py() or 0, fmt))
        elif fmt == "time" and key.startswith(("first", "start")):
            row.append(cells.time(pc.min(col.cast(pa.int64())).as_py()))
        elif fmt == "time" and key.startswith(("last", "end")):
            row.append(cells.time(pc.max(col.cast(pa.int64())).as_py()))
        else:
            row.append({"text": "", "v": ""})
    return row


def write_report(
    cap: "Capture",
    path: str,
    where: "Where" = None,
    top: int = DEFAULT_TOP,
    *,
    bucket: Any = None,
    progress: bool = False,
    shown_where: Optional[str] = None,
) -> int:
    """Write the report to `path` (through a temporary file beside it, so a
    failed run leaves no partial file); returns its size in bytes."""
    html = build_report(cap, where, top, bucket=bucket, progress=progress, shown_where=shown_where)
    data = html.encode("utf-8")
    with complete_file(path, "wb") as f:
        f.write(data)
    return len(data)


# -- command line ----------------------------------------------------------------------
