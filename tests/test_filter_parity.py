"""One selection, one answer: every entry point that takes a filter (the
capture's reads and exports, summaries, the viewer, the many-capture
readers, Dask, convert and the command line) selects the same events for the
same (filter, time zone, scope) case, on one capture, on two captures and on
a rolled pair, and those events are the ones a brute-force evaluation of the
shown values over the dict read picks."""

import collections
import csv
import datetime as dt
import json
import os
import re
import zoneinfo

import pyarrow.parquet as pq
import pytest
from test_expr_semantics import ALL_FIELDS, T0, build_mixed

import vantrel_reader
from vantrel_reader import fleet
from vantrel_reader.cli import main
from vantrel_reader.expr import Filter
from vantrel_reader.text import detail_text
from vantrel_reader.tz import format_tz

DAY = 864_000_000_000


def utc_ticks(ev, tz):
    """The event's instant as (UTC datetime, ticks within the second), from
    the time stamp as shown in zone tz."""
    text = ev['timestamp']
    local = dt.datetime.fromisoformat(text[:19])
    if isinstance(tz, str):  # a named zone: its offset at that wall time
        aware = local.replace(tzinfo=zoneinfo.ZoneInfo(tz)).astimezone(dt.timezone.utc)
        return aware.replace(tzinfo=None), int(text[20:27])
    return local - dt.timedelta(seconds=tz), int(text[20:27])


def after(when, ticks=0):
    return lambda e, tz: utc_ticks(e, tz) >= (when, ticks)


# scope: (pids, process names, tree)
PID_100 = ((100,), (), False)  # two processes reuse this PID
TREE_200 = ((200,), (), True)  # child.exe and reused.exe below it
LOOP = ((), ('LOOPA.exe',), True)  # parents that point at each other

# (filter text or None, tz, scope, brute-force predicate (event, tz))
CASES = [
    ('category == "Write"', 0, None, lambda e, tz: e['category'] == 'Write'),
    (
        'category in ("Read", "Write Metadata")',
        3600,
        None,
        lambda e, tz: e['category'] in ('Read', 'Write Metadata'),
    ),
    (
        'operation == "StartDevice" or operation startswith "TCP"',
        0,
        None,
        lambda e, tz: e['operation'] == 'StartDevice' or e['operation'].startswith('TCP'),
    ),
    (
        'operation == "<Unknown: 12>" or pid == 4',
        0,
        None,
        lambda e, tz: e['operation'] == '<Unknown: 12>' or e['pid'] == 4,
    ),
    ('timestamp >= "2024-03-15T10:00:00"', 7200, None, after(dt.datetime(2024, 3, 15, 8))),
    (
        'timestamp < "2024-03-15T10:00:00Z" and category != "Write"',
        -18000,
        None,
        lambda e, tz: not after(dt.datetime(2024, 3, 15, 10))(e, tz) and e['category'] != 'Write',
    ),
    (
        '(category == "Write" and operation contains "rename") or category == ""',
        3600,
        None,
        lambda e, tz: (
            (e['category'] == 'Write' and 'rename' in e['operation'].lower()) or e['category'] == ''
        ),
    ),
    (None, 0, PID_100, None),
    ('category == "Write"', 0, TREE_200, lambda e, tz: e['category'] == 'Write'),
    ('not category == "Read"', 3600, LOOP, lambda e, tz: e['category'] != 'Read'),
    (
        'timestamp >= "2024-03-15T20:00" and category != "Write"',
        'America/New_York',
        None,
        lambda e, tz: after(dt.datetime(2024, 3, 16))(e, tz) and e['category'] != 'Write',
    ),
    (
        'timestamp >= "2024-03-15T00:00:00+01:00" or operation == "PlugAndPlay"',
        0,
        PID_100,
        lambda e, tz: after(dt.datetime(2024, 3, 14, 23))(e, tz) or e['operation'] == 'PlugAndPlay',
    ),
    # the detail as shown, single detail values, network values
    (
        'detail contains "Disposition: O" or dst_port == 443',
        0,
        None,
        lambda e, tz: 'disposition: o' in detail_text(e['detail']).lower() or e['dst_port'] == 443,
    ),
    (
        'detail.Length >= 10 and not transport == "udp"',
        3600,
        TREE_200,
        lambda e, tz: int(e['detail'].get('Length', -1)) >= 10 and e['transport'] != 'UDP',
    ),
]
IDS = [f'{c[0]} tz={c[1]} scope={c[2]}' for c in CASES]


