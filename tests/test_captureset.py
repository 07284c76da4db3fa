"""CaptureSet: several captures read side by side or as one rolled
sequence, checked against each capture read alone."""

import collections
import os
import shutil

import pytest

import vantrel_reader
from vantrel_reader import fleet

SAMPLE = os.path.join(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))), 'samples', 'sample.pml'
)
WHERE = 'operation == "RegQueryValue" or event_class == "Network"'


@pytest.fixture
def copies(tmp_path):
    paths = []
    for name in ('a.pml', 'b.pml'):
        shutil.copy(SAMPLE, tmp_path / name)
        paths.append(str(tmp_path / name))
    return paths


def alone(where=None):
    with vantrel_reader.open(SAMPLE) as cap:
        events = list(cap.events(where, ['pid', 'timestamp']))
        computer = cap.system_details.get('Computer Name', '')
    return events, computer


@pytest.mark.parametrize('rolled', [False, True])
@pytest.mark.parametrize('where', [None, WHERE])
def test_counts_are_the_sum_of_each_capture(copies, rolled, where):
    events, computer = alone(where)
    per_pid = collections.Counter(e['pid'] for e in events)
    with vantrel_reader.CaptureSet(copies, rolled=rolled, jobs=1) as cs:
        assert dict(cs.count('pid', where)) == {p: 2 * n for p, n in per_pid.items()}
        assert dict(cs.count('capture', where)) == (
            {'a.pml': len(events), 'b.pml': len(events)} if events else {}
        )
        assert cs.count('computer', where) == ([(computer, 2 * len(events))] if events else [])


def test_events_side_by_side_come_capture_by_capture(copies):
    events, computer = alone(WHERE)
    with vantrel_reader.CaptureSet(copies, jobs=1) as cs:
        got = list(cs.events(WHERE, ['pid', 'timestamp']))
    want = [dict(e, capture=name, computer=computer) for name in ('a.pml', 'b.pml') for e in events]
    assert got == want
    assert list(got[0])[:3] == ['event_index', 'capture', 'computer']


def test_rolled_events_come_in_time_order(copies):
    events, _ = alone(WHERE)
    with vantrel_reader.CaptureSet(copies, rolled=True) as cs:
        got = list(cs.events(WHERE, ['pid', 'timestamp']))
        assert len(cs.sequence.captures) == 2
    stamps = [e['timestamp'] for e in got]
    assert stamps == sorted(stamps) and len(got) == 2 * len(events)
    assert sorted((e['capture'], e['event_index']) for e in got) == sorted(
        (name, e['event_index']) for name in ('a.pml', 'b.pml') for e in events
    )


def test_to_arrow_has_every_capture_and_the_damaged_one_is_reported(copies, tmp_path):
    pytest.importorskip('pyarrow')
    events, _ = alone(WHERE)
    damaged = tmp_path / 'c.pml'
    damaged.write_bytes(open(SAMPLE, 'rb').read()[:100])
    with vantrel_reader.CaptureSet([*copies, str(damaged)], jobs=1) as cs:
        table = cs.to_arrow(WHERE, ['pid']).read_all()
        assert [r.ok for r in cs.results] == [True, True, False]
    assert collections.Counter(table['capture'].to_pylist()) == {
        'a.pml': len(events),
        'b.pml': len(events),
    }
    with pytest.raises(fleet.CaptureError):
        vantrel_reader.CaptureSet([*copies, str(damaged)], jobs=1, strict=True).count('pid')


def test_a_set_from_a_glob_and_its_refusals(copies, tmp_path):
    cs = vantrel_reader.CaptureSet(str(tmp_path / '*.pml'))
    assert cs.paths == copies and len(cs) == 2
    with pytest.raises(TypeError, match='only a rolled CaptureSet'):
        _ = cs.sequence


@pytest.mark.parametrize('read', ['events', 'to_arrow'])
def test_rolled_files_take_a_selection_each(copies, read):
    # a callable gives each file its own selection, from its Capture
    per_file = {'a.pml': 'operation == "RegQueryValue"', 'b.pml': 'event_class == "Network"'}
    want = []
    for name, where in per_file.items():
        with vantrel_reader.open(SAMPLE) as cap:
            want += [(name, e['event_index']) for e in cap.events(where, ['pid'])]
    assert {n for n, _ in want} == set(per_file)
    with vantrel_reader.open_many(copies) as seq:
        choose = lambda cap: per_file[os.path.basename(cap.path)]  # noqa: E731
        if read == 'events':
            got = [(e['capture'], e['event_index']) for e in seq.events(choose, ['pid'])]
        else:
            table = seq.to_arrow(choose, ['pid']).read_all()
            got = list(zip(table['capture'].to_pylist(), table['event_index'].to_pylist()))
    assert sorted(got) == sorted(want)
