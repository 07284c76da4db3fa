"""Writes PML captures (version 9): the captures of the tests, and the
captures `Capture.save` writes.

Pure Python (stdlib only). A `PmlWriter` collects a header, processes with
their modules, host and port names and event records, and lays out a whole
capture file:

    header (936 bytes) | event records | event offset index | process table
    | strings table | icon table placeholder | host-name and port tables

Strings used by processes and modules go into the strings table
automatically (each distinct text once). Detail payloads are plain bytes,
built with the helpers below (`fs_detail`, `reg_set_value`, `process_start`,
`network_detail`, ...), so any malformed payload can be written as well.

Corruption is done with plain knobs, applied after the layout:

- `w.header_overrides = {'version': 8}`: any header field (names in
  `HEADER_FIELDS`), raw bytes for the text fields;
- `w.offset_overrides = {i: value}`: offset index entry i; an int writes its
  low 32 bits and `value >> 32` as the fifth byte (so `(0xFF << 32) | off`
  sets every bit of it), bytes are written as the entry;
- `w.strings_count`, `w.process_count`, `w.host_count`, `w.port_count`:
  the count words of the tables (the entries written stay the same);
- per item: `add_string(..., length=)`, `add_process(..., module_count=)`,
  `add_host(..., length=)`, `add_port(..., length=)`,
  `add_event(..., overrides={'details_size': 9999})`;
- `w.string_offset_overrides`, `w.process_offset_overrides`: {i: offset}
  for the offset entries of the strings and process tables;
- `w.patches = [(file_offset, bytes), ...]` for anything else;
- `to_bytes()` returns the bytes, so a test truncates by slicing.

`add_record(raw)` adds an event record whose bytes are given whole (as read
from another capture); `write_stream(f, records)` lays a capture out into a
seekable file with the records coming from an iterable, so that a capture of
millions of events is never held in memory at once.

After `to_bytes()`, `w.layout` holds where everything went (table offsets,
`event_offsets`, `detail_offsets`, `extra_offsets`, `file_size`).

Usage:

    import struct
    from pml_writer import (PmlWriter, Module, EC_FILE_SYSTEM, filetime,
                            fs_detail, fs_create_tail, io_create)

    w = PmlWriter(computer_name='WS01')
    cmd = w.add_process(process_id=4242, process_name='cmd.exe',
                        image_path=r'C:\\Windows\\System32\\cmd.exe',
                        modules=[Module(0x7FF6A0000000, 0x5F000,
                                        r'C:\\Windows\\System32\\cmd.exe')])
    w.add_port(443, 'https')
    w.add_event(cmd, EC_FILE_SYSTEM, 20, thread_id=4300,
                timestamp=filetime('2024-03-14T09:41:07.1234567Z'),
                duration=120, stack=[0x7FF6A0001234],
                detail=fs_detail(r'C:\\temp\\a.txt', io=io_create(8, 1),
                                 tail=fs_create_tail(0x120089)),
                extra=struct.pack('<I', 1))
    data = w.to_bytes()          # or w.write(path)
"""

import array
import dataclasses
import datetime as _dt
import ipaddress
import itertools
import re
import struct
import sys
from typing import Any, Dict, List, NamedTuple, Optional, Tuple, Union

EC_PROCESS = 1
EC_REGISTRY = 2
EC_FILE_SYSTEM = 3
EC_PROFILING = 4
EC_NETWORK = 5

HEADER_SIZE = 936
EVENT_HEADER_SIZE = 52
EPOCH_AS_FILETIME = 116444736000000000
TICKS_PER_SECOND = 10_000_000

# File header: field name -> (offset, struct format), or (offset, slot width
# in bytes) for the UTF-16LE text fields. The reader takes at most 16, 260
# and 25 code units of the three texts; the service pack slot is 100 bytes
# wide, of which only the first 50 are read.
HEADER_FIELDS: Dict[str, Tuple[int, Any]] = {
    'signature': (0, '4s'),
    'version': (4, '<I'),
    'is_64bit': (8, '<I'),
    'computer_name': (12, 32),
    'system_root': (44, 520),
    'number_of_events': (564, '<I'),
    'events_offset': (576, '<Q'),
    'events_offsets_array_offset': (584, '<Q'),
    'process_table_offset': (592, '<Q'),
    'strings_table_offset': (600, '<Q'),
    'icon_table_offset': (608, '<Q'),
    'windows_major_number': (628, '<I'),
    'windows_minor_number': (632, '<I'),
    'windows_build_number': (636, '<I'),
    'windows_build_number_after_decimal': (640, '<I'),
    'service_pack_name': (644, 100),
    'number_of_logical_processors': (908, '<I'),
    'ram_memory_size': (912, '<Q'),
    'header_size': (920, '<Q'),
    'hosts_and_ports_tables_offset': (928, '<Q'),
}

