"""The viewer's server side without a browser: filter runs slice by slice,
their results against a brute-force reading, the time histogram, and
reading pages that hold an unreadable event."""

import os
import random

import pytest

pytest.importorskip("starlette")

import vantrel_reader  # noqa: E402
from vantrel_reader.expr import Filter, to_filter_tree  # noqa: E402
from vantrel_reader.view import histogram, jobs  # noqa: E402
from vantrel_reader.view.server import Viewer  # noqa: E402

from pml_writer import (  # noqa: E402
    EC_FILE_SYSTEM,
    EC_NETWORK,
    EC_REGISTRY,
    PmlWriter,
    filetime,
    fs_detail,
    network_detail,
    reg_open_key,
)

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
            w.add_event(
                proc,
                EC_FILE_SYSTEM,
                20,
                timestamp=stamps[i],
                detail=fs_detail(f"C:\\data\\f{rnd.randrange(50)}.txt"),
            )
        elif kind < 0.9:
            w.add_event(
                proc,
                EC_REGISTRY,
                0,
                timestamp=stamps[i],
                detail=reg_open_key(f"HKLM\\SOFTWARE\\k{rnd.randrange(9)}", 0x20019),
            )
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
        WHERE[8]: lambda e: (
            e["event_class"] == "File System"
            and __import__("re").search(r"f1[0-9]\.txt", e["path"], __import__("re").I)
        ),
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
        job = jobs.FilterJob(cap.core, Filter.parse(where) if where else None, 0, len(cap)).start()
        assert job.wait(30)
        assert job.state == "done" and job.scanned == len(cap)
        assert job.slice(0, EVENTS + 10) == expected
        assert job.count == len(expected)
        for probe in (0, 1500, EVENTS - 1, EVENTS + 5):
            pos = job.position_of(probe)
            assert pos == sum(i < probe for i in expected)


def full(clock):
    """A shown time stamp of the test day, with all seven digits."""
    head, _, frac = clock.partition(".")
    return f"2024-05-01T{head}.{frac.ljust(7, '0')}"


OUT_OF_ORDER = [
    (
        'timestamp >= "2024-05-01T10:00:01" and timestamp <= "2024-05-01T10:00:01.5"',
        lambda e: full("10:00:01") <= e["timestamp"] <= full("10:00:01.5"),
    ),
    (
        'timestamp >= "2024-05-01T10:00:02.2" and pid != 100',
        lambda e: e["timestamp"] >= full("10:00:02.2") and e["pid"] != 100,
    ),
    ('timestamp <= "2024-05-01T10:00:00.3"', lambda e: e["timestamp"] <= full("10:00:00.3")),
    ('timestamp == "2024-05-01T10:00:01.0000000"', lambda e: e["timestamp"] == full("10:00:01")),
    (
        'event_index >= 700 and timestamp <= "2024-05-01T10:00:02" and event_index <= 2600',
        lambda e: 700 <= e["event_index"] <= 2600 and e["timestamp"] <= full("10:00:02"),
    ),
    (
        '(timestamp >= "2024-05-01T10:00:00.5" and pid == 104) and timestamp <= "2024-05-01T10:00:02.7"',
        lambda e: full("10:00:00.5") <= e["timestamp"] <= full("10:00:02.7") and e["pid"] == 104,
    ),
    (
        'timestamp >= "2024-05-01T10:00:01" or timestamp <= "2024-05-01T10:00:00.2"',
        lambda e: e["timestamp"] >= full("10:00:01") or e["timestamp"] <= full("10:00:00.2"),
    ),
]


@pytest.mark.parametrize("where, test", OUT_OF_ORDER, ids=[w for w, _ in OUT_OF_ORDER])
def test_time_stamps_out_of_order_are_judged_event_by_event(pml_file, small_slices, where, test):
    # a capture whose stamps go backwards here and there: every event's own
    # stamp decides, wherever in the capture it is
    path = make_capture(pml_file, shuffled=True)
    with vantrel_reader.open(path) as cap:
        events = list(cap.events(fields=["timestamp", "pid"]))
        stamps = [e["timestamp"] for e in events]
        assert stamps != sorted(stamps)
        expected = [e["event_index"] for e in events if test(e)]
        assert expected
        assert [e["event_index"] for e in cap.events(where, fields=["pid"])] == expected
        job = jobs.FilterJob(cap.core, Filter.parse(where), 0, len(cap)).start()
        assert job.wait(30)
        assert job.slice(0, EVENTS) == expected


