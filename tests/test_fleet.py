"""Many captures: globs, the parallel runner, typed columns, convert into a
Parquet dataset, diff, rolled captures. Answers come from what the captures
were written with, or from each capture's own dict read."""

import collections
import json
import os
import shutil

import pytest

import vantrel_reader
from vantrel_reader import cli, fleet

from fleet_captures import PENDING, host_capture, ns_of_filetime
from pml_writer import filetime

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
ds = pytest.importorskip("pyarrow.dataset")

HOSTS = [("WS-ALPHA", "alice", False), ("WS-BETA", "bob", True), ("SRV 01/../x", "carol", False)]


@pytest.fixture(scope="module")
def fleet_dir(tmp_path_factory):
    """Captures of three hosts (one with a hostile computer name), a second
    capture of WS-ALPHA, and a damaged capture that cannot be opened."""
    root = tmp_path_factory.mktemp("fleet")
    written = {}
    for i, (computer, user, extras) in enumerate(HOSTS):
        w, info = host_capture(
            computer,
            user=user,
            seed=i + 1,
            events=240 + 30 * i,
            extras=extras,
            pid_base=1000 + 100 * i,
        )
        name = f"host{i}.pml"
        w.write(root / name)
        written[name] = info
    w, info = host_capture("WS-ALPHA", seed=9, events=50, start="2024-05-02T08:00:00")
    w.write(root / "host0-b.pml")
    written["host0-b.pml"] = info
    good, _ = host_capture("WS-GAMMA", events=30)
    (root / "damaged.pml").write_bytes(good.to_bytes()[:700])  # cut inside the header
    return root, written


def _paths(root):
    return fleet.expand_captures([str(root / "*.pml")])


def _dict_rows(path, where=None, fields=("operation", "pid", "path")):
    with vantrel_reader.open(path) as cap:
        return [
            dict(e, capture=os.path.basename(path), computer=cap.system_details["Computer Name"])
            for e in cap.events(where, list(fields))
        ]


# -- expansion and the runner ---------------------------------------------------


def test_expand_captures_globs_order_and_errors(fleet_dir, tmp_path):
    root, _ = fleet_dir
    found = fleet.expand_captures(
        [str(root / "host*.pml"), str(root / "host1.pml"), str(root / "damaged.pml")]
    )
    assert [os.path.basename(p) for p in found] == [
        "host0-b.pml",
        "host0.pml",
        "host1.pml",
        "host2.pml",
        "damaged.pml",
    ]
    # a recursive glob, and a plain path kept as given even when missing
    nested = tmp_path / "a" / "b"
    nested.mkdir(parents=True)
    shutil.copy(root / "host0.pml", nested / "x.pml")
    assert fleet.expand_captures(str(tmp_path / "**" / "*.pml")) == [str(nested / "x.pml")]
    assert fleet.expand_captures([str(tmp_path / "missing.pml")]) == [str(tmp_path / "missing.pml")]
    with pytest.raises(FileNotFoundError, match="no capture matches"):
        fleet.expand_captures([str(tmp_path / "*.pml")])


@pytest.mark.parametrize("jobs", [1, 2])
def test_runner_reports_damaged_capture_and_goes_on(fleet_dir, jobs):
    root, written = fleet_dir
    paths = _paths(root)
    seen = []
    results = fleet.run_captures(fleet.capture_info, paths, jobs=jobs, on_result=seen.append)
    assert [r.path for r in results] == paths and len(seen) == len(paths)
    for r in results:
        if r.capture == "damaged.pml":
            assert not r.ok and "header" in r.error.lower()
        else:
            info = written[r.capture]
            assert r.ok and r.value == {
                "capture": r.capture,
                "computer": info.computer,
                "events": len(info.timestamps),
            }


