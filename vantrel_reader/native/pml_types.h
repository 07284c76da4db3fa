// Records decoded from a capture: the file header, processes and modules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// ---------------------------------------------------------------------------
// Record layout. Byte offsets of the fields of each record, little-endian.
// ---------------------------------------------------------------------------

// File header (936 bytes at the start of the file)
constexpr int64_t HDR_SIGNATURE = 0;       // "PML_"
constexpr int64_t HDR_VERSION = 4;         // u32
constexpr int64_t HDR_IS_64BIT = 8;        // u32, non-zero for 64-bit
constexpr int64_t HDR_COMPUTER_NAME = 12;  // UTF-16LE, NUL-padded
constexpr int64_t HDR_COMPUTER_NAME_BYTES = 32;
constexpr int64_t HDR_SYSTEM_ROOT = 44;  // UTF-16LE, NUL-padded
constexpr int64_t HDR_SYSTEM_ROOT_BYTES = 520;
constexpr int64_t HDR_NUMBER_OF_EVENTS = 564;             // u32
constexpr int64_t HDR_EVENTS_OFFSET = 576;                // u64
constexpr int64_t HDR_EVENT_OFFSETS_ARRAY = 584;          // u64
constexpr int64_t HDR_PROCESS_TABLE = 592;                // u64
constexpr int64_t HDR_STRINGS_TABLE = 600;                // u64
constexpr int64_t HDR_ICON_TABLE = 608;                   // u64
constexpr int64_t HDR_WINDOWS_MAJOR = 628;                // u32
constexpr int64_t HDR_WINDOWS_MINOR = 632;                // u32
constexpr int64_t HDR_WINDOWS_BUILD = 636;                // u32
constexpr int64_t HDR_WINDOWS_BUILD_AFTER_DECIMAL = 640;  // u32
constexpr int64_t HDR_SERVICE_PACK = 644;                 // UTF-16LE, NUL-padded
constexpr int64_t HDR_SERVICE_PACK_BYTES = 50;
constexpr int64_t HDR_LOGICAL_PROCESSORS = 908;  // u32
constexpr int64_t HDR_RAM_MEMORY_SIZE = 912;     // u64
constexpr int64_t HDR_HEADER_SIZE = 920;         // u64, the header's own size
constexpr int64_t HDR_HOSTS_AND_PORTS = 928;     // u64
constexpr int64_t HDR_SIZE = 936;

// Event offset index: one 5-byte entry per event; the low 32 bits of the
// record's file offset, then a byte whose bit 0 is bit 32 of it.
constexpr int64_t IDX_ENTRY_SIZE = 5;
constexpr int64_t IDX_OFFSET_LOW = 0;   // u32
constexpr int64_t IDX_OFFSET_HIGH = 4;  // u8, bit 0

// Event record header (52 bytes). The stack trace follows the header (one
// pointer a frame), then the detail bytes; the extra-details region lies at
// the record offset plus the extra-details offset.
constexpr int EVT_PROCESS_INDEX = 0;          // u32
constexpr int EVT_THREAD_ID = 4;              // u32
constexpr int EVT_EVENT_CLASS = 8;            // u32
constexpr int EVT_OPERATION = 12;             // u16
constexpr int EVT_DURATION = 20;              // u64, 100 ns ticks
constexpr int EVT_DATE_FILETIME = 28;         // u64, FILETIME
constexpr int EVT_RESULT = 36;                // u32, NTSTATUS
constexpr int EVT_STACKTRACE_DEPTH = 40;      // u16, number of frames
constexpr int EVT_DETAILS_SIZE = 44;          // u32
constexpr int EVT_EXTRA_DETAILS_OFFSET = 48;  // u32, from the record start; 0 = none
constexpr int EVT_HEADER_SIZE = 52;

// Extra-details region: a 16-bit size word, then that many bytes.
constexpr int64_t EXTRA_SIZE_WORD = 2;