def chosen_processes(procs, scope):
    """Process indexes of a scope, computed from the process list."""
    pids, names, tree = scope
    chosen = {
        p['process_index']
        for p in procs
        if p['pid'] in pids or p['process_name'].lower() in {n.lower() for n in names}
    }
    while tree:
        more = {
            p['process_index']
            for p in procs
            if p['parent_process_index'] in chosen
            and p['process_index'] != p['parent_process_index']
        }
        if more <= chosen:
            break
        chosen |= more
    return chosen


def expected(path, text, tz, scope, pred):
    with vantrel_reader.open(path, tz=tz) as cap:
        events = list(cap.events(fields=ALL_FIELDS + ['dst_port', 'transport']))
        procs = cap.processes()
    inside = chosen_processes(procs, scope) if scope else None
    return [
        e['event_index']
        for e in events
        if (pred is None or pred(e, tz)) and (inside is None or e['process_index'] in inside)
    ]


def api_where(cap, text, scope):
    parts = [text]
    if scope:
        parts.append(Filter.processes(chosen_processes(cap.processes(), scope)))
    return Filter.all_of(parts)


def cli_args(text, tz, scope):
    args = ['--tz=' + (tz if isinstance(tz, str) else format_tz(tz))]
    if text is not None:
        args += ['--where', text]
    if scope:
        pids, names, tree = scope
        for pid in pids:
            args += ['--pid', str(pid)]
        for name in names:
            args += ['--process', name]
        if tree:
            args.append('--tree')
    return args


def _one(path, tmp, text, tz, scope, capsys):
    """Event indexes per entry point for one capture."""
    got = {}
    with vantrel_reader.open(path, tz=tz) as cap:
        where = api_where(cap, text, scope)
        got['events'] = [e['event_index'] for e in cap.events(where, fields=['pid'])]
        got['count'] = sorted(k for k, _ in cap.count('event_index', where))
        got['to_arrow'] = cap.to_arrow(where, ['pid']).read_all()['event_index'].to_pylist()
        got['to_dataframe'] = list(cap.to_dataframe(where, ['pid']).index)
        cap.to_parquet(tmp / 'x.parquet', where, ['pid'])
        got['to_parquet'] = pq.read_table(tmp / 'x.parquet')['event_index'].to_pylist()
        cap.to_jsonl(tmp / 'x.jsonl', where, ['pid'])
        got['to_jsonl'] = [
            json.loads(line)['event_index'] for line in open(tmp / 'x.jsonl', encoding='utf-8')
        ]
        cap.to_csv(tmp / 'x.csv', where, ['event_index'])
        with open(tmp / 'x.csv', encoding='utf-8', newline='') as f:
            got['to_csv'] = [int(row[0]) for row in list(csv.reader(f))[1:]]
        per_process = collections.Counter()
        for e in cap.events(where, fields=['process_index']):
            per_process[e['process_index']] += 1
        summary = cap.summary('processes', where)
        got['summary'] = {
            r['process_index']: r['events'] for r in summary.to_pylist() if r['events']
        }
        got['summary_expected'] = dict(per_process)

        from vantrel_reader.view.server import Viewer

        viewer = Viewer(cap)
        parts = [{'expr': text}] if text is not None else []
        flt = viewer.compile(parts)
        if scope:
            flt = Filter.all_of([flt, Filter.processes(chosen_processes(cap.processes(), scope))])
        job = viewer.start_filter(flt)
        job.wait()
        got['viewer'] = list(job.indices) if flt is not None else list(range(len(cap)))
    table, _ = fleet.read_many([path], where, ['pid'], tz=tz, jobs=1)
    got['read_many'] = table['event_index'].to_pylist()
    import vantrel_reader.dask as vd

    frame = vd.read_captures([path], where, ['pid'], partition_events=150, tz=tz)
    got['dask'] = sorted(frame.compute(scheduler='sync')['event_index'].tolist())
    out = tmp / 'dataset'
    fleet.convert([path], out, where=where, fields=['pid'], tz=tz, jobs=1)
    got['convert'] = sorted(pq.read_table(out)['event_index'].to_pylist())
    status = main(
        ['events', path, '--format', 'jsonl', '--fields', 'pid'] + cli_args(text, tz, scope)
    )
    out_text, err = capsys.readouterr()
    assert status == 0, err
    got['cli events'] = [json.loads(line)['event_index'] for line in out_text.splitlines()]
    return got


