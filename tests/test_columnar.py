"""The columnar read: typed Arrow batches from the core, checked against the
dict read event by event, and the readers and exports built on them."""

import collections
import hashlib
import json
import os
import random
import subprocess
import sys
import textwrap

import pytest
from test_api_capture import lossless

import vantrel_reader
from vantrel_reader.fields import FIELD_NAMES
from vantrel_reader.text import escape_surrogates

pa = pytest.importorskip('pyarrow')

import make_sample  # noqa: E402
from pml_writer import (  # noqa: E402
    EC_FILE_SYSTEM,
    EC_NETWORK,
    EC_PROCESS,
    EC_PROFILING,
    EC_REGISTRY,
    REG_SZ,
    Module,
    PmlWriter,
    filetime,
    fs_detail,
    network_detail,
    process_exit,
    profiling,
    reg_open_key,
    reg_set_value,
    thread_create,
)

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(HERE, '..', 'samples', 'sample.pml')

EPOCH_AS_FILETIME = 116444736000000000
INT64 = (-(2**63), 2**63 - 1)
T0 = filetime('2024-05-01T10:00:00.1234567')


# -- captures ------------------------------------------------------------------------


def damaged_capture(is_64bit, seed=1, n=400):
    """Random events of every class with damage: details that claim more
    bytes than they have, deep stacks running into the next record, unknown
    processes and classes, time stamps and durations at the edges of what
    64-bit nanoseconds hold, pending results, texts that are not Unicode."""
    rng = random.Random(seed)
    w = PmlWriter(is_64bit=is_64bit)
    p = w.pvoid_size
    names = ['a.exe', 'B.EXE', 'x\ud800y.exe', 'caf\xe9.exe', '']
    procs = [
        w.add_process(
            process_id=rng.randrange(2**32),
            parent_process_id=rng.randrange(2**32),
            session_number=rng.randrange(2**32),
            authentication_id=rng.randrange(2**64),
            is_virtualized=rng.choice([0, 1, 2, 0xFFFFFFFF]),
            is_64bit=rng.choice([0, 1]),
            process_name=rng.choice(names),
            user=rng.choice(names),
            command_line=rng.choice(names) * 3,
            integrity=rng.choice(['High', 'Low', '']),
            company='Contoso',
            modules=[Module(0x1000, 0x100, 'C:\\m.dll')],
        )
        for _ in range(5)
    ]
    # the last FILETIME whose nanoseconds since 1970 fit 64 bits, and so on
    last_ok = EPOCH_AS_FILETIME + (2**63 - 1) // 100
    first_ok = EPOCH_AS_FILETIME - 2**63 // 100
    stamps = [
        0,
        1,
        first_ok - 1,
        first_ok,
        EPOCH_AS_FILETIME - 1,
        EPOCH_AS_FILETIME,
        EPOCH_AS_FILETIME + 1,
        T0,
        T0 + 9_999_999,
        last_ok,
        last_ok + 1,
        2**63 - 1,
        2**63,
        2**64 - 1,
    ]
    durations = [
        0,
        1,
        1234567,
        2**28 * 10**7 - 1,
        2**28 * 10**7 + 12345,
        (2**63 - 1) // 100,
        (2**63 - 1) // 100 + 1,
        2**64 - 1,
    ]
    results = [0, 0, 0x103, 0xC0000034, 0xDEADBEEF, 0x80000005]
    for _ in range(n):
        cls = rng.choice(
            [
                EC_PROCESS,
                EC_REGISTRY,
                EC_FILE_SYSTEM,
                EC_FILE_SYSTEM,
                EC_PROFILING,
                EC_NETWORK,
                0,
                77,
            ]
        )
        op = rng.randrange(0, 50)
        kind = rng.randrange(6)
        if cls == EC_FILE_SYSTEM:
            detail = fs_detail(
                rng.choice(['C:\\x.txt', 'C:\\bad\udc00name', 'D:\\é€😀']),
                p=p,
                sub_op=rng.randrange(6),
            )
        elif cls == EC_REGISTRY and kind < 3:
            detail = rng.choice(
                [
                    reg_open_key('HKCU\\Software', 0x20019),
                    reg_set_value('HKLM\\Run\\x', REG_SZ, 'C:\\p.exe'),
                ]
            )
        elif cls == EC_NETWORK and kind < 4:
            detail = network_detail(
                '10.0.0.5', 5000, '2001:db8::1', 443, tcp=bool(kind % 2), options=[('mss', '1460')]
            )
        elif cls == EC_PROCESS and kind < 2:
            detail = rng.choice([thread_create(77), process_exit(0, 10, 5)])
        elif cls == EC_PROFILING and kind < 2:
            detail = profiling(1, 2, 3, 4)
        else:
            detail = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 40)))
        overrides = {}
        if kind == 5:
            overrides[rng.choice(['details_size', 'stacktrace_depth', 'extra_details_offset'])] = (
                rng.choice([1, 3, 200, 0xFFFF])
            )
        w.add_event(
            rng.choice(procs + [99]),
            cls,
            op,
            thread_id=rng.randrange(2**32),
            duration=rng.choice(durations),
            timestamp=rng.choice(stamps),
            result=rng.choice(results),
            stack=[rng.randrange(2 ** (8 * p)) for _ in range(rng.randrange(4))],
            detail=detail,
            overrides=overrides,
        )
    w.add_host('2001:db8::1', 'six.example')
    w.add_port(443, 'https')
    return w


