"""The command line over several captures: globs, capture and computer
columns, parallel jobs, damaged captures skipped (or --strict), rolled files
as one sequence. Expected answers come from each capture's own dict read
through the Python API."""

import collections
import csv
import io
import json
import os

import pytest

import vantrel_reader
from vantrel_reader.cli import main

from fleet_captures import host_capture

pytest.importorskip("pyarrow")

HOSTS = [("WS-ALPHA", "alice", False), ("WS-BETA", "bob", True), ("SRV-01", "carol", False)]
FIELDS = ["event_index", "timestamp", "process_name", "pid", "operation", "path", "result"]


@pytest.fixture(scope="module")
def fleet(tmp_path_factory):
    """Three hosts, a second WS-ALPHA capture, and a damaged capture (cut
    inside its header) that sorts between them."""
    root = tmp_path_factory.mktemp("many")
    for i, (computer, user, extras) in enumerate(HOSTS):
        w, _ = host_capture(
            computer,
            user=user,
            seed=i + 1,
            events=120 + 30 * i,
            extras=extras,
            pid_base=1000 + 100 * i,
        )
        w.write(root / f"host{i}.pml")
    w, _ = host_capture("WS-ALPHA", seed=9, events=40, start="2024-05-02T08:00:00")
    w.write(root / "host0-b.pml")
    good, _ = host_capture("WS-GAMMA", events=30)
    (root / "host1-damaged.pml").write_bytes(good.to_bytes()[:700])
    return root


def good_paths(root):
    return sorted(str(p) for p in root.glob("host*.pml") if "damaged" not in p.name)


def per_capture(root, where=None, fields=FIELDS):
    """Every good capture's matching events as read one by one, tagged with
    its file name and computer name, captures in name order."""
    rows = []
    for path in good_paths(root):
        with vantrel_reader.open(path) as cap:
            computer = cap.system_details["Computer Name"]
            rows += [
                dict(e, capture=os.path.basename(path), computer=computer)
                for e in cap.events(where, list(fields))
            ]
    return rows


@pytest.fixture
def run(capsys):
    def run(*args):
        status = main([str(a) for a in args])
        out, err = capsys.readouterr()
        return status, out, err

    return run


def check_damaged_reported(status, err):
    assert status == 1
    assert "host1-damaged.pml: cannot read, skipped" in err
    assert "1 of 5 captures could not be read" in err


# -- count -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "by, where",
    [
        ("computer", None),
        ("capture", 'operation == "RegSetValue"'),
        ("computer,operation", None),
        ("operation,capture", 'process_name == "explorer.exe"'),
        ("process_name", 'path contains "CurrentVersion"'),
    ],
)
def test_count_over_a_glob_matches_per_capture_reads(fleet, run, by, where):
    args = ["count", fleet / "host*.pml", "--by", by, "--format", "json", "--jobs", "1"]
    status, out, err = run(*(args + (["--where", where] if where else [])))
    check_damaged_reported(status, err)
    keys = by.split(",")
    expected = collections.Counter(
        tuple(r[k] for k in keys) for r in per_capture(fleet, where, FIELDS)
    )
    got = json.loads(out)
    assert {tuple(row[k] for k in keys): row["count"] for row in got} == dict(expected)
    counts = [row["count"] for row in got]
    assert counts == sorted(counts, reverse=True)


def test_count_table_and_top(fleet, run):
    status, out, _ = run("count", fleet / "host0*.pml", "--by", "computer,capture", "--top", "1")
    assert status == 0
    lines = out.splitlines()
    assert lines[0].split() == ["Count", "Computer", "Capture"]
    assert len(lines) == 3 and lines[2].split()[1:] == ["WS-ALPHA", "host0.pml"]


# -- events --------------------------------------------------------------------------


def test_events_carry_capture_and_computer(fleet, run):
    where = 'operation in ("RegSetValue", "TCP Other")'
    status, out, err = run(
        "events",
        fleet / "*.pml",
        "--where",
        where,
        "--format",
        "jsonl",
        "--fields",
        "computer,capture,timestamp,process_name,pid,operation,path,result",
        "--jobs",
        "2",
    )
    check_damaged_reported(status, err)
    got = [json.loads(line) for line in out.splitlines()]
    assert list(got[0]) == [
        "computer",
        "capture",
        "event_index",
        "timestamp",
        "process_name",
        "pid",
        "operation",
        "path",
        "result",
    ]
    assert got == per_capture(fleet, where) and len(got) > 50


@pytest.mark.parametrize("fmt", ["csv", "table", "cards"])
def test_events_text_formats(fleet, run, fmt):
    status, out, err = run(
        "events",
        fleet / "host*.pml",
        "--format",
        fmt,
        "--where",
        'operation == "Load Image"',
        "--fields",
        "pid,path",
        "--limit",
        "7",
    )
    check_damaged_reported(status, err)
    expected = per_capture(fleet, 'operation == "Load Image"')[:7]
    assert len(expected) == 7
    if fmt == "csv":
        rows = list(csv.reader(io.StringIO(out)))
        assert rows[0] == ["Capture", "Event Index", "PID", "Path"] or rows[0][0] == "Capture"
        assert [r[0] for r in rows[1:]] == [e["capture"] for e in expected]
        assert [r[-1] for r in rows[1:]] == [e["path"] for e in expected]
    elif fmt == "table":
        lines = out.splitlines()
        assert lines[0].split()[:2] == ["Capture", "Index"] and len(lines) == 2 + 7
        assert [line.split()[0] for line in lines[2:]] == [e["capture"] for e in expected]
    else:
        assert out.count("Capture:") == 7


