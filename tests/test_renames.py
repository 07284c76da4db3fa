"""Files followed through renames: a chain of renames across folders, a
failed rename that changes nothing, a name used again by another file, and
the sample's download renamed into place, against hand-computed tables."""

import json
import os
import struct
import subprocess
import sys

import pytest

import vantrel_reader
from vantrel_reader.renames import follow

from pml_writer import (
    EC_FILE_SYSTEM,
    EC_PROCESS,
    PmlWriter,
    filetime,
    fs_detail,
    fs_rename_tail,
    io_read_write,
    process_create,
)

SAMPLE = os.path.join(os.path.dirname(__file__), '..', 'samples', 'sample.pml')
T0 = filetime('2024-05-01T10:00:00.0000000Z')
SUCCESS, ACCESS_DENIED = 0, 0xC0000022
FS_CREATE, FS_WRITE, FS_READ, FS_SET_INFO = 20, 24, 23, 26
A = 'C:\\dl\\a.tmp'
B = 'C:\\dl\\b.tmp'
C = 'C:\\Users\\x\\app\\c.exe'
D = 'C:\\Users\\x\\app\\d.exe'


def chain_capture(path):
    w = PmlWriter(computer_name='WS-RENAME')
    writer = w.add_process(process_id=100, process_name='writer.exe')
    runner = w.add_process(process_id=200, process_name='runner.exe')
    clock = iter(range(T0, T0 + 10**9, 10_000))

    def ev(proc, cls, op, detail, **kw):
        return w.add_event(proc, cls, op, detail=detail, timestamp=next(clock), **kw)

    def write(p, n):
        ev(
            writer,
            EC_FILE_SYSTEM,
            FS_WRITE,
            fs_detail(p, io=io_read_write(8, 0, n)),
            extra=struct.pack('<I', n),
        )

    def rename(old, new, result=SUCCESS):
        ev(
            writer,
            EC_FILE_SYSTEM,
            FS_SET_INFO,
            fs_detail(old, sub_op=10, tail=fs_rename_tail(new, 8)),
            result=result,
        )

    ev(writer, EC_FILE_SYSTEM, FS_CREATE, fs_detail(A))  # 0
    write(A, 100)  # 1
    rename(A, 'b.tmp')  # 2: in its folder
    write(B, 50)  # 3
    rename(B, '\\??\\' + C)  # 4: across folders
    rename(C, '\\??\\' + D, ACCESS_DENIED)  # 5: failed
    write(A, 7)  # 6: a new file, old name
    ev(runner, EC_PROCESS, 1, process_create(300, C, C))  # 7
    ev(
        runner,
        EC_FILE_SYSTEM,
        FS_READ,
        fs_detail(C, io=io_read_write(8, 0, 10)),
        extra=struct.pack('<I', 10),
    )  # 8
    return w.write(path)


@pytest.fixture(scope='module')
def chain(tmp_path_factory):
    return chain_capture(str(tmp_path_factory.mktemp('renames') / 'chain.pml'))


# follow(): (renames, expected spans as (key, first, last, final, earlier)).
LAST = (1 << 63) - 1
FOLLOW_CASES = [
    (
        'chain',
        [(2, 'a', 'b'), (4, 'b', 'c')],
        [
            ('a', 0, 2, 'c', ('a', 'b')),
            ('b', 3, 4, 'c', ('a', 'b')),
            ('c', 5, LAST, 'c', ('a', 'b')),
        ],
    ),
    (
        'name used again',
        [(1, 'a', 'b'), (5, 'a', 'c')],
        [
            ('a', 0, 1, 'b', ('a',)),
            ('a', 2, 5, 'c', ('a',)),
            ('b', 2, LAST, 'b', ('a',)),
            ('c', 6, LAST, 'c', ('a',)),
        ],
    ),
    (
        'replaces a renamed file',
        [(1, 'a', 'x'), (3, 'b', 'x')],
        [
            ('a', 0, 1, 'x', ('a',)),
            ('b', 0, 3, 'x', ('b',)),
            ('x', 2, 3, 'x', ('a',)),
            ('x', 4, LAST, 'x', ('b',)),
        ],
    ),
    (
        'back and forth',
        [(1, 'a', 'b'), (2, 'b', 'a')],
        [('a', 0, 1, 'a', ('b',)), ('a', 3, LAST, 'a', ('b',)), ('b', 2, 2, 'a', ('b',))],
    ),
    ('letter case', [(1, 'A', 'a')], [('a', 0, 1, 'a', ('A',)), ('a', 2, LAST, 'a', ('A',))]),
]


@pytest.mark.parametrize('label,renames,expected', FOLLOW_CASES, ids=[c[0] for c in FOLLOW_CASES])
def test_follow(label, renames, expected):
    got = [
        (s.key, s.first_event, s.last_event, s.final_name, s.earlier_names) for s in follow(renames)
    ]
    assert got == sorted(expected)


def test_files_summary_follows_the_chain(chain):
    with vantrel_reader.open(chain) as cap:
        rows = {r['path']: r for r in cap.summary('files').to_pylist()}
    # events 0-5 and 8 are the file that ends as c.exe; event 6 the new a.tmp
    assert set(rows) == {C, A}
    assert (
        rows[C]['events'],
        rows[C]['writes'],
        rows[C]['bytes_written'],
        rows[C]['bytes_read'],
    ) == (7, 2, 150, 10)
    assert rows[C]['earlier_names'] == [A, B]
    assert (
        rows[A]['events'],
        rows[A]['writes'],
        rows[A]['bytes_written'],
        rows[A]['earlier_names'],
    ) == (1, 1, 7, [])


def test_cross_and_report_follow_renames(chain):
    with vantrel_reader.open(chain) as cap:
        cross = cap.summary('cross').to_pylist()
        assert {(r['path'], r['writer_name'], r['access'], r['reader_name']) for r in cross} == {
            (C, 'writer.exe', 'read', 'runner.exe'),
            (C, 'writer.exe', 'execute', 'runner.exe'),
        }
        from vantrel_reader.report import _NOTABLE_SQL
        from vantrel_reader.summary import Summaries

        executed = Summaries(cap).sql(_NOTABLE_SQL['executed']).to_pylist()
    assert [(r['path'], r['earlier_names'], r['writers']) for r in executed] == [
        (C, [A, B], ['writer.exe (100)'])
    ]


def test_diff_reports_the_final_name(chain, tmp_path):
    base = PmlWriter().write(str(tmp_path / 'base.pml'))
    with vantrel_reader.open(base) as b, vantrel_reader.open(chain) as c:
        files = b.diff(c).files
    assert [f['item'] for f in files] == [C]
    assert files[0]['detail'] == f'renamed from {A}, {B}'
    # its write-category events: the create (0), writes (1, 3), renames (2, 4)
    # and the failed rename (5)
    assert files[0]['count'] == 6


def test_sample_credits_the_download_to_updater_exe():
    out = subprocess.run(
        [sys.executable, '-m', 'vantrel_reader', 'summary', 'files', SAMPLE, '--format', 'json'],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    rows = {r['path'].rsplit('\\', 1)[-1]: r for r in json.loads(out)}
    assert rows['updater.exe']['bytes_written'] == 73_728
    assert [n.rsplit('\\', 1)[-1] for n in rows['updater.exe']['earlier_names']] == [
        'dl7731.partial'
    ]
    assert 'dl7731.partial' not in rows