def sample_bytes(is_64bit):
    w = make_sample.build()
    data = bytearray(w.to_bytes())
    if not is_64bit:
        data[8:12] = (0).to_bytes(4, 'little')  # the same records read with 4-byte pointers
    return bytes(data)


CAPTURES = {
    'sample-64': lambda: sample_bytes(True),
    'sample-32': lambda: sample_bytes(False),
    'damaged-64': lambda: damaged_capture(True).to_bytes(),
    'damaged-32': lambda: damaged_capture(False).to_bytes(),
}


@pytest.fixture(scope='module')
def capture_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp('columnar')
    paths = {}
    for name, make in CAPTURES.items():
        path = folder / f'{name}.pml'
        path.write_bytes(make())
        paths[name] = str(path)
    return paths


# -- what each Arrow value must be, worked out from the dict read --------------------


def days_from_civil(y, m, d):
    y -= m <= 2
    era = (y if y >= 0 else y - 399) // 400
    yoe = y - era * 400
    doy = (153 * (m + (-3 if m > 2 else 9)) + 2) // 5 + d - 1
    doe = yoe * 365 + yoe // 4 - yoe // 100 + doy
    return era * 146097 + doe - 719468


def fits(ns):
    return ns if INT64[0] <= ns <= INT64[1] else None


def timestamp_ns(text, tz):
    """Nanoseconds since 1970 behind the dict read's time-stamp text."""
    if text.isdigit():  # at or before 1970: the tick count itself
        return fits((int(text) - EPOCH_AS_FILETIME) * 100)
    date, time = text.split('T')
    y, m, d = (int(x) for x in date.rsplit('-', 2)) if not date.startswith('-') else (None,) * 3
    hh, mm, rest = time.split(':')
    ss, frac = rest.split('.')
    seconds = days_from_civil(y, m, d) * 86400 + int(hh) * 3600 + int(mm) * 60 + int(ss) - tz
    return fits((seconds * 10**7 + int(frac)) * 100)


def duration_text(ns):
    """The dict read's text for a duration of `ns` nanoseconds."""
    ticks = ns // 100
    if ticks < 2**28 * 10**7:
        return f'{ticks // 10**7}.{ticks % 10**7:07d}'
    return '%.7f' % (ticks / 1e7)


def check_value(field, arrow, expected, tz):
    if field == 'timestamp':
        assert arrow == timestamp_ns(expected, tz)
    elif field == 'duration':
        if arrow is None:
            # none, or a count of ticks past what 64-bit nanoseconds hold
            assert expected == '' or float(expected) * 1e9 > INT64[1] * 0.99
        else:
            assert duration_text(arrow) == expected
    elif field == 'authentication_id':
        assert f'{arrow >> 32:08x}:{arrow & 0xFFFFFFFF:08x}' == expected
    elif field == 'virtualized':
        assert arrow == (None if expected == 'n/a' else expected)
    elif field == 'detail':
        if isinstance(expected, dict):
            assert json.loads(arrow) == expected
        else:
            assert arrow == escape_surrogates(expected)
    elif isinstance(expected, str):
        assert arrow == escape_surrogates(expected)
    else:
        assert arrow == expected and type(arrow) is type(expected)


def arrow_rows(table):
    """Columns as Python values; time stamps and durations as integers."""
    out = {}
    for name in table.column_names:
        col = table.column(name)
        if pa.types.is_timestamp(col.type) or pa.types.is_duration(col.type):
            col = col.cast(pa.int64())
        out[name] = col.to_pylist()
    return out


@pytest.mark.parametrize('name', list(CAPTURES))
@pytest.mark.parametrize('tz', [0, -5 * 3600 - 1800])
def test_every_field_equals_the_dict_read(capture_files, name, tz):
    path = capture_files[name]
    with vantrel_reader.open(path, tz=tz) as cap:
        n = len(cap)
        expected = cap.core.read_events_batch(list(range(n)), list(FIELD_NAMES), tz)
        table = cap.to_arrow(fields=list(FIELD_NAMES), batch_size=97, threads=1).read_all()
    assert table.num_rows == n > 0
    assert table.column_names == list(FIELD_NAMES)
    cols = arrow_rows(table)
    for field in FIELD_NAMES:
        for i in range(n):
            try:
                check_value(field, cols[field][i], expected[i][field], tz)
            except AssertionError:
                raise AssertionError(
                    f'{name} event {i} field {field}: arrow {cols[field][i]!r}, '
                    f'dict {expected[i][field]!r}'
                ) from None


def test_damage_reaches_the_edges(capture_files):
    # the generated captures do hold what the comparison is meant to cover
    with vantrel_reader.open(capture_files['damaged-64']) as cap:
        t = arrow_rows(cap.to_arrow(fields=['timestamp', 'duration', 'virtualized']).read_all())
    assert None in t['timestamp'] and min(v for v in t['timestamp'] if v is not None) < 0
    assert None in t['duration'] and None in t['virtualized']


