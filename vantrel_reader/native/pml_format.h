// Display texts of event header fields (class, operation, result, duration,
// time stamp, authentication id) and of the capturing system's details.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

// Room for a text that no table holds: "<Unknown: 65535>" with a protocol
// in front, a class or result code written out.
struct NameBuffer {
    char text[64];
};

// Which rule an operation text follows.
enum class OperationForm : uint8_t {
    OUTPUT,  // the "operation" field of events
    FILTER,  // what operation rules match: a sub-operation byte of 0 keeps the
             // operation's own name, and an operation without a name gets no
             // protocol in front
};

// The operation text: the sub-operation's name when the first detail byte of
// a file-system event (sub_operation, -1 when there is none) names one,
// "<Unknown>" for a byte without a name on an operation that has
// sub-operations, else the operation's name or "<Unknown: n>"; a network
// event's protocol goes in front. The view points into the name tables or
// into `buf`.
std::string_view operation_text(uint32_t event_class, uint16_t operation, int sub_operation, bool op_has_sub_ops,
                                NetProtocol protocol, OperationForm form, NameBuffer& buf);

// The class name, or the number itself for anything past 5.
std::string_view event_class_text(uint32_t event_class, NameBuffer& buf);

// The result's name, or "0x%X" of the code when it has none.
std::string_view result_text(uint32_t result_code, NameBuffer& buf);

// False for a result whose name is empty (pending): such events show no duration.
bool result_has_duration(uint32_t result_code);

// The same texts as new strings.
std::string format_event_class(uint32_t event_class);
std::string format_operation(uint32_t event_class, uint16_t operation, int sub_operation, bool op_has_sub_ops,
                             NetProtocol protocol);
std::string format_result(uint32_t result_code);

// Seconds with seven decimals, at most DURATION_TEXT_MAX bytes written at
// out; format_duration gives the empty text when the result's name is empty
// (pending).
constexpr size_t DURATION_TEXT_MAX = 32;
size_t write_duration(char* out, uint64_t duration);
std::string format_duration(uint64_t duration, uint32_t result_code);

// Longest text write_timestamp writes.
constexpr size_t TIMESTAMP_TEXT_MAX = 64;  // an offset's text fits after the longest

// "YYYY-MM-DDThh:mm:ss.fffffff" in the zone tz_offset_seconds (a fixed offset
// or a named zone's code, see pml_zone.h) at that instant; a value at
// or before the Unix epoch is written as the plain tick count. Writes at most
// TIMESTAMP_TEXT_MAX bytes at out and returns how many.
size_t write_timestamp(char* out, uint64_t filetime, int tz_offset_seconds);
std::string format_timestamp(uint64_t filetime, int tz_offset_seconds);

// "+HH:MM" / "-HH:MM" of an offset in seconds east of UTC, ":SS" after them
// when the offset is not whole minutes; at most UTC_OFFSET_TEXT_MAX bytes.
constexpr size_t UTC_OFFSET_TEXT_MAX = 9;
size_t write_utc_offset(char* out, int offset_seconds);

// The same texts for many time stamps of one zone, keeping the date of the
// last day written: the events of a capture mostly share their day.
class TimestampWriter {
public:
    explicit TimestampWriter(int tz_offset_seconds) : tz_offset_seconds_(tz_offset_seconds) {}
    size_t write(char* out, uint64_t filetime);

private:
    int tz_offset_seconds_;
    int offset_ = 0;         // the zone's offset over [span_from_, span_until_)
    int64_t span_from_ = 0;  // seconds since 1970 UTC
    int64_t span_until_ = 0;
    int64_t day_ = INT64_MIN;     // days since 1970-01-01 of prefix_
    int64_t second_ = INT64_MIN;  // seconds since 1970-01-01 of prefix_
    char prefix_[20] = {};        // "YYYY-MM-DDThh:mm:ss."
};

// "hhhhhhhh:llllllll", high and low 32 bits in lower-case hex; write_auth_id
// writes its AUTH_ID_TEXT_SIZE bytes at out.
constexpr size_t AUTH_ID_TEXT_SIZE = 17;
size_t write_auth_id(char* out, uint64_t auth_id);
std::string format_auth_id(uint64_t auth_id);

// "Windows 10 (build 19045.2965)", with ", <service pack>" after the name when
// the capture names one.
std::string format_os_text(const PmlHeader& header);

// Gibibytes cut (not rounded) to two decimals, then "%.2g GB".
std::string format_memory_text(uint64_t ram_memory_size);

}  // namespace pml_fmt

}  // namespace vantrel
