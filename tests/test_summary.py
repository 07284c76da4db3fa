"""Summaries against an independent computation over the dict read of the
same capture (plain Python, event by event)."""

import collections
import datetime as dt
import json
import os
import subprocess
import sys
from decimal import Decimal

import pytest

pa = pytest.importorskip("pyarrow")
pytest.importorskip("duckdb")

import vantrel_reader  # noqa: E402
import vantrel_reader.summary  # noqa: E402
from vantrel_reader.cli import main  # noqa: E402

import summary_capture  # noqa: E402

SAMPLE = os.path.join(os.path.dirname(__file__), "..", "samples", "sample.pml")
READS, WRITES = ("ReadFile", "ReadFile2"), ("WriteFile", "WriteFile2")
OPENS = ("RegOpenKey", "RegCreateKey")
FIELDS = [
    "timestamp",
    "duration",
    "event_class",
    "operation",
    "result",
    "category",
    "process_index",
    "process_name",
    "pid",
    "path",
    "detail",
    "stacktrace",
]


@pytest.fixture(scope="module")
def captures(tmp_path_factory):
    path = tmp_path_factory.mktemp("summary") / "known.pml"
    summary_capture.build().write(str(path))
    return {"known": str(path), "sample": SAMPLE}


# -- the independent side ---------------------------------------------------------


def ns(text, tz):
    """Capture time text (shifted by tz seconds) to UTC nanoseconds."""
    if not text or "T" not in text:
        return None
    whole = dt.datetime.strptime(text[:19], "%Y-%m-%dT%H:%M:%S").replace(tzinfo=dt.timezone.utc)
    return (int(whole.timestamp()) - tz) * 10**9 + int(text[20:27]) * 100


def dur(text):
    return None if text == "" else int(Decimal(text) * 10**9)


def length(ev):
    return int(ev["detail"]["Length"])


def label(ev):
    return f"{ev['process_name']} ({ev['pid']})"


RENAMES = (
    "SetRenameInformationFile",
    "SetRenameInformationEx",
    "SetRenameInformationExBypassAccessCheck",
)


def renames_of(cap):
    """(event index, old path, new path) of the capture's successful renames."""
    return [
        (ev["event_index"], ev["path"], ev["detail"]["FileName"])
        for ev in cap.events(None, fields=["event_class", "operation", "result", "path", "detail"])
        if ev["event_class"] == "File System"
        and ev["operation"] in RENAMES
        and ev["result"] == "SUCCESS"
    ]


def follow_forward(path, index, renames):
    """The name the file `path` names at event `index` ends with: every later
    rename of its current name moves it on. With the names it had before."""
    name, earlier = path, []
    for i, old, new in renames:
        if i >= index and old.lower() == name.lower():
            earlier.append(name)
            name = new
    return name, earlier


def read_events(cap, where):
    events = list(cap.events(where, fields=FIELDS))
    renames = renames_of(cap)
    for ev in events:
        ev["ts"] = ns(ev["timestamp"], cap.tz_offset)
        ev["dur"] = dur(ev["duration"])
        ev["final"], ev["earlier"] = ev["path"], []
        if ev["event_class"] in ("File System", "Process") and ev["path"]:
            ev["final"], ev["earlier"] = follow_forward(ev["path"], ev["event_index"], renames)
    return events


def exp_files(events):
    g = collections.defaultdict(list)
    for ev in events:
        if ev["event_class"] == "File System" and ev["path"]:
            g[ev["final"]].append(ev)
    rows = []
    for path, evs in g.items():
        ok = [e for e in evs if e["result"] == "SUCCESS"]
        rows.append(
            {
                "path": path,
                "earlier_names": sorted({n for e in evs for n in e["earlier"]}),
                "events": len(evs),
                "opens": sum(e["operation"] == "CreateFile" for e in evs),
                "reads": sum(e["operation"] in READS for e in evs),
                "writes": sum(e["operation"] in WRITES for e in evs),
                "bytes_read": sum(length(e) for e in ok if e["operation"] in READS),
                "bytes_written": sum(length(e) for e in ok if e["operation"] in WRITES),
                "time_spent": sum(e["dur"] or 0 for e in evs),
                "first_time": min(e["ts"] for e in evs),
                "last_time": max(e["ts"] for e in evs),
                "process_count": len({e["process_index"] for e in evs}),
                "processes": sorted({label(e) for e in evs}),
            }
        )
    return sorted(rows, key=lambda r: (-r["events"], r["path"]))


