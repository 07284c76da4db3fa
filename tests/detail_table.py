"""The file-system and registry handler cases of tests/data/detail_cases.json,
read through whole captures. The native tests hand the same rows to the
decoders directly (tests/native/test_detail_cases.h).

A row: `class` ("filesystem" or "registry"), `group` and `name` (the native
test and case), `pointer_size` (4 or 8; null for registry rows, which are
read from 32- and 64-bit captures alike), `operation`, `detail` (hex),
`cut` (the event's details size is this much below the detail's length),
`extra` (hex, or null when the event has no extra-details region),
`region_size` (the region's size word when it is not the length of `extra`),
`file_bytes` (how many of the `extra` bytes the file holds, when not all; -1
is a decoder call without a known file size, which no capture can make),
`tz_offset` (seconds), `expected` (the detail object as JSON text, keys in
order) and, for some rows, `capture` (the operation name, path and category
the reader gives the event).

Each row becomes one event with a two-entry stack trace; its extra-details
region is placed at the very end of the file, so that the bytes after the
region are exactly the ones the row gives the decoder."""

import json
import os
import struct

from vantrel_reader import VantrelReaderCore

from pml_writer import EC_FILE_SYSTEM, EC_REGISTRY, PmlWriter

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'data', 'detail_cases.json')
CLASSES = {'filesystem': EC_FILE_SYSTEM, 'registry': EC_REGISTRY}
FIELDS = ['operation', 'path', 'category', 'detail']


def load(cls):
    """(row, pointer size) pairs of one class that a capture can carry."""
    with open(TABLE, encoding='utf-8') as f:
        rows = [r for r in json.load(f) if r['class'] == cls]
    return [
        (r, p)
        for r in rows
        for p in (8, 4)
        if r.get('file_bytes') != -1 and r['pointer_size'] in (None, p)
    ]


def case_id(pair):
    row, p = pair
    return f"{row['group']}/{row['name']}/{p * 8}bit"


def read_case(pml_file, row, p):
    """The event of one row, read back as the fields in FIELDS."""
    w = PmlWriter(is_64bit=p == 8)
    w.add_process(1, process_name='app.exe')
    detail = bytes.fromhex(row['detail'])
    w.add_event(1, CLASSES[row['class']], row['operation'], stack=[0x1000, 0x2000], detail=detail)
    overrides = w.events[0].overrides
    if row.get('cut'):
        overrides['details_size'] = len(detail) - row['cut']
    if row['extra'] is not None:
        extra = bytes.fromhex(row['extra'])
        end = len(w.to_bytes())
        overrides['extra_details_offset'] = end - w.layout['event_offsets'][0]
        region = struct.pack('<H', row.get('region_size', len(extra)))
        w.patches.append((end, region + extra[: row.get('file_bytes', len(extra))]))
    [ev] = VantrelReaderCore(pml_file(w)).read_events_batch([0], FIELDS, row.get('tz_offset', 0))
    return ev


def check(ev, row):
    # An event without detail bytes has no detail object; no decoder sees it.
    expected = json.loads(row['expected'], object_pairs_hook=list) if row['detail'] else []
    assert list(ev['detail'].items()) == expected
    if 'capture' in row:
        cap = row['capture']
        assert (ev['operation'], ev['path'], ev['category']) == (
            cap['operation'],
            cap['path'],
            cap['category'],
        )
