"""Filters over written captures: what each kind of rule selects, the same
answers for every thread count and with or without narrowing, and scans that
meet close() or fail inside a worker."""

import struct
import threading
import time

import pytest

from vantrel_reader._pml_core import VantrelReaderCore
from vantrel_reader.errors import ScanCancelled

from pml_writer import (
    EC_FILE_SYSTEM,
    EC_NETWORK,
    EC_PROCESS,
    EC_PROFILING,
    EC_REGISTRY,
    PmlWriter,
    filetime,
    fs_detail,
    load_image,
    network_detail,
    profiling,
    reg_open_key,
)

T0 = filetime('2024-03-14T09:00:00Z')
SECOND = 10_000_000


@pytest.fixture(scope='module')
def capture(tmp_path_factory):
    """Nine events, one second apart; process 7 (event 7) is not in the table."""
    w = PmlWriter()
    system = w.add_process(process_id=4, process_name='System', session_number=0)
    chrome = w.add_process(
        process_id=100,
        process_name='chrome.exe',
        session_number=1,
        user='CORP\\ann',
        is_virtualized=1,
    )
    updater = w.add_process(process_id=200, process_name='GoogleChromeUpdate.exe', session_number=1)
    events = [
        # CreateFile that made a new file: batch category "Write", no table category.
        (
            system,
            EC_FILE_SYSTEM,
            20,
            dict(
                detail=fs_detail(r'C:\Windows\System32\kernel32.dll'),
                extra=struct.pack('<I', 2),
                thread_id=8,
            ),
        ),
        (
            chrome,
            EC_FILE_SYSTEM,
            23,
            dict(
                detail=fs_detail(r'C:\Users\ann\notes.txt'),
                result=0xC0000022,
                duration=5,
                thread_id=9,
            ),
        ),
        (
            chrome,
            EC_REGISTRY,
            0,
            dict(
                detail=reg_open_key(r'HKLM\Software\Vendor', 0x20019),
                result=0xC0000034,
                thread_id=9,
            ),
        ),
        # Plug-and-play, sub-operation 0: batch "StartDevice", filter "PlugAndPlay".
        (
            updater,
            EC_FILE_SYSTEM,
            47,
            dict(detail=fs_detail(r'\Device\Harddisk0', sub_op=0), thread_id=10),
        ),
        # Network operation 12 has no name: batch "TCP <Unknown: 12>", filter "<Unknown: 12>".
        (
            updater,
            EC_NETWORK,
            12,
            dict(
                detail=network_detail('10.0.0.7', 5000, '10.0.0.1', 443),
                result=0x12345,
                thread_id=10,
            ),
        ),
        (
            system,
            EC_PROCESS,
            5,
            dict(
                detail=load_image(0x7FF800000000, 0x1000, r'C:\Windows\System32\ntdll.dll'),
                thread_id=8,
            ),
        ),
        (system, EC_PROFILING, 0, dict(detail=profiling(private_bytes=123456), thread_id=8)),
        (7, EC_FILE_SYSTEM, 25, dict(detail=fs_detail(r'C:\q.txt', sub_op=5), thread_id=11)),
        (chrome, EC_FILE_SYSTEM, 24, dict(detail=fs_detail(r'C:\Users\ann\out.bin'), thread_id=12)),
    ]
    for i, (proc, cls, op, fields) in enumerate(events):
        w.add_event(proc, cls, op, timestamp=T0 + i * SECOND, **fields)
    path = tmp_path_factory.mktemp('filter') / 'mixed.pml'
    return VantrelReaderCore(w.write(str(path)))


ALL = list(range(9))
IN_TABLE = [0, 1, 2, 3, 4, 5, 6, 8]