def exp_registry(events):
    g = collections.defaultdict(list)
    for ev in events:
        if ev["event_class"] == "Registry" and ev["path"]:
            g[ev["path"]].append(ev)
    rows = []
    for path, evs in g.items():
        rows.append(
            {
                "path": path,
                "events": len(evs),
                "opens": sum(e["operation"] in OPENS for e in evs),
                "reads": sum(
                    e["category"] in ("Read", "Read Metadata") and e["operation"] not in OPENS
                    for e in evs
                ),
                "writes": sum(e["category"] == "Write" for e in evs),
                "first_time": min(e["ts"] for e in evs),
                "last_time": max(e["ts"] for e in evs),
                "process_count": len({e["process_index"] for e in evs}),
                "processes": sorted({label(e) for e in evs}),
            }
        )
    return sorted(rows, key=lambda r: (-r["events"], r["path"]))


def net_kind(op):
    return op[4:] if op.startswith(("TCP ", "UDP ")) else op


def bracketed(endpoint):
    """An IPv6 address before its port in brackets ("[2001:...]:53")."""
    host, sep, port = endpoint.rpartition(":")
    return f"[{host}]:{port}" if sep and ":" in host else endpoint


def exp_network(events):
    g = collections.defaultdict(list)
    for ev in events:
        if ev["event_class"] != "Network":
            continue
        op, path = ev["operation"], ev["path"]
        proto = op[:3] if op.startswith(("TCP ", "UDP ")) else ""
        local, _, remote = (bracketed(e) for e in path.partition(" -> "))
        g[(ev["process_index"], proto, local, remote)].append(ev)
    rows = []
    for (index, proto, local, remote), evs in g.items():
        ok = [e for e in evs if e["result"] == "SUCCESS"]
        rows.append(
            {
                "process_index": index,
                "process_name": evs[0]["process_name"],
                "pid": evs[0]["pid"],
                "protocol": proto,
                "local": local,
                "remote": remote,
                "events": len(evs),
                "connects": sum(net_kind(e["operation"]) == "Connect" for e in evs),
                "sends": sum(net_kind(e["operation"]) == "Send" for e in evs),
                "receives": sum(net_kind(e["operation"]) == "Receive" for e in evs),
                "bytes_sent": sum(length(e) for e in ok if net_kind(e["operation"]) == "Send"),
                "bytes_received": sum(
                    length(e) for e in ok if net_kind(e["operation"]) == "Receive"
                ),
                "first_time": min(e["ts"] for e in evs),
                "last_time": max(e["ts"] for e in evs),
            }
        )
    return sorted(
        rows,
        key=lambda r: (
            -(r["bytes_sent"] + r["bytes_received"]),
            -r["events"],
            r["process_index"],
            r["local"],
            r["remote"],
            r["protocol"],
        ),
    )


