"""Reading events in batches: every output field, fallbacks, errors and the
conversion into Python dicts."""

import pytest

from vantrel_reader import VantrelReaderCore

from pml_writer import (
    EC_FILE_SYSTEM,
    EC_NETWORK,
    EC_PROCESS,
    EC_PROFILING,
    EC_REGISTRY,
    Module,
    PmlWriter,
    filetime,
    fs_detail,
    network_detail,
    pml_str,
    process_exit,
    profiling,
    reg_open_key,
    thread_create,
)

ALL_FIELDS = [
    'event_index',
    'event_class',
    'operation',
    'duration',
    'timestamp',
    'result',
    'tid',
    'process_index',
    'process_name',
    'pid',
    'parent_pid',
    'image_path',
    'command_line',
    'user',
    'company',
    'version',
    'description',
    'integrity',
    'session',
    'authentication_id',
    'virtualized',
    'is_64_bit',
    'path',
    'category',
    'detail',
    'stacktrace',
]
TYPES = {
    'event_index': int,
    'tid': int,
    'process_index': int,
    'pid': int,
    'parent_pid': int,
    'session': int,
    'stacktrace': list,
    'is_64_bit': bool,
    'virtualized': bool,
    'detail': dict,
}
T0 = filetime('2024-05-01T10:00:00.1234567')


def capture(is_64bit=True):
    p = 8 if is_64bit else 4
    w = PmlWriter(is_64bit=is_64bit)
    w.add_process(
        3,
        process_id=4242,
        parent_process_id=100,
        process_name='app.exe',
        image_path=r'C:\app.exe',
        command_line='app.exe -x',
        user='CONTOSO\\alice',
        company='Contoso',
        version='1.2',
        description='An app',
        integrity='Medium',
        session_number=1,
        authentication_id=0x1_0000_03E7,
        is_virtualized=1,
        modules=[Module(0x1000, 0x100, r'C:\app.exe')],
    )
    w.add_process(4, process_id=7, is_virtualized=2, is_64bit=0)
    w.add_event(
        3,
        EC_FILE_SYSTEM,
        20,
        thread_id=11,
        timestamp=T0,
        duration=1234567,
        result=0xC0000034,
        stack=[0x1010, 0x7FF0_0000_1234 if is_64bit else 0x7700_1234],
        detail=fs_detail(r'C:\Users\alice\a.txt', p=p),
    )
    w.add_event(
        3,
        EC_REGISTRY,
        0,
        thread_id=12,
        timestamp=T0 + 1,
        detail=reg_open_key(r'HKCU\Software\Contoso', 0x20019),
    )
    w.add_event(
        4,
        EC_NETWORK,
        3,
        timestamp=T0 + 2,
        detail=network_detail(
            '10.0.0.5',
            50000,
            '93.184.216.34',
            443,
            tcp=True,
            length=1460,
            options=[('mss', '1460')],
        ),
    )
    w.add_event(99, EC_PROFILING, 0, timestamp=T0 + 3, detail=profiling(10_000_000, 5, 4096, 8192))
    w.add_event(3, EC_PROCESS, 3, timestamp=T0 + 4, detail=thread_create(77))
    w.add_event(
        3,
        EC_PROCESS,
        2,
        timestamp=T0 + 5,
        result=0x103,
        duration=50,
        detail=process_exit(0, 10_000_000, 5),
    )
    w.add_port(443, 'https')
    return w


@pytest.fixture(params=[True, False], ids=['64bit', '32bit'])
def core(request, pml_file):
    return VantrelReaderCore(pml_file(capture(request.param)))


def test_every_field_has_its_type(core):
    events = core.read_events_batch(list(range(6)), ALL_FIELDS, 0)
    for ev in events:
        assert list(ev) == ALL_FIELDS
        for name, value in ev.items():
            if name == 'virtualized' and value == 'n/a':
                continue
            assert isinstance(value, TYPES.get(name, str)), (name, value)