def test_jobs_one_and_two_give_the_same_output(fleet, run):
    for args in (
        ["events", fleet / "*.pml", "--format", "csv"],
        ["count", fleet / "*.pml", "--by", "computer,process_name"],
        ["info", fleet / "*.pml", "--format", "json"],
    ):
        one = run(*args, "--jobs", "1")
        two = run(*args, "--jobs", "2")
        assert one == two and one[0] == 1 and one[1]


def test_events_parquet_has_typed_rows_of_every_good_capture(fleet, run, tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    out = tmp_path / "all.parquet"
    status, _, err = run(
        "events",
        fleet / "host*.pml",
        "--output",
        out,
        "--fields",
        "pid,operation",
        "--limit",
        "200",
        "--jobs",
        "1",
    )
    check_damaged_reported(status, err)
    table = pq.read_table(out)
    expected = per_capture(fleet, None, ["pid", "operation"])[:200]
    assert table.column_names == ["event_index", "pid", "operation", "capture", "computer"]
    assert table.to_pylist() == expected
    assert not [p for p in os.listdir(tmp_path) if p.startswith(".")]


def test_pid_filter_selects_in_the_captures_that_have_it(fleet, run):
    # explorer.exe has PID 1100 on host1 only; elsewhere the PID selects nothing
    status, out, err = run(
        "count",
        fleet / "host*.pml",
        "--pid",
        "1100",
        "--by",
        "capture",
        "--format",
        "json",
        "--jobs",
        "1",
    )
    assert status == 1
    expected = collections.Counter(r["capture"] for r in per_capture(fleet) if r["pid"] == 1100)
    assert {r["capture"]: r["count"] for r in json.loads(out)} == dict(expected)
    assert set(expected) == {"host1.pml"}


# -- info, processes, summary, hunt --------------------------------------------------


def test_info_lists_every_good_capture(fleet, run):
    status, out, err = run("info", fleet / "host*.pml", "--format", "json", "--jobs", "1")
    check_damaged_reported(status, err)
    got = json.loads(out)
    expected = []
    for path in good_paths(fleet):
        with vantrel_reader.open(path) as cap:
            expected.append(
                (
                    os.path.basename(path),
                    cap.system_details["Computer Name"],
                    len(cap),
                    cap.time_span[0],
                )
            )
    assert [(v["capture"], v["computer"], v["events"], v["first_event"]) for v in got] == expected
    status, out, _ = run("info", fleet / "host0*.pml")
    assert status == 0
    assert [line.split()[:3] for line in out.splitlines()[2:]] == [
        [name, "WS-ALPHA", f"{n:,}"] for name, _, n, _ in expected[:2]
    ]


def test_processes_of_several_captures(fleet, run):
    status, out, err = run("processes", fleet / "host*.pml", "--format", "json", "--jobs", "1")
    check_damaged_reported(status, err)
    expected = []
    for path in good_paths(fleet):
        with vantrel_reader.open(path) as cap:
            expected += [
                dict(
                    p,
                    capture=os.path.basename(path),
                    computer=cap.system_details["Computer Name"],
                    # what the table leaves unknown is null in JSON
                    parent_process_index=None
                    if p["parent_process_index"] == 0xFFFFFFFF
                    else p["parent_process_index"],
                    end_time=None if p["end_time"] == "0" else p["end_time"],
                    virtualized={0: False, 1: True}.get(p["virtualized"]),
                )
                for p in cap.processes()
            ]
    assert json.loads(out) == expected
    status, out, _ = run("processes", fleet / "host1.pml", fleet / "host2.pml", "--tree")
    assert status == 0 and "host1.pml (WS-BETA)" in out and "dropper.exe" in out


def test_summary_of_several_captures_matches_each_alone(fleet, run):
    pytest.importorskip("duckdb")
    status, out, err = run(
        "summary", "processes", fleet / "host*.pml", "--format", "json", "--jobs", "1"
    )
    check_damaged_reported(status, err)
    got = json.loads(out)
    expected = []
    for path in good_paths(fleet):
        status, one, _ = run("summary", "processes", path, "--format", "json")
        with vantrel_reader.open(path) as cap:
            computer = cap.system_details["Computer Name"]
        expected += [
            dict({"capture": os.path.basename(path), "computer": computer}, **row)
            for row in json.loads(one)
        ]
    assert got == expected


def test_hunt_over_a_glob(fleet, run, tmp_path):
    pytest.importorskip("sigma")
    rule = tmp_path / "run.yml"
    rule.write_text(
        "title: run key\nid: 0b8a4c52-0000-4000-8000-000000000001\nstatus: test\n"
        "logsource:\n  category: registry_set\n  product: windows\n"
        "detection:\n  sel:\n    TargetObject|contains: '\\CurrentVersion\\Run\\'\n"
        "  condition: sel\nlevel: high\n"
    )
    status, out, err = run("hunt", fleet / "host*.pml", rule, "--format", "jsonl", "--jobs", "1")
    check_damaged_reported(status, err)
    rows = [json.loads(line) for line in out.splitlines()]
    expected = [
        (os.path.basename(r["capture"]), r["computer"], r["event_index"])
        for r in per_capture(
            fleet, 'operation == "RegSetValue" and path contains "\\CurrentVersion\\Run\\"'
        )
    ]
    assert [
        (os.path.basename(r["capture"]), r["computer"], r["event_index"]) for r in rows
    ] == expected
    assert expected and {e[1] for e in expected} == {"WS-BETA"}


# -- strict, refusals ------------------------------------------------------------------


@pytest.mark.parametrize(
    "args",
    [
        ["count", "{root}/host*.pml", "--by", "computer"],
        ["events", "{root}/host*.pml", "--format", "csv"],
        ["info", "{root}/host*.pml"],
    ],
)
def test_strict_stops_at_the_damaged_capture(fleet, run, args):
    status, out, err = run(*[a.format(root=fleet) for a in args], "--strict", "--jobs", "1")
    assert status == 1 and out == ""
    assert "host1-damaged.pml" in err and "--strict" in err


@pytest.mark.parametrize(
    "args, message",
    [
        (["show", "{root}/host*.pml", "0"], "show reads one capture"),
        (["tour", "{root}/host0.pml", "{root}/host2.pml"], "tour reads one capture"),
        (["count", "{root}/none*.pml", "--by", "pid"], "no capture matches"),
        (["count", "{root}/host*.pml", "--by", "capture,nope"], "unknown field 'nope'"),
        (["events", "{root}/host*.pml", "--where", "pid >"], "--where"),
    ],
)
def test_refusals(fleet, run, args, message):
    status, out, err = run(*[a.format(root=fleet) for a in args])
    assert status in (1, 2) and message in err and out == ""


def test_one_capture_keeps_its_output(fleet, run):
    path = fleet / "host2.pml"
    one = run("count", path, "--by", "operation")
    assert one[0] == 0 and "Computer" not in one[1]
    # naming the new columns reads it as one of many
    status, out, _ = run("count", path, "--by", "computer", "--format", "csv")
    with vantrel_reader.open(path) as cap:
        assert out.splitlines() == ["Count,Computer", f"{len(cap)},SRV-01"]


# -- rolled files --------------------------------------------------------------------


@pytest.fixture
def rolled(tmp_path):
    paths = []
    for i, start in enumerate(
        ["2024-05-01T10:00:04", "2024-05-01T10:00:00", "2024-05-01T10:30:00"]
    ):  # the first two overlap
        w, _ = host_capture("WS-ROLL", user=f"user{i}", seed=30 + i, events=40, start=start)
        paths.append(str(w.write(tmp_path / f"Logfile-{i}.PML")))
    return paths


def test_rolled_events_in_time_order_across_files(rolled, run):
    where = 'operation != "RegOpenKey"'
    status, out, err = run(
        "events",
        *rolled,
        "--rolled",
        "--where",
        where,
        "--format",
        "jsonl",
        "--fields",
        "capture,timestamp,operation,user",
    )
    assert status == 0, err
    got = [json.loads(line) for line in out.splitlines()]
    rows = []
    for path in rolled:
        with vantrel_reader.open(path) as cap:
            rows += [
                dict(e, capture=os.path.basename(path))
                for e in cap.events(where, ["timestamp", "operation", "user"])
            ]
    key = lambda r: (r["capture"], r["event_index"])  # noqa: E731
    assert sorted(got, key=key) == sorted(rows, key=key)
    assert [r["timestamp"] for r in got] == sorted(r["timestamp"] for r in rows)
    # the process texts are each file's own
    assert {(r["capture"], r["user"]) for r in got if r["user"].startswith("CORP")} == {
        (f"Logfile-{i}.PML", f"CORP\\user{i}") for i in range(3)
    }
    status, out, _ = run(
        "count", *rolled, "--rolled", "--by", "capture", "--format", "json", "--where", where
    )
    assert {r["capture"]: r["count"] for r in json.loads(out)} == dict(
        collections.Counter(r["capture"] for r in rows)
    )


@pytest.mark.parametrize(
    "other, status, message",
    [
        ("host0.pml", 2, "different computers"),
        ("host1-damaged.pml", 1, "cannot open {root}/host1-damaged.pml: File too small"),
    ],
)
def test_rolled_refuses_other_computers_and_damaged_files(
    rolled, fleet, run, other, status, message
):
    got, out, err = run("events", rolled[0], fleet / other, "--rolled")
    assert got == status and message.format(root=fleet) in err and out == ""