@pytest.mark.parametrize('name', ['sample-64', 'damaged-32'])
def test_one_and_two_threads_give_the_same_table(capture_files, name):
    with vantrel_reader.open(capture_files[name]) as cap:
        tables = [
            cap.to_arrow(fields=list(FIELD_NAMES), batch_size=13, threads=t).read_all()
            for t in (1, 2, 0)
        ]
        where = 'event_class != "Profiling"'
        filtered = [
            cap.to_arrow(where, fields=['operation', 'path'], batch_size=5, threads=t).read_all()
            for t in (1, 2)
        ]
    assert tables[0].equals(tables[1]) and tables[0].equals(tables[2])
    assert filtered[0].equals(filtered[1])
    assert tables[0].num_rows > 13 * 4


def test_typed_schema(capture_files):
    with vantrel_reader.open(capture_files['sample-64'], tz='+02:00') as cap:
        schema = cap.to_arrow(fields=list(FIELD_NAMES)).schema
    dict_text = pa.dictionary(pa.int32(), pa.string())
    expected = {
        'event_index': pa.int64(),
        'timestamp': pa.timestamp('ns', tz='+02:00'),
        'duration': pa.duration('ns'),
        'tid': pa.uint32(),
        'process_index': pa.uint32(),
        'pid': pa.uint32(),
        'parent_pid': pa.uint32(),
        'session': pa.uint32(),
        'authentication_id': pa.uint64(),
        'virtualized': pa.bool_(),
        'is_64_bit': pa.bool_(),
        'path': pa.string(),
        'detail': pa.string(),
        'stacktrace': pa.list_(pa.uint64()),
        'src_port': pa.uint32(),
        'dst_port': pa.uint32(),
    }
    for name in FIELD_NAMES:
        assert schema.field(name).type == expected.get(name, dict_text), name


def test_selection_order_filter_and_limit(capture_files):
    with vantrel_reader.open(capture_files['sample-64']) as cap:
        want = [e['event_index'] for e in cap.events('operation == "RegSetValue"')]
        t = cap.to_arrow(
            'operation == "RegSetValue"', fields=['pid', 'event_index', 'operation'], limit=3
        ).read_all()
        assert t.column_names == ['event_index', 'pid', 'operation']
        assert t.column('event_index').to_pylist() == want[:3]
        assert set(t.column('operation').to_pylist()) == {'RegSetValue'}
        assert cap.to_arrow('pid == 1').read_all().num_rows == 0
        with pytest.raises(ValueError, match='unknown field'):
            cap.to_arrow(fields=['nope'])
        with pytest.raises(ValueError):
            cap.to_arrow(batch_size=0)


def test_invalid_record_offset_fails_like_the_dict_read(pml_file):
    w = PmlWriter()
    w.add_process(1)
    for _ in range(4):
        w.add_event(1, EC_PROCESS, 3, detail=thread_create(1))
    data = w.to_bytes()
    w.offset_overrides = {2: len(data) - 51}
    path = pml_file(w)
    with vantrel_reader.open(path) as cap:
        with pytest.raises(RuntimeError, match='^event 2 has invalid offset$'):
            cap.core.read_events_batch([0, 2], ['pid'], 0)
        for fields in (['pid'], ['operation']):
            reader = cap.to_arrow(fields=fields, batch_size=2)
            assert reader.read_next_batch().num_rows == 2
            with pytest.raises(OSError, match='event 2 has invalid offset'):
                reader.read_next_batch()


def test_close_while_a_stream_is_pending(capture_files):
    cap = vantrel_reader.open(capture_files['sample-64'])
    reader = cap.to_arrow(batch_size=10, threads=2)
    assert reader.read_next_batch().num_rows == 10
    cap.close()
    with pytest.raises(OSError, match='closed capture'):
        reader.read_all()
    with pytest.raises(ValueError, match='closed capture'):
        cap.to_arrow()


# -- readers of Arrow streams ----------------------------------------------------------


def dict_counts(cap, field, where=None):
    counts = collections.Counter(e[field] for e in cap.events(where, fields=[field]))
    return counts


def test_pyarrow_query_and_group_by(capture_files):
    import pyarrow.compute as pc

    with vantrel_reader.open(capture_files['sample-64']) as cap:
        want = dict_counts(cap, 'operation')
        table = pa.table(cap)  # the capture itself is an Arrow stream
        assert table.num_rows == len(cap)
        grouped = table.group_by('operation').aggregate([([], 'count_all')])
        assert (
            dict(
                zip(
                    grouped.column('operation').to_pylist(), grouped.column('count_all').to_pylist()
                )
            )
            == want
        )
        reg = table.filter(pc.equal(table.column('operation'), 'RegSetValue'))
        assert reg.num_rows == want['RegSetValue']


def test_duckdb_on_a_capture(capture_files):
    duckdb = pytest.importorskip('duckdb')
    with vantrel_reader.open(capture_files['sample-64']) as cap:
        want = dict_counts(cap, 'operation')
        rows = duckdb.sql('select operation, count(*) from cap group by 1').fetchall()
        assert dict(rows) == want
        con = duckdb.connect()
        con.register('events', cap.to_arrow(fields=['timestamp', 'pid', 'duration', 'result']))
        types = dict(
            con.execute(
                'select column_name, column_type from (describe select * from events)'
            ).fetchall()
        )
        assert types['pid'] == 'UINTEGER' and types['duration'] == 'INTERVAL'
        assert types['timestamp'] in ('TIMESTAMP WITH TIME ZONE', 'TIMESTAMPTZ_NS')
        pid = next(cap.events('pid == 7044', fields=['pid']), None)
        n = con.execute('select count(*) from events where pid = 7044').fetchone()[0]
        assert n == sum(1 for _ in cap.events('pid == 7044')) and (pid is None) == (n == 0)


