#include "pml_detail_common.h"

#include <array>
#include <cinttypes>
#include <cstdio>

namespace vantrel {

namespace {

constexpr int64_t EPOCH_AS_FILETIME = 116444736000000000LL;
constexpr int64_t TICKS_PER_SECOND = 10000000LL;
constexpr int64_t SECONDS_PER_DAY = 86400;

// Floor division for a positive divisor.
int64_t floor_div(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

// The escape text of one byte, or null when the byte stands for itself.
const char* short_escape(unsigned char c) {
    switch (c) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\t': return "\\t";
        case '\n': return "\\n";
        case '\r': return "\\r";
        default: return nullptr;
    }
}

}  // namespace

void JsonBuilder::_esc(std::string& out, std::string_view s) {
    static const char HEX[] = "0123456789abcdef";
    // Bytes below 0x20, the quote and the backslash need escaping.
    static const auto special = [] {
        std::array<bool, 256> t{};
        for (int c = 0; c < 0x20; ++c) t[c] = true;
        t['"'] = t['\\'] = true;
        return t;
    }();
    size_t run = 0;  // start of the pending stretch of plain bytes
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (!special[c]) continue;
        const char* esc = short_escape(c);
        out.append(s.data() + run, i - run);
        run = i + 1;
        if (esc) {
            out += esc;
        } else {
            const char u[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
            out.append(u, sizeof u);
        }
    }
    out.append(s.data() + run, s.size() - run);
}

void JsonBuilder::_sep() {
    if (count > 0)
        buf += ", ";
    else
        buf.reserve(128);  // most objects fit: one allocation instead of several
    ++count;
}

void JsonBuilder::_key(std::string_view key) {
    _sep();
    buf += '"';
    _esc(buf, key);
    buf += "\": ";
}

void JsonBuilder::add_str(std::string_view key, std::string_view value) {
    _key(key);
    buf += '"';
    _esc(buf, value);
    buf += '"';
}

void JsonBuilder::add_uint(std::string_view key, uint64_t value) {
    _key(key);
    buf += format_decimal(value);
}

void JsonBuilder::add_hex(std::string_view key, uint64_t value) {
    add_str(key, format_hex(value));
}

void JsonBuilder::add_bool_str(std::string_view key, bool flag) {
    add_str(key, flag ? "True" : "False");
}

void JsonBuilder::add_dec(std::string_view key, uint64_t value) {
    add_str(key, format_decimal(value));
}

void JsonBuilder::add_dec_signed(std::string_view key, int64_t value) {
    add_str(key, format_decimal_signed(value));
}

std::string JsonBuilder::build() const {
    std::string out;
    out.reserve(buf.size() + 2);
    out += '{';
    out += buf;
    out += '}';
    return out;
}

std::string read_pml_string(const uint8_t* data, int64_t offset, int64_t max_bytes,
                            bool is_ascii, int64_t char_count) {
    if (char_count <= 0 || offset < 0 || offset > max_bytes) return std::string();
    const int64_t room = max_bytes - offset;
    if (char_count > (is_ascii ? room : room / 2)) return std::string();
    const uint8_t* p = data + offset;
    if (is_ascii) {
        int64_t n = char_count;
        while (n > 0 && p[n - 1] == 0) --n;
        return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }
    std::string s = utf16le_to_utf8(p, char_count);
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

std::string format_hex(uint64_t v) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%" PRIx64, v);
    return b;
}

std::string format_filetime_local(uint64_t ft, int tz_offset_seconds, bool allow_epoch) {
    if (ft == 0 && !allow_epoch) return "n/a";
    // Wraps like the capture's own arithmetic: the difference is taken modulo
    // 2^64 and read as signed.
    const int64_t x = static_cast<int64_t>(ft - static_cast<uint64_t>(EPOCH_AS_FILETIME));
    const int64_t secs = floor_div(x, TICKS_PER_SECOND) + tz_offset_seconds;
    const int64_t days = floor_div(secs, SECONDS_PER_DAY);
    const int64_t sod = secs - SECONDS_PER_DAY * days;

    // Days since 1970-01-01 to a proleptic Gregorian date (era method).
    const int64_t z = days + 719468;
    const int64_t era = floor_div(z, 146097);
    const int64_t doe = z - 146097 * era;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + 400 * era + (month <= 2 ? 1 : 0);

    const int64_t hour = sod / 3600;
    const int64_t hour12 = hour % 12 == 0 ? 12 : hour % 12;
    char b[64];
    std::snprintf(b, sizeof b, "%d/%d/%d %d:%02d:%02d %s", static_cast<int>(month),
                  static_cast<int>(day), static_cast<int>(year), static_cast<int>(hour12),
                  static_cast<int>((sod % 3600) / 60), static_cast<int>(sod % 60),
                  sod > 43199 ? "PM" : "AM");
    return b;
}

std::string format_cpu_ticks(uint64_t ticks) {
    char b[32];
    const uint64_t tps = static_cast<uint64_t>(TICKS_PER_SECOND);
    std::snprintf(b, sizeof b, "%" PRIu64 ".%07" PRIu64, ticks / tps, ticks % tps);
    return b;
}

std::string format_profiling_ticks(uint64_t ticks) {
    return format_cpu_ticks(ticks) + " seconds";
}

}  // namespace vantrel
