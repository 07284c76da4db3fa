/*
 * Turns raw event header values (class, operation, result, duration, FILETIME stamps, auth ids)
 * and capture header details into display text. Name lookups go to tables declared elsewhere; when
 * a table has no name, the text is written into a caller-supplied NameBuffer and the returned view
 * points there. The write_* functions fill a caller buffer and return its length, and each
 * format_* wraps one in a std::string. TimestampWriter reuses the zone span, date and time-of-day
 * text between calls, so it only redoes work when the second, the day or the zone span changes.
 */
#include "pml_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "pml_zone.h"

namespace vantrel {

namespace pml_fmt {

// Days are counted in 400-year eras starting on 0000-03-01, so leap days
// fall at the end of each era-year.
CivilTime civil_from_seconds(int64_t secs) {
    int64_t days = secs / 86400;
    int64_t sod = secs % 86400;
    // C++ division truncates toward zero, so negative inputs need this adjustment. For example, -1
    // gives days 0 and sod -1, which becomes day -1 and sod 86399, that is 1969-12-31 23:59:59.
    if (sod < 0) {
        sod += 86400;
        --days;
    }
    const int64_t z = days + 719468;  // days from 0000-03-01 to 1970-01-01
    // Floor division of z by the era length, so days before 0000-03-01 fall into era -1 instead of
    // era 0.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;                                       // [0, 146096]
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
    const int64_t mp = (5 * doy + 2) / 153;                                     // March = 0
    CivilTime t;
    t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // Months 1 and 2 close the March-based year, so they belong to the next calendar year.
    t.year = yoe + era * 400 + (t.month <= 2 ? 1 : 0);
    t.hour = static_cast<int>(sod / 3600);
    t.minute = static_cast<int>(sod / 60 % 60);
    t.second = static_cast<int>(sod % 60);
    return t;
}

namespace {

struct OsName {
    // The build range is inclusive at both ends, so 10.0 splits at build 22000 between the last
    // two rows.
    uint32_t major, minor, build_min, build_max;
    const char* name;
};

const OsName OS_NAMES[] = {
    {6, 0, 0, UINT32_MAX, "Windows Vista"}, {6, 1, 0, UINT32_MAX, "Windows 7"},
    {6, 2, 0, UINT32_MAX, "Windows 8"},     {6, 3, 0, UINT32_MAX, "Windows 8.1"},
    {10, 0, 0, 21999, "Windows 10"},        {10, 0, 22000, UINT32_MAX, "Windows 11"},
};

// "00" to "99".
constexpr char DIGIT_PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes v (below 10^7) as exactly seven decimal digits at p.
inline char* put_7_digits(char* p, uint32_t v) {
    // Example: 1234567 writes '1', then the pairs "23", "45" and "67".
    p[0] = static_cast<char>('0' + v / 1000000);
    v %= 1000000;
    std::memcpy(p + 1, DIGIT_PAIRS + 2 * (v / 10000), 2);
    v %= 10000;
    std::memcpy(p + 3, DIGIT_PAIRS + 2 * (v / 100), 2);
    std::memcpy(p + 5, DIGIT_PAIRS + 2 * (v % 100), 2);
    return p + 7;
}

// Writes v as exactly `width` decimal digits (zero-padded) at p.
inline char* put_digits(char* p, uint64_t v, int width) {
    // Fills from the right, so digits above `width` are dropped. 5 with width 2 gives "05".
    for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return p + width;
}

inline char* put_hex8(char* p, uint32_t v) {
    static const char HEX[] = "0123456789abcdef";
    for (int i = 7; i >= 0; --i) {
        p[i] = HEX[v & 0xF];
        v >>= 4;
    }
    return p + 8;
}

}  // namespace

namespace {

// "<Unknown: n>" into buf after `prefix` ("TCP ", or nothing).
std::string_view unknown_operation(std::string_view prefix, uint16_t operation, NameBuffer& buf) {
    // The prefix is copied first and the number is printed after it. For TCP and operation 300
    // this gives "TCP <Unknown: 300>".
    const size_t p = prefix.copy(buf.text, prefix.size());
    const int n = std::snprintf(buf.text + p, sizeof buf.text - p, "<Unknown: %u>", static_cast<unsigned>(operation));
    return std::string_view(buf.text, p + static_cast<size_t>(n));
}

std::string_view protocol_prefix(NetProtocol protocol) {
    switch (protocol) {
        case NetProtocol::TCP: return "TCP ";
        case NetProtocol::UDP: return "UDP ";
        default: return {};
    }
}

}  // namespace

std::string_view operation_text(uint32_t event_class, uint16_t operation, int sub_operation, bool op_has_sub_ops,
                                NetProtocol protocol, OperationForm form, NameBuffer& buf) {
    // An empty view means the table has no name for this class and operation.
    const std::string_view name = operation_table_name(event_class, operation);
    const bool filter = form == OperationForm::FILTER;
    // The filter form names an unknown operation alone, whatever the event.
    if (filter && name.empty()) return unknown_operation({}, operation, buf);
    // A byte of 0 keeps the operation's name in the filter form; in output
    // it is looked up like any other (plug-and-play 0 is "StartDevice").
    if (sub_operation >= 0 && !(filter && sub_operation == 0)) {
        // When the sub-operation has no name, the code either returns "<Unknown>" (nonzero byte on
        // an operation that has sub-operations) or falls through to the operation's own name.
        const std::string_view sub = sub_operation_name(operation, static_cast<uint32_t>(sub_operation));
        if (!sub.empty()) return sub;
        if (sub_operation != 0 && op_has_sub_ops) return "<Unknown>";
    }
    // An unnamed operation of a network event keeps its protocol, for example "UDP <Unknown: 9>".
    if (name.empty()) return unknown_operation(protocol_prefix(protocol), operation, buf);
    if (protocol != NetProtocol::NONE) {
        const std::string_view with_protocol = protocol_operation_name(protocol, operation);
        if (!with_protocol.empty()) return with_protocol;
        // another class's event given a protocol: written out
        const std::string_view prefix = protocol_prefix(protocol);
        // The copy is capped by the space left in buf.text, so a long name is cut rather than
        // overrunning the buffer.
        const size_t p = prefix.copy(buf.text, prefix.size());
        return std::string_view(buf.text, p + name.copy(buf.text + p, sizeof buf.text - p));
    }
    return name;
}

std::string_view event_class_text(uint32_t event_class, NameBuffer& buf) {
    const std::string_view name = event_class_name(event_class);
    if (!name.empty()) return name;
    // A class without a name prints as its decimal value, for example 7 becomes "7".
    const int n = std::snprintf(buf.text, sizeof buf.text, "%u", static_cast<unsigned>(event_class));
    return std::string_view(buf.text, static_cast<size_t>(n));
}

std::string_view result_text(uint32_t result_code, NameBuffer& buf) {
    std::string_view name;
    if (find_result_name(result_code, name)) return name;
    // For example, 0xC0000022 with no table entry prints as "0xC0000022".
    const int n = std::snprintf(buf.text, sizeof buf.text, "0x%X", static_cast<unsigned>(result_code));
    return std::string_view(buf.text, static_cast<size_t>(n));
}

bool result_has_duration(uint32_t result_code) {
    std::string_view name;
    // Returns false only when the code is in the table with an empty name. Codes missing from the
    // table keep their duration.
    return !find_result_name(result_code, name) || !name.empty();
}

std::string format_event_class(uint32_t event_class) {
    NameBuffer buf;
    return std::string(event_class_text(event_class, buf));
}

std::string format_operation(uint32_t event_class, uint16_t operation, int sub_operation, bool op_has_sub_ops,
                             NetProtocol protocol) {
    NameBuffer buf;
    return std::string(
        operation_text(event_class, operation, sub_operation, op_has_sub_ops, protocol, OperationForm::OUTPUT, buf));
}

std::string format_result(uint32_t result_code) {
    NameBuffer buf;
    return std::string(result_text(result_code, buf));
}

size_t write_duration(char* out, uint64_t duration) {
    // Below 2^28 seconds the double quotient lies within 3e-8 of the exact
    // seven-decimal value, so "%.7f" prints the tick count's own digits;
    // write them directly (this runs once per event in batch reads).
    if (duration < (uint64_t{1} << 28) * 10000000u) {
        // Digits are built right to left from the end of this buffer and then copied to the front
        // of out.
        char digits[24];
        char* end = digits + sizeof digits;
        char* p = end - 7;
        // The fractional part always has seven digits. 12345678 ticks gives "1.2345678", and 0
        // gives "0.0000000".
        put_digits(p, duration % 10000000u, 7);
        *--p = '.';
        uint64_t w = duration / 10000000u;
        // do/while so a whole part of zero still writes "0".
        do {
            *--p = static_cast<char>('0' + w % 10);
            w /= 10;
        } while (w != 0);
        const size_t n = static_cast<size_t>(end - p);
        std::memcpy(out, p, n);
        return n;
    }
    // the largest count, 2^64 - 1 ticks, needs 22
    const int n = std::snprintf(out, DURATION_TEXT_MAX, "%.7f", static_cast<double>(duration) / 10000000.0);
    return static_cast<size_t>(n);
}

std::string format_duration(uint64_t duration, uint32_t result_code) {
    if (!result_has_duration(result_code)) return std::string();
    char buf[DURATION_TEXT_MAX];
    return std::string(buf, write_duration(buf, duration));
}

size_t write_timestamp(char* out, uint64_t filetime, int tz_offset_seconds) {
    // Example: a filetime of exactly EPOCH_AS_FILETIME prints its decimal tick count instead of a
    // date.
    if (filetime <= static_cast<uint64_t>(EPOCH_AS_FILETIME)) {
        const int n = std::snprintf(out, TIMESTAMP_TEXT_MAX, "%llu", static_cast<unsigned long long>(filetime));
        return static_cast<size_t>(n);
    }
    // The difference is below 2^64 / 10^7 seconds and the offset is at most a
    // day, so the sum stays far inside 64 bits and the year inside int.
    const int64_t utc = static_cast<int64_t>((filetime - static_cast<uint64_t>(EPOCH_AS_FILETIME)) /
                                             static_cast<uint64_t>(TICKS_PER_SECOND));
    const int64_t secs = utc + pml_zone::offset_at(tz_offset_seconds, utc);
    // The fraction comes from the raw ticks. The zone offset is whole seconds, so it cannot change
    // the fraction.
    const uint64_t fraction = filetime % static_cast<uint64_t>(TICKS_PER_SECOND);
    const CivilTime t = civil_from_seconds(secs);
    // Years outside 0 to 9999 do not fit the fixed four-digit writer below, so they go through
    // snprintf and may print a sign or more digits.
    if (t.year < 0 || t.year > 9999) {
        const int n =
            std::snprintf(out, TIMESTAMP_TEXT_MAX, "%04d-%02d-%02dT%02d:%02d:%02d.%07llu", static_cast<int>(t.year),
                          t.month, t.day, t.hour, t.minute, t.second, static_cast<unsigned long long>(fraction));
        return static_cast<size_t>(n);
    }
    // "%04d-%02d-%02dT%02d:%02d:%02d.%07lld", written digit by digit: this runs
    // once per event in batch reads.
    char* p = put_digits(out, static_cast<uint64_t>(t.year), 4);
    *p++ = '-';
    p = put_digits(p, static_cast<uint64_t>(t.month), 2);
    *p++ = '-';
    p = put_digits(p, static_cast<uint64_t>(t.day), 2);
    *p++ = 'T';
    p = put_digits(p, static_cast<uint64_t>(t.hour), 2);
    *p++ = ':';
    p = put_digits(p, static_cast<uint64_t>(t.minute), 2);
    *p++ = ':';
    p = put_digits(p, static_cast<uint64_t>(t.second), 2);
    *p++ = '.';
    // Example: EPOCH_AS_FILETIME + 1 has utc 0 and fraction 1, so it ends in ".0000001".
    p = put_digits(p, fraction, 7);
    return static_cast<size_t>(p - out);
}

size_t TimestampWriter::write(char* out, uint64_t filetime) {
    // Stamps at or before the epoch skip the cache and go to the plain tick-count form.
    if (filetime <= static_cast<uint64_t>(EPOCH_AS_FILETIME)) return write_timestamp(out, filetime, tz_offset_seconds_);
    const int64_t utc = static_cast<int64_t>((filetime - static_cast<uint64_t>(EPOCH_AS_FILETIME)) /
                                             static_cast<uint64_t>(TICKS_PER_SECOND));
    // The initial span is [0, 0), so the first call always looks up the zone. A later call only
    // looks it up again when utc leaves the cached span.
    if (utc < span_from_ || utc >= span_until_) {
        const pml_zone::Span span = pml_zone::span_at(tz_offset_seconds_, utc);
        offset_ = span.offset;
        span_from_ = span.from;
        span_until_ = span.until;
    }
    const int64_t secs = utc + offset_;
    // prefix_ already holds the text for second_, so a stamp in the same local second only needs
    // its fraction written.
    if (secs != second_) {
        int64_t day = secs / 86400;
        int64_t sod = secs % 86400;
        if (sod < 0) {
            sod += 86400;
            --day;
        }
        if (day != day_) {
            // Only the date fields are used here. The time of day comes from sod below.
            const CivilTime t = civil_from_seconds(day * 86400);
            // years of more or fewer than four digits: the general form
            if (t.year < 0 || t.year > 9999) return write_timestamp(out, filetime, tz_offset_seconds_);
            char* p = put_digits(prefix_, static_cast<uint64_t>(t.year), 4);
            *p++ = '-';
            p = put_digits(p, static_cast<uint64_t>(t.month), 2);
            *p++ = '-';
            // The date fills prefix_[0..10), which is why the time text starts at prefix_ + 10.
            put_digits(p, static_cast<uint64_t>(t.day), 2);
            day_ = day;
        }
        char* p = prefix_ + 10;
        *p++ = 'T';
        p = put_digits(p, static_cast<uint64_t>(sod / 3600), 2);
        *p++ = ':';
        p = put_digits(p, static_cast<uint64_t>(sod / 60 % 60), 2);
        *p++ = ':';
        p = put_digits(p, static_cast<uint64_t>(sod % 60), 2);
        *p = '.';
        second_ = secs;
    }
    // 20 bytes of prefix and 7 fraction digits, 27 bytes in all, with no terminating zero.
    std::memcpy(out, prefix_, sizeof prefix_);
    put_7_digits(out + sizeof prefix_, static_cast<uint32_t>(filetime % static_cast<uint64_t>(TICKS_PER_SECOND)));
    return sizeof prefix_ + 7;
}

size_t write_utc_offset(char* out, int offset_seconds) {
    // offsets are at most a day, so the magnitude fits
    const int64_t magnitude = offset_seconds < 0 ? -static_cast<int64_t>(offset_seconds) : offset_seconds;
    char* p = out;
    *p++ = offset_seconds < 0 ? '-' : '+';
    p = put_digits(p, static_cast<uint64_t>(magnitude / 3600), 2);
    *p++ = ':';
    p = put_digits(p, static_cast<uint64_t>(magnitude / 60 % 60), 2);
    // Seconds appear only when the offset is not whole minutes. For example, -19800 gives "-05:30"
    // and 3661 gives "+01:01:01".
    if (magnitude % 60) {
        *p++ = ':';
        p = put_digits(p, static_cast<uint64_t>(magnitude % 60), 2);
    }
    return static_cast<size_t>(p - out);
}

std::string format_timestamp(uint64_t filetime, int tz_offset_seconds) {
    char buf[TIMESTAMP_TEXT_MAX];
    return std::string(buf, write_timestamp(buf, filetime, tz_offset_seconds));
}

size_t write_auth_id(char* out, uint64_t auth_id) {
    // High half first. For example, 0x10000002a gives "00000001:0000002a".
    put_hex8(out, static_cast<uint32_t>(auth_id >> 32));
    out[8] = ':';
    put_hex8(out + 9, static_cast<uint32_t>(auth_id & 0xFFFFFFFFu));
    // Always 17 bytes with no terminating zero, matching the two 8-digit halves and the colon.
    return AUTH_ID_TEXT_SIZE;
}

std::string format_auth_id(uint64_t auth_id) {
    char buf[AUTH_ID_TEXT_SIZE];
    return std::string(buf, write_auth_id(buf, auth_id));
}

std::string format_os_text(const PmlHeader& header) {
    const uint32_t major = header.windows_major_number;
    const uint32_t minor = header.windows_minor_number;
    const uint32_t build = header.windows_build_number;
    std::string text;
    // The first row whose major, minor and build range match wins. 10.0 with build 22631 matches
    // the "Windows 11" row.
    for (const OsName& row : OS_NAMES) {
        if (row.major == major && row.minor == minor && build >= row.build_min && build <= row.build_max) {
            text = row.name;
            break;
        }
    }
    // A version not in the table falls back to its numbers, for example "Windows 6.4".
    if (text.empty()) text = "Windows " + std::to_string(major) + "." + std::to_string(minor);
    if (!header.service_pack_name.empty()) text += ", " + header.service_pack_name;
    text += " (build " + std::to_string(build) + "." + std::to_string(header.windows_build_number_after_decimal) + ")";
    return text;
}

std::string format_memory_text(uint64_t ram_memory_size) {
    const double gib = static_cast<double>(ram_memory_size) / 1073741824.0;
    // At most 2^34 GiB, so the hundredths fit a signed 64-bit integer.
    const double cut = static_cast<double>(static_cast<int64_t>(gib * 100.0)) / 100.0;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2g GB", cut);
    return buf;
}

}  // namespace pml_fmt

}  // namespace vantrel
