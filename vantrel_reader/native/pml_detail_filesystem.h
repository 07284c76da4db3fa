// File-system event details: the prefix every file-system detail record
// shares (sub-operation, I/O parameter block, path), the context handed to
// the per-operation handlers, and the shape of the dispatch table.
// The entry point extract_filesystem_detail_json is declared in pml_detail.h.
#pragma once

#include <cstdint>

#include "pml_detail_common.h"

namespace vantrel {

// Everything a handler needs about one record. Every view is clipped to
// the bytes there are, so a handler never reads outside them.
struct FsDetailCtx {
    ByteView d;           // the detail bytes
    ByteView x;           // the extra-details region, empty when there is none
    ByteView io;          // the I/O parameter block (5 * P + 20 bytes from 4)
    ByteView after_path;  // the detail bytes after the path text
    uint8_t sub_op;       // byte 0 of the record, 0 when there is none
    uint16_t operation;
    PmlStringSize path;  // the path's size word
    int64_t path_start;  // where the path text starts
    int pvoid_size;      // 4 or 8
    int tz_offset_seconds;
};

using FsHandler = void (*)(const FsDetailCtx&, DetailSink&);

// One dispatch row; sub_op -1 matches any sub-operation.
struct FsOpEntry {
    uint16_t operation;
    int16_t sub_op;
    FsHandler handler;
};

constexpr int FS_HANDLER_COUNT = 39;

// Creation, last-access, last-write and change times, then the attributes,
// read from r's position (a FILE_BASIC_INFORMATION record).
void emit_basic_info(DetailReader& r, DetailSink& out, int tz, bool allow_epoch);

}  // namespace vantrel
