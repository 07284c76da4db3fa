"""The viewer's server side without a browser: filter runs slice by slice,
their results against a brute-force reading, the time histogram, and
reading pages that hold an unreadable event."""

import random

import pytest

pytest.importorskip("starlette")

from pml_writer import (EC_FILE_SYSTEM, EC_NETWORK, EC_REGISTRY, PmlWriter, filetime,  # noqa: E402
                        fs_detail, reg_open_key)

import vantrel_reader  # noqa: E402
from vantrel_reader.view import histogram, jobs  # noqa: E402
from vantrel_reader.view.server import Viewer  # noqa: E402

T0 = filetime("2024-05-01T10:00:00Z")
EVENTS = 3000


def make_capture(pml_file, shuffled=False):
    rnd = random.Random(5)
    w = PmlWriter()
    procs = [w.add_process(process_id=100 + 4 * i, process_name=f"p{i}.exe") for i in range(5)]
    stamps = [T0 + i * 10_000 for i in range(EVENTS)]  # 1 ms apart
    if shuffled:  # a capture whose time stamps do not ascend
        for _ in range(40):
            a, b = rnd.randrange(EVENTS), rnd.randrange(EVENTS)
            stamps[a], stamps[b] = stamps[b], stamps[a]
    for i in range(EVENTS):
        kind = rnd.random()
        proc = rnd.choice(procs)
        if kind < 0.6:
            w.add_event(proc, EC_FILE_SYSTEM, 20, timestamp=stamps[i],
                        detail=fs_detail(f"C:\\data\\f{rnd.randrange(50)}.txt"))
        elif kind < 0.9:
            w.add_event(proc, EC_REGISTRY, 0, timestamp=stamps[i],
                        detail=reg_open_key(f"HKLM\\SOFTWARE\\k{rnd.randrange(9)}", 0x20019))
        else:
            w.add_event(proc, EC_NETWORK, 1, timestamp=stamps[i])
    return pml_file(w)


WHERE = [
    None,
    'pid == 104',
    'timestamp >= "2024-05-01T10:00:01" and timestamp <= "2024-05-01T10:00:01.5"',
    'timestamp >= "2024-05-01T10:00:02.2" and pid != 100',
    'timestamp <= "2024-05-01T10:00:00.3"',
    'timestamp == "2024-05-01T10:00:01.0000000"',
    'timestamp >= "2024-05-01T11:00:00"',
    'not timestamp >= "2024-05-01T10:00:01" or pid == 108',
    'path ~ "f1[0-9]\\.txt" and event_class == "File System"',
]


def brute(events, where):
    def ts(e):
        return e["timestamp"]
    tests = {
        None: lambda e: True,
        WHERE[1]: lambda e: e["pid"] == 104,
        WHERE[2]: lambda e: "2024-05-01T10:00:01" <= ts(e) <= "2024-05-01T10:00:01.5000000",
        WHERE[3]: lambda e: ts(e) >= "2024-05-01T10:00:02.2" and e["pid"] != 100,
        WHERE[4]: lambda e: ts(e) <= "2024-05-01T10:00:00.3000000",
        WHERE[5]: lambda e: ts(e) == "2024-05-01T10:00:01.0000000",
        WHERE[6]: lambda e: False,
        WHERE[7]: lambda e: ts(e) < "2024-05-01T10:00:01" or e["pid"] == 108,
        WHERE[8]: lambda e: e["event_class"] == "File System"
        and __import__("re").search(r"f1[0-9]\.txt", e["path"], __import__("re").I),
    }
    return [e["event_index"] for e in events if tests[where](e)]


@pytest.fixture
def small_slices(monkeypatch):
    monkeypatch.setattr(jobs, "FIRST_SLICE", 97)
    monkeypatch.setattr(jobs, "MAX_SLICE", 700)


@pytest.mark.parametrize("where", WHERE)
def test_sliced_filter_gives_what_the_command_line_gives(pml_file, small_slices, where):
    path = make_capture(pml_file)
    with vantrel_reader.open(path) as cap:
        events = list(cap.events(fields=["timestamp", "pid", "path", "event_class"]))
        expected = brute(events, where)
        tree = vantrel_reader.parse_where(where) if where else None
        job = jobs.FilterJob(cap.core, tree, 0, len(cap)).start()
        assert job.wait(30)
        assert job.state == "done" and job.scanned == len(cap)
        assert job.slice(0, EVENTS + 10) == expected
        assert job.count == len(expected)
        for probe in (0, 1500, EVENTS - 1, EVENTS + 5):
            pos = job.position_of(probe)
            assert pos == sum(i < probe for i in expected)