# Header fields that describe the machine; everything else is layout.
HEADER_DEFAULTS = {
    'computer_name': 'DESKTOP-VT01',
    'system_root': 'C:\\Windows',
    'windows_major_number': 10,
    'windows_minor_number': 0,
    'windows_build_number': 19045,
    'windows_build_number_after_decimal': 0,
    'service_pack_name': '',
    'number_of_logical_processors': 8,
    'ram_memory_size': 16 * 1024**3,
}

# Event record header: field name -> (offset, struct format). Bytes 14-19
# and 42-43 are left zero.
EVENT_FIELDS = {
    'process_index': (0, '<I'),
    'thread_id': (4, '<I'),
    'event_class': (8, '<I'),
    'operation': (12, '<H'),
    'duration': (20, '<Q'),
    'timestamp': (28, '<Q'),
    'result': (36, '<I'),
    'stacktrace_depth': (40, '<H'),
    'details_size': (44, '<I'),
    'extra_details_offset': (48, '<I'),
}

_PROCESS_STRING_FIELDS = (
    'integrity',
    'user',
    'process_name',
    'image_path',
    'command_line',
    'company',
    'version',
    'description',
)
_MODULE_STRING_FIELDS = ('path', 'version', 'company', 'description')


# ---------------------------------------------------------------------------
# Primitives


def filetime(value: Union[int, str, _dt.datetime]) -> int:
    """FILETIME ticks (100 ns since 1601-01-01 UTC) of a datetime or ISO text.

    A naive datetime counts as UTC. ISO text may carry up to seven fraction
    digits ('2024-03-14T09:41:07.1234567Z') and a zone ('Z', '+01:00').
    An int is returned unchanged.
    """
    if isinstance(value, int):
        return value
    extra_ticks = 0
    if isinstance(value, str):
        m = re.fullmatch(r'(.*?)(?:\.(\d+))?(Z|[+-]\d\d:?\d\d)?', value.strip())
        assert m is not None  # the pattern matches any text
        main, frac, zone = m.group(1), m.group(2), m.group(3)
        value = _dt.datetime.fromisoformat(main + (zone or ''))
        if frac:
            extra_ticks = int(frac[:7].ljust(7, '0'))
    if value.tzinfo is None:
        value = value.replace(tzinfo=_dt.timezone.utc)
    delta = value - _dt.datetime(1601, 1, 1, tzinfo=_dt.timezone.utc)
    return (
        (delta.days * 86400 + delta.seconds) * TICKS_PER_SECOND
        + delta.microseconds * 10
        + extra_ticks
    )


def utf16(text: Union[str, bytes, bytearray]) -> bytes:
    """UTF-16LE bytes of a text (lone surrogates kept); bytes pass as they are."""
    if isinstance(text, (bytes, bytearray)):
        return bytes(text)
    return text.encode('utf-16-le', 'surrogatepass')


def utf16z(text: Union[str, bytes, bytearray]) -> bytes:
    """`utf16` of a str followed by a NUL unit; bytes pass as they are."""
    return utf16(text) if isinstance(text, (bytes, bytearray)) else utf16(text) + b'\0\0'


class PmlStr(NamedTuple):
    """A PML string: the 16-bit size word and the body, which record layouts
    place apart or (`packed()`) next to each other."""

    word: int
    body: bytes

    def packed(self) -> bytes:
        return struct.pack('<H', self.word) + self.body


def pml_str(value='', ascii: bool = False, count: Optional[int] = None) -> PmlStr:
    """Builds a PML string.

    value: a str (UTF-16LE, lone surrogates allowed; with `ascii`, one byte
    per character, Latin-1), bytes (the raw body), a list of ints (UTF-16
    code units; with `ascii`, bytes) or a PmlStr (returned unchanged).
    Bit 15 of the size word is the `ascii` flag; bits 0-14 are the
    character count, taken from the body unless `count` is given.
    """
    if isinstance(value, PmlStr):
        return value
    if isinstance(value, str):
        body = value.encode('latin-1') if ascii else utf16(value)
    elif isinstance(value, (bytes, bytearray)):
        body = bytes(value)
    else:
        units = list(value)
        body = bytes(units) if ascii else struct.pack(f'<{len(units)}H', *units)
    if count is None:
        count = len(body) if ascii else len(body) // 2
    return PmlStr((0x8000 if ascii else 0) | (count & 0x7FFF), body)


def offset_entry(value: int) -> bytes:
    """One 5-byte offset index entry: the low 32 bits, then `value >> 32` as
    the fifth byte (bit 0 of which is bit 32 of the offset)."""
    return struct.pack('<IB', value & 0xFFFFFFFF, value >> 32)


