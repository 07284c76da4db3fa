"""Writes the fixtures of the native tests into one directory (the build
runs it, see CMakeLists.txt):

- the captures the reader and filter tests open, laid out by the project's
  writer (tests/pml_writer.py);
- detail_cases.inc, the file-system and registry handler cases of
  tests/data/detail_cases.json as C++ initialisers (the Python suites read
  the same table with json).

Usage: make_fixtures.py OUTPUT_DIR
"""

import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, TESTS)

from pml_writer import (  # noqa: E402
    EC_FILE_SYSTEM,
    EC_NETWORK,
    EC_PROFILING,
    EC_REGISTRY,
    EPOCH_AS_FILETIME,
    TICKS_PER_SECOND,
    PmlWriter,
    fs_detail,
    network_detail,
    pml_str,
    profiling,
    reg_open_key,
)

DETAIL_CASES = os.path.join(TESTS, 'data', 'detail_cases.json')

T2024 = EPOCH_AS_FILETIME + 1704067200 * TICKS_PER_SECOND  # 2024-01-01T00:00:00 UTC


def unreadable(w, events):
    """Points the offset entries of `events` 51 bytes before the end of the
    file, so that their 52-byte headers run past it."""
    size = len(w.to_bytes())
    w.offset_overrides.update({i: size - 51 for i in events})
    return w


def mixed():
    """One event of each filter rule kind's interest. Process 5 (event 6) is
    not in the process table; event 8 is unreadable."""
    w = PmlWriter()
    for index, pid, session, name in (
        (0, 4, 0, 'System'),
        (1, 100, 0, 'chrome.exe'),
        (2, 200, 1, 'GoogleChromeUpdate.exe'),
    ):
        w.add_process(index, process_id=pid, session_number=session, process_name=name)
    events = [
        # CreateFile whose extra data reports a new file: "Write" in batch
        # output, but no table category.
        (
            0,
            8,
            EC_FILE_SYSTEM,
            20,
            0,
            0,
            [],
            fs_detail(r'C:\Windows\System32\kernel32.dll'),
            b'\2\0\0\0',
        ),
        (
            1,
            9,
            EC_FILE_SYSTEM,
            23,
            5,
            0xC0000022,
            [0x1111111111111111] * 2,
            fs_detail(r'C:\Users\a\file.txt'),
            None,
        ),
        (
            1,
            9,
            EC_REGISTRY,
            0,
            0,
            0xC0000034,
            [],
            reg_open_key(pml_str(r'HKLM\Software\Test', ascii=True), 0),
            None,
        ),
        # Plug-and-play with sub-operation 0: "StartDevice" in batch output.
        (2, 10, EC_FILE_SYSTEM, 47, 0, 0, [], fs_detail('\\Device\\X'), None),
        # Network operation 12 has no name; batch output adds "TCP ".
        (
            2,
            10,
            EC_NETWORK,
            12,
            0,
            0x12345,
            [],
            network_detail('10.0.0.7', 5000, '10.0.0.1', 80),
            None,
        ),
        (
            0,
            8,
            EC_NETWORK,
            2,
            0,
            0,
            [],
            network_detail('10.0.0.5', 5000, '10.0.0.1', 53, tcp=False),
            None,
        ),
        (5, 11, EC_FILE_SYSTEM, 25, 0, 0, [], fs_detail(r'C:\q.txt', sub_op=5), None),
        (0, 8, EC_PROFILING, 0, 0, 0, [], profiling(private_bytes=123456), None),
        (0, 8, EC_FILE_SYSTEM, 23, 0, 0, [], b'', None),
    ]
    for n, (proc, tid, cls, op, duration, result, stack, detail, extra) in enumerate(events, 1):
        w.add_event(
            proc,
            cls,
            op,
            thread_id=tid,
            duration=duration,
            timestamp=T2024 + n,
            result=result,
            stack=stack,
            detail=detail,
            extra=extra,
        )
    return unreadable(w, [8])


