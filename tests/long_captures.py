"""A capture of many events over few records: each index entry names record
i % LONG_RECORDS, so 400,000 events take about 1.4 MB of records. Scans,
exports and summaries over it take seconds: long enough to stop them."""

import struct

from pml_writer import EC_FILE_SYSTEM, HEADER_FIELDS, PmlWriter, fs_detail, offset_entry

LONG_EVENTS = 400_000  # two scan threads (one per 200,000 events)
LONG_RECORDS = 2048  # distinct records, spread over about 1.4 MB of the file


def long_capture_bytes():
    """The capture: every event a file-system event of one process with a
    300-letter path."""
    w = PmlWriter()
    p = w.add_process(process_id=4, process_name='System')
    for i in range(LONG_RECORDS):
        w.add_event(p, EC_FILE_SYSTEM, 23, timestamp=1000 + i, detail=fs_detail('a' * 300))
    data = w.to_bytes()
    layout = w.layout
    offsets = layout['event_offsets']
    index = b''.join(offset_entry(offsets[i % LONG_RECORDS]) for i in range(LONG_RECORDS))
    index = index * (LONG_EVENTS // LONG_RECORDS) + index[: 5 * (LONG_EVENTS % LONG_RECORDS)]
    head = bytearray(data[: layout['events_offsets_array_offset']])
    tables = data[layout['process_table_offset'] :]
    delta = len(head) + len(index) - layout['process_table_offset']
    fields = {'number_of_events': LONG_EVENTS}
    for name in (
        'process_table_offset',
        'strings_table_offset',
        'icon_table_offset',
        'hosts_and_ports_tables_offset',
    ):
        fields[name] = layout[name] + delta
    for name, value in fields.items():
        off, fmt = HEADER_FIELDS[name]
        struct.pack_into(fmt, head, off, value)
    return bytes(head) + index + tables