def test_a_new_filter_stops_the_running_one(pml_file, monkeypatch):
    monkeypatch.setattr(jobs, "FIRST_SLICE", 1)
    monkeypatch.setattr(jobs, "MAX_SLICE", 1)
    path = make_capture(pml_file)
    with vantrel_reader.open(path) as cap:
        viewer = Viewer(cap)
        old = viewer.start_filter('path ~ "f"')
        new = viewer.start_filter("pid == 104")
        assert old.wait(30) and new.wait(60)
        assert old.state == "cancelled" and old.scanned < len(cap)
        assert new.state == "done"
        # a highlight rule runs beside the filter without stopping it
        monkeypatch.setattr(jobs, "FIRST_SLICE", 100)
        monkeypatch.setattr(jobs, "MAX_SLICE", 100)
        f = viewer.start_filter("pid == 108")
        h = viewer.start_filter("pid == 112", supersede=False)
        assert f.wait(30) and h.wait(30)
        assert f.state == h.state == "done"
        viewer.close()


SAMPLE = os.path.join(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "samples", "sample.pml"
)
SHOWN_FIELDS = ["category", "operation", "event_class", "timestamp", "pid"]


def viewer_selects(viewer, parts):
    job = viewer.start_filter(viewer.compile(parts))
    assert job.wait(30) and job.state == "done", job.error
    return job.slice(0, viewer.total + 1)


SHOWN_CASES = [
    ([{"expr": 'category == "Write"'}], lambda e: e["category"] == "Write"),
    ([{"expr": 'category == "write"', "exclude": True}], lambda e: e["category"] != "Write"),
    (
        [{"expr": 'operation == "QueryStandardInformationFile"'}],
        lambda e: e["operation"] == "QueryStandardInformationFile",
    ),
    (
        [{"expr": 'operation in ("QueryInformationFile", "QueryBasicInformationFile")'}],
        lambda e: e["operation"] in ("QueryInformationFile", "QueryBasicInformationFile"),
    ),
    (
        [
            {"expr": 'operation endswith "informationfile"'},
            {"expr": 'operation startswith "Set"', "exclude": True},
        ],
        lambda e: (
            e["operation"].endswith("InformationFile") and not e["operation"].startswith("Set")
        ),
    ),
    (
        [
            {"expr": 'event_class == "File System"'},
            {
                "expr": 'category == "Write" or operation == "QueryStandardInformationFile"',
                "exclude": True,
            },
        ],
        lambda e: (
            e["event_class"] == "File System"
            and e["category"] != "Write"
            and e["operation"] != "QueryStandardInformationFile"
        ),
    ),
]


@pytest.mark.parametrize(
    "parts, test",
    SHOWN_CASES,
    ids=[
        " / ".join(("not " if p.get("exclude") else "") + p["expr"] for p in parts)
        for parts, _ in SHOWN_CASES
    ],
)
def test_viewer_selects_what_is_shown(small_slices, parts, test):
    # the category refined from the detail and the operation's sub-operation
    # decide as they are shown, exactly as `events --where` does
    with vantrel_reader.open(SAMPLE) as cap:
        events = list(cap.events(fields=SHOWN_FIELDS))
        expected = [e["event_index"] for e in events if test(e)]
        assert 0 < len(expected) < len(events)
        viewer = Viewer(cap)
        assert viewer_selects(viewer, parts) == expected
        if len(parts) == 1 and not parts[0].get("exclude"):
            where = parts[0]["expr"]
            assert [e["event_index"] for e in cap.events(where, fields=["pid"])] == expected
        viewer.close()


def make_renamed_operations(pml_file):
    """Events whose shown operation is not the core's operation text: the
    plug-and-play operation under its sub-operations, and a network code
    without a name (shown with its protocol)."""
    rnd = random.Random(3)
    w = PmlWriter()
    proc = w.add_process(process_id=4, process_name="System")
    for i in range(400):
        kind = rnd.random()
        if kind < 0.4:
            w.add_event(
                proc,
                EC_FILE_SYSTEM,
                47,
                timestamp=T0 + i,
                detail=fs_detail("C:\\dev", sub_op=rnd.choice([0, 1, 14])),
            )
        elif kind < 0.7:
            w.add_event(
                proc,
                EC_NETWORK,
                rnd.choice([2, 12]),
                timestamp=T0 + i,
                detail=network_detail("10.0.0.5", 49700, "10.0.0.9", 443, tcp=rnd.random() < 0.5),
            )
        else:
            w.add_event(proc, EC_FILE_SYSTEM, 20, timestamp=T0 + i, detail=fs_detail("C:\\x"))
    return pml_file(w)


