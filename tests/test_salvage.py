"""Salvaging open: the events a cut-short or damaged capture still holds,
whatever tables survive, and the hint of the strict open."""

import json
import struct

import pytest

from vantrel_reader import CaptureError, VantrelReaderCore
from vantrel_reader import open as open_capture
from vantrel_reader.cli import main

from pml_writer import HEADER_SIZE
from salvage_captures import RECORD_FIELDS, mixed_capture, record_ends


@pytest.fixture(scope='module', params=[True, False], ids=['64bit', '32bit'])
def intact(request, tmp_path_factory):
    """(writer, bytes, events of the intact capture, path)."""
    w = mixed_capture(is_64bit=request.param, n=600, names=False)
    data = w.to_bytes()
    path = tmp_path_factory.mktemp('salvage') / 'intact.pml'
    path.write_bytes(data)
    with open_capture(path) as cap:
        events = list(cap.events(fields=RECORD_FIELDS))
    return w, data, events, str(path)


def without_index(events):
    return [{k: v for k, v in e.items() if k != 'event_index'} for e in events]


def salvaged(path, fields=RECORD_FIELDS):
    with open_capture(path, salvage=True) as cap:
        return without_index(cap.events(fields=fields)), cap.salvage_report


def test_intact_capture_salvages_whole(intact):
    w, data, events, path = intact
    got, report = salvaged(path)
    assert got == without_index(events)
    assert report['method'] == 'index'
    assert report['lost'] == [] and report['partial'] == []
    assert report['ranges'] == [(HEADER_SIZE, w.layout['events_offsets_array_offset'])]


def test_every_cut_recovers_the_whole_records(intact, tmp_path):
    w, data, events, original = intact
    with open_capture(original) as cap:
        pids = {p['process_index']: p['pid'] for p in cap.processes()}
    ends = record_ends(w)
    lay = w.layout
    for percent in range(1, 100):
        cut = len(data) * percent // 100
        path = tmp_path / f'cut{percent}.pml'
        path.write_bytes(data[:cut])
        if cut < HEADER_SIZE:
            with pytest.raises(CaptureError, match='File too small'):
                open_capture(path, salvage=True)
            continue
        whole = sum(1 for end in ends if end <= cut)
        got, report = salvaged(path)
        assert got == without_index(events[:whole]), percent
        assert report['events'] == whole
        assert report['file_size'] == cut
        assert report['expected_size'] == lay['hosts_and_ports_tables_offset'] + 8
        last_end = ends[whole - 1] if whole else None
        assert report['ranges'] == ([(HEADER_SIZE, last_end)] if whole else [])
        index_whole = cut >= lay['process_table_offset']
        assert report['method'] == ('index' if index_whole else 'walk')
        lost = set(report['lost'])
        assert ('event index' in lost) == (not index_whole)
        assert ('processes' in lost) == (cut <= lay['process_table_offset'])
        assert ('strings' in lost) == (cut <= lay['strings_table_offset'])
        assert {'hosts', 'ports'} <= lost
        assert ('processes' in report['partial']) == (
            lay['process_table_offset'] < cut < lay['strings_table_offset']
        )
        with open_capture(path, salvage=True) as cap:
            # the process records that are whole, with their numbers
            for proc in cap.processes():
                assert proc['pid'] == pids[proc['process_index']]


