#include "pml_format.h"

#include <cstdio>
#include <string_view>

namespace vantrel {

namespace pml_fmt {

// Days are counted in 400-year eras starting on 0000-03-01, so leap days
// fall at the end of each era-year.
CivilTime civil_from_seconds(int64_t secs) {
    int64_t days = secs / 86400;
    int64_t sod = secs % 86400;
    if (sod < 0) {
        sod += 86400;
        --days;
    }
    const int64_t z = days + 719468;  // days from 0000-03-01 to 1970-01-01
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;                                    // [0, 146096]
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);             // [0, 365]
    const int64_t mp = (5 * doy + 2) / 153;                                  // March = 0
    CivilTime t;
    t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    t.year = yoe + era * 400 + (t.month <= 2 ? 1 : 0);
    t.hour = static_cast<int>(sod / 3600);
    t.minute = static_cast<int>(sod / 60 % 60);
    t.second = static_cast<int>(sod % 60);
    return t;
}

namespace {

struct OsName {
    uint32_t major, minor, build_min, build_max;
    const char* name;
};

const OsName OS_NAMES[] = {
    {6, 0, 0, UINT32_MAX, "Windows Vista"},
    {6, 1, 0, UINT32_MAX, "Windows 7"},
    {6, 2, 0, UINT32_MAX, "Windows 8"},
    {6, 3, 0, UINT32_MAX, "Windows 8.1"},
    {10, 0, 0, 21999, "Windows 10"},
    {10, 0, 22000, UINT32_MAX, "Windows 11"},
};

// Writes v as exactly `width` decimal digits (zero-padded) at p.
inline char* put_digits(char* p, uint64_t v, int width) {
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

std::string format_event_class(uint32_t event_class) {
    static const char* const NAMES[] = {"Unknown",   "Process",  "Registry",
                                        "File System", "Profiling", "Network"};
    if (event_class <= EC_NETWORK) return NAMES[event_class];
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(event_class));
    return buf;
}

std::string format_operation(uint32_t event_class, uint16_t operation, int sub_operation,
                             bool op_has_sub_ops, const std::string* network_protocol,
                             const NameLut& op_lut, const NameLut& sub_op_lut) {
    std::string_view name;
    if (sub_operation >= 0) {
        auto it = sub_op_lut.find(lut_key(operation, static_cast<uint32_t>(sub_operation)));
        if (it != sub_op_lut.end())
            name = it->second;
        else if (sub_operation != 0 && op_has_sub_ops)
            name = "<Unknown>";
    }
    char buf[24];  // "<Unknown: 65535>" needs 17
    if (name.empty()) {
        auto it = op_lut.find(lut_key(event_class, operation));
        if (it != op_lut.end()) {
            name = it->second;
        } else {
            std::snprintf(buf, sizeof buf, "<Unknown: %u>", static_cast<unsigned>(operation));
            name = buf;
        }
    }
    if (network_protocol == nullptr || network_protocol->empty()) return std::string(name);
    std::string out;
    out.reserve(network_protocol->size() + 1 + name.size());
    out.append(*network_protocol).append(1, ' ').append(name);
    return out;
}

std::string format_result(uint32_t result_code, const NameLut& err_lut) {
    auto it = err_lut.find(result_code);
    if (it != err_lut.end()) return it->second;
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", static_cast<unsigned>(result_code));
    return buf;
}

std::string format_duration(uint64_t duration, uint32_t result_code, const NameLut& err_lut) {
    auto it = err_lut.find(result_code);
    if (it != err_lut.end() && it->second.empty()) return std::string();
    char buf[32];  // the largest count, 2^64 - 1 ticks, needs 22
    // Below 2^28 seconds the double quotient lies within 3e-8 of the exact
    // seven-decimal value, so "%.7f" prints the tick count's own digits;
    // write them directly (this runs once per event in batch reads).
    if (duration < (uint64_t{1} << 28) * 10000000u) {
        const uint64_t whole = duration / 10000000u;
        char* end = buf + sizeof buf;
        char* p = end - 7;
        put_digits(p, duration % 10000000u, 7);
        *--p = '.';
        uint64_t w = whole;
        do {
            *--p = static_cast<char>('0' + w % 10);
            w /= 10;
        } while (w != 0);
        return std::string(p, static_cast<size_t>(end - p));
    }
    std::snprintf(buf, sizeof buf, "%.7f", static_cast<double>(duration) / 10000000.0);
    return buf;
}

std::string format_timestamp(uint64_t filetime, int tz_offset_seconds) {
    char buf[64];
    if (filetime <= static_cast<uint64_t>(EPOCH_AS_FILETIME)) {
        std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(filetime));
        return buf;
    }
    // The difference is below 2^64 / 10^7 seconds and the offset is an int, so
    // the sum stays far inside 64 bits and the year inside int.
    const int64_t secs =
        static_cast<int64_t>((filetime - static_cast<uint64_t>(EPOCH_AS_FILETIME)) /
                             static_cast<uint64_t>(TICKS_PER_SECOND)) +
        tz_offset_seconds;
    const uint64_t fraction = filetime % static_cast<uint64_t>(TICKS_PER_SECOND);
    const CivilTime t = civil_from_seconds(secs);
    if (t.year < 0 || t.year > 9999) {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%07llu",
                      static_cast<int>(t.year), t.month, t.day, t.hour, t.minute, t.second,
                      static_cast<unsigned long long>(fraction));
        return buf;
    }
    // "%04d-%02d-%02dT%02d:%02d:%02d.%07lld", written digit by digit: this runs
    // once per event in batch reads.
    char* p = put_digits(buf, static_cast<uint64_t>(t.year), 4);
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
    p = put_digits(p, fraction, 7);
    return std::string(buf, static_cast<size_t>(p - buf));
}

std::string format_auth_id(uint64_t auth_id) {
    char buf[17];
    put_hex8(buf, static_cast<uint32_t>(auth_id >> 32));
    buf[8] = ':';
    put_hex8(buf + 9, static_cast<uint32_t>(auth_id & 0xFFFFFFFFu));
    return std::string(buf, 17);
}

std::string format_os_text(const PmlHeader& header) {
    const uint32_t major = header.windows_major_number;
    const uint32_t minor = header.windows_minor_number;
    const uint32_t build = header.windows_build_number;
    std::string text;
    for (const OsName& row : OS_NAMES) {
        if (row.major == major && row.minor == minor && build >= row.build_min &&
            build <= row.build_max) {
            text = row.name;
            break;
        }
    }
    if (text.empty()) text = "Windows " + std::to_string(major) + "." + std::to_string(minor);
    if (!header.service_pack_name.empty()) text += ", " + header.service_pack_name;
    text += " (build " + std::to_string(build) + "." +
            std::to_string(header.windows_build_number_after_decimal) + ")";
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
