"""Hostile captures: tables whose counts and string references claim far more
than the file holds must open in time and memory of the order of the file,
and still list exactly what the format defines; a capture that shrinks while
open must not bring the interpreter down; nothing is ever written to it.

Each capture is opened in a child interpreter under a CPU-time and
address-space ceiling (generous: they catch blow-ups, they do not measure
speed), which prints a JSON summary of what it read. Long texts are
summarised as [length, sha1] on both sides."""

import itertools
import json
import os
import resource
import struct
import subprocess
import sys
import textwrap

import pytest

from listing_summary import rows
from pml_writer import EC_PROCESS, Module, PmlWriter, thread_create

CPU_SECONDS = 10
MEMORY_BYTES = 1 << 30
# Under AddressSanitizer (make test-sanitize) the address space cannot be
# limited (the shadow memory reserves terabytes); ASan's own RSS limit stands
# in, and the instrumented code gets more time.
SANITIZED = 'libasan' in os.environ.get('LD_PRELOAD', '')

TEXT_FIELDS = [
    'integrity',
    'user',
    'process_name',
    'image_path',
    'command_line',
    'company',
    'version',
    'description',
]
MODULE_TEXTS = ['path', 'version', 'company', 'description']
PROCESS_FIELDS = ['process_index', 'process_name', 'command_line', 'user', 'image_path']

CHILD = textwrap.dedent(
    '''
    import json, sys
    sys.path.insert(0, %r)
    from listing_summary import rows
    from vantrel_reader import VantrelReaderCore

    path, listing, modules_of, events = sys.argv[1], sys.argv[2] == '1', json.loads(sys.argv[3]), int(sys.argv[4])
    core = VantrelReaderCore(path)
    result = {'event_count': core.event_count}
    if listing:
        result['processes'] = rows(core.processes(0))
    result['modules'] = {str(i): rows(core.process_modules(i)) for i in modules_of}
    if events:
        batch = core.read_events_batch(list(range(events)), %r, 0)
        result['events'] = rows(batch)
    core.close()
    print(json.dumps(result))
'''
    % (os.path.dirname(os.path.abspath(__file__)), PROCESS_FIELDS)
)


def read_limited(path, listing=True, modules_of=(), events=0):
    """Opens and reads the capture in a child under the ceilings; returns
    its summary."""
    cpu = CPU_SECONDS * (4 if SANITIZED else 1)
    env = dict(os.environ)
    if SANITIZED:
        env['ASAN_OPTIONS'] = (
            env.get('ASAN_OPTIONS', '') + f':hard_rss_limit_mb={3 * MEMORY_BYTES >> 20}'
        )

    def limits():
        resource.setrlimit(resource.RLIMIT_CPU, (cpu, cpu))
        if not SANITIZED:
            resource.setrlimit(resource.RLIMIT_AS, (MEMORY_BYTES, MEMORY_BYTES))

    proc = subprocess.run(
        [
            sys.executable,
            '-c',
            CHILD,
            path,
            '1' if listing else '0',
            json.dumps(list(modules_of)),
            str(events),
        ],
        env=env,
        preexec_fn=limits,
        capture_output=True,
        text=True,
        timeout=300,
        cwd=os.path.dirname(path),
    )
    assert proc.returncode == 0, f'child ended with {proc.returncode}: {proc.stderr[-3000:]}'
    return json.loads(proc.stdout)


def process_row(index, texts, **numbers):
    """The listing's dict of a record written with default numbers."""
    row = {
        'process_index': index,
        'pid': 0,
        'parent_pid': 0,
        'parent_process_index': 0,
        'authentication_id': 0,
        'session': 0,
        'start_time': '0',
        'end_time': '0',
        'virtualized': 0,
        'is_64_bit': True,
    }
    row.update(numbers)
    row.update(texts)
    return row


def raw_record(index, string_indexes, module_count=0, p=8):
    """A process record of a 64-bit capture with the given eight string
    indexes, all numbers 0 but the index and the 64-bit flag."""
    return (
        struct.pack('<IIIIQI4xQQII8I', index, 0, 0, 0, 0, 0, 0, 0, 0, 1, *string_indexes)
        + bytes(8 + p)
        + struct.pack('<I', module_count)
    )


def with_tables(w, process_region=None, strings_region=None):
    """Lays out w with hand-made process and/or strings table regions."""
    if process_region is not None:
        w._process_table = lambda: process_region
    if strings_region is not None:
        w._strings_table = lambda: strings_region
    return w


