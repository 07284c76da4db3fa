#include "pml_utils.h"

void utf16le_append_utf8(std::string& out, const uint8_t* data, int64_t char_count) {
    for (int64_t i = 0; i < char_count; ++i) {
        const uint32_t c = rd_u16(data + 2 * i);
        if (c == 0) break;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < char_count &&
                   rd_u16(data + 2 * (i + 1)) >= 0xDC00 && rd_u16(data + 2 * (i + 1)) <= 0xDFFF) {
            const uint32_t d = rd_u16(data + 2 * (i + 1));
            const uint32_t cp = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            ++i;
        } else {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
}

std::string utf16le_to_utf8(const uint8_t* data, int64_t char_count) {
    std::string out;
    if (char_count <= 0) return out;
    out.reserve(static_cast<size_t>(char_count < 64 ? char_count : 64));
    utf16le_append_utf8(out, data, char_count);
    return out;
}

static int64_t count_units_before_nul(const uint8_t* data, int64_t max_units) {
    int64_t n = 0;
    while (n < max_units && rd_u16(data + 2 * n) != 0) ++n;
    return n;
}

std::string read_utf16le_fixed(const uint8_t* data, int64_t max_bytes) {
    if (max_bytes <= 0) return std::string();
    return utf16le_to_utf8(data, count_units_before_nul(data, max_bytes / 2));
}

std::string read_utf16le_bounded(const uint8_t* data, int64_t byte_count) {
    if (byte_count <= 0) return std::string();
    return utf16le_to_utf8(data, count_units_before_nul(data, byte_count / 2));
}

static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view rstrip_view(std::string_view s) {
    size_t end = s.size();
    while (end > 0 && is_ws(s[end - 1])) --end;
    return s.substr(0, end);
}

std::string_view strip_view(std::string_view s) {
    s = rstrip_view(s);
    size_t begin = 0;
    while (begin < s.size() && is_ws(s[begin])) ++begin;
    return s.substr(begin);
}

std::string rstrip(const std::string& s) { return std::string(rstrip_view(s)); }
std::string strip(const std::string& s) { return std::string(strip_view(s)); }