@pytest.fixture(scope='module')
def one_capture(tmp_path_factory):
    path = tmp_path_factory.mktemp('parity') / 'one.pml'
    path.write_bytes(build_mixed(seed=11, n=420, shuffled=0.1).to_bytes())
    return str(path)


@pytest.mark.parametrize('text, tz, scope, pred', CASES, ids=IDS)
def test_every_entry_point_selects_the_shown_events(
    one_capture, tmp_path, capsys, text, tz, scope, pred
):
    want = expected(one_capture, text, tz, scope, pred)
    assert 0 < len(want) < 420, 'a case that selects all or nothing proves little'
    got = _one(one_capture, tmp_path, text, tz, scope, capsys)
    assert got.pop('summary') == got.pop('summary_expected')
    for entry, indexes in got.items():
        assert indexes == want, entry


# -- two captures and a rolled pair -------------------------------------------


@pytest.fixture(scope='module')
def two_captures(tmp_path_factory):
    folder = tmp_path_factory.mktemp('two')
    paths = []
    for i, computer in enumerate(('WS-A', 'WS-B')):
        path = folder / f'{computer}.pml'
        path.write_bytes(
            build_mixed(seed=20 + i, n=260, computer=computer, shuffled=0.1).to_bytes()
        )
        paths.append(str(path))
    return paths


@pytest.fixture(scope='module')
def rolled_pair(tmp_path_factory):
    folder = tmp_path_factory.mktemp('rolled')
    paths = []
    for i in range(2):
        path = folder / f'Logfile-{i}.PML'
        path.write_bytes(
            build_mixed(seed=40 + i, n=260, computer='WS-ROLL', start=T0 + i * 2 * DAY).to_bytes()
        )
        paths.append(str(path))
    return paths


def _expected_many(paths, text, tz, scope, pred):
    return sorted(
        (os.path.basename(p), i) for p in paths for i in expected(p, text, tz, scope, pred)
    )


def _cli_many(paths, text, tz, scope, capsys, *extra):
    status = main(
        ['events', *paths, *extra, '--format', 'jsonl', '--fields', 'capture,pid']
        + cli_args(text, tz, scope)
    )
    out, err = capsys.readouterr()
    assert status == 0, err
    return sorted((r['capture'], r['event_index']) for r in map(json.loads, out.splitlines()))