def test_polars_from_a_capture(capture_files):
    pl = pytest.importorskip('polars')
    with vantrel_reader.open(capture_files['sample-64']) as cap:
        want = dict_counts(cap, 'process_name')
        df = pl.DataFrame(cap)  # the capture is an Arrow stream
        assert df.height == len(cap)
        assert df.schema['timestamp'] == pl.Datetime('ns', 'UTC')
        assert df.schema['pid'] == pl.UInt32 and df.schema['event_index'] == pl.Int64
        assert df.schema['operation'] == pl.Categorical
        got = df.group_by('process_name').len()
        assert dict(zip(got['process_name'].to_list(), got['len'].to_list())) == {
            escape_surrogates(k): v for k, v in want.items()
        }
        typed = cap.to_polars(fields=['duration', 'stacktrace'])
        assert typed.schema['duration'] == pl.Duration('ns')
        assert typed.schema['stacktrace'] == pl.List(pl.UInt64)


def test_typed_dataframe(capture_files):
    pd = pytest.importorskip('pandas')
    with vantrel_reader.open(capture_files['sample-64'], tz='-05:00') as cap:
        fields = [
            'timestamp',
            'duration',
            'process_name',
            'pid',
            'operation',
            'virtualized',
            'stacktrace',
            'path',
        ]
        df = cap.to_dataframe(fields=fields, batch_size=50)
        events = list(cap.events(fields=fields))
    assert list(df.columns) == fields and df.index.name == 'event_index'
    assert isinstance(df['timestamp'].dtype, pd.DatetimeTZDtype)
    assert df['timestamp'].dtype.unit == 'ns'
    assert str(df['duration'].dtype) == 'timedelta64[ns]'
    assert isinstance(df['operation'].dtype, pd.CategoricalDtype)
    assert isinstance(df['process_name'].dtype, pd.CategoricalDtype)
    assert str(df['pid'].dtype) == 'uint32'
    assert df['duration'].isna().sum() == sum(e['duration'] == '' for e in events)
    first = events[0]
    assert df['timestamp'].iloc[0].isoformat().startswith(first['timestamp'][:26])
    assert df['timestamp'].iloc[0].utcoffset().total_seconds() == -5 * 3600
    assert df['stacktrace'].iloc[0] == first['stacktrace']
    assert df['duration'].dropna().astype('int64').sum() > 0
    by_operation = df.groupby('operation', observed=True).size().to_dict()
    assert by_operation == collections.Counter(e['operation'] for e in events)
    slow = df[df['duration'] > pd.Timedelta(milliseconds=1)]
    assert set(slow.index) == {
        e['event_index'] for e in events if e['duration'] and float(e['duration']) > 0.001
    }


def test_parquet_round_trips_with_types(capture_files, tmp_path):
    pq = pytest.importorskip('pyarrow.parquet')
    out = tmp_path / 'all.parquet'
    with vantrel_reader.open(capture_files['damaged-64'], tz='+01:00') as cap:
        direct = cap.to_arrow(fields=list(FIELD_NAMES), batch_size=100).read_all()
        assert cap.to_parquet(out, fields=list(FIELD_NAMES), batch_size=100) == len(cap)
    back = pq.read_table(out)
    assert back.schema.equals(direct.schema)
    assert pq.ParquetFile(out).metadata.num_row_groups == 4
    assert arrow_rows(back) == arrow_rows(direct)
    assert sorted(os.listdir(tmp_path)) == ['all.parquet']
    # each row group tells the first and last of its indices and times, so
    # that a query for a time span skips the others
    meta = pq.ParquetFile(out).metadata
    for g in range(meta.num_row_groups):
        rows = direct.slice(g * 100, 100)
        group = meta.row_group(g)
        for name in ('event_index', 'timestamp'):
            stats = group.column(direct.schema.get_field_index(name)).statistics
            values = [v for v in rows.column(name).cast('int64').to_pylist() if v is not None]
            assert stats.has_min_max and (stats.min_raw, stats.max_raw) == (
                min(values),
                max(values),
            )


# -- exports that are interrupted leave nothing behind ---------------------------------


class Boom(Exception):
    pass


def fail_on_second(monkeypatch, owner, name, exc, every=2):
    """Makes every `every`-th call of owner.name raise `exc`."""
    real = getattr(owner, name)
    calls = []

    def wrapper(*args, **kwargs):
        calls.append(1)
        if len(calls) % every == 0:
            raise exc
        return real(*args, **kwargs)

    monkeypatch.setattr(owner, name, wrapper)