RULES = [
    # header numbers, compared unsigned: -1 lies beyond every thread id
    (['tid', '>', -1], []),
    (['tid', '<', -1], ALL),
    (['tid', '==', 9], [1, 2]),
    (['event_class', '==', 'Network'], [4]),
    (['event_class', '!=', 3], [2, 4, 5, 6]),
    (['duration', '>', 0.0000004], [1]),
    (['event_index', '>=', 7], [7, 8]),
    (['event_index', '<=', -1], ALL),
    (['timestamp', '>=', '2024-03-14T09:00:07'], [7, 8]),
    (['timestamp', '>', '2024-03-14T09:00:07'], [8]),
    (['timestamp', '==', '2024-03-14T09:00:03.0000000Z'], [3]),
    # process properties, compared signed, decided once per process
    (['pid', '>', -1], IN_TABLE),
    (['pid', '!=', 4], [1, 2, 3, 4, 8]),
    (['session', '==', 1], [1, 2, 3, 4, 8]),
    (['virtualized', '==', True], [1, 2, 8]),
    (['is_64_bit', '==', 'true'], IN_TABLE),
    (['authentication_id', '==', '0:3e7'], IN_TABLE),
    (['process_name', 'regex', 'chrome'], [1, 2, 3, 4, 8]),
    (['process_name', 'regex', '^chrome'], [1, 2, 8]),
    (['user', 'regex', r'corp\\'], [1, 2, 8]),
    # operation and result: exact codes, words and patterns
    (['operation', 'regex', '^readfile$|^WriteFile$'], [1, 8]),
    (['operation', 'regex', '^Load_Image$'], [5]),
    (['operation', 'regex', 'QueryStandardInformation'], [7]),
    (['operation', 'regex', '^PlugAndPlay$'], [3]),
    (['operation', 'regex', 'Plug.*Play'], [3]),
    (['operation', 'regex', 'StartDevice'], []),
    (['operation', 'regex', r'^<Unknown: 12>$'], [4]),
    (['operation', 'regex', 'TCP <Unknown'], []),
    (['result', 'regex', '^ACCESS DENIED$|^NAME NOT FOUND$'], [1, 2]),
    (['result', 'regex', '^0x'], [4]),
    (['result', 'regex', '^success$'], [0, 3, 5, 6, 7, 8]),
    # the table category, not the refined one
    (['category', 'regex', 'Write'], [8]),
    (['category', 'regex', '^$'], [0, 3, 4, 5, 6]),
    (['category', 'regex', 'read'], [1, 2, 7]),
    # path and detail
    (['path', 'regex', 'system32'], [0, 5]),
    (['path', 'regex', r'\\users\\.*\.BIN$'], [8]),
    (['path', 'regex', r'^HKLM\\Software'], [2]),
    (['path', 'regex', r'^10\.0\.0\.7:5000 -> 10\.0\.0\.1:443$'], [4]),
    (['detail', 'regex', r'"Private Bytes": "?123456'], [6]),
    # structure
    ({'NOT': ['pid', '==', 4]}, [1, 2, 3, 4, 7, 8]),
    ({'AND': [['pid', '==', 100], ['path', 'regex', 'notes']]}, [1]),
    ({'OR': [['pid', '==', 200], ['path', 'regex', 'kernel32']]}, [0, 3, 4]),
    ({'OR': [['timestamp', '>=', '2024-03-14T09:00:08'], ['pid', '==', 4]]}, [0, 5, 6, 8]),
    ({'NOT': ['timestamp', '>=', '2024-03-14T09:00:02']}, [0, 1]),
]


@pytest.mark.parametrize('tree, expected', RULES)
def test_rule_selects(capture, tree, expected):
    assert capture.filter_events(tree, 0) == expected


def test_filter_texts_that_differ_from_batch_output(capture):
    ops = [e['operation'] for e in capture.read_events_batch([3, 4], ['operation'], 0)]
    assert ops == ['StartDevice', 'TCP <Unknown: 12>']
    [create] = capture.read_events_batch([0], ['category'], 0)
    assert create['category'] == 'Write'
    assert capture.filter_events(['category', 'regex', 'Write'], 0) == [8]


def test_time_zone_offset_moves_the_rule(capture):
    # 10:00:03 local at UTC+1 is 09:00:03 UTC
    assert capture.filter_events(['timestamp', '==', '2024-03-14T10:00:03'], 3600) == [3]


def test_null_filter_and_thread_counts(capture):
    assert capture.filter_events(None, 0) == ALL
    assert capture.filter_events(filter_tree=None, tz_offset_seconds=0, num_threads=3) == ALL
    tree = {'OR': [['path', 'regex', 'users'], ['tid', '==', 8]]}
    assert {str(capture.filter_events(tree, 0, n)) for n in (0, 1, 2, 64)} == {str([0, 1, 5, 6, 8])}