def test_file_system_event(core):
    [ev] = core.read_events_batch([0], ALL_FIELDS, 0)
    wide = core.read_events_batch([0], ['stacktrace'], 0)[0]['stacktrace'][1]
    assert ev == {
        'event_index': 0,
        'event_class': 'File System',
        'operation': 'CreateFile',
        'duration': '0.1234567',
        'timestamp': '2024-05-01T10:00:00.1234567',
        'result': 'NAME NOT FOUND',
        'tid': 11,
        'process_index': 3,
        'process_name': 'app.exe',
        'pid': 4242,
        'parent_pid': 100,
        'image_path': r'C:\app.exe',
        'command_line': 'app.exe -x',
        'user': 'CONTOSO\\alice',
        'company': 'Contoso',
        'version': '1.2',
        'description': 'An app',
        'integrity': 'Medium',
        'session': 1,
        'authentication_id': '00000001:000003e7',
        'virtualized': True,
        'is_64_bit': ev['is_64_bit'],
        'path': r'C:\Users\alice\a.txt',
        'category': ev['category'],
        'detail': ev['detail'],
        'stacktrace': [0x1010, wide],
    }


def test_time_zone_offset(core):
    [ev] = core.read_events_batch([0], ['timestamp'], -3600)
    assert ev['timestamp'] == '2024-05-01T09:00:00.1234567'


def test_registry_and_network_events(core):
    reg, net = core.read_events_batch([1, 2], ['operation', 'path', 'category', 'detail'], 0)
    assert reg['operation'] == 'RegOpenKey'
    assert reg['path'] == r'HKCU\Software\Contoso'
    assert reg['category'] == 'Read'
    assert net['operation'] == 'TCP Receive'
    assert net['path'] == '10.0.0.5:50000 -> 93.184.216.34:https'
    assert net['detail'] == {'Length': 1460, 'mss': 1460}


def test_no_process_fallbacks(core):
    [ev] = core.read_events_batch([3], ALL_FIELDS, 0)
    assert ev['process_index'] == 99
    assert (ev['process_name'], ev['pid'], ev['parent_pid'], ev['session']) == ('', 0, 0, 0)
    assert ev['authentication_id'] == '00000000:00000000'
    assert ev['virtualized'] is False and ev['is_64_bit'] is False
    assert ev['detail'] == {
        'User Time': '1.0000000 seconds',
        'Kernel Time': '0.0000005 seconds',
        'Private Bytes': '8192',
        'Working Set': '4096',
    }
    assert ev['path'] == '' and ev['operation'] == 'Thread Profiling'


def test_virtualized_other_values_are_na(core):
    [ev] = core.read_events_batch([2], ['virtualized', 'is_64_bit'], 0)
    assert ev == {'event_index': 2, 'virtualized': 'n/a', 'is_64_bit': False}


def test_pending_result_has_empty_result_and_duration(core):
    [ev] = core.read_events_batch([5], ['result', 'duration', 'operation'], 0)
    assert ev == {'event_index': 5, 'result': '', 'duration': '', 'operation': 'Process Exit'}


def test_field_selection_shapes(core):
    assert core.read_events_batch([], ['bogus'], 0) == []
    assert core.read_events_batch([4], [], 0) == [{'event_index': 4}]
    assert core.read_events_batch([4], ['event_index'], 0) == [{'event_index': 4}]
    assert (
        core.read_events_batch([4, 4], ['pid', 'bogus', 'pid', 'Pid'], 0)
        == [{'event_index': 4, 'pid': 4242}] * 2
    )
    twice = core.read_events_batch([2], ['detail', 'path', 'detail'], 0)
    assert list(twice[0]) == ['event_index', 'detail', 'path']
    assert twice[0]['detail'] == {'Length': 1460, 'mss': 1460}


def test_index_errors_return_nothing(core):
    with pytest.raises(IndexError, match=r'^event index -1 out of range \[0, 6\)$'):
        core.read_events_batch([0, -1], ['pid'], 0)
    with pytest.raises(IndexError, match=r'^event index 6 out of range \[0, 6\)$'):
        core.read_events_batch([6, -1], ['pid'], 0)
    with pytest.raises(RuntimeError, match='^Unable to cast Python instance of type '):
        core.read_events_batch([2.0], ['pid'], 0)
    with pytest.raises(TypeError):
        core.read_events_batch((0,), ['pid'], 0)


def test_invalid_offset(pml_file):
    w = capture()
    data = w.to_bytes()
    w.offset_overrides = {3: len(data) - 51}
    core = VantrelReaderCore(pml_file(w))
    with pytest.raises(RuntimeError, match='^event 3 has invalid offset$'):
        core.read_events_batch([0, 3], ['event_index'], 0)
    w.offset_overrides = {3: len(data) - 52}
    assert VantrelReaderCore(pml_file(w)).read_events_batch([3], ['event_index'], 0) == [
        {'event_index': 3}
    ]


