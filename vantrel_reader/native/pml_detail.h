// The detail object of an event: the dispatcher that finds an event's detail
// bytes and extra-details region and hands them to its class decoder, and
// the entry points of the class decoders. Each decoder writes the pairs of
// one flat object to a DetailSink (pml_detail_common.h); the *_json forms
// give the object as JSON text. None of them fails on malformed bytes: a
// field that does not lie inside the bytes reads as 0 and is counted under
// its label (ReadFallbacks).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pml_utils.h"

namespace vantrel {

class DetailSink;

// Where one event's record lies in the mapped file, and what its detail
// decoding needs from the record header and the capture.
struct DetailEvent {
    const uint8_t* buf = nullptr;  // the mapped file
    int64_t buf_len = 0;
    int64_t event_offset = 0;
    uint32_t event_class = 0;
    uint16_t operation = 0;
    uint32_t tid = 0;
    uint16_t stacktrace_depth = 0;
    uint32_t details_size = 0;
    int pvoid_size = 4;
    int tz_offset_seconds = 0;
};

// Writes the event's detail object to `out`; nothing when there are no
// detail bytes inside the file or the class is unknown.
void decode_detail(const DetailEvent& event, DetailSink& out);

// The same text written into `out`, whose storage is reused.
void write_detail_json(const DetailEvent& event, std::string& out);
// The same text written at the front of `room`, a buffer kept from event to
// event and never cut to the text (no bytes filled again per event); valid
// until room changes.
std::string_view write_detail_json_in(const DetailEvent& event, std::string& room);

// ---------------------------------------------------------------------------
// Class decoders. `extra` is the extra-details region (empty when the event
// has none); `extra_avail` counts the file bytes from its first byte to the
// end of the file, -1 when there is no region.
// ---------------------------------------------------------------------------

// Process class (1).
void decode_process_detail(ByteView detail, uint16_t operation, uint32_t tid, int pvoid_size, DetailSink& out);
std::string extract_process_detail_json(const uint8_t* detail_data, int detail_size, uint16_t operation, uint32_t tid,
                                        int pvoid_size);

// Registry class (2).
void decode_registry_detail(ByteView detail, uint16_t operation, ByteView extra, int extra_avail, DetailSink& out);
std::string extract_registry_detail_json(const uint8_t* detail_data, int detail_size, uint16_t operation,
                                         const uint8_t* extra_data, int extra_size, int buf_avail);

// File-system class (3).
void decode_filesystem_detail(ByteView detail, uint16_t operation, ByteView extra, int pvoid_size,
                              int tz_offset_seconds, DetailSink& out);
std::string extract_filesystem_detail_json(const uint8_t* detail_data, int detail_size, uint16_t operation,
                                           const uint8_t* extra_data, int extra_size, int pvoid_size,
                                           int tz_offset_seconds);

// Profiling class (4).
void decode_profiling_detail(ByteView detail, DetailSink& out);
std::string extract_profiling_detail_json(const uint8_t* detail_data, int detail_size);

// Network class (5).
void decode_network_detail(ByteView detail, uint16_t operation, DetailSink& out);
std::string extract_network_detail_json(const uint8_t* detail_data, int detail_size, uint16_t operation);

}  // namespace vantrel
