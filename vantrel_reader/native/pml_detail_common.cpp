#include "pml_detail_common.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "pml_format.h"
#include "pml_zone.h"

namespace vantrel {

namespace {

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

// Bytes that need escaping in a word of eight (none below 0x20, no quote,
// no backslash; bytes from 0x80 up are plain): the high bit of each such
// byte is set, and possibly of bytes above one, never without one.
uint64_t special_bytes(uint64_t w) {
    constexpr uint64_t ONES = 0x0101010101010101ull, HIGH = 0x8080808080808080ull;
    const uint64_t q = w ^ (0x22 * ONES), b = w ^ (0x5C * ONES);
    return (((w - 0x20 * ONES) & ~w) | ((q - ONES) & ~q) | ((b - ONES) & ~b)) & HIGH;
}

// Writers of the texts of format_hex, format_filetime_local and
// format_cpu_ticks into b (at least 64 bytes); each returns the length.
size_t hex_chars(char* b, uint64_t v) {
    b[0] = '0';
    b[1] = 'x';
    return static_cast<size_t>(std::to_chars(b + 2, b + 64, v, 16).ptr - b);
}

// An int as printf's "%d" ("%02d" when pad2) writes it.
char* int_chars(char* p, int v, bool pad2 = false) {
    if (pad2 && v >= 0 && v < 10) *p++ = '0';
    return std::to_chars(p, p + 12, v).ptr;
}

size_t filetime_local_chars(char* b, uint64_t ft, int tz_offset_seconds) {
    // Wraps like the capture's own arithmetic: the difference is taken modulo
    // 2^64 and read as signed.
    const int64_t x = static_cast<int64_t>(ft - static_cast<uint64_t>(pml_fmt::EPOCH_AS_FILETIME));
    const int64_t whole = x / pml_fmt::TICKS_PER_SECOND - (x % pml_fmt::TICKS_PER_SECOND < 0 ? 1 : 0);
    const pml_fmt::CivilTime t = pml_fmt::civil_from_seconds(whole + pml_zone::offset_at(tz_offset_seconds, whole));
    const int hour12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
    char* p = int_chars(b, t.month);
    *p++ = '/';
    p = int_chars(p, t.day);
    *p++ = '/';
    p = int_chars(p, static_cast<int>(t.year));
    *p++ = ' ';
    p = int_chars(p, hour12);
    *p++ = ':';
    p = int_chars(p, t.minute, true);
    *p++ = ':';
    p = int_chars(p, t.second, true);
    std::memcpy(p, t.hour >= 12 ? " PM" : " AM", 3);
    return static_cast<size_t>(p + 3 - b);
}

size_t cpu_ticks_chars(char* b, uint64_t ticks) {
    const uint64_t tps = static_cast<uint64_t>(pml_fmt::TICKS_PER_SECOND);
    char* p = std::to_chars(b, b + 24, ticks / tps).ptr;
    *p++ = '.';
    uint64_t frac = ticks % tps;
    for (int i = 6; i >= 0; --i, frac /= 10) p[i] = static_cast<char>('0' + frac % 10);
    return static_cast<size_t>(p + 7 - b);
}

// Appends s to out (anything with append(const char*, size_t)) with JSON
// escaping; bytes from 0x7F up pass through unchanged.
template <typename Out>
void escape_into(Out& out, std::string_view s) {
    static const char HEX[] = "0123456789abcdef";
    // Bytes below 0x20, the quote and the backslash need escaping.
    static const auto special = [] {
        std::array<bool, 256> t{};
        for (int c = 0; c < 0x20; ++c) t[c] = true;
        t['"'] = t['\\'] = true;
        return t;
    }();
    size_t run = 0;  // start of the pending stretch of plain bytes
    size_t i = 0;
    bool tail_checked = false;
    while (i < s.size()) {
        // Eight plain bytes at a time: none below 0x20 and none a quote or
        // a backslash (bytes from 0x80 up are plain).
        if (s.size() - i >= 8) {
            uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            if (special_bytes(w) == 0) {
                i += 8;
                continue;
            }
        } else if (s.size() >= 8 && !tail_checked) {
            // fewer than eight bytes left: the word that ends the text
            // (overlapping bytes already seen) settles them at once when
            // none of its bytes is special
            tail_checked = true;
            uint64_t w;
            std::memcpy(&w, s.data() + s.size() - 8, 8);
            if (special_bytes(w) == 0) break;
        }
        const unsigned char c = static_cast<unsigned char>(s[i++]);
        if (!special[c]) continue;
        const size_t at = i - 1;
        const char* esc = short_escape(c);
        out.append(s.data() + run, at - run);
        run = at + 1;
        if (esc) {
            out.append(esc, 2);
        } else {
            const char u[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
            out.append(u, sizeof u);
        }
    }
    out.append(s.data() + run, s.size() - run);
}

}  // namespace

void JsonBuilder::_esc(std::string& out, std::string_view s) { escape_into(out, s); }

void JsonBuilder::grow(size_t n) {
    const size_t need = len_ + n;
    out_->resize(need > 2 * out_->size() ? need : 2 * out_->size());
}

void JsonBuilder::put_escaped(std::string_view s) {
    struct Into {
        JsonBuilder& b;
        void append(const char* p, size_t n) { b.put(p, n); }
    } into{*this};
    escape_into(into, s);
}

void JsonBuilder::_key(std::string_view key) {
    // the separator, the quoted key, the colon and the space written in
    // place when the key (most are fixed texts) needs no escapes: the key
    // is copied into the room after the text, followed by eight plain
    // bytes, and checked there eight bytes at a time
    const size_t sep = count > 0 ? 2 : 0;
    ++count;
    if (key.size() <= 64) {
        char* b = room(sep + 1 + key.size() + 8);
        std::memcpy(b, ", \"", 3);
        char* k = b + sep + 1;
        if (sep == 0) b[0] = '"';
        std::memcpy(k, key.data(), key.size());
        std::memcpy(k + key.size(), "________", 8);
        uint64_t special = 0;
        for (size_t i = 0; i < key.size(); i += 8) {
            uint64_t w;
            std::memcpy(&w, k + i, 8);
            special |= special_bytes(w);
        }
        if (special == 0) {
            std::memcpy(k + key.size(), "\": ", 3);
            len_ += sep + 1 + key.size() + 3;
            return;
        }
    }
    put(", \"" + 2 - sep, sep + 1);
    put_escaped(key);
    put("\": ", 3);
}

void JsonBuilder::_quoted(std::string_view value) {
    put('"');
    put_escaped(value);
    put('"');
}

void JsonBuilder::text(std::string_view key, std::string_view value) {
    _key(key);
    _quoted(value);
}

void JsonBuilder::number(std::string_view key, uint64_t value) {
    _key(key);
    char b[24];
    put(b, static_cast<size_t>(std::to_chars(b, b + sizeof b, value).ptr - b));
}

void JsonBuilder::hex(std::string_view key, uint64_t value) {
    _key(key);
    char b[72];
    b[0] = '"';
    const size_t n = 1 + hex_chars(b + 1, value);
    b[n] = '"';
    put(b, n + 1);
}

void JsonBuilder::local_time(std::string_view key, uint64_t filetime, int tz_offset_seconds, bool allow_epoch) {
    _key(key);
    if (filetime == 0 && !allow_epoch) {
        put("\"n/a\"", 5);
        return;
    }
    char b[104];
    b[0] = '"';
    const size_t n = 1 + filetime_local_chars(b + 1, filetime, tz_offset_seconds);
    b[n] = '"';
    put(b, n + 1);
}

void JsonBuilder::seconds(std::string_view key, uint64_t ticks, bool with_unit) {
    _key(key);
    char b[80];
    b[0] = '"';
    size_t n = 1 + cpu_ticks_chars(b + 1, ticks);
    if (with_unit) {
        std::memcpy(b + n, " seconds", 8);
        n += 8;
    }
    b[n] = '"';
    put(b, n + 1);
}

void JsonBuilder::decimal(std::string_view key, uint64_t value) {
    _key(key);
    char b[24];
    b[0] = '"';
    const size_t n = static_cast<size_t>(std::to_chars(b + 1, b + sizeof b, value).ptr - b);
    b[n] = '"';
    put(b, n + 1);
}

void JsonBuilder::decimal_signed(std::string_view key, int64_t value) {
    _key(key);
    char b[24];
    b[0] = '"';
    const size_t n = static_cast<size_t>(std::to_chars(b + 1, b + sizeof b, value).ptr - b);
    b[n] = '"';
    put(b, n + 1);
}

void JsonBuilder::flag(std::string_view key, bool value) {
    _key(key);
    if (value)
        put("\"True\"", 6);
    else
        put("\"False\"", 7);
}

void DetailSink::hex(std::string_view key, uint64_t value) { text(key, format_hex(value)); }

void DetailSink::decimal(std::string_view key, uint64_t value) { text(key, format_decimal(value)); }

void DetailSink::decimal_signed(std::string_view key, int64_t value) { text(key, format_decimal_signed(value)); }

void DetailSink::flag(std::string_view key, bool value) { text(key, value ? "True" : "False"); }

void DetailSink::local_time(std::string_view key, uint64_t filetime, int tz_offset_seconds, bool allow_epoch) {
    text(key, format_filetime_local(filetime, tz_offset_seconds, allow_epoch));
}

void DetailSink::seconds(std::string_view key, uint64_t ticks, bool with_unit) {
    text(key, with_unit ? format_profiling_ticks(ticks) : format_cpu_ticks(ticks));
}

std::string read_pml_string(const uint8_t* data, int64_t offset, int64_t max_bytes, bool is_ascii, int64_t char_count) {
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

std::string read_pml_string(ByteView bytes, int64_t body, PmlStringSize size) {
    return read_pml_string(bytes.data(), body, bytes.size(), size.is_ascii, size.count);
}

void append_hex(std::string& out, uint64_t v) {
    char b[64];
    out.append(b, hex_chars(b, v));
}

void append_filetime_local(std::string& out, uint64_t ft, int tz_offset_seconds, bool allow_epoch) {
    if (ft == 0 && !allow_epoch) {
        out += "n/a";
        return;
    }
    char b[96];
    out.append(b, filetime_local_chars(b, ft, tz_offset_seconds));
}

void append_cpu_ticks(std::string& out, uint64_t ticks, bool with_unit) {
    char b[64];
    size_t n = cpu_ticks_chars(b, ticks);
    if (with_unit) {
        std::memcpy(b + n, " seconds", 8);
        n += 8;
    }
    out.append(b, n);
}

std::string format_hex(uint64_t v) {
    char b[64];
    return std::string(b, hex_chars(b, v));
}

std::string format_filetime_local(uint64_t ft, int tz_offset_seconds, bool allow_epoch) {
    if (ft == 0 && !allow_epoch) return "n/a";
    char b[96];
    return std::string(b, filetime_local_chars(b, ft, tz_offset_seconds));
}

std::string format_cpu_ticks(uint64_t ticks) {
    char b[64];
    return std::string(b, cpu_ticks_chars(b, ticks));
}

std::string format_profiling_ticks(uint64_t ticks) { return format_cpu_ticks(ticks) + " seconds"; }

}  // namespace vantrel
