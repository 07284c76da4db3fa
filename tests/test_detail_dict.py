"""The "detail" dict of the event read is built by the core pair by pair;
it must equal what json.loads makes of the detail's JSON text, which
reaches Python by another road (the Arrow column of the columnar read, where
text that is not UTF-8 is escaped). Checked over every event of the sample
capture, a capture of awkward texts and seeded damaged captures."""

import json
import random
import struct

import pytest

import vantrel_reader

pytest.importorskip('pyarrow')

import make_sample  # noqa: E402
from pml_writer import (  # noqa: E402
    EC_FILE_SYSTEM,
    EC_NETWORK,
    EC_PROCESS,
    EC_PROFILING,
    EC_REGISTRY,
    REG_BINARY,
    REG_DWORD,
    REG_MULTI_SZ,
    REG_SZ,
    PmlWriter,
    dir_listing,
    file_basic_info,
    fs_detail,
    fs_pattern_tail,
    fs_rename_tail,
    io_query_directory,
    network_detail,
    pml_str,
    process_create,
    process_exit,
    process_start,
    profiling,
    reg_load_rename,
    reg_open_key,
    reg_query_value,
    reg_set_value,
    reg_value_full,
    thread_exit,
)


def sample_capture(is_64bit):
    data = bytearray(make_sample.build().to_bytes())
    if not is_64bit:
        data[8:12] = (0).to_bytes(4, 'little')  # the same records read with 4-byte pointers
    return bytes(data)


def awkward_capture():
    """Texts that are not plain: one-byte strings with bytes that are not
    UTF-8, lone surrogates, quotes, backslashes and control characters in
    keys and values, repeated keys, numbers beyond 19 digits."""
    w = PmlWriter()
    proc = w.add_process(process_name='a.exe')
    # (a lone high surrogate is kept apart from a stray byte: their two
    # escapes side by side would read back as one pair from the JSON text)
    odd = b'C:\\\xff\xe9 "q" \\ \x01\x7f\xed\xa0\x80-\xc3'
    events = [
        (EC_PROCESS, 1, dict(detail=process_create(7, 'C:\\a.exe', pml_str(odd, ascii=True)))),
        (
            EC_PROCESS,
            7,
            dict(detail=process_start(1, 'x\ud800"y', 'C:\\\udfff\\', ['A=\udc00', 'B="\\"'])),
        ),
        (
            EC_REGISTRY,
            14,
            dict(detail=reg_load_rename(14, 'HKCU\\k', pml_str(b'n\x80\xe2\x82', ascii=True))),
        ),
        (EC_REGISTRY, 4, dict(detail=reg_set_value('HKLM\\v', REG_SZ, 'bad\ud800 "x"\\'))),
        (EC_REGISTRY, 4, dict(detail=reg_set_value('HKLM\\v', REG_MULTI_SZ, ['a\udbff', 'b\t']))),
        (EC_REGISTRY, 4, dict(detail=reg_set_value('HKLM\\v', REG_BINARY, b'\x00\xff'))),
        (
            EC_REGISTRY,
            5,
            dict(
                detail=reg_query_value('HKLM\\v', 1),
                extra=reg_value_full(REG_DWORD, 0xFFFFFFFF, 'n\ud800'),
            ),
        ),
        (
            EC_REGISTRY,
            0,
            dict(detail=reg_open_key('HKCU\\S', 0x2000000), extra=struct.pack('<II', 0x20019, 1)),
        ),
        (
            EC_NETWORK,
            2,
            dict(
                detail=network_detail(
                    '10.0.0.1',
                    1,
                    '::1',
                    2,
                    options=[
                        ('mss', '1460'),
                        ('a"b\\c', 'v\ud800'),
                        ('big', '123456789012345678901234'),
                        ('mss', 'again'),
                        ('Length', '5'),
                        ('\x01k', '\x1f'),
                    ],
                )
            ),
        ),
        (
            EC_FILE_SYSTEM,
            32,
            dict(
                detail=fs_detail(
                    'C:\\d',
                    sub_op=1,
                    io=io_query_directory(8, 1),
                    tail=pml_str(b'*\xff\xfe?', ascii=True).packed(),
                ),
                extra=dir_listing(1, ['x\ud800', 'caf\xe9', '"q"']),
            ),
        ),
        (
            EC_FILE_SYSTEM,
            32,
            dict(
                detail=fs_detail(
                    'C:\\d', sub_op=1, io=io_query_directory(8, 3), tail=fs_pattern_tail('\udc80*')
                )
            ),
        ),
        (
            EC_FILE_SYSTEM,
            26,
            dict(detail=fs_detail('C:\\dir\\old', sub_op=10, tail=fs_rename_tail('new\ud800'))),
        ),
        (
            EC_FILE_SYSTEM,
            25,
            dict(
                detail=fs_detail('C:\\f', sub_op=4),
                extra=file_basic_info(132539328000000000, 1, 0, 2**64 - 1, 0x21),
            ),
        ),
        (EC_PROFILING, 0, dict(detail=profiling(2**64 - 1, 3, 4, 5))),
        (EC_PROCESS, 2, dict(detail=process_exit(2**32 - 1, 2**64 - 1, 1))),
        (EC_PROCESS, 4, dict(detail=thread_exit(1, 2))),
    ]
    for cls, op, fields in events:
        w.add_event(proc, cls, op, thread_id=9, **fields)
    return w.to_bytes()


