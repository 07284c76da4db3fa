"""The escapes of the core's text writers, which look for the bytes to
escape a block of bytes at a time: every byte that needs an escape (and
some that look like one) at every place within and across blocks, in
texts of every length up to three blocks, held plainly or in a
dictionary; the detail's JSON made strict at every place; CSV cells that
need quotes. The expected texts come from Python's json and csv modules."""

import csv
import io
import json

import pyarrow as pa
import pytest

from vantrel_reader._pml_core import VantrelReaderCore

# Characters that need an escape; and some that do not, among them those
# whose first byte is that of U+2028, U+2029 or U+0085.
SPECIAL = '"\\\n\r\t\b\f\x00\x01\x1f\u2028\u2029\x85'
LOOK_ALIKE = '\x7f \u20ac\u2027\u202a\xa0\x84\u00e9\U0001f600'


def want_json(text):
    """Python's JSON string of the text, line separators escaped."""
    out = json.dumps(text, ensure_ascii=False)
    for ch, esc in (('\u2028', '\\u2028'), ('\u2029', '\\u2029'), ('\x85', '\\u0085')):
        out = out.replace(ch, esc)
    return out


def texts_with_one_at_every_place():
    out = []
    for length in range(0, 49):
        for at in range(length):
            for ch in SPECIAL + LOOK_ALIKE:
                out.append('a' * at + ch + 'b' * (length - at - 1))
    # two near each other, and one at each end
    for length in range(2, 40):
        for at in range(length - 1):
            out.append('c' * at + '"\u2028' + 'd' * (length - at - 2))
        out.append('\\' + 'e' * (length - 2) + '\n')
    # a leading byte of a line separator cut off at the end of the text
    for length in range(1, 40):
        out.append('f' * length + '\u20ac')
    return out


def jsonl(batch, names):
    return VantrelReaderCore.jsonl_batch(batch, names, 0, '', False).decode('utf-8')


@pytest.mark.parametrize('dictionary', [False, True])
def test_json_strings_escape_each_byte_at_every_place(dictionary):
    texts = texts_with_one_at_every_place()
    column = pa.array(texts, pa.string())
    if dictionary:
        column = column.dictionary_encode()
    batch = pa.record_batch([column], names=['process_name'])
    got = jsonl(batch, ['process_name']).split('\n')
    assert got[-1] == ''
    for text, line in zip(texts, got):
        assert line == '{"process_name": ' + want_json(text) + '}', repr(text)
    assert len(got) == len(texts) + 1


def test_json_strings_escape_the_controls_of_a_long_text():
    text = ''.join(chr(c) for c in range(0x20)) * 3 + 'x' * 37 + '\u2029'
    batch = pa.record_batch([pa.array([text, text[5:]])], names=['path'])
    assert jsonl(batch, ['path']) == ''.join(
        '{"path": ' + want_json(t) + '}\n' for t in (text, text[5:])
    )


# The detail's JSON (the core writes it): escapes of it as Python's json
# module reads them, and what the JSON lines hold for their value.
DETAIL_ESCAPES = [
    ('\\ud800', '\\ud800'),  # a lone high surrogate: the text the columns hold
    ('\\udfff', '\\udfff'),  # a lone low one
    ('\\uDC0A', '\\udc0a'),  # written lower-case
    ('\\ud83d\\ude00', '\U0001f600'),  # a pair: one character
    ('\\\\ud800', '\\ud800'),  # an escaped backslash, then text
    ('\\\\\\ud800', '\\\\ud800'),  # an escaped backslash, then a lone surrogate
    ('\\u2028', '\u2028'),
    ('\u2028', '\u2028'),  # raw: escaped on the way out
    ('\x85', '\x85'),
    ('\\"', '"'),
    ('\u20ac', '\u20ac'),
]


def test_detail_json_is_made_strict_at_every_place():
    details, wanted = [], []
    for length in range(0, 40):
        for escape, value in DETAIL_ESCAPES:
            text = 'a' * length + value + 'b' * (39 - length)
            details.append('{"k": "' + 'a' * length + escape + 'b' * (39 - length) + '", "n": 1}')
            wanted.append({'k': text, 'n': 1})
    batch = pa.record_batch([pa.array(details)], names=['detail'])
    raw = VantrelReaderCore.jsonl_batch(batch, ['detail'], 0, '', False)
    assert not any(sep in raw for sep in ('\u2028'.encode(), '\u2029'.encode(), b'\xc2\x85'))
    lines = raw.decode('utf-8').split('\n')
    assert lines[-1] == '' and len(lines) == len(details) + 1
    for detail, want, line in zip(details, wanted, lines):
        assert json.loads(line) == {'detail': want}, detail


def test_csv_cells_are_quoted_for_a_byte_at_every_place():
    texts = [
        'a' * at + ch + 'b' * (length - at - 1)
        for length in range(1, 49)
        for at in range(length)
        for ch in ',"\r\n;\'\t\u20ac'
    ]
    batch = pa.record_batch([pa.array(texts)], names=['path'])
    got = VantrelReaderCore.csv_batch(batch, ['path'], 0, True).decode('utf-8')
    want = []
    for t in texts:  # the csv module's rule for the line end "\r\n": a lone "\r" quoted too
        row = io.StringIO()
        csv.writer(row).writerow([t])
        want.append(row.getvalue()[: -len('\r\n')] + '\n')
    assert got == ''.join(want)