@pytest.mark.parametrize("where", WHERE[2:6] + [
    'event_index >= 700 and timestamp <= "2024-05-01T10:00:02" and event_index <= 2600',
    '(timestamp >= "2024-05-01T10:00:00.5" and pid == 104) and timestamp <= "2024-05-01T10:00:02.7"',
    'timestamp >= "2024-05-01T10:00:01" or timestamp <= "2024-05-01T10:00:00.2"',
])
def test_time_stamps_out_of_order_still_match_the_core(pml_file, small_slices, where):
    # slicing starts where the time rules put the matches; whatever the core
    # finds elsewhere still joins the result, in order
    path = make_capture(pml_file, shuffled=True)
    with vantrel_reader.open(path) as cap:
        tree = vantrel_reader.parse_where(where)
        whole = cap.core.filter_events(tree, 0)
        job = jobs.FilterJob(cap.core, tree, 0, len(cap)).start()
        assert job.wait(30)
        assert job.slice(0, EVENTS) == whole


def test_a_new_filter_stops_the_running_one(pml_file, monkeypatch):
    monkeypatch.setattr(jobs, "FIRST_SLICE", 1)
    monkeypatch.setattr(jobs, "MAX_SLICE", 1)
    path = make_capture(pml_file)
    with vantrel_reader.open(path) as cap:
        viewer = Viewer(cap)
        old = viewer.start_filter(vantrel_reader.parse_where('path ~ "f"'))
        new = viewer.start_filter(vantrel_reader.parse_where("pid == 104"))
        assert old.wait(30) and new.wait(60)
        assert old.state == "cancelled" and old.scanned < len(cap)
        assert new.state == "done"
        # a highlight rule runs beside the filter without stopping it
        monkeypatch.setattr(jobs, "FIRST_SLICE", 100)
        monkeypatch.setattr(jobs, "MAX_SLICE", 100)
        f = viewer.start_filter(vantrel_reader.parse_where("pid == 108"))
        h = viewer.start_filter(vantrel_reader.parse_where("pid == 112"), supersede=False)
        assert f.wait(30) and h.wait(30)
        assert f.state == h.state == "done"
        viewer.close()


def test_histogram_counts_events_per_class_and_bucket(pml_file):
    path = make_capture(pml_file)
    with vantrel_reader.open(path) as cap:
        events = list(cap.events(fields=["timestamp", "event_class"]))
        first, last = cap.time_span
        h = histogram.compute(cap.core, 0, first, last, buckets=7)
    t0, t1 = histogram.ticks(first), histogram.ticks(last)
    width = -(-(t1 - t0 + 1) // 7)
    expected = {}
    for e in events:
        k = (histogram.ticks(e["timestamp"]) - t0) // width
        expected.setdefault(e["event_class"], [0] * 7)[k] += 1
    assert h["classes"] == expected
    assert h["starts"][0] == first and len(h["ends"]) == 7
    assert sum(map(sum, h["classes"].values())) == EVENTS


@pytest.mark.parametrize("text, ticks", [
    ("1970-01-01T00:00:00.0000001", 1),
    ("2024-05-01T10:00:00", 17145576000000000),
    ("2024-05-01T10:00:00.5", 17145576005000000),
    ("116444736000000000", None),      # at or before 1970 the core writes the raw number
    ("2024-13-01T10:00:00", None),
])
def test_time_stamp_texts(text, ticks):
    assert histogram.ticks(text) == ticks
    if ticks is not None:
        assert histogram.ticks(histogram.stamp(ticks)) == ticks


def test_a_page_with_an_unreadable_event_still_reads(pml_file):
    w = PmlWriter()
    proc = w.add_process(process_id=4, process_name="a.exe")
    for i in range(5):
        w.add_event(proc, EC_FILE_SYSTEM, 20, timestamp=T0 + i, detail=fs_detail("C:\\x"))
    w.offset_overrides = {2: 0xFFFFFF00}
    path = pml_file(w)
    with vantrel_reader.open(path) as cap:
        viewer = Viewer(cap)
        rows = viewer.read([0, 1, 2, 3], ["pid", "path"])
        assert [r["event_index"] for r in rows] == [0, 1, 2, 3]
        assert [r.get("pid") for r in rows] == [4, 4, None, 4]
        assert "unreadable" in rows[2] and "unreadable" not in rows[3]
        assert viewer.event(2)["event"]["unreadable"]
        viewer.close()


@pytest.mark.parametrize("bound, header, allowed", [
    ("127.0.0.1", "127.0.0.1:8123", True),
    ("127.0.0.1", "LOCALHOST:8123", True),
    ("127.0.0.1", "127.0.0.2:8123", False),
    ("127.0.0.1", "127.0.0.1:8124", False),
    ("127.0.0.1", "attacker.example:8123", False),
    ("::1", "[::1]:8123", True),
    ("::1", "::1:8123", False),
    ("0.0.0.0", "10.1.2.3:8123", True),        # any address of the machine, literally
    ("0.0.0.0", "[fe80::1]:8123", True),
    ("0.0.0.0", "rebound.example:8123", False),  # never a foreign DNS name
    ("192.168.1.5", "192.168.1.5:8123", True),
    ("192.168.1.5", "localhost:8123", False),
])
def test_host_header_names_the_bound_address(bound, header, allowed):
    from vantrel_reader.view.server import allowed_hosts
    assert (header.lower() in allowed_hosts(bound, 8123)) is allowed
