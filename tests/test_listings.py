"""Process, module and system listings, and what the process, strings,
host-name and port tables give for damaged or unusual content."""

import struct

import pytest

from vantrel_reader import VantrelReaderCore

from pml_writer import EC_NETWORK, Module, PmlWriter, filetime, network_detail

PROCESS_KEYS = [
    'process_index',
    'pid',
    'parent_pid',
    'parent_process_index',
    'authentication_id',
    'session',
    'start_time',
    'end_time',
    'virtualized',
    'is_64_bit',
    'integrity',
    'user',
    'process_name',
    'image_path',
    'command_line',
    'company',
    'version',
    'description',
]
MODULE_KEYS = ['base_address', 'size', 'path', 'version', 'company', 'description', 'timestamp']


def open_capture(pml_file, w):
    return VantrelReaderCore(pml_file(w))


@pytest.mark.parametrize('is_64bit', [True, False])
def test_processes_and_modules(pml_file, is_64bit):
    w = PmlWriter(is_64bit=is_64bit)
    mods = [
        Module(
            0x7FF8_1000_0000 if is_64bit else 0x7700_0000,
            0x1F000,
            r'C:\Windows\System32\ntdll.dll',
            '10.0.19041.1',
            'Microsoft Corporation',
            'NT Layer DLL',
            0x5E8F1A2B,
        ),
        Module(0x40_0000, 0x2000, r'C:\app.exe'),
    ]
    w.add_process(
        7,
        process_id=4242,
        parent_process_id=4,
        parent_process_index=2,
        authentication_id=0x3E7,
        session_number=1,
        start_time=filetime('2024-05-01T10:00:00'),
        end_time=0,
        is_virtualized=2,
        integrity='High ',
        user='NT AUTHORITY\\SYSTEM',
        process_name='app.exe ',
        image_path=r'C:\app.exe',
        command_line='  "C:\\app.exe" -x\t',
        company='Contoso',
        version='1.0',
        description='App',
        modules=mods,
    )
    w.add_process(2, process_id=4, process_name=' System')
    w.add_process(0xFFFFFFFF, process_id=9)
    core = open_capture(pml_file, w)
    procs = core.processes(0)
    assert [p['process_index'] for p in procs] == [2, 7, 0xFFFFFFFF]
    app = procs[1]
    assert list(app) == PROCESS_KEYS
    assert app['pid'] == 4242 and app['parent_pid'] == 4 and app['parent_process_index'] == 2
    assert app['authentication_id'] == 0x3E7 and app['session'] == 1
    assert app['start_time'] == '2024-05-01T10:00:00.0000000'
    assert app['end_time'] == '0'
    assert app['virtualized'] == 2 and app['is_64_bit'] is is_64bit
    # command line trimmed at both ends, the other texts at the end only
    assert app['command_line'] == '"C:\\app.exe" -x'
    assert app['integrity'] == 'High' and app['process_name'] == 'app.exe'
    assert procs[0]['process_name'] == ' System'
    assert core.processes(3600)[1]['start_time'] == '2024-05-01T11:00:00.0000000'

    modules = core.process_modules(7)
    assert [list(m) for m in modules] == [MODULE_KEYS] * 2
    assert modules[0] == {
        'base_address': mods[0].base_address,
        'size': 0x1F000,
        'path': r'C:\Windows\System32\ntdll.dll',
        'version': '10.0.19041.1',
        'company': 'Microsoft Corporation',
        'description': 'NT Layer DLL',
        'timestamp': 0x5E8F1A2B,
    }
    assert modules[1]['base_address'] == 0x40_0000 and modules[1]['path'] == r'C:\app.exe'
    assert core.process_modules(2) == []
    with pytest.raises(IndexError, match='^process_index 3 not found$'):
        core.process_modules(3)
    with pytest.raises(TypeError):
        core.process_modules(-1)
    with pytest.raises(TypeError):
        core.processes(2**31)


def test_system_details(pml_file):
    w = PmlWriter(
        is_64bit=False,
        computer_name='WORKSTATION-0123456789',
        system_root='C:\\WINDOWS',
        windows_major_number=6,
        windows_minor_number=1,
        windows_build_number=7601,
        windows_build_number_after_decimal=24214,
        service_pack_name='Service Pack 1',
        number_of_logical_processors=4,
        ram_memory_size=int(2**30 * 12.345),
    )
    details = open_capture(pml_file, w).system_details()
    assert details == {
        'Computer Name': 'WORKSTATION-0123',  # 16 code units, no NUL
        'Operating System': 'Windows 7, Service Pack 1 (build 7601.24214)',
        'System Root': 'C:\\WINDOWS',
        'Logical Processors': '4',
        'Memory (RAM)': '12 GB',
        'System Type': '32-bit',
    }


