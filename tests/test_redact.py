"""Redacted saves: user, computer and domain names, addresses, profile paths
and custom values replaced by pseudonyms everywhere they occur, the capture
still valid, the pseudonyms the same for the same key."""

import ipaddress
import json
import re
import struct

import pytest

from vantrel_reader import open as open_capture
from vantrel_reader.cli import main
from vantrel_reader.fields import FIELD_NAMES
from vantrel_reader.redact import Redactor

from pml_writer import (
    EC_FILE_SYSTEM,
    EC_NETWORK,
    EC_PROCESS,
    EC_REGISTRY,
    REG_SZ,
    Module,
    PmlWriter,
    dir_listing,
    filetime,
    fs_create_tail,
    fs_detail,
    fs_pattern_tail,
    io_query_directory,
    load_image,
    network_detail,
    process_create,
    process_start,
    reg_set_value,
    sid_bytes,
)

USER, OTHER_USER = 'mallory', 'Trudy.Smith\U0001f600'  # one beyond U+FFFF
DOMAIN, DNS = 'ACMECORP', 'acme-internal.example'
COMPUTER = 'WS-SEEDED01'
SECRET = 'ProjectBluebird'
V4, V6 = '10.20.30.40', 'fd00::1234:5678'
TEXTS = [USER, OTHER_USER, DOMAIN, DNS, COMPUTER, SECRET, V4, V6]
KINDS = 'users,computer,domains,addresses,profile-paths'


def seeded_capture(is_64bit=True, extra_user=OTHER_USER):
    """Every seeded value in every kind of place it can take."""
    p = 8 if is_64bit else 4
    home = f'C:\\Users\\{USER}'
    w = PmlWriter(is_64bit=is_64bit, computer_name=COMPUTER, system_root='C:\\Windows')
    base = 0x7FF600000000 if is_64bit else 0x400000
    shell = w.add_process(
        process_id=500,
        process_name='explorer.exe',
        user=f'{DOMAIN}\\{USER}',
        image_path='C:\\Windows\\explorer.exe',
        command_line='C:\\Windows\\explorer.exe',
        integrity='Medium',
        modules=[
            Module(
                base,
                0x1000,
                f'{home}\\AppData\\Local\\{SECRET}\\x.dll',
                description=f'built by {USER}',
            )
        ],
    )
    tool = w.add_process(
        process_id=600,
        parent_process_id=500,
        parent_process_index=shell,
        process_name='ping.exe',
        user=f'{DOMAIN}\\{extra_user}',
        image_path=f'C:\\Users\\{extra_user}\\tools\\ping.exe',
        command_line=f'ping {V4} -n 1 {COMPUTER}',
        integrity='Medium',
    )
    system = w.add_process(process_id=4, process_name='System', user='NT AUTHORITY\\SYSTEM')
    w.add_host(V4, f'fileserver.{DNS}')
    w.add_host(V6, f'{COMPUTER}.{DNS}')
    w.add_port(445, 'microsoft-ds')
    t = filetime('2024-03-14T09:41:07Z')
    sid = sid_bytes(5, 21, 1, 2, 3, 1001)
    events = [
        (
            shell,
            EC_FILE_SYSTEM,
            20,
            fs_detail(f'{home}\\Documents\\{SECRET}.docx', p=p, tail=fs_create_tail(0x120089)),
            None,
        ),
        (
            shell,
            EC_FILE_SYSTEM,
            32,
            fs_detail(
                f'{home}\\Desktop',
                p=p,
                sub_op=1,
                io=io_query_directory(p, 1),
                tail=fs_pattern_tail('*'),
            ),
            dir_listing(1, ['.', '..', f'{SECRET}-notes.txt', f'{USER}.lnk']),
        ),
        (
            shell,
            EC_REGISTRY,
            4,
            reg_set_value(
                f'HKU\\S-1-5-21\\Software\\{DOMAIN}\\Recent',
                REG_SZ,
                f'{home}\\{SECRET}\\{COMPUTER}.txt'.encode('utf-16-le') + b'\0\0',
            ),
            None,
        ),
        (
            shell,
            EC_PROCESS,
            1,
            process_create(
                600,
                f'C:\\Users\\{extra_user}\\tools\\ping.exe',
                f'ping {V4} -n 1 {COMPUTER}',
                sid,
                sid_bytes(16, 0x2000),
            ),
            None,
        ),
        (
            tool,
            EC_PROCESS,
            7,
            process_start(
                500,
                f'ping {V4} -n 1 {COMPUTER}',
                f'{home}\\Downloads',
                [
                    f'USERNAME={USER}',
                    f'USERDOMAIN={DOMAIN}',
                    f'COMPUTERNAME={COMPUTER}',
                    f'USERPROFILE={home}',
                    f'LOGONSERVER=\\\\dc1.{DNS}',
                    f'PEER={V6}',
                    'PLAIN=127.0.0.1 x::y',
                ],
            ),
            None,
        ),
        (
            tool,
            EC_PROCESS,
            5,
            load_image(0x10000, 0x2000, f'{home}\\{SECRET}\\helper.dll', p=p),
            None,
        ),
        (tool, EC_NETWORK, 5, network_detail(V4, 50123, '10.20.30.41', 445), None),
        (tool, EC_NETWORK, 5, network_detail(V6, 50124, 'fd00::9', 445), None),
        (
            system,
            EC_FILE_SYSTEM,
            20,
            fs_detail('C:\\Windows\\System32\\config\\SAM', p=p, tail=fs_create_tail(1)),
            None,
        ),
    ]
    for k, (proc, cls, op, detail, extra) in enumerate(events):
        w.add_event(
            proc, cls, op, timestamp=t + k, detail=detail, extra=extra, stack=[base + 0x10 * k]
        )
    return w


