// Event-record access for decoding and filtering: the record layout, the
// scan context, path extraction, category and name resolution, and the
// detail-object dispatcher. The compiled filter (rules, nodes, evaluation
// and the parallel scan) goes in the last section of this header.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "pml_consts.h"

// ---------------------------------------------------------------------------
// Event record layout
// ---------------------------------------------------------------------------

// Byte offsets in the 52-byte little-endian event record header. The stack
// trace follows the header, then the detail bytes; the extra-details region
// lies at the record offset plus the extra-details offset.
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

constexpr uint32_t EC_FILE_SYSTEM = EC_FS;

// File-system operations whose first detail byte selects a sub-operation.
constexpr uint16_t FS_QueryInformationFile = 25;
constexpr uint16_t FS_SetInformationFile = 26;
constexpr uint16_t FS_QueryVolumeInformation = 30;
constexpr uint16_t FS_SetVolumeInformation = 31;
constexpr uint16_t FS_DirectoryControl = 32;
constexpr uint16_t FS_LockUnlockFile = 37;
constexpr uint16_t FS_PlugAndPlay = 47;

// True for the seven operations above; says nothing about the event class.
constexpr bool fs_has_sub_op(uint32_t op) {
    return op == FS_QueryInformationFile || op == FS_SetInformationFile ||
           op == FS_QueryVolumeInformation || op == FS_SetVolumeInformation ||
           op == FS_DirectoryControl || op == FS_LockUnlockFile || op == FS_PlugAndPlay;
}

// Reads a header field of width 2, 4 or 8 at evt + off, zero-extended. The
// caller has checked that the 52-byte header lies in the mapping; a field
// that does not lie inside the header, or any other width, reads as 0.
uint64_t read_header_field(const uint8_t* evt, int off, int sz);

// ---------------------------------------------------------------------------
// Scan context: what decoding an event needs besides the event itself
// ---------------------------------------------------------------------------

struct ScanContext {
    const uint8_t* buf = nullptr;  // the mapped capture, or null
    int64_t buf_len = 0;
    const int64_t* offsets = nullptr;  // event offset index
    const uint8_t* proc_mask = nullptr;
    int64_t proc_mask_len = 0;
    const NameLut* op_lut = nullptr;
    const NameLut* sub_op_lut = nullptr;
    const NameLut* err_lut = nullptr;
    const NameLut* category_lut = nullptr;
    int pvoid_size = 0;  // 8 for a 64-bit capture, else 4
    int tz_offset_seconds = 0;
};

// ---------------------------------------------------------------------------
// Record regions
// ---------------------------------------------------------------------------

// The extra-details region of a record: `size` bytes at `data`, after its
// 16-bit size word. `avail` is the number of file bytes from `data` to the
// end of the file. Absent regions have data null, size 0 and avail -1.
struct ExtraRegion {
    const uint8_t* data = nullptr;
    int size = 0;
    int avail = -1;
};

ExtraRegion locate_extra_region(const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                                uint32_t extra_details_offset);

// Start of the detail bytes of a record, or -1 when the `details_size`
// bytes there do not lie inside [0, buf_len) or details_size is 0.
int64_t locate_detail(int64_t buf_len, int64_t event_offset, uint16_t stacktrace_depth,
                      uint32_t details_size, int pvoid_size);

// ---------------------------------------------------------------------------
// Path extraction
// ---------------------------------------------------------------------------

using HostNameLut = std::unordered_map<std::string, std::string>;  // 16 address bytes -> name
using PortNameLut = std::unordered_map<uint32_t, std::string>;     // (port << 1) | tcp -> name

// The event's path: file, registry key, image, or numeric network endpoints.
// Empty when the class has no path or the bytes needed are not there.
std::string extract_path(const uint8_t* buf, int64_t buf_len, int64_t event_offset, uint32_t event_class,
                         uint16_t operation, uint16_t stacktrace_depth, uint32_t details_size, int pvoid_size);

// "src:port -> dst:port" with numeric addresses and ports.
std::string extract_network_path(const uint8_t* detail, int64_t detail_size);

// As above, with host and service names from the capture's tables where
// known. Either table may be null.
std::string extract_network_path_resolved(const uint8_t* detail, int64_t detail_size,
                                          const HostNameLut* hostname_lut, const PortNameLut* port_lut);

std::string format_ipv4(const uint8_t* raw);  // 4 bytes, dotted decimal
std::string format_ipv6(const uint8_t* raw);  // 16 bytes, eight full groups

// ---------------------------------------------------------------------------
// Category and name resolution
// ---------------------------------------------------------------------------

// Category from the table alone (used by filters).
std::string resolve_category(const ScanContext& ctx, uint32_t event_class, uint16_t operation);

// Table category refined from the detail and extra-details bytes (batch output).
std::string resolve_category_detailed(const ScanContext& ctx, const uint8_t* buf, int64_t buf_len,
                                      int64_t event_offset, uint32_t event_class, uint16_t operation,
                                      uint16_t stacktrace_depth, uint32_t details_size,
                                      uint32_t extra_details_offset);

// Operation text that operation filters match against.
std::string resolve_op_name(const ScanContext& ctx, uint32_t event_class, uint16_t operation,
                            const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                            uint16_t stacktrace_depth, uint32_t details_size);

// Result name, or "0x%X" of the code.
std::string resolve_result_name(const ScanContext& ctx, uint32_t result_code);

// ---------------------------------------------------------------------------
// Detail object
// ---------------------------------------------------------------------------

// The event's detail as one flat JSON object text; "{}" when there are no
// detail bytes inside the file or the class is unknown.
std::string extract_detail_json(const uint8_t* buf, int64_t buf_len, int64_t event_offset, uint32_t event_class,
                                uint16_t operation, uint32_t tid, uint16_t stacktrace_depth,
                                uint32_t details_size, int pvoid_size, int tz_offset_seconds);

// ---------------------------------------------------------------------------
// Compiled filter: rules, nodes, evaluation and scan
// ---------------------------------------------------------------------------