def test_closed_reader_reads_nothing(core):
    core.close()
    assert core.read_events_batch([0, 99], ['pid'], 0) == []


def moved_to_end(w, keep):
    """The capture's first event record copied to the very end of the file,
    `keep` bytes of it, with the offset index pointing at the copy."""
    raw = w.to_bytes()
    start = w.layout['event_offsets'][0]
    record = raw[start : w.layout['events_offsets_array_offset']]
    w.offset_overrides = {0: len(raw)}
    return w.to_bytes() + record[:keep]


@pytest.mark.parametrize('is_64bit', [True, False])
def test_stack_past_end_of_file(pml_file, is_64bit):
    w = PmlWriter(is_64bit=is_64bit)
    w.add_process(1)
    w.add_event(1, EC_PROCESS, 3, stack=[1, 2, 3])
    # the third entry lacks its last byte
    data = moved_to_end(w, 52 + 3 * w.pvoid_size - 1)
    core = VantrelReaderCore(pml_file(data))
    assert core.read_events_batch([0], ['stacktrace'], 0)[0]['stacktrace'] == [1, 2, 0]


def test_detail_and_path_past_end_of_file(pml_file):
    w = PmlWriter()
    w.add_process(1)
    w.add_event(1, EC_FILE_SYSTEM, 20, detail=fs_detail(r'C:\x.txt'))
    whole = moved_to_end(w, None)
    fields = ['operation', 'path', 'detail', 'category']
    ok = VantrelReaderCore(pml_file(bytes(whole))).read_events_batch([0], fields, 0)[0]
    assert ok['path'] == r'C:\x.txt'
    short = VantrelReaderCore(pml_file(bytes(whole[:-1]))).read_events_batch([0], fields, 0)[0]
    assert short['path'] == '' and short['detail'] == {}


def test_zero_detail_size_gives_empty_detail(pml_file):
    w = PmlWriter()
    w.add_process(1)
    w.add_event(1, EC_PROCESS, 4, detail=b'')  # Thread Exit without detail
    w.add_event(1, EC_FILE_SYSTEM, 25, detail=b'')
    core = VantrelReaderCore(pml_file(w))
    a, b = core.read_events_batch([0, 1], ['detail', 'operation'], 0)
    assert a == {'event_index': 0, 'detail': {}, 'operation': 'Thread Exit'}
    assert b == {'event_index': 1, 'detail': {}, 'operation': 'QueryInformationFile'}


def test_text_that_is_not_utf8_never_fails(pml_file):
    w = PmlWriter()
    w.add_process(1, process_name='x\ud800y')
    w.add_event(1, EC_FILE_SYSTEM, 20, detail=fs_detail('C:\\bad\udc00name'))
    w.add_event(1, EC_FILE_SYSTEM, 20, detail=fs_detail(pml_str(b'C:\\caf\xe9', ascii=True)))
    core = VantrelReaderCore(pml_file(w))
    a, b = core.read_events_batch([0, 1], ['process_name', 'path', 'detail'], 0)
    assert a['process_name'] == 'x\ud800y'
    assert a['path'] == 'C:\\bad\udc00name'
    assert b['path'] == 'C:\\caf\udce9'


def test_detail_texts_come_back_exactly(pml_file):
    # keys and values from the capture with every kind of character the JSON
    # text has to escape, plus numbers at the edges of the native parse
    odd = 'a"b\\c\x01\x1b\t\n\r/ é€😀\ud800'
    options = [
        (odd, odd),
        ('big', '18446744073709551615'),
        ('wrap', '18446744073709551616'),
        ('zero', '0'),
        ('lead', '007'),
        ('neg', '-1'),
        ('empty', ''),
    ]
    w = PmlWriter()
    w.add_process(1)
    w.add_event(
        1, EC_NETWORK, 2, detail=network_detail('10.0.0.1', 1, '10.0.0.2', 2, options=options)
    )
    [ev] = VantrelReaderCore(pml_file(w)).read_events_batch([0], ['detail'], 0)
    assert ev['detail'] == {
        'Length': 0,
        odd: odd,
        'big': 2**64 - 1,
        'wrap': 0,
        'zero': 0,
        'lead': 7,
        'neg': '-1',
        'empty': '',
    }