def test_runner_strict_stops(fleet_dir):
    root, _ = fleet_dir
    with pytest.raises(fleet.CaptureError, match="damaged.pml"):
        fleet.run_captures(
            fleet.capture_info,
            [str(root / "damaged.pml"), str(root / "host0.pml")],
            jobs=1,
            strict=True,
        )
    with pytest.raises(ValueError):
        fleet.run_captures(fleet.capture_info, [str(root / "host0.pml")], jobs=0)


@pytest.mark.parametrize(
    "by, where",
    [
        ("computer", None),
        ("capture", 'operation == "WriteFile"'),
        ("operation", 'pid >= 1100'),
    ],
)
def test_count_many_matches_per_capture_reads(fleet_dir, by, where):
    root, _ = fleet_dir
    paths = _paths(root)
    counts, results = fleet.count_many(paths, by, where, jobs=2)
    expected = collections.Counter()
    for path in paths:
        if path.endswith("damaged.pml"):
            continue
        for row in _dict_rows(path, where, ("operation",)):
            expected[row[by]] += 1
    assert dict(counts) == dict(expected)
    assert [r.capture for r in results if not r.ok] == ["damaged.pml"]


@pytest.mark.parametrize("jobs", [1, 2])
def test_read_many_matches_per_capture_reads(fleet_dir, jobs):
    root, _ = fleet_dir
    paths = _paths(root)
    where = 'operation == "RegSetValue" or pid == 1000'
    table, results = fleet.read_many(paths, where, ["operation", "pid", "path"], jobs=jobs)
    expected = [row for p in paths if not p.endswith("damaged.pml") for row in _dict_rows(p, where)]
    assert (
        expected
        and table.select(
            ["event_index", "operation", "pid", "path", "capture", "computer"]
        ).to_pylist()
        == expected
    )
    assert [(r.capture, r.ok) for r in results] == [
        (os.path.basename(p), not p.endswith("damaged.pml")) for p in paths
    ]
    assert sum(r.value for r in results if r.ok) == len(expected)


# -- typed columns ---------------------------------------------------------------


@pytest.mark.parametrize("tz", [0, "+02:00", "-05:30"])
def test_typed_columns_hold_what_was_written(fleet_dir, tz):
    root, written = fleet_dir
    path = str(root / "host1.pml")
    info = written["host1.pml"]
    table = fleet.read_table(path, fields="all", tz=tz)
    offset = vantrel_reader.parse_tz(tz)
    ts = table.column("timestamp")
    assert ts.type == pa.timestamp(
        "ns",
        tz="UTC"
        if not offset
        else ("+" if offset > 0 else "-")
        + f"{abs(offset) // 3600:02d}:{abs(offset) % 3600 // 60:02d}",
    )
    assert ts.cast(pa.int64()).to_pylist() == [ns_of_filetime(t) for t in info.timestamps]
    assert table.column("duration").type == pa.duration("ns")
    assert table.column("duration").cast(pa.int64()).to_pylist() == [
        None if r == PENDING else d * 100 for d, r in zip(info.durations, info.results)
    ]
    assert table.column("authentication_id").to_pylist() == info.auth_ids
    assert set(table.column("capture").to_pylist()) == {"host1.pml"}
    assert set(table.column("computer").to_pylist()) == {"WS-BETA"}
    for name in ("operation", "result", "process_name", "command_line", "category"):
        assert pa.types.is_dictionary(table.column(name).type)
    for name in ("pid", "tid", "parent_pid", "session"):
        assert table.column(name).type == pa.uint32()
    assert table.column("stacktrace").type == pa.list_(pa.uint64())
    # every other value as the dict read gives it
    with vantrel_reader.open(path, tz=tz) as cap:
        events = list(cap.events(None, list(vantrel_reader.FIELD_NAMES)))
    for name in (
        "event_index",
        "operation",
        "result",
        "pid",
        "tid",
        "process_name",
        "command_line",
        "path",
        "category",
        "is_64_bit",
        "stacktrace",
    ):
        assert table.column(name).to_pylist() == [e[name] for e in events], name
    assert table.column("virtualized").to_pylist() == [
        e["virtualized"] if isinstance(e["virtualized"], bool) else None for e in events
    ]
    assert [json.loads(d) for d in table.column("detail").to_pylist()] == [
        e["detail"] for e in events
    ]