@pytest.mark.parametrize('text, tz, scope, pred', CASES, ids=IDS)
def test_several_captures_select_the_shown_events(
    two_captures, rolled_pair, tmp_path, capsys, text, tz, scope, pred
):
    for paths in (two_captures, rolled_pair):
        want = _expected_many(paths, text, tz, scope, pred)
        assert want
        extra = ('--rolled',) if paths is rolled_pair else ()
        assert _cli_many(paths, text, tz, scope, capsys, *extra) == want, extra
        if scope:  # process indexes are each capture's own: the command line's business
            continue
        table, _ = fleet.read_many(paths, text, ['pid'], tz=tz, jobs=1)
        assert sorted(zip(table['capture'].to_pylist(), table['event_index'].to_pylist())) == want
        import vantrel_reader.dask as vd

        frame = vd.read_captures(paths, text, ['pid'], tz=tz).compute(scheduler='sync')
        assert sorted(zip(frame['capture'], frame['event_index'])) == want
        out = tmp_path / f'dataset{len(extra)}'
        fleet.convert(paths, out, where=text, fields=['pid'], tz=tz, jobs=1)
        table = pq.read_table(out)
        assert sorted(zip(table['capture'].to_pylist(), table['event_index'].to_pylist())) == want
        if paths is rolled_pair:
            with vantrel_reader.open_many(paths, tz=tz) as seq:
                got = sorted((e['capture'], e['event_index']) for e in seq.events(text, ['pid']))
                assert got == want
                arrow = seq.to_arrow(text, ['pid']).read_all()
                assert (
                    sorted(zip(arrow['capture'].to_pylist(), arrow['event_index'].to_pylist()))
                    == want
                )


# -- filters nested too deep -----------------------------------------------------


@pytest.mark.parametrize(
    'args, message',
    [
        (['--where', '(' * 1000 + 'pid == 4' + ')' * 1000], "more than 100 deep"),
        (['--where', 'not ' * 101 + 'pid == 4'], "more than 100 deep"),
        (
            ['--where-json', '{"NOT": ' * 100000 + '["pid", "==", 4]' + '}' * 100000],
            "nests its filter tree too deep",
        ),
        (['--where-json', '{"NOT": ' * 1001 + '["pid", "==", 4]' + '}' * 1001], "too deep"),
    ],
)
def test_filters_nested_too_deep_are_usage_errors(one_capture, capsys, args, message):
    assert main(['count', one_capture, '--by', 'operation'] + args) == 2
    assert message in capsys.readouterr().err
    assert (
        main(
            [
                'count',
                one_capture,
                '--by',
                'operation',
                '--where',
                '(' * 100 + 'pid == 4' + ')' * 100,
            ]
        )
        == 0
    )


# -- the network path as shown ------------------------------------------------------

SAMPLE = os.path.join(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))), 'samples', 'sample.pml'
)


@pytest.mark.parametrize(
    'where, expect',
    [
        ('path contains "contoso-cdn"', lambda p: 'contoso-cdn' in p.lower()),
        ('path endswith ":https"', lambda p: p.lower().endswith(':https')),
        ('path ~ "^WS-ALICE[^ ]*:\\d+ -> "', lambda p: re.match(r'(?i)ws-alice[^ ]*:\d+ -> ', p)),
    ],
)
def test_network_paths_are_matched_with_the_names_shown(where, expect):
    with vantrel_reader.open(SAMPLE) as cap:
        events = list(cap.events(fields=['path']))
        want = [e['event_index'] for e in events if expect(e['path'])]
        assert want
        assert [e['event_index'] for e in cap.events(where, ['pid'])] == want


@pytest.mark.parametrize(
    'args, message',
    [
        (['--pid', '99999'], '--pid 99999: no process of these captures has this PID'),
        (
            ['--pid', '100', '--process', 'NoSuch.exe'],
            '--process NoSuch.exe: no process of these captures has this name',
        ),
        (['--process', 'nosuch.exe', '--tree'], 'no process of these captures has this name'),
    ],
)
def test_scope_naming_no_process_of_several_captures_is_a_usage_error(
    two_captures, rolled_pair, capsys, args, message
):
    for paths, extra in ((two_captures, []), (rolled_pair, ['--rolled'])):
        assert main(['count', *paths, *extra, '--by', 'operation'] + args) == 2
        assert message in capsys.readouterr().err
    assert main(['count', *two_captures, '--by', 'operation', '--process', 'CHILD.exe']) == 0