def test_service_pack_cut_to_25_units(pml_file):
    w = PmlWriter(service_pack_name='S' * 40)
    os_text = open_capture(pml_file, w).system_details()['Operating System']
    assert os_text == 'Windows 10, ' + 'S' * 25 + ' (build 19045.0)'


def test_closed_listings(pml_file):
    w = PmlWriter()
    w.add_process(0, process_name='a')
    core = open_capture(pml_file, w)
    core.close()
    assert core.processes(0) == []
    assert core.system_details() == {}
    with pytest.raises(IndexError, match='^process_index 0 not found$'):
        core.process_modules(0)


def test_empty_process_table(pml_file):
    assert open_capture(pml_file, PmlWriter()).processes(0) == []


def test_duplicate_process_index_keeps_later_record(pml_file):
    w = PmlWriter()
    w.add_process(5, process_id=1, process_name='first', modules=[Module(0x1000, 16, 'a.dll')])
    w.add_process(5, process_id=2, process_name='second', modules=[])
    core = open_capture(pml_file, w)
    [proc] = core.processes(0)
    assert (proc['pid'], proc['process_name']) == (2, 'second')
    assert core.process_modules(5) == []


def test_module_count_limit(pml_file):
    w = PmlWriter()
    w.add_process(1, module_count=100_001, modules=[Module(0x1000, 16, 'a.dll')])
    w.add_process(2, module_count=100_000, modules=[Module(0x1000, 16, 'a.dll')])
    core = open_capture(pml_file, w)
    assert core.process_modules(1) == []
    mods = core.process_modules(2)
    assert len(mods) == 100_000
    assert mods[0]['path'] == 'a.dll'
    # records beyond the table read as zero; string index 0 is the first string
    assert mods[-1]['base_address'] == 0 and mods[-1]['size'] == 0
    assert mods[-1]['path'] == ''  # string 0, the empty text in this capture


def test_string_table_damage(pml_file):
    w = PmlWriter()
    w.add_string('zero')
    empty = w.add_string('x', length=0)
    past = w.add_string('y', length=10_000)
    w.add_process(1, process_name=empty, user=past, integrity=99, company=0)
    [proc] = open_capture(pml_file, w).processes(0)
    assert proc['process_name'] == '' and proc['user'] == '' and proc['integrity'] == ''
    assert proc['company'] == 'zero'


def test_string_index_past_the_count_is_empty(pml_file):
    w = PmlWriter()
    w.add_string('only')
    w.add_process(1, process_name=1, user=0)
    [proc] = open_capture(pml_file, w).processes(0)
    assert proc['process_name'] == '' and proc['user'] == 'only'


def test_names_that_are_not_valid_utf8_survive(pml_file):
    w = PmlWriter()
    w.add_process(
        1,
        process_name='evil\ud800.exe',
        description='\udc41x',
        modules=[Module(0x1000, 16, 'lib\udfff.dll')],
    )
    core = open_capture(pml_file, w)
    [proc] = core.processes(0)
    assert proc['process_name'] == 'evil\ud800.exe'
    assert proc['description'] == '\udc41x'
    assert core.process_modules(1)[0]['path'] == 'lib\udfff.dll'


def network_capture(hosts=(), ports=(), host_count=None, port_count=None, **kw):
    w = PmlWriter()
    w.add_process(1)
    w.add_event(
        1, EC_NETWORK, 5, detail=network_detail('10.0.0.5', 5000, '93.184.216.34', 443, tcp=True)
    )
    w.add_event(
        1, EC_NETWORK, 5, detail=network_detail('10.0.0.5', 5001, '10.0.0.1', 53, tcp=False)
    )
    for addr, name, *rest in hosts:
        w.add_host(addr, name, *rest)
    for port, name, tcp, *rest in ports:
        w.add_port(port, name, tcp, *rest)
    w.host_count, w.port_count = host_count, port_count
    return w


def paths(pml_file, w):
    core = VantrelReaderCore(pml_file(w))
    return [e['path'] for e in core.read_events_batch([0, 1], ['path'], 0)]


