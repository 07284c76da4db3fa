"""Network endpoints as fields of the registry: src_ip, src_port, dst_ip,
dst_port, src_host, dst_host and transport are read, filtered, counted and
written as typed columns; the answers come from what the writer put in."""

import ipaddress

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import vantrel_reader
from vantrel_reader.cli import main

from pml_writer import EC_FILE_SYSTEM, EC_NETWORK, PmlWriter, filetime, fs_detail, network_detail

# (source, source port, destination, destination port, tcp)
CONNECTIONS = [
    ('10.0.0.5', 49700, '192.0.2.9', 443, True),
    ('10.0.0.5', 49701, '192.0.2.9', 443, True),
    ('fe80::1', 50000, '2001:db8::7', 53, False),
    ('10.0.0.6', 5353, '224.0.0.251', 5353, False),
    ('10.0.0.5', 49702, '198.51.100.1', 8080, True),
]
NAMES = {'192.0.2.9': 'c2.example.net', '2001:db8::7': 'dns6.example.net'}
FIELDS = ['src_ip', 'src_port', 'dst_ip', 'dst_port', 'src_host', 'dst_host', 'transport']


def shown_ip(address):
    """An address as the path writes it: IPv4 dotted, IPv6 as eight full groups."""
    ip = ipaddress.ip_address(address)
    return str(ip) if ip.version == 4 else ip.exploded


def written():
    """The values of every event as written (a file-system event between)."""
    rows = []
    for src, sport, dst, dport, tcp in CONNECTIONS:
        rows.append(
            {
                'src_ip': shown_ip(src),
                'src_port': sport,
                'dst_ip': shown_ip(dst),
                'dst_port': dport,
                'src_host': NAMES.get(src, shown_ip(src)),
                'dst_host': NAMES.get(dst, shown_ip(dst)),
                'transport': 'TCP' if tcp else 'UDP',
            }
        )
        rows.append(
            dict(
                src_ip='', src_port=0, dst_ip='', dst_port=0, src_host='', dst_host='', transport=''
            )
        )
    return rows


@pytest.fixture(scope='module')
def path(tmp_path_factory):
    w = PmlWriter()
    for address, name in NAMES.items():
        w.add_host(address, name)
    p = w.add_process(process_id=5, process_name='net.exe')
    t = filetime('2024-05-01T10:00:00Z')
    for i, (src, sport, dst, dport, tcp) in enumerate(CONNECTIONS):
        w.add_event(
            p,
            EC_NETWORK,
            1 if tcp else 2,
            timestamp=t + 2 * i,
            detail=network_detail(src, sport, dst, dport, tcp=tcp),
        )
        w.add_event(p, EC_FILE_SYSTEM, 23, timestamp=t + 2 * i + 1, detail=fs_detail('C:\\a.txt'))
    out = tmp_path_factory.mktemp('net') / 'net.pml'
    out.write_bytes(w.to_bytes())
    return str(out)


def test_values_in_dicts_and_typed_columns(path):
    want = written()
    with vantrel_reader.open(path) as cap:
        got = [{k: e[k] for k in FIELDS} for e in cap.events(fields=FIELDS)]
        table = cap.to_arrow(fields=FIELDS).read_all()
    assert got == want
    assert table.schema.field('dst_port').type == pa.uint32()
    assert table.schema.field('dst_ip').type == pa.dictionary(pa.int32(), pa.string())
    assert table.select(FIELDS).to_pylist() == want


@pytest.mark.parametrize(
    'where, expect',
    [
        ('dst_port == 443', lambda r: r['dst_port'] == 443),
        (
            'dst_port in (53, 5353) and transport == "udp"',
            lambda r: r['dst_port'] in (53, 5353) and r['transport'] == 'UDP',
        ),
        ('src_port >= 49701', lambda r: r['src_port'] >= 49701),
        ('dst_ip startswith "2001:0db8"', lambda r: r['dst_ip'].startswith('2001:0db8')),
        ('dst_host == "C2.example.net"', lambda r: r['dst_host'] == 'c2.example.net'),
        ('dst_host ~ "^198\\."', lambda r: r['dst_host'].startswith('198.')),
        ('src_ip != "10.0.0.5"', lambda r: r['src_ip'] != '10.0.0.5'),
        (['dst_port', '==', 443], lambda r: r['dst_port'] == 443),
        (['dst_ip', 'regex', '^192\\.0\\.2\\.'], lambda r: r['dst_ip'].startswith('192.0.2.')),
    ],
)
def test_filters_on_network_values(path, where, expect):
    want = [i for i, r in enumerate(written()) if expect(r)]
    assert want
    with vantrel_reader.open(path) as cap:
        assert [e['event_index'] for e in cap.events(where, ['pid'])] == want


def test_count_by_and_parquet_of_network_fields(path, tmp_path, capsys):
    with vantrel_reader.open(path) as cap:
        assert cap.count('dst_port', 'event_class == "Network"') == [
            (443, 2),
            (53, 1),
            (5353, 1),
            (8080, 1),
        ]
    assert (
        main(['count', path, '--by', 'dst_ip', '--where', 'dst_port != 0', '--format', 'json']) == 0
    )
    assert '"192.0.2.9"' in capsys.readouterr().out
    out = tmp_path / 'x.parquet'
    assert (
        main(['events', path, '--fields', 'timestamp,dst_ip,dst_port', '--output', str(out)]) == 0
    )
    table = pq.read_table(out)
    assert table.schema.field('dst_port').type == pa.uint32()
    assert table['dst_port'].to_pylist() == [r['dst_port'] for r in written()]


def test_ipv6_before_a_port_is_bracketed_in_summaries_and_diff(path, tmp_path):
    v6 = '[' + shown_ip('fe80::1') + ']:50000'
    with vantrel_reader.open(path) as cap:
        rows = cap.summary('network').to_pylist()
    assert {(r['local'], r['remote']) for r in rows} == {
        ('10.0.0.5:49700', 'c2.example.net:443'),
        ('10.0.0.5:49701', 'c2.example.net:443'),
        (v6, 'dns6.example.net:53'),
        ('10.0.0.6:5353', '224.0.0.251:5353'),
        ('10.0.0.5:49702', '198.51.100.1:8080'),
    }
    w = PmlWriter()
    p = w.add_process(process_id=5, process_name='net.exe')
    w.add_event(
        p,
        EC_NETWORK,
        1,
        timestamp=filetime('2024-05-01T10:00:00Z'),
        detail=network_detail('10.0.0.5', 1, '2001:db8::9', 443),
    )
    other = tmp_path / 'v6.pml'
    other.write_bytes(w.to_bytes())
    with vantrel_reader.open(path) as base, vantrel_reader.open(other) as cap:
        found = base.diff(cap).endpoints
    assert [e['item'] for e in found] == ['[' + shown_ip('2001:db8::9') + ']:443']
