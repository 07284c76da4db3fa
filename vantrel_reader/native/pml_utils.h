// Little-endian reads, UTF-16LE to UTF-8 conversion and whitespace trimming.
// The readers do no bounds checking: every caller checks the range first.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

inline uint16_t rd_u16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t rd_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t rd_u64(const uint8_t* p) {
    return static_cast<uint64_t>(rd_u32(p)) | (static_cast<uint64_t>(rd_u32(p + 4)) << 32);
}

// Converts at most char_count UTF-16LE code units, stopping at the first NUL
// unit. An unpaired surrogate is written in its three-byte form, never
// replaced or dropped.
std::string utf16le_to_utf8(const uint8_t* data, int64_t char_count);

// Appends the conversion to out (no allocation beyond growing out).
void utf16le_append_utf8(std::string& out, const uint8_t* data, int64_t char_count);

// Fixed-width header field: the units before the first NUL, at most max_bytes/2.
std::string read_utf16le_fixed(const uint8_t* data, int64_t max_bytes);

// Length-prefixed table string: empty for byte_count <= 0, otherwise the
// units before the first NUL, at most byte_count/2.
std::string read_utf16le_bounded(const uint8_t* data, int64_t byte_count);

// Whitespace here is space, tab, carriage return and line feed.
std::string rstrip(const std::string& s);
std::string strip(const std::string& s);
std::string_view rstrip_view(std::string_view s);
std::string_view strip_view(std::string_view s);

// Decodes text for Python without ever failing: well-formed UTF-8 as usual,
// the three-byte form of a lone surrogate (as utf16le_to_utf8 writes it) as
// that surrogate, and any other byte that is not valid UTF-8 as U+DC00 plus
// the byte. Returns code points.
std::u32string decode_utf8_lossless(std::string_view s);
