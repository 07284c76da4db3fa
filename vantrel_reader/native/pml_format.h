// Display texts of event header fields (class, operation, result, duration,
// time stamp, authentication id) and of the capturing system's details.
#pragma once

#include <cstdint>
#include <string>

#include "pml_consts.h"
#include "pml_types.h"

namespace vantrel {

namespace pml_fmt {

// FILETIME of 1970-01-01 00:00:00 UTC; FILETIME counts 100 ns ticks from 1601.
constexpr int64_t EPOCH_AS_FILETIME = 116444736000000000LL;
constexpr int64_t TICKS_PER_SECOND = 10000000LL;

struct CivilTime {
    int64_t year;
    int month, day, hour, minute, second;
};

// Proleptic Gregorian date and time of day from a signed count of seconds
// since 1970-01-01 00:00:00, without leap seconds.
CivilTime civil_from_seconds(int64_t secs);

// "Process", "Registry", ... for the known classes, "Unknown" for 0, the
// number itself for anything else.
std::string format_event_class(uint32_t event_class);

// sub_operation is the first detail byte of a file-system event, -1 when there
// is none. A non-null, non-empty network_protocol ("TCP"/"UDP") is put in
// front of the name.
std::string format_operation(uint32_t event_class, uint16_t operation, int sub_operation,
                             bool op_has_sub_ops, const std::string* network_protocol,
                             const NameLut& op_lut, const NameLut& sub_op_lut);

// The result's name, or "0x%X" of the code when it has none.
std::string format_result(uint32_t result_code, const NameLut& err_lut);

// Seconds with seven decimals; empty when the result's name is empty (pending).
std::string format_duration(uint64_t duration, uint32_t result_code, const NameLut& err_lut);

// "YYYY-MM-DDThh:mm:ss.fffffff" in UTC shifted by tz_offset_seconds; a value at
// or before the Unix epoch is written as the plain tick count.
std::string format_timestamp(uint64_t filetime, int tz_offset_seconds);

// "hhhhhhhh:llllllll", high and low 32 bits in lower-case hex.
std::string format_auth_id(uint64_t auth_id);

// "Windows 10 (build 19045.2965)", with ", <service pack>" after the name when
// the capture names one.
std::string format_os_text(const PmlHeader& header);

// Gibibytes cut (not rounded) to two decimals, then "%.2g GB".
std::string format_memory_text(uint64_t ram_memory_size);

}  // namespace pml_fmt

}  // namespace vantrel