def test_event_range_and_filter_together(fleet_dir):
    root, _ = fleet_dir
    path = str(root / "host0.pml")
    where = 'operation == "WriteFile"'
    table = fleet.read_table(path, where, ["operation"], start=30, stop=90)
    expected = [r["event_index"] for r in _dict_rows(path, where) if 30 <= r["event_index"] < 90]
    assert table.column("event_index").to_pylist() == expected and expected


def test_pre_1970_and_far_future_time_stamps_are_null(pml_file):
    from pml_writer import EC_FILE_SYSTEM, PmlWriter, filetime, fs_detail

    w = PmlWriter(computer_name="OLD")
    p = w.add_process(process_id=1, process_name="a.exe")
    year_2200 = filetime("2200-01-01T00:00:00.1234567")
    for ticks in (
        0,
        116444736000000000,
        116444736000000001,
        year_2200,
        filetime("2300-01-01T00:00:00"),
        (1 << 64) - 1,
    ):
        w.add_event(p, EC_FILE_SYSTEM, 20, timestamp=ticks, detail=fs_detail("C:\\a"))
    table = fleet.read_table(pml_file(w), fields=["timestamp"], tz="+01:00")
    assert table.column("timestamp").cast(pa.int64()).to_pylist() == [
        None,
        None,
        100,
        ns_of_filetime(year_2200),
        None,
        None,
    ]


# -- convert -----------------------------------------------------------------------


def _dataset_rows(out, fields):
    part = ds.partitioning(pa.schema([("computer", pa.string())]), flavor="hive")
    table = ds.dataset(str(out), format="parquet", partitioning=part).to_table()
    rows = table.select(["event_index", *fields, "capture", "computer"]).to_pylist()
    return sorted(rows, key=lambda r: (r["capture"], r["event_index"]))


def test_convert_writes_partitioned_dataset_and_resumes(fleet_dir, tmp_path, capsys):
    root, written = fleet_dir
    out = tmp_path / "dataset"
    status = cli.main(["convert", str(root / "*.pml"), "--output", str(out), "--jobs", "2"])
    stdout, stderr = capsys.readouterr()
    assert status == 1 and "1 of 5 captures could not be read" in stderr
    lines = stdout.splitlines()
    assert len(lines) == 6 and "4 converted" in lines[-1] and "1 failed" in lines[-1]
    assert any("damaged.pml: failed, skipped" in line for line in lines)

    # every row of every readable capture, as its own read gives it
    expected = []
    for path in _paths(root):
        if not path.endswith("damaged.pml"):
            expected += _dict_rows(path)
    expected.sort(key=lambda r: (r["capture"], r["event_index"]))
    assert _dataset_rows(out, ["operation", "pid", "path"]) == expected

    # Hive folders, the hostile computer name kept inside the dataset
    folders = sorted(p.name for p in out.iterdir() if p.is_dir())
    assert folders == ["computer=SRV%2001%2F..%2Fx", "computer=WS-ALPHA", "computer=WS-BETA"]
    assert not [p for p in out.rglob("*") if p.name.startswith(".")]
    # typed schema in the files
    schema = pq.read_schema(next(out.glob("computer=WS-BETA/*.parquet")))
    assert schema.field("timestamp").type == pa.timestamp("ns", tz="UTC")
    assert schema.field("duration").type == pa.duration("ns")
    assert pa.types.is_dictionary(schema.field("operation").type)

    # a second run skips every converted capture
    status = cli.main(["convert", str(root / "host*.pml"), "--output", str(out)])
    stdout, _ = capsys.readouterr()
    assert status == 0 and stdout.count("unchanged, skipped") == 4
    assert "0 converted" in stdout.splitlines()[-1]

    # a changed capture is converted again, the others are not
    w, _ = host_capture("WS-ALPHA", seed=9, events=20, start="2024-05-03T08:00:00")
    w.write(root / "host0-b.pml")
    try:
        summary = fleet.convert([p for p in _paths(root) if "damaged" not in p], out, jobs=1)
        assert [r.capture for r in summary.converted] == ["host0-b.pml"]
        assert len(summary.skipped) == 3
        assert (
            len(_dataset_rows(out, ["operation"]))
            == sum(len(written[n].timestamps) for n in ("host0.pml", "host1.pml", "host2.pml")) + 20
        )
    finally:
        w, _ = host_capture("WS-ALPHA", seed=9, events=50, start="2024-05-02T08:00:00")
        w.write(root / "host0-b.pml")