@pytest.mark.parametrize('fmt', ['csv', 'jsonl', 'parquet'])
@pytest.mark.parametrize('exc', [Boom('disk on fire'), KeyboardInterrupt()])
def test_interrupted_export_leaves_no_file(capture_files, tmp_path, monkeypatch, fmt, exc):
    import pyarrow.parquet as pq

    from vantrel_reader import export

    if fmt == 'parquet':
        fail_on_second(monkeypatch, pq.ParquetWriter, 'write_batch', exc)
    elif fmt == 'csv':
        fail_on_second(monkeypatch, export, 'csv_text', exc)
    else:
        fail_on_second(monkeypatch, export, 'jsonl_text', exc)
    out = tmp_path / f'events.{fmt}'
    with vantrel_reader.open(capture_files['sample-64']) as cap:
        with pytest.raises(type(exc)):
            getattr(cap, f'to_{fmt}')(out, batch_size=10)
    assert os.listdir(tmp_path) == []
    # an existing file stays as it was
    out.write_text('precious')
    with vantrel_reader.open(capture_files['sample-64']) as cap:
        with pytest.raises(type(exc)):
            getattr(cap, f'to_{fmt}')(out, batch_size=10)
    assert os.listdir(tmp_path) == [out.name] and out.read_text() == 'precious'


@pytest.mark.parametrize('fmt', ['csv', 'jsonl', 'ecs', 'timesketch'])
def test_a_failed_write_leaves_no_file(capture_files, tmp_path, monkeypatch, capsys, fmt):
    # the texts go to a file on disk on a thread of their own: a write that
    # fails there (a full disk) ends the export with the error and no file
    import errno
    import threading

    from vantrel_reader import cli, export

    failed_on = []

    def failing(out):
        def write(data):
            failed_on.append(threading.current_thread())
            raise OSError(errno.ENOSPC, 'No space left on device')

        return write

    monkeypatch.setattr(export, 'byte_writer', failing)
    out = tmp_path / f'events.{"csv" if fmt == "csv" else "jsonl"}'
    args = ['events', capture_files['sample-64'], '--output', str(out), '--threads', '2']
    if fmt in ('ecs', 'timesketch'):
        args += ['--format', fmt]
    assert cli.main(args) == 1
    assert 'No space left on device' in capsys.readouterr().err
    assert os.listdir(tmp_path) == []
    if fmt in ('csv', 'jsonl'):
        with vantrel_reader.open(capture_files['sample-64']) as cap:
            with pytest.raises(OSError, match='No space'):
                getattr(cap, f'to_{fmt}')(out, batch_size=10)
        assert os.listdir(tmp_path) == []
    assert failed_on and threading.main_thread() not in failed_on


@pytest.mark.parametrize('exc', [Boom('capture shrank'), KeyboardInterrupt()])
def test_texts_made_before_a_failure_reach_a_file_of_the_caller(tmp_path, exc):
    # written behind on a thread, the texts made before the failure are in
    # the file, as when they were written one after the other
    from vantrel_reader import export

    def texts():
        yield b'first\n'
        yield b'second\n'
        raise exc

    with open(tmp_path / 'out.txt', 'w', encoding='utf-8') as out:
        out.write('title\n')
        with pytest.raises(type(exc)):
            export.write_texts(out, texts())
    assert (tmp_path / 'out.txt').read_text() == 'title\nfirst\nsecond\n'


def test_cli_export_interrupted_exits_130_without_a_file(
    capture_files, tmp_path, monkeypatch, capsys
):
    from vantrel_reader import cli, export

    fail_on_second(monkeypatch, export, 'csv_text', KeyboardInterrupt(), every=1)
    out = tmp_path / 'x.csv'
    assert cli.main(['events', capture_files['sample-64'], '--output', str(out)]) == 130
    assert os.listdir(tmp_path) == []
    assert capsys.readouterr().err == 'vantrel-reader: error: interrupted\n'


@pytest.mark.parametrize('fmt', ['csv', 'jsonl', 'parquet'])
def test_cli_export_says_how_many_and_where(capture_files, tmp_path, capsys, fmt):
    from vantrel_reader import cli

    out = tmp_path / f'x.{fmt}'
    assert (
        cli.main(
            ['events', capture_files['sample-64'], '--where', 'pid == 7044', '--output', str(out)]
        )
        == 0
    )
    with vantrel_reader.open(capture_files['sample-64']) as cap:
        n = sum(1 for _ in cap.events('pid == 7044'))
    assert capsys.readouterr().err == f'wrote {n:,} events to {out}\n'
    assert oct(os.stat(out).st_mode & 0o777) == oct(0o666 & ~current_umask())


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


# -- text exports match the dict read ---------------------------------------------------


@pytest.mark.parametrize('name', ['sample-64', 'damaged-32'])
def test_jsonl_is_the_dict_read_with_zoned_time_stamps(capture_files, tmp_path, name):
    fields = [f for f in FIELD_NAMES if f != 'event_index']
    out = tmp_path / 'x.jsonl'
    with vantrel_reader.open(capture_files[name], tz='+05:30') as cap:
        assert cap.to_jsonl(out, fields=fields, batch_size=64) == len(cap)
        events = list(cap.events(fields=fields))
        stamps = arrow_rows(cap.to_arrow(fields=['timestamp']).read_all())['timestamp']
    # strict JSON lines: UTF-8 without surrogates, one record per line, lone
    # surrogates as the text the columns hold for them ("\ud800": backslash, u, ...)
    records = [json.loads(line) for line in out.read_bytes().decode('utf-8').splitlines()]
    assert len(records) == len(events)
    events = [lossless(ev) for ev in events]
    for rec, ev, ns in zip(records, events, stamps):
        ts = rec.pop('timestamp')
        want = ev.pop('timestamp')
        if ns is None:
            assert ts is None
        else:  # the dict read's text with the zone, or the tick count before 1970
            assert ts == (want if want.isdigit() else want + '+05:30')
        assert list(rec) == list(ev)
        if rec['duration'] != ev['duration']:
            assert rec['duration'] == '' and float(ev['duration']) * 1e9 > INT64[1] * 0.99
            rec.pop('duration'), ev.pop('duration')
        assert rec == ev


