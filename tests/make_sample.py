"""Regenerates samples/sample.pml, the bundled sample capture.

    python3 tests/make_sample.py [output path]

A 64-bit capture of a few seconds on one workstation: explorer.exe starts
cmd.exe, which starts conhost.exe and powershell.exe; the PowerShell script
reads the user's documents, writes a file, drops a program in %TEMP%, sets a
Run-key value for persistence and talks to a remote host over TCP before it
exits. Background activity of explorer.exe and profiling events of every
running process fill the timeline. Every choice comes from a seeded random
generator, so the same bytes are written on every run.
"""

import os
import random
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from pml_writer import (  # noqa: E402
    EC_FILE_SYSTEM,
    EC_NETWORK,
    EC_PROCESS,
    EC_PROFILING,
    EC_REGISTRY,
    REG_DWORD,
    REG_EXPAND_SZ,
    REG_SZ,
    Module,
    PmlWriter,
    dir_listing,
    file_basic_info,
    file_network_open_info,
    file_standard_info,
    filetime,
    fs_create_tail,
    fs_detail,
    fs_pattern_tail,
    fs_rename_tail,
    io_create,
    io_create_mapping,
    io_ioctl,
    io_notify_change,
    io_query_directory,
    io_read_write,
    io_security,
    load_image,
    network_detail,
    pml_str,
    process_create,
    process_exit,
    process_start,
    profiling,
    reg_detail,
    reg_enum_value,
    reg_open_key,
    reg_query_key,
    reg_query_value,
    reg_set_info_key,
    reg_set_value,
    reg_value_full,
    reg_value_partial,
    sid_bytes,
    thread_create,
    thread_exit,
    utf16,
)

P = 8
T0 = filetime('2024-03-14T09:41:07.1234567Z')
MS = 10_000  # ticks per millisecond

SUCCESS = 0x00000000
PENDING = 0x00000103
REPARSE = 0x00000104
BUFFER_OVERFLOW = 0x80000005
NO_MORE_FILES = 0x80000006
NO_MORE_ENTRIES = 0x8000001A
END_OF_FILE = 0xC0000011
ACCESS_DENIED = 0xC0000022
NAME_NOT_FOUND = 0xC0000034
PATH_NOT_FOUND = 0xC000003A

# Operation codes used below.
PROCESS_CREATE, PROCESS_EXIT, THREAD_CREATE, THREAD_EXIT, LOAD_IMAGE = 1, 2, 3, 4, 5
PROCESS_START = 7
REG_OPEN, REG_CREATE, REG_CLOSE, REG_QUERY_KEY, REG_SET_VALUE = 0, 1, 2, 3, 4
REG_QUERY_VALUE, REG_ENUM_VALUE, REG_SET_INFO_KEY = 5, 6, 8
FS_QUERY_OPEN, FS_CREATE_MAPPING, FS_CREATE, FS_READ, FS_WRITE = 6, 19, 20, 23, 24
FS_QUERY_INFO, FS_SET_INFO, FS_QUERY_VOLUME, FS_DIRECTORY = 25, 26, 30, 32
FS_FSCTL, FS_IOCTL, FS_CLOSE, FS_QUERY_SECURITY = 33, 34, 38, 40
NET_SEND, NET_RECEIVE, NET_CONNECT, NET_DISCONNECT = 2, 3, 5, 6
THREAD_PROFILING, PROCESS_PROFILING = 0, 1

USER_SID = sid_bytes(5, 21, 3623811015, 3361044348, 30300820, 1013)
MEDIUM_IL = sid_bytes(16, 0x2000)
HOME = 'C:\\Users\\alice'
TEMP = HOME + '\\AppData\\Local\\Temp'
DOCS = HOME + '\\Documents'
SYS32 = 'C:\\Windows\\System32'
RUN_KEY = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run'
HKCU_SID = '\\REGISTRY\\USER\\S-1-5-21-3623811015-3361044348-30300820-1013'
LOCAL_IP, GATEWAY_IP, REMOTE_IP = '10.0.2.15', '10.0.2.3', '203.0.113.45'
LOCAL_IP6, DNS_IP6 = '2001:db8:10::15', '2001:db8:10::3'
MS_VERSION = '10.0.19041.3636 (WinBuild.160101.0800)'