def test_convert_strict_stops_at_the_damaged_capture(fleet_dir, tmp_path, capsys):
    root, _ = fleet_dir
    out = tmp_path / "ds"
    status = cli.main(
        [
            "convert",
            str(root / "damaged.pml"),
            str(root / "host0.pml"),
            "--output",
            str(out),
            "--jobs",
            "1",
            "--strict",
        ]
    )
    captured = capsys.readouterr()
    assert status == 1 and "stopped (--strict)" in captured.err
    assert "host0.pml" not in captured.out and not list(out.rglob("*.parquet"))


def test_convert_refuses_other_options_on_one_dataset(fleet_dir, tmp_path):
    root, _ = fleet_dir
    out = tmp_path / "ds"
    fleet.convert([str(root / "host0.pml")], out, fields=["operation"], jobs=1)
    with pytest.raises(ValueError, match="other --where, --fields or --tz"):
        fleet.convert([str(root / "host1.pml")], out, fields=["pid"], jobs=1)
    assert (
        cli.main(
            [
                "convert",
                str(root / "host1.pml"),
                "--output",
                str(out),
                "--fields",
                "operation",
                "--where",
                'pid == 1',
            ]
        )
        == 2
    )


def test_convert_files_stay_visible_to_dataset_readers(fleet_dir, tmp_path):
    # readers skip files named ".x" or "_x"; a capture may well be named so
    root, written = fleet_dir
    hidden = tmp_path / "_Logfile.PML"
    shutil.copy(root / "host0.pml", hidden)
    out = tmp_path / "ds"
    fleet.convert([str(hidden)], out, jobs=1, fields=("operation",), where=("pid", ">=", 0))
    assert len(_dataset_rows(out, ["operation"])) == len(written["host0.pml"].timestamps)
    # a tree given as tuples is the same choice on the next run
    again = fleet.convert([str(hidden)], out, jobs=1, fields=["operation"], where=["pid", ">=", 0])
    assert len(again.skipped) == 1


def test_interrupted_convert_leaves_no_file(fleet_dir, tmp_path, monkeypatch):
    root, _ = fleet_dir
    out = tmp_path / "ds"
    calls = []
    real = fleet._typed_batch

    def failing(*args):
        calls.append(1)
        if len(calls) == 2:
            raise KeyboardInterrupt
        return real(*args)

    monkeypatch.setattr(fleet, "_typed_batch", failing)
    with pytest.raises(KeyboardInterrupt):
        fleet.convert_capture(
            str(root / "host0.pml"), str(out), None, ["operation"], 0, batch_size=100
        )
    assert [p for p in out.rglob("*") if p.is_file()] == []
    monkeypatch.setattr(fleet, "_typed_batch", real)
    summary = fleet.convert([str(root / "host0.pml")], out, jobs=1, fields=["operation"])
    assert len(summary.converted) == 1