def test_csv_titles_and_values(capture_files, tmp_path):
    import csv

    from vantrel_reader.fields import FIELDS
    from vantrel_reader.text import cell_text

    fields = [f for f in FIELD_NAMES if f != 'detail']
    out = tmp_path / 'x.csv'
    with vantrel_reader.open(capture_files['damaged-64']) as cap:
        assert cap.to_csv(out, fields=fields + ['detail'], batch_size=50) == len(cap)
        events = list(cap.events(fields=fields + ['detail']))
        stamps = arrow_rows(cap.to_arrow(fields=['timestamp']).read_all())['timestamp']
    csv.field_size_limit(2**24)
    with open(out, encoding='utf-8', newline='') as f:
        rows = list(csv.reader(f))
    assert rows[0] == [FIELDS[f].title for f in fields + ['detail']]
    for row, ev, ns in zip(rows[1:], events, stamps):
        for cell, f in zip(row, fields + ['detail']):
            want = escape_surrogates(cell_text(ev[f]))
            if f == 'timestamp' and ns is None:
                assert cell == ''  # out of range
                continue
            if f == 'duration' and cell != want:
                assert cell == '' and float(want) * 1e9 > INT64[1] * 0.99  # past 292 years
                continue
            assert cell == want, (f, cell, want)


# -- counting ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    'name, by',
    [
        ('damaged-64', 'operation'),
        ('damaged-64', 'pid'),
        ('damaged-64', ['process_name', 'result']),
        ('damaged-64', ['event_class', 'virtualized']),
        ('damaged-64', 'stacktrace'),
        ('damaged-64', 'authentication_id'),
        ('damaged-64', ['command_line', 'is_64_bit', 'session']),
        ('damaged-32', ['user', 'integrity', 'parent_pid', 'tid']),
        ('damaged-32', ['timestamp', 'process_index']),
        ('damaged-32', ['operation', 'result', 'event_class', 'company']),
        ('damaged-64', ['operation', 'detail']),
        ('damaged-32', ['category', 'detail']),
        # time stamps before 1970 and durations past 292 years have no typed value
        ('sample-64', ['duration', 'tid']),
        ('sample-64', 'timestamp'),
    ],
)
def test_count_equals_a_brute_force_count(capture_files, name, by):
    names = [by] if isinstance(by, str) else by
    with vantrel_reader.open(capture_files[name], tz='+02:00') as cap:
        events = list(cap.events(fields=names))
        got = cap.count(by, threads=2)
        limited = cap.count(by, limit=50, top=3)

    def key(e, rows):
        vals = []
        for n in names:
            v = e[n]
            if isinstance(v, list):
                v = tuple(v)
            if n == 'detail':
                v = detail_texts[json.dumps(v, sort_keys=True)]
            vals.append(v)
        return vals[0] if isinstance(by, str) else tuple(vals)

    # the detail is counted by its JSON text, which the dict read parses
    detail_texts = {}
    if 'detail' in names:
        with vantrel_reader.open(capture_files[name]) as cap:
            texts = cap.to_arrow(fields=['detail']).read_all().column('detail').to_pylist()
        for e, text in zip(events, texts):
            detail_texts.setdefault(json.dumps(e['detail'], sort_keys=True), text)
    want = collections.Counter(key(e, names) for e in events)
    assert dict(got) == dict(want)
    assert [n for _, n in got] == sorted((n for _, n in got), reverse=True)
    first = collections.Counter(key(e, names) for e in events[:50])
    assert [n for _, n in limited] == sorted(first.values(), reverse=True)[:3]


def test_count_ties_keep_the_order_of_first_appearance(pml_file):
    w = PmlWriter()
    for i, name in enumerate(['c.exe', 'a.exe', 'b.exe']):
        w.add_process(i, process_name=name)
    for proc in [0, 1, 2, 2, 1, 0, 1]:
        w.add_event(proc, EC_PROCESS, 3, detail=thread_create(1))
    with vantrel_reader.open(pml_file(w)) as cap:
        assert cap.count('process_name') == [('a.exe', 3), ('c.exe', 2), ('b.exe', 2)]
        assert cap.count('process_name', limit=4) == [('b.exe', 2), ('c.exe', 1), ('a.exe', 1)]
        with pytest.raises(ValueError, match='unknown field'):
            cap.count(['process_name', 'nope'])