def ip_field(addr) -> bytes:
    """The 16-byte address field: an IPv4 address in the first 4 bytes, or
    16 bytes of IPv6. Takes text, an ipaddress object or raw bytes."""
    if isinstance(addr, (bytes, bytearray)):
        return bytes(addr).ljust(16, b'\0')
    return ipaddress.ip_address(addr).packed.ljust(16, b'\0')


def _is_ipv4(addr) -> bool:
    if isinstance(addr, (bytes, bytearray)):
        return False
    return ipaddress.ip_address(addr).version == 4


def _ptr(value: int, p: int) -> bytes:
    return value.to_bytes(p, 'little')


# ---------------------------------------------------------------------------
# File-system details: sub-operation byte, 3 bytes, the I/O parameter block
# (5p + 20 bytes), the path's size word, 2 bytes, the path body, then the
# operation's own bytes.


def io_size(p: int = 8) -> int:
    return 5 * p + 20


def io_block(p: int = 8, *fields) -> bytes:
    """An I/O parameter block of 5p + 20 zero bytes with the given
    (offset within the block, struct format, value) fields set."""
    block = bytearray(io_size(p))
    for off, fmt, value in fields:
        struct.pack_into(fmt, block, off, value)
    return bytes(block)


def _w(p: int, off32: int, off64: int) -> int:
    return off64 if p == 8 else off32


def io_read_write(p, offset, length, flags=0):
    """ReadFile / WriteFile: I/O flags (priority in bits 17-19), length, offset."""
    return io_block(p, (4, '<I', flags), (12, '<I', length), (_w(p, 20, 28), '<q', offset))


def io_create(p, disposition, options=0, attributes=0, share=0, allocation=0):
    """CreateFile: disposition (top byte) and options (low 24 bits), attributes,
    share mode, allocation size."""
    word = (disposition << 24) | (options & 0xFFFFFF)
    return io_block(
        p,
        (_w(p, 16, 20), '<I', word),
        (_w(p, 20, 28), '<H', attributes),
        (_w(p, 22, 30), '<H', share),
        (_w(p, 36, 52), '<I', allocation),
    )


def io_create_mapping(p, sync_type, protection=0):
    return io_block(p, (12, '<I', sync_type), (20, '<I', protection))


def io_mdl(p, mdl):
    return io_block(p, (12, '<Q' if p == 8 else '<I', mdl))


def io_check_if_possible(p, offset, length, read=True):
    return io_block(p, (12, '<q', offset), (20, '<q', length), (36, '<I', 1 if read else 0))


def io_ioctl(p, code, write_length=0, read_length=0):
    """FileSystemControl / DeviceIoControl."""
    return io_block(
        p, (8, '<I', write_length), (12, '<I', read_length), (_w(p, 20, 28), '<I', code)
    )


def io_lock(p, offset, exclusive=False, fail_immediately=False):
    """LockUnlockFile: offset at 3p + 4, flag bytes at 4p + 12 and 4p + 13."""
    return io_block(
        p,
        (3 * p + 4, '<q', offset),
        (4 * p + 12, 'B', int(fail_immediately)),
        (4 * p + 13, 'B', int(exclusive)),
    )


def io_security(p, information):
    """QuerySecurityFile / SetSecurityFile: security information bits."""
    return io_block(p, (12, '<I', information))


def io_query_directory(p, info_class):
    return io_block(p, (_w(p, 20, 28), '<I', info_class))


def io_notify_change(p, completion_filter):
    return io_block(p, (_w(p, 16, 20), '<I', completion_filter))


def fs_detail(path, *, p: int = 8, sub_op: int = 0, io: bytes = b'', tail: bytes = b'') -> bytes:
    """A file-system detail payload. `path` is anything `pml_str` takes; `io`
    is zero-filled up to 5p + 20 bytes (longer bytes are kept); `tail` is the
    operation's bytes after the path."""
    s = pml_str(path)
    return (
        struct.pack('<B3x', sub_op)
        + io.ljust(io_size(p), b'\0')
        + struct.pack('<H2x', s.word)
        + s.body
        + tail
    )


def fs_create_tail(desired_access, sid: bytes = b'') -> bytes:
    """CreateFile bytes after the path: desired access, SID length, 3 bytes, SID."""
    return struct.pack('<IB3x', desired_access, len(sid)) + sid


def fs_pattern_tail(pattern) -> bytes:
    """QueryDirectory bytes after the path: the search pattern as a PML string."""
    return pml_str(pattern).packed()


def fs_rename_tail(name, p: int = 8, replace_if_exists=False, root: int = 0) -> bytes:
    """Rename / link information: flag, padding to p, root handle, length, name."""
    body = utf16(name)
    return (
        struct.pack('<B', int(replace_if_exists))
        + bytes(p - 1)
        + _ptr(root, p)
        + struct.pack('<I', len(body))
        + body
    )


