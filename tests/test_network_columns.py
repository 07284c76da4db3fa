"""The command line's network columns (table, CSV, JSON lines, show, the
SIEM records) are the core's network fields, the values the filter
compares, whatever the host names and service names make of the path."""

import csv
import io
import ipaddress
import json

import pytest

from vantrel_reader.cli import main

from pml_writer import EC_NETWORK, PmlWriter, filetime, network_detail

# (source, source port, destination, destination port); names below
CONNECTIONS = [
    ('10.0.0.5', 49700, '192.0.2.9', 443),  # a host named with " -> " and colons
    ('fe80::1', 50000, '2001:db8::7', 8080),  # IPv6, a named service port
    ('10.0.0.6', 4444, '198.51.100.1', 80),  # a host named like an endpoint
    ('2001:db8::5', 53, '10.0.0.9', 1),  # IPv6 source named without colons
]
HOSTS = {
    '192.0.2.9': 'evil -> 1.2.3.4:99',
    '198.51.100.1': 'proxy:3128',
    '2001:db8::5': 'resolver.local',
}
PORTS = {443: 'https', 8080: 'http-alt', 53: 'domain'}


def shown_ip(address):
    ip = ipaddress.ip_address(address)
    return str(ip) if ip.version == 4 else ip.exploded


def host(address):
    return HOSTS.get(address, shown_ip(address))


def bracketed(text):
    return f'[{text}]' if ':' in text else text


def expected():
    """Per event: the path as shown (hosts holding colons in brackets) and
    the four columns, from what was written."""
    rows = []
    for src, sport, dst, dport in CONNECTIONS:
        path = (
            f'{bracketed(host(src))}:{PORTS.get(sport, sport)} -> '
            f'{bracketed(host(dst))}:{PORTS.get(dport, dport)}'
        )
        rows.append((path, shown_ip(src), sport, shown_ip(dst), dport))
    return rows


@pytest.fixture(scope='module')
def path(tmp_path_factory):
    w = PmlWriter()
    for address, name in HOSTS.items():
        w.add_host(address, name)
    for port, name in PORTS.items():
        w.add_port(port, name)
        w.add_port(port, name, tcp=False)
    p = w.add_process(process_id=5, process_name='net.exe')
    t = filetime('2024-05-01T10:00:00Z')
    for i, (src, sport, dst, dport) in enumerate(CONNECTIONS):
        w.add_event(
            p, EC_NETWORK, 1, timestamp=t + i, detail=network_detail(src, sport, dst, dport)
        )
    out = tmp_path_factory.mktemp('netcols') / 'netcols.pml'
    out.write_bytes(w.to_bytes())
    return str(out)


FIELDS = 'path,src_ip,src_port,dst_ip,dst_port'


def run(capsys, *args):
    assert main([str(a) for a in args]) == 0
    return capsys.readouterr().out


def test_csv_columns_are_the_fields(path, capsys):
    rows = list(
        csv.reader(io.StringIO(run(capsys, 'events', path, '--fields', FIELDS, '--format', 'csv')))
    )
    assert [tuple(r) for r in rows[1:]] == [tuple(map(str, e)) for e in expected()]


def test_json_lines_columns_are_the_fields(path, capsys):
    out = run(capsys, 'events', path, '--fields', FIELDS, '--format', 'jsonl')
    got = [json.loads(line) for line in out.splitlines()]
    assert [
        (g['path'], g['src_ip'], g['src_port'], g['dst_ip'], g['dst_port']) for g in got
    ] == expected()


def test_table_shows_the_fields(path, capsys):
    out = run(capsys, 'events', path, '--fields', FIELDS, '--format', 'table', '--wide')
    for shown_path, src, sport, dst, dport in expected():
        line = next(text for text in out.splitlines() if shown_path in text)
        assert line.split()[-4:] == [src, str(sport), dst, str(dport)]


@pytest.mark.parametrize('index', range(len(CONNECTIONS)))
def test_show_and_siem_records(path, capsys, index):
    shown_path, src, sport, dst, dport = expected()[index]
    ev = json.loads(run(capsys, 'show', path, index, '--format', 'json'))
    assert (ev['src_ip'], ev['src_port'], ev['dst_ip'], ev['dst_port']) == (src, sport, dst, dport)
    text = run(capsys, 'show', path, index)
    assert shown_path in text
    record = json.loads(run(capsys, 'events', path, '--format', 'timesketch').splitlines()[index])
    assert (record['src_ip'], record['src_port'], record['dst_ip'], record['dst_port']) == (
        src,
        sport,
        dst,
        dport,
    )