ENVIRONMENT = [
    '=C:=C:\\Users\\alice',
    'ALLUSERSPROFILE=C:\\ProgramData',
    'APPDATA=C:\\Users\\alice\\AppData\\Roaming',
    'COMPUTERNAME=WS-ALICE',
    'ComSpec=C:\\Windows\\system32\\cmd.exe',
    'HOMEDRIVE=C:',
    'HOMEPATH=\\Users\\alice',
    'LOCALAPPDATA=C:\\Users\\alice\\AppData\\Local',
    'NUMBER_OF_PROCESSORS=8',
    'OS=Windows_NT',
    'Path=C:\\Windows\\system32;C:\\Windows;C:\\Windows\\System32\\Wbem;'
    'C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\',
    'PATHEXT=.COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC',
    'PROCESSOR_ARCHITECTURE=AMD64',
    'SystemRoot=C:\\Windows',
    'TEMP=' + TEMP,
    'TMP=' + TEMP,
    'USERDOMAIN=CONTOSO',
    'USERNAME=alice',
    'USERPROFILE=C:\\Users\\alice',
    'windir=C:\\Windows',
]

# name -> (base, size, path, description)
MODULES = {
    'ntoskrnl': (0xFFFFF8043C200000, 0x1046000, SYS32 + '\\ntoskrnl.exe', 'NT Kernel & System'),
    'fltmgr': (
        0xFFFFF80439A00000,
        0x73000,
        SYS32 + '\\drivers\\FLTMGR.SYS',
        'Microsoft Filesystem Filter Manager',
    ),
    'ntdll': (0x7FFB8C2A0000, 0x1F8000, SYS32 + '\\ntdll.dll', 'NT Layer DLL'),
    'kernel32': (
        0x7FFB8AE10000,
        0xBD000,
        SYS32 + '\\kernel32.dll',
        'Windows NT BASE API Client DLL',
    ),
    'kernelbase': (
        0x7FFB89E50000,
        0x2F6000,
        SYS32 + '\\KernelBase.dll',
        'Windows NT BASE API Client DLL',
    ),
    'advapi32': (0x7FFB8A5A0000, 0xAF000, SYS32 + '\\advapi32.dll', 'Advanced Windows 32 Base API'),
    'shell32': (0x7FFB8B420000, 0x744000, SYS32 + '\\shell32.dll', 'Windows Shell Common Dll'),
    'ws2_32': (0x7FFB8B3A0000, 0x6B000, SYS32 + '\\ws2_32.dll', 'Windows Socket 2.0 32-Bit DLL'),
    'mswsock': (
        0x7FFB891E0000,
        0x6A000,
        SYS32 + '\\mswsock.dll',
        'Microsoft Windows Sockets 2.0 Service Provider',
    ),
    'mscoree': (
        0x7FFB7A6B0000,
        0x6A000,
        SYS32 + '\\mscoree.dll',
        'Microsoft .NET Runtime Execution Engine',
    ),
    'clr': (
        0x7FFB6F0B0000,
        0xA5E000,
        'C:\\Windows\\Microsoft.NET\\Framework64\\v4.0.30319\\clr.dll',
        'Microsoft .NET Runtime Common Language Runtime - WorkStation',
    ),
    'sma': (
        0x7FFB5C710000,
        0x2A1A000,
        'C:\\Windows\\assembly\\NativeImages_v4.0.30319_64\\'
        'System.Manaa57fc8cc#\\8e6d1c8d7a5f6ba5bd6fd0d4d3f4c5e2\\'
        'System.Management.Automation.ni.dll',
        'System.Management.Automation',
    ),
    'explorer': (0x7FF71E9B0000, 0x4A5000, 'C:\\Windows\\explorer.exe', 'Windows Explorer'),
    'userinit': (0x7FF6D2A50000, 0xE000, SYS32 + '\\userinit.exe', 'Userinit Logon Application'),
    'cmd': (0x7FF65A8C0000, 0x64000, SYS32 + '\\cmd.exe', 'Windows Command Processor'),
    'conhost': (0x7FF6C1120000, 0xA7000, SYS32 + '\\conhost.exe', 'Console Window Host'),
    'powershell': (
        0x7FF63DE40000,
        0x71000,
        SYS32 + '\\WindowsPowerShell\\v1.0\\powershell.exe',
        'Windows PowerShell',
    ),
}


def module(name):
    base, size, path, description = MODULES[name]
    return Module(
        base,
        size,
        path,
        MS_VERSION,
        'Microsoft Corporation',
        description,
        timestamp=0x5F3A1C00 + (base >> 16) % 0x100000,
    )