def expected_string(region, count, index):
    """What the strings table gives for an index (plain reading of the
    format: offsets past the region read as 0, bodies that do not fit are
    empty, a body ends at its first NUL unit)."""
    if index >= count:
        return ''
    at = 4 + 4 * index
    e = struct.unpack_from('<I', region, at)[0] if at + 4 <= len(region) else 0
    if e + 4 > len(region):
        return ''
    length = struct.unpack_from('<I', region, e)[0]
    if length == 0 or e + 4 + length > len(region):
        return ''
    units = region[e + 4 : e + 4 + length // 2 * 2]
    text = units.decode('utf-16-le', 'surrogatepass')
    return text.split('\0', 1)[0]


WS = ' \t\r\n'


def trimmed(texts):
    return {k: (v.strip(WS) if k == 'command_line' else v.rstrip(WS)) for k, v in texts.items()}


def test_million_records_naming_one_record_with_100000_modules(pml_file):
    # 1,000,000 entries of the process table all give the offset of one
    # record, which claims 100,000 modules: two are written, the rest lie past
    # the table and read as zeros, naming string 0, a long one.
    w = PmlWriter()
    long_text = 'L' * 300_000
    w.add_string(long_text)
    w.add_process(
        7,
        process_name='app.exe',
        user=0,
        command_line='  run  ',
        module_count=100_000,
        modules=[
            Module(0x400000, 0x1000, r'C:\app.exe', '1.0', 'Co', 'App', 9),
            Module(0x7FF000000000, 0x2000, r'C:\ntdll.dll'),
        ],
    )
    m = 1_000_000
    record = w._process_record(w.processes[0])
    w = with_tables(
        w, struct.pack('<I', m) + bytes(4 * m) + struct.pack(f'<{m}I', *[4 + 8 * m] * m) + record
    )
    got = read_limited(pml_file(w), modules_of=[7])

    texts = dict.fromkeys(TEXT_FIELDS, '') | {
        'process_name': 'app.exe',
        'user': long_text,
        'command_line': 'run',
    }
    assert got['processes'] == rows([process_row(7, texts, authentication_id=0x3E7)])
    zero = {'base_address': 0, 'size': 0, 'timestamp': 0} | dict.fromkeys(MODULE_TEXTS, long_text)
    first = {
        'base_address': 0x400000,
        'size': 0x1000,
        'path': r'C:\app.exe',
        'version': '1.0',
        'company': 'Co',
        'description': 'App',
        'timestamp': 9,
    }
    second = {
        'base_address': 0x7FF000000000,
        'size': 0x2000,
        'path': r'C:\ntdll.dll',
        'version': '',
        'company': '',
        'description': '',
        'timestamp': 0,
    }
    order = ['base_address', 'size', 'path', 'version', 'company', 'description', 'timestamp']
    expected = [{k: mod[k] for k in order} for mod in [first, second] + [zero] * 99_998]
    assert got['modules'] == {'7': rows(expected)}


def test_million_distinct_overlapping_records(pml_file):
    # 1,000,000 records, each at the next 4-byte step of a run of counting
    # words, so each reads its own process index j (and pid j + 1); their
    # string indexes lie past the strings table and give empty texts. (The
    # listing of a million processes is itself far larger than the file.)
    m = 1_000_000
    w = PmlWriter()
    w.add_string('only')
    w = with_tables(w, struct.pack(f'<I{m}I{m}I', m, *range(m), *range(4, 4 + 4 * m, 4)))
    for j in (0, 1, 500_000, m - 30):
        w.add_event(j, EC_PROCESS, 3, detail=thread_create(j))
    got = read_limited(pml_file(w), listing=False, events=4)
    empty = dict.fromkeys(PROCESS_FIELDS[1:], '')
    assert got['events'] == rows(
        [
            {'event_index': e, 'process_index': j} | empty
            for e, j in enumerate((0, 1, 500_000, m - 30))
        ]
    )


def test_entries_past_the_process_region_name_the_record_at_its_start(pml_file):
    # A count of a million over a table of one record: the index and offset
    # words all lie past the region and read as offset 0, the record at the
    # table start (whose index is the count word). Found by fuzzing: each of
    # those entries used to be decoded one by one.
    w = PmlWriter()
    w.add_process(1_000_000, process_id=4242, process_name='first.exe')
    got = read_limited(pml_file(with_tables(w, w._process_record(w.processes[0]))))
    texts = dict.fromkeys(TEXT_FIELDS, '') | {'process_name': 'first.exe'}
    assert got['processes'] == rows(
        [process_row(1_000_000, texts, pid=4242, authentication_id=0x3E7)]
    )

    # Entry 0 lies inside (offset 4: index 3, pid 50); entries 1 and 2 do not
    # and name the record at offset 0 (index 3, the count), read after it.
    w = with_tables(PmlWriter(), struct.pack('<IIIII', 3, 3, 50, 60, 4) + b'\0\0')
    got = read_limited(pml_file(w))
    assert got['processes'] == rows(
        [
            process_row(
                3,
                dict.fromkeys(TEXT_FIELDS, ''),
                pid=3,
                parent_pid=50,
                parent_process_index=60,
                is_64_bit=False,
            )
        ]
    )


def test_every_text_of_many_records_names_one_huge_string(pml_file):
    # 20,000 processes whose eight texts all name one string of 2 million
    # characters, whitespace around a letter, so trimming has work to do.
    half = 1_000_000
    huge = ' ' * half + 'z' + '\t' * half
    w = PmlWriter()
    index = w.add_string(huge)
    count = 20_000
    for i in range(count):
        w.add_process(i, **dict.fromkeys(TEXT_FIELDS, index))
    for i in range(0, count, 1000):
        w.add_event(i, EC_PROCESS, 3, detail=thread_create(i))
    got = read_limited(pml_file(w), events=count // 1000)

    texts = trimmed(dict.fromkeys(TEXT_FIELDS, huge))
    assert got['processes'] == rows(
        [process_row(i, texts, authentication_id=0x3E7) for i in range(count)]
    )
    assert got['events'] == rows(
        [
            {
                'event_index': e,
                'process_index': e * 1000,
                'process_name': texts['process_name'],
                'command_line': 'z',
                'user': texts['user'],
                'image_path': texts['image_path'],
            }
            for e in range(count // 1000)
        ]
    )


def test_strings_count_of_four_billion(pml_file):
    # Indexes below the count but past the stored entries read offset 0: the
    # count word itself, a length that does not fit, so the empty string.
    w = PmlWriter()
    w.add_string('zero')
    w.add_string('one ')
    w.add_process(
        3,
        integrity=1,
        user=0,
        process_name=4_000_000_000,
        image_path=0xFFFFFFFF,
        command_line=1,
        modules=[Module(1, 2, 1, 0, 4_000_000_000, 0xFFFFFFFF)],
    )
    w.strings_count = 0xFFFFFFFF
    got = read_limited(pml_file(w), modules_of=[3])
    texts = {
        'integrity': 'one',
        'user': 'zero',
        'process_name': '',
        'image_path': '',
        'command_line': 'one',
        'company': '',
        'version': '',
        'description': '',
    }
    assert got['processes'] == rows([process_row(3, texts, authentication_id=0x3E7)])
    assert got['modules']['3'] == rows(
        [
            {
                'base_address': 1,
                'size': 2,
                'path': 'one ',
                'version': 'zero',
                'company': '',
                'description': '',
                'timestamp': 0,
            }
        ]
    )


def overlapping_capture(records, bodies_units):
    """A capture whose strings table names overlapping bodies: entry i is the
    offset B + 2i inside a run of U+0001 units, so each entry reads the
    length word 0x00010001 (32,768 units) starting two bytes after the last.
    Record j names entries 7j .. 7j+6 and one plain name string of its own."""
    n_overlap = 7 * records
    names = [f'p{j}.exe ' for j in range(records)]
    n = n_overlap + records
    table_start = 4 + 4 * n
    run = struct.pack('<H', 1) * bodies_units
    name_bodies = [(name + '\0').encode('utf-16-le') for name in names]
    name_at = table_start + len(run)
    offsets = [table_start + 2 * i for i in range(n_overlap)]
    for body in name_bodies:
        offsets.append(name_at)
        name_at += 4 + len(body)
    strings = (
        struct.pack(f'<I{n}I', n, *offsets)
        + run
        + b''.join(struct.pack('<I', len(b)) + b for b in name_bodies)
    )
    record_texts = [
        list(range(7 * j, 7 * j + 2)) + [n_overlap + j] + list(range(7 * j + 2, 7 * j + 7))
        for j in range(records)
    ]
    recs = [raw_record(j, idx) for j, idx in enumerate(record_texts)]
    rec_offsets = list(itertools.accumulate((len(r) for r in recs[:-1]), initial=4 + 8 * records))
    process = struct.pack(
        f'<I{records}I{records}I', records, *range(records), *rec_offsets
    ) + b''.join(recs)
    w = with_tables(PmlWriter(), process, strings)
    for j in range(0, records, max(1, records // 16)):
        w.add_event(j, EC_PROCESS, 3, detail=thread_create(j))
    return w, strings, n, record_texts


@pytest.mark.parametrize('records', [40, 30_000])
def test_strings_whose_bodies_overlap(pml_file, records):
    # 30,000 records name 210,000 distinct, overlapping 32,768-unit bodies:
    # converted all at open they would take 7 GB. Opening and reading events
    # touches only what is asked for; the full listing (whose answer is that
    # large) is checked on the small capture, against a plain reading.
    w, strings, n, record_texts = overlapping_capture(records, 7 * records * 2 + 40_000)
    big = records > 1000
    got = read_limited(
        pml_file(w), listing=not big, modules_of=[0, records - 1], events=len(w.events)
    )

    def texts_of(j):
        return trimmed(
            {f: expected_string(strings, n, i) for f, i in zip(TEXT_FIELDS, record_texts[j])}
        )

    assert expected_string(strings, n, 5) == '\x01' * 32_768
    assert texts_of(3)['process_name'] == 'p3.exe'
    if not big:
        assert got['processes'] == rows([process_row(j, texts_of(j)) for j in range(records)])
    assert got['modules'] == {'0': [], str(records - 1): []}
    assert got['events'] == rows(
        [
            {'event_index': e, 'process_index': ev.process_index}
            | {f: texts_of(ev.process_index)[f] for f in PROCESS_FIELDS[1:]}
            for e, ev in enumerate(w.events)
        ]
    )


TRUNCATE_CHILD = textwrap.dedent('''
    import json, os, sys
    from vantrel_reader._pml_core import VantrelReaderCore

    path, size = sys.argv[1], int(sys.argv[2])
    core = VantrelReaderCore(path)
    os.truncate(path, size)
    calls = {
        'processes': lambda: core.processes(0),
        'process_modules': lambda: core.process_modules(5),
        'read_events_batch': lambda: core.read_events_batch([0, 1], ['path', 'detail', 'process_name'], 0),
        'filter_events': lambda: core.filter_events({'OR': [['pid', '>', 0], ['path', 'regex', 'x']]}, 0, 1),
        'event_count': lambda: core.event_count,
        'system_details': lambda: sorted(core.system_details()),
    }
    out = {}
    for name, call in calls.items():
        try:
            call()
            out[name] = 'ok'
        except Exception as exc:
            # a RuntimeError (the package's CaptureError derives from it)
            out[name] = ['RuntimeError' if isinstance(exc, RuntimeError) else type(exc).__name__, str(exc)]
    core.close()
    out['after_close'] = [core.processes(0), core.event_count]
    print(json.dumps(out))
''')


@pytest.mark.parametrize('size', [0, 4096, 'events'])
def test_capture_truncated_while_open(pml_file, size):
    # The shrunk file is refused by every member that would read the mapping,
    # with the interpreter alive; what was decoded at open still answers.
    w = PmlWriter()
    w.add_process(5, process_name='app.exe', modules=[Module(0x400000, 0x1000, r'C:\app.exe')])
    for i in range(2):
        w.add_event(5, EC_PROCESS, 3, detail=thread_create(i) + bytes(5000))
    path = pml_file(w)
    new_size = w.layout['event_offsets'][1] + 10 if size == 'events' else size
    proc = subprocess.run(
        [sys.executable, '-c', TRUNCATE_CHILD, path, str(new_size)],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=os.path.dirname(path),
    )
    assert proc.returncode == 0, f'child ended with {proc.returncode}: {proc.stderr[-3000:]}'
    refused = ['RuntimeError', 'Capture file was truncated while open.']
    assert json.loads(proc.stdout) == {
        'processes': refused,
        'process_modules': refused,
        'read_events_batch': refused,
        'filter_events': refused,
        'event_count': 'ok',
        'system_details': 'ok',
        'after_close': [[], 0],
    }


def test_reading_never_writes_the_capture(pml_file):
    w = PmlWriter()
    w.add_process(1, process_name='a.exe', modules=[Module(1, 2, 'm.dll')])
    w.add_event(1, EC_PROCESS, 3, detail=thread_create(1))
    path = pml_file(w)
    os.chmod(path, 0o444)
    before = (open(path, 'rb').read(), os.stat(path).st_mtime_ns)
    read_limited(path, modules_of=[1], events=1)
    assert (open(path, 'rb').read(), os.stat(path).st_mtime_ns) == before