def test_dataset_queries_with_duckdb_and_polars(fleet_dir, tmp_path):
    duckdb = pytest.importorskip("duckdb")
    pl = pytest.importorskip("polars")
    root, written = fleet_dir
    out = tmp_path / "ds"
    fleet.convert(_paths(root), out, jobs=2)
    expected = collections.Counter()
    for info in written.values():
        expected[info.computer] += len(info.timestamps)
    con = duckdb.connect()
    rows = con.execute(
        "select computer, count(*) from read_parquet(?, hive_partitioning = true, "
        "hive_types = {'computer': varchar}) group by 1",
        [str(out / "**" / "*.parquet")],
    ).fetchall()
    assert dict(rows) == dict(expected)
    # the Run key write, found across the fleet
    hits = con.execute(
        "select computer, capture, process_name from read_parquet(?, hive_partitioning = true) "
        "where operation = 'RegSetValue' and path ilike '%\\CurrentVersion\\Run\\%'",
        [str(out / "**" / "*.parquet")],
    ).fetchall()
    assert hits == [("WS-BETA", "host1.pml", "dropper.exe")]
    frame = (
        pl.scan_parquet(str(out / "**" / "*.parquet"), hive_partitioning=True)
        .group_by("computer")
        .len()
        .collect()
    )
    assert dict(zip(frame["computer"].to_list(), frame["len"].to_list())) == dict(expected)


# -- diff ----------------------------------------------------------------------------

EXPECTED_DIFF = {
    "processes": [
        (
            r"C:\Users\bob\AppData\Local\Temp\dropper.exe",
            r'"C:\Users\bob\AppData\Local\Temp\dropper.exe" /install',
        )
    ],
    "modules": [
        (r"C:\ProgramData\Dropper\plugin.dll", ""),
        (r"C:\Windows\System32\evilhook.dll", ""),
    ],
    "autostart": [
        (
            r"HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Run\Updater",
            r"C:\Users\bob\AppData\Local\Temp\dropper.exe /run",
        )
    ],
    "files": [(r"C:\Windows\System32\evil.dll", "CreateFile")],
    "endpoints": [("203.0.113.9:4444", "TCP")],
}


def test_diff_finds_what_the_second_capture_adds(fleet_dir):
    root, _ = fleet_dir
    with (
        vantrel_reader.open(root / "host0.pml") as base,
        vantrel_reader.open(root / "host1.pml") as cap,
    ):
        result = base.diff(cap)
        assert {
            k: [(i["item"], i["detail"]) for i in getattr(result, k)] for k in EXPECTED_DIFF
        } == EXPECTED_DIFF
        assert all(i["process"] == "dropper.exe" for i in result.items())
        assert len(cap.diff(base)) == 0  # nothing the baseline lacks
        assert len(base.diff(base)) == 0


def test_diff_command_formats(fleet_dir, capsys):
    root, _ = fleet_dir
    args = ["diff", str(root / "host0.pml"), str(root / "host1.pml")]
    assert cli.main(args + ["--format", "json"]) == 0
    data = json.loads(capsys.readouterr().out)
    assert [(i["item"], i["detail"]) for i in data["autostart"]] == EXPECTED_DIFF["autostart"]
    assert cli.main(args + ["--format", "csv"]) == 0
    import csv
    import io

    rows = list(csv.DictReader(io.StringIO(capsys.readouterr().out)))
    assert [(r["kind"], r["item"]) for r in rows] == [
        (k, item) for k, items in EXPECTED_DIFF.items() for item, _ in items
    ]
    assert cli.main(args) == 0
    assert "203.0.113.9:4444" in capsys.readouterr().out
    assert cli.main(["diff", str(root / "host0.pml"), str(root / "damaged.pml")]) == 1
    assert "cannot open" in capsys.readouterr().err


# -- rolled captures -----------------------------------------------------------------


def _rolled(tmp_path, starts, computers=None):
    paths = []
    for i, start in enumerate(starts):
        computer = computers[i] if computers else "WS-ROLL"
        # each file has its own process table: the user names differ
        w, _ = host_capture(computer, user=f"user{i}", seed=20 + i, events=40, start=start)
        paths.append(w.write(tmp_path / f"Logfile-{i}.PML"))
    return paths