def exp_processes(cap, events, where):
    procs = {p["process_index"]: p for p in cap.processes()}
    by = collections.defaultdict(list)
    for ev in events:
        by[ev["process_index"]].append(ev)
    indexes = set(by) | (set(procs) if where is None else set())
    rows = []
    for i in indexes:
        p = procs.get(i)
        evs = by.get(i, [])
        ok = [e for e in evs if e["result"] == "SUCCESS"]
        cls = collections.Counter(e["event_class"] for e in evs)
        fs = [e for e in evs if e["event_class"] == "File System"]
        reg = [e for e in evs if e["event_class"] == "Registry"]
        starts = [e["ts"] for e in evs if e["operation"] == "Process Start"]
        exits = [e["ts"] for e in evs if e["operation"] == "Process Exit"]
        parent = p["parent_process_index"] if p else None
        rows.append(
            {
                "process_index": i,
                "pid": p["pid"] if p else 0,
                "process_name": p["process_name"] if p else "",
                "parent_process_index": parent,
                "parent_pid": p["parent_pid"] if p else 0,
                "parent_name": procs[parent]["process_name"]
                if p and parent in procs and parent != i
                else None,
                "start_time": min(starts)
                if starts
                else (ns(p["start_time"], cap.tz_offset) if p else None),
                "end_time": max(exits)
                if exits
                else (ns(p["end_time"], cap.tz_offset) if p else None),
                "events": len(evs),
                "process_events": cls["Process"],
                "registry_events": cls["Registry"],
                "file_system_events": cls["File System"],
                "network_events": cls["Network"],
                "profiling_events": cls["Profiling"],
                "files_read": len({e["path"] for e in fs if e["path"] and e["operation"] in READS}),
                "files_written": len(
                    {e["path"] for e in fs if e["path"] and e["operation"] in WRITES}
                ),
                "bytes_read": sum(
                    length(e) for e in fs if e["operation"] in READS and e["result"] == "SUCCESS"
                ),
                "bytes_written": sum(
                    length(e) for e in fs if e["operation"] in WRITES and e["result"] == "SUCCESS"
                ),
                "registry_reads": sum(
                    e["category"] in ("Read", "Read Metadata") and e["operation"] not in OPENS
                    for e in reg
                ),
                "registry_writes": sum(e["category"] == "Write" for e in reg),
                "bytes_sent": sum(
                    length(e)
                    for e in ok
                    if e["event_class"] == "Network" and net_kind(e["operation"]) == "Send"
                ),
                "bytes_received": sum(
                    length(e)
                    for e in ok
                    if e["event_class"] == "Network" and net_kind(e["operation"]) == "Receive"
                ),
                "children": sum(
                    q["parent_process_index"] == i and q["process_index"] != i
                    for q in procs.values()
                ),
                "modules": len(cap.modules(i)) if p else 0,
                "image_path": p["image_path"] if p else "",
                "command_line": p["command_line"] if p else "",
                "user": p["user"] if p else "",
            }
        )
    return sorted(rows, key=lambda r: (-r["events"], r["process_index"]))


def exp_cross(events):
    writes, access = {}, {}
    for ev in events:
        path, cls, op = ev["final"], ev["event_class"], ev["operation"]
        if not ev["path"]:
            continue
        if cls == "File System" and ev["category"] == "Write":
            key = (path.lower(), ev["process_index"])
            w = writes.setdefault(key, [path, ev["ts"], ev["ts"]])
            w[0], w[1], w[2] = min(w[0], path), min(w[1], ev["ts"]), max(w[2], ev["ts"])
        kind = (
            "read"
            if cls == "File System" and op in READS
            else "execute"
            if cls == "Process" and op in ("Process Create", "Load Image")
            else None
        )
        if kind:
            key = (path.lower(), ev["process_index"], kind)
            a = access.setdefault(key, [ev["ts"], ev["ts"]])
            a[0], a[1] = min(a[0], ev["ts"]), max(a[1], ev["ts"])
    rows = []
    for (k, wi), (path, fw, lw) in writes.items():
        for (k2, ri, kind), (fa, la) in access.items():
            if k2 == k and ri != wi:
                rows.append(
                    {
                        "path": path,
                        "writer_index": wi,
                        "first_write": fw,
                        "last_write": lw,
                        "access": kind,
                        "reader_index": ri,
                        "first_access": fa,
                        "last_access": la,
                    }
                )
    return sorted(
        rows,
        key=lambda r: (
            r["first_write"],
            r["path"],
            r["writer_index"],
            r["first_access"],
            r["reader_index"],
            r["access"],
        ),
    )


def brute_module(address, modules):
    """The first module in list order whose range holds the address."""
    return next(
        (
            m
            for m in modules
            if m["size"] and m["base_address"] <= address < m["base_address"] + m["size"]
        ),
        None,
    )