class Scenario:
    def __init__(self):
        self.w = PmlWriter(
            computer_name='WS-ALICE',
            system_root='C:\\Windows',
            windows_major_number=10,
            windows_minor_number=0,
            windows_build_number=19045,
            number_of_logical_processors=8,
            ram_memory_size=16 * 1024**3,
        )
        self.rng = random.Random(20240314)
        self.now = T0
        self.next_profile = T0 + 100 * MS
        self.ticks = 0
        self.procs = {}  # name -> (process index, pid, main thread, module names)
        self.running = []  # names of processes that get profiling events

    # -- helpers -----------------------------------------------------------

    def wait(self, lo_us, hi_us):
        self.now += self.rng.randint(lo_us, hi_us) * 10

    def stack(self, proc, kernel=True):
        mods = self.procs[proc][3]
        frames = []
        if kernel:
            for name in ('fltmgr', 'ntoskrnl'):
                base, size = MODULES[name][:2]
                frames.append(base + self.rng.randrange(0x1000, size))
        middle = [m for m in mods[1:] if m not in ('ntdll', 'kernelbase')] or mods[:1]
        user = ['ntdll', 'kernelbase', self.rng.choice(middle), mods[0]]
        for name in user[: self.rng.randint(2, 4)]:
            base, size = MODULES[name][:2]
            frames.append(base + self.rng.randrange(0x1000, size))
        return frames

    def event(
        self,
        proc,
        cls,
        op,
        detail=b'',
        result=SUCCESS,
        extra=None,
        tid=None,
        duration=None,
        kernel=True,
        gap=(10, 400),
    ):
        self.wait(*gap)
        while self.now >= self.next_profile:
            self.profile_tick()
        index, _, main_tid, _ = self.procs[proc]
        if duration is None:
            duration = self.rng.randint(20, 900) if cls in (EC_FILE_SYSTEM, EC_REGISTRY) else 0
        return self.w.add_event(
            index,
            cls,
            op,
            thread_id=tid or main_tid,
            timestamp=self.now,
            duration=duration,
            result=result,
            stack=self.stack(proc, kernel),
            detail=detail,
            extra=extra,
        )

    def profile_tick(self):
        """Process profiling of every running process every 500 ms; thread
        profiling of their main threads every two seconds."""
        at = self.next_profile
        ops = [PROCESS_PROFILING] + ([THREAD_PROFILING] if self.ticks % 4 == 3 else [])
        for op in ops:
            for name in self.running:
                index, _, main_tid, _ = self.procs[name]
                self.w.add_event(
                    index,
                    EC_PROFILING,
                    op,
                    thread_id=main_tid,
                    timestamp=at,
                    detail=profiling(
                        self.rng.randint(0, 40) * 15625,
                        self.rng.randint(0, 20) * 15625,
                        self.rng.randint(9000, 9400) * 4096,
                        self.rng.randint(5000, 5200) * 4096,
                    ),
                )
        self.ticks += 1
        self.next_profile += 500 * MS

    def add_process(
        self,
        name,
        pid,
        parent,
        tid,
        command_line,
        module_names,
        integrity='Medium',
        user='CONTOSO\\alice',
        auth=0x53A1C,
        session=1,
        start=None,
        end=0,
        image_path=None,
    ):
        base, size, path, description = MODULES[module_names[0]]
        path = image_path or path
        parent_index, parent_pid = (
            self.procs[parent][:2] if parent in self.procs else (0xFFFFFFFF, parent)
        )
        index = self.w.add_process(
            process_id=pid,
            parent_process_id=parent_pid,
            parent_process_index=parent_index,
            authentication_id=auth,
            session_number=session,
            start_time=self.now if start is None else start,
            end_time=end,
            is_64bit=1,
            integrity=integrity,
            user=user,
            process_name=path.rsplit('\\', 1)[-1],
            image_path=path,
            command_line=command_line,
            company='Microsoft Corporation',
            version=MS_VERSION,
            description=description,
            modules=[module(m) for m in module_names],
        )
        self.procs[name] = (index, pid, tid, module_names)
        return index

    def process_record(self, name):
        return self.w.processes[self.procs[name][0]]

    # -- event families ----------------------------------------------------

    def reg_read(self, proc, key, value, data=None, value_type=REG_SZ):
        """Open a key, query one value (too small a buffer first), close the
        key; without `data` the key is missing. Key paths are ASCII strings."""
        key_path = pml_str(key, ascii=True)
        self.event(
            proc,
            EC_REGISTRY,
            REG_OPEN,
            reg_open_key(key_path, 0x20019),
            NAME_NOT_FOUND if data is None else SUCCESS,
            kernel=False,
        )
        if data is None:
            return
        path = pml_str(key + '\\' + value, ascii=True)
        self.event(
            proc,
            EC_REGISTRY,
            REG_QUERY_VALUE,
            reg_query_value(path, 2, 12),
            BUFFER_OVERFLOW,
            kernel=False,
        )
        partial = reg_value_partial(value_type, data)
        self.event(
            proc,
            EC_REGISTRY,
            REG_QUERY_VALUE,
            reg_query_value(path, 2, len(partial)),
            extra=partial,
            kernel=False,
        )
        self.event(proc, EC_REGISTRY, REG_CLOSE, reg_detail(REG_CLOSE, key_path), kernel=False)

    def file_read(self, proc, path, size, chunk=4096):
        """Open a file, query its size, read it to the end, close it."""
        self.event(
            proc,
            EC_FILE_SYSTEM,
            FS_CREATE,
            fs_detail(path, io=io_create(P, 1, 0x60, 0x80, 3), tail=fs_create_tail(0x120089)),
            extra=struct.pack('<I', 1),
        )
        self.event(
            proc,
            EC_FILE_SYSTEM,
            FS_QUERY_INFO,
            fs_detail(path, sub_op=5),
            extra=file_standard_info((size + 4095) // 4096 * 4096, size),
        )
        offset = 0
        while True:
            got = max(0, min(chunk, size - offset))
            self.event(
                proc,
                EC_FILE_SYSTEM,
                FS_READ,
                fs_detail(path, io=io_read_write(P, offset, chunk)),
                SUCCESS if got else END_OF_FILE,
                extra=struct.pack('<I', got),
            )
            if not got:
                break
            offset += got
        self.event(proc, EC_FILE_SYSTEM, FS_CLOSE, fs_detail(path))

    def file_write(self, proc, path, data_size, disposition=5, open_result=2):
        """Create or overwrite a file, write it, stamp its times, close it."""
        self.event(
            proc,
            EC_FILE_SYSTEM,
            FS_CREATE,
            fs_detail(
                path, io=io_create(P, disposition, 0x60, 0x80, 1), tail=fs_create_tail(0x12019F)
            ),
            extra=struct.pack('<I', open_result),
        )
        for offset in range(0, data_size, 8192):
            n = min(8192, data_size - offset)
            self.event(
                proc,
                EC_FILE_SYSTEM,
                FS_WRITE,
                fs_detail(path, io=io_read_write(P, offset, n)),
                extra=struct.pack('<I', n),
            )
        self.event(
            proc,
            EC_FILE_SYSTEM,
            FS_SET_INFO,
            fs_detail(path, sub_op=4, tail=file_basic_info(0, 0, self.now, 0, 0)),
        )
        self.event(proc, EC_FILE_SYSTEM, FS_CLOSE, fs_detail(path))

    def list_dir(self, proc, path, pattern, names):
        """Open a directory and list it, four entries per query."""
        self.event(
            proc,
            EC_FILE_SYSTEM,
            FS_CREATE,
            fs_detail(path, io=io_create(P, 1, 0x4021, 0, 7), tail=fs_create_tail(0x100001)),
            extra=struct.pack('<I', 1),
        )
        query = fs_detail(
            path, sub_op=1, io=io_query_directory(P, 37), tail=fs_pattern_tail(pattern)
        )
        for start in range(0, len(names), 4):
            self.event(
                proc,
                EC_FILE_SYSTEM,
                FS_DIRECTORY,
                query,
                extra=dir_listing(37, names[start : start + 4]),
            )
        self.event(proc, EC_FILE_SYSTEM, FS_DIRECTORY, query, NO_MORE_FILES)
        self.event(proc, EC_FILE_SYSTEM, FS_CLOSE, fs_detail(path))

    def load_images(self, proc, names):
        for name in names:
            base, size, path, _ = MODULES[name]
            self.event(
                proc,
                EC_FILE_SYSTEM,
                FS_CREATE_MAPPING,
                fs_detail(path, io=io_create_mapping(P, 1, 0x10)),
                gap=(20, 120),
            )
            self.event(proc, EC_PROCESS, LOAD_IMAGE, load_image(base, size, path), gap=(5, 60))

    def start_process(self, parent, name, pid, tid, command_line, cwd, module_names, **kw):
        """Process Create in the parent, then the child's start, first thread
        and first images."""
        image = MODULES[module_names[0]][2]
        parent_pid = self.procs[parent][1]
        self.event(
            parent,
            EC_PROCESS,
            PROCESS_CREATE,
            process_create(pid, image, command_line, USER_SID, MEDIUM_IL),
        )
        self.add_process(name, pid, parent, tid, command_line, module_names, **kw)
        self.event(
            name,
            EC_PROCESS,
            PROCESS_START,
            process_start(parent_pid, command_line, cwd, ENVIRONMENT),
            kernel=False,
        )
        self.event(name, EC_PROCESS, THREAD_CREATE, thread_create(tid), kernel=False)
        self.load_images(name, module_names[:1] + ['ntdll'])
        self.running.append(name)

    def net(self, proc, op, local, lport, remote, rport, length, tcp=True, options=None):
        if options is None:
            start = self.rng.randint(10**6, 10**7)
            options = [
                ('startime', str(start)),
                ('endtime', str(start + self.rng.randint(0, 40))),
                ('seqnum', '0'),
                ('connid', '0'),
            ]
        self.event(
            proc,
            EC_NETWORK,
            op,
            network_detail(local, lport, remote, rport, tcp=tcp, length=length, options=options),
            kernel=False,
            gap=(500, 15000),
        )

    def explorer_idle(self, rounds):
        """Background work of the shell: settings, desktop.ini, change notifications."""
        for i in range(rounds):
            self.wait(2000, 30000)
            self.reg_read(
                'explorer',
                'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced',
                'HideFileExt',
                struct.pack('<I', 0),
                REG_DWORD,
            )
            self.reg_read(
                'explorer',
                'HKCU\\Software\\Classes\\.txt',
                'PerceivedType',
                None if i % 2 else 'text',
            )
            self.event(
                'explorer',
                EC_FILE_SYSTEM,
                FS_QUERY_OPEN,
                fs_detail(HOME + '\\Desktop\\desktop.ini'),
                extra=file_network_open_info(
                    T0 - 9 * 10**13, T0, T0 - 9 * 10**13, T0 - 9 * 10**13, 4096, 282, 0x26
                ),
            )
            self.event(
                'explorer',
                EC_FILE_SYSTEM,
                FS_DIRECTORY,
                fs_detail(HOME + '\\Desktop', sub_op=2, io=io_notify_change(P, 0x17)),
                PENDING,
                duration=0,
            )


def build():
    s = Scenario()
    w = s.w
    # Processes that exist when the capture starts.
    s.add_process(
        'system',
        4,
        0,
        8,
        '',
        ['ntoskrnl'],
        integrity='System',
        user='NT AUTHORITY\\SYSTEM',
        auth=0x3E7,
        session=0,
        start=T0 - 35 * 10**10,
        image_path='System',
    )
    s.add_process(
        'userinit',
        3988,
        3940,
        3992,
        'C:\\Windows\\system32\\userinit.exe',
        ['userinit', 'ntdll', 'kernel32'],
        start=T0 - 31 * 10**10,
        end=T0 - 30 * 10**10,
    )
    s.add_process(
        'explorer',
        4120,
        'userinit',
        4124,
        'C:\\Windows\\Explorer.EXE',
        ['explorer', 'ntdll', 'kernel32', 'kernelbase', 'advapi32', 'shell32'],
        start=T0 - 30 * 10**10,
    )
    s.running = ['explorer', 'system']

    s.explorer_idle(4)
    s.wait(900_000, 1_400_000)

    # The user opens a command prompt from the shell.
    s.start_process(
        'explorer',
        'cmd',
        6312,
        6316,
        '"C:\\Windows\\system32\\cmd.exe" ',
        HOME + '\\',
        ['cmd', 'ntdll', 'kernel32', 'kernelbase'],
    )
    s.load_images('cmd', ['kernel32', 'kernelbase'])
    s.reg_read('cmd', 'HKLM\\Software\\Microsoft\\Command Processor', 'AutoRun')
    s.reg_read('cmd', 'HKCU\\Software\\Microsoft\\Command Processor', 'AutoRun')
    s.start_process(
        'cmd',
        'conhost',
        6320,
        6324,
        '\\??\\C:\\Windows\\system32\\conhost.exe 0xffffffff -ForceV1',
        SYS32 + '\\',
        ['conhost', 'ntdll', 'kernel32', 'kernelbase'],
    )
    s.load_images('conhost', ['kernel32', 'kernelbase'])
    s.list_dir(
        'cmd',
        HOME,
        '*',
        ['.', '..', 'AppData', 'Desktop', 'Documents', 'Downloads', 'NTUSER.DAT', 'Pictures'],
    )
    s.explorer_idle(3)
    s.wait(2_000_000, 3_000_000)

    # The user runs the script; cmd.exe looks powershell up along the path.
    ps_cmd = (
        'powershell.exe  -NoProfile -ExecutionPolicy Bypass -File '
        '"C:\\Users\\alice\\Documents\\update.ps1"'
    )
    s.event(
        'cmd', EC_FILE_SYSTEM, FS_QUERY_OPEN, fs_detail(HOME + '\\powershell.exe'), NAME_NOT_FOUND
    )
    s.event(
        'cmd', EC_FILE_SYSTEM, FS_QUERY_OPEN, fs_detail(SYS32 + '\\powershell.exe'), NAME_NOT_FOUND
    )
    ps_image = MODULES['powershell'][2]
    s.event(
        'cmd',
        EC_FILE_SYSTEM,
        FS_QUERY_OPEN,
        fs_detail(ps_image),
        extra=file_network_open_info(
            T0 - 10**15, T0 - 10**13, T0 - 10**15, T0 - 10**15, 454656, 452608, 0x20
        ),
    )
    s.event(
        'cmd',
        EC_FILE_SYSTEM,
        FS_CREATE,
        fs_detail(ps_image, io=io_create(P, 1, 0x60, 0, 5), tail=fs_create_tail(0x1200A0)),
        extra=struct.pack('<I', 1),
    )
    s.start_process(
        'cmd',
        'powershell',
        7044,
        7048,
        ps_cmd,
        HOME + '\\',
        [
            'powershell',
            'ntdll',
            'kernel32',
            'kernelbase',
            'advapi32',
            'mscoree',
            'clr',
            'sma',
            'ws2_32',
            'mswsock',
        ],
    )
    s.load_images('powershell', ['kernel32', 'kernelbase', 'advapi32', 'mscoree', 'clr', 'sma'])
    s.event('powershell', EC_PROCESS, THREAD_CREATE, thread_create(7112), kernel=False)
    s.reg_read(
        'powershell',
        'HKLM\\SOFTWARE\\Microsoft\\.NETFramework',
        'InstallRoot',
        'C:\\Windows\\Microsoft.NET\\Framework64\\',
        REG_SZ,
    )
    s.reg_read(
        'powershell',
        'HKLM\\SOFTWARE\\Microsoft\\PowerShell\\1\\ShellIds\\Microsoft.PowerShell',
        'ExecutionPolicy',
        'RemoteSigned',
    )
    s.reg_read(
        'powershell',
        'HKCU\\Software\\Microsoft\\PowerShell\\1\\ShellIds\\Microsoft.PowerShell',
        'ExecutionPolicy',
    )
    s.event(
        'powershell',
        EC_FILE_SYSTEM,
        FS_QUERY_VOLUME,
        fs_detail('C:\\', sub_op=5),
        extra=struct.pack('<IiI', 0x03E706FF, 255, 8) + utf16('NTFS'),
    )

    # The script itself.
    script = DOCS + '\\update.ps1'
    s.event(
        'powershell',
        EC_FILE_SYSTEM,
        FS_QUERY_INFO,
        fs_detail(script, sub_op=4),
        extra=file_basic_info(T0 - 3 * 10**10, T0 - 10**9, T0 - 3 * 10**10, T0 - 3 * 10**10, 0x20),
    )
    s.file_read('powershell', script, 1834)
    security = fs_detail(script, io=io_security(P, 7))
    s.event('powershell', EC_FILE_SYSTEM, FS_QUERY_SECURITY, security, BUFFER_OVERFLOW)
    s.event('powershell', EC_FILE_SYSTEM, FS_QUERY_SECURITY, security)

    # It collects the user's documents.
    docs = ['budget-2024.xlsx', 'report.docx', '\u00dcbersicht_Q1.pdf', 'passwords.txt']
    s.list_dir('powershell', DOCS, '*.*', ['.', '..'] + docs + ['desktop.ini', 'update.ps1'])
    sizes = [48210, 130118, 22871, 611]
    for name, size in zip(docs, sizes):
        s.file_read('powershell', DOCS + '\\' + name, size, chunk=16384)
    s.event(
        'powershell',
        EC_FILE_SYSTEM,
        FS_CREATE,
        fs_detail(
            HOME + '\\AppData\\Roaming\\Microsoft\\Credentials',
            io=io_create(P, 1, 0x4021, 0, 7),
            tail=fs_create_tail(0x100001),
        ),
        ACCESS_DENIED,
    )
    s.event(
        'powershell',
        EC_FILE_SYSTEM,
        FS_CREATE,
        fs_detail(
            HOME + '\\OneDrive\\Documents',
            io=io_create(P, 1, 0x4021, 0, 7),
            tail=fs_create_tail(0x100001),
        ),
        PATH_NOT_FOUND,
    )

    # It packs them into a file in %TEMP% ...
    archive = TEMP + '\\tmp4F2A.tmp'
    s.file_write('powershell', archive, 190_000)
    s.event(
        'powershell',
        EC_FILE_SYSTEM,
        FS_FSCTL,
        fs_detail(archive, io=io_ioctl(P, 0x00090240)),
        PENDING,
        duration=0,
    )
    s.event(
        'powershell',
        EC_FILE_SYSTEM,
        FS_IOCTL,
        fs_detail('C:\\', io=io_ioctl(P, 0x002D1400, 12, 1024)),
    )

    # ... resolves the remote host and sends the archive over TLS.
    opts = [('seqnum', '0'), ('connid', '0')]
    s.net('powershell', NET_SEND, LOCAL_IP, 58231, GATEWAY_IP, 53, 41, tcp=False, options=opts)
    s.net('powershell', NET_RECEIVE, LOCAL_IP, 58231, GATEWAY_IP, 53, 73, tcp=False, options=opts)
    s.net('powershell', NET_SEND, LOCAL_IP6, 58232, DNS_IP6, 53, 41, tcp=False, options=opts)
    s.net('powershell', NET_RECEIVE, LOCAL_IP6, 58232, DNS_IP6, 53, 41, tcp=False, options=opts)
    s.net(
        'powershell',
        NET_CONNECT,
        LOCAL_IP,
        49732,
        REMOTE_IP,
        443,
        0,
        options=[
            ('mss', '1460'),
            ('sackopt', '1'),
            ('tsopt', '0'),
            ('wsopt', '1'),
            ('rcvwin', '65280'),
            ('rcvwinscale', '8'),
            ('sndwinscale', '8'),
            ('seqnum', '0'),
            ('connid', '0'),
        ],
    )
    s.net('powershell', NET_SEND, LOCAL_IP, 49732, REMOTE_IP, 443, 517)
    s.net('powershell', NET_RECEIVE, LOCAL_IP, 49732, REMOTE_IP, 443, 5792)
    s.net('powershell', NET_SEND, LOCAL_IP, 49732, REMOTE_IP, 443, 126)
    sent = 0
    while sent < 190_000:
        n = min(16413, 190_000 - sent)
        s.event(
            'powershell',
            EC_FILE_SYSTEM,
            FS_READ,
            fs_detail(archive, io=io_read_write(P, sent, 16384)),
            extra=struct.pack('<I', min(16384, 190_000 - sent)),
        )
        s.net('powershell', NET_SEND, LOCAL_IP, 49732, REMOTE_IP, 443, n)
        if sent % 49152 == 0:
            s.net('powershell', NET_RECEIVE, LOCAL_IP, 49732, REMOTE_IP, 443, 31)
        sent += 16384
    s.net('powershell', NET_RECEIVE, LOCAL_IP, 49732, REMOTE_IP, 443, 1386)

    # It drops a program in %TEMP% by renaming a downloaded file.
    payload = TEMP + '\\updater.exe'
    s.event('powershell', EC_FILE_SYSTEM, FS_QUERY_OPEN, fs_detail(payload), NAME_NOT_FOUND)
    s.file_write('powershell', TEMP + '\\dl7731.partial', 73_728)
    s.event(
        'powershell',
        EC_FILE_SYSTEM,
        FS_SET_INFO,
        fs_detail(TEMP + '\\dl7731.partial', sub_op=10, tail=fs_rename_tail('updater.exe', P)),
    )
    s.event('powershell', EC_FILE_SYSTEM, FS_SET_INFO, fs_detail(archive, sub_op=13, tail=b'\x01'))
    s.event('powershell', EC_FILE_SYSTEM, FS_CLOSE, fs_detail(archive))
    s.net('powershell', NET_DISCONNECT, LOCAL_IP, 49732, REMOTE_IP, 443, 0)

    # Persistence: a Run-key value that starts the program at logon.
    run_value = '"C:\\Users\\alice\\AppData\\Local\\Temp\\updater.exe" /silent'
    s.event(
        'powershell',
        EC_REGISTRY,
        REG_CREATE,
        reg_open_key(RUN_KEY, 0x2000000, create=True),
        extra=struct.pack('<II', 0xF003F, 2),
        kernel=False,
    )
    s.event(
        'powershell',
        EC_REGISTRY,
        REG_QUERY_KEY,
        reg_query_key(RUN_KEY, 3, 0),
        BUFFER_OVERFLOW,
        kernel=False,
    )
    full_name = HKCU_SID + RUN_KEY[4:]
    s.event(
        'powershell',
        EC_REGISTRY,
        REG_QUERY_KEY,
        reg_query_key(RUN_KEY, 3, 1024),
        extra=struct.pack('<I', len(utf16(full_name))) + utf16(full_name),
        kernel=False,
    )
    existing = [
        (
            'OneDrive',
            '"C:\\Users\\alice\\AppData\\Local\\Microsoft\\OneDrive\\OneDrive.exe" /background',
            REG_SZ,
        ),
        ('SecurityHealth', '%windir%\\system32\\SecurityHealthSystray.exe', REG_EXPAND_SZ),
    ]
    for i, (name, data, typ) in enumerate(existing):
        s.event(
            'powershell',
            EC_REGISTRY,
            REG_ENUM_VALUE,
            reg_enum_value(RUN_KEY, i, 1, 1024),
            extra=reg_value_full(typ, data, name),
            kernel=False,
        )
    s.event(
        'powershell',
        EC_REGISTRY,
        REG_ENUM_VALUE,
        reg_enum_value(RUN_KEY, 2, 1, 1024),
        NO_MORE_ENTRIES,
        kernel=False,
    )
    s.event(
        'powershell',
        EC_REGISTRY,
        REG_SET_VALUE,
        reg_set_value(RUN_KEY + '\\ContosoUpdater', REG_SZ, run_value),
        kernel=False,
    )
    s.event(
        'powershell',
        EC_REGISTRY,
        REG_SET_INFO_KEY,
        reg_set_info_key(RUN_KEY, 5, 4, struct.pack('<I', 0)),
        kernel=False,
    )
    s.event('powershell', EC_REGISTRY, REG_CLOSE, reg_detail(REG_CLOSE, RUN_KEY), kernel=False)

    # A note for the user, then the script ends.
    s.file_write('powershell', HOME + '\\Desktop\\README-update.txt', 412, disposition=2)
    s.event(
        'powershell',
        EC_PROCESS,
        THREAD_EXIT,
        thread_exit(15625 * 3, 15625 * 11, 7112),
        tid=7112,
        kernel=False,
    )
    s.running.remove('powershell')
    s.event(
        'powershell',
        EC_PROCESS,
        PROCESS_EXIT,
        process_exit(0, 15625 * 42, 15625 * 187, 88_403_968, 91_217_920, 61_882_368, 63_176_704),
        kernel=False,
    )
    s.process_record('powershell').end_time = s.now
    s.event(
        'powershell',
        EC_PROCESS,
        THREAD_EXIT,
        thread_exit(15625 * 39, 15625 * 176, 7048),
        kernel=False,
    )

    s.wait(800_000, 1_200_000)
    s.list_dir('cmd', HOME + '\\Desktop', '*', ['.', '..', 'desktop.ini', 'README-update.txt'])
    s.explorer_idle(5)

    # Names the capturing machine resolved.
    w.add_host(LOCAL_IP, 'WS-ALICE.contoso.local')
    w.add_host(GATEWAY_IP, 'gateway.contoso.local')
    w.add_host(REMOTE_IP, 'updates.contoso-cdn.net')
    w.add_host(DNS_IP6, 'dns6.contoso.local')
    for port, tcp, name in (
        (443, True, 'https'),
        (80, True, 'http'),
        (53, False, 'domain'),
        (53, True, 'domain'),
        (445, True, 'microsoft-ds'),
        (137, False, 'netbios-ns'),
    ):
        w.add_port(port, name, tcp=tcp)
    return w


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = (
        sys.argv[1]
        if len(sys.argv) > 1
        else os.path.normpath(os.path.join(here, '..', 'samples', 'sample.pml'))
    )
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    w = build()
    data = w.to_bytes()
    with open(out, 'wb') as f:
        f.write(data)
    print(f'{out}: {len(w.events)} events, {len(w.processes)} processes, {len(data)} bytes')


if __name__ == '__main__':
    main()