def test_host_and_port_names_resolve(pml_file):
    w = network_capture(
        hosts=[('93.184.216.34', 'example.com')],
        ports=[(443, 'https', True), (443, 'https-udp', False), (53, 'domain', False)],
    )
    assert paths(pml_file, w) == [
        '10.0.0.5:5000 -> example.com:https',
        '10.0.0.5:5001 -> 10.0.0.1:domain',
    ]


def test_host_table_damage(pml_file):
    # more than a million hosts: both tables are dropped
    w = network_capture(
        hosts=[('93.184.216.34', 'example.com')], ports=[(443, 'https', True)], host_count=1_000_001
    )
    assert paths(pml_file, w)[0] == '10.0.0.5:5000 -> 93.184.216.34:443'
    # no hosts, ports right after the count
    w = network_capture(ports=[(443, 'https', True)])
    assert paths(pml_file, w)[0] == '10.0.0.5:5000 -> 93.184.216.34:https'
    # a port count of 0
    w = network_capture(ports=[(443, 'https', True)], port_count=0)
    assert paths(pml_file, w)[0] == '10.0.0.5:5000 -> 93.184.216.34:443'


def test_host_name_running_past_the_end(pml_file):
    # the name length runs past the end of the file: the host table ends, and
    # the port count is read right after that entry's length field
    w = network_capture(hosts=[('93.184.216.34', 'example.com', 1_000_000)])
    w.to_bytes()
    # append a port table where the bogus name would start
    w.patches = []
    data = w.to_bytes()
    start = w.layout['hosts_and_ports_tables_offset']
    name_at = start + 4 + 20
    data = data[:name_at] + struct.pack('<IHHI', 1, 443, 1, 4) + 'ab'.encode('utf-16-le')
    assert paths(pml_file, data)[0] == '10.0.0.5:5000 -> 93.184.216.34:ab'


def test_hosts_offset_near_the_end(pml_file):
    w = network_capture(hosts=[('93.184.216.34', 'example.com')])
    data = w.to_bytes()
    w.header_overrides = {'hosts_and_ports_tables_offset': len(data) - 4}
    assert paths(pml_file, w)[0] == '10.0.0.5:5000 -> 93.184.216.34:443'


# -- the processes command's JSON and CSV: unknown values are null or empty ----------------


def _placeholder_capture(pml_file):
    w = PmlWriter()
    w.add_process(
        0,
        process_id=500,
        parent_process_index=0xFFFFFFFF,
        start_time=filetime('2024-05-01T10:00:00'),
        end_time=0,
        is_virtualized=2,
        process_name='root.exe',
    )
    w.add_process(
        1,
        process_id=600,
        parent_process_index=0,
        start_time=filetime('2024-05-01T10:00:01'),
        end_time=filetime('2024-05-01T10:00:02'),
        is_virtualized=1,
        process_name='child.exe',
    )
    return pml_file(w)


# root.exe: no parent, still running, flag 2; child.exe: all known
EXPECTED = {
    'root.exe': {'parent_process_index': None, 'end_time': None, 'virtualized': None},
    'child.exe': {
        'parent_process_index': 0,
        'end_time': '2024-05-01T10:00:02.0000000',
        'virtualized': True,
    },
}


def _flatten(tree):
    for node in tree:
        yield node
        yield from _flatten(node.get('children', []))


@pytest.mark.parametrize('several', [False, True])
@pytest.mark.parametrize('tree', [False, True])
def test_processes_json_and_csv_show_unknown_values_as_null(pml_file, capsys, several, tree):
    import csv
    import io
    import json

    from vantrel_reader.cli import main

    path = _placeholder_capture(pml_file)
    args = ['processes', path] + ([path] if several else []) + (['--tree'] if tree else [])
    assert main(args + ['--format', 'json']) == 0
    value = json.loads(capsys.readouterr().out)
    if several:
        value = [p for v in value for p in (v['tree'] if tree else [v])]
    procs = list(_flatten(value)) if tree else value
    got = {p['process_name']: {k: p[k] for k in EXPECTED['root.exe']} for p in procs}
    assert got == EXPECTED

    assert main(args + ['--format', 'csv']) == 0
    rows = list(csv.DictReader(io.StringIO(capsys.readouterr().out)))
    shown = {'None': '', 'True': 'True'}
    for row in rows:
        want = EXPECTED[row['process_name']]
        assert row['parent_process_index'] == shown.get(
            str(want['parent_process_index']), str(want['parent_process_index'])
        )
        assert row['end_time'] == (want['end_time'] or '')
        assert row['virtualized'] == shown[str(want['virtualized'])]