@pytest.mark.parametrize(
    'fields',
    [
        [f for f in FIELD_NAMES if f != 'event_index'],
        ['path'],  # one column: an empty value is written as ""
        ['detail', 'command_line', 'stacktrace', 'virtualized', 'is_64_bit'],
    ],
)
def test_csv_is_what_the_csv_module_writes_for_the_dict_read(capture_files, tmp_path, fields):
    import csv
    import io

    from vantrel_reader.fields import FIELDS
    from vantrel_reader.text import cell_text

    out = tmp_path / 'x.csv'
    with vantrel_reader.open(capture_files['sample-64'], tz='-03:00') as cap:
        cap.to_csv(out, fields=fields, batch_size=100)
        events = list(cap.events(fields=fields))
    want = io.StringIO()
    writer = csv.writer(want, lineterminator='\n')
    writer.writerow([FIELDS[f].title for f in fields])
    for e in events:
        writer.writerow(
            [cell_text(e[f]) if isinstance(e[f], (dict, list)) else e[f] for f in fields]
        )
    assert out.read_text(encoding='utf-8') == escape_surrogates(want.getvalue())


@pytest.mark.parametrize('raw', [False, True])
def test_csv_detail_cells_keep_each_key_once_with_its_last_value(pml_file, tmp_path, raw):
    """Option names come from the capture: one that comes again keeps its
    first place and takes its last value, as in the dict read's object."""
    import csv
    import io

    w = PmlWriter()
    w.add_process(0, process_name='=calc.exe')
    opts = [
        [('a', '1'), ('b', 'x, "y"'), ('a', '=3')],
        [('k', '@sum'), ('k', 'line\u2028sep'), ('m', 'x\ud800y'), ('k', '-1')],
        [('+', 'plain')],
    ]
    for o in opts:
        w.add_event(
            0, EC_NETWORK, 1, detail=network_detail('10.0.0.1', 5, '10.0.0.2', 443, options=o)
        )
    path = pml_file(w)
    out = tmp_path / 'x.csv'
    fields = ['process_name', 'detail']
    with vantrel_reader.open(path) as cap:
        cap.to_csv(out, fields=fields, csv_raw=raw)
        events = list(cap.events(fields=fields))

    def cell(text):
        text = escape_surrogates(text)
        return text if raw or text[:1] not in set('=+-@\t\r') else "'" + text

    want = io.StringIO()
    writer = csv.writer(want, lineterminator='\n')
    writer.writerow(['Process Name', 'Detail'])
    for e in events:
        d = e['detail']
        writer.writerow(
            [cell(e['process_name']), cell(', '.join(f'{k}: {v}' for k, v in d.items()))]
        )
    assert out.read_text(encoding='utf-8') == want.getvalue()
    assert 'a: =3' in want.getvalue()  # the repeat's value, in the first place


@pytest.mark.parametrize('threads', [1, 2])
def test_jsonl_lines_parse_back_to_the_dict_read(capture_files, tmp_path, threads):
    out = tmp_path / 'x.jsonl'
    fields = [f for f in FIELD_NAMES if f != 'event_index']
    with vantrel_reader.open(capture_files['damaged-64'], tz='+05:30') as cap:
        cap.to_jsonl(out, fields=fields, threads=threads, batch_size=64)
        events = list(cap.events(fields=fields))
    lines = out.read_text(encoding='utf-8').split('\n')
    assert lines[-1] == '' and len(lines) == len(events) + 1
    for line, e in zip(lines, events):
        got = json.loads(line)
        for f in fields:
            want = e[f]
            if f in ('timestamp', 'duration') and got[f] in (None, ''):
                continue  # no typed value (before 1970, past 292 years), as in every export
            if f == 'timestamp' and 'T' in want:
                want += '+05:30'
            elif isinstance(want, str):
                want = escape_surrogates(want)
            elif f == 'detail':
                want = {
                    k: escape_surrogates(v) if isinstance(v, str) else v for k, v in want.items()
                }
            assert got[f] == want, (f, got[f], want)


@pytest.mark.parametrize('fmt', ['csv', 'jsonl'])
def test_capture_shrinking_during_a_text_export_fails_and_leaves_no_file(
    capture_files, tmp_path, monkeypatch, fmt
):
    from vantrel_reader import export

    copy = tmp_path / 'copy.pml'
    copy.write_bytes(open(capture_files['sample-64'], 'rb').read())
    real = getattr(export, f'{fmt}_text')
    calls = []

    def shrink_then_write(batch, *args):
        calls.append(1)
        if len(calls) == 2:  # the file shrinks between two batches
            os.truncate(copy, 4096)
        return real(batch, *args)

    monkeypatch.setattr(export, f'{fmt}_text', shrink_then_write)
    out = tmp_path / 'out' / f'x.{fmt}'
    out.parent.mkdir()
    with vantrel_reader.open(copy) as cap:
        # the batches' stream reports it (as the columnar read does)
        with pytest.raises((OSError, vantrel_reader.CaptureError), match='truncated while open'):
            getattr(cap, f'to_{fmt}')(out, batch_size=10, threads=2)
    assert os.listdir(out.parent) == []


def test_count_on_a_shrunk_capture_fails(capture_files, tmp_path):
    copy = tmp_path / 'copy.pml'
    copy.write_bytes(open(capture_files['sample-64'], 'rb').read())
    with vantrel_reader.open(copy) as cap:
        os.truncate(copy, 4096)
        for by in ['operation', ['process_name', 'pid']]:
            with pytest.raises(vantrel_reader.CaptureError, match='truncated while open'):
                cap.count(by, threads=2)


# -- the capture's pages given back behind whole reads ----------------------------------

