"""Filters on the detail: text operators see the detail as the table and
CSV show it ("Key: value, Key: value"), patterns reach the engine unchanged,
and single values are addressed by key and typed (whole numbers compare as
numbers, quoted values as text). Answers come from the detail dicts read."""

import os
import re

import pytest

import vantrel_reader
from vantrel_reader.cli import main
from vantrel_reader.text import detail_text

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SAMPLE = os.path.join(ROOT, 'samples', 'sample.pml')


def number(d, key):
    """The detail value as a whole number, or None."""
    v = d.get(key) if isinstance(d, dict) else None
    if isinstance(v, int):
        return v
    if isinstance(v, str) and re.fullmatch(r'\d+', v):
        return int(v)
    if isinstance(v, str) and re.fullmatch(r'0[xX][0-9a-fA-F]+', v):
        return int(v, 16)
    return None


def text(d):
    return detail_text(d).lower()


CASES = [
    ('detail contains "Length: 8192"', lambda d: 'length: 8192' in text(d)),
    (r'detail ~ "\d{5}"', lambda d: re.search(r'\d{5}', text(d))),
    (r'detail ~ "updater\.exe"', lambda d: 'updater.exe' in text(d)),
    ('detail startswith "offset: 0,"', lambda d: text(d).startswith('offset: 0,')),
    ('detail endswith ": read"', lambda d: text(d).endswith(': read')),
    ('detail == ""', lambda d: text(d) == ''),
    ('detail.Length >= 8192', lambda d: (number(d, 'Length') or -1) >= 8192),
    ('detail.Length == 12', lambda d: number(d, 'Length') == 12),
    ('detail.Length in (12, 1834)', lambda d: number(d, 'Length') in (12, 1834)),
    ('detail.Length != 12', lambda d: number(d, 'Length') not in (None, 12)),
    (
        'not detail.Length < 100',
        lambda d: not (number(d, 'Length') is not None and number(d, 'Length') < 100),
    ),
    (
        'detail["Image Base"] > 0x7ff000000000',
        lambda d: (number(d, 'Image Base') or 0) > 0x7FF000000000,
    ),
    (
        'detail["Desired Access"] contains "Write"',
        lambda d: 'write' in str(d.get('Desired Access', '')).lower(),
    ),
    ('detail.Disposition == "open"', lambda d: str(d.get('Disposition', '')).lower() == 'open'),
    (
        'detail["Command line"] ~ "cmd\\.exe"',
        lambda d: 'cmd.exe' in str(d.get('Command line', '')).lower(),
    ),
    ('detail.Length == "8192"', lambda d: str(d.get('Length', '')) == '8192'),
]


@pytest.fixture(scope='module')
def events():
    with vantrel_reader.open(SAMPLE) as cap:
        return list(cap.events(fields=['operation', 'detail']))


@pytest.mark.parametrize('where, expect', CASES, ids=[c[0] for c in CASES])
def test_detail_filters_select_what_is_shown(events, where, expect):
    want = [e['event_index'] for e in events if expect(e['detail'])]
    assert want, 'a case that selects nothing proves little'
    with vantrel_reader.open(SAMPLE) as cap:
        assert [e['event_index'] for e in cap.events(where, ['pid'])] == want
        assert sorted(k for k, _ in cap.count('event_index', where)) == want


def test_count_by_operation_of_a_detail_text(capsys):
    assert (
        main(
            [
                'count',
                SAMPLE,
                '--by',
                'operation',
                '--format',
                'json',
                '--where',
                'detail contains "Length: 8192"',
            ]
        )
        == 0
    )
    assert '"WriteFile"' in capsys.readouterr().out
    with vantrel_reader.open(SAMPLE) as cap:
        assert cap.count('operation', 'detail contains "Length: 8192"') == [('WriteFile', 32)]


@pytest.mark.parametrize(
    'where, words',
    [
        ('detail.Length < "a"', "operator '<' on detail.Length needs a whole number"),
        ('detail.Length contains 5', "'contains' on 'detail' needs a quoted text"),
        ('detail[5] == 1', "expected a quoted detail key after 'detail['"),
        ('detail["Length" == 1', "expected ']'"),
        ('detail. == 1', "expected a detail key after 'detail.'"),
        (r'detail.Path ~ "\Qx"', "'\\Q' in a pattern is not an escape"),
        ('detail.Length >= -1', "detail.Length takes a whole number from 0"),
    ],
)
def test_bad_detail_filters_are_refused(where, words):
    with vantrel_reader.open(SAMPLE) as cap:
        with pytest.raises(ValueError, match=re.escape(words)):
            list(cap.events(where))