// Strings table: a u32 count, a u32 offset per string (from the table start),
// and at each offset a u32 byte length followed by the UTF-16LE body.
constexpr int64_t STR_TABLE_COUNT = 0;
constexpr int64_t STR_TABLE_OFFSETS = 4;
constexpr int64_t STR_ENTRY_LENGTH = 0;  // u32
constexpr int64_t STR_ENTRY_BODY = 4;

// Process table: a u32 count m, m process indexes (u32), then m record
// offsets (u32, from the table start).
constexpr int64_t PROC_TABLE_COUNT = 0;
constexpr int64_t PROC_TABLE_INDEXES = 4;

// Process record. Texts are u32 indexes into the strings table. The module
// count follows two 32-bit words, one pointer and two more 32-bit words after
// the texts, at PROC_MODULE_COUNT_BASE plus the pointer size; the module
// records follow it.
constexpr int64_t PROC_INDEX = 0;               // u32
constexpr int64_t PROC_ID = 4;                  // u32
constexpr int64_t PROC_PARENT_ID = 8;           // u32
constexpr int64_t PROC_PARENT_INDEX = 12;       // u32
constexpr int64_t PROC_AUTHENTICATION_ID = 16;  // u64
constexpr int64_t PROC_SESSION = 24;            // u32
constexpr int64_t PROC_START_TIME = 32;         // u64, FILETIME
constexpr int64_t PROC_END_TIME = 40;           // u64, FILETIME
constexpr int64_t PROC_VIRTUALIZED = 48;        // u32
constexpr int64_t PROC_IS_64BIT = 52;           // u32
constexpr int64_t PROC_INTEGRITY = 56;          // u32 string index
constexpr int64_t PROC_USER = 60;
constexpr int64_t PROC_NAME = 64;
constexpr int64_t PROC_IMAGE_PATH = 68;
constexpr int64_t PROC_COMMAND_LINE = 72;
constexpr int64_t PROC_COMPANY = 76;
constexpr int64_t PROC_VERSION = 80;
constexpr int64_t PROC_DESCRIPTION = 84;
constexpr int64_t PROC_MODULE_COUNT_BASE = 96;  // + pointer size: u32
constexpr int64_t PROC_MODULES_AFTER_COUNT = 4;

// Module record: two pointers (the second the base address), then the fixed
// part below, at offsets from the end of the two pointers.
constexpr int64_t MOD_BASE_ADDRESS_SLOT = 1;  // pointer number
constexpr int64_t MOD_SIZE = 0;               // u32
constexpr int64_t MOD_PATH = 4;               // u32 string index
constexpr int64_t MOD_VERSION = 8;
constexpr int64_t MOD_COMPANY = 12;
constexpr int64_t MOD_DESCRIPTION = 16;
constexpr int64_t MOD_TIMESTAMP = 20;   // u32
constexpr int64_t MOD_FIXED_SIZE = 48;  // the record is 2 pointers + this

// Host-name table: a u32 count, then per entry the 16 address bytes, a u32
// byte length and the UTF-16LE name. The port table follows: a u32 count,
// then per entry the port (u16), a protocol word (u16, non-zero for TCP), a
// u32 byte length and the UTF-16LE name.
constexpr int64_t HOST_TABLE_COUNT = 0;
constexpr int64_t HOST_TABLE_ENTRIES = 4;
constexpr int64_t HOST_ADDRESS = 0;
constexpr int64_t HOST_ADDRESS_BYTES = 16;
constexpr int64_t HOST_NAME_LENGTH = 16;  // u32
constexpr int64_t HOST_NAME = 20;
constexpr int64_t PORT_TABLE_COUNT = 0;
constexpr int64_t PORT_TABLE_ENTRIES = 4;
constexpr int64_t PORT_NUMBER = 0;       // u16
constexpr int64_t PORT_PROTOCOL = 2;     // u16
constexpr int64_t PORT_NAME_LENGTH = 4;  // u32
constexpr int64_t PORT_NAME = 8;

struct PmlHeader {
    static constexpr int64_t SIZE = HDR_SIZE;