@pytest.mark.parametrize(
    'narrowed, plain',
    [
        (
            {
                'AND': [
                    ['timestamp', '>=', '2024-03-14T09:00:02'],
                    ['timestamp', '<=', '2024-03-14T09:00:05'],
                ]
            },
            {
                'NOT': {
                    'OR': [
                        ['timestamp', '<', '2024-03-14T09:00:02'],
                        ['timestamp', '>', '2024-03-14T09:00:05'],
                    ]
                }
            },
        ),
        (
            {'AND': [['event_index', '>=', 3], ['path', 'regex', 'c:']]},
            {'AND': [{'NOT': ['event_index', '<', 3]}, ['path', 'regex', 'c:']]},
        ),
        (
            {'AND': [['event_index', '==', 4], ['event_index', '<=', 6]]},
            {'NOT': {'OR': [['event_index', '!=', 4], ['event_index', '>', 6]]}},
        ),
        (
            ['timestamp', '==', '2030-01-01T00:00:00'],
            {'NOT': ['timestamp', '!=', '2030-01-01T00:00:00']},
        ),
    ],
)
def test_narrowing_changes_no_answer(capture, narrowed, plain):
    assert capture.filter_events(narrowed, 0) == capture.filter_events(plain, 0)


# Several processors may stamp events out of order: these go back in time
# twice. Narrowing by bisection would drop matches there.
UNORDERED = [5, 1, 2, 9, 3, 9, 0]


@pytest.fixture(scope='module')
def unordered_capture(tmp_path_factory):
    w = PmlWriter()
    p = w.add_process(process_id=4, process_name='System')
    for s in UNORDERED:
        w.add_event(p, EC_FILE_SYSTEM, 23, timestamp=T0 + s * SECOND, detail=fs_detail('C:\\x'))
    return w.write(str(tmp_path_factory.mktemp('unordered') / 'unordered.pml'))


def _at(s):
    return f'2024-03-14T09:00:0{s}'


@pytest.mark.parametrize(
    'rule, holds',
    [
        (['timestamp', '>=', _at(3)], lambda s: s >= 3),
        (['timestamp', '<=', _at(2)], lambda s: s <= 2),
        (['timestamp', '==', _at(9)], lambda s: s == 9),
        (
            {'AND': [['timestamp', '>=', _at(1)], ['timestamp', '<=', _at(5)]]},
            lambda s: 1 <= s <= 5,
        ),
        ({'AND': [['timestamp', '>', _at(1)], ['event_index', '>=', 2]]}, lambda s: s > 1),
    ],
)
def test_time_stamps_out_of_order(unordered_capture, rule, holds):
    reader = VantrelReaderCore(unordered_capture)
    expected = [i for i, s in enumerate(UNORDERED) if holds(s)]
    if isinstance(rule, dict) and ['event_index', '>=', 2] in rule['AND']:
        expected = [i for i in expected if i >= 2]
    never = ['event_index', '<', 0]  # under an OR nothing narrows the scan
    assert reader.filter_events(rule, 0) == expected
    assert reader.filter_events({'OR': [rule, never]}, 0) == expected
    assert reader.filter_events(rule, 0, 2) == expected


@pytest.fixture(scope='module')
def slow_capture(tmp_path_factory):
    """40 events whose 2000-letter paths make a backtracking pattern slow."""
    w = PmlWriter()
    p = w.add_process(process_id=4, process_name='System')
    for i in range(40):
        w.add_event(p, EC_FILE_SYSTEM, 23, timestamp=T0 + i, detail=fs_detail('a' * 2000))
    w.add_event(p, EC_FILE_SYSTEM, 23, timestamp=T0 + 40, detail=fs_detail('a' * 40 + '!'))
    return w.write(str(tmp_path_factory.mktemp('slow') / 'slow.pml'))


SLOW = [
    'path',
    'regex',
    '(a|b)*[cd]',
]  # no match; tries every start, backtracking through the group


def test_close_stops_a_running_scan(slow_capture):
    # close() does not wait for the slow scan to finish: the scan ends with
    # ScanCancelled, and close() returns only once it has ended (the mapping
    # is never released under a running scan).
    reader = VantrelReaderCore(slow_capture)
    outcome = {}

    def scan():
        try:
            outcome['result'] = reader.filter_events({'OR': [SLOW, ['event_index', '==', 3]]}, 0)
        except ScanCancelled as exc:
            outcome['error'] = str(exc)
        outcome['scan_done'] = time.monotonic()

    worker = threading.Thread(target=scan)
    worker.start()
    time.sleep(0.1)  # the scan runs without the interpreter lock by now
    reader.close()
    closed_at = time.monotonic()
    worker.join()
    assert outcome == {
        'error': 'The capture was closed while a scan was running.',
        'scan_done': outcome['scan_done'],
    }
    assert closed_at >= outcome['scan_done']
    assert reader.event_count == 0
    assert reader.filter_events(SLOW, 0) == []