def test_processes_lost_show_their_index_with_empty_names(intact, tmp_path):
    w, data, events, _ = intact
    path = tmp_path / 'half.pml'
    path.write_bytes(data[: len(data) // 2])
    got, _ = salvaged(path, ['process_index', 'process_name', 'pid', 'image_path', 'user'])
    assert got
    for event, original in zip(got, events):
        assert event == {
            'process_index': original['process_index'],
            'process_name': '',
            'pid': 0,
            'image_path': '',
            'user': '',
        }


def test_strings_cut_keep_the_process_records(intact, tmp_path):
    w, data, events, _ = intact
    cut = w.layout['strings_table_offset'] + 6  # the process table is whole
    path = tmp_path / 'strings.pml'
    path.write_bytes(data[:cut])
    with open_capture(path, salvage=True) as cap:
        procs = cap.processes()
        assert [p['pid'] for p in procs] == [1000, 1004, 1008, 1012]
        assert {p['process_name'] for p in procs} == {''}
        assert len(cap) == len(events)
        assert 'strings' in cap.salvage_report['partial']


DAMAGE = [
    # (name, events hit, how the bytes are damaged)
    ('header ff', [100], lambda d, at: d.__setitem__(slice(at[100], at[100] + 52), b'\xff' * 52)),
    ('header zero', [250], lambda d, at: d.__setitem__(slice(at[250], at[250] + 52), bytes(52))),
    (
        'two records',
        [300, 301],
        lambda d, at: d.__setitem__(
            slice(at[300] + 4, at[302] - 3), b'\xa5' * (at[302] - 7 - at[300])
        ),
    ),
    ('sizes', [200], lambda d, at: struct.pack_into('<I', d, at[200] + 44, 0x7FFFFFFF)),
]


@pytest.mark.parametrize('name,hit,damage', DAMAGE, ids=[d[0] for d in DAMAGE])
@pytest.mark.parametrize('percent', [60, 100])
def test_damage_in_the_middle(intact, tmp_path, name, hit, damage, percent):
    w, data, events, _ = intact
    damaged = bytearray(data)
    damage(damaged, w.layout['event_offsets'])
    cut = len(data) * percent // 100
    path = tmp_path / 'damaged.pml'
    path.write_bytes(bytes(damaged[:cut]))
    ends = record_ends(w)
    expected = [e for i, e in enumerate(events) if ends[i] <= cut and i not in hit]
    got, report = salvaged(path)
    assert got == without_index(expected)
    if percent < 100:
        assert report['method'] == 'walk'
        assert report['skipped_bytes'] > 0
        assert len(report['ranges']) == 2
    else:
        assert report['dropped_entries'] == len(hit)


def test_capture_never_closed(intact, tmp_path):
    # The offsets of the header are written when the capture is closed.
    w, data, events, _ = intact
    damaged = bytearray(data)
    for at in (576, 584, 592, 600, 608, 928):
        damaged[at : at + 8] = bytes(8)
    struct.pack_into('<I', damaged, 564, 0)
    path = tmp_path / 'open.pml'
    path.write_bytes(damaged[: w.layout['events_offsets_array_offset']])
    got, report = salvaged(path)
    assert got == without_index(events)
    assert report['expected_size'] == 0 and report['header_events'] == 0
    with pytest.raises(CaptureError) as exc:
        open_capture(path)
    assert str(exc.value) == (
        'PML was not closed cleanly during capture and is corrupt. \u2014 '
        'its recording was cut off; try --salvage'
    )


def test_strict_open_hints_at_truncation(intact, tmp_path):
    w, data, events, _ = intact
    expected = w.layout['hosts_and_ports_tables_offset'] + 8
    for cut, message in (
        (len(data) // 2, 'Event offsets array extends beyond file.'),
        (len(data) - 20, 'Invalid strings table region.'),
    ):
        path = tmp_path / 'cut.pml'
        path.write_bytes(data[:cut])
        with pytest.raises(CaptureError) as exc:
            open_capture(path)
        assert str(exc.value) == (
            f'{message} \u2014 the capture looks truncated '
            f'({cut:,} of {expected:,} bytes?); try --salvage'
        )
        # the core keeps its own message
        with pytest.raises(RuntimeError) as exc:
            VantrelReaderCore(str(path))
        assert str(exc.value) == message


def test_damage_that_is_not_truncation_gets_no_hint(intact, tmp_path):
    w, data, events, _ = intact
    damaged = bytearray(data)
    struct.pack_into('<Q', damaged, 608, len(data) + 10**12)  # icon table far away
    path = tmp_path / 'odd.pml'
    path.write_bytes(damaged)
    with pytest.raises(CaptureError) as exc:
        open_capture(path)
    assert str(exc.value) == 'Invalid strings table region.'


def test_cli_info_salvage(intact, tmp_path, capsys):
    w, data, events, _ = intact
    ends = record_ends(w)
    cut = len(data) * 40 // 100
    whole = sum(1 for end in ends if end <= cut)
    path = tmp_path / 'cut.pml'
    path.write_bytes(data[:cut])
    assert main(['info', str(path)]) == 1
    assert 'try --salvage' in capsys.readouterr().err
    assert main(['info', '--salvage', '--format', 'json', str(path)]) == 0
    info = json.loads(capsys.readouterr().out)
    assert info['events'] == whole
    assert info['salvage']['ranges'] == [[HEADER_SIZE, ends[whole - 1]]]
    assert info['salvage']['lost'] == ['event index', 'strings', 'processes', 'hosts', 'ports']
    assert main(['info', '--salvage', str(path)]) == 0
    out = capsys.readouterr().out
    assert f'{whole:,} events recovered by following the records' in out
    assert f'{HEADER_SIZE:,}-{ends[whole - 1]:,}' in out
    assert 'Tables lost           event index, strings, processes, hosts, ports' in out
    assert main(['events', '--salvage', '--format', 'csv', '--fields', 'operation', str(path)]) == 0
    assert len(capsys.readouterr().out.splitlines()) == whole + 1


def test_every_command_takes_salvage():
    from vantrel_reader.cli import build_parser

    parser = build_parser()
    sub = next(a for a in parser._actions if a.dest == 'command')
    for name, p in sub.choices.items():
        assert any('--salvage' in a.option_strings for a in p._actions), name


def test_unusable_tables_are_lost_not_fatal(tmp_path):
    w = mixed_capture(n=50, names=True)
    w.process_count = 1_000_001  # refused by the normal open
    path = tmp_path / 'count.pml'
    w.write(path)
    with pytest.raises(CaptureError, match='^Corrupt PML: process count too large$'):
        open_capture(path)
    with open_capture(path, salvage=True) as cap:
        assert len(cap) == 50
        assert cap.processes() == []
        assert cap.salvage_report['lost'] == ['processes']
        assert cap.salvage_report['method'] == 'index'


def test_convert_workers_salvage_too(tmp_path, capsys):
    # convert reads captures in worker processes of their own
    for k in range(2):
        data = mixed_capture(n=120, seed=k, names=False).to_bytes()
        (tmp_path / f'cut{k}.pml').write_bytes(data[: len(data) // 2])
    pattern = str(tmp_path / 'cut*.pml')
    assert main(['convert', pattern, '--output', str(tmp_path / 'strict'), '--jobs', '2']) == 1
    assert (
        main(['convert', pattern, '--output', str(tmp_path / 'out'), '--jobs', '2', '--salvage'])
        == 0
    )
    assert len(list((tmp_path / 'out').rglob('*.parquet'))) == 2


def test_process_table_cut_in_the_middle(intact, tmp_path):
    w, data, events, original = intact
    with open_capture(original) as cap:
        procs = cap.processes()
        modules = {p['process_index']: cap.modules(p['process_index']) for p in procs}
    # where each record starts, its module count ends, its modules end
    p = w.pvoid_size
    at = w.layout['process_table_offset'] + 4 + 8 * len(w.processes)
    spans = []
    for proc in w.processes:
        length = len(w._process_record(proc))
        spans.append((proc.process_index, at + 100 + p, at + length))
        at += length
    for _, count_end, record_end in spans:
        for cut in (count_end - 1, count_end + (record_end - count_end) // 2, record_end):
            path = tmp_path / 'cut.pml'
            path.write_bytes(data[:cut])
            with open_capture(path, salvage=True) as cap:
                got = {q['process_index']: q for q in cap.processes()}
                expected = [i for i, end, _ in spans if end <= cut]
                assert sorted(got) == expected
                assert [q['pid'] for q in got.values()] == [
                    q['pid'] for q in procs if q['process_index'] in got
                ]
                for i, _, record_end2 in spans:
                    if i in got:
                        whole = modules[i] if record_end2 <= cut else modules[i][:1]
                        # names are gone with the strings table
                        assert [m['base_address'] for m in cap.modules(i)] == [
                            m['base_address'] for m in whole
                        ]


def test_info_shows_the_first_ranges(intact, tmp_path, capsys):
    w, data, events, _ = intact
    damaged = bytearray(data)
    at = w.layout['event_offsets']
    for k in range(10, 200, 10):  # nineteen damaged records: twenty ranges
        damaged[at[k] : at[k] + 52] = bytes(52)
    path = tmp_path / 'holes.pml'
    path.write_bytes(damaged[: w.layout['events_offsets_array_offset']])
    assert main(['info', '--salvage', '--format', 'json', str(path)]) == 0
    ranges = json.loads(capsys.readouterr().out)['salvage']['ranges']
    assert len(ranges) == 20 and ranges[0] == [HEADER_SIZE, at[10]]
    assert main(['info', '--salvage', str(path)]) == 0
    out = capsys.readouterr().out
    assert f'{HEADER_SIZE:,}-{at[10]:,}, {at[11]:,}-{at[20]:,},' in out
    assert 'and 12 more (all in --format json)' in out


SALVAGED_COMMANDS = [
    # (arguments after the command, with {cut} for the capture and {tmp} for a folder)
    ['processes', '{cut}'],
    ['count', '{cut}', '--by', 'operation'],
    ['events', '{cut}', '--format', 'jsonl', '--limit', '3'],
    ['show', '{cut}', '2'],
    ['stack', '{cut}', '2'],
    ['tour', '{cut}'],
    ['summary', 'files', '{cut}'],
    ['diff', '{cut}', '{cut}'],
    ['report', '{cut}', '-o', '{tmp}/report.html'],
]


@pytest.mark.parametrize('words', SALVAGED_COMMANDS, ids=[w[0] for w in SALVAGED_COMMANDS])
def test_commands_read_a_cut_capture_with_salvage(intact, tmp_path, capsys, words):
    w, data, events, _ = intact
    cut = tmp_path / 'cut.pml'
    cut.write_bytes(data[: len(data) // 2])
    argv = [word.format(cut=cut, tmp=tmp_path) for word in words]
    assert main(argv) == 1
    assert 'try --salvage' in capsys.readouterr().err
    assert main(argv[:1] + ['--salvage'] + argv[1:]) == 0, capsys.readouterr().err
