// Entry points of the class decoders: each turns the detail bytes of one
// event (and, for registry and file-system events, its extra-details region)
// into one flat JSON object text. None of them fails on malformed bytes.
#pragma once

#include <cstdint>
#include <string>

namespace vantrel {

// Process class (1).
std::string extract_process_detail_json(const uint8_t* detail_data, int detail_size,
                                        uint16_t operation, uint32_t tid, int pvoid_size);

// Registry class (2). buf_avail counts the file bytes from the first byte of
// the extra region to the end of the file, -1 when there is no region.
std::string extract_registry_detail_json(const uint8_t* detail_data, int detail_size,
                                         uint16_t operation, const uint8_t* extra_data,
                                         int extra_size, int buf_avail);

// File-system class (3).
std::string extract_filesystem_detail_json(const uint8_t* detail_data, int detail_size,
                                           uint16_t operation, const uint8_t* extra_data,
                                           int extra_size, int pvoid_size,
                                           int tz_offset_seconds);

// Profiling class (4).
std::string extract_profiling_detail_json(const uint8_t* detail_data, int detail_size);

// Network class (5).
std::string extract_network_detail_json(const uint8_t* detail_data, int detail_size,
                                        uint16_t operation);

}  // namespace vantrel