def byte_forms(text):
    forms = set()
    for form in (text, text.lower(), text.upper()):
        forms |= {form.encode('utf-16-le'), form.encode('utf-8')}
    return forms


def assert_none_left(data, values):
    for value in values:
        for form in byte_forms(value):
            assert form not in data, (value, form)
    for value in values:
        try:
            addr = ipaddress.ip_address(value)
        except ValueError:
            continue
        assert addr.packed not in data, value


@pytest.fixture
def custom_file(tmp_path):
    path = tmp_path / 'custom.txt'
    path.write_text(SECRET + '\n')
    return path


def redacted_save(src, out, custom_file, key='k1', where=None):
    redactor = Redactor.from_option(f'{KINDS},custom={custom_file}', key)
    with open_capture(src) as cap:
        cap.save(out, where, redact=redactor)
    return redactor


ALL = [f for f in FIELD_NAMES if f != 'event_index']


@pytest.mark.parametrize('is_64bit', [True, False])
def test_no_original_value_is_left(tmp_path, custom_file, is_64bit):
    src = tmp_path / 'seeded.pml'
    seeded_capture(is_64bit).write(src)
    assert all(any(f in src.read_bytes() for f in byte_forms(v)) for v in TEXTS[:6])
    out = tmp_path / 'redacted.pml'
    redacted_save(src, out, custom_file)
    assert_none_left(out.read_bytes(), TEXTS + ['10.20.30.41', 'fd00::9'])
    # still a valid capture, every record read without a fallback
    with open_capture(src) as cap:
        original = list(cap.events(fields=ALL))
    with open_capture(out) as cap:
        events = list(cap.events(fields=ALL))
        assert cap.read_fallbacks() == {}
        procs = cap.processes()
        assert cap.read_fallbacks() == {}
        details = cap.system_details
    assert len(events) == len(original)
    for a, b in zip(events, original):
        assert (a['operation'], a['timestamp'], a['stacktrace'], type(a['detail'])) == (
            b['operation'],
            b['timestamp'],
            b['stacktrace'],
            type(b['detail']),
        )
    assert re.fullmatch(r'host-[0-9a-f]{6}', details['Computer Name'])
    # the system's own account stays
    assert {p['user'] for p in procs} >= {'NT AUTHORITY\\SYSTEM'}