def sid_bytes(authority: int, *sub_authorities: int, revision: int = 1) -> bytes:
    """A binary security identifier (authority big-endian, sub-authorities LE)."""
    return (
        struct.pack('<BB', revision, len(sub_authorities))
        + authority.to_bytes(6, 'big')
        + struct.pack(f'<{len(sub_authorities)}I', *sub_authorities)
    )


# Information records of the extra-details region (what the file system returned).


def file_basic_info(creation=0, last_access=0, last_write=0, change=0, attributes=0) -> bytes:
    return struct.pack('<QQQQI4x', creation, last_access, last_write, change, attributes)


def file_standard_info(
    allocation=0, end_of_file=0, links=1, delete_pending=False, directory=False
) -> bytes:
    return struct.pack(
        '<QQIBB2x', allocation, end_of_file, links, int(delete_pending), int(directory)
    )


def file_network_open_info(
    creation=0, last_access=0, last_write=0, change=0, allocation=0, end_of_file=0, attributes=0
) -> bytes:
    return struct.pack(
        '<QQQQQQI4x', creation, last_access, last_write, change, allocation, end_of_file, attributes
    )


# Directory information class -> (offset of the name length, offset of the name).
DIR_NAME_LAYOUT = {1: (60, 64), 2: (60, 68), 3: (60, 94), 12: (8, 12), 37: (60, 104), 38: (60, 80)}


def dir_listing(info_class: int, names) -> bytes:
    """A QueryDirectory listing of the given class: entries 8-byte aligned,
    each starting with the offset of the next (0 for the last)."""
    len_at, name_at = DIR_NAME_LAYOUT[info_class]
    entries = []
    for index, name in enumerate(names):
        body = utf16(name)
        entry = bytearray(name_at) + body
        struct.pack_into('<II', entry, 0, 0, index)
        struct.pack_into('<I', entry, len_at, len(body))
        entries.append(entry + bytes(-len(entry) % 8))
    for entry in entries[:-1]:
        struct.pack_into('<I', entry, 0, len(entry))
    return b''.join(entries)


# ---------------------------------------------------------------------------
# Registry details: key path size word, then the operation's fields (from
# offset 2, `reg_skip(op)` bytes), the key path body, then the data.

REG_SKIP = (6, 6, 0, 10, 14, 10, 14, 14, 14, 0, 0, 0, 2, 0, 2, 0, 0, 0, 6, 6, 6)

REG_NONE, REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD = 0, 1, 2, 3, 4
REG_MULTI_SZ, REG_QWORD = 7, 11


def reg_skip(operation: int) -> int:
    return REG_SKIP[operation] if operation < len(REG_SKIP) else 0


def reg_detail(operation, path, fields: bytes = b'', tail: bytes = b'') -> bytes:
    """A registry detail payload; `fields` are the bytes from offset 2 up to
    the key path body, zero-filled to `reg_skip(operation)` bytes."""
    s = pml_str(path)
    return struct.pack('<H', s.word) + fields.ljust(reg_skip(operation), b'\0') + s.body + tail


def reg_data(value_type, value) -> bytes:
    """Value data as stored: str for REG_SZ / REG_EXPAND_SZ (NUL added), a list
    of str for REG_MULTI_SZ, int for REG_DWORD / REG_QWORD, bytes as they are."""
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    if value_type == REG_MULTI_SZ:
        return b''.join(utf16z(v) for v in value) + b'\0\0'
    if value_type == REG_DWORD:
        return struct.pack('<I', value)
    if value_type == REG_QWORD:
        return struct.pack('<Q', value)
    return utf16z(value)


def reg_open_key(path, desired_access, create=False) -> bytes:
    return reg_detail(1 if create else 0, path, struct.pack('<2xI', desired_access))


def reg_query_key(path, info_class, length=0) -> bytes:
    return reg_detail(3, path, struct.pack('<2xII', length, info_class))


def reg_enum_key(path, index, info_class, length=0) -> bytes:
    return reg_detail(7, path, struct.pack('<2xIII', length, index, info_class))


def reg_query_value(path, info_class, length=0) -> bytes:
    return reg_detail(5, path, struct.pack('<2xII', length, info_class))


def reg_enum_value(path, index, info_class, length=0) -> bytes:
    return reg_detail(6, path, struct.pack('<2xIII', length, index, info_class))


def reg_set_value(path, value_type, data=b'', data_length=None, copied=None) -> bytes:
    """RegSetValue: type, data length, bytes captured (u16), path, data."""
    data = reg_data(value_type, data)
    data_length = len(data) if data_length is None else data_length
    copied = len(data) if copied is None else copied
    return reg_detail(4, path, struct.pack('<2xIIH2x', value_type, data_length, copied), data)


def reg_set_info_key(path, info_class, length, data=b'') -> bytes:
    return reg_detail(8, path, struct.pack('<2xI4xH2x', info_class, length), data)