    uint32_t version = 0;
    bool is_64bit = false;
    std::string computer_name;
    std::string system_root;
    uint32_t number_of_events = 0;
    uint64_t events_offset = 0;
    uint64_t events_offsets_array_offset = 0;
    uint64_t process_table_offset = 0;
    uint64_t strings_table_offset = 0;
    uint64_t icon_table_offset = 0;
    uint32_t windows_major_number = 0;
    uint32_t windows_minor_number = 0;
    uint32_t windows_build_number = 0;
    uint32_t windows_build_number_after_decimal = 0;
    std::string service_pack_name;
    uint32_t number_of_logical_processors = 0;
    uint64_t ram_memory_size = 0;
    uint64_t header_size = 0;
    uint64_t hosts_and_ports_tables_offset = 0;
};

class PmlStringTable;

// A text of the process table: string `index` of the strings table, trimmed
// as its field requires. Nothing is converted at open; the text is converted
// when it is first read and then held once by the table for every record that
// names the same string, so a table whose records name long or overlapping
// strings costs nothing until its texts are asked for. Valid while the reader
// that made it is open.
struct PmlText {
    enum Trim : uint8_t { TRIM_NONE, TRIM_RIGHT, TRIM_BOTH };

    const PmlStringTable* table = nullptr;
    uint32_t index = 0;
    Trim trim = TRIM_NONE;

    std::string_view view() const;
    operator std::string_view() const { return view(); }
    bool empty() const { return view().empty(); }
    size_t size() const { return view().size(); }
};

// One module of a process. The texts are views into the reader's strings
// table, valid while the reader is open.
struct PmlModuleInfo {
    uint64_t base_address = 0;
    uint32_t size = 0;
    std::string_view path;
    std::string_view version;
    std::string_view company;
    std::string_view description;
    uint32_t timestamp = 0;
};

// One process of the process table. Modules are decoded on request
// (PmlReader::process_modules) from the record's place in the table, so a
// record that claims many modules costs nothing at open.
struct PmlProcessInfo {
    uint32_t process_index = 0;
    uint32_t process_id = 0;
    uint32_t parent_process_id = 0;
    uint32_t parent_process_index = 0;
    uint64_t authentication_id = 0;
    uint32_t session_number = 0;
    uint64_t start_time = 0;
    uint64_t end_time = 0;
    uint32_t is_virtualized = 0;
    bool is_64bit = false;
    PmlText integrity;
    PmlText user;
    PmlText process_name;
    PmlText image_path;
    PmlText command_line;
    PmlText company;
    PmlText version;
    PmlText description;
    // Number of module records to decode (0 when the count lies outside the
    // table or exceeds the limit) and where the first one starts, relative to
    // the process table.
    uint32_t module_count = 0;
    int64_t modules_offset = 0;
};

// ---------------------------------------------------------------------------
// Detail records: byte offsets from the first detail byte of an event (or,
// where named so, from the first byte of its extra-details region). P is the
// capture's pointer size, 4 or 8.
// ---------------------------------------------------------------------------

// Process detail records
constexpr int64_t PROC_CREATE_PID = 4;                  // u32
constexpr int64_t PROC_CREATE_SID_SIZE = 44;            // u8, user SID bytes
constexpr int64_t PROC_CREATE_INTEGRITY_SID_SIZE = 45;  // u8, integrity SID bytes
constexpr int64_t PROC_CREATE_IMAGE_PATH_SIZE = 46;     // PML string size word
constexpr int64_t PROC_CREATE_COMMAND_LINE_SIZE = 48;   // PML string size word
constexpr int64_t PROC_CREATE_SIDS = 52;                // the two SIDs, then the image path, the command line
// Process start, exit and statistics, thread create and image load records
// are read in sequence (parent PID, command line and directory size words,
// environment units, then the texts; exit status, then the six times and
// sizes; thread ID; image base and size).
// Load Image: a pointer, the image size (u32), the path's size word and its
// body, at these offsets after the pointer.
constexpr int64_t LOAD_IMAGE_PATH_WORD = 4;
constexpr int64_t LOAD_IMAGE_PATH_BODY = 8;
constexpr int64_t THREAD_EXIT_KERNEL_TIME = 4;  // u64, 100 ns ticks; the user time follows

