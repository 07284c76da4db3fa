"""Saving selected events as a capture of their own: every field of every
saved event reads as the original's, the file is a valid capture, and a
saved capture saved again is the same bytes."""

import os
import random
import struct

import pytest

import vantrel_reader
from vantrel_reader import open as open_capture
from vantrel_reader.cli import main
from vantrel_reader.errors import ArgumentError
from vantrel_reader.fields import FIELD_NAMES

import make_sample
import pml_writer
from salvage_captures import mixed_capture

ALL_FIELDS = [f for f in FIELD_NAMES if f != 'event_index']


@pytest.fixture(scope='module', params=['sample', 'mixed64', 'mixed32'])
def source(request, tmp_path_factory):
    """(path, every event with every field, processes by index)."""
    if request.param == 'sample':
        w = make_sample.build()
    else:
        w = mixed_capture(is_64bit=request.param == 'mixed64', n=400, seed=7)
    path = tmp_path_factory.mktemp('save') / f'{request.param}.pml'
    w.write(path)
    with open_capture(path) as cap:
        events = list(cap.events(fields=ALL_FIELDS))
        procs = {p['process_index']: p for p in cap.processes()}
    return str(path), events, procs


# (filter, the same selection as a predicate over the event dicts)
FILTERS = [
    (None, lambda e: True),
    ('event_class == "Registry"', lambda e: e['event_class'] == 'Registry'),
    (
        'event_class == "Network" or operation == "CreateFile"',
        lambda e: e['event_class'] == 'Network' or e['operation'] == 'CreateFile',
    ),
    ('result != "SUCCESS"', lambda e: e['result'] != 'SUCCESS'),
    ('path contains "documents"', lambda e: 'documents' in e['path'].lower()),
    ('pid == 999999', lambda e: False),
]


def random_filters(events, seed):
    """Filters on a random process and a random operation."""
    rnd = random.Random(seed)
    pid = rnd.choice(events)['pid']
    op = rnd.choice(events)['operation']
    return [
        (f'pid == {pid}', lambda e: e['pid'] == pid),
        (
            f'operation == "{op}" and pid != {pid}',
            lambda e: e['operation'] == op and e['pid'] != pid,
        ),
    ]


def strip_index(events):
    return [{k: v for k, v in e.items() if k != 'event_index'} for e in events]


def test_the_tests_write_with_the_package_writer():
    assert pml_writer is vantrel_reader.pml_writer


@pytest.mark.parametrize('seed', [1, 2])
def test_saved_events_read_as_the_originals(source, tmp_path, seed):
    path, events, procs = source
    for where, keep in FILTERS + random_filters(events, seed):
        out = tmp_path / 'subset.pml'
        with open_capture(path) as cap:
            n = cap.save(out, where)
            details = cap.system_details
        expected = [e for e in events if keep(e)]
        assert n == len(expected), where
        with open_capture(out) as saved:
            got = list(saved.events(fields=ALL_FIELDS))
            assert saved.read_fallbacks() == {}
            assert strip_index(got) == strip_index(expected), where
            assert saved.system_details == details
            saved_procs = {p['process_index']: p for p in saved.processes()}
            assert saved.read_fallbacks() == {}
            for index, proc in saved_procs.items():
                assert proc == procs[index]
                with open_capture(path) as cap:
                    assert saved.modules(index) == cap.modules(index)
            # every process an event names, and its ancestors
            named = {e['process_index'] for e in got if e['process_index'] in procs}
            assert named <= set(saved_procs)
            for index in saved_procs:
                parent = procs[index]['parent_process_index']
                if parent in procs and parent != index:
                    assert parent in saved_procs


def test_saved_again_is_the_same_bytes(source, tmp_path):
    path, events, _ = source
    first, second = tmp_path / 'first.pml', tmp_path / 'second.pml'
    with open_capture(path) as cap:
        cap.save(first, 'event_class != "Profiling"')
    with open_capture(first) as cap:
        cap.save(second)
    assert first.read_bytes() == second.read_bytes()


def test_layout_of_a_saved_capture(source, tmp_path):
    # Checked against the layout itself: header, records back to back from
    # byte 936, the index right after them, then the tables in order.
    path, events, _ = source
    out = tmp_path / 'subset.pml'
    with open_capture(path) as cap:
        n = cap.save(out, 'event_class == "File System"')
        is_64bit = cap.system_details['System Type'] == '64-bit'
    data = out.read_bytes()
    assert data[:4] == b'PML_'
    version, wide = struct.unpack_from('<II', data, 4)
    assert version == 9 and bool(wide) == is_64bit
    (count,) = struct.unpack_from('<I', data, 564)
    events_at, index_at, procs_at, strings_at, icons_at = struct.unpack_from('<5Q', data, 576)
    header_size, hosts_at = struct.unpack_from('<QQ', data, 920)
    assert count == n and header_size == 936 and events_at == 936
    assert events_at <= index_at < procs_at < strings_at < icons_at < hosts_at < len(data)
    assert procs_at == index_at + 5 * n
    p = 8 if is_64bit else 4
    pos = 936
    for i in range(n):
        low, high = struct.unpack_from('<IB', data, index_at + 5 * i)
        assert low + ((high & 1) << 32) == pos
        depth, size, extra = struct.unpack_from('<H2xII', data, pos + 40)
        end = pos + 52 + depth * p + size
        if extra:
            end = max(end, pos + extra + 2 + struct.unpack_from('<H', data, pos + extra)[0])
        pos = end
    assert pos == index_at