def reg_load_rename(operation, path, second) -> bytes:
    """RegLoadKey (12, `second` is the hive path) or RegRenameKey (14, the new
    name): both size words, then both bodies."""
    s = pml_str(second)
    return reg_detail(operation, path, struct.pack('<H', s.word), s.body)


def reg_value_partial(value_type, data, title_index=0) -> bytes:
    """Key value information, basic / partial form (extra-details region)."""
    data = reg_data(value_type, data)
    return struct.pack('<III', title_index, value_type, len(data)) + data


def reg_value_full(value_type, data, name, title_index=0, data_offset=None) -> bytes:
    """Key value information, full form: the data follows the name unless
    `data_offset` (from the region start, at least 20 + name bytes) says where."""
    data, name_b = reg_data(value_type, data), utf16(name)
    if data_offset is None:
        data_offset = 20 + len(name_b)
    head = struct.pack('<IIIII', title_index, value_type, data_offset, len(data), len(name_b))
    return (head + name_b).ljust(data_offset, b'\0') + data


# ---------------------------------------------------------------------------
# Process, profiling and network details.


def process_create(pid, image_path, command_line, block_a=b'', block_b=b'') -> bytes:
    """Process Create / Process Defined: pid at 4, block lengths at 44 and 45,
    the two size words at 46 and 48, then the blocks and the two bodies."""
    img, cmd = pml_str(image_path), pml_str(command_line)
    head = bytearray(52)
    struct.pack_into('<I', head, 4, pid)
    struct.pack_into('<BBHH', head, 44, len(block_a), len(block_b), img.word, cmd.word)
    return bytes(head) + block_a + block_b + img.body + cmd.body


def environment_block(entries) -> bytes:
    """'NAME=value' entries, each ended by a NUL unit, then an empty entry."""
    return b''.join(utf16z(e) for e in entries) + b'\0\0'


def process_start(
    parent_pid, command_line, current_directory, environment=(), env_units=None
) -> bytes:
    """Process Start: parent pid, two size words, environment length in units,
    then the command line, current directory and environment bodies.
    `environment` is a list of entries or the raw block as bytes."""
    cmd, cwd = pml_str(command_line), pml_str(current_directory)
    env = (
        bytes(environment)
        if isinstance(environment, (bytes, bytearray))
        else (environment_block(environment) if environment else b'')
    )
    units = len(env) // 2 if env_units is None else env_units
    return struct.pack('<IHHI', parent_pid, cmd.word, cwd.word, units) + cmd.body + cwd.body + env


def process_exit(
    exit_status=0,
    kernel_time=0,
    user_time=0,
    working_set=0,
    peak_working_set=0,
    private_bytes=0,
    peak_private_bytes=0,
) -> bytes:
    """Process Exit / Process Statistics (times in 100 ns ticks)."""
    return struct.pack(
        '<IQQQQQQ',
        exit_status,
        kernel_time,
        user_time,
        working_set,
        peak_working_set,
        private_bytes,
        peak_private_bytes,
    )


def thread_create(thread_id) -> bytes:
    return struct.pack('<I', thread_id)


def thread_exit(kernel_time=0, user_time=0, thread_id=0) -> bytes:
    return struct.pack('<IQQ', thread_id, kernel_time, user_time)


def load_image(base, size, path, p: int = 8) -> bytes:
    """Load Image: base (p bytes), size, path size word, 2 bytes, path body."""
    s = pml_str(path)
    return _ptr(base, p) + struct.pack('<IH2x', size, s.word) + s.body


def profiling(user_time=0, kernel_time=0, working_set=0, private_bytes=0) -> bytes:
    return struct.pack('<QQQQ', user_time, kernel_time, working_set, private_bytes)


def network_detail(
    src, src_port, dst, dst_port, *, tcp=True, length=0, options=(), flags=None
) -> bytes:
    """Network payload: flags (bit 0 source IPv4, bit 1 destination IPv4,
    bit 2 TCP; derived unless given), length, addresses, ports, then the
    option pairs as NUL-ended UTF-16LE texts (str, or raw bytes as they are)
    closed by an empty key."""
    if flags is None:
        flags = int(_is_ipv4(src)) | int(_is_ipv4(dst)) << 1 | int(bool(tcp)) << 2
    out = (
        struct.pack('<H2xI', flags, length)
        + ip_field(src)
        + ip_field(dst)
        + struct.pack('<HH', src_port, dst_port)
    )
    if options:
        out += b''.join(utf16z(k) + utf16z(v) for k, v in options) + b'\0\0'
    return out


# ---------------------------------------------------------------------------
# The capture.


@dataclasses.dataclass
class Module:
    base_address: int
    size: int
    path: Union[str, int] = ''
    version: Union[str, int] = ''
    company: Union[str, int] = ''
    description: Union[str, int] = ''
    timestamp: int = 0
    reserved: int = 0  # the pointer-sized field at offset 0, not read