def damaged_capture(seed, is_64bit=True, n=300):
    """Well-formed details of every class, cut short, run past, or replaced
    by random bytes, with random extra-details regions."""
    rng = random.Random(seed)
    w = PmlWriter(is_64bit=is_64bit)
    p = w.pvoid_size
    proc = w.add_process(process_name='d.exe')
    texts = ['C:\\x', 'x\ud800y', 'caf\xe9', '"\\', '']
    makers = [
        (
            EC_PROCESS,
            1,
            lambda: process_create(
                1,
                rng.choice(texts),
                pml_str(bytes(rng.randrange(256) for _ in range(6)), ascii=True),
            ),
        ),
        (
            EC_PROCESS,
            7,
            lambda: process_start(2, rng.choice(texts), rng.choice(texts), [rng.choice(texts)]),
        ),
        (EC_PROCESS, 2, lambda: process_exit(1, 2, 3, 4, 5, 6, 7)),
        (
            EC_REGISTRY,
            4,
            lambda: reg_set_value('HK\\' + rng.choice(texts), REG_SZ, rng.choice(texts)),
        ),
        (
            EC_REGISTRY,
            12,
            lambda: reg_load_rename(
                12, 'HK', pml_str(bytes(rng.randrange(256) for _ in range(5)), ascii=True)
            ),
        ),
        (EC_REGISTRY, rng.randrange(20), lambda: reg_query_value('HK\\v', rng.randrange(3))),
        (
            EC_NETWORK,
            2,
            lambda: network_detail(
                '10.0.0.1', 1, '::1', 2, options=[(rng.choice(texts), rng.choice(texts + ['77']))]
            ),
        ),
        (
            EC_FILE_SYSTEM,
            32,
            lambda: fs_detail(
                rng.choice(texts),
                p=p,
                sub_op=1,
                io=io_query_directory(p, 1),
                tail=fs_pattern_tail(rng.choice(texts)),
            ),
        ),
        (
            EC_FILE_SYSTEM,
            rng.randrange(50),
            lambda: fs_detail(rng.choice(texts), p=p, sub_op=rng.randrange(70)),
        ),
        (EC_PROFILING, 0, lambda: profiling(1, 2, 3, 4)),
    ]
    for _ in range(n):
        cls, op, make = rng.choice(makers)
        detail = make()
        kind = rng.randrange(5)
        if kind == 1:
            detail = detail[: rng.randrange(len(detail) + 1)]
        elif kind == 2:
            detail = bytes(rng.randrange(256) for _ in range(rng.randrange(80)))
        extra = None
        if rng.randrange(2):
            extra = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 120)))
        overrides = {}
        if kind == 3:
            overrides['details_size'] = rng.choice([1, 3, len(detail) + 7, 0xFFFF])
        w.add_event(proc, cls, op, detail=detail, extra=extra, overrides=overrides)
    return w.to_bytes()


CAPTURES = {
    'sample-64': lambda: sample_capture(True),
    'sample-32': lambda: sample_capture(False),
    'awkward': awkward_capture,
    'damaged-1': lambda: damaged_capture(1),
    'damaged-2': lambda: damaged_capture(2, is_64bit=False),
    'damaged-3': lambda: damaged_capture(3),
}


@pytest.mark.parametrize('name,tz', [(name, 0) for name in CAPTURES] + [('awkward', '+05:30')])
def test_detail_dict_is_json_loads_of_the_text(tmp_path, name, tz):
    path = tmp_path / f'{name}.pml'
    path.write_bytes(CAPTURES[name]())
    with vantrel_reader.open(path, tz=tz) as cap:
        dicts = [ev['detail'] for ev in cap.events(fields=['detail'], batch_size=97)]
        texts = cap.to_arrow(fields=['detail']).read_all().column('detail').to_pylist()
    assert len(dicts) == len(texts) > 0
    for i, (got, text) in enumerate(zip(dicts, texts)):
        want = json.loads(text)
        assert type(got) is dict, i
        # the same pairs in the same order, and each value of the same type
        assert list(got.items()) == list(want.items()), (i, text)
        assert [type(v) for v in got.values()] == [type(v) for v in want.values()], i
    if name == 'awkward':
        # the awkward texts did reach the details
        flat = json.dumps(dicts)
        assert '\\udcff' in flat and '\\ud800' in flat and '\\"q\\"' in flat