def _by_time(paths, where=None, fields=("timestamp", "operation", "process_name", "user")):
    rows = []
    for path in paths:
        with vantrel_reader.open(path) as cap:
            rows += [
                dict(e, capture=os.path.basename(path)) for e in cap.events(where, list(fields))
            ]
    return sorted(rows, key=lambda r: r["timestamp"])  # stable: file order on ties


@pytest.mark.parametrize(
    "starts",
    [
        ["2024-05-01T10:00:00", "2024-05-01T10:05:00", "2024-05-01T10:10:00"],  # consecutive
        ["2024-05-01T10:00:05", "2024-05-01T10:00:00"],  # overlapping
    ],
)
def test_open_many_reads_one_sequence_in_time_order(tmp_path, starts):
    paths = _rolled(tmp_path, starts)
    expected = _by_time(paths, 'operation != "RegOpenKey"')
    with vantrel_reader.open_many(list(reversed(paths))) as seq:
        assert len(seq) == sum(len(vantrel_reader.open(p)) for p in paths)
        assert seq.computer == "WS-ROLL"
        got = list(
            seq.events(
                'operation != "RegOpenKey"', ["timestamp", "operation", "process_name", "user"]
            )
        )
        assert sorted(got, key=lambda r: (r["capture"], r["event_index"])) == sorted(
            expected, key=lambda r: (r["capture"], r["event_index"])
        )
        assert [r["timestamp"] for r in got] == [r["timestamp"] for r in expected]
        table = seq.to_arrow('operation != "RegOpenKey"', ["operation", "pid"]).read_all()
        assert table.column("capture").to_pylist() == [r["capture"] for r in got]
        assert table.column("event_index").to_pylist() == [r["event_index"] for r in got]
        assert "timestamp" not in table.column_names
        assert dict(seq.count("capture")) == {
            os.path.basename(p): len(vantrel_reader.open(p)) for p in paths
        }
        assert dict(seq.count("operation")) == dict(
            collections.Counter(r["operation"] for r in _by_time(paths))
        )


# The night the clocks go back in Berlin (2024-10-27, 03:00 CEST becomes
# 02:00 CET at 01:00 UTC): minutes after midnight UTC of each file's events.
FALL_BACK = [
    ([30, 40, 50], [65, 70, 80]),  # one after the other: 02:30..02:50 CEST, 02:05..02:20 CET
    ([40, 80], [50, 70]),  # overlapping: 02:40 CEST, 02:20 CET and 02:50 CEST, 02:10 CET
]


@pytest.mark.parametrize("minutes", FALL_BACK)
def test_rolled_files_in_a_named_zone_keep_time_order_when_the_clocks_go_back(tmp_path, minutes):
    import datetime as dt
    from zoneinfo import ZoneInfo

    from pml_writer import EC_FILE_SYSTEM, PmlWriter, filetime, fs_detail

    midnight = dt.datetime(2024, 10, 27, tzinfo=dt.timezone.utc)
    paths, instants = [], []
    for i, mins in enumerate(minutes):
        w = PmlWriter(computer_name="NIGHT")
        p = w.add_process(process_id=10, process_name="a.exe")
        for k, m in enumerate(mins):
            at = midnight + dt.timedelta(minutes=m)
            w.add_event(p, EC_FILE_SYSTEM, 20, timestamp=filetime(at), detail=fs_detail("C:\\a"))
            instants.append((at, f"Logfile-{i}.PML", k))
        paths.append(w.write(tmp_path / f"Logfile-{i}.PML"))
    berlin = ZoneInfo("Europe/Berlin")
    want = [(name, k) for _, name, k in sorted(instants)]
    local = [at.astimezone(berlin).strftime("%Y-%m-%dT%H:%M:%S") for at, _, _ in sorted(instants)]
    with vantrel_reader.open_many(list(reversed(paths)), tz="Europe/Berlin") as seq:
        assert seq.overlapping == (minutes is FALL_BACK[1])
        got = list(seq.events(fields=["timestamp"]))
        assert [(e["capture"], e["event_index"]) for e in got] == want
        assert [e["timestamp"][:19] for e in got] == local
        assert tuple(t[:19] for t in seq.time_span) == (local[0], local[-1])
        table = seq.to_arrow(fields=["timestamp"]).read_all()
        assert list(zip(table["capture"].to_pylist(), table["event_index"].to_pylist())) == want