def test_saving_onto_the_capture_is_refused(source, tmp_path):
    path, _, _ = source
    link = tmp_path / 'link.pml'
    os.symlink(path, link)
    before = open(path, 'rb').read()
    with open_capture(path) as cap:
        for target in (path, link):
            with pytest.raises(ArgumentError, match='will not save onto the capture itself'):
                cap.save(target)
    assert open(path, 'rb').read() == before


def test_an_interrupted_save_leaves_nothing(source, tmp_path, monkeypatch):
    from vantrel_reader import save as save_module

    path, _, _ = source
    real = save_module._blocks

    def blocks(*args):
        yield from real(*args)
        raise KeyboardInterrupt

    monkeypatch.setattr(save_module, '_blocks', blocks)
    with open_capture(path) as cap:
        with pytest.raises(KeyboardInterrupt):
            cap.save(tmp_path / 'out.pml')
    assert os.listdir(tmp_path) == []


def test_salvaged_events_saved_as_a_whole_capture(tmp_path):
    w = mixed_capture(n=300, names=False)
    data = w.to_bytes()
    cut = tmp_path / 'cut.pml'
    cut.write_bytes(data[: len(data) * 3 // 4])
    with open_capture(cut, salvage=True) as cap:
        recovered = strip_index(cap.events(fields=ALL_FIELDS))
        cap.save(tmp_path / 'whole.pml')
    with open_capture(tmp_path / 'whole.pml') as cap:
        assert strip_index(cap.events(fields=ALL_FIELDS)) == recovered


def test_cli_save(source, tmp_path, capsys):
    path, events, _ = source
    out = tmp_path / 'out.pml'
    pid = events[-1]['pid']
    assert (
        main(
            [
                'save',
                path,
                '--pid',
                str(pid),
                '--where',
                'event_class != "Profiling"',
                '-o',
                str(out),
            ]
        )
        == 0
    )
    expected = [e for e in events if e['pid'] == pid and e['event_class'] != 'Profiling']
    assert capsys.readouterr().err == f'wrote {len(expected):,} events to {out}\n'
    with open_capture(out) as cap:
        assert strip_index(cap.events(fields=ALL_FIELDS)) == strip_index(expected)
    assert main(['save', path, '-o', path]) == 2
    assert 'will not save onto the capture itself' in capsys.readouterr().err
    assert main(['save', path, '--where', 'nonsense ==', '-o', str(tmp_path / 'bad.pml')]) == 2
    assert not (tmp_path / 'bad.pml').exists()


def test_hostile_captures(tmp_path):
    from vantrel_reader.errors import CaptureError

    from pml_writer import EC_FILE_SYSTEM, Module, PmlWriter, fs_detail

    w = PmlWriter()
    # claims 100,000 modules; two of them are in the table
    big = w.add_process(
        process_id=7,
        process_name='big.exe',
        module_count=100_000,
        modules=[Module(0x1000, 0x10, 'a.dll'), Module(0x2000, 0x10, 'b.dll')],
    )
    for k in range(3):
        w.add_event(big, EC_FILE_SYSTEM, 20, detail=fs_detail(f'C:\\f{k}', p=8))
    src, out = tmp_path / 'src.pml', tmp_path / 'out.pml'
    w.write(src)
    with open_capture(src) as cap:
        assert len(cap.modules(big)) == 100_000  # the reader's own listing
        assert cap.save(out) == 3
    with open_capture(out) as cap:
        assert [m['path'] for m in cap.modules(big)] == ['a.dll', 'b.dll']
    # a record running past the end of the file cannot be copied
    w.events[1].overrides = {'details_size': 10**6}
    w.write(src)
    with open_capture(src) as cap:
        with pytest.raises(
            CaptureError, match='event 1: its record does not lie whole in the file'
        ):
            cap.save(out)
        assert cap.save(out, 'event_index != 1') == 2


def test_odd_texts_survive_the_save(tmp_path):
    from pml_writer import EC_FILE_SYSTEM, Module, PmlWriter, fs_detail

    w = PmlWriter(is_64bit=False, computer_name='\udc80WS', service_pack_name='Service Pack 1')
    odd = w.add_process(
        process_id=9,
        process_name='od\ud800d.exe  ',
        command_line='  a\tb \r\n',
        user='',
        image_path='C:\\\u00e9\u20ac\U0001f600.exe',
        modules=[Module(0xFFFFF000, 0x1000, '  spaced.dll  ')],
    )
    w.add_event(odd, EC_FILE_SYSTEM, 20, detail=fs_detail('C:\\x', p=4), stack=[0xFFFFFFF0])
    src, out = tmp_path / 'src.pml', tmp_path / 'out.pml'
    w.write(src)
    with open_capture(src) as cap:
        cap.save(out)
        expected = (
            list(cap.events(fields=ALL_FIELDS)),
            cap.processes(),
            cap.modules(odd),
            cap.system_details,
        )
    with open_capture(out) as cap:
        got = (
            list(cap.events(fields=ALL_FIELDS)),
            cap.processes(),
            cap.modules(odd),
            cap.system_details,
        )
    assert got == expected
    assert expected[1][0]['process_name'] == 'od\ud800d.exe'