def exp_stacks(cap, events, frames):
    procs = cap.processes()
    modules = {p["process_index"]: cap.modules(p["process_index"]) for p in procs}
    # kernel addresses no module of the process holds: the System process's
    # modules, then any other process's kernel modules
    system = [p["process_index"] for p in procs if p["pid"] == 4]
    kernel = [m for i in system for m in modules[i]] + [
        m
        for p in procs
        if p["process_index"] not in system
        for m in modules[p["process_index"]]
        if m["base_address"] + m["size"] > 0xFFFF800000000000
    ]
    seen = collections.defaultdict(set)
    count = collections.Counter()
    for ev in events:
        for a in ev["stacktrace"]:
            m = brute_module(a, modules.get(ev["process_index"], []))
            if m is None and a >= 0xFFFF800000000000:
                m = brute_module(a, kernel)
            path = m["path"] if m else None
            key = (path, (a - m["base_address"] if m else a) if frames else None)
            seen[key].add(ev["event_index"])
            count[key] += 1
    rows = [
        {"module_path": k[0], "offset": k[1], "events": len(v), "frames": count[k]}
        for k, v in seen.items()
    ]
    return sorted(
        rows,
        key=lambda r: (
            -r["events"],
            -r["frames"],
            r["module_path"] is None,
            r["module_path"] or "",
            r["offset"] or 0,
        ),
    )