# Overlapping rolled files: seconds after 2024-05-01T10:00Z, or raw FILETIME
# ticks (stamps the time column cannot hold).
OVERLAPPING = [
    # by instant, ties in file order; stamps at or before 1970 and past 2262
    # (shown, not placed) come last, file by file
    [
        [0, ("raw", 0), 10, ("raw", filetime("1960-01-01T00:00:00")), 11],
        [1, 2, ("raw", filetime("2300-01-01T00:00:00")), 10, 12],
        [("raw", (1 << 64) - 1), 5],
    ],
    # a stamp the time column cannot hold comes last, so under a limit it
    # does not take the place of its file's later, placed events
    [[("raw", 0), ("raw", 1), 5], [("raw", 0), 10, 20, 30], [25, 200]],
    # a file's own stamps go back: its events are placed by their instants
    [[0, 5, 3, 10], [1, 4, 12]],
    [[10, 30, ("raw", 0), 20, 25], [15, 5, 28]],
]


@pytest.mark.parametrize("files", OVERLAPPING)
def test_overlapping_rolled_files_come_in_the_order_of_their_instants(tmp_path, capsys, files):
    # events(), to_arrow() and the command line's lines, with and without a
    # limit, against a stable sort of the instants written
    from pml_writer import EC_FILE_SYSTEM, PmlWriter, fs_detail

    t0 = filetime("2024-05-01T10:00:00")
    paths, timed, untimed = [], [], []
    for i, stamps in enumerate(files):
        w = PmlWriter(computer_name="ROLL")
        p = w.add_process(process_id=10, process_name="a.exe")
        for k, s in enumerate(stamps):
            raw = isinstance(s, tuple)
            ticks = s[1] if raw else t0 + s * 10_000_000
            w.add_event(p, EC_FILE_SYSTEM, 20, timestamp=ticks, detail=fs_detail("C:\\a"))
            (untimed if raw else timed).append((ticks, i, k))
        paths.append(str(w.write(tmp_path / f"part-{i}.PML")))
    want = [(f"part-{i}.PML", k) for _, i, k in sorted(timed)] + [
        (f"part-{i}.PML", k) for _, i, k in sorted(untimed, key=lambda t: (t[1], t[2]))
    ]
    with vantrel_reader.open_many(paths) as seq:
        assert seq.overlapping
        table = seq.to_arrow(fields=["operation"]).read_all()
        assert list(zip(table["capture"].to_pylist(), table["event_index"].to_pylist())) == want
        for limit in range(len(want) + 1):
            got = seq.events(fields=["operation"], limit=limit)
            assert [(e["capture"], e["event_index"]) for e in got] == want[:limit], limit
    for fmt, limit in [("timesketch", 1), ("timesketch", 2), ("timesketch", None), ("jsonl", 3)]:
        args = ["events", *paths, "--rolled", "--format", fmt]
        assert cli.main(args + (["--limit", str(limit)] if limit is not None else [])) == 0
        records = [json.loads(line) for line in capsys.readouterr().out.splitlines()]
        assert [(r["capture"], r["event_index"]) for r in records] == want[:limit]


def test_open_many_refuses_other_computers_and_damaged_files(tmp_path, fleet_dir):
    paths = _rolled(tmp_path, ["2024-05-01T10:00:00", "2024-05-01T11:00:00"], ["A", "B"])
    with pytest.raises(ValueError, match="different computers"):
        vantrel_reader.open_many(paths)
    root, _ = fleet_dir
    with pytest.raises(RuntimeError):
        vantrel_reader.open_many([str(root / "host0.pml"), str(root / "damaged.pml")])