// Profiling detail records
constexpr int64_t PROF_USER_TIME = 0;       // u64, 100 ns ticks
constexpr int64_t PROF_KERNEL_TIME = 8;     // u64, 100 ns ticks
constexpr int64_t PROF_WORKING_SET = 16;    // u64
constexpr int64_t PROF_PRIVATE_BYTES = 24;  // u64
constexpr int64_t PROF_DETAIL_SIZE = 32;

// Network detail records
constexpr int64_t NET_FLAGS = 0;         // u16: bit 0 source IPv4, bit 1 destination IPv4, bit 2 TCP
constexpr int64_t NET_LENGTH = 4;        // u32
constexpr int64_t NET_SOURCE = 8;        // 16 address bytes
constexpr int64_t NET_DEST = 24;         // 16 address bytes
constexpr int64_t NET_SOURCE_PORT = 40;  // u16
constexpr int64_t NET_DEST_PORT = 42;    // u16
constexpr int64_t NET_OPTIONS = 44;      // NUL-terminated UTF-16LE key and value texts
constexpr int64_t NET_FIXED_SIZE = 44;   // the flags, addresses and ports before the options
constexpr int64_t NET_ADDRESS_BYTES = 16;
constexpr uint16_t NET_FLAG_SOURCE_IPV4 = 1;
constexpr uint16_t NET_FLAG_DEST_IPV4 = 2;
constexpr uint16_t NET_FLAG_TCP = 4;

// Registry detail records: the key path's size word, a second size word,
// the operation's fields, then the key path (and set data or a second text).
constexpr int64_t REG_PATH_SIZE = 0;            // PML string size word
constexpr int64_t REG_SECOND_SIZE = 2;          // PML string size word (load and rename)
constexpr int64_t REG_PATH_AFTER_WORD = 2;      // registry_skip_bytes(operation) from here reach the key path
constexpr int64_t REG_FIELDS = 4;               // first operation field; load and rename: the key path
constexpr int64_t REG_OPEN_DESIRED_ACCESS = 4;  // u32 (open, create)
constexpr int64_t REG_KEY_LENGTH = 4;           // u32 (query, enumerate key)
constexpr int64_t REG_QUERY_KEY_CLASS = 8;      // u32
constexpr int64_t REG_QUERY_KEY_PATH = 12;
constexpr int64_t REG_ENUM_KEY_INDEX = 8;   // u32
constexpr int64_t REG_ENUM_KEY_CLASS = 12;  // u32
constexpr int64_t REG_ENUM_KEY_PATH = 16;
constexpr int64_t REG_VALUE_LENGTH = 4;       // u32 (query, enumerate value)
constexpr int64_t REG_QUERY_VALUE_CLASS = 8;  // u32
constexpr int64_t REG_QUERY_VALUE_PATH = 12;
constexpr int64_t REG_ENUM_VALUE_INDEX = 8;   // u32
constexpr int64_t REG_ENUM_VALUE_CLASS = 12;  // u32
constexpr int64_t REG_ENUM_VALUE_PATH = 16;
constexpr int64_t REG_SET_VALUE_TYPE = 4;         // u32
constexpr int64_t REG_SET_VALUE_DATA_LENGTH = 8;  // u32
constexpr int64_t REG_SET_VALUE_COPIED = 12;      // u16, data bytes captured
constexpr int64_t REG_SET_VALUE_PATH = 16;        // key path, then the data
constexpr int64_t REG_SET_INFO_CLASS = 4;         // u32
constexpr int64_t REG_SET_INFO_LENGTH = 12;       // u16
constexpr int64_t REG_SET_INFO_PATH = 16;         // key path, then the information
// Registry extra-details regions
constexpr int64_t REGX_GRANTED_ACCESS = 0;       // u32 (open, create: with the disposition after it)
constexpr int64_t REGX_DISPOSITION = 4;          // u32; at 0 when the region holds only 4 bytes
constexpr int64_t REGX_KEY_FULL_SUBKEYS = 20;    // u32, full key information
constexpr int64_t REGX_KEY_FULL_VALUES = 32;     // u32
constexpr int64_t REGX_KEY_FULL_MIN = 28;        // bytes the full record must hold
constexpr int64_t REGX_KEY_CACHED_SUBKEYS = 12;  // u32, cached key information
constexpr int64_t REGX_KEY_CACHED_VALUES = 20;   // u32
constexpr int64_t REGX_KEY_CACHED_MIN = 20;
constexpr int64_t REGX_KEY_FLAGS = 0;               // u32, flags and handle-tags information
constexpr int64_t REGX_KEY_BASIC_NAME_LENGTH = 12;  // u32, name bytes follow
constexpr int64_t REGX_KEY_NODE_NAME_LENGTH = 20;
constexpr int64_t REGX_KEY_NAME_NAME_LENGTH = 0;
constexpr int64_t REGX_VALUE_TYPE = 4;         // u32, every value information class
constexpr int64_t REGX_VALUE_DATA_LENGTH = 8;  // u32, basic and partial information
constexpr int64_t REGX_VALUE_DATA = 12;        // partial information: the data
constexpr int64_t REGX_FULL_DATA_OFFSET = 8;   // u32, full information, from the region start
constexpr int64_t REGX_FULL_DATA_LENGTH = 12;  // u32
constexpr int64_t REGX_FULL_NAME_LENGTH = 16;  // u32
constexpr int64_t REGX_FULL_NAME = 20;         // UTF-16LE value name
constexpr int64_t REGX_FULL_TAIL = 24;         // bytes after the data the region keeps