def exp_timeline(events, step, tz):
    c = collections.Counter(
        ((e["ts"] + tz * 10**9) // step * step - tz * 10**9, e["event_class"])
        for e in events
        if e["ts"] is not None
    )
    return [{"bucket": b, "event_class": cls, "events": n} for (b, cls), n in sorted(c.items())]


# -- the summaries as plain rows ------------------------------------------------------


def rows(table, columns):
    """Rows of the named columns; time stamps and durations as int64 ns."""
    out = {}
    for name in columns:
        col = table.column(name)
        if pa.types.is_timestamp(col.type) or pa.types.is_duration(col.type):
            col = col.cast(pa.int64())
        out[name] = col.to_pylist()
    return [dict(zip(columns, r)) for r in zip(*out.values())]


WHERES = [None, 'process_name != "explorer.exe"', 'event_class == "Network" or pid == 3000']


@pytest.mark.parametrize("name", ["known", "sample"])
@pytest.mark.parametrize("tz", [0, "+05:30"])
@pytest.mark.parametrize("where", WHERES)
def test_summaries_match_the_dict_read(captures, name, tz, where):
    with vantrel_reader.open(captures[name], tz=tz) as cap:
        events = read_events(cap, where)
        s = vantrel_reader.summary.Summaries(cap, where)
        cases = {
            "files": exp_files(events),
            "registry": exp_registry(events),
            "network": exp_network(events),
            "processes": exp_processes(cap, events, where),
            "cross": exp_cross(events),
        }
        for kind, expected in cases.items():
            table = s.table(kind)
            columns = list(expected[0]) if expected else ["path"]
            assert rows(table, columns) == expected, kind
        for frames in (False, True):
            expected = exp_stacks(cap, events, frames)
            assert rows(s.table("stacks", frames=frames), list(expected[0])) == expected
        for bucket, step in (("1ms", 10**6), (0.25, 25 * 10**7), ("7ms", 7 * 10**6)):
            expected = exp_timeline(events, step, cap.tz_offset)
            table = s.table("timeline", bucket=bucket)
            assert rows(table, ["bucket", "event_class", "events"]) == expected
            assert table.schema.metadata[b"bucket_ns"] == str(step).encode()


def test_known_activity(captures):
    """The numbers the capture was written with, spelled out."""
    with vantrel_reader.open(captures["known"]) as cap:
        files = {r["path"]: r for r in cap.summary("files").to_pylist()}
        payload, data = files[summary_capture.PAYLOAD], files[summary_capture.DATA]
        assert (payload["writes"], payload["bytes_written"], payload["bytes_read"]) == (3, 5096, 64)
        assert (data["reads"], data["bytes_read"]) == (4, 310)  # the pending read is not counted
        assert payload["time_spent"] == dt.timedelta(microseconds=326)
        assert payload["first_time"].value % 1000 == 700  # 100-ns digits kept
        net = cap.summary("network").to_pylist()
        assert [
            (r["protocol"], r["connects"], r["bytes_sent"], r["bytes_received"]) for r in net
        ] == [("TCP", 1, 1517, 2000), ("UDP", 0, 40, 90)]
        assert net[0]["remote"] == "c2.example.net:https"
        table = cap.summary("processes")
        procs = {r["process_name"]: r for r in rows(table, table.column_names)}
        assert (
            procs["payload.exe"]["start_time"]
            == summary_capture.T0 * 100 - 11644473600 * 10**9 + 30 * 10**6
        )
        assert procs["dropper.exe"]["children"] == 1
        assert procs["dropper.exe"]["registry_writes"] == 3  # set, created key, delete
        assert procs["explorer.exe"]["children"] == 2
        assert procs[""]["events"] == 1  # the unknown process
        cross = cap.summary("cross").to_pylist()
        assert [(r["writer_name"], r["access"], r["reader_name"]) for r in cross] == [
            ("dropper.exe", "execute", "payload.exe"),
            ("dropper.exe", "read", "reader.exe"),
        ]
        stacks = {r["module"]: r for r in cap.summary("stacks").to_pylist()}
        # 0x58000 lies in big.dll although small.dll starts closer below it
        assert (stacks["big.dll"]["events"], stacks["big.dll"]["frames"]) == (2, 5)
        assert "small.dll" not in stacks and "empty.dll" not in stacks
        assert stacks[None]["events"] == 2


COLUMNS = {
    "files": "path events opens reads writes bytes_read bytes_written time_spent first_time "
    "last_time process_count processes earlier_names",
    "registry": "path events opens reads writes first_time last_time process_count processes",
    "network": "process_index process_name pid protocol local remote events connects sends "
    "receives bytes_sent bytes_received first_time last_time",
    "stacks": "module module_path offset events frames",
    "cross": "path writer_index writer_name writer_pid first_write last_write access "
    "reader_index reader_name reader_pid first_access last_access",
    "timeline": "bucket event_class events",
}


def test_schema_types(captures):
    with vantrel_reader.open(captures["known"], tz="-03:00") as cap:
        for kind, names in COLUMNS.items():
            assert cap.summary(kind).column_names == names.split(), kind
        files = cap.summary("files")
        assert files.schema.field("first_time").type == pa.timestamp("ns", tz="-03:00")
        assert files.schema.field("time_spent").type == pa.duration("ns")
        assert files.schema.field("processes").type == pa.list_(pa.string())
        df = cap.summary("processes").to_pandas()
        assert str(df["start_time"].dtype) == "datetime64[ns, UTC-03:00]"
        assert cap.summary("stacks", frames=True).schema.field("offset").type == pa.uint64()


def test_top_where_and_errors(captures):
    with vantrel_reader.open(captures["known"]) as cap:
        assert cap.summary("registry", top=2).num_rows == 2
        assert cap.summary("files", where='path ~ "data"').column("path").to_pylist() == [
            summary_capture.DATA
        ]
        with pytest.raises(ValueError, match="unknown summary"):
            cap.summary("hosts")
        with pytest.raises(ValueError, match="top"):
            cap.summary("files", top=0)
        with pytest.raises(ValueError, match="invalid bucket"):
            cap.summary("timeline", bucket="fast")
        with pytest.raises(ValueError):
            cap.summary("files", where="path ~")


def test_empty_and_filtered_out(pml_file):
    from pml_writer import PmlWriter

    w = PmlWriter()
    w.add_process(process_id=5, process_name="idle.exe")
    with vantrel_reader.open(pml_file(w)) as cap:
        for kind in vantrel_reader.summary.KINDS:
            table = cap.summary(kind)
            assert table.num_rows == (1 if kind == "processes" else 0), kind
        assert cap.summary("processes", where='pid == 77').num_rows == 0


def test_odd_names_survive(pml_file):
    w = summary_capture.build(hostile_names=True)
    with vantrel_reader.open(pml_file(w)) as cap:
        procs = cap.summary("processes").column("process_name").to_pylist()
        assert "\\udc80reader.exe" in procs and summary_capture.HOSTILE_NAME in procs


# -- command line --------------------------------------------------------------------


def run(capsys, *argv):
    code = main(list(argv))
    out, err = capsys.readouterr()
    return code, out, err


def test_cli_formats(captures, capsys):
    path = captures["known"]
    code, out, _ = run(capsys, "summary", "network", path, "--format", "json", "--tz", "+01:00")
    assert code == 0
    data = json.loads(out)
    assert data[0]["bytes_sent"] == 1517
    assert data[0]["first_time"] == "2024-05-01T11:00:00.1704567+01:00"
    code, out, _ = run(capsys, "summary", "files", path, "--format", "csv", "--top", "1")
    lines = out.splitlines()
    assert lines[0].startswith("path,events,opens,reads,writes,bytes_read,bytes_written,")
    assert lines[1].startswith(
        "C:\\drop\\payload.exe,6,1,1,3,64,5096,0.0003260,2024-05-01T10:00:00.1254567,"
    )
    assert len(lines) == 2 and '"dropper.exe (2000), reader.exe (4000)"' in lines[1]
    code, out, _ = run(capsys, "summary", "registry", path, "--top", "2")
    assert code == 0 and "(2 of 6 rows)" in out
    code, out, _ = run(capsys, "summary", "timeline", path, "--bucket", "10ms")
    assert code == 0 and "2024-05-01T10:00:00.1200000" in out
    code, out, _ = run(capsys, "summary", "stacks", path, "--frames", "--format", "csv")
    assert code == 0 and "big.dll,C:\\Users\\bob\\Downloads\\big.dll," in out


def test_summary_tables_title_their_columns_like_the_listings(captures, capsys):
    # a terminal table titles a column as `processes` and `hunt` do; CSV and
    # JSON keep the keys
    path = captures["known"]
    _, listing, _ = run(capsys, "processes", path)
    _, table, _ = run(capsys, "summary", "processes", path)
    listed = listing.splitlines()[0].split()
    header = table.splitlines()[0]
    for title in ("Index", "PID", "PPID", "Process"):
        assert title in listed and f" {title} " in f" {header} "
    assert "process_index" not in header and "Bytes Written" in header
    _, csv_text, _ = run(capsys, "summary", "processes", path, "--format", "csv")
    assert csv_text.startswith("process_index,pid,process_name,")


@pytest.mark.parametrize(
    "argv, message",
    [
        (["summary", "hosts", "{cap}"], "invalid choice"),
        (["summary", "files", "{cap}", "--top", "0"], "--top must be at least 1"),
        (["summary", "files", "{cap}", "--where", "pid >"], "expected"),
        (["summary", "timeline", "{cap}", "--bucket", "soon"], "invalid bucket"),
        (["summary", "files", "/nonexistent.pml"], "cannot open"),
    ],
)
def test_cli_errors(captures, capsys, argv, message):
    code, out, err = run(capsys, *[a.format(cap=captures["known"]) for a in argv])
    assert code == (1 if "nonexistent" in argv[2] else 2)
    assert message in err and out == ""


def test_cli_entry_point(captures):
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "vantrel_reader",
            "summary",
            "processes",
            captures["known"],
            "--format",
            "json",
        ],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert {r["process_name"] for r in json.loads(result.stdout)} >= {"payload.exe", ""}