RENAMED_CASES = [
    ([{"expr": 'operation == "StartDevice"'}], lambda e: e["operation"] == "StartDevice"),
    (
        [{"expr": 'operation in ("StartDevice", "udp <unknown: 12>")'}],
        lambda e: e["operation"] in ("StartDevice", "UDP <Unknown: 12>"),
    ),
    (
        [{"expr": 'operation == "TCP <Unknown: 12>"'}],
        lambda e: e["operation"] == "TCP <Unknown: 12>",
    ),
    (
        [
            {"expr": 'event_class == "Network"'},
            {"expr": 'operation contains "udp <unknown"', "exclude": True},
        ],
        lambda e: e["event_class"] == "Network" and not e["operation"].startswith("UDP <Unknown"),
    ),
]


@pytest.mark.parametrize(
    "parts, test",
    RENAMED_CASES,
    ids=[
        " / ".join(("not " if p.get("exclude") else "") + p["expr"] for p in parts)
        for parts, _ in RENAMED_CASES
    ],
)
def test_viewer_selects_operations_as_shown(pml_file, small_slices, parts, test):
    path = make_renamed_operations(pml_file)
    with vantrel_reader.open(path) as cap:
        events = list(cap.events(fields=SHOWN_FIELDS))
        expected = [e["event_index"] for e in events if test(e)]
        assert 0 < len(expected) < len(events)
        viewer = Viewer(cap)
        assert viewer_selects(viewer, parts) == expected
        viewer.close()
        if len(parts) == 1:  # the core's own rule sees another name
            raw = cap.core.filter_events(to_filter_tree(parts[0]["expr"]), 0)
            assert list(raw) != expected


def test_sample_write_category_differs_from_the_core_rule():
    # what makes the case above worth having: the core's own rule for the
    # category is not what the sample shows
    with vantrel_reader.open(SAMPLE) as cap:
        shown = sum(e["category"] == "Write" for e in cap.events(fields=["category"]))
        raw = cap.core.filter_events(to_filter_tree('category == "Write"'), 0)
        assert (shown, len(raw)) == (40, 35)


TZ = 5 * 3600 + 1800  # +05:30: the capture's 10:00 UTC shows as 15:30
TZ_CASES = [
    ('timestamp >= "2024-05-01T15:30:01.5"', lambda t: t >= full("15:30:01.5")),
    ('timestamp < "2024-05-01T10:00:01Z"', lambda t: t < full("15:30:01")),
    (
        'timestamp >= "2024-05-01T12:00:02.25+02:00" and timestamp <= "2024-05-01T15:30:02.5"',
        lambda t: full("15:30:02.25") <= t <= full("15:30:02.5"),
    ),
    ('timestamp == "2024-05-01T10:00:01.001Z"', lambda t: t == full("15:30:01.001")),
]


@pytest.mark.parametrize("where, test", TZ_CASES, ids=[w for w, _ in TZ_CASES])
def test_times_are_read_in_the_viewers_zone(pml_file, small_slices, where, test):
    path = make_capture(pml_file)
    with vantrel_reader.open(path, tz="+05:30") as cap:
        assert cap.tz_offset == TZ
        events = list(cap.events(fields=["timestamp"]))
        assert events[0]["timestamp"] == full("15:30:00")
        expected = [e["event_index"] for e in events if test(e["timestamp"])]
        assert 0 < len(expected) < len(events)
        assert [e["event_index"] for e in cap.events(where, fields=["pid"])] == expected
        viewer = Viewer(cap)
        assert viewer_selects(viewer, [{"expr": where}]) == expected
        viewer.close()