@dataclasses.dataclass
class Process:
    process_index: int
    process_id: int = 0
    parent_process_id: int = 0
    parent_process_index: int = 0
    authentication_id: int = 0x3E7
    session_number: int = 0
    start_time: int = 0
    end_time: int = 0
    is_virtualized: int = 0
    is_64bit: Optional[int] = None  # the capture's width when not given
    integrity: Union[str, int] = ''
    user: Union[str, int] = ''
    process_name: Union[str, int] = ''
    image_path: Union[str, int] = ''
    command_line: Union[str, int] = ''
    company: Union[str, int] = ''
    version: Union[str, int] = ''
    description: Union[str, int] = ''
    modules: List[Module] = dataclasses.field(default_factory=list)
    module_count: Optional[int] = None  # overrides K


@dataclasses.dataclass
class Event:
    process_index: int
    event_class: int
    operation: int
    thread_id: int = 0
    duration: int = 0
    timestamp: int = 0
    result: int = 0
    stack: List[int] = dataclasses.field(default_factory=list)
    detail: bytes = b''
    extra: Optional[bytes] = None  # extra-details data, after a u16 size
    extra_size: Optional[int] = None  # overrides that u16 size
    extra_gap: int = 0  # zero bytes between detail and extra region
    overrides: dict = dataclasses.field(default_factory=dict)  # EVENT_FIELDS values


def _text_slot(value, width: int) -> bytes:
    raw = utf16(value)
    return raw[:width].ljust(width, b'\0')


def _min_region(data: bytes) -> bytes:
    # A table region must be at least 5 bytes; an empty table is padded.
    return data.ljust(8, b'\0')