def test_scans_on_other_threads_run_together(slow_capture):
    reader = VantrelReaderCore(slow_capture)
    results = [None] * 3

    def scan(k):
        tree = {'OR': [['event_index', '==', k], {'AND': [['event_index', '<', 8], SLOW]}]}
        results[k] = reader.filter_events(tree, 0, 2)

    threads = [threading.Thread(target=scan, args=(k,)) for k in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [[0], [1], [2]]


@pytest.mark.parametrize('threads', [1, 2])
def test_runaway_pattern_fails_the_call(slow_capture, threads):
    reader = VantrelReaderCore(slow_capture)
    with pytest.raises(RuntimeError, match='match limit'):
        reader.filter_events(['path', 'regex', '(a+)+$'], 0, threads)
    assert reader.filter_events(['event_index', '==', 40], 0) == [40]  # the reader goes on working


def test_process_indexes_far_apart(pml_file):
    # A table whose largest process index is near 2^32 must not cost a byte
    # per possible index; the answers stay those of a mask.
    w = PmlWriter()
    a = w.add_process(5, process_id=50, process_name='a.exe')
    b = w.add_process(0xFFFFFFFF, process_id=60, process_name='b.exe')
    for proc in (a, b, 0xFFFFFFFE, a):
        w.add_event(proc, EC_PROCESS, 3)
    core = VantrelReaderCore(pml_file(w))
    rules = {
        ('process_name', 'regex', 'B\\.EXE'): [1],
        ('pid', '>=', 50): [0, 1, 3],
        ('pid', '!=', 50): [1],  # event 2's process is not in the table
    }
    for rule, expected in rules.items():
        assert core.filter_events(list(rule), 0) == expected
    assert core.filter_events({'NOT': ['pid', '==', 60]}, 0) == [0, 2, 3]


def test_tree_changed_by_its_own_keys(capture):
    # str() of a key runs the caller's code; a tree that empties itself
    # from there is read as it was when the parse reached it
    core = capture
    tree = {}
    children = []

    class Clears:
        def __init__(self, name, target):
            self.name, self.target = name, target

        def __str__(self):
            self.target.clear()
            return self.name

    tree[Clears('NOT', tree)] = ['pid', '==', 100]
    expected = core.filter_events({'NOT': ['pid', '==', 100]}, 0)
    assert core.filter_events(tree, 0) == expected
    children.extend([{Clears('NOT', children): ['pid', '==', 100]}, ['pid', '==', 100]])
    assert core.filter_events({'OR': children}, 0) == core.filter_events(
        {'OR': [{'NOT': ['pid', '==', 100]}, ['pid', '==', 100]]}, 0
    )


@pytest.mark.parametrize('threads', [1, 2])
def test_results_as_an_array_of_8_byte_integers(unordered_capture, threads):
    import array

    reader = VantrelReaderCore(unordered_capture)
    for tree in (['timestamp', '>=', _at(3)], ['event_index', '<', 0], None):
        got = reader.filter_events(tree, 0, threads, None, True)
        assert isinstance(got, array.array) and got.typecode == 'q'
        assert got.tolist() == reader.filter_events(tree, 0, threads)


LONG_PATH = 'C:\\' + 'x' * 1500 + 'Needle' + 'y' * 1300 + 'END'


@pytest.mark.parametrize(
    'pattern',
    [
        'needle',
        '(?<=x)needle',
        '(?<=y)needle',
        '^c:\\\\x+needle',
        '^x',
        'end$',
        'y$',
        'needley+end$',
        '\\bneedle',
        'x{1499}needle',
        'x{1501}needle',
        '$',
        '^',
        'needle(?=y{1300}end)',
    ],
)
def test_long_texts_are_searched_as_a_whole(pml_file, pattern):
    # Texts longer than one slice of start positions are searched a slice
    # at a time; the answer is that of one search over the whole text.
    import re

    w = PmlWriter()
    p = w.add_process(process_id=4, process_name='System')
    w.add_event(p, EC_FILE_SYSTEM, 23, timestamp=T0, detail=fs_detail(LONG_PATH))
    reader = VantrelReaderCore(pml_file(w))
    expected = [0] if re.search(pattern, LONG_PATH, re.IGNORECASE) else []
    assert reader.filter_events(['path', 'regex', pattern], 0) == expected
