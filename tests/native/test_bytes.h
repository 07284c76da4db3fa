// Byte records for the native tests: an append-style little-endian builder,
// positional writes into a buffer, and exact-size heap copies to decode from.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A byte vector that appends little-endian values and texts:
//   Bytes().u16(0x8005).u16(0).ascii("HKLM").wide(u"\u00e9")
struct Bytes : std::vector<uint8_t> {
    using std::vector<uint8_t>::vector;
    Bytes() = default;
    Bytes(const std::vector<uint8_t>& v) : std::vector<uint8_t>(v) {}

    // `width` low bytes of v, low byte first (width 1 to 8).
    Bytes& le(uint64_t v, int width) {
        for (int i = 0; i < width; ++i) push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Bytes& u8(uint64_t v) { return le(v, 1); }
    Bytes& u16(uint64_t v) { return le(v, 2); }
    Bytes& u32(uint64_t v) { return le(v, 4); }
    Bytes& u64(uint64_t v) { return le(v, 8); }
    Bytes& fill(size_t n, uint8_t v) {
        insert(end(), n, v);
        return *this;
    }
    Bytes& zeros(size_t n) { return fill(n, 0); }
    Bytes& raw(const std::vector<uint8_t>& b) {
        insert(end(), b.begin(), b.end());
        return *this;
    }
    // One byte per character.
    Bytes& ascii(const std::string& s) {
        insert(end(), s.begin(), s.end());
        return *this;
    }
    // UTF-16LE: one unit per character, from 8-bit text or from UTF-16.
    Bytes& wide(const std::string& s) {
        for (unsigned char c : s) u16(c);
        return *this;
    }
    Bytes& wide(const std::u16string& s) {
        for (char16_t c : s) u16(c);
        return *this;
    }
};

// Writes the `width` low bytes of v at `at`, low byte first, growing the
// buffer with zeros when it is too short.
inline void put_le(std::vector<uint8_t>& b, size_t at, uint64_t v, int width) {
    if (b.size() < at + static_cast<size_t>(width)) b.resize(at + static_cast<size_t>(width));
    for (int i = 0; i < width; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// Copies src to `at`, growing the buffer with zeros when it is too short.
inline void put_raw(std::vector<uint8_t>& b, size_t at, const std::vector<uint8_t>& src) {
    if (b.size() < at + src.size()) b.resize(at + src.size());
    std::copy(src.begin(), src.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

// The first n bytes of b (zero-padded if b is shorter).
inline Bytes cut(Bytes b, size_t n) {
    b.resize(n);
    return b;
}

// A heap copy of exactly the bytes' size, with no slack after it, so that a
// read past the end is a real out-of-bounds access for the sanitizers. An
// empty copy is a zero-size allocation: any read from it is reported.
class ExactBytes {
public:
    explicit ExactBytes(const std::vector<uint8_t>& v) : p_(new uint8_t[v.size()]), n_(v.size()) {
        std::copy(v.begin(), v.end(), p_.get());
    }
    const uint8_t* data() const { return p_.get(); }
    int size() const { return static_cast<int>(n_); }

private:
    std::unique_ptr<uint8_t[]> p_;
    size_t n_;
};

// A JSON string's escapes made one byte at a time (quote, backslash, tab,
// line feed, carriage return named; other controls as \u00xx; every other
// byte as it is): the reference the word-at-a-time escapers are held to.
inline std::string json_escaped_reference(const std::string& s) {
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    for (const char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"')
            out += "\\\"";
        else if (c == '\\')
            out += "\\\\";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c < 0x20)
            out += std::string("\\u00") + HEX[c >> 4] + HEX[c & 15];
        else
            out += ch;
    }
    return out;
}
