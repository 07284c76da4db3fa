// File-system event details: the prefix every file-system detail record
// shares (sub-operation, I/O parameter block, path), the context handed to
// the per-operation handlers, and the shape of the dispatch table.
// The entry point extract_filesystem_detail_json is declared in pml_detail.h.
#pragma once

#include <cstdint>

#include "pml_detail_common.h"

namespace vantrel {

// Everything a handler needs about one record. Every position is clamped to
// detail_size, so a handler never starts reading outside the detail bytes.
struct FsDetailCtx {
    const uint8_t* detail_data;
    int detail_size;
    const uint8_t* extra_data;  // may be null
    int extra_size;             // 0 when there is no extra-details region
    uint8_t sub_op;             // byte 0 of the record, 0 when there is none
    uint16_t operation;
    int details_io_offset;      // start of the I/O parameter block (4)
    int details_io_size;        // 5 * pvoid_size + 20
    bool path_is_ascii;
    int path_count;
    int path_start_pos;
    int after_path_pos;
    int pvoid_size;             // 4 or 8
    int tz_offset_seconds;
};

using FsHandler = void (*)(const FsDetailCtx&, JsonBuilder&);

// One dispatch row; sub_op -1 matches any sub-operation.
struct FsOpEntry {
    uint16_t operation;
    int16_t sub_op;
    FsHandler handler;
};

constexpr int FS_HANDLER_COUNT = 39;

// Creation, last-access, last-write and change times, then the attributes,
// read from r's position (a FILE_BASIC_INFORMATION record).
void emit_basic_info(DetailReader& r, JsonBuilder& jb, int tz, bool allow_epoch);

}  // namespace vantrel