class PmlWriter:
    """Collects the parts of a capture and writes it (see the module doc)."""

    def __init__(self, is_64bit: bool = True, **header):
        unknown = set(header) - set(HEADER_DEFAULTS)
        if unknown:
            raise TypeError(f'unknown header fields: {sorted(unknown)}')
        self.is_64bit = is_64bit
        self.header = dict(HEADER_DEFAULTS, **header)
        self.processes: List[Process] = []
        self.events: List[Union[Event, bytes]] = []  # bytes: a whole record
        self.strings: List[list] = []  # [body bytes, length override or None]
        self._interned: Dict[str, int] = {}
        self.hosts: List[list] = []  # [16-byte key, body, length or None]
        self.ports: List[list] = []  # [port, protocol word, body, length or None]
        self.icon_table = bytes(8)
        self.header_overrides: Dict[str, Any] = {}
        self.offset_overrides: Dict[int, Any] = {}
        self.string_offset_overrides: Dict[int, int] = {}
        self.process_offset_overrides: Dict[int, int] = {}
        self.strings_count: Optional[int] = None
        self.process_count: Optional[int] = None
        self.host_count: Optional[int] = None
        self.port_count: Optional[int] = None
        self.patches: List[Tuple[int, bytes]] = []  # written last, in the file
        self.layout: Dict[str, Any] = {}

    @property
    def pvoid_size(self) -> int:
        return 8 if self.is_64bit else 4

    # -- tables ------------------------------------------------------------

    def add_string(self, value, length: Optional[int] = None) -> int:
        """Appends a strings-table entry and returns its index: a str is
        written as UTF-16LE with a NUL unit, bytes as the raw body; `length`
        overrides the stored byte length."""
        self.strings.append([utf16z(value), length])
        return len(self.strings) - 1

    def intern(self, text: str) -> int:
        """Index of `text` in the strings table, added once."""
        if text not in self._interned:
            self._interned[text] = self.add_string(text)
        return self._interned[text]

    def _index(self, value) -> int:
        return value if isinstance(value, int) else self.intern(value)

    def add_process(self, process_index: Optional[int] = None, modules=(), **fields) -> int:
        """Adds a process record and returns its process index (by default
        the next free one). String fields take a str (interned) or an int
        (a raw string index); see `Process` for the field names."""
        if process_index is None:
            process_index = max((p.process_index + 1 for p in self.processes), default=0)
        proc = Process(process_index, modules=[dataclasses.replace(m) for m in modules], **fields)
        for name in _PROCESS_STRING_FIELDS:
            setattr(proc, name, self._index(getattr(proc, name)))
        if proc.is_64bit is None:
            proc.is_64bit = int(self.is_64bit)
        for mod in proc.modules:
            for name in _MODULE_STRING_FIELDS:
                setattr(mod, name, self._index(getattr(mod, name)))
        self.processes.append(proc)
        return process_index

    def add_host(self, address, name, length: Optional[int] = None):
        """Host-name entry; `address` is text, an ipaddress or 16 raw bytes."""
        self.hosts.append([ip_field(address), utf16z(name), length])

    def add_port(self, port: int, name, tcp: Union[bool, int] = True, length: Optional[int] = None):
        """Port entry; `tcp` is written as the protocol word (True -> 1)."""
        self.ports.append([port, int(tcp), utf16z(name), length])

    def add_record(self, raw: bytes) -> int:
        """Adds an event record given whole (header, stack, detail, extra
        region) and returns its index."""
        self.events.append(bytes(raw))
        return len(self.events) - 1

    def add_event(self, process_index: int, event_class: int, operation: int, **fields) -> int:
        """Adds an event record (fields as in `Event`) and returns its index."""
        unknown = set(fields.get('overrides', {})) - set(EVENT_FIELDS)
        if unknown:
            raise TypeError(f'unknown event fields: {sorted(unknown)}')
        self.events.append(Event(process_index, event_class, operation, **fields))
        return len(self.events) - 1

    # -- layout ------------------------------------------------------------

    def _event_bytes(self, ev: Event) -> bytes:
        p = self.pvoid_size
        stack = b''.join(_ptr(a, p) for a in ev.stack)
        extra_at = EVENT_HEADER_SIZE + len(stack) + len(ev.detail) + ev.extra_gap
        values = {
            'process_index': ev.process_index,
            'thread_id': ev.thread_id,
            'event_class': ev.event_class,
            'operation': ev.operation,
            'duration': ev.duration,
            'timestamp': ev.timestamp,
            'result': ev.result,
            'stacktrace_depth': len(ev.stack),
            'details_size': len(ev.detail),
            'extra_details_offset': extra_at if ev.extra is not None else 0,
        }
        values.update(ev.overrides)
        head = bytearray(EVENT_HEADER_SIZE)
        for name, (off, fmt) in EVENT_FIELDS.items():
            struct.pack_into(fmt, head, off, values[name])
        out = bytes(head) + stack + ev.detail
        if ev.extra is not None:
            size = len(ev.extra) if ev.extra_size is None else ev.extra_size
            out += bytes(ev.extra_gap) + struct.pack('<H', size) + ev.extra
        return out

    @staticmethod
    def _entry_table(count: int, prefix: bytes, entries, overrides) -> bytes:
        """count word, `prefix`, one u32 offset per entry (relative to the
        table start, or as overridden), then the entries back to back."""
        pos = 4 + len(prefix) + 4 * len(entries)
        offsets = []
        for i, entry in enumerate(entries):
            offsets.append(overrides.get(i, pos))
            pos += len(entry)
        return (
            struct.pack('<I', count)
            + prefix
            + struct.pack(f'<{len(offsets)}I', *offsets)
            + b''.join(entries)
        )

    def _process_record(self, proc: Process) -> bytes:
        p = self.pvoid_size
        rec = bytearray()  # grown in place: a process may list 100,000 modules
        rec += struct.pack(
            '<IIIIQI4xQQII8I',
            proc.process_index,
            proc.process_id,
            proc.parent_process_id,
            proc.parent_process_index,
            proc.authentication_id,
            proc.session_number,
            proc.start_time,
            proc.end_time,
            proc.is_virtualized,
            proc.is_64bit,
            *(getattr(proc, name) for name in _PROCESS_STRING_FIELDS),
        )
        count = len(proc.modules) if proc.module_count is None else proc.module_count
        rec += bytes(8 + p) + struct.pack('<I', count)
        for m in proc.modules:
            rec += (
                _ptr(m.reserved, p)
                + _ptr(m.base_address, p)
                + struct.pack(
                    '<IIIIII24x', m.size, m.path, m.version, m.company, m.description, m.timestamp
                )
            )
        return bytes(rec)

    def _process_table(self) -> bytes:
        procs = self.processes
        count = len(procs) if self.process_count is None else self.process_count
        indexes = struct.pack(f'<{len(procs)}I', *(p.process_index for p in procs))
        records = [self._process_record(p) for p in procs]
        return _min_region(
            self._entry_table(count, indexes, records, self.process_offset_overrides)
        )

    def _strings_table(self) -> bytes:
        entries = [
            struct.pack('<I', len(body) if length is None else length) + body
            for body, length in self.strings
        ]
        count = len(entries) if self.strings_count is None else self.strings_count
        return _min_region(self._entry_table(count, b'', entries, self.string_offset_overrides))

    def _hosts_and_ports(self) -> bytes:
        out = struct.pack('<I', len(self.hosts) if self.host_count is None else self.host_count)
        for key, body, length in self.hosts:
            out += key + struct.pack('<I', len(body) if length is None else length) + body
        out += struct.pack('<I', len(self.ports) if self.port_count is None else self.port_count)
        for port, proto, body, length in self.ports:
            out += struct.pack('<HHI', port, proto, len(body) if length is None else length) + body
        return out

    def table_parts(self):
        """(header field of its offset, bytes) of the tables after the
        offset index, in file order."""
        return (
            ('process_table_offset', self._process_table()),
            ('strings_table_offset', self._strings_table()),
            ('icon_table_offset', self.icon_table),
            ('hosts_and_ports_tables_offset', self._hosts_and_ports()),
        )

    def header_bytes(self, number_of_events: int, layout: dict) -> bytes:
        """The 936-byte file header for the given layout (table offsets)."""
        out = bytearray(HEADER_SIZE)
        fields = dict(
            self.header,
            signature=b'PML_',
            version=9,
            is_64bit=int(self.is_64bit),
            number_of_events=number_of_events,
            header_size=HEADER_SIZE,
            **layout,
        )
        fields.update(self.header_overrides)
        for name, value in fields.items():
            off, fmt = HEADER_FIELDS[name]
            if isinstance(fmt, int):
                out[off : off + fmt] = _text_slot(value, fmt)
            else:
                struct.pack_into(fmt, out, off, value)
        return bytes(out)

    def _index_bytes(self, event_offsets) -> bytes:
        if not self.offset_overrides and all(0 <= off < 1 << 40 for off in event_offsets[-1:]):
            # The first five bytes of each offset as a little-endian u64:
            # the low 32 bits and the byte above them (offsets ascend, so
            # the last is the largest).
            wide = array.array('Q', event_offsets)
            if sys.byteorder != 'little':
                wide.byteswap()
            raw = wide.tobytes()
            out = bytearray(5 * len(event_offsets))
            for k in range(5):
                out[k::5] = raw[k::8]
            return bytes(out)
        out = bytearray()
        for i, off in enumerate(event_offsets):
            value = self.offset_overrides.get(i, off)
            out += bytes(value) if isinstance(value, (bytes, bytearray)) else offset_entry(value)
        return bytes(out)

    def to_bytes(self) -> bytes:
        """Lays out and returns the whole capture; fills `self.layout`."""
        out = bytearray(HEADER_SIZE)
        event_offsets, detail_offsets, extra_offsets = [], [], []
        p = self.pvoid_size
        for ev in self.events:
            start = len(out)
            event_offsets.append(start)
            if isinstance(ev, bytes):
                out += ev
                depth, size, extra = struct.unpack_from('<H2xII', ev, 40)
                detail_offsets.append(start + EVENT_HEADER_SIZE + depth * p)
                extra_offsets.append(start + extra if extra else None)
                continue
            out += self._event_bytes(ev)
            detail_offsets.append(start + EVENT_HEADER_SIZE + len(ev.stack) * p)
            extra_offsets.append(
                None if ev.extra is None else detail_offsets[-1] + len(ev.detail) + ev.extra_gap
            )
        layout = {'events_offset': HEADER_SIZE, 'events_offsets_array_offset': len(out)}
        out += self._index_bytes(event_offsets)
        for name, part in self.table_parts():
            layout[name] = len(out)
            out += part
        out[:HEADER_SIZE] = self.header_bytes(len(self.events), layout)
        for off, data in self.patches:
            out[off : off + len(data)] = data

        self.layout = dict(
            layout,
            event_offsets=event_offsets,
            detail_offsets=detail_offsets,
            extra_offsets=extra_offsets,
            file_size=len(out),
        )
        return bytes(out)

    def write_stream(self, f, blocks=()) -> int:
        """Writes the capture into the seekable binary file `f`: the events
        added to the writer, then those of `blocks`, an iterable of
        (bytes, lengths): whole event records back to back and the length
        of each. Returns the number of events. The header is written last,
        once the table offsets are known."""
        f.write(bytes(HEADER_SIZE))
        pos = HEADER_SIZE
        offsets = []
        for ev in self.events:
            raw = ev if isinstance(ev, bytes) else self._event_bytes(ev)
            offsets.append(pos)
            f.write(raw)
            pos += len(raw)
        for data, lengths in blocks:
            if sum(lengths) != len(data):
                raise ValueError('record lengths do not add up to the block')
            if not len(lengths):
                continue
            f.write(data)
            offsets += itertools.accumulate(lengths[:-1], initial=pos)
            pos += len(data)
        layout = {'events_offset': HEADER_SIZE, 'events_offsets_array_offset': pos}
        index = self._index_bytes(offsets)
        f.write(index)
        pos += len(index)
        for name, part in self.table_parts():
            layout[name] = pos
            f.write(part)
            pos += len(part)
        f.seek(0)
        f.write(self.header_bytes(len(offsets), layout))
        f.seek(pos)
        return len(offsets)

    def write(self, path) -> str:
        """Writes the capture to `path` and returns the path as text."""
        with open(path, 'wb') as f:
            f.write(self.to_bytes())
        return str(path)