def time_ordered():
    """50 file-system events, two per second from 2024-01-01T00:00:00 UTC."""
    w = PmlWriter()
    w.add_process(0, process_id=4, process_name='System')
    for i in range(50):
        w.add_event(
            0,
            EC_FILE_SYSTEM,
            23,
            thread_id=i % 3,
            timestamp=T2024 + TICKS_PER_SECOND * (i // 2),
            detail=fs_detail(r'C:\a.txt' if i % 5 else r'C:\b.txt'),
        )
    return w


def large():
    """400,001 events (two filter workers' worth): header-only records, with a
    file-system path every 1000 events; the path of event 399,000 is made to
    trip the match limit of a pathological pattern."""
    w = PmlWriter()
    w.add_process(0, process_id=4, process_name='System')
    for i in range(400001):
        if i % 1000:
            w.add_event(0, 0, 0, thread_id=i % 7)
            continue
        path = r'C:\Windows\System32\x.dll' if i % 3000 else r'C:\Temp\y.txt'
        if i == 399000:
            path = 'a' * 40 + '!'
        w.add_event(0, EC_FILE_SYSTEM, 23, thread_id=i % 7, detail=fs_detail(path))
    return w


def stamps(values, bad=()):
    """File-system events with only their time stamps set; no processes."""
    w = PmlWriter()
    for value in values:
        w.add_event(0, EC_FILE_SYSTEM, 0, timestamp=value)
    return unreadable(w, bad)


CAPTURES = {
    'filter_mixed.pml': mixed,
    'filter_time_ordered.pml': time_ordered,
    'filter_large.pml': large,
    'stamps_sorted.pml': lambda: stamps([5, 7, 7, 9]),
    'stamps_last_unreadable.pml': lambda: stamps([5, 7, 7, 9], bad=[3]),
    'stamps_empty.pml': lambda: stamps([]),
    'stamps_three.pml': lambda: stamps([1, 2, 3]),
}


# ---------------------------------------------------------------------------
# The handler table as C++ initialisers.


def c_string(text):
    """A C++ string literal of the UTF-8 bytes of `text`; octal escapes for
    everything but printable ASCII (they never run into the next character)."""
    out = []
    for byte in text.encode('utf-8'):
        ch = chr(byte)
        if ch in '"\\?' or not 0x20 <= byte < 0x7F:
            out.append('\\%03o' % byte)
        else:
            out.append(ch)
    return '"' + ''.join(out) + '"'


def optional_int(value, absent):
    return absent if value is None else int(value)


def detail_cases_inc(cases):
    lines = [
        '// Written by tests/native/make_fixtures.py from tests/data/detail_cases.json.',
        '// class, group, name, pointer size, operation, detail, cut, extra present, extra,',
        '// region size, bytes in the file, time-zone offset, expected',
    ]
    for c in cases:
        lines.append(
            '{%s, %s, %s, %d, %d, %s, %d, %s, %s, %d, %d, %d, %s},'
            % (
                c_string(c['class']),
                c_string(c['group']),
                c_string(c['name']),
                optional_int(c.get('pointer_size'), 0),
                c['operation'],
                c_string(c['detail']),
                c.get('cut', 0),
                'true' if c.get('extra') is not None else 'false',
                c_string(c.get('extra') or ''),
                optional_int(c.get('region_size'), -1),
                optional_int(c.get('file_bytes'), -2),
                c.get('tz_offset', 0),
                c_string(c['expected']),
            )
        )
    return '\n'.join(lines) + '\n'


def write(path, data):
    tmp = path + '.tmp'
    with open(tmp, 'wb') as f:
        f.write(data)
    os.replace(tmp, path)


def main(argv):
    if len(argv) != 2:
        sys.exit(__doc__)
    out = argv[1]
    os.makedirs(out, exist_ok=True)
    for name, build in CAPTURES.items():
        write(os.path.join(out, name), build().to_bytes())
    with open(DETAIL_CASES, encoding='utf-8') as f:
        cases = json.load(f)
    write(os.path.join(out, 'detail_cases.inc'), detail_cases_inc(cases).encode())


if __name__ == '__main__':
    main(sys.argv)