// File-system detail records: sub-operation, I/O parameter block, path.
constexpr int64_t FS_SUB_OPERATION = 0;  // u8
constexpr int64_t FS_IO_BLOCK = 4;       // 5 * P + 20 bytes
constexpr int64_t fs_io_block_size(int p) { return 5 * p + 20; }
constexpr int64_t fs_path_size_at(int p) { return FS_IO_BLOCK + fs_io_block_size(p); }  // PML size word
constexpr int64_t FS_PATH_SIZE_WORD_BYTES = 4;                                          // the size word and its padding
constexpr int64_t fs_path_at(int p) { return fs_path_size_at(p) + FS_PATH_SIZE_WORD_BYTES; }  // path body
constexpr int64_t FS_FSCTL_MIN_SIZE = 40;           // a control record whose code can be read
constexpr int64_t FS_QUERY_PATTERN_WORD_BYTES = 2;  // the directory search pattern's size word
// Fields of the I/O parameter block, from its start.
constexpr int64_t FSIO_RW_FLAGS = 4;                                          // u32 (read, write)
constexpr int64_t FSIO_RW_LENGTH = 12;                                        // u32
constexpr int64_t fsio_rw_offset(int p) { return p == 8 ? 28 : 20; }          // i64
constexpr int64_t fsio_create_options(int p) { return p == 8 ? 20 : 16; }     // u32, disposition in the top byte
constexpr int64_t fsio_create_attributes(int p) { return p == 8 ? 28 : 20; }  // u16, share mode u16 after it
constexpr int64_t fsio_create_allocation(int p) { return fsio_create_attributes(p) + 8 + 2 * p; }  // u32
constexpr int64_t FSIO_MAPPING_SYNC_TYPE = 12;                                                     // u32
constexpr int64_t FSIO_MAPPING_PROTECTION = 20;                                                    // u32
constexpr int64_t FSIO_MDL = 12;                                                                   // pointer
constexpr int64_t FSIO_FAST_IO_OFFSET = 12;                                 // i64 (check if possible)
constexpr int64_t FSIO_FAST_IO_LENGTH = 20;                                 // i64
constexpr int64_t FSIO_FAST_IO_CHECK = 36;                                  // u32: 1 read, else write
constexpr int64_t FSIO_IOCTL_WRITE_LENGTH = 8;                              // u32
constexpr int64_t FSIO_IOCTL_READ_LENGTH = 12;                              // u32
constexpr int64_t fsio_ioctl_code(int p) { return p == 8 ? 28 : 20; }       // u32
constexpr int64_t fsio_lock_offset(int p) { return 3 * p + 4; }             // i64
constexpr int64_t fsio_lock_flags(int p) { return 4 * p + 12; }             // u8 fail immediately, u8 exclusive
constexpr int64_t FSIO_SECURITY_INFORMATION = 12;                           // u32
constexpr int64_t fsio_directory_class(int p) { return p == 8 ? 28 : 20; }  // u32
constexpr int64_t fsio_notify_filter(int p) { return p == 8 ? 20 : 16; }    // u32
// After the path: set-information records, the create's access and SID, the
// directory search pattern (a PML string).
constexpr int64_t FS_CREATE_DESIRED_ACCESS = 0;                   // u32, from the end of the path
constexpr int64_t FS_CREATE_SID_SIZE = 4;                         // u8
constexpr int64_t FS_CREATE_SID = 8;                              // the impersonation SID
constexpr int64_t fs_rename_name_length(int p) { return 2 * p; }  // u32: flag, root handle, then the length
constexpr int64_t fs_rename_name(int p) { return 2 * p + 4; }
// File-system extra-details regions: what query operations returned.
constexpr int64_t FSX_CREATE_STATUS = 0;           // u32, the completed create's status
constexpr int64_t FSX_BASIC_SIZE = 36;             // four FILETIMEs and the attributes
constexpr int64_t FSX_ALL_SIZE = 56;               // times, attributes, padding, two sizes
constexpr int64_t FSX_STANDARD_MIN = 18;           // two sizes, link count, two flags
constexpr int64_t FSX_NETWORK_OPEN_SIZE = 52;      // times, two sizes, attributes
constexpr int64_t FSX_NAME = 4;                    // name information: u32 byte count at 0, then the name
constexpr int64_t FSX_TAG_REPARSE = 4;             // attribute tag: u32 attributes at 0, u32 reparse tag
constexpr int64_t FSX_VOL_SERIAL = 8;              // volume information: u64 creation time at 0
constexpr int64_t FSX_VOL_LABEL_LENGTH = 12;       // u32
constexpr int64_t FSX_VOL_SUPPORTS_OBJECTS = 16;   // u8
constexpr int64_t FSX_VOL_LABEL = 18;              // UTF-16LE label
constexpr int64_t FSX_SIZE_VOL_SIZE = 24;          // two u64 unit counts, two u32
constexpr int64_t FSX_FULL_SIZE_VOL_SIZE = 32;     // three u64 unit counts, two u32
constexpr int64_t FSX_DEVICE_CHARACTERISTICS = 4;  // device information: u32 type at 0
constexpr int64_t FSX_ATTR_VOL_MAX_NAME = 4;       // attribute information: u32 attributes at 0
constexpr int64_t FSX_ATTR_VOL_NAME_LENGTH = 8;    // u32
constexpr int64_t FSX_ATTR_VOL_NAME = 12;          // UTF-16LE file-system name

// ---------------------------------------------------------------------------
// Failures the package tells apart. Each derives from the standard type its
// callers already catch, and keeps its message.
// ---------------------------------------------------------------------------

// The capture is not a usable capture, is damaged, or changed while open.
class CaptureDamaged : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Opening the file failed in the operating system; `error_number` is its errno.
class CaptureOpenFailed : public CaptureDamaged {
public:
    CaptureOpenFailed(const std::string& message, int error_number)
        : CaptureDamaged(message), error_number(error_number) {}
    int error_number;
};

// A filter rule that cannot be compiled.
class FilterInvalid : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A pattern the regular-expression engine refuses, or a search it gives up.
class PatternFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A scan that stopped before its end: the caller was interrupted, the capture
// was closed, or the call ran past its time budget.
class ScanCancelled : public std::runtime_error {
public:
    enum Reason : int { INTERRUPTED = 1, CLOSED = 2, TIMED_OUT = 3 };
    explicit ScanCancelled(int reason)
        : std::runtime_error(reason == CLOSED      ? "The capture was closed while a scan was running."
                             : reason == TIMED_OUT ? "The scan ran past its time budget."
                                                   : "The scan was interrupted."),
          reason(reason) {}
    int reason;
};

}  // namespace vantrel