def test_pseudonyms_are_consistent(tmp_path, custom_file):
    src = tmp_path / 'seeded.pml'
    seeded_capture().write(src)
    out = tmp_path / 'redacted.pml'
    redactor = redacted_save(src, out, custom_file)
    user = redactor.pseudonym(USER)
    assert len(user) == len(USER) and user != USER
    with open_capture(out) as cap:
        procs = {p['pid']: p for p in cap.processes()}
        events = list(cap.events(fields=['operation', 'path', 'detail', 'command_line']))
    domain = redactor.pseudonym(DOMAIN)
    assert procs[500]['user'] == f'{domain}\\{user}'
    assert events[0]['path'] == f'C:\\Users\\{user}\\Documents\\{redactor.pseudonym(SECRET)}.docx'
    start = events[4]['detail']
    assert start['Current directory'] == f'C:\\Users\\{user}\\Downloads'
    assert f'USERNAME={user}' in start['Environment']
    assert 'PLAIN=127.0.0.1 x::y' in start['Environment']  # no address of anyone's
    host = redactor.pseudonym(COMPUTER)
    assert procs[600]['command_line'].endswith(f'-n 1 {host}')
    # the addresses of the network records, and their names
    net = events[6]['path']
    v4 = redactor.address_texts[V4]
    assert any(
        ipaddress.ip_address(v4) in ipaddress.ip_network(n)
        for n in ('192.0.2.0/24', '198.51.100.0/24', '203.0.113.0/24')
    )
    assert ipaddress.ip_address(redactor.address_texts[V6]) in ipaddress.ip_network('2001:db8::/32')
    assert v4 in str(redactor.mapping()['addresses'])
    assert 'fileserver' not in net and V4 not in net
    # an address as text: the same pseudonym in the table and in the records
    assert procs[600]['command_line'] == f'ping {v4} -n 1 {host}'
    assert events[3]['detail']['Command line'] == f'ping {v4} -n 1 {host}'
    assert net.endswith(f'-> {redactor.address_texts["10.20.30.41"]}:microsoft-ds')


def test_same_key_same_pseudonyms_across_captures(tmp_path, custom_file):
    one, two = tmp_path / 'one.pml', tmp_path / 'two.pml'
    seeded_capture().write(one)
    seeded_capture(is_64bit=False, extra_user='Eve.Attacker').write(two)
    a = redacted_save(one, tmp_path / 'a.pml', custom_file, key='shared')
    b = redacted_save(two, tmp_path / 'b.pml', custom_file, key='shared')
    c = redacted_save(one, tmp_path / 'c.pml', custom_file, key='other')
    for value in (USER, DOMAIN, COMPUTER, SECRET):
        assert a.pseudonym(value) == b.pseudonym(value) != c.pseudonym(value)
    assert a.address_texts[V4] == b.address_texts[V4]
    no_key = Redactor.from_option(KINDS)
    with open_capture(one) as cap:
        cap.save(tmp_path / 'd.pml', redact=no_key)
    assert no_key.pseudonym(USER) != a.pseudonym(USER)
    with open_capture(one) as cap:  # the kinds as text
        cap.save(tmp_path / 'e.pml', redact=KINDS, redact_key='shared')
    assert (tmp_path / 'e.pml').read_bytes().find(a.pseudonym(USER).encode('utf-16-le')) > 0


def test_cli_redacted_save(tmp_path, custom_file, capsys):
    src, out, report = tmp_path / 'seeded.pml', tmp_path / 'out.pml', tmp_path / 'map.json'
    seeded_capture().write(src)
    assert (
        main(
            [
                'save',
                str(src),
                '--redact',
                f'{KINDS},custom={custom_file}',
                '--redact-key',
                'k1',
                '--redact-report',
                str(report),
                '-o',
                str(out),
            ]
        )
        == 0
    )
    assert_none_left(out.read_bytes(), TEXTS)
    mapping = json.loads(report.read_text())
    expected = Redactor.from_option(KINDS, 'k1')
    expected.values = {USER.lower(): 'users'}
    assert mapping['users'][USER] == expected.pseudonym(USER)
    assert mapping['addresses'][V4] != V4
    key_file = tmp_path / 'key.txt'
    key_file.write_text('k1\n')
    again = tmp_path / 'again.pml'
    assert (
        main(
            [
                'save',
                str(src),
                '--redact',
                f'{KINDS},custom={custom_file}',
                '--redact-key',
                f'@{key_file}',
                '-o',
                str(again),
            ]
        )
        == 0
    )
    assert again.read_bytes() == out.read_bytes()
    assert main(['save', str(src), '--redact', 'names', '-o', str(out)]) == 2
    assert "unknown kind 'names'" in capsys.readouterr().err
    assert main(['save', str(src), '--redact-key', 'k', '-o', str(out)]) == 2


def test_redaction_keeps_record_layouts(tmp_path, custom_file):
    # Names keep their length, so every record keeps its size and place.
    src, out = tmp_path / 'seeded.pml', tmp_path / 'out.pml'
    w = seeded_capture()
    w.write(src)
    redacted_save(src, out, custom_file)
    data, original = out.read_bytes(), src.read_bytes()
    lay = w.layout
    assert (
        data[936 : lay['events_offsets_array_offset']]
        != original[936 : lay['events_offsets_array_offset']]
    )
    for start in lay['event_offsets']:
        assert struct.unpack_from('<H2xII', data, start + 40) == struct.unpack_from(
            '<H2xII', original, start + 40
        )