PAGES_CHILD = textwrap.dedent('''
    import hashlib, json, sys
    import vantrel_reader

    path, case = sys.argv[1], sys.argv[2]

    def resident_kib():
        """KiB of the capture's mapping in memory (/proc/self/smaps)."""
        total, ours = 0, False
        with open('/proc/self/smaps') as f:
            for line in f:
                key = line.split(None, 1)[0]
                if not key.endswith(':'):  # the first line of a mapping
                    ours = line.rstrip('\\n').endswith(' ' + path)
                elif key == 'Rss:' and ours:
                    total += int(line.split()[1])
        return total

    def digest(texts):
        return hashlib.sha256('\\n'.join(texts).encode()).hexdigest()

    cap = vantrel_reader.open(path, salvage=case == 'salvaging open')
    at_open = resident_kib()
    def parquet_export():
        import os, tempfile
        import pyarrow.parquet as pq
        out = os.path.join(tempfile.mkdtemp(), 'x.parquet')
        cap.to_parquet(out, fields=['path', 'pid'], batch_size=4096)
        return pq.read_table(out)

    reads = {
        'default columns, 2 threads': lambda: cap.to_arrow(batch_size=4096, threads=2).read_all(),
        'default columns, given back': lambda: cap.to_arrow(batch_size=4096, threads=2, keep_pages=False).read_all(),
        'header columns, given back': lambda: cap.to_arrow(fields=['timestamp', 'pid'], batch_size=4096, threads=2, keep_pages=False).read_all(),
        'path only, 1 thread, given back': lambda: cap.to_arrow(fields=['path'], batch_size=4096, threads=1, keep_pages=False).read_all(),
        'parquet export': parquet_export,
        'count': lambda: cap.count('operation', threads=2),
        'filter': lambda: cap.event_indexes('path contains "nowhere"', threads=2),
        'salvaging open': lambda: range(len(cap)),
        'event dicts': lambda: list(cap.events(fields=['path', 'pid'])),
    }
    got = reads[case]()
    if case == 'count':
        got = {'counts': [n for _, n in got]}
    elif case in ('filter', 'salvaging open'):
        got = {'found': list(got)}
    elif case == 'event dicts':
        got = {'rows': len(got), 'path': digest(e['path'] for e in got), 'pid': digest(str(e['pid']) for e in got)}
    else:
        got = {'rows': got.num_rows} | {
            c: digest(map(str, got.column(c).to_pylist())) for c in ('path', 'pid') if c in got.column_names
        }
    print(json.dumps({'at_open': at_open, 'after': resident_kib(), 'got': got}))
''')

PAGES_EVENTS = 40_000
PAGES_T0 = filetime('2024-05-01T10:00:00')


@pytest.fixture(scope='module')
def big_capture(tmp_path_factory):
    """About 36 MB of file-system events with 400-letter paths, and the paths."""
    w = PmlWriter()
    p = w.add_process(process_id=4, process_name='System')
    paths = ['C:\\dir%06d\\' % i + 'a' * 400 for i in range(PAGES_EVENTS)]
    for i, path in enumerate(paths):
        w.add_event(p, EC_FILE_SYSTEM, 23, timestamp=PAGES_T0 + 10 * i, detail=fs_detail(path))
    folder = tmp_path_factory.mktemp('big')
    data = w.to_bytes()
    (folder / 'big.pml').write_bytes(data)
    # cut short after the records: a salvaging open walks them
    (folder / 'cut.pml').write_bytes(data[: w.layout['events_offsets_array_offset']])
    return str(folder), paths


def _digest(texts):
    return hashlib.sha256('\n'.join(texts).encode()).hexdigest()


@pytest.mark.parametrize(
    'case, given_back',
    [
        ('default columns, given back', True),
        ('header columns, given back', True),
        ('path only, 1 thread, given back', True),
        ('parquet export', True),
        # reads into memory, counts and filters keep the pages: a capture is
        # often read, counted and filtered again and again (notebooks, the
        # viewer), and a page read again costs a fault each time
        ('default columns, 2 threads', False),
        ('count', False),
        ('filter', False),
        ('salvaging open', True),
        ('event dicts', False),  # reads every record too, and keeps them: the measure sees them
    ],
)
def test_one_pass_reads_give_the_capture_s_pages_back(big_capture, case, given_back):
    folder, paths = big_capture
    path = os.path.join(folder, 'cut.pml' if case == 'salvaging open' else 'big.pml')
    proc = subprocess.run(
        [sys.executable, '-c', PAGES_CHILD, path, case], capture_output=True, text=True, timeout=300
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = json.loads(proc.stdout)
    size_kib = os.path.getsize(path) // 1024
    assert out['at_open'] > 0  # the mapping was found (the header's page stays)
    if given_back:
        assert out['after'] < size_kib // 8, (out, size_kib)
    else:
        assert out['after'] > size_kib * 3 // 4, (out, size_kib)
    # the values as written (whatever the read gives back)
    want = {
        'rows': PAGES_EVENTS,
        'path': _digest(paths),
        'pid': _digest(['4'] * PAGES_EVENTS),
        'counts': [PAGES_EVENTS],
        'found': [] if case == 'filter' else list(range(PAGES_EVENTS)),
    }
    assert out['got'] == {k: want[k] for k in out['got']}