def test_time_range_drag_filters_in_the_viewers_zone(pml_file, small_slices):
    # the page turns a drag over buckets a..b into a filter on their shown
    # first and last stamps, as typed text without a zone
    path = make_capture(pml_file)
    with vantrel_reader.open(path, tz="+05:30") as cap:
        events = list(cap.events(fields=["timestamp"]))
        viewer = Viewer(cap)
        h = histogram.compute(cap, buckets=7)
        start, end = h["starts"][2], h["ends"][4]
        assert start.startswith("2024-05-01T15:30:")
        expr = f'timestamp >= "{start}" and timestamp <= "{end}"'
        expected = [e["event_index"] for e in events if start <= e["timestamp"] <= end]
        assert 0 < len(expected) < len(events)
        assert viewer_selects(viewer, [{"expr": expr}]) == expected
        viewer.close()


@pytest.mark.parametrize(
    "parts, message, part, position",
    [
        (
            [{"expr": "pid == 4"}, {"expr": "pid >> 4", "exclude": True}],
            "expected a quoted value",
            1,
            5,
        ),
        ([{"expr": 'path ~ "(("'}], "invalid filter: ", None, None),
        (
            [{"expr": "pid == 4"}, {"expr": 'category ~ "[a"', "exclude": True}],
            "invalid filter: ",
            None,
            None,
        ),
        (
            [{"expr": "pid == 4"}, {"expr": "(" * 1000 + "pid == 4" + ")" * 1000}],
            "nests parentheses and 'not' more than 100 deep",
            1,
            100,
        ),
        ([{"expr": "not " * 1000 + "pid == 4"}], "more than 100 deep", 0, 400),
    ],
)
def test_a_filter_that_cannot_run_is_refused_with_the_request(parts, message, part, position):
    with vantrel_reader.open(SAMPLE) as cap:
        viewer = Viewer(cap)
        with pytest.raises(ValueError, match=message) as err:
            viewer.compile(parts)
        assert (err.value.part, err.value.position) == (part, position)
        viewer.close()


@pytest.mark.parametrize("shuffled", [False, True])
@pytest.mark.parametrize("tz", [0, "+05:30"])
def test_histogram_counts_events_per_class_and_bucket(pml_file, shuffled, tz):
    path = make_capture(pml_file, shuffled=shuffled)
    with vantrel_reader.open(path, tz=tz) as cap:
        events = list(cap.events(fields=["timestamp", "event_class"]))
        h = histogram.compute(cap, buckets=7)
    shown = [histogram.ticks(e["timestamp"]) for e in events]
    t0, t1 = min(shown), max(shown)
    width = -(-(t1 - t0 + 1) // 7)
    expected = {}
    for e, tick in zip(events, shown):
        expected.setdefault(e["event_class"], [0] * 7)[(tick - t0) // width] += 1
    assert h["classes"] == expected
    assert h["starts"][0] == histogram.stamp(t0) and len(h["ends"]) == 7
    assert sum(map(sum, h["classes"].values())) == EVENTS


@pytest.mark.parametrize(
    "text, ticks",
    [
        ("1970-01-01T00:00:00.0000001", 1),
        ("2024-05-01T10:00:00", 17145576000000000),
        ("2024-05-01T10:00:00.5", 17145576005000000),
        ("116444736000000000", None),  # at or before 1970 the core writes the raw number
        ("2024-13-01T10:00:00", None),
    ],
)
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


@pytest.mark.parametrize(
    "bound, header, allowed",
    [
        ("127.0.0.1", "127.0.0.1:8123", True),
        ("127.0.0.1", "LOCALHOST:8123", True),
        ("127.0.0.1", "127.0.0.2:8123", False),
        ("127.0.0.1", "127.0.0.1:8124", False),
        ("127.0.0.1", "attacker.example:8123", False),
        ("::1", "[::1]:8123", True),
        ("::1", "::1:8123", False),
        ("0.0.0.0", "10.1.2.3:8123", True),  # any address of the machine, literally
        ("0.0.0.0", "[fe80::1]:8123", True),
        ("0.0.0.0", "rebound.example:8123", False),  # never a foreign DNS name
        ("192.168.1.5", "192.168.1.5:8123", True),
        ("192.168.1.5", "localhost:8123", False),
    ],
)
def test_host_header_names_the_bound_address(bound, header, allowed):
    from vantrel_reader.view.server import allowed_hosts

    assert (header.lower() in allowed_hosts(bound, 8123)) is allowed
