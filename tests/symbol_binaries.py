"""Real Windows binaries and PDB files for the symbol tests, built with the
Debian cross toolchain (clang-14 for the MSVC target, lld-link-14), and what
the linker's map file says about them.

`build(folder, name, variant, timestamp)` compiles SOURCE into a DLL with
its PDB and map; its answer (a Built) carries the image's size and link
time stamp read from the PE headers, the build's GUID and age read from
the debug record, and each function's address from the map file. None of
it comes from the reader under test."""

import dataclasses
import os
import re
import shutil
import struct
import subprocess

CLANG = 'clang-14'
LINK = 'lld-link-14'

# Exported, static and inlined functions on lines of their own.
SOURCE = r'''
static inline __attribute__((always_inline)) int vr_mix(int a, int b)
{
    volatile int v = a;
    v = v * b + VARIANT;
    return v ^ b;
}

__attribute__((noinline)) static int vr_scramble(int a)
{
    volatile int x = a * 3;
    x = x + VARIANT;
    return x + 1;
}

__declspec(dllexport) int vr_write_key(int a)
{
    int r = vr_scramble(a);
    r += vr_mix(a, 7);
    return r;
}

__declspec(dllexport) int vr_send(int a)
{
    int s = 0;
    for (int i = 0; i < a; i++)
        s += vr_scramble(i);
    return s;
}
'''

PREFERRED_BASE = 0x180000000


def toolchain_present():
    return shutil.which(CLANG) is not None and shutil.which(LINK) is not None


@dataclasses.dataclass
class Built:
    dll: str
    pdb: str
    size: int  # SizeOfImage
    timestamp: int  # the link time stamp
    guid_age: str  # the store key of the PDB: GUID (32 hex) and age
    functions: dict  # name -> (rva, length) from the map file
    statics: set  # names the map lists as static symbols


def _pe_headers(path):
    data = open(path, 'rb').read()
    pe = struct.unpack_from('<I', data, 0x3C)[0]
    assert data[pe : pe + 4] == b'PE\0\0'
    timestamp = struct.unpack_from('<I', data, pe + 8)[0]
    size_of_image = struct.unpack_from('<I', data, pe + 24 + 56)[0]
    at = data.index(b'RSDS')
    d1, d2, d3 = struct.unpack_from('<IHH', data, at + 4)
    d4 = data[at + 12 : at + 20]
    age = struct.unpack_from('<I', data, at + 20)[0]
    key = f'{d1:08X}{d2:04X}{d3:04X}{d4.hex().upper()}{age:X}'
    return size_of_image, timestamp, key


_MAP_LINE = re.compile(r'^\s*0001:([0-9a-fA-F]{8})\s+(\S+)\s+([0-9a-fA-F]{16})\s')


def read_map(path):
    """Functions of the code section: name -> (rva, length up to the next
    one or the section's end), and the set of static ones."""
    text = open(path).read()
    section_len = int(re.search(r'0001:00000000 ([0-9a-fA-F]{8})H \.text', text).group(1), 16)
    statics_at = text.index('Static symbols')
    found, statics = [], set()
    for pos, line in _line_positions(text):
        m = _MAP_LINE.match(line)
        if m:
            rva = int(m.group(3), 16) - PREFERRED_BASE
            found.append((rva, m.group(2)))
            if pos > statics_at:
                statics.add(m.group(2))
    found.sort()
    text_start = found[0][0] - int(
        _MAP_LINE.match(next(ln for _, ln in _line_positions(text) if _MAP_LINE.match(ln))).group(
            1
        ),
        16,
    )
    ends = [r for r, _ in found[1:]] + [text_start + section_len]
    return {name: (rva, end - rva) for (rva, name), end in zip(found, ends)}, statics


def _line_positions(text):
    pos = 0
    for line in text.splitlines(True):
        yield pos, line
        pos += len(line)


def build(folder, name='payload', variant=1, timestamp=0x5F000001):
    """payload.dll, payload.pdb and payload.map of one build in `folder`."""
    os.makedirs(folder, exist_ok=True)
    src = os.path.join(folder, f'{name}.c')
    obj = os.path.join(folder, f'{name}.obj')
    dll = os.path.join(folder, f'{name}.dll')
    pdb = os.path.join(folder, f'{name}.pdb')
    mapfile = os.path.join(folder, f'{name}.map')
    with open(src, 'w') as f:
        f.write(f'#define VARIANT {variant}\n' + SOURCE)
    subprocess.run(
        [CLANG, '--target=x86_64-pc-windows-msvc', '-g', '-gcodeview', '-O1', '-c', src, '-o', obj],
        check=True,
        capture_output=True,
    )
    subprocess.run(
        [
            LINK,
            '/dll',
            '/noentry',
            '/debug',
            f'/pdb:{pdb}',
            f'/map:{mapfile}',
            f'/out:{dll}',
            f'/timestamp:{timestamp}',
            obj,
        ],
        check=True,
        capture_output=True,
    )
    size, stamp, key = _pe_headers(dll)
    functions, statics = read_map(mapfile)
    return Built(dll, pdb, size, stamp, key, functions, statics)


def store(root, built, dll_name=None, pdb=True):
    """Puts a build into a two-tier symbol store under `root`."""
    dll_name = dll_name or os.path.basename(built.dll)
    d = os.path.join(root, dll_name, f'{built.timestamp:08X}{built.size:x}')
    os.makedirs(d, exist_ok=True)
    shutil.copy(built.dll, os.path.join(d, dll_name))
    if pdb:
        pdb_name = os.path.basename(built.pdb)
        p = os.path.join(root, pdb_name, built.guid_age)
        os.makedirs(p, exist_ok=True)
        shutil.copy(built.pdb, os.path.join(p, pdb_name))
    return root