def test_times_outside_the_range_are_null(pml_file):
    """A zero FILETIME, a date past 2262 and a duration beyond int64
    nanoseconds have no typed value: null, never a wrapped one."""
    from pml_writer import EC_FILE_SYSTEM, PmlWriter, filetime, fs_detail

    w = PmlWriter()
    w.add_process(process_id=5, process_name="a.exe")
    for ts, duration in (
        (0, 10),
        (filetime("2500-01-01T00:00:00Z"), 10),
        (summary_capture.T0, 2**64 - 1),
        (summary_capture.T0 + 1, 7),
    ):
        w.add_event(
            0, EC_FILE_SYSTEM, 38, timestamp=ts, duration=duration, detail=fs_detail("C:\\x")
        )
    with vantrel_reader.open(pml_file(w)) as cap:
        table = vantrel_reader.summary.event_table(cap)
        assert table.column("timestamp").cast(pa.int64()).to_pylist() == [
            None,
            None,
            summary_capture.T0 * 100 - 11644473600 * 10**9,
            summary_capture.T0 * 100 - 11644473600 * 10**9 + 100,
        ]
        assert table.column("duration").cast(pa.int64()).to_pylist() == [1000, 1000, None, 700]
        (row,) = rows(cap.summary("files"), ["events", "time_spent", "first_time"])
        assert row["events"] == 4 and row["time_spent"] == 2700
        assert cap.summary("timeline")["events"].to_pylist() == [2]
